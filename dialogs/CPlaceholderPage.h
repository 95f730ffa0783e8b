#pragma once
// The page a sheet shows for a tab its page factory makes nothing for (tests
// that build a sheet with only the pages they look at): it shows its caption
// and writes nothing, so the sheet keeps its tabs, order, help topics and
// life.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

class CPlaceholderPage : public CAppPropertyPage {
public:
    CPlaceholderPage(int dialogId, const QString& caption, const QString& helpTopic);

protected:
    void CreateControls() override;
};
