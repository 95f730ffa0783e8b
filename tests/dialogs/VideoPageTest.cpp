// The camera sheet's Video page on the real sheet in its own data root: the
// screen, capture-card and capture-device sources (devices from a fake V4L2
// driver), the size and frame-rate boxes, the enabled states by control id,
// and what OK writes: filters.dat, the overlays (read back by Python's
// struct) and the video filter list.
#include "dialogs/CCamHardware.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraWnd.h"
#include "dialogs/CCameraProps.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/FakeV4l2Kernel.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>

namespace zk::test::video_page_cases {
namespace {

using zk::videopage::CameraUse;
using zk::videopage::SizeData;

// Builds a camera sheet whose one custom page is the Video page, works its controls by id and
// compares the page's record, its lists and the registry with expected values. A test first fills
// the fixture: registry values, fake devices, other cameras, and an edited camera if there is one.
// Open() then turns these into a request and services and creates the sheet, so whatever the page
// reads while opening must be in place before that call. The OK tests run the sheet modally and
// read the store back, and some open a second sheet on the same data to show that what was saved
// loads again.
const QString kKey = QStringLiteral("Cameras\\Gate");

// The full path below HKEY_LOCAL_MACHINE, for the calls that take a whole key path. The registry
// helpers used by Store() take the root and kKey separately.
QString CameraKeyPath()
{
    return AppKeyPath(kRegistryRoot) + QStringLiteral("\\") + kKey;
}

// The V4L2 devices of a test, with the opens of each node counted.
class FakeDevices {
public:
    FakeV4l2Device& Add(FakeV4l2Device device) { return m_kernel.AddDevice(std::move(device)); }
    // Each call makes a new provider, but all of them count into the same map, so opens can be
    // compared across providers. The wrapper captures this, so a provider must not be used after
    // its FakeDevices is gone.
    std::shared_ptr<ICaptureDeviceProvider> Provider()
    {
        V4l2Io io = m_kernel.Io();
        // Copied before io.open is replaced; the wrapper has to call the kernel's function and not
        // itself.
        auto open = io.open;
        io.open = [this, open](const QByteArray& path, int flags) {
            {
                // Held for the count alone and released before the fake kernel's open runs.
                std::lock_guard lock(m_lock);
                ++m_opens[path];
            }
            return open(path, flags);
        };
        return std::make_shared<V4l2CaptureProvider>(io);
    }
    int Opens(const QByteArray& path)
    {
        std::lock_guard lock(m_lock);
        // A path that was not opened yet gives 0, because operator[] inserts a zero entry.
        return m_opens[path];
    }

private:
    FakeV4l2Kernel m_kernel;
    std::mutex m_lock;
    std::map<QByteArray, int> m_opens;
};

// A device with a single pixel format and one input. The false in that input is what tells it from
// the inputs of an analogue grabber: those are listed on the page even when they have the same
// camera type, this one is not.
FakeV4l2Device Webcam(const char* card, int node, std::vector<std::pair<uint32_t, uint32_t>> sizes,
    uint32_t fourcc = V4L2_PIX_FMT_YUYV)
{
    FakeV4l2Device d;
    d.card = card;
    d.node = node;
    d.formats = {{fourcc, std::move(sizes)}};
    d.inputs = {{"Camera 1", V4L2_INPUT_TYPE_CAMERA, false}};
    return d;
}

// A Webcam() with two fixed sizes whose input is replaced by the caller's, so that the page has
// inputs to list.
FakeV4l2Device Analogue(const char* card, int node, std::vector<FakeV4l2Input> inputs)
{
    FakeV4l2Device d = Webcam(card, node, {{640, 480}, {320, 240}});
    d.inputs = std::move(inputs);
    return d;
}

class VideoPage : public ::testing::Test {
protected:
    // The sheet goes before any member is destroyed, since the service callbacks it was given read
    // this fixture.
    ~VideoPage() override { m_sheet.reset(); }

    // Replaces any sheet of an earlier call. The registry, the devices and the camera list stay as
    // they are, so a test can open again to see what a change or an OK left behind. Pointers to
    // controls of the earlier sheet are invalid afterwards.
    void Open(bool sdkOpen = false)
    {
        m_sheet.reset();
        m_request = CameraSheetRequest();
        // Null unless Existing() was called; the page then treats the camera as one being added,
        // which decides its device choice and its default overlay.
        m_request.camera = m_camera.get();
        m_request.keyName = QStringLiteral("Gate");
        m_request.newName = m_request.keyName;
        m_request.shortName = m_shortName;
        m_request.captureCardSdkOpen = sdkOpen;
        VideoPageServices services;
        // The camera list and the edited index are read from the fixture at each call. The writer
        // and the console flag below are copied, so changing those members after Open() has no
        // effect on this sheet.
        services.cameras = [this] { return m_cameras; };
        services.editedCamera = [this] { return m_edited; };
        services.providers = {m_devices.Provider()};
        // A fixed screen makes the screen-capture sizes independent of the machine that runs the
        // test.
        services.screenSize = [] { return QSize(1280, 1024); };
        services.overlayWriter = m_writer;
        services.console = m_console;
        // The factory captures the services by value, as they are a local of this function. It
        // returns null for every index but the Video page's.
        m_sheet = std::make_unique<CCameraProps>(
            m_request, [services](int index, const CCameraProps::PageInfo&) -> CAppPropertyPage* {
                if (index != CCameraProps::kVideoPage)
                    return nullptr;
                auto* page = new CCamHardware();
                page->SetServices(services);
                return page;
            });
        m_sheet->CreateSheet();
        m_page = static_cast<CCamHardware*>(m_sheet->Page(CCameraProps::kVideoPage));
        ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kVideoPage));
    }
    // A control's object name is its decimal id. The lookup also matches the class, so a wrong T
    // gives null just as a wrong id does; the failure is recorded, but the callers dereference the
    // result without a check.
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QComboBox* Box(int id) { return Control<QComboBox>(id); }
    QStringList Items(int id)
    {
        QStringList items;
        for (int i = 0; i < Box(id)->count(); ++i)
            items << Box(id)->itemText(i);
        return items;
    }
    // click() goes through the button's own signals as a user's click would, and does nothing on a
    // disabled radio button.
    void Click(int radio) { Control<QRadioButton>(radio)->click(); }
    // The click on OK has to be arranged before exec(), which does not return until the sheet is
    // closed. The result is the id the sheet ended with.
    int RunOk()
    {
        WhenModal([this] { m_sheet->OkButton()->click(); });
        return m_sheet->exec();
    }
    void Existing() { m_camera = std::make_unique<CCameraWnd>(QStringLiteral("Gate")); }
    // Writes numbers under the camera's key, as an earlier session would have left them. Call it
    // before Open() for the page to load them.
    static void Store(std::initializer_list<std::pair<const char*, DWORD>> numbers)
    {
        for (const auto& [name, value] : numbers)
            SetRegDword(kRegistryRoot, kKey, QString::fromLatin1(name), value);
    }
    static void StoreText(const char* name, const QString& text)
    {
        // SetRegString takes the text before the value's name, the reverse of this helper's order.
        SetRegString(kRegistryRoot, kKey, text, QString::fromLatin1(name));
    }

    TempDataRoot m_root;
    FakeDevices m_devices;
    std::vector<CameraUse> m_cameras;
    // An index into m_cameras, or -1 when the edited camera is not in that list.
    int m_edited = -1;
    QString m_shortName = QStringLiteral("gate");
    OverlayValueWriter m_writer;
    bool m_console = false;
    std::unique_ptr<CCameraWnd> m_camera;
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    // Owned elsewhere and set anew by each Open().
    CCamHardware* m_page = nullptr;
};

// ---------------------------------------------------------------------------
// Source types

TEST_F(VideoPage, ScreenCaptureOffersHalfThreeQuartersAndTheWholeScreen)
{
    Open();
    Click(CCamHardware::kScreenRadioId);
    EXPECT_EQ(
        Items(CCamHardware::kSizeId), (QStringList {"640 x 512", "960 x 768", "1280 x 1024"}));
    // The item data packs width and height into one number; three quarters of 1280 x 1024 is 960 x
    // 768.
    EXPECT_EQ(Box(CCamHardware::kSizeId)->itemData(1).toUInt(), SizeData(960, 768));
    // 640 x 480 is not among them: the first is taken.
    EXPECT_EQ(m_page->Record().xres, 640);
    EXPECT_EQ(m_page->Record().yres, 512);
    EXPECT_EQ(m_page->Record().type, 0);
}

TEST_F(VideoPage, CaptureCardTakes704x480AndAFreePortWithTheRunningCardsSize)
{
    // The stored 640 x 480 is a network camera's size. It is not among the card's two sizes, so
    // choosing the card moves the record to 704 x 480.
    Store({{"type", 4}, {"xres", 640}, {"yres", 480}});
    Open(true);
    Click(CCamHardware::kCardRadioId);
    EXPECT_EQ(Items(CCamHardware::kSizeId), (QStringList {"704 x 480 (NTSC)", "704 x 576 (PAL)"}));
    // The list item carries the standard's name in brackets, the edit text shows the bare size.
    EXPECT_EQ(Box(CCamHardware::kSizeId)->currentText(), QStringLiteral("704 x 480"));
    EXPECT_EQ(m_page->Record().xres, 704);
    EXPECT_EQ(m_page->Record().yres, 480);
    EXPECT_EQ(Items(CCamHardware::kInputListId).size(), 64);
    EXPECT_EQ(Box(CCamHardware::kInputListId)->itemText(63), QStringLiteral("Port 63"));

    // A camera being added beside card cameras on ports 0 and 2.
    CameraUse card;
    card.type = 3;
    card.running = true;
    card.size = QSize(704, 576);
    m_cameras = {card, card};
    // Both entries started as the same card camera. Moving the second to port 2 leaves port 1 as
    // the first free one, which the new camera has to get.
    m_cameras[1].input = 2;
    Open(true);
    Click(CCamHardware::kCardRadioId);
    EXPECT_EQ(m_page->Record().inputPort, 1);
    EXPECT_EQ(Box(CCamHardware::kInputListId)->currentText(), QStringLiteral("Port 1"));
    // The running card's 704 x 576 is taken here, where the first part, with no card running, got
    // 704 x 480.
    EXPECT_EQ(m_page->Record().xres, 704);
    EXPECT_EQ(m_page->Record().yres, 576);
}

TEST_F(VideoPage, EnabledStatesPerSourceType)
{
    // The grabber needs an analogue input, or the input list would stay disabled for the device
    // type.
    FakeV4l2Device d = Analogue("Grabber", 0, {{"Composite", 2, true}});
    m_devices.Add(std::move(d));
    Open(true);
    const int radios[] = {CCamHardware::kScreenRadioId, CCamHardware::kDeviceRadioId,
        CCamHardware::kCardRadioId, CCamHardware::kNetworkRadioId};
    const int controls[] = {CCamHardware::kFlipHId, CCamHardware::kFlipVId,
        CCamHardware::kInputLabelId, CCamHardware::kScreenMethodId, CCamHardware::kDeviceListId,
        CCamHardware::kSizeId, CCamHardware::kDeinterlaceId, CCamHardware::kLinkId,
        CCamHardware::kConfigureId, CCamHardware::kInputListId, CCamHardware::kAdvancedId};
    // One row per type, in the order of `controls`.
    const std::map<int, std::vector<int>> expected {
        {0, {0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0}},
        {2, {1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0}},
        {3, {1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {4, {1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 0}},
    };
    // The type is read back from the record after each click and selects the expected row; at()
    // throws for a type without a row. For type 0, for example, the two ones stand for the screen
    // method and the size box.
    for (size_t t = 0; t < std::size(radios); ++t) {
        Click(radios[t]);
        const int type = m_page->Record().type;
        std::vector<int> states;
        // Looked up as a plain QWidget because the ids belong to controls of different classes.
        for (const int id : controls)
            states.push_back(m_page->findChild<QWidget*>(QString::number(id))->isEnabled());
        EXPECT_EQ(states, expected.at(type)) << "type " << type;
    }
}

TEST_F(VideoPage, TypedRatesAndSizesAreTakenOnFocusLossAndOk)
{
    // An interval counts units of 100 ns, so it is 10000000 divided by the rate: 5 fps is 2000000.
    Store({{"interval", 0}});
    Open();
    // A stored 0 shows as 5 fps.
    EXPECT_EQ(Box(CCamHardware::kFrameRateId)->currentText(), QStringLiteral("2000000 [5.00 fps]"));
    // The rows build on each other. 15 gives 10000000 / 15, rounded to 666667, and 0.5 gives
    // 20000000. The third text is a list entry, whose leading number is the interval itself. 1000
    // ends with the 333667 that the row before had set.
    const struct {
        const char* rate;
        int interval;
    } rates[] = {{"15", 666667}, {"0.5", 20000000}, {"333667 [29.97 fps (NTSC)]", 333667},
        {"1000", 333667}, {"30", 333333}};
    for (const auto& r : rates) {
        Box(CCamHardware::kFrameRateId)->setEditText(QString::fromLatin1(r.rate));
        m_page->OnFrameRateEdited();
        EXPECT_EQ(m_page->Record().interval, r.interval) << r.rate;
    }
    EXPECT_EQ(Box(CCamHardware::kFrameRateId)->currentText(), QStringLiteral("333333 [30.00 fps]"));
    // These rows too start from the size the row before left: 75x100 ends as the 80 x 80 already
    // set, and x480, which has no width, as 640 x 480. An upper-case X with blanks around it is
    // accepted.
    const struct {
        const char* size;
        int width, height;
    } sizes[] = {{"638x480", 640, 480}, {"80x80", 80, 80}, {"75x100", 80, 80},
        {"640 X 480", 640, 480}, {"x480", 640, 480}};
    for (const auto& s : sizes) {
        Box(CCamHardware::kSizeId)->setEditText(QString::fromLatin1(s.size));
        m_page->OnSizeEdited();
        EXPECT_EQ(QSize(m_page->Record().xres, m_page->Record().yres), QSize(s.width, s.height))
            << s.size;
        // The box is rewritten in the standard form, whatever was typed.
        EXPECT_EQ(Box(CCamHardware::kSizeId)->currentText(),
            QStringLiteral("%1 x %2").arg(s.width).arg(s.height));
    }
    // Still being typed when OK is pressed.
    Box(CCamHardware::kSizeId)->setEditText(QStringLiteral("320x240"));
    Box(CCamHardware::kFrameRateId)->setEditText(QStringLiteral("10"));
    // No edit handler was called for these two texts, so OK itself has to take them over before it
    // saves. 10 fps becomes an interval of 1000000.
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 0), 320u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 0), 240u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("interval"), 0), 1000000u);
}

// ---------------------------------------------------------------------------
// Devices

TEST_F(VideoPage, ANewCameraTakesTheDevicesDefaultFormatAndInputs)
{
    // The sizes are given largest first, while the page is expected to list them in ascending
    // order.
    m_devices.Add(Webcam("HD Webcam", 0, {{1280, 720}, {640, 480}, {320, 240}}));
    m_devices.Add(Analogue("Grabber", 1,
        {{"Composite", V4L2_INPUT_TYPE_CAMERA, true}, {"S-Video", V4L2_INPUT_TYPE_CAMERA, true}}));
    Open();
    Click(CCamHardware::kDeviceRadioId);
    ASSERT_EQ(m_page->Devices().size(), 2u);
    const CaptureDeviceEntry& webcam = m_page->Devices()[0];
    EXPECT_EQ(webcam.defaultWidth, 640);
    EXPECT_EQ(webcam.defaultHeight, 360);
    EXPECT_EQ(webcam.defaultInterval, 2000000);
    EXPECT_TRUE(webcam.inputs.isEmpty()); // a camera input is no analogue input
    EXPECT_EQ(Items(CCamHardware::kDeviceListId),
        (QStringList {zk::videopage::DeviceText("HD Webcam", "/dev/video0"),
            zk::videopage::DeviceText("Grabber", "/dev/video1")}));
    // The new camera chose the free webcam.
    EXPECT_EQ(m_page->Record().dsname, QStringLiteral("HD Webcam"));
    EXPECT_EQ(m_page->Record().devpath, QStringLiteral("/dev/video0"));
    // The device's default size is shown in the edit field although the list does not contain it.
    EXPECT_EQ(Box(CCamHardware::kSizeId)->currentText(), QStringLiteral("640 x 360"));
    EXPECT_EQ(Box(CCamHardware::kFrameRateId)->currentText(), QStringLiteral("2000000 [5.00 fps]"));
    EXPECT_EQ(Items(CCamHardware::kSizeId), (QStringList {"320 x 240", "640 x 480", "1280 x 720"}));
    EXPECT_FALSE(Box(CCamHardware::kInputListId)->isEnabled());

    // The grabber, chosen by the user.
    Box(CCamHardware::kDeviceListId)->setCurrentIndex(1);
    // Setting the index in code does not emit the combo box's activated signal, as a user's choice
    // does, so the test calls the handler itself.
    m_page->OnDeviceSelect();
    EXPECT_EQ(Items(CCamHardware::kInputListId), (QStringList {"Composite", "S-Video"}));
    EXPECT_TRUE(Box(CCamHardware::kInputListId)->isEnabled());
    Box(CCamHardware::kInputListId)->setCurrentIndex(1);
    m_page->OnInputSelect();
    // The record holds the input's index, here that of S-Video, not its name.
    EXPECT_EQ(m_page->Record().inputPort, 1);
    EXPECT_EQ(m_page->Record().devpath, QStringLiteral("/dev/video1"));
}

TEST_F(VideoPage, AConsoleKeepsTheStoredSizeWhenADeviceIsChosen)
{
    m_devices.Add(Webcam("HD Webcam", 0, {{1280, 720}}));
    // Has to be set before Open(), which copies it into the services.
    m_console = true;
    // No device name is stored, so the page picks the webcam while opening. The webcam offers 1280
    // x 720 alone, yet the stored 800 x 600 and the stored interval must survive that pick.
    Store({{"type", 2}, {"xres", 800}, {"yres", 600}, {"interval", 666667}});
    Open();
    EXPECT_EQ(m_page->Record().dsname, QStringLiteral("HD Webcam"));
    EXPECT_EQ(QSize(m_page->Record().xres, m_page->Record().yres), QSize(800, 600));
    EXPECT_EQ(m_page->Record().interval, 666667);
}

TEST_F(VideoPage, ANewCameraSharesABt878WithAFreeInput)
{
    m_devices.Add(Webcam("USB Cam", 0, {{640, 480}}));
    FakeV4l2Device bt = Webcam("BT878 video", 1, {{640, 480}});
    // The driver reports no inputs for this device; the four numbered ones expected below do not
    // come from it.
    bt.inputs.clear();
    m_devices.Add(std::move(bt));
    CameraUse usb;
    usb.type = 2;
    usb.deviceName = QStringLiteral("USB Cam");
    usb.devicePath = QStringLiteral("/dev/video0");
    // The copies carry their values along: bt0 keeps the device type of usb, and bt1 the name,
    // path and interval of bt0. That leaves the USB camera's only device taken and two cameras on
    // the BT878.
    CameraUse bt0 = usb;
    bt0.deviceName = QStringLiteral("BT878 video");
    bt0.devicePath = QStringLiteral("/dev/video1");
    bt0.interval = 666667;
    CameraUse bt1 = bt0;
    bt1.input = 1;
    m_cameras = {usb, bt0, bt1};
    Open();
    Click(CCamHardware::kDeviceRadioId);
    EXPECT_EQ(m_page->Record().dsname, QStringLiteral("BT878 video"));
    // Inputs 0 and 1 are taken by bt0 and bt1, so the first free one is 2.
    EXPECT_EQ(m_page->Record().inputPort, 2);
    EXPECT_EQ(Items(CCamHardware::kInputListId), (QStringList {"0", "1", "2", "3"}));
    EXPECT_EQ(Box(CCamHardware::kInputListId)->currentIndex(), 2);
    // The device is in use: the record takes that camera's interval.
    EXPECT_EQ(m_page->Record().interval, 666667);
}

TEST_F(VideoPage, ADeviceOfARunningCameraIsDescribedByTheCameraAndNotOpened)
{
    m_devices.Add(Analogue("Grabber", 0, {{"Composite", 2, true}}));
    // What listing the devices alone opens.
    m_devices.Provider()->Enumerate();
    // Listing opens the node by itself, so the test cannot expect zero opens. This count is the
    // allowance that opening the sheet may use and not exceed.
    const int listing = m_devices.Opens("/dev/video0");

    CameraUse running;
    running.type = 2;
    running.deviceName = QStringLiteral("Grabber");
    running.devicePath = QStringLiteral("/dev/video0");
    running.input = 1;
    running.running = true;
    running.captureFilter = true;
    running.size = QSize(352, 288);
    running.interval = 400000;
    // The zero slot and the 9 x 9 after it do not reach the page's list, while 640 x 480 is added
    // at its end.
    running.slotSizes = {SizeData(176, 144), SizeData(352, 288), 0, SizeData(9, 9)};
    // Three names, each ended by a semicolon; the last semicolon must not yield a fourth, empty
    // input. The fake driver knows just Composite, so a list of three proves that the names came
    // from the camera.
    running.slotInputs = QStringLiteral("Tuner;Composite;S-Video;");
    m_cameras = {running};
    // The running camera is the one being edited, so its stored device is in use by itself.
    m_edited = 0;
    Existing();
    Store({{"type", 2}, {"xres", 352}, {"yres", 288}, {"input_port", 1}});
    StoreText("dsname", QStringLiteral("Grabber"));
    StoreText("devpath", QStringLiteral("/dev/video0"));
    // Taken right before Open(), so the difference below leaves out the opens made by the listing
    // above.
    const int before = m_devices.Opens("/dev/video0");
    Open();
    EXPECT_EQ(m_devices.Opens("/dev/video0") - before, listing);
    ASSERT_EQ(m_page->Devices().size(), 1u);
    const CaptureDeviceEntry& e = m_page->Devices()[0];
    EXPECT_EQ(e.camera, 0);
    EXPECT_EQ(QSize(e.defaultWidth, e.defaultHeight), QSize(352, 288));
    EXPECT_EQ(e.defaultInterval, 400000);
    EXPECT_EQ(e.sizes,
        (std::vector<uint32_t> {SizeData(176, 144), SizeData(352, 288), SizeData(640, 480)}));
    EXPECT_EQ(Items(CCamHardware::kInputListId), (QStringList {"Tuner", "Composite", "S-Video"}));
    EXPECT_EQ(Box(CCamHardware::kInputListId)->currentText(), QStringLiteral("Composite"));
    EXPECT_EQ(Box(CCamHardware::kDeviceListId)->currentIndex(), 0);
    // No interval was stored; 400000, or 25 fps, is the running camera's.
    EXPECT_EQ(m_page->Record().interval, 400000);
    EXPECT_EQ(Box(CCamHardware::kSizeId)->currentText(), QStringLiteral("352 x 288"));
}

TEST_F(VideoPage, SizeListsOfManySizesAndOfDv)
{
    // Forty sizes from 800 x 440 down to 176 x 128, added largest first.
    std::vector<std::pair<uint32_t, uint32_t>> many;
    for (uint32_t n = 40; n >= 1; --n)
        many.push_back({160 + 16 * n, 120 + 8 * n});
    m_devices.Add(Webcam("Many", 0, many));
    m_devices.Add(Webcam("DV", 1, {{720, 480}}, V4L2_PIX_FMT_DV));
    Open();
    Click(CCamHardware::kDeviceRadioId);
    ASSERT_EQ(m_page->Devices().size(), 2u);
    const auto& sizes = m_page->Devices()[0].sizes;
    // The 32 smallest sizes in ascending order, from 176 x 128 to 672 x 376, and 640 x 480 after
    // them. The eight largest are dropped.
    ASSERT_EQ(sizes.size(), 33u);
    for (uint32_t n = 1; n <= 32; ++n)
        EXPECT_EQ(sizes[n - 1], SizeData(int(160 + 16 * n), int(120 + 8 * n))) << n;
    EXPECT_EQ(sizes.back(), SizeData(640, 480));
    const CaptureDeviceEntry& dv = m_page->Devices()[1];
    EXPECT_TRUE(dv.dv);
    // The driver names one DV size, 720 x 480. The list adds its quarter and its half in front and
    // 640 x 480 at the end.
    EXPECT_EQ(dv.sizes,
        (std::vector<uint32_t> {
            SizeData(180, 120), SizeData(360, 240), SizeData(720, 480), SizeData(640, 480)}));
}

TEST_F(VideoPage, ChangingTheDevicesChangesTheList)
{
    m_devices.Add(Webcam("First", 0, {{640, 480}}));
    Open();
    Click(CCamHardware::kDeviceRadioId);
    EXPECT_EQ(Items(CCamHardware::kDeviceListId).size(), 1);
    // Node 3 leaves a gap after node 0, so the path in the list has to come from the device and
    // not from its position.
    m_devices.Add(Webcam("Second", 3, {{640, 480}}));
    // A new sheet is opened because the first one listed the devices before this one was added.
    Open();
    Click(CCamHardware::kDeviceRadioId);
    EXPECT_EQ(Items(CCamHardware::kDeviceListId),
        (QStringList {zk::videopage::DeviceText("First", "/dev/video0"),
            zk::videopage::DeviceText("Second", "/dev/video3")}));
}

// ---------------------------------------------------------------------------
// OK: filters.dat

class VideoPageOk : public VideoPage {
protected:
    // The path below the test's own data root, so nothing outside it is touched.
    QString FiltersDat(const QString& shortName) const
    {
        return m_root.file(QStringLiteral("Cameras/%1/filters.dat").arg(shortName));
    }
    // Writes a file with known bytes and an old, fixed modification time. Together they show
    // whether the file was left alone: even a rewrite with the same bytes would change the time.
    void MakeFiltersDat(const QString& shortName)
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(FiltersDat(shortName)).path()));
        QFile file(FiltersDat(shortName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("saved state");
        ASSERT_TRUE(file.flush());
        // The flush above has to come first, as buffered data written later would set the time
        // anew.
        ASSERT_TRUE(file.setFileTime(
            QDateTime::fromSecsSinceEpoch(1000000000), QFileDevice::FileModificationTime));
        file.close();
    }
    // Cam A is the stored device and Cam B the other choice, so selecting list index 1 is a change
    // of device. Both offer the same size, which leaves the device as the difference.
    void StoreDeviceCamera()
    {
        m_devices.Add(Webcam("Cam A", 0, {{640, 480}}));
        m_devices.Add(Webcam("Cam B", 1, {{640, 480}}));
        Store({{"type", 2}, {"xres", 640}, {"yres", 480}, {"interval", 2000000}});
        StoreText("dsname", QStringLiteral("Cam A"));
        StoreText("devpath", QStringLiteral("/dev/video0"));
    }
};

TEST_F(VideoPageOk, OnlyTheRateChangedKeepsFiltersDat)
{
    StoreDeviceCamera();
    MakeFiltersDat(QStringLiteral("gate"));
    Open();
    // The text is left in the box for OK to take; 15 fps is stored as 666667.
    Box(CCamHardware::kFrameRateId)->setEditText(QStringLiteral("15"));
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("interval"), 0), 666667u);
    QFile file(FiltersDat(QStringLiteral("gate")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("saved state"));
    EXPECT_EQ(QFileInfo(file).lastModified().toSecsSinceEpoch(), 1000000000);
}

TEST_F(VideoPageOk, AnotherDeviceDeletesFiltersDatInTheOldNamesFolder)
{
    // The second pass repeats the change of device together with a new short name, which must not
    // move the deletion to the new folder.
    for (const bool rename : {false, true}) {
        StoreDeviceCamera();
        MakeFiltersDat(QStringLiteral("gate"));
        Open();
        Box(CCamHardware::kDeviceListId)->setCurrentIndex(1);
        m_page->OnDeviceSelect();
        if (rename) {
            // The General page's new short name; the old folder is renamed later.
            MakeFiltersDat(QStringLiteral("yard"));
            // Changed after Open(), so the sheet started with gate and finds yard when OK is
            // pressed.
            m_request.shortName = QStringLiteral("yard");
        }
        ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
        EXPECT_FALSE(QFile::exists(FiltersDat(QStringLiteral("gate")))) << rename;
        if (rename) {
            // The file under the new name must survive.
            EXPECT_TRUE(QFile::exists(FiltersDat(QStringLiteral("yard"))));
        }
        EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QStringLiteral("devpath"), {}),
            QStringLiteral("/dev/video1"));
    }
}

TEST_F(VideoPageOk, AShortNameLeadingOutOfTheDataFolderDeletesNothing)
{
    // FiltersDatPath is static and needs no sheet. An empty result means that the short name gives
    // no usable path.
    EXPECT_TRUE(CCamHardware::FiltersDatPath(QStringLiteral("../../etc")).isEmpty());
    EXPECT_TRUE(CCamHardware::FiltersDatPath(QString()).isEmpty());
    // canonicalPath() resolves symbolic links, which the path of a temporary folder may contain.
    EXPECT_EQ(CCamHardware::FiltersDatPath(QStringLiteral("gate")),
        QDir(m_root.path()).canonicalPath() + QStringLiteral("/Cameras/gate/filters.dat"));
}

// ---------------------------------------------------------------------------
// OK: overlays and video filters

// The stored overlay records as Python's struct reads them.
QJsonArray OverlaysByPython()
{
    // Reads the raw bytes and has them unpacked outside the program, so an error shared by the
    // page's own save and load code would still show. A key that cannot be opened gives an empty
    // array, the same as a key without values.
    UniqueHKEY key;
    HKEY handle = nullptr;
    if (RegOpenKeyEx(
            HKEY_LOCAL_MACHINE, CameraKeyPath() + QStringLiteral("\\Overlay"), 0, KEY_READ, &handle)
        != ERROR_SUCCESS)
        return {};
    // From here the handle is closed on every way out.
    key.reset(handle);
    QTemporaryDir dir;
    QStringList files;
    // Each value is read in two calls with the same index: the first, without a buffer, gives the
    // size, and the second fetches the data. The loop ends at the first index that fails.
    for (DWORD i = 0;; ++i) {
        QString name;
        DWORD type = 0;
        DWORD size = 0;
        if (RegEnumValue(handle, i, &name, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        QByteArray bytes(int(size), 0);
        RegEnumValue(handle, i, &name, &type, bytes.data(), &size);
        const QString path = dir.filePath(name + QStringLiteral(".bin"));
        // The file object ends with each pass, which closes and flushes it before Python reads the
        // file.
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        files << path;
    }
    // A record has 692 bytes: 16 for four integers, 520 for 260 UTF-16 units of text, 128 for 64
    // units of font name and 28 for seven 4-byte numbers. Any other length fails the assertion and
    // so the exit code checked below. The value's name comes back from the file name, less its
    // four characters of extension.
    const char* script = R"(
import json, struct, sys
rows = []
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    assert len(data) == 692, len(data)
    place = struct.unpack_from('<4i', data, 0)
    text = data[16:536].decode('utf-16-le').split('\0')[0]
    font = data[536:664].decode('utf-16-le').split('\0')[0]
    picture, weight, colour, back, opacity, align, outline = struct.unpack_from('<Ii5I', data, 664)
    rows.append({'name': path.rsplit('/', 1)[1][:-4], 'place': list(place), 'text': text,
        'font': font, 'picture': picture, 'weight': weight, 'colour': colour, 'back': back,
        'opacity': opacity, 'align': align, 'outline': outline})
print(json.dumps(rows))
)";
    QProcess python;
    // With -c the script itself is argv[0], so the files start at argv[1].
    python.start(QStringLiteral("python3"),
        QStringList {QStringLiteral("-c"), QString::fromLatin1(script)} + files);
    EXPECT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
    return QJsonDocument::fromJson(python.readAllStandardOutput()).array();
}

// Reads the overlays through the program's own loader, in the order it returns them;
// OverlaysByPython() checks the bytes instead.
QStringList OverlayTexts()
{
    QStringList texts;
    for (const OverlayList& items = LoadOverlayItems(CameraKeyPath()); const auto& item : items)
        texts << item->m_text;
    return texts;
}

// An item that differs from the others by its text alone; the fields not set here keep their
// defaults.
std::unique_ptr<COverlayItem> TextItem(const char* text)
{
    auto item = std::make_unique<COverlayItem>();
    item->m_text = QString::fromLatin1(text);
    item->m_left = 10;
    item->m_right = 500;
    item->m_bottom = 100;
    return item;
}

TEST_F(VideoPageOk, ANewCameraGetsTheDefaultDateOverlay)
{
    // Only the second number of the place varies. Height alone does not decide it: 640 x 288 gives
    // 875, but 352 x 288 gives 930, as 640 x 480 does.
    const struct {
        DWORD width, height;
        int top;
    } rows[] = {{640, 480, 930}, {640, 288, 875}, {352, 288, 930}};
    for (const auto& r : rows) {
        // Removes what the pass before saved, so that each size starts as a new camera without
        // overlays.
        RegDeleteTree(HKEY_LOCAL_MACHINE, CameraKeyPath());
        Store({{"type", 4}, {"xres", r.width}, {"yres", r.height}});
        Open();
        // The stored size is kept: the network list lacks it, but the type did not change.
        ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
        const QJsonArray rows = OverlaysByPython();
        ASSERT_EQ(rows.size(), 1) << r.height;
        const QJsonObject o = rows[0].toObject();
        EXPECT_EQ(o["name"].toString(), QStringLiteral("0"));
        EXPECT_EQ(o["place"].toArray(), (QJsonArray {500, r.top, 900, 985})) << r.height;
        EXPECT_EQ(o["text"].toString(), QStringLiteral("%c"));
        EXPECT_EQ(o["font"].toString(), QStringLiteral("OCR A Extended"));
        EXPECT_EQ(o["weight"].toInt(), 400);
        EXPECT_EQ(o["colour"].toInteger(), 0xFFFFFF);
        EXPECT_EQ(o["outline"].toInt(), 1);
        for (const char* zero : {"picture", "back", "opacity", "align"})
            EXPECT_EQ(o[zero].toInt(), 0) << zero;
    }
}

TEST_F(VideoPageOk, OverlaysAreKeptInOrderAndAllCanBeDeleted)
{
    // An existing camera does not get the default overlay, so the lists below contain the stored
    // items alone.
    Existing();
    OverlayList items;
    for (const char* text : {"A", "B", "C"})
        items.push_back(TextItem(text));
    ASSERT_EQ(SaveOverlayItems(CameraKeyPath(), items), ERROR_SUCCESS);
    // A value of a size of neither form is left out.
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, CameraKeyPath() + QStringLiteral("\\Overlay"),
                      0, KEY_WRITE, &key),
            ERROR_SUCCESS);
        UniqueHKEY holder(key);
        // 100 bytes is not a length the loader accepts, so the page must still show three
        // overlays. After OK this value has to be gone as well, since the Python check rejects any
        // length but 692.
        const uint8_t odd[100] {};
        ASSERT_EQ(
            RegSetValueEx(key, QStringLiteral("3"), REG_BINARY, odd, sizeof odd), ERROR_SUCCESS);
    }
    // The second round loads what the first one saved, so a change of order or number caused by
    // saving would show.
    for (int round = 0; round < 2; ++round) {
        Open();
        ASSERT_EQ(m_page->Overlays().size(), 3u);
        EXPECT_EQ(m_page->Overlays().front()->m_text, QStringLiteral("A"));
        ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
        EXPECT_EQ(OverlayTexts(), (QStringList {"A", "B", "C"})) << round;
        QStringList names;
        // Value name and text are joined, so 0A means that A is stored under 0. The order in which
        // the registry lists the values is not tested, hence the search by content.
        for (const QJsonValue& row : OverlaysByPython())
            names << row.toObject()["name"].toString() + row.toObject()["text"].toString();
        EXPECT_EQ(names.size(), 3);
        EXPECT_TRUE(names.contains(QStringLiteral("0A")));
        EXPECT_TRUE(names.contains(QStringLiteral("2C")));
    }

    // Every overlay deleted on an existing camera: none, not the default.
    Open();
    m_page->Overlays().clear();
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    EXPECT_TRUE(OverlayTexts().isEmpty());
    EXPECT_TRUE(OverlaysByPython().isEmpty());
}

TEST_F(VideoPageOk, AFailedOverlayWriteKeepsTheStoredOnes)
{
    Existing();
    OverlayList items;
    for (const char* text : {"A", "B", "C"})
        items.push_back(TextItem(text));
    ASSERT_EQ(SaveOverlayItems(CameraKeyPath(), items), ERROR_SUCCESS);
    int writes = 0;
    // The first write goes through and the second fails, which leaves the save half done. Set
    // before Open(), which copies the writer.
    m_writer = [&writes](HKEY key, const QString& name, const OverlayRecordBytes& data) {
        if (++writes == 2)
            return LONG(ERROR_CANTWRITE);
        return RegSetValueEx(key, name, REG_BINARY, data.data(), DWORD(data.size()));
    };
    Open();
    // Two overlays remain to be written. Had the save replaced the stored ones directly, C or more
    // would be missing afterwards.
    m_page->Overlays().pop_back();
    // The failed overlays do not stop the sheet from closing with OK.
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(OverlayTexts(), (QStringList {"A", "B", "C"}));
    // The other values were written all the same.
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("type"), 0), 4u);
}

TEST_F(VideoPageOk, VideoFiltersKeepTheirOrder)
{
    const QString sub = kKey + QStringLiteral("\\VFilters");
    // The order in which the filters are stored below, under the names 2, 0 and 1. Sorted by name
    // they would read {A}, {C}, {B}.
    const QStringList filters {QStringLiteral("{B}"), QStringLiteral("{A}"), QStringLiteral("{C}")};
    // Stored out of name order: the list keeps the store's order.
    SetRegString(kRegistryRoot, sub, filters[0], QStringLiteral("2"));
    SetRegString(kRegistryRoot, sub, filters[1], QStringLiteral("0"));
    SetRegString(kRegistryRoot, sub, filters[2], QStringLiteral("1"));
    // A text of 201 characters is expected to be left out of the list.
    SetRegString(kRegistryRoot, sub, QString(201, u'x'), QStringLiteral("3"));
    Open();
    EXPECT_EQ(m_page->Filters(), filters);
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    // Saving renumbers the filters by their place in the list: {B} moves from 2 to 0.
    for (int i = 0; i < filters.size(); ++i)
        EXPECT_EQ(GetRegString(kRegistryRoot, sub, QString::number(i), {}), filters[i]) << i;
    // The fallback text comes back if the value does not exist, so this shows that the overlong
    // entry was removed on saving.
    EXPECT_EQ(GetRegString(kRegistryRoot, sub, QStringLiteral("3"), QStringLiteral("gone")),
        QStringLiteral("gone"));
    Open();
    EXPECT_EQ(m_page->Filters(), filters);
}

// ---------------------------------------------------------------------------
// Real devices and pictures

TEST(VideoPageHardware, ListsTheCaptureDevicesOfThisMachine)
{
    // Runs against the machine's real drivers and is skipped if they offer nothing, so its checks
    // hold for any device: one entry for each and at least one size.
    const auto devices = V4l2CaptureProvider().Enumerate();
    if (devices.empty())
        GTEST_SKIP() << "no V4L2 capture device (/dev/video*) on this machine";
    // No cameras and no edited one, so each entry is described by its device.
    const auto entries = EnumerateCaptureDevices({std::make_shared<V4l2CaptureProvider>()}, {}, -1);
    ASSERT_EQ(entries.size(), devices.size());
    for (const CaptureDeviceEntry& e : entries) {
        std::cout << e.devicePath.toStdString() << ": " << e.friendlyName.toStdString() << ", "
                  << e.defaultWidth << " x " << e.defaultHeight << ", " << e.sizes.size()
                  << " sizes, " << e.inputs.size() << " inputs\n";
        EXPECT_FALSE(e.sizes.empty());
    }
}

TEST_F(VideoPage, Screenshots)
{
    m_devices.Add(Analogue("Grabber", 0,
        {{"Composite", V4L2_INPUT_TYPE_CAMERA, true}, {"S-Video", V4L2_INPUT_TYPE_CAMERA, true}}));
    Open(true);
    // Under the build folder and not the temporary root, so the pictures remain after the run.
    const QString folder = BuildPath(QStringLiteral("test-output"));
    ASSERT_TRUE(QDir().mkpath(folder));
    m_sheet->resize(620, 480);
    m_sheet->show();
    const struct {
        int radio;
        const char* name;
    } shots[] = {{CCamHardware::kScreenRadioId, "screen"}, {CCamHardware::kDeviceRadioId, "device"},
        {CCamHardware::kCardRadioId, "card"}, {CCamHardware::kNetworkRadioId, "network"}};
    for (const auto& s : shots) {
        Click(s.radio);
        // Lets pending layout and paint events run before the sheet is grabbed.
        QApplication::processEvents();
        const QString path
            = QStringLiteral("%1/video-page-%2.png").arg(folder, QString::fromLatin1(s.name));
        // The picture is saved and not compared with anything; the test fails only if that does
        // not work.
        EXPECT_TRUE(m_sheet->grab().save(path)) << path.toStdString();
    }
}

} // namespace
} // namespace zk::test::video_page_cases
