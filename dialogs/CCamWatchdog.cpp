/*
 * Keeps one camera's ten signal-watch settings in int members that sit between the registry and
 * the page's controls. On opening, the stored values go into the members first, then the base page
 * is initialised, and last the fields that do not apply are greyed. A click on one of the four
 * governing check boxes pulls the controls back into the members and works out the greying again
 * from there. OK clamps the four numbers and writes everything under the same key path. The
 * enabling helpers read the controls, so they may run only once those exist and show the stored
 * values.
 */
#include "dialogs/CCamWatchdog.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/EditParsing.h"
#include "dialogs/NumberEdits.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Id;
using zk::pages::Named;
using zk::pages::SetEnabled;

// How wide the number edits are.
constexpr int kWatchdogNumberWidth = 60;

CCamWatchdog::CCamWatchdog()
    : CCameraPage(kDialogId, QStringLiteral("Watchdog"), QStringLiteral("::/Watchdog.htm"))
{
    setObjectName(QStringLiteral("CCamWatchdog"));
}

// Both OnInitDialog and OnOK take the path from here, so what one writes the other finds again.
QString CCamWatchdog::KeyPath() const
{
    return CameraSubkeyPath(u"Watchdog");
}

void CCamWatchdog::CreateControls()
{
    const auto check = [this](int id, const char* text) {
        return Named(new QCheckBox(QString::fromUtf8(text), this), id);
    };
    const auto label = [this](int id, const char* text) {
        return Named(new QLabel(QString::fromUtf8(text), this), id);
    };

    m_detectCheck = check(kDetectId, "Detect loss of signal ");
    m_timeoutLabel = label(kTimeoutLabelId, "Timeout period:");
    // NumberEdit returns the edit and hands its spin button back through the last argument, so
    // m_timeoutSpin is set by this call and can go into the layout below.
    m_timeoutEdit = NumberEdit(kTimeoutId, kTimeoutSpinId, kMinTimeout, kMaxTimeout,
        kWatchdogNumberWidth, Typing::DigitsOnly, m_timeoutSpin);
    m_timeoutUnit = label(kTimeoutUnitId, "sec");
    m_reconnectCheck = check(kReconnectId, "Attempt reconnect; IP camera reset after:");
    m_retriesEdit = NumberEdit(kRetriesId, kRetriesSpinId, kMinCount, kMaxCount,
        kWatchdogNumberWidth, Typing::DigitsOnly, m_retriesSpin);
    m_retriesUnit = label(kRetriesUnitId, "timeouts");
    m_monochromeCheck = check(kMonochromeId, "Interpret monochrome video as a loss of signal");
    // Only the state until initialisation: EnableDetection then sets this box by the detection
    // switch.
    m_monochromeCheck->setEnabled(false);
    m_triggerCheck = check(kTriggerId, "Trigger alert after:");
    m_triggerAfterEdit = NumberEdit(kTriggerAfterId, kTriggerAfterSpinId, kMinCount, kMaxCount,
        kWatchdogNumberWidth, Typing::DigitsOnly, m_triggerAfterSpin);
    m_triggerAfterUnit = label(kTriggerAfterUnitId, "timeouts");
    m_continuousCheck = check(kContinuousId, "Continue triggering until signal is restored");
    m_autoResetCheck = check(kAutoResetId, "Auto-reset camera after continuous up-time of");
    m_hoursEdit = NumberEdit(kHoursId, kHoursSpinId, kMinCount, kMaxCount, kWatchdogNumberWidth,
        Typing::DigitsOnly, m_hoursSpin);
    m_hoursUnit = label(kHoursUnitId, "hrs");

    auto* signal = new QGroupBox(QStringLiteral("Signal loss"), this);
    auto* grid = new QGridLayout(signal);
    grid->addWidget(m_detectCheck, 0, 0, 1, 4);
    grid->addWidget(m_timeoutLabel, 1, 0);
    grid->addWidget(m_timeoutEdit, 1, 1);
    grid->addWidget(m_timeoutSpin, 1, 2);
    grid->addWidget(m_timeoutUnit, 1, 3);
    grid->addWidget(m_reconnectCheck, 2, 0);
    grid->addWidget(m_retriesEdit, 2, 1);
    grid->addWidget(m_retriesSpin, 2, 2);
    grid->addWidget(m_retriesUnit, 2, 3);
    grid->addWidget(m_monochromeCheck, 3, 0, 1, 4);
    grid->addWidget(m_triggerCheck, 4, 0);
    grid->addWidget(m_triggerAfterEdit, 4, 1);
    grid->addWidget(m_triggerAfterSpin, 4, 2);
    grid->addWidget(m_triggerAfterUnit, 4, 3);
    grid->addWidget(m_continuousCheck, 5, 0, 1, 4);
    // Columns 0 to 3 hold the controls; the empty column 4 takes the spare width, so number, spin
    // button and unit stay together.
    grid->setColumnStretch(4, 1);

    auto* periodic = new QGroupBox(QStringLiteral("Periodic reset"), this);
    auto* row = new QHBoxLayout(periodic);
    row->addWidget(m_autoResetCheck);
    row->addWidget(m_hoursEdit);
    row->addWidget(m_hoursSpin);
    row->addWidget(m_hoursUnit);
    row->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(signal);
    layout->addWidget(periodic);
    layout->addStretch(1);

    // clicked comes from the user only, not from setChecked, so filling the boxes from the members
    // does not start the handlers, which would read the controls back half filled.
    connect(m_detectCheck, &QCheckBox::clicked, this, [this] { OnDetect(); });
    connect(m_triggerCheck, &QCheckBox::clicked, this, [this] { OnTrigger(); });
    connect(m_reconnectCheck, &QCheckBox::clicked, this, [this] { OnReconnect(); });
    connect(m_autoResetCheck, &QCheckBox::clicked, this, [this] { OnAutoReset(); });
}

// Moves the values in either direction, controls to members for UpdateData(true). The checks
// arrive as ints, which the rest of the page tests against 0.
void CCamWatchdog::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_detectCheck, m_enabled);
    DDX_Check(dx, m_monochromeCheck, m_monochrome);
    DDX_Check(dx, m_triggerCheck, m_trigger);
    DDX_Check(dx, m_autoResetCheck, m_autoReset);
    DDX_Check(dx, m_continuousCheck, m_continuousTrigger);
    DDX_Check(dx, m_reconnectCheck, m_reconnect);
    DDX_Text(dx, m_timeoutEdit, m_timeout);
    DDX_Text(dx, m_retriesEdit, m_retries);
    DDX_Text(dx, m_triggerAfterEdit, m_triggerAfter);
    DDX_Text(dx, m_hoursEdit, m_autoResetHours);
}

// Each fallback repeats the member's initial value in the header; change the two together.
bool CCamWatchdog::OnInitDialog()
{
    const QString key = KeyPath();
    // ExistingOnly asks for a key that is already there, as merely opening the page is no reason
    // to create one.
    const auto read = [&](const char* name, int fallback) {
        return int(GetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(fallback),
            KeyOpen::ExistingOnly));
    };
    m_enabled = read("enabled", 1);
    m_timeout = read("timeout", 30);
    m_reconnect = read("reconnect", 1);
    m_retries = read("retries", 5);
    m_monochrome = read("monochrome", 0);
    m_trigger = read("trigger", 0);
    m_triggerAfter = read("triggerafter", 2);
    m_continuousTrigger = read("continuoustrigger", 0);
    m_autoReset = read("autoreset", 0);
    m_autoResetHours = read("autoresethrs", 24);
    // Has to stand between the reads and the enabling: the members must hold the stored values
    // before the page shows them, and the helpers below start by copying the controls back over
    // the members.
    CAppPropertyPage::OnInitDialog();
    EnableDetection();
    EnableTrigger();
    EnableRetries();
    EnableAutoReset();
    return true;
}

// The trigger check is not in this list, so it can be ticked while detection is off; EnableTrigger
// then still keeps its fields grey.
void CCamWatchdog::EnableDetection()
{
    UpdateData(true);
    SetEnabled({m_monochromeCheck, m_reconnectCheck, m_timeoutEdit, m_timeoutSpin, m_timeoutLabel,
                   m_timeoutUnit},
        m_enabled != 0);
}

// Needs both switches. With detection on and the trigger check off, 1 and 0, the count and the
// continue box stay grey; they open only at 1 and 1.
void CCamWatchdog::EnableTrigger()
{
    UpdateData(true);
    SetEnabled({m_triggerAfterEdit, m_triggerAfterSpin, m_continuousCheck, m_triggerAfterUnit},
        m_enabled != 0 && m_trigger != 0);
}

// The reset count means something only when signal loss is detected and a reconnect is tried,
// hence both conditions.
void CCamWatchdog::EnableRetries()
{
    UpdateData(true);
    SetEnabled({m_retriesEdit, m_retriesSpin, m_retriesUnit}, m_enabled != 0 && m_reconnect != 0);
}

// The periodic reset does not depend on signal detection, so m_enabled plays no part here.
void CCamWatchdog::EnableAutoReset()
{
    UpdateData(true);
    SetEnabled({m_hoursEdit, m_hoursSpin, m_hoursUnit}, m_autoReset != 0);
}

// The trigger and retry fields also depend on the detection switch, so all three groups are worked
// out again. Leaving out the last two calls would keep their fields open after detection is
// switched off.
void CCamWatchdog::OnDetect()
{
    EnableDetection();
    EnableTrigger();
    EnableRetries();
}

void CCamWatchdog::OnTrigger()
{
    EnableTrigger();
}

void CCamWatchdog::OnReconnect()
{
    EnableRetries();
}

void CCamWatchdog::OnAutoReset()
{
    EnableAutoReset();
}

void CCamWatchdog::OnOK()
{
    CAppPropertyPage::OnOK();
    // A camera without a key name has no place to store its values, so nothing is clamped or
    // written.
    if (Props()->Request().keyName.isEmpty())
        return;
    // The limits are applied to the members, whatever was typed or read from the registry: a
    // time-out of 10 becomes 30, one of 500 becomes 120, and a count of 0 becomes 1.
    m_retries = std::clamp(m_retries, kMinCount, kMaxCount);
    m_autoResetHours = std::clamp(m_autoResetHours, kMinCount, kMaxCount);
    m_triggerAfter = std::clamp(m_triggerAfter, kMinCount, kMaxCount);
    m_timeout = std::clamp(m_timeout, kMinTimeout, kMaxTimeout);
    const QString key = KeyPath();
    // The value names must match those read in OnInitDialog, or a setting would fall back to its
    // default the next time the page opens.
    const auto write = [&](const char* name, int value) {
        SetRegDword(CameraAppRoot(), key, QString::fromLatin1(name), zk::DWORD(value));
    };
    write("enabled", m_enabled);
    write("timeout", m_timeout);
    write("reconnect", m_reconnect);
    write("retries", m_retries);
    write("monochrome", m_monochrome);
    write("trigger", m_trigger);
    write("triggerafter", m_triggerAfter);
    write("continuoustrigger", m_continuousTrigger);
    write("autoreset", m_autoReset);
    write("autoresethrs", m_autoResetHours);
}
