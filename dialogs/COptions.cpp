#include "dialogs/COptions.h"

#include "dialogs/CPlaceholderPage.h"
#include "res/strings/StringTable.h"
#include "ui/ScreenSaverFilter.h"

const std::array<COptions::PageInfo, COptions::kPageCount> COptions::kPages {{
    {177, "About", ""},
    {139, "Clips and archiving", "::/Clips.htm#OPTIONS"},
    {130, "Web server", "::/server.htm"},
    {154, "Startup", "::/options.htm#startup"},
    {440, "Software", "::/options.htm#software"},
    {220, "Keyboard shortcuts", "::/Options.htm#KEYBOARD"},
    {446, "Macros", "::/Options.htm#MACROS"},
    {451, "Users", "::/options.htm#USERS"},
    {452, "Email servers", "::/options.htm#EMAIL"},
    {453, "FTP servers", "::/options.htm#FTP"},
}};

COptions::COptions(int startPage, QWidget* parent, const PageFactory& factory)
    : CAppPropertySheet(zk::LoadString(kIdsCaption), parent, startPage)
{
    setObjectName(QStringLiteral("COptions"));
    ScreenSaverFilter::Instance().Watch(this);
    for (int tab = 0; tab < kPageCount; ++tab) {
        const PageInfo& info = kPages[size_t(tab)];
        CAppPropertyPage* page = factory ? factory(tab, info) : nullptr;
        if (!page) {
            page = new CPlaceholderPage(
                info.dialogId, QString::fromUtf8(info.caption), QString::fromUtf8(info.helpTopic));
        }
        AddPage(page);
    }
}
