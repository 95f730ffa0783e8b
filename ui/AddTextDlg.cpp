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

void CAddTextDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The caret after the first character, in view, and the edit focused.
    m_edit->setCursorPosition(std::min<int>(1, int(m_edit->text().size())));
    m_edit->setFocus(Qt::OtherFocusReason);
}

void CAddTextDlg::accept()
{
    m_text = m_edit->text();
    QDialog::accept();
}
