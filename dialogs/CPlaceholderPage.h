#pragma once
// A page whose settings are not edited yet: it shows its caption and writes
// nothing, so the sheets keep their tabs, order, help topics and life.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

class CPlaceholderPage : public CAppPropertyPage {
public:
    CPlaceholderPage(int dialogId, const QString& caption, const QString& helpTopic);

protected:
    void CreateControls() override;
};
