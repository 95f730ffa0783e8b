/*
 * Edits which camera images are posted, when, at what size and to which folder or FTP server. The
 * registry fills the members, the base page is initialised, and then the size and server boxes are
 * filled separately, as the data exchange does not load them. After a click, the controls are
 * saved into the members and the greying of the whole page is derived from those flags in one
 * step. The size box is editable, so m_size is the value that counts and typed text is brought
 * back to it at several points. OK clamps quality, rate and ring size and writes the members back
 * under the key they were read from.
 */
#include "dialogs/CCamWebCam.h"

#include "app/RegistryHelpers.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraSettings.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/DataExchange.h"
#include "dialogs/NumberEdits.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "res/strings/StringTable.h"
#include "ui/MainFrame.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;
using zk::pages::SetEnabled;
using namespace zk::webcampage;

namespace {

constexpr int kWebCamNumberWidth = 60;
// Server profile names are read into a buffer of 100 characters.
constexpr int kMaxServerName = 99;

// The names of this key's subkeys are the server profiles offered in the FTP box.
const QString kFtpServersKey = QStringLiteral("server\\ftp");

// One fixed choice of the size box. The text and the numbers must describe the same size: choosing
// an entry takes the numbers, but later passes parse the text shown in the box.
struct SizeEntry {
    const char* text;
    int width;
    int height;
};
constexpr SizeEntry kSizes[] = {{"320 x 240", 320, 240}, {"352 x 240", 352, 240},
    {"640 x 480", 640, 480}, {"704 x 480", 704, 480}, {"720 x 480", 720, 480}};

} // namespace

// Installs working defaults for both services, so the page can be used without a call to
// SetServices.
CCamWebCam::CCamWebCam()
    : CCameraPage(kDialogId, QStringLiteral("Post"), QStringLiteral("::/post.htm"))
{
    setObjectName(QStringLiteral("CCamWebCam"));
    m_services.pickFolder = [](QWidget* owner, const QString& title) -> std::optional<QString> {
        QString folder;
        // An empty optional means the chooser was cancelled, which OnBrowse tells apart from any
        // chosen path.
        if (!BrowseForFolder(owner, folder, title))
            return std::nullopt;
        return folder;
    };
    m_services.showOptions = [](int page) {
        CZorvKelmApp* app = ZkAppOrNull();
        // Without an application object, or with a main window of another type, the pointer is
        // null and the call does nothing.
        if (auto* frame = app ? dynamic_cast<CMainFrame*>(app->m_pMainWnd) : nullptr)
            frame->ShowOptions(page);
    };
}

// Replaces only the services that are set and keeps the present ones otherwise. OnBrowse and
// OnServers call them without a test, and calling an empty std::function throws, so neither may
// ever become empty.
void CCamWebCam::SetServices(Services services)
{
    if (services.pickFolder)
        m_services.pickFolder = std::move(services.pickFolder);
    if (services.showOptions)
        m_services.showOptions = std::move(services.showOptions);
}

QString CCamWebCam::KeyPath() const
{
    return CameraSubkeyPath(u"WebCam");
}

void CCamWebCam::CreateControls()
{
    // The spin button comes back through the reference, so each call fills two members: the edit
    // by assignment and the spin by argument.
    const auto number = [this](int id, int spinId, int min, int max, CSpinButton*& spin) {
        return NumberEdit(id, spinId, min, max, kWebCamNumberWidth, Typing::DigitsOnly, spin);
    };

    m_enableCheck = Check(kEnableId, "Images; Quality %:");
    m_qualityEdit = number(kQualityId, kQualitySpinId, kMinQuality, kMaxQuality, m_qualitySpin);
    m_sizeBox = Named(new QComboBox(this), kSizeId);
    m_sizeBox->setEditable(true);
    // Otherwise Enter would add the typed text to the list as an entry without size data, and
    // choosing that entry later would not give the typed size.
    m_sizeBox->setInsertPolicy(QComboBox::NoInsert);
    // The line edit exists only once the box is editable, so this must follow setEditable(true).
    // The filter lets the page notice when the focus leaves the box.
    m_sizeBox->lineEdit()->installEventFilter(this);
    m_fileNameEdit = Named(new QLineEdit(this), kFileNameId);
    m_ringCheck = Check(kRingId, "Maintain a ring of");
    m_ringSizeEdit = number(kRingSizeId, kRingSizeSpinId, kMinRing, kMaxRing, m_ringSizeSpin);
    m_ringUnit = Named(new QLabel(QStringLiteral("images;"), this), kRingUnitId);
    m_renameCheck = Check(kRenameId, "preserve time order");
    m_timedCheck = Check(kTimedId, "Queue an image update each");
    m_rateEdit = number(kRateId, kRateSpinId, kMinRate, kMaxRate, m_rateSpin);
    m_motionCheck = Check(kMotionId, "Queue an image update when motion is detected, one every");
    m_motionTimeEdit = number(
        kMotionTimeId, kMotionTimeSpinId, kMinMotionTime, kMaxMotionTime, m_motionTimeSpin);
    m_snapshotCheck = Check(kSnapshotId, "Queue an image update when the Snapshot tool is used.");
    m_useTimerCheck = Check(kUseTimerId, "Only post when camera is active (Schedule page setting)");
    m_postStartCheck = Check(kPostStartId, "Post files from the 'startup' and 'shutdown' folders");
    m_targetFileCheck = Check(kTargetFileId, "Post files to a folder");
    m_folderEdit = Named(new QLineEdit(this), kFolderId);
    // Filled from the stored value and by OnBrowse, not by typing.
    m_folderEdit->setReadOnly(true);
    m_browseButton = Named(new QPushButton(QStringLiteral("..."), this), kBrowseId);
    m_targetFtpCheck = Check(kTargetFtpId, "Post files to an FTP server");
    m_serverBox = Named(new QComboBox(this), kServerId);
    m_serversButton = Named(new QPushButton(QStringLiteral("..."), this), kServersId);
    m_ftpFolderEdit = Named(new QLineEdit(this), kFtpFolderId);
    for (QPushButton* button : {m_browseButton, m_serversButton}) {
        // In a dialog, push buttons are auto-default, so without this Enter could press one of the
        // "..." buttons.
        button->setAutoDefault(false);
        button->setMaximumWidth(32);
    }

    auto* images = new QGroupBox(QStringLiteral("Post"), this);
    auto* imagesLayout = new QVBoxLayout(images);
    imagesLayout->addLayout(Row({m_enableCheck, m_qualityEdit, m_qualitySpin, Label("Size:"),
        m_sizeBox, Label("Filename:"), m_fileNameEdit}));
    imagesLayout->addLayout(
        Row({m_ringCheck, m_ringSizeEdit, m_ringSizeSpin, m_ringUnit, m_renameCheck}));
    imagesLayout->addLayout(Row({m_timedCheck, m_rateEdit, m_rateSpin, Label("sec.")}));
    imagesLayout->addLayout(
        Row({m_motionCheck, m_motionTimeEdit, m_motionTimeSpin, Label("sec.")}));
    imagesLayout->addLayout(Row({m_snapshotCheck}));
    imagesLayout->addLayout(Row({m_useTimerCheck}));
    imagesLayout->addLayout(Row({m_postStartCheck}));

    auto* target = new QGroupBox(QStringLiteral("Target"), this);
    auto* grid = new QGridLayout(target);
    grid->addWidget(m_targetFileCheck, 0, 0);
    grid->addWidget(m_folderEdit, 0, 1, 1, 3);
    grid->addWidget(m_browseButton, 0, 4);
    grid->addWidget(m_targetFtpCheck, 1, 0);
    grid->addWidget(m_serverBox, 1, 1);
    grid->addWidget(m_serversButton, 1, 2);
    grid->addWidget(Label("Folder"), 1, 3);
    grid->addWidget(m_ftpFolderEdit, 2, 1, 1, 3);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(images);
    layout->addWidget(target);
    layout->addStretch(1);

    // Either of these two kinds of posting affects what else is available, so both boxes share a
    // handler.
    for (QCheckBox* box : {m_enableCheck, m_postStartCheck})
        connect(box, &QCheckBox::clicked, this, [this] { OnPosting(); });
    connect(m_ringCheck, &QCheckBox::clicked, this, [this] { OnRing(); });
    connect(m_timedCheck, &QCheckBox::clicked, this, [this] { OnTimed(); });
    connect(m_motionCheck, &QCheckBox::clicked, this, [this] { OnMotion(); });
    for (QCheckBox* box : {m_targetFileCheck, m_targetFtpCheck})
        connect(box, &QCheckBox::clicked, this, [this] { OnTargets(); });
    connect(m_browseButton, &QPushButton::clicked, this, [this] { OnBrowse(); });
    connect(m_serversButton, &QPushButton::clicked, this, [this] { OnServers(); });
    // activated is sent for a choice by the user, not for setCurrentIndex, so ShowSize and
    // OnSizeEdited can set the index without coming back through OnSizeSelected.
    connect(m_sizeBox, &QComboBox::activated, this, [this](int index) { OnSizeSelected(index); });
}

// The simple fields go both ways. The server and size boxes are handled only when saving; loading
// them is left to FillServers and ShowSize.
void CCamWebCam::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_enableCheck, m_enable);
    DDX_Text(dx, m_qualityEdit, m_quality);
    DDX_Text(dx, m_fileNameEdit, m_fileName);
    DDX_Check(dx, m_ringCheck, m_ring);
    DDX_Text(dx, m_ringSizeEdit, m_ringSize);
    DDX_Check(dx, m_renameCheck, m_rename);
    DDX_Check(dx, m_timedCheck, m_timed);
    DDX_Text(dx, m_rateEdit, m_rate);
    DDX_Check(dx, m_motionCheck, m_motion);
    DDX_Text(dx, m_motionTimeEdit, m_motionTime);
    DDX_Check(dx, m_snapshotCheck, m_snapshot);
    DDX_Check(dx, m_useTimerCheck, m_useTimer);
    DDX_Check(dx, m_postStartCheck, m_postStart);
    DDX_Check(dx, m_targetFileCheck, m_targetFile);
    DDX_Text(dx, m_folderEdit, m_folder);
    DDX_Check(dx, m_targetFtpCheck, m_targetFtp);
    DDX_Text(dx, m_ftpFolderEdit, m_ftpFolder);
    // After a failed field the server and size keep their last good values.
    if (dx.Failed())
        return;
    if (dx.m_bSaveAndValidate) {
        // With nothing selected, as when no profiles exist, the stored server name is kept rather
        // than replaced by an empty one.
        if (m_serverBox->currentIndex() >= 0)
            m_ftpServer = m_serverBox->currentText();
        // A size still being typed counts as typed.
        OnSizeEdited();
    }
}

// Order matters here: members from the registry, then the base page, then the two boxes, and the
// greying last, because it begins with a save pass over all the controls.
bool CCamWebCam::OnInitDialog()
{
    const QString key = KeyPath();
    const QString root = CameraAppRoot();
    {
        // Both readers live only within this block, so they are gone before the "target" value is
        // read and possibly rewritten below.
        RegKeyReader app(root);
        RegKeyReader webCam(app, key);
        const auto dword = [&](const char* name, int fallback) {
            return int(webCam.Dword(QString::fromLatin1(name), zk::DWORD(fallback)));
        };
        const auto text = [&](const char* name, const QString& fallback) {
            return webCam.String(QString::fromLatin1(name), fallback);
        };
        m_enable = dword("enable", 0);
        m_fileName = text("filename", QStringLiteral("&CAM"));
        m_folder = zk::MapWindowsPath(text("folder", zk::LoadString(kIdsDefaultFolder)));
        m_rate = dword("rate", 10);
        m_ring = dword("ring", 0);
        // Must be spelled exactly as in OnOK, or the stored ring size would no longer be found.
        m_ringSize = dword("ringisze", 10);
        m_snapshot = dword("qsnap", 0);
        m_motion = dword("motion", 0);
        m_timed = dword("timed", 1);
        m_quality = dword("postquality", 50);
        m_ftpFolder = text("ftpfolder", QString());
        m_targetFtp = dword("target_ftp", 0);
        m_targetFile = dword("target_file", 0);
        m_postStart = dword("poststart", 0);
        m_motionTime = dword("motiontime", 10);
        m_useTimer = dword("usetimer", 1);
        m_rename = dword("rename", 1);
        // A missing width or height reads as 0, which ShowSize shows as the default entry.
        m_size = {dword("postwidth", 0), dword("postheight", 0)};
        m_ftpServer = text("ftpserver", QString());
    }
    // The earlier single target is taken over once, at once.
    const int legacy = int(
        GetRegDword(root, key, QStringLiteral("target"), zk::DWORD(-1), KeyOpen::ExistingOnly));
    // A missing value reads as -1 and changes nothing; 0 ticks the folder target and 1 the FTP
    // target, in addition to what target_file and target_ftp already say.
    if (legacy == 0)
        m_targetFile = 1;
    else if (legacy == 1)
        m_targetFtp = 1;
    // Writing -1 marks the value as used. If it stayed at 0, the folder target would be ticked
    // again at each opening, even after the user had cleared it.
    if (legacy >= 0)
        SetRegDword(root, key, QStringLiteral("target"), zk::DWORD(-1));

    CAppPropertyPage::OnInitDialog();

    m_sizeBox->clear();
    // The default entry carries 0 in place of a packed width and height, and it must stay at index
    // 0, which ShowSize and OnSizeEdited select for "no size".
    m_sizeBox->addItem(kDefaultSizeText, 0u);
    for (const SizeEntry& entry : kSizes)
        m_sizeBox->addItem(
            QString::fromLatin1(entry.text), SizeItemData(entry.width, entry.height));
    ShowSize();
    FillServers();
    // Saves the controls into the members before greying, so the size box must already show the
    // stored size; otherwise its text would be parsed before ShowSize had set it.
    OnPosting();
    return true;
}

// The box is enabled and its text settled first; OnPosting comes last, so the flags have the final
// say and grey the box again when posting is off.
bool CCamWebCam::OnSetActive()
{
    const bool active = CAppPropertyPage::OnSetActive();
    m_sizeBox->setEnabled(true);
    OnSizeEdited();
    OnPosting();
    return active;
}

// Leaving the size box by any route settles the typed text. The event is passed on to the base, so
// the line edit still sees its own focus change.
bool CCamWebCam::eventFilter(QObject* watched, QEvent* event)
{
    if (m_sizeBox && watched == m_sizeBox->lineEdit() && event->type() == QEvent::FocusOut)
        OnSizeEdited();
    return CAppPropertyPage::eventFilter(watched, event);
}

// Lists the profiles in the order the registry gives them. A missing key gives an empty list, and
// the loop ends at the first failed call, which is also how the end of the subkeys shows, or after
// kMaxServers names.
QStringList CCamWebCam::ServerProfiles()
{
    QStringList names;
    zk::UniqueHKEY key(OpenAppSubKey(CameraAppRoot(), kFtpServersKey));
    if (!key)
        return names;
    QString name;
    for (zk::DWORD i = 0; i < zk::DWORD(kMaxServers); ++i) {
        if (zk::RegEnumKeyEx(key.get(), i, &name) != zk::ERROR_SUCCESS
            || name.size() > kMaxServerName)
            break;
        names << name;
    }
    return names;
}

// Rebuilds the list and selects m_ftpServer again, ignoring case. If the name is not found, the
// first entry is selected: with "alpha" and "Beta" listed and "gamma" stored, index 0 is chosen,
// and the next save pass puts "alpha" into m_ftpServer.
void CCamWebCam::FillServers()
{
    QStringList names = ServerProfiles();
    // The list is sorted, as its names are without regard to case.
    std::stable_sort(names.begin(), names.end(),
        [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    m_serverBox->clear();
    m_serverBox->addItems(names);
    int index = -1;
    for (int i = 0; i < names.size() && index < 0; ++i) {
        if (names[i].compare(m_ftpServer, Qt::CaseInsensitive) == 0)
            index = i;
    }
    // An empty list gets -1, which makes the save pass leave m_ftpServer alone.
    m_serverBox->setCurrentIndex(index >= 0 ? index : names.isEmpty() ? -1 : 0);
}

// Both dimensions must be positive for a size to be shown. setEditText changes the text but not
// the current index, so the index cannot be used to tell which size is set.
void CCamWebCam::ShowSize()
{
    if (m_size.width > 0 && m_size.height > 0)
        m_sizeBox->setEditText(SizeText(m_size));
    else
        m_sizeBox->setCurrentIndex(0);
}

// Takes the size from the entry's data, not from its text.
void CCamWebCam::OnSizeSelected(int index)
{
    if (index < 0)
        return;
    m_size = SizeOfItemData(m_sizeBox->itemData(index).toUInt());
}

// Runs on loss of focus, on activating the page and at the end of each successful save pass. It
// parses the text with the current size at hand and then rewrites the box from the result, so box
// and m_size agree afterwards; a zero in either dimension selects the default entry.
void CCamWebCam::OnSizeEdited()
{
    m_size = ParseTypedSize(m_sizeBox->currentText(), m_size);
    if (m_size.width == 0 || m_size.height == 0)
        m_sizeBox->setCurrentIndex(0);
    else
        m_sizeBox->setEditText(SizeText(m_size));
}

// Holds just the switches that decide whether other controls are available. Snapshot, timer and
// rename settings unlock nothing, so they are left out.
PostFlags CCamWebCam::Flags() const
{
    PostFlags f;
    f.enable = m_enable != 0;
    f.postStart = m_postStart != 0;
    f.ring = m_ring != 0;
    f.timed = m_timed != 0;
    f.motion = m_motion != 0;
    f.targetFile = m_targetFile != 0;
    f.targetFtp = m_targetFtp != 0;
    return f;
}

// Works from the members, not the controls, so callers run UpdateData(true) first. The enable and
// startup checks are in none of the lists, so posting can be switched on again from any state.
void CCamWebCam::ApplyEnabling()
{
    const PostEnabling e = PostEnablingFor(Flags());
    SetEnabled({m_sizeBox, m_qualityEdit, m_qualitySpin, m_fileNameEdit, m_useTimerCheck,
                   m_snapshotCheck, m_timedCheck, m_motionCheck, m_ringCheck},
        e.posting);
    SetEnabled({m_targetFileCheck, m_targetFtpCheck}, e.targets);
    SetEnabled({m_ringSizeEdit, m_ringSizeSpin, m_renameCheck}, e.ringEdits);
    SetEnabled({m_rateEdit, m_rateSpin}, e.rateEdits);
    SetEnabled({m_motionTimeEdit, m_motionTimeSpin}, e.motionEdits);
    SetEnabled({m_folderEdit, m_browseButton}, e.folder);
    SetEnabled({m_serverBox, m_serversButton, m_ftpFolderEdit}, e.ftp);
}

// A click has changed only the check box so far; without the save pass the greying would follow
// the previous state.
void CCamWebCam::OnPosting()
{
    UpdateData(true);
    ApplyEnabling();
}

void CCamWebCam::OnRing()
{
    UpdateData(true);
    ApplyEnabling();
}

void CCamWebCam::OnTimed()
{
    UpdateData(true);
    ApplyEnabling();
}

void CCamWebCam::OnMotion()
{
    UpdateData(true);
    ApplyEnabling();
}

// Every group is worked out again, not just the folder and FTP fields, so the rules between
// switches stay in PostEnablingFor.
void CCamWebCam::OnTargets()
{
    UpdateData(true);
    ApplyEnabling();
}

void CCamWebCam::OnBrowse()
{
    const std::optional<QString> folder
        = m_services.pickFolder(this, zk::LoadString(kIdsBrowseTitle));
    if (!folder)
        return;
    m_folder = *folder;
    // The edit must be set together with the member: the next save pass copies the edit's text
    // into m_folder and would otherwise bring the old folder back.
    m_folderEdit->setText(m_folder);
}

void CCamWebCam::OnServers()
{
    // Saves the current selection into m_ftpServer first, because FillServers clears the box and
    // finds the selection again by that name.
    UpdateData(true);
    // The list is read again as soon as this returns, so a replacement service must return only
    // after the user has finished, or new profiles would not appear.
    m_services.showOptions(kFtpOptionsPage);
    FillServers();
}

// Writes greyed settings as well, so switching a feature off keeps its numbers for later.
void CCamWebCam::OnOK()
{
    CAppPropertyPage::OnOK();
    m_quality = std::clamp(m_quality, kMinQuality, kMaxQuality);
    m_rate = std::clamp(m_rate, kMinRate, kMaxRate);
    // A ring of none would leave the posting thread nothing to count in.
    m_ringSize = std::clamp(m_ringSize, kMinRing, kMaxRing);
    // The members have been clamped by now, but a camera without a key name has nowhere to store
    // them.
    if (Props()->Request().keyName.isEmpty())
        return;
    const QString root = CameraAppRoot();
    const QString key = KeyPath();
    const auto dword = [&](const char* name, int value) {
        SetRegDword(root, key, QString::fromLatin1(name), zk::DWORD(value));
    };
    const auto text = [&](const char* name, const QString& value) {
        // SetRegString takes the value before the name, the reverse of SetRegDword above. Both are
        // strings here, so swapping them would still compile.
        SetRegString(root, key, value, QString::fromLatin1(name));
    };
    dword("enable", m_enable);
    dword("rename", m_rename);
    dword("poststart", m_postStart);
    dword("postquality", m_quality);
    dword("usetimer", m_useTimer);
    text("filename", m_fileName);
    // A default size is stored as 0 by 0, which the next opening reads back as the default entry.
    dword("postwidth", m_size.width);
    dword("postheight", m_size.height);
    dword("ring", m_ring);
    dword("ringisze", m_ringSize);
    dword("timed", m_timed);
    dword("rate", m_rate);
    dword("qsnap", m_snapshot);
    dword("motion", m_motion);
    dword("motiontime", m_motionTime);
    dword("target_ftp", m_targetFtp);
    dword("target_file", m_targetFile);
    text("folder", m_folder);
    text("ftpfolder", m_ftpFolder);
    text("ftpserver", m_ftpServer);
}
