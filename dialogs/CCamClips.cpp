/*
 * Shows a camera's recording settings and lets them be edited, with m_s as the working copy that
 * the handlers share. Opening the page reads the stored settings into m_s, shows them, and runs
 * the handlers that enable the controls the present choices use. A click makes its handler read
 * all controls back into m_s first and then decide from those values. The Format dialog works on
 * its own copy of the format fields and returns them when accepted. Nothing goes to the settings
 * store before OnOK, which writes m_s together with the picture height.
 */
#include "dialogs/CCamClips.h"

#include "camera/CameraSettings.h"
#include "dialogs/CCamHardware.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CameraPage.h"
#include "dialogs/CameraVideoSettings.h"
#include "dialogs/ClipSettings.h"
#include "dialogs/DataExchange.h"
#include "dialogs/EditParsing.h"
#include "dialogs/NewCameraSettings.h"
#include "dialogs/NumberEdits.h"
#include "dialogs/RecordPageRules.h"
#include "res/strings/StringTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Id;
using zk::pages::Named;
using zk::pages::SetEnabled;

using namespace zk::recordpage;

namespace {

// Number edits are short; their spins are clicked, not tabbed to.
constexpr int kClipsNumberWidth = 70;

// Caps the width and takes both spin buttons out of the focus order. TenthsEdit calls this because
// it builds its control itself, while IntegerEdit hands the width to NumberEdit.
void FitNumberEdit(QLineEdit* edit, CSpinButton* spin)
{
    edit->setMaximumWidth(kClipsNumberWidth);
    spin->Up()->setFocusPolicy(Qt::NoFocus);
    spin->Down()->setFocusPolicy(Qt::NoFocus);
}

} // namespace

CCamClips::CCamClips()
    : CCameraPage(kDialogId, QStringLiteral("Record"), QStringLiteral("::/Recording.htm"))
{
    setObjectName(QStringLiteral("CCamClips"));
}

// NumberEdit hands the new spin back through its last argument. The pair is kept in m_spinOf
// because a plain QLineEdit has no link to its spin, and layout and enabling need both.
QLineEdit* CCamClips::IntegerEdit(int id, int spinId, int min, int max)
{
    CSpinButton* spin = nullptr;
    auto* edit = NumberEdit(id, spinId, min, max, kClipsNumberWidth, Typing::AnyText, spin);
    m_spinOf.insert(edit, spin);
    return edit;
}

// A CTenthsEdit brings its own spin, so that one is named here instead of a new one being made.
// Entering it in m_spinOf lets the row helper in CreateControls treat both kinds of edit alike.
CTenthsEdit* CCamClips::TenthsEdit(int id, int spinId, int min, int max)
{
    auto* edit = Named(new CTenthsEdit(min, max, this), id);
    edit->Buddy()->setObjectName(Id(spinId));
    m_spinOf.insert(edit, edit->Buddy());
    FitNumberEdit(edit, edit->Buddy());
    return edit;
}

void CCamClips::CreateControls()
{
    const auto radio = [this](int id, const char* text) {
        return Named(new QRadioButton(QString::fromUtf8(text), this), id);
    };

    m_fileName = Named(new QLineEdit(this), kFileNameId);
    m_defaultName = Check(kDefaultNameId, "Use the &default format");
    m_archive = Check(kArchiveId, "Mark new clips for web archival");
    m_protect = Check(kProtectId, "Protect new clips from automatic storage and deletion");
    m_snapPeriodic = Check(kSnapPeriodicId, "One image every");
    m_snapMinutes = TenthsEdit(
        kSnapMinutesId, kSnapMinutesSpinId, kSnapMinutesRange.min, kSnapMinutesRange.max);
    m_snapMotion = Check(kSnapMotionId, "When motion sensor triggered, one every");
    m_snapSeconds = TenthsEdit(
        kSnapSecondsId, kSnapSecondsSpinId, kSnapSecondsRange.min, kSnapSecondsRange.max);
    m_quality = IntegerEdit(kQualityId, kQualitySpinId, kQualityRange.min, kQualityRange.max);
    // The order is fixed: the layout below indexes this vector with the mode constants, and
    // DDX_Radio exchanges the checked button with m_s.mode. Moving or inserting a button would
    // change what a stored mode selects.
    m_radios = {radio(kManualRadioId, "Only &manually"), radio(kEveryRadioId, "E&very"),
        radio(kContinuousRadioId, "Con&tinuously"),
        radio(kMotionRadioId, "When motion sensor is t&riggered, including")};
    m_period = TenthsEdit(kPeriodId, kPeriodSpinId, kPeriodRange.min, kPeriodRange.max);
    m_duration = TenthsEdit(kDurationId, kDurationSpinId, kDurationRange.min, kDurationRange.max);
    m_cutMotion = Check(kCutMotionId, "Cut each time the motion sensor is triggered");
    m_preTrigger
        = IntegerEdit(kPreTriggerId, kPreTriggerSpinId, kPreTriggerRange.min, kPreTriggerRange.max);
    m_altRate = Check(kAltRateId, "Use &alt framerate:");
    m_frameRate = Named(new QComboBox(this), kFrameRateId);
    m_frameRate->setEditable(true);
    m_frameRate->setInsertPolicy(QComboBox::NoInsert);
    m_frameRate->addItems(FrameRateEntries());
    // In an editable combo box the line edit takes the typing, so the focus loss that ends it has
    // to be watched there and not on the box.
    m_frameRate->lineEdit()->installEventFilter(this);
    m_combine = Check(kCombineId, "Com&bine or cut each");
    m_hours = IntegerEdit(kHoursId, kHoursSpinId, kHoursRange.min, kHoursRange.max);
    m_minutes = IntegerEdit(kMinutesId, kMinutesSpinId, kMinutesRange.min, kMinutesRange.max);
    m_sizeLimit
        = TenthsEdit(kSizeLimitId, kSizeLimitSpinId, kSizeLimitRange.min, kSizeLimitRange.max);
    m_formatButton = Named(new QPushButton(QStringLiteral("F&ormat..."), this), kFormatId);
    m_formatButton->setAutoDefault(false);

    auto* top = new QGridLayout;
    auto* fileLabel = Label("&Filename:");
    fileLabel->setBuddy(m_fileName);
    top->addWidget(fileLabel, 0, 0);
    top->addWidget(m_fileName, 0, 1);
    top->addWidget(m_defaultName, 0, 2);
    top->addWidget(m_archive, 1, 0, 1, 3);
    top->addWidget(m_protect, 2, 0, 1, 3);

    // A row of controls: widgets, edits with their spins after them.
    const auto row = [&](std::initializer_list<QWidget*> widgets) {
        auto* line = new QHBoxLayout;
        for (QWidget* widget : widgets) {
            line->addWidget(widget);
            if (m_spinOf.contains(widget))
                line->addWidget(SpinOf(widget));
        }
        line->addStretch(1);
        return line;
    };

    auto* snapshots = new QGroupBox(QStringLiteral("Snapshots"), this);
    auto* snapLayout = new QVBoxLayout(snapshots);
    snapLayout->addLayout(row({m_snapPeriodic, m_snapMinutes, Label("min.")}));
    snapLayout->addLayout(row({m_snapMotion, m_snapSeconds, Label("sec.")}));
    snapLayout->addLayout(row({Label("Image quality (%):"), m_quality}));

    auto* video = new QGroupBox(QStringLiteral("Video"), this);
    auto* videoLayout = new QVBoxLayout(video);
    videoLayout->addLayout(row({m_radios[kOnlyManually]}));
    videoLayout->addLayout(
        row({m_radios[kEvery], m_period, Label("min. for"), m_duration, Label("sec.")}));
    videoLayout->addLayout(row({m_radios[kContinuously], m_cutMotion}));
    videoLayout->addLayout(row({m_radios[kOnMotion], m_preTrigger, Label("pre-trigger frames")}));
    videoLayout->addLayout(row({m_altRate, m_frameRate}));
    videoLayout->addLayout(row({m_combine, m_hours, Label("hr(s)"), m_minutes, Label("min(s)"),
        m_sizeLimit, Label("GB")}));
    videoLayout->addLayout(row({m_formatButton}));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(snapshots);
    layout->addWidget(video);
    layout->addStretch(1);

    // Tab goes from each recording mode to its own controls.
    QWidget* const chain[] = {m_radios[kOnlyManually], m_radios[kEvery], m_period, m_duration,
        m_radios[kContinuously], m_cutMotion, m_radios[kOnMotion], m_preTrigger, m_altRate,
        m_frameRate, m_combine, m_hours, m_minutes, m_sizeLimit, m_formatButton};
    for (size_t i = 1; i < std::size(chain); ++i)
        setTabOrder(chain[i - 1], chain[i]);

    // Qt emits clicked for a user's action but not for setChecked. Filling the controls therefore
    // starts no handler, whose UpdateData(true) would read controls that are not filled yet back
    // into m_s.
    connect(m_defaultName, &QCheckBox::clicked, this, [this] { OnDefaultName(); });
    for (QCheckBox* box : {m_snapPeriodic, m_snapMotion})
        connect(box, &QCheckBox::clicked, this, [this] { OnSnapshotChecks(); });
    for (QAbstractButton* button : std::initializer_list<QAbstractButton*> {
             m_radios[0], m_radios[1], m_radios[2], m_radios[3], m_altRate, m_combine})
        connect(button, &QAbstractButton::clicked, this, [this] { OnRecordMode(); });
    connect(m_formatButton, &QPushButton::clicked, this, [this] { OnFormat(); });
}

void CCamClips::DoDataExchange(CDataExchange& dx)
{
    // The tenth-unit edits and the frame-rate box keep their own values:
    // what is still typed in them is taken as their focus loss takes it.
    const std::pair<CTenthsEdit*, int*> tenths[]
        = {{m_snapMinutes, &m_s.snapMinutes}, {m_snapSeconds, &m_s.snapSeconds},
            {m_period, &m_s.period}, {m_duration, &m_s.duration}, {m_sizeLimit, &m_s.sizeLimit}};
    // Saving parses the typed text and loading sets the stored number, but both then copy Value()
    // back. So m_s holds what the edit accepted: a stored period above kPeriodRange.max becomes
    // that maximum on loading, before anything is typed.
    for (const auto& [edit, value] : tenths) {
        if (dx.m_bSaveAndValidate)
            edit->ParseText();
        else
            edit->SetValue(*value);
        *value = edit->Value();
    }
    if (dx.m_bSaveAndValidate)
        OnFrameRateEdited();
    else
        ShowFrameRate();

    DDX_Text(dx, m_fileName, m_s.fileName);
    DDX_Check(dx, m_defaultName, m_s.defFormat);
    DDX_Check(dx, m_archive, m_s.archive);
    DDX_Check(dx, m_protect, m_s.protect);
    DDX_Check(dx, m_snapPeriodic, m_s.snapPeriodic);
    DDX_Check(dx, m_snapMotion, m_s.snapMotion);
    DDX_Text(dx, m_quality, m_s.snapQuality);
    DDX_Radio(dx, m_radios, m_s.mode);
    DDX_Text(dx, m_preTrigger, m_s.preTrigger);
    DDX_Check(dx, m_cutMotion, m_s.cutMotion);
    DDX_Check(dx, m_altRate, m_s.altRate);
    DDX_Check(dx, m_combine, m_s.combine);
    DDX_Text(dx, m_hours, m_s.hours);
    DDX_Text(dx, m_minutes, m_s.minutes);
}

// m_s has to be read before the base call that shows it. The three handlers come last because they
// begin with UpdateData(true), which would overwrite m_s from controls that are still unfilled.
bool CCamClips::OnInitDialog()
{
    m_s = ReadClipSettings(CameraAppRoot(), Props()->Request().keyName);
    // Loading shows every tenth-unit value clamped to its edit's range and
    // the frame rate in the box's own form.
    CAppPropertyPage::OnInitDialog();
    OnRecordMode();
    OnSnapshotChecks();
    OnDefaultName();
    return true;
}

bool CCamClips::OnSetActive()
{
    const bool active = CAppPropertyPage::OnSetActive();
    m_frameRate->lineEdit()->deselect();
    return active;
}

// Takes over the typed rate on focus loss, then passes the event on, because the line edit needs
// it for its own focus handling.
bool CCamClips::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_frameRate->lineEdit() && event->type() == QEvent::FocusOut)
        OnFrameRateEdited();
    return CAppPropertyPage::eventFilter(watched, event);
}

void CCamClips::ShowFrameRate()
{
    m_frameRate->setEditText(FrameRateText(m_s.format.interval));
}

// The present interval goes into the parse along with the text. Formatting the result back makes
// the box show the interval that m_s now holds instead of the raw typing.
void CCamClips::OnFrameRateEdited()
{
    m_s.format.interval = ParseFrameRate(m_frameRate->currentText(), m_s.format.interval);
    ShowFrameRate();
}

// EnablingFor decides from the mode, the alternative rate and the combine flag together, so the
// rules between them stay in one place. Disabling a control does not clear its value in m_s, which
// OnOK passes on whole.
void CCamClips::OnRecordMode()
{
    UpdateData(true);
    const RecordEnabling e = EnablingFor(m_s.mode, m_s.altRate != 0, m_s.combine != 0);
    SetEnabled({m_period, m_period->Buddy(), m_duration, m_duration->Buddy()}, e.periodic);
    m_cutMotion->setEnabled(e.cutMotion);
    SetEnabled({m_preTrigger, SpinOf(m_preTrigger)}, e.preTrigger);
    m_frameRate->setEnabled(e.frameRate);
    m_combine->setEnabled(e.combine);
    SetEnabled(
        {m_hours, SpinOf(m_hours), m_minutes, SpinOf(m_minutes), m_sizeLimit, SpinOf(m_sizeLimit)},
        e.limits);
}

void CCamClips::OnSnapshotChecks()
{
    UpdateData(true);
    SetEnabled({m_snapMinutes, m_snapMinutes->Buddy()}, m_s.snapPeriodic != 0);
    SetEnabled({m_snapSeconds, m_snapSeconds->Buddy()}, m_s.snapMotion != 0);
}

// Ticking the box replaces the typed name with the default text and locks the edit. Unticking just
// unlocks it: the default text stays, and the earlier name does not come back.
void CCamClips::OnDefaultName()
{
    UpdateData(true);
    const bool useDefault = m_s.defFormat != 0;
    m_fileName->setEnabled(!useDefault);
    if (useDefault)
        m_fileName->setText(zk::LoadString(kIdsDefaultFileName));
}

// The dialog gets copies, so cancelling leaves m_s as it was. The interval is not among the copied
// fields, because the rate box on this page sets it. A field added to the dialog must be copied in
// both directions here, or its edit is lost.
void CCamClips::OnFormat()
{
    CVideoFormatDlg dialog(this, m_formatServices);
    const ClipFormat& f = m_s.format;
    dialog.m_cameraKey = Props()->Request().keyName;
    dialog.m_fileFormat = f.container;
    dialog.m_codec = f.codec;
    dialog.m_keyRate = f.keyRate;
    dialog.m_frameSize = f.frameSize;
    dialog.m_quality = f.quality;
    dialog.m_config = f.config;
    dialog.m_wm = f.wm;
    dialog.m_clsid = f.clsid;
    if (dialog.exec() != QDialog::Accepted)
        return;
    ClipFormat& out = m_s.format;
    out.container = dialog.m_fileFormat;
    out.codec = dialog.m_codec;
    out.keyRate = dialog.m_keyRate;
    out.frameSize = dialog.m_frameSize;
    out.quality = dialog.m_quality;
    out.config = dialog.m_config;
    out.wm = dialog.m_wm;
    out.clsid = dialog.m_clsid;
}

// Gives null for a widget that has no entry, as QHash::value does for a missing key.
QWidget* CCamClips::SpinOf(QWidget* edit) const
{
    return m_spinOf.value(edit);
}

// The Video page comes first because it may hold a height that is not stored yet: with 480 stored
// and 720 on the page, this gives 720. If the page is absent, of another type or not created, the
// stored height is used.
int CCamClips::EditedHeight() const
{
    const QString camera = Props()->Request().keyName;
    const auto* video = dynamic_cast<const CCamHardware*>(Props()->Page(CCameraProps::kVideoPage));
    if (video && video->IsCreated())
        return video->Record().yres;
    return ReadCameraVideoSettings(CameraAppRoot(), QStringLiteral("Cameras\\") + camera).yres;
}

// With an empty key name there is no camera to write to, so nothing is stored. Asking EditedHeight
// at this point saves the height the Video page holds as the sheet closes.
void CCamClips::OnOK()
{
    CAppPropertyPage::OnOK();
    const QString camera = Props()->Request().keyName;
    if (camera.isEmpty())
        return;
    StoreClipSettings(CameraAppRoot(), camera, m_s, EditedHeight());
}
