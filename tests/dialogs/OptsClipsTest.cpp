// The Clips and archiving page on the real options sheet in a data root of
// its own: its defaults, the sizes typed in GB and stepped by 100 MB, the day
// counts, the enabling rules, the FTP server list rebuilt on each visit (also
// with an entry added on the FTP servers page of the same sheet), what OK
// stores and in which order, the clips pane asked once to read its folders
// again, and a page never opened writing nothing. Saved as a PNG picture.
#include "dialogs/COptsClips.h"

#include "app/ClipsPaneAccess.h"
#include "dialogs/COptions.h"
#include "dialogs/COptsFTP.h"
#include "dialogs/NumberEdits.h"
#include "platform/paths/Paths.h"
#include "tests/dialogs/OptsServersSupport.h"
#include "tests/support/TempDataRoot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// Drives the page through its controls and then checks the values that the sheet's OK leaves under
// this key. The fixture builds a sheet whose factory makes just the clips and FTP pages, with a
// scripted folder picker and a clips pane that records reload requests. Tests that need stored
// values write them before Open, because the page reads them when it is created. Reopening means
// resetting m_sheet first and calling Open again, which shows what the page makes of its own
// stored values. Two plain functions, FormatGigabytes and ParseGigabytes, are tested without a
// sheet, as the size fields rest on their rounding and limits.
const QString kClips = QStringLiteral("clips");

// Registers itself for its whole lifetime, so a fixture member is enough for the page to find it.
// ReloadFolders reads the stored path at the moment of the call, which turns the order of writing
// and reloading into something a test can compare afterwards.
class FakeClipsPane : public IClipsPane {
public:
    FakeClipsPane() { RegisterClipsPane(this); }
    ~FakeClipsPane() override { UnregisterClipsPane(this); }
    void QueueFtpBackup(const QString&) override { }
    bool IsInNewFolder(const QString&) override { return false; }
    void ReloadFolders() override
    {
        ++reloads;
        // The values are written before.
        storedPathAtReload = GetRegString(kRegistryRoot, QStringLiteral("clips"),
            QStringLiteral("path"), QString(), KeyOpen::ExistingOnly);
    }
    int reloads = 0;
    QString storedPathAtReload;
};

// SetRegString takes the text before the value name, the reverse of SetRegDword, so the host comes
// first here and "Server" is the name.
void AddFtpEntry(const QString& name)
{
    SetRegString(kRegistryRoot, QStringLiteral("server\\ftp\\") + name,
        QStringLiteral("ftp.example.net"), QStringLiteral("Server"));
}

class OptsClipsGui : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so m_chosen and m_titles would go before m_sheet.
    // The page's hooks refer to them through `this`, so the sheet is closed first, while they
    // still exist.
    ~OptsClipsGui() override { m_sheet.reset(); }

    // The factory records the page pointers when the sheet asks for a tab, so m_page may still be
    // null after Open if the start tab is another one. Tabs without a page here get a null
    // pointer.
    void Open(int startTab = COptions::kClipsTab)
    {
        ClipsPageHooks hooks;
        // An empty m_chosen plays the user cancelling: the title is still recorded and `folder` is
        // overwritten, but the hook returns false.
        hooks.chooseFolder = [this](QWidget*, QString& folder, const QString& title) {
            m_titles << title;
            folder = m_chosen;
            return !m_chosen.isEmpty();
        };
        EntryListHooks listHooks;
        listHooks.ask = [](QWidget*, const QString&) { return true; };
        // The hooks are captured by copy because the sheet keeps using the factory after Open has
        // returned and its locals are gone.
        m_sheet = std::make_unique<COptions>(
            startTab, nullptr, [=, this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab == COptions::kClipsTab)
                    return m_page = new COptsClips(hooks);
                if (tab == COptions::kFtpTab)
                    return m_ftpPage = new COptsFTP(listHooks, {}, [] { return QStringList(); });
                return nullptr;
            });
        m_sheet->CreateSheet();
    }
    template <typename T> T* C(int id) { return Child<T>(m_page, id); }
    QLineEdit* Edit(int id) { return C<QLineEdit>(id); }
    QStringList FtpList()
    {
        QStringList names;
        auto* list = C<QComboBox>(COptsClips::kFtpServerId);
        for (int i = 0; i < list->count(); ++i)
            names << list->itemText(i);
        return names;
    }
    void ClickSpin(int id, bool up)
    {
        auto* spin = C<CSpinButton>(id);
        (up ? spin->Up() : spin->Down())->click();
    }

    // Declared first so that it is destroyed last: the data root has to outlive the pane and the
    // sheet that work in it.
    TempDataRoot m_root;
    FakeClipsPane m_pane;
    std::unique_ptr<COptions> m_sheet;
    // Plain pointers to the pages of the current sheet. After m_sheet.reset() they are stale until
    // the factory sets them again.
    COptsClips* m_page = nullptr;
    COptsFTP* m_ftpPage = nullptr;
    QString m_chosen;
    QStringList m_titles;
};

// Formatting cuts after one decimal instead of rounding: 1050 MB shows as 1.0 and 1250 MB as 1.2.
// A size of 1 MB therefore reads 0.0 although it is not zero.
TEST(GigabyteText, FormatAndParse)
{
    const struct {
        int mb;
        const char* text;
    } shown[] = {{1000, "1.0"}, {2500, "2.5"}, {1050, "1.0"}, {1, "0.0"}, {1250, "1.2"},
        {9999000, "9999.0"}};
    for (const auto& c : shown)
        EXPECT_EQ(FormatGigabytes(c.mb), QString::fromLatin1(c.text)) << c.mb;
    // The result stays within 1 and 9999000 MB. Empty text returns the second argument, here 700,
    // while text without a number counts as zero and is raised to 1. Trailing characters are
    // ignored, and fractions of a megabyte are dropped: 12.3456 gives 12345, not 12346.
    const struct {
        const char* typed;
        int mb;
    } typed[] = {{"0", 1}, {"1.25", 1250}, {"1e12", 9999000}, {"", 700}, {"  2.5x", 2500},
        {"-3", 1}, {"abc", 1}, {"0.0005", 1}, {"12.3456", 12345}};
    for (const auto& c : typed)
        EXPECT_EQ(ParseGigabytes(QString::fromLatin1(c.typed), 700), c.mb) << c.typed;
}

TEST_F(OptsClipsGui, DefaultsWithoutAClipsKey)
{
    Open();
    ASSERT_TRUE(m_page && m_page->IsCreated());
    // The expected folder is stated twice on purpose: once through the path mapping and once as a
    // file of the data root, so a mapping that leads out of the root fails here.
    EXPECT_EQ(Edit(COptsClips::kPathId)->text(), MapWindowsPath(u"c:\\ZorvKelm\\New"));
    EXPECT_EQ(Edit(COptsClips::kPathId)->text(), m_root.file(QStringLiteral("New")));
    EXPECT_EQ(Edit(COptsClips::kArchiveId)->text(), m_root.file(QStringLiteral("Storage")));
    EXPECT_TRUE(C<QCheckBox>(COptsClips::kDoArchiveId)->isChecked());
    EXPECT_EQ(Edit(COptsClips::kArchDaysId)->text(), QStringLiteral("7"));
    EXPECT_EQ(Edit(COptsClips::kArchMbId)->text(), QStringLiteral("1.0"));
    EXPECT_TRUE(C<QCheckBox>(COptsClips::kDoRecycleId)->isChecked());
    EXPECT_EQ(Edit(COptsClips::kRecyDaysId)->text(), QStringLiteral("14"));
    EXPECT_EQ(Edit(COptsClips::kRecyMbId)->text(), QStringLiteral("2.0"));
    EXPECT_FALSE(C<QCheckBox>(COptsClips::kUseBinId)->isChecked());
    EXPECT_TRUE(C<QCheckBox>(COptsClips::kUseBinId)->isEnabled());
    EXPECT_FALSE(C<QCheckBox>(COptsClips::kFtpBackupId)->isChecked());
    EXPECT_FALSE(C<QComboBox>(COptsClips::kFtpServerId)->isEnabled());
    EXPECT_EQ(C<QComboBox>(COptsClips::kFtpDeleteId)->count(), 4);
    SaveShot(m_sheet.get(), QStringLiteral("OptsClips"));
    m_sheet->OnOK();
    EXPECT_EQ(ValueOrder(kClips),
        Names({"usebin", "doarchive", "dorecycle", "path", "archive", "archmb", "recymb",
            "archdays", "recydays", "ftpbackup", "ftpdelete", "ftpserver", "ftpfolder"}));
    // A gigabyte is 1000 MB on this page, so the shown 1.0 is stored as 1000 and not 1024.
    EXPECT_EQ(StoredDword(kClips, "archmb"), 1000u);
    EXPECT_EQ(StoredDword(kClips, "recymb"), 2000u);
    EXPECT_EQ(StoredString(kClips, "ftpserver"), QString());
    EXPECT_EQ(m_pane.reloads, 1);
    EXPECT_EQ(m_pane.storedPathAtReload, m_root.file(QStringLiteral("New")));
}

// The field shows one decimal, but the page holds whole megabytes beside it. Typing 1.25 holds
// 1250 and shows 1.2; one step up gives 1350, shown as 1.3. Had the step started from the visible
// text, 1300 would be stored.
TEST_F(OptsClipsGui, SizesTypedInGigabytesAndSteppedByAHundredMegabytes)
{
    Open();
    QLineEdit* arch = Edit(COptsClips::kArchMbId);
    QLineEdit* recy = Edit(COptsClips::kRecyMbId);
    TypeInto(arch, QStringLiteral("0"));
    EXPECT_EQ(arch->text(), QStringLiteral("0.0"));
    TypeInto(recy, QStringLiteral("1.25"));
    EXPECT_EQ(recy->text(), QStringLiteral("1.2"));
    // At 1 MB the spin does not go lower; up adds 100 MB to the held value.
    ClickSpin(COptsClips::kArchMbSpinId, false);
    EXPECT_EQ(arch->text(), QStringLiteral("0.0"));
    ClickSpin(COptsClips::kRecyMbSpinId, true);
    EXPECT_EQ(recy->text(), QStringLiteral("1.3"));
    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kClips, "archmb"), 1u);
    EXPECT_EQ(StoredDword(kClips, "recymb"), 1350u);

    m_sheet.reset();
    Open();
    // The stored 1350 is cut to 1.3 again on loading, while the value itself is not changed by
    // being shown.
    EXPECT_EQ(Edit(COptsClips::kRecyMbId)->text(), QStringLiteral("1.3"));
    TypeInto(Edit(COptsClips::kArchMbId), QStringLiteral("1e12"));
    EXPECT_EQ(Edit(COptsClips::kArchMbId)->text(), QStringLiteral("9999.0"));
    // The held size is already at the upper limit of 9999000 MB, so this step must leave it there.
    ClickSpin(COptsClips::kArchMbSpinId, true);
    TypeInto(Edit(COptsClips::kRecyMbId), QStringLiteral("1"));
    ClickSpin(COptsClips::kRecyMbSpinId, true);
    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kClips, "archmb"), 9999000u);
    EXPECT_EQ(StoredDword(kClips, "recymb"), 1100u);
}

// The range of 1 to 999 binds the spin button, not the keyboard. A typed 5000 is stored unchanged,
// and one click up on the reloaded 5000 brings it down to 999.
TEST_F(OptsClipsGui, DayCountsSpinWithinTheirRangeButAreStoredAsTyped)
{
    Open();
    TypeInto(Edit(COptsClips::kArchDaysId), QStringLiteral("5000"));
    TypeInto(Edit(COptsClips::kRecyDaysId), QStringLiteral("1"));
    ClickSpin(COptsClips::kRecyDaysSpinId, false);
    EXPECT_EQ(Edit(COptsClips::kRecyDaysId)->text(), QStringLiteral("1"));
    ClickSpin(COptsClips::kRecyDaysSpinId, true);
    EXPECT_EQ(Edit(COptsClips::kRecyDaysId)->text(), QStringLiteral("2"));
    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kClips, "archdays"), 5000u);
    EXPECT_EQ(StoredDword(kClips, "recydays"), 2u);

    m_sheet.reset();
    Open();
    ClickSpin(COptsClips::kArchDaysSpinId, true);
    EXPECT_EQ(Edit(COptsClips::kArchDaysId)->text(), QStringLiteral("999"));
}

TEST_F(OptsClipsGui, CheckBoxesEnableTheirRows)
{
    Open();
    // Looks the controls up as plain QWidget, since the lists mix line edits, spin buttons and a
    // check box.
    const auto enabled = [this](std::initializer_list<int> ids) {
        QList<bool> states;
        for (int id : ids)
            states << m_page->findChild<QWidget*>(QString::number(id))->isEnabled();
        return states;
    };
    const std::initializer_list<int> move = {COptsClips::kArchDaysId, COptsClips::kArchDaysSpinId,
        COptsClips::kArchMbId, COptsClips::kArchMbSpinId};
    const std::initializer_list<int> remove = {COptsClips::kRecyDaysId, COptsClips::kRecyDaysSpinId,
        COptsClips::kRecyMbId, COptsClips::kRecyMbSpinId, COptsClips::kUseBinId};
    const std::initializer_list<int> ftp
        = {COptsClips::kFtpServerId, COptsClips::kFtpFolderId, COptsClips::kFtpDeleteId};
    // Archiving and recycling are on by default, so the first click on either box turns its row
    // off. The FTP backup starts off, so its click does the opposite.
    C<QCheckBox>(COptsClips::kDoArchiveId)->click();
    EXPECT_EQ(enabled(move), QList<bool>(4, false));
    EXPECT_EQ(enabled(remove), QList<bool>(5, true));
    C<QCheckBox>(COptsClips::kDoRecycleId)->click();
    EXPECT_EQ(enabled(remove), QList<bool>(5, false));
    C<QCheckBox>(COptsClips::kFtpBackupId)->click();
    EXPECT_EQ(enabled(ftp), QList<bool>(3, true));
    C<QCheckBox>(COptsClips::kDoArchiveId)->click();
    EXPECT_EQ(enabled(move), QList<bool>(4, true));
    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kClips, "doarchive"), 1u);
    EXPECT_EQ(StoredDword(kClips, "dorecycle"), 0u);
    EXPECT_EQ(StoredDword(kClips, "ftpbackup"), 1u);
}

TEST_F(OptsClipsGui, FoldersComeFromThePickerWithTheirTitles)
{
    Open();
    m_chosen = m_root.file(QStringLiteral("mine/new"));
    C<QPushButton>(COptsClips::kPathBrowseId)->click();
    m_chosen = m_root.file(QStringLiteral("mine/old"));
    C<QPushButton>(COptsClips::kArchiveBrowseId)->click();
    // The third pick is a cancelled one. The hook has emptied its `folder` argument by then, so
    // the page must go by the return value and keep "mine/old".
    m_chosen.clear();
    C<QPushButton>(COptsClips::kArchiveBrowseId)->click();
    EXPECT_EQ(
        m_titles, Names({"New clips folder", "Archived clips folder", "Archived clips folder"}));
    EXPECT_EQ(Edit(COptsClips::kArchiveId)->text(), m_root.file(QStringLiteral("mine/old")));
    m_sheet->OnOK();
    EXPECT_EQ(StoredString(kClips, "path"), m_root.file(QStringLiteral("mine/new")));
    EXPECT_EQ(StoredString(kClips, "archive"), m_root.file(QStringLiteral("mine/old")));
}

TEST_F(OptsClipsGui, FtpListIsRebuiltOnEachVisitAndAnUnknownNameWritesTheFirst)
{
    AddFtpEntry(QStringLiteral("zeta"));
    AddFtpEntry(QStringLiteral("Alpha"));
    // No entry has this name, so the list falls back to its first entry, "Alpha", while the
    // separately stored delete choice is still honoured.
    SetRegString(kRegistryRoot, kClips, QStringLiteral("gone"), QStringLiteral("ftpserver"));
    SetRegDword(kRegistryRoot, kClips, QStringLiteral("ftpdelete"), 2);
    Open();
    EXPECT_EQ(FtpList(), Names({"Alpha", "zeta"}));
    EXPECT_EQ(C<QComboBox>(COptsClips::kFtpServerId)->currentText(), QStringLiteral("Alpha"));
    EXPECT_EQ(C<QComboBox>(COptsClips::kFtpDeleteId)->currentIndex(), 2);

    // An entry added on the FTP servers page is there on return.
    ASSERT_TRUE(m_sheet->SetActivePage(COptions::kFtpTab));
    ASSERT_TRUE(m_ftpPage);
    ASSERT_TRUE(WithModal<CFtpServerDlg>(
        [](CFtpServerDlg& d) {
            Child<QLineEdit>(&d, CFtpServerDlg::kDescriptionId)->setText(QStringLiteral("middle"));
            Child<QLineEdit>(&d, CFtpServerDlg::kServerId)
                ->setText(QStringLiteral("ftp.example.net"));
            d.OkButton()->click();
        },
        [this] { Child<QPushButton>(m_ftpPage, COptsEntryList::kAddId)->click(); }));
    ASSERT_TRUE(m_sheet->SetActivePage(COptions::kClipsTab));
    EXPECT_EQ(FtpList(), Names({"Alpha", "middle", "zeta"}));
    // This choice has not been stored yet; the registry still says "gone". Rebuilding the list on
    // return must therefore carry over the selection made on the page instead of reading the
    // stored name again.
    C<QComboBox>(COptsClips::kFtpServerId)->setCurrentIndex(1);
    ASSERT_TRUE(m_sheet->SetActivePage(COptions::kFtpTab));
    ASSERT_TRUE(m_sheet->SetActivePage(COptions::kClipsTab));
    EXPECT_EQ(C<QComboBox>(COptsClips::kFtpServerId)->currentText(), QStringLiteral("middle"));
    m_sheet->OnOK();
    EXPECT_EQ(StoredString(kClips, "ftpserver"), QStringLiteral("middle"));
    EXPECT_EQ(StoredDword(kClips, "ftpdelete"), 2u);

    m_sheet.reset();
    // Nothing is touched this time: opening the page and pressing OK is enough to replace an
    // unknown server name with the first entry.
    SetRegString(kRegistryRoot, kClips, QStringLiteral("nowhere"), QStringLiteral("ftpserver"));
    Open();
    m_sheet->OnOK();
    EXPECT_EQ(StoredString(kClips, "ftpserver"), QStringLiteral("Alpha"));
}

// OK on the sheet must pass over a page that was not created. Otherwise defaults would be written
// over a key the user has not looked at, and the clips pane would reload for nothing.
TEST_F(OptsClipsGui, APageNeverOpenedWritesNothing)
{
    Open(COptions::kFtpTab);
    EXPECT_FALSE(m_page && m_page->IsCreated());
    m_sheet->OnOK();
    EXPECT_TRUE(ValueOrder(kClips).isEmpty());
    EXPECT_EQ(m_pane.reloads, 0);
}

} // namespace
} // namespace zk::test
