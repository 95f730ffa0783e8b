/*
 * Edits a camera's motion settings, one record per profile, and tries them on the running detector
 * while the page is open. m_profileIndex says which record the controls stand for; a negative
 * value means none, which turns off storing and live updates. A profile switch stores the controls
 * in the old record, loads the new one and sends its settings to the detector. A timer shows the
 * measured motion level. OK writes every record to storage, while Cancel writes none and flags the
 * camera to reload.
 */
#include "dialogs/CCamTriggers.h"

#include "app/SharedStatusBlock.h"
#include "camera/CameraWnd.h"
#include "camera/MotionDetector.h"
#include "camera/MotionMask.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CMotionMaskDlg.h"
#include "dialogs/CProfileCombo.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/NumberEdits.h"
#include "ui/controls/TextProgressCtrl.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Id;

namespace {

CCamTriggers::SelectGroupsRunner& GroupsRunner()
{
    // One runner serves all the pages. It stays empty until SetSelectGroupsRunner is called, and
    // an empty runner keeps the "Select..." button disabled.
    static CCamTriggers::SelectGroupsRunner runner;
    return runner;
}

bool Checked(const QCheckBox* check)
{
    return check->isChecked();
}

// The DIO edit's number: its leading digits, 0 when there are none, held to
// the inputs that exist.
int DioInputOf(const QString& text)
{
    int value = 0;
    for (const QChar c : text.trimmed()) {
        if (!c.isDigit())
            break;
        // The cap stops a long row of digits from overflowing the int: "99999" goes 9, 99, 999,
        // 1000, 1000. "12a" gives 12, while "abc" and "-3" give 0.
        value = std::min(value * 10 + c.digitValue(), 1000);
    }
    return std::clamp(value, 0, kMaxDioInput);
}

bool DefaultMaskEditor(CCameraWnd& camera, std::vector<uint8_t>& bits, QWidget* parent)
{
    // The dialog works on the caller's bits by reference and blocks until it is closed. The result
    // tells the caller whether to send them to the detector.
    CMotionMaskDlg dialog(camera, bits, parent);
    return dialog.exec() == QDialog::Accepted;
}

} // namespace

void CCamTriggers::SetSelectGroupsRunner(SelectGroupsRunner runner)
{
    // Pages look at the runner when they update their group controls, so a page that is already
    // open does not enable its button until its next update.
    GroupsRunner() = std::move(runner);
}

CCamTriggers::CCamTriggers()
    : CCameraPage(kDialogId, QStringLiteral("Motion sensor"), QStringLiteral("::/Motion.htm"))
    , m_runMaskEditor(DefaultMaskEditor)
{
    setObjectName(QStringLiteral("CCamTriggers"));
    // Only the interval is set here; OnEnableSwitch starts and stops the timer with the "Enabled"
    // box.
    m_levelTimer.setInterval(kLevelTimerMs);
    connect(&m_levelTimer, &QTimer::timeout, this, [this] { OnLevelTimer(); });
}

CCameraWnd* CCamTriggers::Camera() const
{
    return Props() ? Props()->Request().camera : nullptr;
}

CMotionDetector* CCamTriggers::Detector() const
{
    // Live steps run from the first profile switch on.
    CCameraWnd* camera = Camera();
    // Callers must test the result each time, as it is null both without a camera window and while
    // no profile is loaded. The detector belongs to the camera's engine.
    return camera && m_profileIndex >= 0 ? &camera->Engine()->motionDetector : nullptr;
}

void CCamTriggers::CreateControls()
{
    const auto check = [this](int id, const char* text) {
        auto* box = new QCheckBox(QString::fromUtf8(text), this);
        box->setObjectName(Id(id));
        return box;
    };
    const auto button = [this](int id, const char* text) {
        auto* push = new QPushButton(QString::fromUtf8(text), this);
        push->setObjectName(Id(id));
        push->setAutoDefault(false);
        return push;
    };
    m_enabledCheck = check(kEnabledId, "Enabled");
    m_profileCombo = new CProfileCombo(this);
    m_profileCombo->setObjectName(Id(kProfileId));
    m_profileCombo->setMinimumWidth(60);
    m_copyButton = button(kCopyId, "Copy");
    m_pasteButton = button(kPasteId, "Paste");
    // There is nothing to paste until OnCopy has remembered a profile.
    m_pasteButton->setEnabled(false);

    m_senseSlider = new QSlider(Qt::Horizontal, this);
    m_senseSlider->setObjectName(Id(kSenseId));
    m_senseSlider->setRange(1000, 10000);
    m_senseSlider->setTickInterval(500);
    m_senseSlider->setTickPosition(QSlider::TicksBelow);
    m_levelBar = new CTextProgressCtrl(this);
    m_levelBar->setObjectName(Id(kLevelId));
    // The scale is in thousandths of the trigger level: OnLevelTimer multiplies the reading by
    // 1000 and lights the "Triggered" label from 1000 on, so a full bar means triggered.
    m_levelBar->SetRange32(0, 1000);
    m_levelBar->setMinimumHeight(12);
    m_triggeredLabel = new QLabel(QStringLiteral("Triggered"), this);
    m_triggeredLabel->setObjectName(Id(kTriggeredId));
    m_triggeredLabel->setEnabled(false);

    m_makeEdit = new CTenthsEdit(0, kMaxMakeTenths, this);
    m_makeEdit->setObjectName(Id(kMakeId));
    m_makeEdit->Buddy()->setObjectName(Id(kMakeSpinId));
    m_breakEdit = new CTenthsEdit(0, kMaxBreakTenths, this);
    m_breakEdit->setObjectName(Id(kBreakId));
    m_breakEdit->Buddy()->setObjectName(Id(kBreakSpinId));

    m_luminanceCheck = check(kLuminanceId, "Luminance only");
    m_blobsCheck = check(kBlobsId, "Blob detection");
    m_showMotionCheck = check(kShowMotionId, "Overlay motion map for testing");
    m_restoreCheck = check(kRestoreId, "Restore window when triggered");
    m_maskCheck = check(kMaskId, "Mask-out areas of image");
    m_editMaskButton = button(kEditMaskId, "Edit mask...");
    m_groupsCheck = check(kGroupsId, "Trigger camera groups");
    m_selectButton = button(kSelectId, "Select...");
    m_dioCheck = check(kDioId, "Trigger with DIO input");
    m_dioEdit = new CDigitsEdit(0, kMaxDioInput, this);
    m_dioEdit->setObjectName(Id(kDioNumberId));
    m_dioEdit->Buddy()->setObjectName(Id(kDioSpinId));
    m_noAlertsCheck = check(kNoAlertsId, "NO ALERTS with this profile");
    m_continuousCheck = check(kContinuousId, "CONTINUOUS recording");
    m_contrastSlider = new QSlider(Qt::Horizontal, this);
    m_contrastSlider->setObjectName(Id(kContrastId));
    m_contrastSlider->setRange(1, 128);
    m_contrastSlider->setTickInterval(15);
    m_contrastSlider->setTickPosition(QSlider::TicksBelow);

    auto* top = new QHBoxLayout;
    top->addWidget(m_enabledCheck);
    top->addStretch(1);
    top->addWidget(new QLabel(QStringLiteral("Now editing profile:"), this));
    top->addWidget(m_profileCombo);
    top->addWidget(m_copyButton);
    top->addWidget(m_pasteButton);

    auto* sense = new QGroupBox(QStringLiteral("Sensitivity"), this);
    auto* senseGrid = new QGridLayout(sense);
    senseGrid->addWidget(new QLabel(QStringLiteral("less"), sense), 0, 0);
    senseGrid->addWidget(m_senseSlider, 0, 1);
    senseGrid->addWidget(new QLabel(QStringLiteral("more"), sense), 0, 2);
    senseGrid->addWidget(m_levelBar, 1, 1);
    senseGrid->addWidget(m_triggeredLabel, 1, 2);

    auto* timers = new QGroupBox(QStringLiteral("Timers"), this);
    auto* timerGrid = new QGridLayout(timers);
    timerGrid->addWidget(
        new QLabel(QStringLiteral("Trigger if motion occurs for at least"), timers), 0, 0);
    timerGrid->addWidget(m_makeEdit, 0, 1);
    timerGrid->addWidget(m_makeEdit->Buddy(), 0, 2);
    timerGrid->addWidget(
        new QLabel(QStringLiteral("sec.  (This is the \"make\" time.)"), timers), 0, 3);
    timerGrid->addWidget(
        new QLabel(QStringLiteral("Once triggered, remain triggered for"), timers), 1, 0);
    timerGrid->addWidget(m_breakEdit, 1, 1);
    timerGrid->addWidget(m_breakEdit->Buddy(), 1, 2);
    timerGrid->addWidget(
        new QLabel(QStringLiteral("sec.  (This is the \"break\" time.)"), timers), 1, 3);

    auto* advanced = new QGroupBox(QStringLiteral("Advanced"), this);
    auto* advGrid = new QGridLayout(advanced);
    advGrid->addWidget(m_luminanceCheck, 0, 0);
    advGrid->addWidget(m_blobsCheck, 1, 0);
    advGrid->addWidget(m_showMotionCheck, 2, 0);
    advGrid->addWidget(m_restoreCheck, 3, 0);
    advGrid->addWidget(m_maskCheck, 4, 0);
    advGrid->addWidget(m_editMaskButton, 4, 1);
    advGrid->addWidget(m_groupsCheck, 5, 0);
    advGrid->addWidget(m_selectButton, 5, 1);
    advGrid->addWidget(m_dioCheck, 6, 0);
    auto* dio = new QHBoxLayout;
    dio->addWidget(m_dioEdit);
    dio->addWidget(m_dioEdit->Buddy());
    advGrid->addLayout(dio, 6, 1);
    advGrid->addWidget(m_noAlertsCheck, 7, 0);
    advGrid->addWidget(m_continuousCheck, 8, 0);
    advGrid->addWidget(new QLabel(QStringLiteral("Contrast/threshold"), advanced), 9, 0);
    advGrid->addWidget(m_contrastSlider, 9, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(sense);
    layout->addWidget(timers);
    layout->addWidget(advanced);
    layout->addStretch(1);

    connect(m_enabledCheck, &QCheckBox::clicked, this, [this] { OnEnableSwitch(); });
    connect(m_profileCombo, &QComboBox::activated, this, [this] { OnProfileSwitch(); });
    connect(m_copyButton, &QPushButton::clicked, this, [this] { OnCopy(); });
    connect(m_pasteButton, &QPushButton::clicked, this, [this] { OnPaste(); });
    connect(m_editMaskButton, &QPushButton::clicked, this, [this] { OnEditMask(); });
    connect(m_selectButton, &QPushButton::clicked, this, [this] { OnSelectGroups(); });
    // The running detector follows every position the sliders take.
    connect(m_senseSlider, &QSlider::valueChanged, this, [this](int position) {
        // This also runs when LoadControls moves the slider, and that is how a newly chosen
        // profile's sensitivity reaches the detector; OnEnableSwitch does not send it. The record
        // itself takes the position later, in StoreControls.
        if (CMotionDetector* detector = Detector())
            detector->SetSensitivity(position);
    });
    connect(m_contrastSlider, &QSlider::valueChanged, this, [this](int position) {
        if (CMotionDetector* detector = Detector())
            detector->SetContrast(position);
    });
    connect(m_luminanceCheck, &QCheckBox::clicked, this, [this](bool on) {
        // The clicked signal comes from the user and not from setChecked, so loading a profile
        // does not pass through these check box handlers. OnEnableSwitch sends the loaded states
        // instead.
        if (m_profileIndex >= 0)
            Edited().luminance = on;
        if (CMotionDetector* detector = Detector())
            detector->SetLuminanceOnly(on);
    });
    connect(m_blobsCheck, &QCheckBox::clicked, this, [this](bool on) {
        if (m_profileIndex >= 0)
            Edited().blobs = on;
        if (CMotionDetector* detector = Detector())
            detector->SetBlobs(on);
    });
    connect(m_showMotionCheck, &QCheckBox::clicked, this, [this](bool on) {
        if (m_profileIndex >= 0)
            Edited().showMotion = on;
        if (CMotionDetector* detector = Detector())
            detector->SetShowMotion(on);
    });
    connect(m_maskCheck, &QCheckBox::clicked, this, [this](bool on) {
        if (m_profileIndex >= 0)
            Edited().mask = on;
        // The "Edit mask..." button depends on this box, so it is refreshed even when there is no
        // detector to tell.
        UpdateEditMask();
        if (CMotionDetector* detector = Detector())
            detector->ApplyMask(on);
    });
    for (auto [box, field] : {std::pair {m_restoreCheck, &MotionProfile::autoRestore},
             std::pair {m_noAlertsCheck, &MotionProfile::noAlerts},
             std::pair {m_continuousCheck, &MotionProfile::continuous}}) {
        // These three options change only the record and have no live effect on the detector. The
        // init-capture copies the member pointer, because a structured binding cannot be captured
        // directly in C++17.
        connect(box, &QCheckBox::clicked, this, [this, field = field](bool on) {
            if (m_profileIndex >= 0)
                Edited().*field = on;
        });
    }
    connect(m_groupsCheck, &QCheckBox::clicked, this, [this](bool on) {
        // StoreControls does not read this box, so the record depends on this handler and on
        // OnEnableSwitch for its groups flag.
        if (m_profileIndex >= 0)
            Edited().groups = on;
        UpdateGroupControls();
    });
    connect(m_dioCheck, &QCheckBox::clicked, this, [this](bool on) {
        if (m_profileIndex >= 0)
            Edited().dio = on;
        UpdateDioControls();
    });
}

void CCamTriggers::DoDataExchange(CDataExchange& dx)
{
    // "Enabled" is the one value exchanged this way because it belongs to the whole page; the
    // other controls belong to a profile and go through StoreControls and LoadControls.
    DDX_Check(dx, m_enabledCheck, m_enabled);
}

bool CCamTriggers::OnInitDialog()
{
    const QString camera = Props()->Request().keyName;
    const MotionPageValues values = ReadMotionPageValues(camera);
    m_maskWidth = values.maskWidth;
    m_maskHeight = values.maskHeight;
    m_enabled = values.enabled;
    // All the records are held in memory, so switching profiles needs no registry access and edits
    // to several profiles are written together on OK.
    for (int index = 0; index < kMotionProfileCount; ++index)
        m_profiles[size_t(index)] = ReadMotionProfile(camera, index);
    CAppPropertyPage::OnInitDialog();

    int selected = 0;
    if (CCameraWnd* cam = Camera(); cam && cam->Slot()) {
        const uint32_t profile = LoadShared(cam->Slot()->scheduleProfile);
        // The slot counts profiles from 1, so 3 selects index 2. Zero falls back to the first
        // profile, and a number beyond the count selects the last.
        if (profile > 0)
            selected = int(std::min<uint32_t>(profile, kMotionProfileCount)) - 1;
    }
    m_profileCombo->setCurrentIndex(selected);
    // No profile is loaded before this first call, so the untouched controls are not stored over a
    // record. It also reads m_enabled back from its check box, which must already show the stored
    // value by now.
    OnProfileSwitch();
    return true;
}

void CCamTriggers::StoreControls()
{
    MotionProfile& p = Edited();
    p.mask = Checked(m_maskCheck);
    p.showMotion = Checked(m_showMotionCheck);
    p.luminance = Checked(m_luminanceCheck);
    p.blobs = Checked(m_blobsCheck);
    p.autoRestore = Checked(m_restoreCheck);
    p.noAlerts = Checked(m_noAlertsCheck);
    p.continuous = Checked(m_continuousCheck);
    p.dio = Checked(m_dioCheck);
    p.sense = m_senseSlider->value();
    p.contrast = m_contrastSlider->value();
    // Text may still be half entered when the profile changes, so it is parsed before the values
    // are taken.
    m_makeEdit->ParseText();
    m_breakEdit->ParseText();
    p.makeTime = m_makeEdit->Value();
    p.breakTime = m_breakEdit->Value();
    // Taken from the text itself, so a number being typed counts and one out of range is held to
    // the valid inputs.
    p.dioNumber = DioInputOf(m_dioEdit->text());
}

void CCamTriggers::LoadControls()
{
    const MotionProfile& p = Edited();
    m_maskCheck->setChecked(p.mask);
    m_showMotionCheck->setChecked(p.showMotion);
    m_luminanceCheck->setChecked(p.luminance);
    m_blobsCheck->setChecked(p.blobs);
    m_restoreCheck->setChecked(p.autoRestore);
    m_noAlertsCheck->setChecked(p.noAlerts);
    m_continuousCheck->setChecked(p.continuous);
    m_dioCheck->setChecked(p.dio);
    m_groupsCheck->setChecked(p.groups);
    // Moving the sliders fires their handlers, which pass the values to the detector at once.
    // m_profileIndex must already name this profile, or Detector would return null and the
    // sensitivity would not be sent.
    m_senseSlider->setValue(p.sense);
    m_contrastSlider->setValue(p.contrast);
    m_dioEdit->SetValue(std::clamp(p.dioNumber, 0, kMaxDioInput));
    m_makeEdit->SetValue(p.makeTime);
    m_breakEdit->SetValue(p.breakTime);
}

void CCamTriggers::OnProfileSwitch()
{
    // The order is essential: the controls still show the old profile, so they must be stored
    // before the index moves. With the selection unchanged, the call simply commits the controls
    // to their record, which OnOK relies on.
    if (m_profileIndex >= 0)
        StoreControls();
    m_profileIndex = std::clamp(m_profileCombo->currentIndex(), 0, kMotionProfileCount - 1);
    LoadControls();
    // Runs after the load because it sends what the controls now show.
    OnEnableSwitch();
    UpdateDioControls();
}

void CCamTriggers::OnEnableSwitch()
{
    UpdateData(true);
    const bool enabled = m_enabled != 0;
    // The break time, restore, groups, DIO, alert and continuous controls are left out and stay
    // usable while motion detection is off.
    for (QWidget* control :
        std::initializer_list<QWidget*> {m_senseSlider, m_levelBar, m_contrastSlider, m_maskCheck,
            m_makeEdit, m_makeEdit->Buddy(), m_showMotionCheck, m_blobsCheck, m_luminanceCheck})
        control->setEnabled(enabled);
    UpdateEditMask();
    if (enabled) {
        m_levelTimer.start();
    } else {
        m_levelTimer.stop();
        // With the timer stopped nothing would update the display any more, so the last level and
        // a lit label would stay frozen.
        m_levelBar->SetPos(0);
        m_triggeredLabel->setEnabled(false);
    }
    if (m_profileIndex < 0)
        return;
    MotionProfile& p = Edited();
    if (CMotionDetector* detector = Detector()) {
        detector->SetEnabled(enabled);
        // The bits come from the record, since no control holds them. They are handed over before
        // ApplyMask turns masking on or off, so the detector does not apply the previous profile's
        // mask.
        detector->SetMask(p.maskBits);
        detector->SetBlobs(Checked(m_blobsCheck));
        detector->ApplyMask(Checked(m_maskCheck));
        detector->SetContrast(m_contrastSlider->value());
        detector->SetLuminanceOnly(Checked(m_luminanceCheck));
        detector->SetShowMotion(Checked(m_showMotionCheck));
    }
    p.autoRestore = Checked(m_restoreCheck);
    p.groups = Checked(m_groupsCheck);
    UpdateGroupControls();
}

void CCamTriggers::UpdateEditMask()
{
    CCameraWnd* camera = Camera();
    // Editing needs a camera that is running at this moment. The state is sampled here and not
    // watched, so a camera that starts later enables the button at the next update.
    m_editMaskButton->setEnabled(
        Checked(m_maskCheck) && m_enabled && camera && camera->m_bRunning.load());
}

void CCamTriggers::UpdateGroupControls()
{
    m_selectButton->setEnabled(Checked(m_groupsCheck) && GroupsRunner() != nullptr);
}

void CCamTriggers::UpdateDioControls()
{
    const bool on = Checked(m_dioCheck);
    m_dioEdit->setEnabled(on);
    m_dioEdit->Buddy()->setEnabled(on);
}

void CCamTriggers::OnLevelTimer()
{
    CCameraWnd* camera = Camera();
    if (!camera || !camera->Slot())
        return;
    // A zero threshold means there is no trigger level to compare with, and the display keeps its
    // last state.
    if (camera->Engine()->motionDetector.Read().threshold == 0)
        return;
    const double level = LoadShared(camera->Slot()->motionValue);
    // A level of 0.25 gives 250 and a level of 1.0 gives 1000. The clamp comes before the cast
    // because converting a double too large for an int is undefined.
    const int position = int(std::clamp(level * 1000.0, 0.0, 1.0e6));
    m_levelBar->SetPos(position);
    m_triggeredLabel->setEnabled(position >= 1000);
}

void CCamTriggers::OnCopy()
{
    // Only the index is remembered, not the settings. Paste therefore takes the source profile as
    // it stands then, including edits made after Copy that were stored when the user switched
    // away.
    m_copiedIndex = m_profileIndex;
    m_pasteButton->setEnabled(true);
}

void CCamTriggers::OnPaste()
{
    if (m_copiedIndex < 0 || m_copiedIndex == m_profileIndex || m_profileIndex < 0)
        return;
    // Edited needs a valid index, so the paste has to happen before the index is reset below.
    PasteMotionProfile(m_profiles[size_t(m_copiedIndex)], Edited());
    // The controls are not stored back over the pasted record.
    m_profileIndex = -1;
    // The combo box has not moved, so this returns to the same profile and loads the pasted record
    // into the controls and the detector.
    OnProfileSwitch();
}

void CCamTriggers::OnEditMask()
{
    CCameraWnd* camera = Camera();
    CMotionDetector* detector = Detector();
    if (!camera || !detector)
        return;
    const QSize grid = detector->GridSize();
    MotionProfile& p = Edited();
    const bool gridChanged = m_maskWidth != grid.width() || m_maskHeight != grid.height();
    // The second test catches a profile whose bits do not fit although the grid is unchanged, such
    // as one left empty by the clearing below.
    if (gridChanged || zk::mask::ByteCount(m_maskWidth, m_maskHeight) != p.maskBits.size()) {
        // The grid size is page-wide: bits drawn for another grid would be
        // applied scrambled when their cell count happens to match.
        if (gridChanged) {
            // Emptied masks fail the size test when their own profile is edited, and each then
            // starts afresh with the new grid.
            for (MotionProfile& other : m_profiles)
                other.maskBits.clear();
        }
        m_maskWidth = grid.width();
        m_maskHeight = grid.height();
        // The fresh mask has every bit set. It stays in the record even if the editor is
        // cancelled, but the detector receives it here only on acceptance.
        p.maskBits.assign(zk::mask::ByteCount(grid), 0xFF);
    }
    if (m_runMaskEditor && m_runMaskEditor(*camera, p.maskBits, this))
        detector->SetMask(p.maskBits);
}

void CCamTriggers::OnSelectGroups()
{
    if (m_profileIndex < 0 || !GroupsRunner())
        return;
    // An empty optional leaves the selection alone, whereas an empty string is a real answer and
    // replaces it.
    if (const std::optional<QString> groups = GroupsRunner()(this, Edited().selGroups))
        Edited().selGroups = *groups;
}

void CCamTriggers::OnOK()
{
    CAppPropertyPage::OnOK();
    const QString camera = Props()->Request().keyName;
    if (camera.isEmpty())
        return;
    // Commits the profile on screen to its record; without this, its slider, time and DIO edits
    // would be missing from what is written below.
    OnProfileSwitch();
    // Must follow the switch, which starts the timer again whenever motion detection is enabled.
    m_levelTimer.stop();
    WriteMotionPageValues(camera, {m_enabled, m_maskWidth, m_maskHeight});
    for (int index = 0; index < kMotionProfileCount; ++index)
        WriteMotionProfile(camera, index, m_profiles[size_t(index)]);
}

void CCamTriggers::OnCancel()
{
    CAppPropertyPage::OnCancel();
    m_levelTimer.stop();
    // Edits reached the running detector as they were made, but none were written to storage. The
    // flag asks the camera to take up its stored motion settings again.
    if (CCameraWnd* camera = Camera())
        camera->m_bReloadMotion = true;
}
