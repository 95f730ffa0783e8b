/*
 * Builds a dialog with a button row at its bottom edge and maps its result to the sheet's own two
 * codes.
 */
#include "ui/OptionsSheet.h"

#include "res/strings/StringTable.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

COptions::COptions(int startPage, QWidget* parent)
    : QDialog(parent)
    , m_nStartPage(startPage)
{
    setObjectName(QStringLiteral("COptions"));
    // Takes the second line of the string: "a\nb\nc" gives "b".
    setWindowTitle(zk::LoadString(58474).section(u'\n', 1, 1));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(buttons);
}

// Blocks until the sheet closes; Escape counts as Cancel.
int COptions::DoModal()
{
    return exec() == QDialog::Accepted ? kIdOk : kIdCancel;
}
