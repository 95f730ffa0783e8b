/*
 * Loads integer settings from the "Options" and "clips" sections into plain members, moves them
 * between those members and the controls through one exchange routine, and writes them back on OK.
 * OnInitDialog fills the members before it calls the base class, and only then sets which controls
 * are enabled, since that depends on the check boxes. OnOK works from the members, so the exchange
 * must have saved the controls into them first. It brings the two numbers into range before
 * writing, and hands the resulting frame interval to a replaceable setter.
 */
#include "dialogs/COptsSoftware.h"

#include "app/RegistryHelpers.h"
#include "app/ZorvKelmApp.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/EditParsing.h"
#include "dialogs/NumberEdits.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;

namespace {

// The Startup page keeps its values in this same section, so a name added here must not match one
// used there.
const QString kOptionsSection = QStringLiteral("Options");
const QString kClips = QStringLiteral("clips");

// A missing value gives the fallback. The fallbacks used in OnInitDialog repeat the member
// initialisers in the header, so change both together.
int ReadValue(const QString& key, const char* name, int fallback)
{
    return int(GetRegDword(kRegistryRoot, key, QString::fromLatin1(name), zk::DWORD(fallback)));
}

void WriteValue(const QString& key, const char* name, int value)
{
    SetRegDword(kRegistryRoot, key, QString::fromLatin1(name), zk::DWORD(value));
}

// Used when the constructor is given no setter. Without an application object it does nothing, so
// the page also works where no program is running.
void SetAppInterval(int ms)
{
    if (CZorvKelmApp* app = ZkAppOrNull())
        app->m_liveFrameIntervalMs = ms;
}

// A spin beside a number edit: the typed number +/- 1, within 1..30.
CSpinButton* SpinFor(QLineEdit* edit, QWidget* parent)
{
    return new CSpinButton(
        [edit](int delta) {
            // Text that is not a number counts as 1, so a step up from an empty edit gives 2 and a
            // step down stays at 1. The clamp comes after the step: 30 stays 30 on a step up, and
            // a typed 45 falls to 30 on either step.
            const int value = ParseInteger(edit->text()).value_or(COptsSoftware::kMinSpin);
            edit->setText(QString::number(
                std::clamp(value + delta, COptsSoftware::kMinSpin, COptsSoftware::kMaxSpin)));
        },
        parent);
}

} // namespace

// An empty function is replaced here, so OnOK can call m_setInterval without testing it.
COptsSoftware::COptsSoftware(IntervalSetter setInterval)
    : CAppPropertyPage(
        kDialogId, QStringLiteral("Software"), QStringLiteral("::/options.htm#software"))
    , m_setInterval(setInterval ? std::move(setInterval) : IntervalSetter(SetAppInterval))
{
    setObjectName(QStringLiteral("COptsSoftware"));
}

void COptsSoftware::CreateControls()
{
    // Makes a check box that is a child of the page and carries the given control id; it still has
    // to be placed in a layout below.
    auto check = [this](int id, const char* text) {
        return Named(new QCheckBox(QString::fromUtf8(text), this), id);
    };
    // The camera windows always draw in software, in system memory: the
    // stored choice is kept but has nothing to switch.
    m_gdiCheck = check(kGdiId, "Draw video in software, in system memory");
    m_gdiCheck->setEnabled(false);
    m_gdiCheck->setToolTip(QStringLiteral(
        "Zorv Kelm always draws video in software, in system memory; there is nothing else to "
        "switch to."));
    m_liveCycleCheck
        = check(kLiveCycleId, "Auto-cycle camera view in full-screen video mode, switch each");
    m_cycleSecEdit = Named(new QLineEdit(this), kCycleSecId);
    m_cycleSecSpin = Named(SpinFor(m_cycleSecEdit, this), kCycleSecSpinId);
    m_cycleMotionCheck = check(kCycleMotionId, "Prioritize cameras which are sensing motion");
    m_autoAudioCheck
        = check(kAutoAudioId, "Automatically play live audio on selected camera; mute others");
    m_showCxnErrorsCheck = check(kShowCxnErrorsId, "Show camera connection errors at startup");
    m_forceForegroundCheck = check(kForceForegroundId,
        "Force window to foreground in addition to \"Restore window when triggered\"");
    m_doubleClickList = Named(new QComboBox(this), kDoubleClickId);
    // The position in this list is the number stored as "doubleclick", from 0 for the first entry
    // to 3 for "Open properties". Reordering or inserting entries changes what already stored
    // values mean; add new ones at the end.
    m_doubleClickList->addItems({QStringLiteral("Full-screen on Zorv Kelm monitor "),
        QStringLiteral("Full-screen at most recent position"),
        QStringLiteral("Open desktop window"), QStringLiteral("Open properties")});
    m_limitLiveCheck = check(kLimitLiveId, "Limit live preview rate (does not affect recording)");
    m_liveFpsEdit = Named(new QLineEdit(this), kLiveFpsId);
    m_liveFpsSpin = Named(SpinFor(m_liveFpsEdit, this), kLiveFpsSpinId);
    m_loopCheck = check(kLoopId, "Endlessly loop video until I click pause");
    m_viewSnapCheck = check(kViewSnapId, "Open viewer after manual snapshot");
    m_viewMovieCheck = check(kViewMovieId, "Open viewer after manual movie record/stop");
    m_autoPlayCheck = check(kAutoPlayId, "Automatically begin playback when a movie is opened");

    auto* cameras = new QGroupBox(QStringLiteral("Cameras"), this);
    auto* camerasLayout = new QVBoxLayout(cameras);
    camerasLayout->addWidget(m_gdiCheck);
    auto* cycle = new QHBoxLayout;
    cycle->addWidget(m_liveCycleCheck);
    cycle->addWidget(m_cycleSecEdit);
    cycle->addWidget(m_cycleSecSpin);
    cycle->addWidget(new QLabel(QStringLiteral("sec."), this));
    cycle->addStretch(1);
    camerasLayout->addLayout(cycle);
    camerasLayout->addWidget(m_cycleMotionCheck);
    camerasLayout->addWidget(m_autoAudioCheck);
    camerasLayout->addWidget(m_showCxnErrorsCheck);
    camerasLayout->addWidget(m_forceForegroundCheck);
    auto* doubleClick = new QHBoxLayout;
    doubleClick->addWidget(new QLabel(QStringLiteral("Action on double-click:"), this));
    doubleClick->addWidget(m_doubleClickList);
    doubleClick->addStretch(1);
    camerasLayout->addLayout(doubleClick);
    auto* limit = new QHBoxLayout;
    limit->addWidget(m_limitLiveCheck);
    limit->addWidget(m_liveFpsEdit);
    limit->addWidget(m_liveFpsSpin);
    limit->addWidget(new QLabel(QStringLiteral("fps"), this));
    limit->addStretch(1);
    camerasLayout->addLayout(limit);
    for (QLineEdit* edit : {m_cycleSecEdit, m_liveFpsEdit})
        edit->setMaximumWidth(48);

    auto* viewer = new QGroupBox(QStringLiteral("Viewer"), this);
    auto* viewerLayout = new QVBoxLayout(viewer);
    for (QCheckBox* c : {m_loopCheck, m_viewSnapCheck, m_viewMovieCheck, m_autoPlayCheck})
        viewerLayout->addWidget(c);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(cameras);
    layout->addWidget(viewer);
    layout->addStretch(1);
    // The clicked signal comes from the user's clicks, not from setChecked, so filling the
    // controls does not run these handlers. That is why OnInitDialog applies the enabling itself.
    connect(m_liveCycleCheck, &QCheckBox::clicked, this, [this] { OnAutoCycle(); });
    connect(m_limitLiveCheck, &QCheckBox::clicked, this, [this] { OnLimitLive(); });
}

// One routine serves both directions; dx decides whether the controls are filled from the members
// or read into them. A new setting needs a line here as well as in OnInitDialog and OnOK, or its
// control and its stored value drift apart.
void COptsSoftware::DoDataExchange(CDataExchange& dx)
{
    // The disabled box still takes part, so OK writes back the value that was loaded.
    DDX_Check(dx, m_gdiCheck, m_gdi);
    DDX_Check(dx, m_liveCycleCheck, m_liveCycle);
    DDX_Text(dx, m_cycleSecEdit, m_cycleSec);
    DDX_Check(dx, m_cycleMotionCheck, m_cycleMotion);
    DDX_Check(dx, m_autoAudioCheck, m_autoAudio);
    DDX_Check(dx, m_showCxnErrorsCheck, m_showCxnErrors);
    DDX_Check(dx, m_forceForegroundCheck, m_forceForeground);
    DDX_CBIndex(dx, m_doubleClickList, m_doubleClick);
    DDX_Check(dx, m_limitLiveCheck, m_limitLive);
    DDX_Text(dx, m_liveFpsEdit, m_liveFps);
    DDX_Check(dx, m_loopCheck, m_loop);
    DDX_Check(dx, m_viewSnapCheck, m_viewSnap);
    DDX_Check(dx, m_viewMovieCheck, m_viewMovie);
    DDX_Check(dx, m_autoPlayCheck, m_autoPlay);
}

bool COptsSoftware::OnInitDialog()
{
    m_gdi = ReadValue(kOptionsSection, "gdi", 0);
    m_liveCycle = ReadValue(kOptionsSection, "livecycle", 1);
    m_cycleSec = ReadValue(kOptionsSection, "cyclesec", 3);
    m_cycleMotion = ReadValue(kOptionsSection, "cyclemotion", 1);
    m_autoAudio = ReadValue(kOptionsSection, "autoaudio", 0);
    m_showCxnErrors = ReadValue(kOptionsSection, "showcxnerrors", 1);
    m_forceForeground = ReadValue(kOptionsSection, "forceforeground", 0);
    m_doubleClick = ReadValue(kOptionsSection, "doubleclick", 0);
    m_limitLive = ReadValue(kOptionsSection, "limitlive", 1);
    // No range is applied on loading: a stored 45 stays 45 in the member until OnOK brings it down
    // to 30.
    m_liveFps = ReadValue(kOptionsSection, "livefps", 10);
    m_loop = ReadValue(kClips, "loop", 1);
    m_viewSnap = ReadValue(kClips, "vsnap", 1);
    m_viewMovie = ReadValue(kClips, "vmovie", 1);
    m_autoPlay = ReadValue(kClips, "autoplay", 1);
    // The base call must come after the reads, so that the controls are filled from loaded values
    // and not from the initialisers, and before ApplyEnabling, which looks at the filled check
    // boxes.
    const bool ok = CAppPropertyPage::OnInitDialog();
    ApplyEnabling();
    return ok;
}

// Reads the check boxes and not m_liveCycle or m_limitLive, because a click changes the box at
// once while the members wait for the next exchange. Greyed edits keep their text, and their
// values are still saved.
void COptsSoftware::ApplyEnabling()
{
    const bool cycle = m_liveCycleCheck->isChecked();
    // The motion priority only matters while cycling, so it is greyed together with the seconds.
    zk::pages::SetEnabled({m_cycleSecEdit, m_cycleSecSpin, m_cycleMotionCheck}, cycle);
    zk::pages::SetEnabled({m_liveFpsEdit, m_liveFpsSpin}, m_limitLiveCheck->isChecked());
}

void COptsSoftware::OnAutoCycle()
{
    ApplyEnabling();
}

void COptsSoftware::OnLimitLive()
{
    ApplyEnabling();
}

void COptsSoftware::OnOK()
{
    // The edits accept numbers the spins would not produce, so the range is enforced again here: 0
    // seconds is stored as 1, and 45 as 30.
    m_cycleSec = std::clamp(m_cycleSec, kMinSpin, kMaxSpin);
    // 0 would divide by zero below and at the next start.
    m_liveFps = std::clamp(m_liveFps, kMinSpin, kMaxSpin);
    WriteValue(kOptionsSection, "gdi", m_gdi);
    WriteValue(kOptionsSection, "livecycle", m_liveCycle);
    WriteValue(kOptionsSection, "cyclesec", m_cycleSec);
    WriteValue(kOptionsSection, "cyclemotion", m_cycleMotion);
    WriteValue(kOptionsSection, "autoaudio", m_autoAudio);
    WriteValue(kOptionsSection, "showcxnerrors", m_showCxnErrors);
    WriteValue(kOptionsSection, "forceforeground", m_forceForeground);
    WriteValue(kOptionsSection, "doubleclick", m_doubleClick);
    WriteValue(kOptionsSection, "limitlive", m_limitLive);
    WriteValue(kOptionsSection, "livefps", m_liveFps);
    // Whole milliseconds, rounded down: 10 fps gives 100, 30 fps gives 33 and 1 fps gives 1000.
    // With the limit off the setter gets 0, while the rate written above is kept for when the
    // limit is switched on again.
    m_setInterval(m_limitLive ? 1000 / m_liveFps : 0);
    WriteValue(kClips, "loop", m_loop);
    WriteValue(kClips, "vsnap", m_viewSnap);
    WriteValue(kClips, "vmovie", m_viewMovie);
    WriteValue(kClips, "autoplay", m_autoPlay);
}
