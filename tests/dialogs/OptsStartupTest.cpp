// The Startup page on the real options sheet in a data root of its own, its
// outside actions recorded: the countdown's tenths, the password kept as a
// hash, the enabling of the password and the countdown, and on OK the
// topmost, tray and remote calls and the service installed or removed only
// when its check changed. The page is saved as a PNG picture.
#include "dialogs/COptsStartup.h"

#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "dialogs/COptions.h"
#include "dialogs/NumberEdits.h"
#include "res/strings/StringTable.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

namespace zk::test::opts_startup_cases {
namespace {

// Drives the Startup page through the real sheet, with everything it would do outside the registry
// replaced by hooks. The hooks add a line of text to one list in the order they are called, and
// take their answers from three fixture fields that a test sets beforehand. A test stores values,
// opens the sheet, changes controls and presses OK through a helper that empties the list first,
// then compares the list and the registry with what it expects.
const QString kOptions = QStringLiteral("Options");

class OptsStartupGui : public ::testing::Test {
protected:
    // The hooks write to m_calls, which is declared after m_sheet and would be destroyed before
    // it.
    ~OptsStartupGui() override { m_sheet.reset(); }

    // Does not close a sheet that is already open: a test that opens again resets m_sheet itself
    // first.
    void Open()
    {
        StartupPageHooks hooks;
        // Reads the field when the page asks, not when the hook is made, as do inConsole and
        // installService; a test may set them at any time before the call.
        hooks.inRemoteSession = [this] { return m_remote; };
        hooks.applyRemoteVideoMode
            = [this](int mode) { m_calls << QStringLiteral("remote %1").arg(mode); };
        hooks.setTopmost = [this](bool on) { m_calls << QStringLiteral("topmost %1").arg(on); };
        hooks.addTrayIcon = [this] { m_calls << QStringLiteral("tray add"); };
        hooks.removeTrayIcon = [this] { m_calls << QStringLiteral("tray remove"); };
        hooks.installService = [this] {
            m_calls << QStringLiteral("install");
            return m_install;
        };
        hooks.removeService = [this] {
            m_calls << QStringLiteral("remove");
            return zk::ServiceRemoveResult::Removed;
        };
        hooks.inConsole = [this] { return m_console; };
        // The stored form with fewer rounds: the sanitized build runs them slowly.
        hooks.hashPassword = [](const QString& password) { return HashPassword(password, 1000); };
        hooks.closeFrame = [this] { m_calls << QStringLiteral("close frame"); };
        hooks.message = [this](const QString& text, bool error) {
            m_calls << (error ? QStringLiteral("error ") : QStringLiteral("info ")) + text;
        };
        hooks.log = [this](const QString& text, int level) {
            m_calls << QStringLiteral("log %1 ").arg(level) + text;
        };
        // The hooks are copied into the factory because they are a local of Open(), while the
        // sheet may keep the factory for longer.
        m_sheet = std::make_unique<COptions>(
            3, nullptr, [hooks, this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                // The same number as the start tab above; the two must change together.
                if (tab != 3)
                    return nullptr;
                m_page = new COptsStartup(hooks);
                return m_page;
            });
        m_sheet->CreateSheet();
        ASSERT_NE(m_page, nullptr);
        ASSERT_TRUE(m_page->IsCreated());
    }
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(id); }
    QCheckBox* Check(int id) { return Control<QCheckBox>(id); }
    // OK of the sheet, its calls recorded.
    void Ok()
    {
        // Drops what opening the sheet and changing controls may have recorded, so the list holds
        // the calls of this OK alone.
        m_calls.clear();
        m_sheet->OnOK();
    }
    // The countdown as typed, then the focus gone.
    void TypeGoTime(const QString& text)
    {
        QLineEdit* edit = Edit(COptsStartup::kGoTimeId);
        edit->setText(text);
        // Calls the parsing directly instead of sending a focus event. The cast is unchecked and
        // relies on this id belonging to a CTenthsEdit.
        static_cast<CTenthsEdit*>(edit)->ParseText();
    }

    TempDataRoot m_root;
    std::unique_ptr<COptions> m_sheet;
    COptsStartup* m_page = nullptr;
    QStringList m_calls;
    bool m_remote = false;
    // Installed, started at boot, no reason for a failure.
    ServiceInstallResult m_install {true, true, {}};
    bool m_console = false;
};

TEST_F(OptsStartupGui, DefaultsShownAndStored)
{
    Open();
    // Shown in minutes, stored in tenths: 0.5 here is the gotime 5 in the table below.
    EXPECT_EQ(Edit(COptsStartup::kGoTimeId)->text(), QStringLiteral("0.5"));
    EXPECT_TRUE(Check(COptsStartup::kGoGreenId)->isChecked());
    EXPECT_TRUE(Check(COptsStartup::kNoSuspendId)->isChecked());
    EXPECT_FALSE(Check(COptsStartup::kServiceId)->isChecked());
    EXPECT_EQ(Control<QComboBox>(COptsStartup::kRemoteVideoId)->currentIndex(), 1);
    // The tray check is off by default, and the password can be typed just while it is on.
    EXPECT_FALSE(Edit(COptsStartup::kPasswordId)->isEnabled());
    // The system's network manager connects the computer: shown, not offered.
    EXPECT_FALSE(Check(COptsStartup::kAutoConnectId)->isEnabled());
    EXPECT_TRUE(
        Check(COptsStartup::kAutoConnectId)->toolTip().contains(QStringLiteral("network manager")));
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    m_sheet->grab().save(folder + QStringLiteral("/OptsStartup.png"));

    Ok();
    // Every value is written by an OK that changed nothing, the greyed autoconnect included.
    const struct {
        const char* name;
        DWORD value;
    } stored[] = {{"gotime", 5}, {"gogreen", 1}, {"remotevideo", 1}, {"alwaysontop", 0},
        {"quiet", 0}, {"service", 0}, {"systray", 0}, {"beginpaused", 0}, {"autoconnect", 0},
        {"nosuspend", 1}, {"nodisplay", 0}, {"noscreensave", 0}};
    for (const auto& s : stored)
        EXPECT_EQ(StoredDword(kOptions, s.name), s.value) << s.name;
    // No password is stored as an empty text, not as the hash of one.
    EXPECT_EQ(StoredString(kOptions, "password"), QString());
    // Not in a remote session: mode 0; no service change: no call.
    EXPECT_EQ(m_calls,
        (QStringList {QStringLiteral("remote 0"), QStringLiteral("topmost 0"),
            QStringLiteral("tray remove")}));
}

TEST_F(OptsStartupGui, CountdownInTenthsOfAMinute)
{
    Open();
    // Further decimals are cut, not rounded: 2.55 gives 25 tenths, shown as 2.5. 100 minutes would
    // be 1000 tenths and is limited to 600, shown as 60.0. The rows run on one page in this order,
    // and the empty text typed after 100 leaves 60.0 showing.
    const struct {
        const char* typed;
        int value;
        const char* shown;
    } cases[] = {{"2.55", 25, "2.5"}, {"100", 600, "60.0"}, {"", 600, "60.0"}, {"0", 0, "0.0"}};
    for (const auto& c : cases) {
        TypeGoTime(QString::fromLatin1(c.typed));
        EXPECT_EQ(Edit(COptsStartup::kGoTimeId)->text(), QString::fromLatin1(c.shown)) << c.typed;
    }
    // Typed again because the last row left 0.0 in the field.
    TypeGoTime(QStringLiteral("2.55"));
    Ok();
    EXPECT_EQ(StoredDword(kOptions, "gotime"), 25u);
}

TEST_F(OptsStartupGui, EnablingFollowsTheTrayAndDelayChecks)
{
    Open();
    QCheckBox* tray = Check(COptsStartup::kTrayId);
    QCheckBox* delay = Check(COptsStartup::kGoGreenId);
    // The tray check starts off and the delay check starts on, so the first click enables the
    // password but greys the countdown. A second click on each must bring the old state back.
    tray->click();
    EXPECT_TRUE(Edit(COptsStartup::kPasswordId)->isEnabled());
    tray->click();
    EXPECT_FALSE(Edit(COptsStartup::kPasswordId)->isEnabled());
    delay->click();
    EXPECT_FALSE(Edit(COptsStartup::kGoTimeId)->isEnabled());
    EXPECT_FALSE(Control<QWidget>(COptsStartup::kGoTimeSpinId)->isEnabled());
    delay->click();
    EXPECT_TRUE(Edit(COptsStartup::kGoTimeId)->isEnabled());
}

// OK must write the stored 1 back although the user cannot change the box; the default would be 0.
TEST_F(OptsStartupGui, AStoredInternetChoiceIsShownGreyedAndKept)
{
    SetRegDword(kRegistryRoot, kOptions, QStringLiteral("autoconnect"), 1);
    Open();
    QCheckBox* connect = Check(COptsStartup::kAutoConnectId);
    EXPECT_TRUE(connect->isChecked());
    EXPECT_FALSE(connect->isEnabled());
    Ok();
    EXPECT_EQ(StoredDword(kOptions, "autoconnect"), 1u);
}

TEST_F(OptsStartupGui, PasswordIsStoredAsAHash)
{
    Open();
    // Turns the tray on, which enables the password field; a disabled field would take no keys.
    Check(COptsStartup::kTrayId)->click();
    QLineEdit* password = Edit(COptsStartup::kPasswordId);
    // An eleventh character cannot be typed.
    password->setFocus();
    // Real key events, because the limit of ten characters is to be tested as a user meets it: of
    // eleven letters the k is dropped.
    QTest::keyClicks(password, QStringLiteral("abcdefghijk"));
    EXPECT_EQ(password->text(), QStringLiteral("abcdefghij"));
    // The blanks are removed before hashing, as the check below finds a match for the bare word.
    password->setText(QStringLiteral(" pw "));
    ASSERT_TRUE(m_page->OnKillActive());
    Ok();
    const QString stored = StoredString(kOptions, "password");
    EXPECT_TRUE(IsPasswordHash(stored)) << stored.toStdString();
    // Any answer but No passes; the kind of match does not matter here.
    EXPECT_NE(VerifyPassword(QString(), QStringLiteral("pw"), stored), PasswordMatch::No);
    EXPECT_TRUE(m_calls.contains(QStringLiteral("tray add")));

    // An old Base64 value, untouched, stays as it is.
    m_sheet.reset();
    SetRegString(kRegistryRoot, kOptions, QStringLiteral("cHc="), QStringLiteral("password"));
    Open();
    // Nothing was typed since Open(). The page must notice that and not hash the stored text as if
    // it were a new password.
    ASSERT_TRUE(m_page->OnKillActive());
    Ok();
    EXPECT_EQ(StoredString(kOptions, "password"), QStringLiteral("cHc="));

    // Emptied: an empty text.
    Edit(COptsStartup::kPasswordId)->clear();
    ASSERT_TRUE(m_page->OnKillActive());
    Ok();
    EXPECT_EQ(StoredString(kOptions, "password"), QString());
}

TEST_F(OptsStartupGui, TopmostTrayAndRemoteCalls)
{
    // In a remote session the chosen mode is passed on, here 2. Outside one the page passes 0
    // whatever is stored, as the defaults test shows with a stored 1.
    m_remote = true;
    SetRegDword(kRegistryRoot, kOptions, QStringLiteral("remotevideo"), 2);
    Open();
    Check(COptsStartup::kTopmostId)->click();
    Check(COptsStartup::kTrayId)->click();
    ASSERT_TRUE(m_page->OnKillActive());
    Ok();
    // The comparison also fixes the order: remote, topmost, tray. The service test relies on these
    // three coming first.
    EXPECT_EQ(m_calls,
        (QStringList {
            QStringLiteral("remote 2"), QStringLiteral("topmost 1"), QStringLiteral("tray add")}));
    EXPECT_EQ(StoredDword(kOptions, "alwaysontop"), 1u);
    EXPECT_EQ(StoredDword(kOptions, "systray"), 1u);
}

TEST_F(OptsStartupGui, ServiceInstalledAndRemovedOnAChange)
{
    // Built as the message hook records them: "info " or "error " and then the text.
    const QString installed = QStringLiteral("info ") + LoadString(COptsStartup::kIdsInstalled);
    const QString noBoot = QStringLiteral("info ") + QLatin1String(COptsStartup::kInstalledNoBoot);
    const QString failed = LoadString(COptsStartup::kIdsInstallFailed);
    const QString why = QStringLiteral("Cannot write /etc/systemd/system/ZorvKelm.service.");
    const ServiceInstallResult atBoot {true, true, {}};
    // Each row gives the stored value before, whether the box is clicked, the answers of the
    // hooks, the calls expected after the first three, and the value stored after OK.
    const struct {
        const char* what;
        DWORD before;
        bool check; // click the service check
        ServiceInstallResult install;
        bool console;
        QStringList serviceCalls;
        DWORD after;
    } cases[] = {
        {"0 to 1", 0, true, atBoot, false, {QStringLiteral("install"), installed}, 1},
        {"0 to 1, nothing starts it at boot", 0, true, {true, false, {}}, false,
            {QStringLiteral("install"), noBoot}, 1},
        // The reason in the log and the box; the value stays off.
        {"0 to 1, failing", 0, true, {false, false, why}, false,
            {QStringLiteral("install"), QStringLiteral("log 2 ") + failed + u' ' + why,
                QStringLiteral("error ") + failed + QStringLiteral("\n\n") + why},
            0},
        {"1 to 0", 1, true, atBoot, false, {QStringLiteral("remove")}, 0},
        {"1 to 0 in a console", 1, true, atBoot, true,
            {QStringLiteral("remove"), QStringLiteral("close frame")}, 0},
        {"unchanged", 1, false, atBoot, true, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The sheet of the row before goes first, then the new start value is stored, and then the
        // page is built from it.
        m_sheet.reset();
        SetRegDword(kRegistryRoot, kOptions, QStringLiteral("service"), c.before);
        m_install = c.install;
        m_console = c.console;
        Open();
        if (c.check)
            Check(COptsStartup::kServiceId)->click();
        ASSERT_TRUE(m_page->OnKillActive());
        Ok();
        // Skips the remote, topmost and tray calls. The unchanged row must leave nothing after
        // them, even in a console: the frame is closed just after a removal.
        EXPECT_EQ(m_calls.mid(3), c.serviceCalls);
        // After a failed installation this is 0 although the box was checked, so the stored value
        // follows what happened and not what was asked for.
        EXPECT_EQ(StoredDword(kOptions, "service"), c.after);
    }
}

} // namespace
} // namespace zk::test::opts_startup_cases
