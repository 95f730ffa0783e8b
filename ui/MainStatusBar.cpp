#include "ui/MainStatusBar.h"

CMainStatusBar::CMainStatusBar(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QString::number(kControlId));
}

void CMainStatusBar::SetPaneText(int part, const QString& text)
{
    if (part < 0 || part >= kParts || m_texts[size_t(part)] == text)
        return;
    m_texts[size_t(part)] = text;
    update();
}

QString CMainStatusBar::PaneText(int part) const
{
    return part >= 0 && part < kParts ? m_texts[size_t(part)] : QString();
}
