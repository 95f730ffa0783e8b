// The Software and About pages on the real options sheet in a data root of
// their own: what they show of the stored values, their enabling rules, what
// OK stores and sets at once (the live frame interval, the main window's
// daily check), and the update check that ends the sheet. Both pages are
// saved as PNG pictures.
#include "dialogs/COptsGeneral.h"
#include "dialogs/COptsSoftware.h"

#include "app/RegistryHelpers.h"
#include "app/UpdateCheck.h"
#include "app/Utilities.h"
#include "dialogs/COptions.h"
#include "dialogs/NumberEdits.h"
#include "platform/ui/WindowTimers.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "ui/UpdateCheckDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimeEdit>
#include <QToolButton>

#include <gtest/gtest.h>

namespace zk::test::opts_software_general_cases {
namespace {

// Each fixture builds the real options sheet with a factory that makes just the pages a test needs
// and keeps a pointer to the one under test. A test writes registry values first, opens the sheet,
// works the controls found by their numeric ids, presses OK and reads the registry back. What a
// page would do to the running program goes into callbacks that record it in the fixture, so calls
// and their arguments can be compared. The last test puts the program's own update dialog behind
// one of these callbacks and lets it ask a local script server.
const QString kOptions = QStringLiteral("Options");
const QString kClips = QStringLiteral("clips");

// Nothing compares the picture and the result of save() is not used, so it decides no test.
// mkpath() also succeeds when the folder is already there.
void SavePicture(QWidget* widget, const char* name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + QLatin1Char('/') + QString::fromLatin1(name));
}

// Called before Open(), so that the page finds the value when it is built.
void SetOption(const char* name, DWORD value)
{
    SetRegDword(kRegistryRoot, kOptions, QString::fromLatin1(name), value);
}

// A control's object name is its id in decimal. A wrong id and a wrong type T both give null,
// which is reported here with the id; ASSERT_NE is not possible in a function that returns a
// value.
template <typename T> T* Control(QWidget* page, int id)
{
    auto* control = page->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// ---- Software ----

class OptsSoftwareGui : public ::testing::Test {
protected:
    // The sheet must go while the whole fixture is alive: members are destroyed in reverse order,
    // so m_intervals, which the page's callback writes to, would otherwise be gone before m_sheet.
    ~OptsSoftwareGui() override { m_sheet.reset(); }

    void Open()
    {
        // Assigning the new sheet alone would build it while the old one still exists. Clearing
        // both first keeps one sheet at a time, and a factory that was not asked for the tab is
        // seen as a null m_page in the assertion below.
        m_sheet.reset();
        m_page = nullptr;
        m_sheet = std::make_unique<COptions>(COptions::kSoftwareTab, nullptr,
            [this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kSoftwareTab)
                    return nullptr;
                // The page reports the live frame interval in milliseconds through this callback.
                // Keeping each call in a vector lets a test check the number of calls together
                // with the values.
                m_page = new COptsSoftware([this](int ms) { m_intervals.push_back(ms); });
                return m_page;
            });
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_page && m_page->IsCreated());
    }
    QCheckBox* Check(int id) { return Control<QCheckBox>(m_page, id); }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(m_page, id); }

    TempDataRoot m_root;
    std::unique_ptr<COptions> m_sheet;
    // Set by the factory and not deleted by the fixture. It belongs to the current sheet, so take
    // it anew after another Open().
    COptsSoftware* m_page = nullptr;
    // Open() does not clear this; a test that opens more than once and compares it must do so
    // itself.
    std::vector<int> m_intervals;
};

// Nothing is stored before Open(), so the page shows its own defaults. OK must then write them out
// although no control was touched.
TEST_F(OptsSoftwareGui, DefaultsShownAndStored)
{
    Open();
    struct Box {
        int id;
        bool checked;
    };
    for (const Box& b :
        {Box {COptsSoftware::kGdiId, false}, Box {COptsSoftware::kLiveCycleId, true},
            Box {COptsSoftware::kCycleMotionId, true}, Box {COptsSoftware::kAutoAudioId, false},
            Box {COptsSoftware::kShowCxnErrorsId, true},
            Box {COptsSoftware::kForceForegroundId, false}, Box {COptsSoftware::kLimitLiveId, true},
            Box {COptsSoftware::kLoopId, true}, Box {COptsSoftware::kViewSnapId, true},
            Box {COptsSoftware::kViewMovieId, true}, Box {COptsSoftware::kAutoPlayId, true}})
        EXPECT_EQ(Check(b.id)->isChecked(), b.checked) << b.id;
    // Video is always drawn in software: the choice is shown, not offered.
    EXPECT_FALSE(Check(COptsSoftware::kGdiId)->isEnabled());
    EXPECT_TRUE(Check(COptsSoftware::kGdiId)->toolTip().contains(QStringLiteral("software")));
    EXPECT_EQ(Edit(COptsSoftware::kCycleSecId)->text(), QStringLiteral("3"));
    EXPECT_EQ(Edit(COptsSoftware::kLiveFpsId)->text(), QStringLiteral("10"));
    auto* combo = Control<QComboBox>(m_page, COptsSoftware::kDoubleClickId);
    ASSERT_EQ(combo->count(), 4);
    // The blank at the end belongs to the expected text. The count is asserted first, which makes
    // index 3 the last entry.
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Full-screen on Zorv Kelm monitor "));
    EXPECT_EQ(combo->itemText(3), QStringLiteral("Open properties"));
    EXPECT_EQ(combo->currentIndex(), 0);
    SavePicture(m_sheet.get(), "OptsSoftware.png");

    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kOptions, "cyclemotion"), 1u) << "a missing value stored as shown";
    EXPECT_EQ(StoredDword(kOptions, "cyclesec"), 3u);
    EXPECT_EQ(StoredDword(kOptions, "livefps"), 10u);
    EXPECT_EQ(StoredDword(kOptions, "gdi"), 0u);
    EXPECT_EQ(StoredDword(kOptions, "showcxnerrors"), 1u);
    EXPECT_EQ(StoredDword(kOptions, "doubleclick"), 0u);
    // These four live under the clips key, not under Options like the rest of the page.
    for (const char* name : {"loop", "vsnap", "vmovie", "autoplay"})
        EXPECT_EQ(StoredDword(kClips, name), 1u) << name;
    // 1000 ms / 10 frames = 100 ms. The one element also proves that OK reported the interval
    // once.
    EXPECT_EQ(m_intervals, std::vector<int> {100}) << "10 fps";
}

// Stored values that differ from the defaults must survive OK, while the two numbers are brought
// into 1 to 30.
TEST_F(OptsSoftwareGui, StoredValuesKeptAndTypedNumbersClamped)
{
    struct Case {
        const char* cycle;
        const char* fps;
        DWORD storedCycle;
        DWORD storedFps;
        int interval;
    };
    // 45 becomes 30 and 0 becomes 1 in both fields, while 7 and 25 are in range and stay. The
    // interval is the whole part of 1000 / fps after the clamp: 1000 / 30 = 33, 1000 / 1 = 1000,
    // 1000 / 25 = 40.
    const Case cases[] = {
        {"45", "45", 30, 30, 33},
        {"0", "0", 1, 1, 1000},
        {"7", "25", 7, 25, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cycle);
        // The opposite of what an empty registry shows (motion on, gdi off, movies on), so a page
        // that ignored the stored values would fail here.
        SetOption("cyclemotion", 0);
        SetOption("gdi", 1);
        SetRegDword(kRegistryRoot, kClips, QStringLiteral("vmovie"), 0);
        // Without this the second pass would compare two intervals, 33 and 1000, with its single
        // expected one.
        m_intervals.clear();
        Open();
        EXPECT_TRUE(Check(COptsSoftware::kGdiId)->isChecked());
        EXPECT_FALSE(Check(COptsSoftware::kCycleMotionId)->isChecked());
        EXPECT_FALSE(Check(COptsSoftware::kViewMovieId)->isChecked());
        // setText() does not pass through key input, so a number out of range does reach the page,
        // and the clamp has to happen before OK stores it.
        Edit(COptsSoftware::kCycleSecId)->setText(QString::fromLatin1(c.cycle));
        Edit(COptsSoftware::kLiveFpsId)->setText(QString::fromLatin1(c.fps));
        m_sheet->OnOK();
        EXPECT_EQ(StoredDword(kOptions, "cyclemotion"), 0u);
        // The gdi box is disabled, yet OK must write back the stored 1 and not the default 0.
        EXPECT_EQ(StoredDword(kOptions, "gdi"), 1u);
        EXPECT_EQ(StoredDword(kClips, "vmovie"), 0u);
        EXPECT_EQ(StoredDword(kOptions, "cyclesec"), c.storedCycle);
        EXPECT_EQ(StoredDword(kOptions, "livefps"), c.storedFps);
        EXPECT_EQ(m_intervals, std::vector<int> {c.interval});
    }
}

// Two independent groups: the live cycle check governs its seconds, spin and motion check, the
// rate limit check governs the rate and its spin. Both checks start on, so a first click turns
// each off.
TEST_F(OptsSoftwareGui, EnablingRulesAndTheUnlimitedRate)
{
    Open();
    // Looks the ids up as plain QWidget, since edits, spins and checks are mixed, and returns
    // their states in the order given. There is no null check: the ids must exist on the page.
    auto enabled = [this](std::initializer_list<int> ids) {
        std::vector<bool> on;
        for (int id : ids)
            on.push_back(m_page->findChild<QWidget*>(QString::number(id))->isEnabled());
        return on;
    };
    const std::initializer_list<int> cycleIds = {
        COptsSoftware::kCycleSecId, COptsSoftware::kCycleSecSpinId, COptsSoftware::kCycleMotionId};
    const std::initializer_list<int> rateIds
        = {COptsSoftware::kLiveFpsId, COptsSoftware::kLiveFpsSpinId};
    EXPECT_EQ(enabled(cycleIds), std::vector<bool>(3, true));
    EXPECT_EQ(enabled(rateIds), std::vector<bool>(2, true));
    Check(COptsSoftware::kLiveCycleId)->click();
    EXPECT_EQ(enabled(cycleIds), std::vector<bool>(3, false));
    // Turning the cycle off must leave the rate controls alone.
    EXPECT_EQ(enabled(rateIds), std::vector<bool>(2, true));
    Check(COptsSoftware::kLimitLiveId)->click();
    EXPECT_EQ(enabled(rateIds), std::vector<bool>(2, false));
    Check(COptsSoftware::kLiveCycleId)->click();
    EXPECT_EQ(enabled(cycleIds), std::vector<bool>(3, true));

    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kOptions, "limitlive"), 0u);
    // The rate field still holds 10, which would give 100 ms; with the limit off the page reports
    // 0 instead.
    EXPECT_EQ(m_intervals, std::vector<int> {0}) << "no limit at once";
}

// Both numbers start one step from their end of the range. Three clicks take 29 to 30 and 2 to 1,
// and the two clicks left over must neither pass the limit nor wrap round.
TEST_F(OptsSoftwareGui, SpinsStayWithinOneToThirty)
{
    SetOption("cyclesec", 29);
    SetOption("livefps", 2);
    Open();
    auto* cycleSpin
        = dynamic_cast<CSpinButton*>(Control<QWidget>(m_page, COptsSoftware::kCycleSecSpinId));
    auto* fpsSpin
        = dynamic_cast<CSpinButton*>(Control<QWidget>(m_page, COptsSoftware::kLiveFpsSpinId));
    // dynamic_cast gives null for a widget of another type, so both are checked before Up() and
    // Down() are used.
    ASSERT_TRUE(cycleSpin && fpsSpin);
    for (int i = 0; i < 3; ++i) {
        cycleSpin->Up()->click();
        fpsSpin->Down()->click();
    }
    EXPECT_EQ(Edit(COptsSoftware::kCycleSecId)->text(), QStringLiteral("30"));
    EXPECT_EQ(Edit(COptsSoftware::kLiveFpsId)->text(), QStringLiteral("1"));
}

// ---- About ----

class OptsGeneralGui : public ::testing::Test {
protected:
    // The hooks write to m_checks and m_frame, which are declared after m_sheet and would be
    // destroyed before it.
    ~OptsGeneralGui() override { m_sheet.reset(); }

    // Can start on another tab than About, so it does not assert m_page; a test that starts
    // elsewhere activates About before it uses the page.
    void Open(int startTab = COptions::kAboutTab)
    {
        m_sheet.reset();
        m_page = nullptr;
        m_sheet = std::make_unique<COptions>(startTab, nullptr,
            [this](int tab, const COptions::PageInfo& info) -> CAppPropertyPage* {
                if (tab == COptions::kAboutTab) {
                    COptsGeneral::Hooks hooks;
                    // Stands in for the update dialog: counts the call and returns m_checkResult
                    // as it is at the moment of the click, so a test can change it after the hook
                    // was made.
                    hooks.runUpdateCheck = [this](QWidget*) {
                        ++m_checks;
                        return m_checkResult;
                    };
                    hooks.applyToFrame = [this](int checkAtTime, int updateTime) {
                        m_frame.emplace_back(checkAtTime, updateTime);
                    };
                    m_page = new COptsGeneral(hooks);
                    return m_page;
                }
                // Another page that writes on OK, to show that no OK ran.
                if (tab == COptions::kSoftwareTab)
                    return new COptsSoftware([](int) {});
                (void)info;
                return nullptr;
            });
        m_sheet->CreateSheet();
    }
    QCheckBox* Check(int id) { return Control<QCheckBox>(m_page, id); }
    QTimeEdit* Time() { return Control<QTimeEdit>(m_page, COptsGeneral::kUpdateTimeId); }

    TempDataRoot m_root;
    std::unique_ptr<COptions> m_sheet;
    COptsGeneral* m_page = nullptr;
    int m_checks = 0;
    // 1 leaves the sheet open, 2 ends it; see UpdateCheckResultEndsTheSheet.
    int m_checkResult = 1;
    // One pair per call: the daily check as 0 or 1, and its time in seconds after midnight.
    std::vector<std::pair<int, int>> m_frame;
};

// The first half runs without an update host, the second opens the sheet again with one, because
// the daily check cannot be clicked while it is greyed.
TEST_F(OptsGeneralGui, DefaultsVersionAndNoHelp)
{
    Open();
    ASSERT_TRUE(m_page && m_page->IsCreated());
    EXPECT_TRUE(Check(COptsGeneral::kCheckUpdatesId)->isChecked());
    EXPECT_FALSE(Check(COptsGeneral::kCheckAtTimeId)->isChecked());
    EXPECT_FALSE(Check(COptsGeneral::kAutoUpdateId)->isChecked());
    EXPECT_EQ(Time()->time(), QTime(2, 0, 0));
    EXPECT_FALSE(Time()->isEnabled());
    // Either a disabled or a hidden help button is accepted; just one that is both enabled and
    // visible fails.
    EXPECT_FALSE(m_sheet->HelpButton()->isEnabled() && m_sheet->HelpButton()->isVisible());
    // The version the build knows: the project's, and the commit it came from.
    const QString version = Control<QLabel>(m_page, COptsGeneral::kVersionId)->text();
    EXPECT_EQ(version, QStringLiteral("ZorvKelm version ") + BuildVersionText());
    // The number packs three parts, two decimal digits each for the last two: 10203 would read
    // 1.2.3. The label may go on after them, hence startsWith().
    const int v = GetExeVersion();
    EXPECT_TRUE(version.startsWith(
        QStringLiteral("ZorvKelm version %1.%2.%3").arg(v / 10000).arg((v / 100) % 100).arg(v % 100)))
        << version.toStdString();
    // No update host: no link.
    EXPECT_TRUE(Control<QWidget>(m_page, COptsGeneral::kLinkId)->isHidden());
    SavePicture(m_sheet.get(), "OptsGeneral.png");

    // With an update host the daily check can be set.
    ASSERT_TRUE(SetRegString(kRegistryRoot, kOptions, QStringLiteral("updates.example.org"),
        QStringLiteral("updatehost")));
    Open();
    Check(COptsGeneral::kCheckAtTimeId)->click();
    EXPECT_TRUE(Time()->isEnabled());
    Time()->setTime(QTime(23, 30, 0));
    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kOptions, "checkattime"), 1u);
    // 23 * 3600 + 30 * 60 = 82800 + 1800 = 84600 seconds after midnight.
    EXPECT_EQ(StoredDword(kOptions, "updatetime"), 84600u);
    EXPECT_EQ(StoredDword(kOptions, "checkupdates"), 1u);
    EXPECT_EQ(StoredDword(kOptions, "autoupdate"), 0u);
    // A single pair: the first sheet was closed without OK and so told the frame nothing.
    EXPECT_EQ(m_frame, (std::vector<std::pair<int, int>> {{1, 84600}}));
}

TEST_F(OptsGeneralGui, LinkShownOnlyWithAnUpdateHost)
{
    ASSERT_TRUE(SetRegString(kRegistryRoot, kOptions, QStringLiteral("updates.example.org"),
        QStringLiteral("updatehost")));
    Open();
    ASSERT_TRUE(m_page);
    // isHidden() asks for the link's own state, while isVisible() would also depend on its parents
    // being shown.
    EXPECT_FALSE(Control<QWidget>(m_page, COptsGeneral::kLinkId)->isHidden());
}

// No update host: the checks at start, every day and the download have
// nothing to ask. They are greyed, say why, and OK keeps them as stored;
// "Check for software update now" still answers (with the same reason).
TEST_F(OptsGeneralGui, WithoutAnUpdateSourceTheUpdateChoicesAreGreyedAndSayWhy)
{
    // Apart from checkupdates these differ from the defaults: the daily check and the download are
    // normally off and the time is 02:00, not 01:00 (3600). Values kept by OK can thus be told
    // from defaults written over them.
    SetOption("checkupdates", 1);
    SetOption("checkattime", 1);
    SetOption("updatetime", 3600);
    SetOption("autoupdate", 1);
    Open();
    for (int id : {COptsGeneral::kCheckUpdatesId, COptsGeneral::kCheckAtTimeId,
             COptsGeneral::kUpdateTimeId, COptsGeneral::kAutoUpdateId}) {
        QWidget* control = Control<QWidget>(m_page, id);
        EXPECT_FALSE(control->isEnabled()) << id;
        EXPECT_TRUE(control->toolTip().contains(QStringLiteral("No update source is configured")))
            << id;
        EXPECT_TRUE(control->toolTip().contains(QStringLiteral("\"updatehost\""))) << id;
        EXPECT_TRUE(control->toolTip().contains(QStringLiteral("system's packages"))) << id;
    }
    // Greyed, but still showing the stored choice.
    EXPECT_TRUE(Check(COptsGeneral::kCheckAtTimeId)->isChecked());
    EXPECT_TRUE(Control<QWidget>(m_page, COptsGeneral::kCheckNowId)->isEnabled());
    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kOptions, "checkupdates"), 1u);
    EXPECT_EQ(StoredDword(kOptions, "checkattime"), 1u);
    EXPECT_EQ(StoredDword(kOptions, "updatetime"), 3600u);
    EXPECT_EQ(StoredDword(kOptions, "autoupdate"), 1u);

    // With an update host they are choices again, with no tooltip.
    ASSERT_TRUE(SetRegString(kRegistryRoot, kOptions, QStringLiteral("updates.example.org"),
        QStringLiteral("updatehost")));
    // The values kept by the first OK are still stored; just the host is new, so the change in
    // enabling comes from it.
    Open();
    for (int id : {COptsGeneral::kCheckUpdatesId, COptsGeneral::kCheckAtTimeId,
             COptsGeneral::kUpdateTimeId, COptsGeneral::kAutoUpdateId}) {
        EXPECT_TRUE(Control<QWidget>(m_page, id)->isEnabled()) << id;
        EXPECT_TRUE(Control<QWidget>(m_page, id)->toolTip().isEmpty()) << id;
    }
}

TEST_F(OptsGeneralGui, StoredTimeShownAndKept)
{
    // Needed for the clicks below: without a host the checks are greyed, and click() does nothing
    // on a disabled button.
    ASSERT_TRUE(SetRegString(kRegistryRoot, kOptions, QStringLiteral("updates.example.org"),
        QStringLiteral("updatehost")));
    SetOption("checkattime", 1);
    // 10800 + 240 + 5 = 11045 seconds, shown as 03:04:05. The odd seconds prove that the page does
    // not round to minutes.
    SetOption("updatetime", 3 * 3600 + 4 * 60 + 5);
    SetOption("autoupdate", 1);
    Open();
    EXPECT_EQ(Time()->time(), QTime(3, 4, 5));
    EXPECT_TRUE(Time()->isEnabled());
    EXPECT_TRUE(Check(COptsGeneral::kAutoUpdateId)->isChecked());
    // The stored 1 has the box checked, so this click turns it off. The time is greyed but not
    // lost: OK stores 11045 and passes it to the frame together with the 0.
    Check(COptsGeneral::kCheckAtTimeId)->click();
    EXPECT_FALSE(Time()->isEnabled());
    m_sheet->OnOK();
    EXPECT_EQ(StoredDword(kOptions, "checkattime"), 0u);
    EXPECT_EQ(StoredDword(kOptions, "updatetime"), 11045u);
    EXPECT_EQ(m_frame, (std::vector<std::pair<int, int>> {{0, 11045}}));
}

TEST_F(OptsGeneralGui, UpdateCheckResultEndsTheSheet)
{
    struct Case {
        int result;
        bool ends;
    };
    // No OK is pressed in either pass, so the registry is still unwritten when the ending case
    // looks at it.
    for (const Case& c : {Case {1, false}, Case {2, true}}) {
        SCOPED_TRACE(c.result);
        m_checkResult = c.result;
        m_checks = 0;
        // Starting on Software and then going to About brings both pages into play; an OK run by
        // mistake would then store values of either.
        Open(COptions::kSoftwareTab);
        m_sheet->SetActivePage(COptions::kAboutTab);
        // A marker that differs from the 2 of an ended sheet, so a result still at -1 shows that
        // the click did not end it.
        m_sheet->setResult(-1);
        Control<QPushButton>(m_page, COptsGeneral::kCheckNowId)->click();
        EXPECT_EQ(m_checks, 1);
        EXPECT_EQ(m_sheet->result(), c.ends ? 2 : -1);
        if (c.ends) {
            // Ended without any page's OK.
            EXPECT_EQ(StoredDword(kOptions, "livefps"), 0xDEADu);
            EXPECT_EQ(StoredDword(kOptions, "checkupdates"), 0xDEADu);
            EXPECT_TRUE(m_frame.empty());
        }
    }
}

// From the button through the real dialog and an HTTP request to the timer that starts the
// download in the frame.
TEST_F(OptsGeneralGui, RealCheckAgainstTheUpdateHostStartsTheDownload)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString answer = dir.filePath(QStringLiteral("answer.txt"));
    QFile file(answer);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // One above the running version, so that the answer counts as an update and the question is
    // asked.
    file.write(QStringLiteral("Version=%1\r\nFaster.\r\n").arg(GetExeVersion() + 1).toUtf8());
    // Closed before the server starts, so the whole answer is on disk when it is served.
    file.close();
    ScriptServer server(dir.filePath(QStringLiteral("server.log")), {}, answer);
    ASSERT_TRUE(server.Start()) << server.Error().toStdString();
    ASSERT_TRUE(SetRegString(
        kRegistryRoot, kOptions, QStringLiteral("127.0.0.1"), QStringLiteral("updatehost")));

    // This, asked and port are locals that the sheet's callbacks hold by reference, while m_sheet
    // is a member and outlives them; hence the reset at the end of the test.
    TimerTarget frame;
    QStringList asked;
    // The program's dialog, only the port and the question box replaced.
    const uint16_t port = server.Port();
    m_sheet = std::make_unique<COptions>(
        COptions::kAboutTab, nullptr, [&](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
            if (tab != COptions::kAboutTab)
                return nullptr;
            COptsGeneral::Hooks h;
            h.runUpdateCheck = [&](QWidget* parent) {
                CUpdateCheckDlg::Services services;
                services.check = [port] { return CheckForUpdate(GetExeVersion(), port); };
                services.askYesNo = [&](const QString& text) {
                    asked << text;
                    return true;
                };
                // exec() returns when the dialog is done, and its result goes back through the
                // hook to the page. Everything checked after the click has therefore already
                // happened.
                CUpdateCheckDlg dialog(false, frame.Handle(), parent, services);
                return dialog.exec();
            };
            m_page = new COptsGeneral(h);
            return m_page;
        });
    m_sheet->CreateSheet();
    m_sheet->setResult(-1);
    Control<QPushButton>(m_page, COptsGeneral::kCheckNowId)->click();
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(m_sheet->result(), 2);
    // The test ends at the armed timer; it does not wait for it to fire or for a download.
    EXPECT_EQ(frame.Handle().ArmedInterval(CUpdateCheckDlg::kFrameDownloadTimerId),
        CUpdateCheckDlg::kFrameDownloadMs);
    EXPECT_EQ(StoredDword(kOptions, "checkupdates"), 0xDEADu) << "a page's OK ran";
    // Asserted, since the next line reads the first request.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].path, QStringLiteral("/version2.asp"));
    // Ends the sheet before the locals its callbacks refer to go out of scope.
    m_sheet.reset();
}

} // namespace
} // namespace zk::test::opts_software_general_cases
