#pragma once
// COptions: the options sheet with the program-wide pages, opened on a given
// tab. Pages are created the first time their tab is shown, so only those
// run their OK step. The About tab has no Help.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertySheet.h"

#include <array>
#include <functional>

class COptions : public CAppPropertySheet {
public:
    static constexpr unsigned kIdsCaption = 57348;
    static constexpr int kPageCount = 10;
    // Tab indexes the main window opens on.
    static constexpr int kAboutTab = 0;
    static constexpr int kClipsTab = 1;
    static constexpr int kServerTab = 2;
    static constexpr int kSoftwareTab = 4;
    static constexpr int kKeyboardTab = 5;
    static constexpr int kMacrosTab = 6;
    static constexpr int kUsersTab = 7;
    static constexpr int kEmailTab = 8;
    static constexpr int kFtpTab = 9;

    struct PageInfo {
        int dialogId;
        const char* caption;
        // Empty: the page has no Help.
        const char* helpTopic;
    };
    static const std::array<PageInfo, kPageCount> kPages;

    // Makes the page of tab `tab`; a tab it makes nothing for (or every tab,
    // without a factory) gets a page that shows its caption and writes
    // nothing (CPlaceholderPage).
    using PageFactory = std::function<CAppPropertyPage*(int tab, const PageInfo& info)>;

    COptions(int startPage, QWidget* parent, const PageFactory& factory = {});
};
