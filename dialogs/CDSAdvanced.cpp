/*
 * Runs the modal dialog for one capture device's extra settings. Each device command first asks
 * Running() whether a running camera holds the device and then works through that camera;
 * otherwise OpenPrivately() opens the device and the local owner releases it when the command
 * returns. The constructor fills empty service slots before it builds the controls and probes the
 * device, because the probe already calls them. Format and filter changes reach the caller's
 * record and list at once, while the YUY2, preview and standard choices wait for OnOK().
 * InstallAdvancedDialog() hooks the dialog into the Video page.
 */
#include "dialogs/CDSAdvanced.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraSettings.h"
#include "camera/CameraStartParts.h"
#include "camera/CameraWnd.h"
#include "dialogs/CAppPropertyPage.h"
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CCamHardware.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CDevicePropertyFrame.h"
#include "dialogs/CVideoFiltersDlg.h"
#include "dialogs/CameraPage.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "res/strings/StringTable.h"
#include "sources/CaptureGraph.h"
#include "ui/MessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace {

using zk::pages::Id;

} // namespace

// The position of a text is the number stored in the record: "Default" is 0, "NTSC_M" 1, "PAL_B" 4
// and "PAL_N_COMBO" 20. Inserting or reordering entries would change the meaning of values already
// stored, so new texts belong at the end.
const QStringList& CDSAdvanced::StandardTexts()
{
    static const QStringList texts
        = {QStringLiteral("Default"), QStringLiteral("NTSC_M"), QStringLiteral("NTSC_M_J"),
            QStringLiteral("NTSC_433"), QStringLiteral("PAL_B"), QStringLiteral("PAL_D"),
            QStringLiteral("PAL_G"), QStringLiteral("PAL_H"), QStringLiteral("PAL_I"),
            QStringLiteral("PAL_M"), QStringLiteral("PAL_N"), QStringLiteral("PAL_60"),
            QStringLiteral("SECAM_B"), QStringLiteral("SECAM_D"), QStringLiteral("SECAM_G"),
            QStringLiteral("SECAM_H"), QStringLiteral("SECAM_K"), QStringLiteral("SECAM_K1"),
            QStringLiteral("SECAM_L"), QStringLiteral("SECAM_L1"), QStringLiteral("PAL_N_COMBO")};
    return texts;
}

// The entry, the record and the filter list are held by reference, so the caller must keep all
// three alive until the dialog is destroyed. Services are moved in, and only the empty slots are
// filled below.
CDSAdvanced::CDSAdvanced(const CaptureDeviceEntry& entry, CameraVideoSettings& record,
    CCameraWnd* camera, const QString& keyName, QStringList& filters, QWidget* parent, Services s)
    : QDialog(parent)
    , m_entry(entry)
    , m_record(record)
    , m_camera(camera)
    , m_keyName(keyName)
    , m_filters(filters)
    , m_services(std::move(s))
{
    if (!m_services.runningCamera) {
        m_services.runningCamera = [](int index) -> std::optional<RunningCamera> {
            IMainFrame* frame = GetMainFrame();
            // A negative index, an index past the camera list and a camera that is not running all
            // give nullopt, which sends the caller on to the private open.
            if (!frame || index < 0)
                return std::nullopt;
            const auto& cameras = frame->Layout().CameraList();
            if (size_t(index) >= cameras.size() || !cameras[size_t(index)]->m_bRunning.load())
                return std::nullopt;
            // The four callbacks capture the window pointer and do not own it. They are meant for
            // use within the command that asked; Running() builds a new set each time.
            CCameraWnd* cam = cameras[size_t(index)];
            RunningCamera running;
            running.command = [cam](unsigned id) { cam->OnCommand(id); };
            running.frameSize = [cam] { return cam->FrameSize(); };
            running.interval = [cam] { return int(cam->IntervalHns()); };
            // The device is looked up at each call, not stored, because a running camera may have
            // no device graph; the result is then null and callers must check it.
            running.device = [cam]() -> zk::ICaptureDevice* {
                CCaptureGraph* graph = cam->CaptureGraph().DeviceGraph();
                return graph ? graph->Device() : nullptr;
            };
            return running;
        };
    }
    if (m_services.providers.empty())
        m_services.providers.push_back(std::make_shared<zk::V4l2CaptureProvider>());
    if (!m_services.frame) {
        m_services.frame = [](QWidget* owner, DevicePage page, zk::ICaptureDevice& device) {
            CDevicePropertyFrame frame(page, device, owner);
            if (owner)
                frame.move(owner->frameGeometry().topLeft() + QPoint(30, 30));
            frame.exec();
        };
    }
    if (!m_services.procAmpSettings) {
        const QString cameraKey = QStringLiteral("Cameras\\") + keyName;
        // Only the camera's key path is captured; the root is read anew each time a command asks
        // for the settings. For key name "Front" and a subkey K the values lie below
        // "Cameras\Front\K".
        m_services.procAmpSettings = [cameraKey] {
            const QString root = CameraAppRoot();
            ProcAmpSettings p;
            p.read = [root, cameraKey](const QString& key, const QString& name, int32_t fallback) {
                return int32_t(GetRegDword(root, cameraKey + QLatin1Char('\\') + key, name,
                    zk::DWORD(fallback), KeyOpen::ExistingOnly));
            };
            // Proc amp values are signed but the registry holds DWORDs. The casts here and in the
            // read above keep negatives intact: -1 is stored as 0xFFFFFFFF and comes back as -1.
            p.write = [root, cameraKey](const QString& key, const QString& name, int32_t value) {
                SetRegDword(root, cameraKey + QLatin1Char('\\') + key, name, zk::DWORD(value));
            };
            return p;
        };
    }
    if (!m_services.currentProfile) {
        m_services.currentProfile = [camera] {
            // Without a camera or a status slot the profile counts as 0, none.
            return camera && camera->Slot() ? int(LoadShared(camera->Slot()->scheduleProfile)) : 0;
        };
    }
    if (!m_services.message)
        m_services.message = [](const QString& text) { ZkMessageBox(text); };
    if (!m_services.filters) {
        // The list is replaced only after OK in the filters dialog; on false it is left as it came
        // in.
        m_services.filters = [](QWidget* owner, CCameraWnd* cam, QStringList& list) {
            CVideoFiltersDlg dialog(cam, list, owner);
            if (dialog.exec() != QDialog::Accepted)
                return false;
            list = dialog.Filters();
            return true;
        };
    }
    setObjectName(QStringLiteral("CDSAdvanced"));
    setWindowTitle(QStringLiteral("Advanced Capture Device Settings"));
    setFont(CAppPropertySheet::DialogFont());
    // These three must be set before CreateControls(), which takes the initial state of the boxes
    // and the list from them.
    m_yuv = record.yuv != 0;
    m_preview = record.preview != 0;
    m_standard = record.vidStd;
    CreateControls();

    // The proc amp controls need a device with a picture control of the
    // proc amp's.
    bool procAmp = false;
    if (const auto running = Running()) {
        zk::ICaptureDevice* device = running->device ? running->device() : nullptr;
        procAmp = device && MakeV4l2VideoProcAmp(*device);
    } else if (auto device = OpenPrivately()) {
        // The device opened for this probe is released at the end of the if statement, so it is
        // not held while the dialog is open.
        procAmp = MakeV4l2VideoProcAmp(*device) != nullptr;
    }
    for (QWidget* w : {static_cast<QWidget*>(m_profile), static_cast<QWidget*>(m_save),
             static_cast<QWidget*>(m_load)})
        w->setEnabled(procAmp);
    // Profiles count from 1 and list rows from 0. Profile 3 selects row 2, which reads "3";
    // profile 0 gives -1 and is clamped to row 0, and anything above 7 ends on row 6.
    m_profile->setCurrentIndex(std::clamp(m_services.currentProfile() - 1, 0, 6));
}

void CDSAdvanced::CreateControls()
{
    m_profile = new QComboBox(this);
    m_profile->setObjectName(Id(kProfileId));
    for (int i = 1; i <= 7; ++i)
        m_profile->addItem(QString::number(i));
    const auto button = [this](const char* text, int id) {
        auto* b = new QPushButton(QLatin1String(text), this);
        b->setObjectName(Id(id));
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
        // trigger Save or a property page instead of OK.
        b->setAutoDefault(false);
        return b;
    };
    m_save = button("Save", kSaveId);
    m_load = button("Load", kLoadId);
    m_yuvBox = new QCheckBox(QStringLiteral("Use YUY2 instead of RGB32"), this);
    m_yuvBox->setObjectName(Id(kYuvId));
    m_yuvBox->setChecked(m_yuv);
    m_previewBox = new QCheckBox(QStringLiteral("Use preview pin instead of capture pin"), this);
    m_previewBox->setObjectName(Id(kPreviewId));
    m_previewBox->setChecked(m_preview);
    // A Linux capture device streams one video output, so the choice has
    // nothing to choose; the stored value is kept for other machines.
    m_previewBox->setEnabled(false);
    m_previewBox->setToolTip(QStringLiteral(
        "Linux capture devices have no separate preview output:\nthe camera always uses the "
        "device's one video stream."));
    m_standardBox = new QComboBox(this);
    m_standardBox->setObjectName(Id(kStandardId));
    m_standardBox->addItems(StandardTexts());
    // A stored standard outside the list shows as "Default". With 21 texts, a stored 25 selects
    // row 0, and OK then writes 0 to the record.
    m_standardBox->setCurrentIndex(
        m_standard >= 0 && m_standard < m_standardBox->count() ? m_standard : 0);
    QPushButton* effects = button("Effect Filters...", kFiltersId);
    QPushButton* driver = button("Driver/Source...", kDriverId);
    QPushButton* format = button("Stream/Format...", kFormatId);

    auto* procAmp = new QGroupBox(QStringLiteral("Video Proc-Amp"), this);
    auto* procGrid = new QGridLayout(procAmp);
    procGrid->addWidget(new QLabel(QStringLiteral("Motion profile:"), this), 0, 0);
    procGrid->addWidget(m_profile, 0, 1);
    procGrid->addWidget(m_save, 0, 2);
    procGrid->addWidget(m_load, 0, 3);

    auto* graph = new QGroupBox(QStringLiteral("Filter graph"), this);
    auto* graphGrid = new QGridLayout(graph);
    graphGrid->addWidget(m_yuvBox, 0, 0, 1, 2);
    graphGrid->addWidget(m_previewBox, 1, 0, 1, 2);
    graphGrid->addWidget(new QLabel(QStringLiteral("Video standard:"), this), 2, 0);
    graphGrid->addWidget(m_standardBox, 2, 1);
    graphGrid->addWidget(effects, 3, 0);

    auto* pages = new QGroupBox(QStringLiteral("Property pages"), this);
    auto* pagesRow = new QHBoxLayout(pages);
    pagesRow->addWidget(driver);
    pagesRow->addWidget(format);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(Id(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Id(2));
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // The controls were created as children of the dialog; Qt moves those in a group's layout
    // under the group box. The dialog owns the whole tree, so nothing here is deleted by hand.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(procAmp);
    layout->addWidget(graph);
    layout->addWidget(pages);
    layout->addWidget(buttons);

    connect(m_save, &QPushButton::clicked, this, [this] { OnSave(); });
    connect(m_load, &QPushButton::clicked, this, [this] { OnLoad(); });
    connect(effects, &QPushButton::clicked, this, [this] { OnFilters(); });
    connect(driver, &QPushButton::clicked, this, [this] { OnDriver(); });
    connect(format, &QPushButton::clicked, this, [this] { OnFormat(); });
}

// A negative camera index in the entry means that no camera of the list is tied to the device, so
// the service is not asked. The answer is a snapshot, which is why each command asks again.
std::optional<CDSAdvanced::RunningCamera> CDSAdvanced::Running() const
{
    if (m_entry.camera < 0)
        return std::nullopt;
    return m_services.runningCamera(m_entry.camera);
}

std::unique_ptr<zk::ICaptureDevice> CDSAdvanced::OpenPrivately() const
{
    // A device a running camera uses is left to that camera.
    if (Running())
        return nullptr;
    for (const auto& provider : m_services.providers) {
        for (const zk::CaptureDeviceInfo& info : provider->Enumerate()) {
            // The device path decides when the entry has one, since two devices of the same model
            // can share a friendly name. The name is compared only for an entry without a path,
            // and the first match is opened.
            const bool match = m_entry.devicePath.isEmpty()
                ? info.friendlyName == m_entry.friendlyName
                : info.devicePath == m_entry.devicePath;
            if (match)
                return provider->Open(info);
        }
    }
    // Null covers both a device in use by a running camera and one no provider lists now, for
    // example because it was unplugged after the page listed it.
    return nullptr;
}

void CDSAdvanced::OnDriver()
{
    if (const auto running = Running()) {
        running->command(kCaptureFilterCommand);
        return;
    }
    auto device = OpenPrivately();
    if (!device)
        return;
    m_services.frame(this, DevicePage::Controls, *device);
}

// Shows the format page and then copies the resulting size and frame interval into the caller's
// record. This happens immediately, so Cancel in this dialog does not take it back.
void CDSAdvanced::OnFormat()
{
    if (const auto running = Running()) {
        running->command(kCapturePinCommand);
        // The size is read after the command, not before, to pick up what the page changed. If
        // either side is 0 the record keeps its old size.
        const QSize size = running->frameSize();
        if (size.width() != 0 && size.height() != 0) {
            m_record.xres = size.width();
            m_record.yres = size.height();
        }
        m_record.interval = running->interval();
        return;
    }
    auto device = OpenPrivately();
    if (!device)
        return;
    m_services.frame(this, DevicePage::Format, *device);
    zk::CaptureFormat format;
    // A format that can't be read, or has no usable size, leaves the record untouched.
    if (!device->GetFormat(format) || format.width <= 0 || format.height == 0)
        return;
    m_record.xres = format.width;
    // The height may be negative, and only its magnitude is stored: -480 becomes 480. An interval
    // of 0 means none was reported, and the record then keeps its own.
    m_record.yres = std::abs(format.height);
    if (format.intervalHns != 0)
        m_record.interval = int(format.intervalHns);
}

void CDSAdvanced::OnSave()
{
    const int profile = m_profile->currentIndex() + 1;
    // Starts as a failure, so the message below also appears when no device could be reached. A
    // running camera without an open device ends here too; the private open is not tried for it.
    zk::HRESULT hr = zk::E_FAIL;
    if (const auto running = Running()) {
        if (zk::ICaptureDevice* device = running->device ? running->device() : nullptr)
            hr = SaveVideoProcAmp(profile, device, m_services.procAmpSettings());
    } else if (auto device = OpenPrivately()) {
        hr = SaveVideoProcAmp(profile, device.get(), m_services.procAmpSettings());
    }
    if (hr < 0)
        m_services.message(QString::asprintf("Failed: %08x", unsigned(hr)));
}

void CDSAdvanced::OnLoad()
{
    // Row 0 is profile 1, the reverse of the mapping in the constructor.
    const int profile = m_profile->currentIndex() + 1;
    bool applied = false;
    if (const auto running = Running()) {
        if (zk::ICaptureDevice* device = running->device ? running->device() : nullptr)
            applied = ApplyVideoProcAmp(profile, device, m_services.procAmpSettings());
    } else if (auto device = OpenPrivately()) {
        applied = ApplyVideoProcAmp(profile, device.get(), m_services.procAmpSettings());
    }
    // One message serves every failure: no device reached, or ApplyVideoProcAmp() returning false.
    // The profile number replaces "%d" in the string resource.
    if (!applied)
        m_services.message(
            zk::LoadString(kIdsLoadFailed).replace(QStringLiteral("%d"), QString::number(profile)));
}

void CDSAdvanced::OnFilters()
{
    // The filter service edits a copy, so a cancelled dialog cannot leave a half-edited list
    // behind. After OK the caller's list changes at once, without waiting for OnOK().
    QStringList edited = m_filters;
    if (m_services.filters(this, m_camera, edited))
        m_filters = edited;
}

void CDSAdvanced::OnOK()
{
    m_yuv = m_yuvBox->isChecked();
    m_preview = m_previewBox->isChecked();
    // An empty selection has index -1 and is stored as 0, "Default".
    m_standard = std::max(0, m_standardBox->currentIndex());
    m_record.yuv = m_yuv ? 1 : 0;
    m_record.preview = m_preview ? 1 : 0;
    m_record.vidStd = m_standard;
    accept();
}

void InstallAdvancedDialog()
{
    VideoPageDialogFactories().advanced = [](QWidget* owner, const CaptureDeviceEntry& entry,
                                              CameraVideoSettings& record, QStringList& filters) {
        // The camera and the key name come from the sheet that holds the page. If the owner is not
        // a page of a camera sheet, the camera is null and the key name empty.
        auto* page = dynamic_cast<CAppPropertyPage*>(owner);
        auto* sheet = page ? dynamic_cast<CCameraProps*>(page->Sheet()) : nullptr;
        CCameraWnd* camera = sheet ? sheet->Request().camera : nullptr;
        const QString keyName = sheet ? sheet->Request().keyName : QString();
        // The page's own record and list: the format pages and the filter
        // dialog change them at once; OK adds the three choices.
        const int xres = record.xres, yres = record.yres, interval = record.interval;
        CDSAdvanced dialog(entry, record, camera, keyName, filters, owner);
        const bool ok = dialog.exec() == QDialog::Accepted;
        // Cancel still reports a change if the format page altered the record. With 640 x 480 on
        // opening and 1280 x 720 afterwards the result is true, so the page learns of values it
        // would otherwise miss.
        return ok || record.xres != xres || record.yres != yres || record.interval != interval;
    };
}
