// The Watchdog page on the real camera sheet in a data root of its own: the
// defaults shown and written, the clamps of OK, the enabling of the four
// checks by control id, greyed values written all the same, and a text that
// is no number keeping the page. The page is saved as a PNG picture.
#include "dialogs/CCamWatchdog.h"

#include "dialogs/CCameraProps.h"
#include "dialogs/NumberEdits.h"
#include "tests/camera/CameraFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TestPaths.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <map>

namespace zk::test {
namespace {

// The "cam" in the path is the key name that Open puts in the request; the two must agree.
const QString kWatchdog = QStringLiteral("Cameras\\cam\\Watchdog");

using Values = std::map<std::string, DWORD>;

// Collects the page's full set of values in one map, so a single comparison also catches a value
// that a test did not mean to change.
Values StoredValues()
{
    Values values;
    for (const char* name : {"enabled", "timeout", "reconnect", "retries", "monochrome", "trigger",
             "triggerafter", "continuoustrigger", "autoreset", "autoresethrs"})
        values[name] = StoredDword(kWatchdog, name);
    return values;
}

// What OK stores for an untouched page. Tests that change a few values copy this map and replace
// only those.
const Values kDefaults {{"enabled", 1}, {"timeout", 30}, {"reconnect", 1}, {"retries", 5},
    {"monochrome", 0}, {"trigger", 0}, {"triggerafter", 2}, {"continuoustrigger", 0},
    {"autoreset", 0}, {"autoresethrs", 24}};

// Opens the Watchdog page through the registry alone: a test stores values, opens the sheet, works
// the controls by id and reads the values back after OK.
class CamWatchdogGui : public CameraFixture {
protected:
    ~CamWatchdogGui() override { m_sheet.reset(); }

    void Open()
    {
        m_request = CameraSheetRequest();
        m_request.keyName = m_request.newName = QStringLiteral("cam");
        m_request.shortName = QStringLiteral("Cam1");
        m_sheet = std::make_unique<CCameraProps>(m_request);
        m_page = static_cast<CCamWatchdog*>(m_sheet->Page(CCameraProps::kWatchdogPage));
        ASSERT_NE(m_page, nullptr);
        m_sheet->CreateSheet();
        // The page has to be the active one, since leaving it and pressing OK are what check its
        // text.
        ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kWatchdogPage));
    }
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(id); }
    QCheckBox* Check(int id) { return Control<QCheckBox>(id); }
    // Looks the control up as a plain widget, so one call serves edits, checks, spins and labels
    // alike.
    bool Enabled(int id) { return Control<QWidget>(id)->isEnabled(); }
    int Run(QPushButton* button)
    {
        // The click is queued ahead of exec, which does not return until the sheet closes.
        WhenModal([button] { button->click(); });
        return m_sheet->exec();
    }

    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamWatchdog* m_page = nullptr;
};

TEST_F(CamWatchdogGui, ACameraWithoutAWatchdogKeyShowsAndStoresTheDefaults)
{
    Open();
    // The text ends in a space, and the comparison is exact.
    EXPECT_EQ(Check(CCamWatchdog::kDetectId)->text(), QStringLiteral("Detect loss of signal "));
    EXPECT_TRUE(Check(CCamWatchdog::kDetectId)->isChecked());
    EXPECT_TRUE(Check(CCamWatchdog::kReconnectId)->isChecked());
    EXPECT_FALSE(Check(CCamWatchdog::kTriggerId)->isChecked());
    EXPECT_FALSE(Check(CCamWatchdog::kAutoResetId)->isChecked());
    EXPECT_EQ(Edit(CCamWatchdog::kTimeoutId)->text(), QStringLiteral("30"));
    EXPECT_EQ(Edit(CCamWatchdog::kRetriesId)->text(), QStringLiteral("5"));
    EXPECT_EQ(Edit(CCamWatchdog::kTriggerAfterId)->text(), QStringLiteral("2"));
    EXPECT_EQ(Edit(CCamWatchdog::kHoursId)->text(), QStringLiteral("24"));
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    // Taken before Run, while the page still shows its defaults.
    m_sheet->grab().save(folder + QStringLiteral("/CamWatchdog.png"));
    EXPECT_EQ(Run(m_sheet->OkButton()), kSheetIdOk);
    EXPECT_EQ(StoredValues(), kDefaults);
}

TEST_F(CamWatchdogGui, OkHoldsTheNumbersToTheirRanges)
{
    // Each row is one OK: every edit typed, then every value read back.
    struct Row {
        const char* timeout;
        const char* retries;
        const char* triggerAfter;
        const char* hours;
        Values stored;
    };
    // The timeout runs from 30 to 120 and the other three from 1 to 999. In the first row 10 rises
    // to 30, 0 to 1 and 1000 falls to 999; the third row lies inside the ranges, with 999 as a
    // limit that is itself allowed.
    const Row rows[] = {
        {"10", "0", "1000", "0",
            {{"timeout", 30}, {"retries", 1}, {"triggerafter", 999}, {"autoresethrs", 1}}},
        {"500", "1000", "0", "48",
            {{"timeout", 120}, {"retries", 999}, {"triggerafter", 1}, {"autoresethrs", 48}}},
        {"75", "5", "3", "999",
            {{"timeout", 75}, {"retries", 5}, {"triggerafter", 3}, {"autoresethrs", 999}}},
    };
    for (const Row& row : rows) {
        Open();
        // setText sends no event for leaving the edit, so the clamping seen afterwards is that of
        // OK.
        Edit(CCamWatchdog::kTimeoutId)->setText(QString::fromLatin1(row.timeout));
        Edit(CCamWatchdog::kRetriesId)->setText(QString::fromLatin1(row.retries));
        Edit(CCamWatchdog::kTriggerAfterId)->setText(QString::fromLatin1(row.triggerAfter));
        Edit(CCamWatchdog::kHoursId)->setText(QString::fromLatin1(row.hours));
        EXPECT_EQ(Run(m_sheet->OkButton()), kSheetIdOk) << row.timeout;
        for (const auto& [name, value] : row.stored)
            EXPECT_EQ(StoredDword(kWatchdog, name.c_str()), value) << name << " " << row.timeout;
    }
    // The spins stay within their ranges.
    Open();
    // From 31 the first click gives 30 and the second must stay there; at 120 a click up changes
    // nothing.
    auto* spin = Control<CSpinButton>(CCamWatchdog::kTimeoutSpinId);
    Edit(CCamWatchdog::kTimeoutId)->setText(QStringLiteral("31"));
    spin->Down()->click();
    spin->Down()->click();
    EXPECT_EQ(Edit(CCamWatchdog::kTimeoutId)->text(), QStringLiteral("30"));
    Edit(CCamWatchdog::kTimeoutId)->setText(QStringLiteral("120"));
    spin->Up()->click();
    EXPECT_EQ(Edit(CCamWatchdog::kTimeoutId)->text(), QStringLiteral("120"));
}

TEST_F(CamWatchdogGui, TheFourChecksEnableTheirControls)
{
    using W = CCamWatchdog;
    // The reconnect check belongs to this list because it is greyed with detection, and it also
    // governs the retries. That is why the retries need both checks.
    const std::vector<int> detection {W::kMonochromeId, W::kReconnectId, W::kTimeoutId,
        W::kTimeoutSpinId, W::kTimeoutLabelId, W::kTimeoutUnitId};
    const std::vector<int> trigger {
        W::kTriggerAfterId, W::kTriggerAfterSpinId, W::kContinuousId, W::kTriggerAfterUnitId};
    const std::vector<int> retries {W::kRetriesId, W::kRetriesSpinId, W::kRetriesUnitId};
    const std::vector<int> hours {W::kHoursId, W::kHoursSpinId, W::kHoursUnitId};
    // The order matches the bits of the mask and the two state arrays below, so index 2 is
    // reconnect everywhere.
    const int checks[4] = {W::kDetectId, W::kTriggerId, W::kReconnectId, W::kAutoResetId};
    const auto expectState
        = [&](bool detect, bool trig, bool reconnect, bool reset, const std::string& how) {
              for (int id : detection)
                  EXPECT_EQ(Enabled(id), detect) << how << " " << id;
              for (int id : trigger)
                  EXPECT_EQ(Enabled(id), detect && trig) << how << " " << id;
              for (int id : retries)
                  EXPECT_EQ(Enabled(id), detect && reconnect) << how << " " << id;
              for (int id : hours)
                  EXPECT_EQ(Enabled(id), reset) << how << " " << id;
              // These three stay open in each state. The trigger check can be changed even while
              // detection is off and its own edits are greyed.
              for (int id : {W::kDetectId, W::kTriggerId, W::kAutoResetId})
                  EXPECT_TRUE(Enabled(id)) << how << " " << id;
          };
    // Four stored states, each followed by a click on every check in turn,
    // reach every combination of the four.
    for (int mask : {0, 5, 10, 15}) {
        // Bit 0 is detection, bit 1 trigger, bit 2 reconnect and bit 3 auto reset, so 5 means
        // detection and reconnect. From 0 the four clicks lead to 1, 3, 7 and 15; from 10 they
        // lead to 11, 9, 13 and 5.
        const bool on[4] = {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0, (mask & 8) != 0};
        // As stored when the page opens...
        SetRegDword(kRegistryRoot, kWatchdog, QStringLiteral("enabled"), on[0]);
        SetRegDword(kRegistryRoot, kWatchdog, QStringLiteral("trigger"), on[1]);
        SetRegDword(kRegistryRoot, kWatchdog, QStringLiteral("reconnect"), on[2]);
        SetRegDword(kRegistryRoot, kWatchdog, QStringLiteral("autoreset"), on[3]);
        Open();
        expectState(on[0], on[1], on[2], on[3], "stored " + std::to_string(mask));
        // ... and after clicking each check in turn.
        bool now[4] = {on[0], on[1], on[2], on[3]};
        for (int i = 0; i < 4; ++i) {
            // With detection off the reconnect check is greyed and ignores the click. The
            // expectation holds all the same, because the retries then stay greyed whichever state
            // reconnect has.
            Check(checks[i])->click();
            now[i] = !now[i];
            expectState(now[0], now[1], now[2], now[3],
                "clicked " + std::to_string(mask) + "/" + std::to_string(i));
        }
    }
}

TEST_F(CamWatchdogGui, GreyedValuesAreWrittenAndTextThatIsNoNumberKeepsThePage)
{
    // Values unlike the defaults, so that a greyed control written back as its default would be
    // noticed.
    SetRegDword(kRegistryRoot, kWatchdog, QStringLiteral("monochrome"), 1);
    SetRegDword(kRegistryRoot, kWatchdog, QStringLiteral("trigger"), 1);
    SetRegDword(kRegistryRoot, kWatchdog, QStringLiteral("triggerafter"), 7);
    SetRegDword(kRegistryRoot, kWatchdog, QStringLiteral("retries"), 12);
    Open();
    Check(CCamWatchdog::kDetectId)->click();
    EXPECT_FALSE(Enabled(CCamWatchdog::kMonochromeId));
    EXPECT_FALSE(Enabled(CCamWatchdog::kTriggerAfterId));
    EXPECT_TRUE(Enabled(CCamWatchdog::kTriggerId));

    Edit(CCamWatchdog::kTimeoutId)->setText(QStringLiteral("abc"));
    // A false result is how a page refuses to be left, here because "abc" gives no number.
    EXPECT_FALSE(m_page->OnKillActive());
    WhenModal([this] {
        m_sheet->OkButton()->click();
        // The second attempt waits for a zero timer, so it runs after the first click has been
        // handled in full. The refused OK leaves exec running, and only the corrected timeout lets
        // the sheet close.
        QTimer::singleShot(0, qApp, [this] {
            // Still open: the page refused.
            EXPECT_TRUE(m_sheet->isVisible());
            Edit(CCamWatchdog::kTimeoutId)->setText(QStringLiteral("60"));
            m_sheet->OkButton()->click();
        });
    });
    EXPECT_EQ(m_sheet->exec(), kSheetIdOk);
    // Detection is now off, yet monochrome, the trigger count and the retries keep their stored
    // values and not the defaults.
    Values expected = kDefaults;
    expected["enabled"] = 0;
    expected["timeout"] = 60;
    expected["monochrome"] = 1;
    expected["trigger"] = 1;
    expected["triggerafter"] = 7;
    expected["retries"] = 12;
    EXPECT_EQ(StoredValues(), expected);
}

} // namespace
} // namespace zk::test
