/*
 * Asks for a password in a masked field, in a dialog that stays on top of other windows. Showing
 * it starts a timer, whose tick brings the dialog to the foreground and puts the keyboard focus in
 * the field.
 */
#include "dialogs/CPasswordDlg.h"

#include "ui/ForceForegroundWindow.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

CPasswordDlg::CPasswordDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowStaysOnTopHint)
    , m_edit(new QLineEdit(this))
{
    setObjectName(QStringLiteral("215"));
    setWindowTitle(QStringLiteral("Zorv Kelm Password"));
    m_edit->setObjectName(QStringLiteral("1048"));
    m_edit->setEchoMode(QLineEdit::Password);
    m_edit->setMaxLength(kMaxPasswordChars);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_edit);
    layout->addWidget(buttons);
}

QString CPasswordDlg::Password() const
{
    return m_edit->text();
}

void CPasswordDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    SetTimer(kFocusTimerId, kFocusAfterMs);
}

void CPasswordDlg::OnTimer(unsigned id)
{
    if (id != kFocusTimerId)
        return;
    // Stopped before the work, so it happens once per showing; further ticks would keep pulling
    // the window forward.
    KillTimer(kFocusTimerId);
    ForceForegroundWindow(this);
    m_edit->setFocus(Qt::OtherFocusReason);
}
