/*
 * Shows a wrapped text beside the information icon and ends with the accepted result, on OK or
 * when the time is up. Both ways go through accept, which stops the timer before the dialog
 * closes.
 */
#include "ui/TimedMessageDlg.h"

#include "res/strings/StringTable.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

CTimedMessageDlg::CTimedMessageDlg(const QString& text, QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("330"));
    setWindowTitle(zk::LoadString(57344));
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("1239"));
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(32, 32));
    auto* label = new QLabel(text, this);
    label->setObjectName(QStringLiteral("1238"));
    label->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("1"));
    connect(buttons, &QDialogButtonBox::accepted, this, &CTimedMessageDlg::accept);
    auto* row = new QHBoxLayout;
    row->addWidget(icon);
    row->addWidget(label, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
}

void CTimedMessageDlg::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The time counts from the show event, not from construction, so a dialog made early still
    // stays up for its full time.
    SetTimer(kCloseTimerId, kCloseAfterMs);
}

void CTimedMessageDlg::OnTimer(unsigned id)
{
    if (id == kCloseTimerId)
        accept();
}

void CTimedMessageDlg::accept()
{
    // Stopped first, so that after an early OK the timer does not accept a dialog that has already
    // ended.
    KillTimer(kCloseTimerId);
    QDialog::accept();
}
