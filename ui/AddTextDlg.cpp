/*
 * Shows one line edit above OK and Cancel and keeps the result apart from the widget: m_text
 * starts as the character given and only accept() replaces it, so a cancelled dialog still holds
 * that character.
 */
#include "ui/AddTextDlg.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

CAddTextDlg::CAddTextDlg(QChar first, QWidget* parent)
    : QDialog(parent)
    , m_edit(new QLineEdit(this))
    , m_text(first)
{
    setObjectName(QString::number(kDialogId));
    setWindowTitle(QStringLiteral("Add text..."));
    m_edit->setObjectName(QString::number(kEditId));
    m_edit->setText(m_text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_edit);
    layout->addWidget(buttons);
}

void CAddTextDlg::setVisible(bool visible)
{
    QDialog::setVisible(visible);
    if (!visible)
        return;
    // After the dialog's own focus-in, which selects the whole text.
    m_edit->setFocus(Qt::OtherFocusReason);
    m_edit->deselect();
    // The caret goes after the first character; the minimum gives 0 when the edit is empty.
    m_edit->setCursorPosition(std::min<int>(1, int(m_edit->text().size())));
}

void CAddTextDlg::accept()
{
    // Copied before the base accept() ends the dialog, so a caller woken by that already reads the
    // edited line.
    m_text = m_edit->text();
    QDialog::accept();
}
