/*
 * Builds a property page whose content is its own caption, centred in a label laid out over the
 * page.
 */
#include "dialogs/CPlaceholderPage.h"

#include <QLabel>
#include <QVBoxLayout>

CPlaceholderPage::CPlaceholderPage(int dialogId, const QString& caption, const QString& helpTopic)
    : CAppPropertyPage(dialogId, caption, helpTopic)
{
}

void CPlaceholderPage::CreateControls()
{
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(Caption(), this);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
}
