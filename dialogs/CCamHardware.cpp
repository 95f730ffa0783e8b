/*
 * Runs the camera sheet's video page around one working copy of the settings, m_record, which the
 * handlers change as the user picks a source, device, size, rate or input. Initialisation loads
 * the record, options, overlays and filters from the registry, and each activation of the page
 * calls OnSourceType, which rebuilds the lists for the checked source. Only the radios, the screen
 * method, the flips and the de-interlace choice go through the data exchange; the other controls
 * are read and refreshed by their handlers. OnOK takes in half-typed text first, then compares
 * with the values kept at initialisation and writes everything back. The local device list is
 * built on first need and reused until the next initialisation.
 */
#include "dialogs/CCamHardware.h"

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/COverlayLayoutDlg.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "platform/paths/Paths.h"
#include "ui/controls/HyperLink.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>

#include <algorithm>

namespace {

// Shown until a network address is known: CreateControls sets it first, and UpdateLink puts it
// back whenever the record has no address.
const QString kLinkPrompt = QStringLiteral("Select Network IP then Configure...");

// The frame intervals offered, in 100-ns units, with their rates.
const char* const kFrameRates[] = {
    "333333 [30.00 fps]",
    "333667 [29.97 fps (NTSC)]",
    "400000 [25.00 fps (PAL)]",
    "500000 [20.00 fps]",
    "666667 [15.00 fps]",
    "800000 [12.50 fps]",
    "1000000 [10.00 fps]",
    "1333333 [7.50 fps]",
    "1666667 [6.00 fps]",
    "2000000 [5.00 fps]",
    "3333333 [3.00 fps]",
    "5000000 [2.00 fps]",
    "10000000 [1.00 fps]",
    "20000000 [0.50 fps]",
    "30000000 [0.33 fps]",
    "40000000 [0.25 fps]",
    "50000000 [0.20 fps]",
};

// The sizes a network camera offers.
const std::vector<std::pair<int, int>> kNetworkSizes {
    {320, 240},
    {352, 240},
    {640, 480},
    {704, 480},
    {720, 480},
    {1024, 768},
    {1280, 720},
    {1280, 1024},
};

// The one width the card source accepts; OnCardType pairs it with heights 480 and 576 and forces
// any other width to it.
constexpr int kCardWidth = 704;
// Gives list entries "Port 0" to "Port 63"; a stored port of 64 or more selects none of them.
constexpr int kCardPorts = 64;
// Inputs 0 to 3, listed by number in OnDeviceSelect for devices whose own input list is not used.
constexpr int kSharedInputs = 4;

using zk::pages::Id;
using zk::pages::Named;

} // namespace

CCamHardware::CCamHardware()
    : CAppPropertyPage(0, QStringLiteral("Video"), QStringLiteral("::/Video.htm"))
{
    setObjectName(QStringLiteral("CCamHardware"));
}

// The cast is unchecked, so the page must sit in a CCameraProps sheet before any method that reads
// the request runs.
CCameraProps* CCamHardware::Props() const
{
    return static_cast<CCameraProps*>(Sheet());
}

// Relative to the camera root. With an empty key name this is just "Cameras\" and no single
// camera's key, which is why OnOK stops before writing in that case.
QString CCamHardware::CameraKey() const
{
    return QStringLiteral("Cameras\\") + Props()->Request().keyName;
}

// One shared set, built on the first call and returned by writable reference, so a dialog can be
// supplied or replaced at run time. Only the overlay editor is filled in here; the advanced dialog
// starts empty.
VideoPageDialogs& VideoPageDialogFactories()
{
    static VideoPageDialogs factories = [] {
        VideoPageDialogs made;
        made.overlayEditor
            = [](QWidget* owner, CCameraWnd* camera, const QImage& frame, OverlayList& items) {
                  // The caller's items change only after the editor is accepted; on cancel they
                  // are left to the caller, which drops its copy.
                  COverlayLayoutDlg editor(camera, frame, items, owner);
                  if (editor.DoModal() != QDialog::Accepted)
                      return false;
                  items = editor.TakeItems();
                  return true;
              };
        return made;
    }();
    return factories;
}

QString CCamHardware::FrameRateText(int interval)
{
    return zk::videopage::FrameRateText(interval);
}

unsigned CCamHardware::SizeData(int width, int height)
{
    return zk::videopage::SizeData(width, height);
}

// Gives an empty string when the short name does not lead to a folder inside "Cameras"; callers
// must test for that before touching the file. A short name "Front" gives
// Cameras/Front/filters.dat under the data root.
QString CCamHardware::FiltersDatPath(const QString& shortName)
{
    const QString cameras = zk::JoinPath(zk::DataRoot(), QStringLiteral("Cameras"));
    // The short name is the user's: only a folder inside "Cameras" counts.
    const auto folder = zk::PathInsideFolder(cameras, shortName);
    if (!folder)
        return {};
    return zk::JoinPath(*folder, QStringLiteral("filters.dat"));
}

void CCamHardware::CreateControls()
{
    // The order must match SourceType: CheckedType returns the position in this vector as the
    // type, and the enum values index it directly. Inserting a radio in the middle would shift the
    // stored types.
    m_radios = {
        Named(new QRadioButton(QStringLiteral("&Screen capture"), this), kScreenRadioId),
        Named(new QRadioButton(QStringLiteral("Screen capture"), this), kHiddenScreenRadioId),
        Named(new QRadioButton(QStringLiteral("USB, Firewire, or Analog"), this), kDeviceRadioId),
        Named(new QRadioButton(QStringLiteral("Hikvision DS-4000"), this), kCardRadioId),
        Named(new QRadioButton(QStringLiteral("Network IP"), this), kNetworkRadioId),
    };
    // The item position is itself the stored option (see DoDataExchange), so reordering these
    // entries would change the meaning of saved settings. The same holds for the de-interlace list
    // below.
    m_screenMethod = Named(new QComboBox(this), kScreenMethodId);
    m_screenMethod->addItems({QStringLiteral("X11 screen capture device (recommended)"),
        QStringLiteral("X11 screen copies")});
    m_deviceList = Named(new QComboBox(this), kDeviceListId);
    // Editable so that the box can also show a stored device that is not in the list, as
    // SelectRecordDevice does.
    m_deviceList->setEditable(true);
    m_inputLabel = Named(new QLabel(QStringLiteral("Input"), this), kInputLabelId);
    m_inputList = Named(new QComboBox(this), kInputListId);
    m_advanced = Named(new QPushButton(QStringLiteral("Advanced..."), this), kAdvancedId);
    m_configure = Named(new QPushButton(QStringLiteral("Con&figure..."), this), kConfigureId);
    m_link = Named(new CHyperLink(this), kLinkId);
    m_link->setText(kLinkPrompt);
    m_sizeBox = Named(new QComboBox(this), kSizeId);
    m_sizeBox->setEditable(true);
    m_frameRateBox = Named(new QComboBox(this), kFrameRateId);
    m_frameRateBox->setEditable(true);
    for (const char* rate : kFrameRates)
        m_frameRateBox->addItem(QString::fromLatin1(rate));
    m_flipH = Named(new QCheckBox(QStringLiteral("Flip left/right"), this), kFlipHId);
    m_flipV = Named(new QCheckBox(QStringLiteral("Flip up/down"), this), kFlipVId);
    m_deinterlace = Named(new QComboBox(this), kDeinterlaceId);
    m_deinterlace->addItems({QStringLiteral("None"), QStringLiteral("Blend weaved"),
        QStringLiteral("Stretch top half")});
    m_overlayEdit = Named(new QPushButton(QStringLiteral("Edit..."), this), kOverlayEditId);
    // Qt makes push buttons in a dialog auto-default, so without this Enter could press one of
    // these instead of the sheet's own default button.
    for (QPushButton* button : {m_advanced, m_configure, m_overlayEdit})
        button->setAutoDefault(false);
    // Type 1 is never offered.
    m_radios[kScreenCaptureHidden]->setVisible(false);
    // Both start disabled: the overlay editor is enabled for a camera with a
    // display surface (OnInitDialog), Advanced... for a capture device with
    // properties (UpdateAdvanced).
    m_overlayEdit->setEnabled(false);
    m_advanced->setEnabled(false);

    auto* source = new QGroupBox(QStringLiteral("Video source"), this);
    auto* sourceGrid = new QGridLayout(source);
    sourceGrid->addWidget(m_radios[kScreenCapture], 0, 0);
    sourceGrid->addWidget(m_radios[kScreenCaptureHidden], 0, 1);
    sourceGrid->addWidget(m_screenMethod, 0, 2, 1, 2);
    sourceGrid->addWidget(m_radios[kCaptureDevice], 1, 0);
    sourceGrid->addWidget(m_deviceList, 1, 1, 1, 3);
    sourceGrid->addWidget(m_inputLabel, 2, 1);
    sourceGrid->addWidget(m_inputList, 2, 2);
    sourceGrid->addWidget(m_advanced, 2, 3);
    sourceGrid->addWidget(m_radios[kCaptureCard], 3, 0);
    sourceGrid->addWidget(m_radios[kNetwork], 4, 0);
    sourceGrid->addWidget(m_configure, 4, 1);
    sourceGrid->addWidget(m_link, 4, 2, 1, 2);

    auto* format = new QGridLayout;
    format->addWidget(new QLabel(QStringLiteral("X,Y size"), this), 0, 0);
    format->addWidget(m_sizeBox, 0, 1);
    format->addWidget(new QLabel(QStringLiteral("Frame rate"), this), 1, 0);
    format->addWidget(m_frameRateBox, 1, 1);
    format->addWidget(m_flipH, 0, 2);
    format->addWidget(m_flipV, 1, 2);
    format->addWidget(new QLabel(QStringLiteral("De-interlace:"), this), 2, 0);
    format->addWidget(m_deinterlace, 2, 1);

    auto* overlays = new QGroupBox(QStringLiteral("Text and Graphic Overlays"), this);
    auto* overlayLayout = new QGridLayout(overlays);
    overlayLayout->addWidget(m_overlayEdit, 0, 0);

    auto* layout = new QGridLayout(this);
    layout->addWidget(source, 0, 0);
    layout->addLayout(format, 1, 0);
    layout->addWidget(overlays, 2, 0);
    layout->setRowStretch(3, 1);

    // The clicked signal comes from the user, not from setChecked, so loading the radios during
    // the data exchange does not run OnSourceType; OnSetActive calls it explicitly.
    for (QRadioButton* radio : m_radios)
        connect(radio, &QRadioButton::clicked, this, [this] { OnSourceType(); });
    // The activated signal is likewise sent only for a user's choice. Code that sets the index
    // itself must call the handler, as SelectCurrentSizeOrFirst does.
    connect(m_sizeBox, &QComboBox::activated, this, [this] { OnSizeSelect(); });
    connect(m_configure, &QPushButton::clicked, this, [this] { OnConfigure(); });
    connect(m_deviceList, &QComboBox::activated, this, [this] { OnDeviceSelect(); });
    connect(m_inputList, &QComboBox::activated, this, [this] { OnInputSelect(); });
    connect(m_advanced, &QPushButton::clicked, this, [this] { OnAdvanced(); });
    connect(m_overlayEdit, &QPushButton::clicked, this, [this] { OnEditOverlays(); });
    // Both the box and its inner line edit are watched, because the focus loss may be delivered to
    // either of them.
    for (QComboBox* box : {m_sizeBox, m_frameRateBox}) {
        box->installEventFilter(this);
        box->lineEdit()->installEventFilter(this);
    }
}

// The radio goes into m_radioType and not into m_record.type, so OnSourceType can still compare
// the new choice with the type the record holds. Size, rate, device and input are absent here
// because their handlers write the record directly.
void CCamHardware::DoDataExchange(CDataExchange& dx)
{
    DDX_Radio(dx, m_radios, m_radioType);
    DDX_CBIndex(dx, m_screenMethod, m_options.screencap);
    DDX_Check(dx, m_flipH, m_options.fliph);
    DDX_Check(dx, m_flipV, m_options.flipv);
    DDX_CBIndex(dx, m_deinterlace, m_options.deint);
}

// Full path below the machine root, for the calls that take a whole key path; the helpers that
// take a root and a subkey use CameraKey instead.
QString CCamHardware::CameraKeyPath() const
{
    return AppKeyPath(CameraAppRoot()) + QStringLiteral("\\") + CameraKey();
}

// The controls must already exist, since the device list is cleared before the base class runs.
// The record is read before the radios are loaded from it, and the lists that depend on the source
// are left to OnSetActive.
bool CCamHardware::OnInitDialog()
{
    // A second initialisation starts afresh.
    m_entries.clear();
    m_enumerated = false;
    m_overlays.clear();
    m_filters.clear();
    m_deviceList->clear();

    const QString root = CameraAppRoot();
    const QString key = CameraKey();
    m_options = ReadVideoPageOptions(root, key);
    m_record = ReadCameraVideoSettings(root, key);
    UpdateLink();
    // These three are the comparison values for OnOK, taken before any handler can change the
    // record. The short name comes from the request because another page of the sheet can change
    // it there.
    m_initType = m_record.type;
    m_initShortName = Props()->Request().shortName;
    m_initDevicePath = m_record.devpath;
    if (m_record.type == kCaptureDevice && !m_enumerated)
        EnumerateDevices();
    // Has to be set before the base initialisation, so that the data exchange finds the stored
    // type to check.
    m_radioType = m_record.type;
    CAppPropertyPage::OnInitDialog();
    LoadOverlays();
    LoadFilters();
    CCameraWnd* camera = Props()->Request().camera;
    m_overlayEdit->setEnabled(
        camera && camera->Surface() && bool(VideoPageDialogFactories().overlayEditor));
    // The card source is offered only when the request says its SDK is open; the radio still
    // exists, so the vector positions stay valid.
    m_radios[kCaptureCard]->setVisible(Props()->Request().captureCardSdkOpen);
    return true;
}

// Runs each time the page is shown. The device list is enabled first so that it can take the
// focus; OnSourceType then sets the enabled state that fits the checked source.
bool CCamHardware::OnSetActive()
{
    CAppPropertyPage::OnSetActive();
    m_deviceList->setEnabled(true);
    m_deviceList->setFocus(Qt::OtherFocusReason);
    OnSourceType();
    return true;
}

// Falls back to the record's type when no radio is checked, so callers always get a usable type.
int CCamHardware::CheckedType() const
{
    for (size_t i = 0; i < m_radios.size(); ++i) {
        if (m_radios[i]->isChecked())
            return int(i);
    }
    return m_record.type;
}

void CCamHardware::FillSizes(const std::vector<std::pair<int, int>>& sizes, const char* format)
{
    m_sizeBox->clear();
    for (const auto& [width, height] : sizes)
        m_sizeBox->addItem(
            QString::fromLatin1(format).arg(width).arg(height), SizeData(width, height));
}

// Used when the source has just changed. A record of 800 x 600 switched to the network list finds
// no match, so index 0 is chosen and the record becomes 320 x 240; a record of 1280 x 720 is found
// and kept. OnSizeSelect is called by hand because setting the index in code sends no activated
// signal.
void CCamHardware::SelectCurrentSizeOrFirst()
{
    const int found = m_sizeBox->findData(SizeData(m_record.xres, m_record.yres));
    m_sizeBox->setCurrentIndex(found >= 0 ? found : 0);
    OnSizeSelect();
}

// Drops the selection before writing the text, so the box shows the record's size even when the
// list has no such entry. It also undoes Qt's automatic selection of the first item added to an
// empty box.
void CCamHardware::ShowSize()
{
    m_sizeBox->setCurrentIndex(-1);
    m_sizeBox->setEditText(QStringLiteral("%1 x %2").arg(m_record.xres).arg(m_record.yres));
}

void CCamHardware::ShowFrameRate()
{
    m_frameRateBox->setCurrentIndex(-1);
    m_frameRateBox->setEditText(FrameRateText(m_record.interval));
}

void CCamHardware::ClearInput()
{
    m_inputList->clear();
    m_inputList->setEnabled(false);
}

// With no selected entry the record keeps its size, so typed text is left to OnSizeEdited.
void CCamHardware::OnSizeSelect()
{
    const int index = m_sizeBox->currentIndex();
    if (index < 0)
        return;
    const QSize size = zk::videopage::SizeOfData(m_sizeBox->itemData(index).toUInt());
    m_record.xres = size.width();
    m_record.yres = size.height();
}

// Text that ParseSize rejects leaves the record unchanged, and ShowSize then replaces it with the
// record's size. Accepted text is rewritten in the uniform "W x H" form.
void CCamHardware::OnSizeEdited()
{
    if (const auto size = zk::videopage::ParseSize(m_sizeBox->currentText())) {
        m_record.xres = size->width();
        m_record.yres = size->height();
    }
    ShowSize();
}

// The record's present interval is handed to the parser along with the text. The result is stored
// and shown again, so the box and the record agree afterwards.
void CCamHardware::OnFrameRateEdited()
{
    m_record.interval = zk::videopage::ParseFrameRate(
        m_frameRateBox->currentText(), zk::videopage::UsableInterval(m_record.interval));
    ShowFrameRate();
}

// The list position is the port number, so entries must be added in port order starting at 0. An
// empty selection keeps the stored port.
void CCamHardware::OnInputSelect()
{
    if (m_inputList->currentIndex() >= 0)
        m_record.inputPort = m_inputList->currentIndex();
}

// Only observes the focus loss: the event still goes to the base class, so the boxes behave
// normally.
bool CCamHardware::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut) {
        if (watched == m_sizeBox || watched == m_sizeBox->lineEdit())
            OnSizeEdited();
        else if (watched == m_frameRateBox || watched == m_frameRateBox->lineEdit())
            OnFrameRateEdited();
    }
    return CAppPropertyPage::eventFilter(watched, event);
}

// Adds one element per camera in layout order and skips none, because EditedCamera and
// CaptureDeviceEntry::camera are positions in this list. Services that replace this list should
// replace the edited camera's index to match.
std::vector<zk::videopage::CameraUse> CCamHardware::Cameras() const
{
    if (m_services.cameras)
        return m_services.cameras();
    std::vector<zk::videopage::CameraUse> uses;
    IMainFrame* frame = GetMainFrame();
    if (!frame)
        return uses;
    const QString root = CameraAppRoot();
    for (CCameraWnd* camera : frame->Layout().CameraList()) {
        // The stored source is what the camera uses; a running camera's own
        // figures are its live ones.
        const QString key = camera->Engine()->KeyPath();
        const CameraVideoSettings stored = ReadCameraVideoSettings(root, key);
        zk::videopage::CameraUse use;
        use.type = stored.type;
        use.deviceName = stored.dsname;
        use.devicePath = stored.devpath;
        use.input = stored.inputPort;
        use.running = camera->m_bRunning.load();
        use.size = QSize(stored.xres, stored.yres);
        use.interval = stored.interval;
        // For a running camera the stored size and interval are replaced with live ones; a stopped
        // camera keeps the stored figures and has no slot sizes or inputs. The slot can be null
        // even while running.
        if (use.running) {
            use.captureFilter = camera->CaptureGraph().HasCaptureFilter();
            use.size = camera->FrameSize();
            use.interval = int(camera->IntervalHns());
            if (CameraStatus* slot = camera->Slot()) {
                for (const uint32_t value : slot->captureSizes)
                    use.slotSizes.push_back(LoadShared(value));
                use.slotInputs = ReadStatusText(slot->captureInput);
            }
        }
        uses.push_back(std::move(use));
    }
    return uses;
}

// Gives -1 when there is no main frame, when the sheet adds a new camera, or when the camera is
// not in the layout.
int CCamHardware::EditedCamera() const
{
    if (m_services.editedCamera)
        return m_services.editedCamera();
    IMainFrame* frame = GetMainFrame();
    CCameraWnd* camera = Props()->Request().camera;
    if (!frame || !camera)
        return -1;
    const auto& list = frame->Layout().CameraList();
    const auto at = std::find(list.begin(), list.end(), camera);
    return at == list.end() ? -1 : int(at - list.begin());
}

// Replaces m_entries, so pointers obtained from SelectedEntry before this call are no longer
// valid. Each list item carries its index into m_entries as data, which SelectedEntry uses to get
// back to the entry.
void CCamHardware::EnumerateDevices()
{
    m_enumerated = true;
    CaptureProviders providers = m_services.providers;
    if (providers.empty())
        providers.push_back(std::make_shared<zk::V4l2CaptureProvider>());
    const std::vector<zk::videopage::CameraUse> cameras = Cameras();
    m_entries = EnumerateCaptureDevices(providers, cameras, EditedCamera());
    m_deviceList->clear();
    for (size_t i = 0; i < m_entries.size(); ++i)
        m_deviceList->addItem(
            zk::videopage::DeviceText(m_entries[i].friendlyName, m_entries[i].devicePath), int(i));
    SelectRecordDevice();
    // A record that already names a device keeps it, even if it is not connected; only a record
    // without one goes on to the automatic choice.
    if (!m_record.dsname.isEmpty() || m_entries.empty())
        return;
    // A camera being added: a free device, or a free input of a shared one.
    std::vector<std::pair<QString, QString>> devices;
    for (const CaptureDeviceEntry& e : m_entries)
        devices.push_back({e.friendlyName, e.devicePath});
    const auto choice = zk::videopage::ChooseNewCameraDevice(devices, cameras);
    m_deviceList->setCurrentIndex(choice.index);
    if (choice.input)
        m_record.inputPort = *choice.input;
}

// A stored device that is not listed leaves no selection but still appears as text, so the user
// can see which device the camera expects.
void CCamHardware::SelectRecordDevice()
{
    const QString text = zk::videopage::DeviceText(m_record.dsname, m_record.devpath);
    const int found = m_deviceList->findText(text);
    m_deviceList->setCurrentIndex(found);
    if (found < 0 && !m_record.dsname.isEmpty())
        m_deviceList->setEditText(text);
}

// Typing into an editable box does not by itself change its current index, so the text is compared
// with the selected item; if they differ, nothing counts as selected. The returned pointer refers
// into m_entries and lasts only until that list is rebuilt.
const CaptureDeviceEntry* CCamHardware::SelectedEntry() const
{
    const int index = m_deviceList->currentIndex();
    if (index < 0 || m_deviceList->itemText(index) != m_deviceList->currentText())
        return nullptr;
    const int entry = m_deviceList->itemData(index).toInt();
    return entry >= 0 && size_t(entry) < m_entries.size() ? &m_entries[size_t(entry)] : nullptr;
}

void CCamHardware::UpdateAdvanced()
{
    const CaptureDeviceEntry* entry = SelectedEntry();
    m_advanced->setEnabled(CheckedType() == kCaptureDevice && entry && entry->moniker
        && bool(VideoPageDialogFactories().advanced));
}

// Also reached from OnSourceType, not just from a user's choice. When no listed device is
// selected, the record's device, size, interval and port all stay as stored, and only the lists
// are emptied.
void CCamHardware::OnDeviceSelect()
{
    m_sizeBox->clear();
    m_inputList->clear();
    if (const CaptureDeviceEntry* entry = SelectedEntry()) {
        m_record.dsname = entry->friendlyName;
        m_record.devpath = entry->devicePath;
        for (const uint32_t value : entry->sizes) {
            const QSize size = zk::videopage::SizeOfData(value);
            m_sizeBox->addItem(
                QStringLiteral("%1 x %2").arg(size.width()).arg(size.height()), value);
        }
        m_inputList->addItems(entry->inputs);
        // The device is already used by a camera, so its interval is taken over. The index is
        // checked against the list because Cameras is read again here and may have become shorter
        // since the enumeration.
        if (entry->camera >= 0) {
            const auto cameras = Cameras();
            if (size_t(entry->camera) < cameras.size()) {
                const auto& user = cameras[size_t(entry->camera)];
                m_record.interval = user.interval;
                // Turns a half-height size into a full one: 640 x 240 becomes 640 x 480, while 320
                // x 240 stays because its width is below 640.
                if (user.type == kCaptureDevice && m_record.xres >= 640 && m_record.yres == 240)
                    m_record.yres = 480;
            }
        } else if (!RunsAsConsole()) {
            m_record.xres = entry->defaultWidth;
            m_record.yres = entry->defaultHeight;
            m_record.interval = entry->defaultInterval;
        }
        // Replaces the device's own inputs in the first case and fills in for missing ones in the
        // second, giving the entries 0 to 3.
        if (zk::videopage::IsIvc100(entry->friendlyName)
            || (entry->inputs.isEmpty() && zk::videopage::IsBt878(entry->friendlyName))) {
            m_inputList->clear();
            for (int input = 0; input < kSharedInputs; ++input)
                m_inputList->addItem(QString::number(input));
        }
        // A device without inputs has just one source, so a port left over from another device is
        // reset.
        if (m_inputList->count() == 0)
            m_record.inputPort = 0;
    }
    UpdateAdvanced();
    // The name shows, not the padding before the path.
    m_deviceList->lineEdit()->setCursorPosition(0);
    ShowSize();
    ShowFrameRate();
    // A stored port beyond the list, such as 5 with four inputs, shows no selection but remains in
    // the record until the user picks another.
    m_inputList->setCurrentIndex(
        m_record.inputPort < m_inputList->count() ? m_record.inputPort : -1);
    m_inputList->setEnabled(m_inputList->count() > 0);
}

bool CCamHardware::RunsAsConsole() const
{
    const CZorvKelmApp* app = ZkAppOrNull();
    return m_services.console || (app && app->consoleMode);
}

void CCamHardware::OnCardType()
{
    // An existing camera keeps its port and size; only a new one takes the suggestions, and only
    // those that ChooseCardPort could supply.
    if (!Props()->Request().camera) {
        // A camera being added takes a free port and the size of the card
        // cameras already running.
        const auto choice = zk::videopage::ChooseCardPort(Cameras());
        if (choice.port)
            m_record.inputPort = *choice.port;
        if (choice.size) {
            m_record.xres = choice.size->width();
            m_record.yres = choice.size->height();
        }
    }
    // FillSizes clears the list and applies one format to all entries, so the PAL size with its
    // different label has to be added afterwards.
    FillSizes({{kCardWidth, 480}}, "%1 x %2 (NTSC)");
    m_sizeBox->addItem(
        QStringLiteral("%1 x %2 (PAL)").arg(kCardWidth).arg(576), SizeData(kCardWidth, 576));
    // Only the width is tested: 640 x 480 becomes 704 x 480, while 704 x 576 is kept.
    if (m_record.xres != kCardWidth) {
        m_record.xres = kCardWidth;
        m_record.yres = 480;
    }
    ShowSize();
    m_inputList->clear();
    for (int port = 0; port < kCardPorts; ++port)
        m_inputList->addItem(QStringLiteral("Port %1").arg(port));
    m_inputList->setEnabled(true);
    m_inputList->setCurrentIndex(m_record.inputPort < kCardPorts ? m_record.inputPort : -1);
}

// Rebuilds the lists and enabled states for the checked source. It runs on activation as well as
// on a click, so the size is picked from the list only when the type really changed; otherwise the
// stored size is shown even if the list lacks it.
void CCamHardware::OnSourceType()
{
    const int type = CheckedType();
    // Must be worked out before m_record.type is overwritten further down, or a change would never
    // be seen.
    const bool changed = type != m_record.type;

    if (type == kScreenCapture || type == kScreenCaptureHidden || type == kNetwork)
        m_sizeBox->clear();
    if (type == kScreenCapture) {
        const QScreen* screen = this->screen();
        // The supplied service comes first, then the page's own screen, and 640 x 480 when there
        // is neither.
        const QSize whole = m_services.screenSize ? m_services.screenSize()
            : screen                              ? screen->size()
                                                  : QSize(640, 480);
        std::vector<std::pair<int, int>> sizes;
        for (const QSize& size : zk::videopage::ScreenSizes(whole))
            sizes.push_back({size.width(), size.height()});
        FillSizes(sizes);
        if (changed)
            SelectCurrentSizeOrFirst();
        else
            ShowSize();
    }
    if (type == kScreenCapture || type == kScreenCaptureHidden || type == kNetwork)
        ClearInput();
    ShowFrameRate();
    if (type == kCaptureDevice && !m_enumerated)
        EnumerateDevices();
    if (type == kCaptureCard)
        OnCardType();
    if (type == kNetwork) {
        FillSizes(kNetworkSizes);
        if (changed)
            SelectCurrentSizeOrFirst();
        else
            ShowSize();
        m_record.inputPort = 0;
    }

    SetEnabledStates(type);
    m_record.type = type;
    m_radioType = type;
    // OnDeviceSelect decides about the advanced button itself, through UpdateAdvanced; for the
    // other sources the button is switched off here.
    if (type == kCaptureDevice)
        OnDeviceSelect();
    else
        m_advanced->setEnabled(false);
}

void CCamHardware::SetEnabledStates(int type)
{
    const auto s = zk::videopage::EnabledFor(type);
    m_flipH->setEnabled(s.flips);
    m_flipV->setEnabled(s.flips);
    m_inputLabel->setEnabled(s.inputLabel);
    m_screenMethod->setEnabled(s.screenMethod);
    m_deviceList->setEnabled(s.deviceList);
    m_sizeBox->setEnabled(s.sizeBox);
    m_deinterlace->setEnabled(s.deinterlace);
    m_link->setEnabled(s.network);
    m_configure->setEnabled(s.network);
}

void CCamHardware::UpdateLink()
{
    if (m_record.ip.isEmpty()) {
        m_link->SetLink(QString(), kLinkPrompt);
        return;
    }
    // Address and port only: the login never goes into the link.
    const QString text = QStringLiteral("%1:%2").arg(m_record.ip).arg(m_record.ipPort);
    m_link->SetLink(QStringLiteral("http://") + text, text);
}

// The dialog works on copies of the ten network fields, so a cancel leaves the record untouched.
// Accepted values go only into the record and reach the registry in OnOK; a field added to the
// dialog must be copied in both directions.
void CCamHardware::OnConfigure()
{
    CIpCamConfigDlg dialog(this, m_typeList);
    dialog.m_address = m_record.ip;
    dialog.m_user = m_record.ipid;
    dialog.m_password = m_record.ippw;
    dialog.m_httpPort = m_record.ipPort;
    dialog.m_rtspPort = m_record.ipPort2;
    dialog.m_model = m_record.ipDevice;
    dialog.m_videoPath = m_record.ipPath;
    dialog.m_params = m_record.ipParams;
    dialog.m_audioPath = m_record.ipApath;
    dialog.m_audioFormat = m_record.ipAformat;
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_record.ip = dialog.m_address;
    m_record.ipid = dialog.m_user;
    m_record.ippw = dialog.m_password;
    m_record.ipPort = dialog.m_httpPort;
    m_record.ipPort2 = dialog.m_rtspPort;
    m_record.ipDevice = dialog.m_model;
    m_record.ipPath = dialog.m_videoPath;
    m_record.ipParams = dialog.m_params;
    m_record.ipApath = dialog.m_audioPath;
    m_record.ipAformat = dialog.m_audioFormat;
    UpdateLink();
}

// The dialog gets the record and the filter list themselves, not copies, so its changes are
// already in place when it returns true. The two boxes are then refreshed because size and
// interval may be among them.
void CCamHardware::OnAdvanced()
{
    const CaptureDeviceEntry* entry = SelectedEntry();
    const auto& advanced = VideoPageDialogFactories().advanced;
    if (!entry || !advanced)
        return;
    if (!advanced(this, *entry, m_record, m_filters))
        return;
    ShowSize();
    ShowFrameRate();
}

void CCamHardware::OnEditOverlays()
{
    CCameraWnd* camera = Props()->Request().camera;
    const auto& editor = VideoPageDialogFactories().overlayEditor;
    if (!camera || !editor)
        return;
    // The editor needs a picture to draw on. Without a current image it gets a black one, sized by
    // the display or, if that is empty, by the record.
    QImage frame = camera->GetCurrentImage();
    if (frame.isNull()) {
        QSize size = camera->DisplaySize();
        if (size.isEmpty())
            size = QSize(m_record.xres, m_record.yres);
        frame = QImage(size, QImage::Format_RGB32);
        frame.fill(Qt::black);
    }
    // The items are copied one by one because the list owns them through pointers. The editor
    // changes the copies, and m_overlays is replaced only when it returns true.
    OverlayList edited;
    for (const auto& item : m_overlays)
        edited.push_back(std::make_unique<COverlayItem>(*item));
    if (editor(this, camera, frame, edited))
        m_overlays = std::move(edited);
}

// A missing key leaves the list empty and is not treated as an error.
void CCamHardware::LoadOverlays()
{
    m_overlays.clear();
    zk::HKEY key = nullptr;
    if (zk::RegOpenKeyEx(zk::HKEY_LOCAL_MACHINE, CameraKeyPath() + QStringLiteral("\\Overlay"), 0,
            zk::KEY_READ, &key)
        != zk::ERROR_SUCCESS)
        return;
    zk::UniqueHKEY holder(key);
    for (zk::DWORD i = 0; i < zk::DWORD(kMaxOverlays); ++i) {
        QString name;
        zk::DWORD type = 0;
        zk::DWORD size = 0;
        // This first call passes no buffer and asks only for the name, type and size; the second
        // reads the data into a buffer of that size. A failure of either ends the loop, which is
        // also how the end of the values is noticed.
        if (zk::RegEnumValue(key, i, &name, &type, nullptr, &size) != zk::ERROR_SUCCESS)
            break;
        // Two record sizes are accepted, the current and the old layout. Other values are skipped
        // but still use up one of the kMaxOverlays positions.
        if (type != zk::REG_BINARY
            || (size != sizeof(OverlayRecord) && size != sizeof(OverlayRecordOld)))
            continue;
        std::vector<uint8_t> value(size);
        if (zk::RegEnumValue(key, i, &name, &type, value.data(), &size) != zk::ERROR_SUCCESS)
            break;
        auto item = std::make_unique<COverlayItem>();
        if (ReadOverlayRecord(value, *item))
            item->LoadPicture();
        // Inserting at the front reverses the order: values read as 0, 1, 2 end up in the list as
        // 2, 1, 0.
        m_overlays.insert(m_overlays.begin(), std::move(item));
    }
}

void CCamHardware::LoadFilters()
{
    m_filters.clear();
    const QString root = CameraAppRoot();
    const QString subKey = CameraKey() + QStringLiteral("\\VFilters");
    // Opened only if it exists, so merely showing the page does not create an empty key for a
    // camera without filters.
    zk::UniqueHKEY key(OpenAppSubKey(root, subKey, KeyOpen::ExistingOnly));
    if (!key)
        return;
    for (zk::DWORD i = 0; i < zk::DWORD(kMaxFilters); ++i) {
        QString name;
        zk::DWORD type = 0;
        zk::DWORD size = 0;
        if (zk::RegEnumValue(key.get(), i, &name, &type, nullptr, &size) != zk::ERROR_SUCCESS)
            break;
        if (type != zk::REG_SZ)
            continue;
        const QString text = GetRegString(root, subKey, name, QString(), KeyOpen::ExistingOnly);
        // Empty texts and those over kMaxFilterChars are dropped from the list, and since
        // WriteFilters rebuilds the key from this list, OK does not write them back.
        if (!text.isEmpty() && text.size() <= kMaxFilterChars)
            m_filters << text;
    }
}

// Deletes the whole subkey before writing, so a list that went from five filters to three leaves
// no old entries behind. The batch is opened before the delete so that the rollback after a
// failure covers both steps.
void CCamHardware::WriteFilters()
{
    const QString root = CameraAppRoot();
    const QString subKey = CameraKey() + QStringLiteral("\\VFilters");
    zk::RegBatch batch;
    const zk::LONG deleted
        = zk::RegDeleteTree(zk::HKEY_LOCAL_MACHINE, CameraKeyPath() + QStringLiteral("\\VFilters"));
    // A camera that never had filters has no subkey to delete, so "not found" counts as success.
    bool ok = deleted == zk::ERROR_SUCCESS || deleted == zk::ERROR_FILE_NOT_FOUND;
    for (int i = 0; ok && i < m_filters.size(); ++i)
        ok = SetRegString(root, subKey, m_filters[i], QString::number(i));
    if (!ok) {
        batch.Rollback();
        LogMessage(Props()->Request().shortName, QStringLiteral("Video filters not saved"), 1);
    }
}

void CCamHardware::WriteOverlays()
{
    const bool existing = Props()->Request().camera != nullptr;
    OverlayList defaults;
    const OverlayList* items = &m_overlays;
    // Only a new camera gets the default item. For an existing one an empty list is the user's
    // choice and is saved as empty. The default goes into a local list, so m_overlays stays as it
    // was.
    if (!existing && m_overlays.empty()) {
        defaults.push_back(MakeDefaultOverlayItem(QSize(m_record.xres, m_record.yres)));
        items = &defaults;
    }
    // One batch: a failed write leaves the stored overlays as they were.
    const zk::LONG result = SaveOverlayItems(CameraKeyPath(), *items, m_services.overlayWriter);
    if (result != zk::ERROR_SUCCESS)
        LogMessage(Props()->Request().shortName,
            QStringLiteral("Overlays not saved (error %1)").arg(result), 1);
}

void CCamHardware::OnOK()
{
    // Moves the focus away from a box being edited. Qt gives no focus to a disabled button, and
    // this one is enabled only for some sources, so the two calls below take in the text in any
    // case.
    m_configure->setFocus(Qt::OtherFocusReason);
    // What is still being typed is taken as the boxes' focus loss takes it.
    OnSizeEdited();
    OnFrameRateEdited();
    CAppPropertyPage::OnOK();
    // Read after the base class has run, and the key name is checked before anything is deleted or
    // written.
    const CameraSheetRequest& request = Props()->Request();
    if (request.keyName.isEmpty())
        return;
    // A change of frame rate alone keeps the saved graph state; switching from a capture device to
    // a network camera, or to another device path, removes it.
    if (m_record.type != m_initType || request.shortName != m_initShortName
        || m_record.devpath != m_initDevicePath) {
        // The capture graph is built afresh: its saved state goes, from the
        // folder the camera has now (a new short name renames it later).
        const QString path = FiltersDatPath(m_initShortName);
        if (!path.isEmpty())
            QFile::remove(path);
    }
    WriteVideoPage(CameraAppRoot(), CameraKey(), m_record, m_options);
    WriteFilters();
    WriteOverlays();
}
