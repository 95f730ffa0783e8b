// The camera window's device commands on a fake V4L2 device: which page
// each opens on the device property frame, the stop, run and restart around
// it, the format written back and the state files saved; and the frame
// itself shown modally at its place.
#include "dialogs/CDevicePropertyFrame.h"

#include "camera/CameraStartSettings.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "sources/CaptureGraph.h"
#include "sources/DeviceState.h"
#include "tests/camera/CameraFixture.h"
#include "tests/support/FakeV4l2Kernel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSlider>
#include <QTimer>

#include <linux/videodev2.h>

namespace zk::test {
namespace {

// The first size the fake card offers. The Video for Windows test reads this width back after an
// unchanged OK, while the capture pin test moves to the second size, 64 x 48.
constexpr uint32_t kW = 32, kH = 24;

// Builds a card whose list positions matter to the tests: input 1 is SVideo, menu entry 2 is 60
// Hz, and brightness comes first among the controls. Reordering a list breaks the tests that
// select or compare by position.
FakeV4l2Device TunerCard()
{
    FakeV4l2Device d;
    // The interval counts units of 100 ns: 400000 is 40 ms, and 10000000 / 400000 gives the 25.0
    // fps in the label the capture pin test searches for.
    d.formats
        = {FakeV4l2Format {V4L2_PIX_FMT_YUYV, {{kW, kH}, {64, 48}}, std::nullopt, false, 400000}};
    d.inputs = {{"Composite", V4L2_INPUT_TYPE_CAMERA, true},
        {"SVideo", V4L2_INPUT_TYPE_CAMERA, true}, {"Tuner", V4L2_INPUT_TYPE_TUNER, true}};
    d.controls = {
        {V4L2_CID_BRIGHTNESS, 0, 255, 1, 128, 128, 1, 0, {}, "Brightness"},
        {V4L2_CID_CONTRAST, 0, 100, 1, 50, 50, 1, 0, {}, "Contrast"},
        {V4L2_CID_AUTOGAIN, 0, 1, 1, 1, 1, V4L2_CTRL_TYPE_BOOLEAN, 0, {}, "Gain, Automatic"},
        {V4L2_CID_POWER_LINE_FREQUENCY, 0, 2, 1, 1, 1, V4L2_CTRL_TYPE_MENU, 0,
            {"Disabled", "50 Hz", "60 Hz"}, "Power Line Frequency"},
    };
    return d;
}

// The capture graph of a local device as the camera start leaves it.
struct BuiltGraph final : ICaptureGraph {
    explicit BuiltGraph(CaptureGraphServices services)
        : graph(std::move(services))
    {
    }
    // StartGraph builds the inner graph directly, so a build through this interface just fails.
    HRESULT Build(CCameraWnd&, bool, QSize&) override { return E_FAIL; }
    bool ApplyVideoProcAmp(CCameraWnd&, int) override { return false; }
    void Release(CCameraWnd&) override { graph.ReleaseCaptureGraph(); }
    bool HasCaptureFilter() const override { return graph.HasCaptureFilter(); }
    // The interface hands out a mutable pointer from a const method. The cast is well defined
    // because StartGraph creates the object non-const.
    CCaptureGraph* DeviceGraph() const override { return const_cast<CCaptureGraph*>(&graph); }
    CCaptureGraph graph;
};

// One opening of the frame: the page, whether the graph streamed meanwhile,
// and what the test did on it.
struct Shown {
    DevicePage page;
    bool streaming;
};

// Drives the camera through OnCommand and replaces the modal frame by a hook, so each command
// finishes within the call. The hook logs every opening in shown, then lets onPage operate a real
// frame that was never put on screen.
class DeviceProperties : public CameraFixture {
protected:
    void SetUp() override
    {
        m_kernel.AddDevice(TunerCard());
        m_io = m_kernel.Io();
        // The capture copies the old function before the assignment replaces it, so inner reaches
        // the fake kernel and not this wrapper again. Providers must be given m_io after this
        // point for their control writes to be recorded. A write is recorded before it is carried
        // out, so a refused one would be listed too.
        m_io.ioctl = [this, inner = m_io.ioctl](int fd, unsigned long request, void* arg) {
            if (request == VIDIOC_S_CTRL) {
                const auto* c = static_cast<v4l2_control*>(arg);
                std::lock_guard lock(m_lock);
                m_sets.push_back({c->id, c->value});
            }
            return inner(fd, request, arg);
        };
        m_camera = MakeCamera(QStringLiteral("Cam"), QStringLiteral("c1"));
        m_folder = m_root.file(QStringLiteral("Cameras/c1"));
        ASSERT_TRUE(QDir().mkpath(m_folder));
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("persist"), 1));
        m_camera->m_commandHooks.devicePages
            = [this](CCameraWnd&, DevicePage page, ICaptureDevice& device) {
                  // Streaming is sampled before onPage runs, so it shows the state in which the
                  // command opened the page.
                  shown.push_back({page, device.IsStreaming()});
                  // An unset onPage stands for a frame that could not be shown. The opening has
                  // already been recorded by then.
                  if (!onPage)
                      return false;
                  // The frame lives only for this call, so onPage must not keep the reference.
                  CDevicePropertyFrame frame(page, device);
                  onPage(frame);
                  return true;
              };
        // Drops whatever the setup logged, so that TearDown judges only the records of the test
        // itself.
        ClearLog();
    }
    void TearDown() override
    {
        // Every test also requires that its commands log nothing.
        EXPECT_TRUE(CopyLogRecords().empty());
        // The graph's capture thread ends while the fake kernel still exists.
        m_camera->SetCaptureGraph(std::make_unique<AbsentCaptureGraph>());
    }

    // A running capture graph on the fake card (source type 2).
    CCaptureGraph& StartGraph()
    {
        CaptureGraphServices s;
        s.providers = {std::make_shared<V4l2CaptureProvider>(m_io)};
        auto built = std::make_unique<BuiltGraph>(std::move(s));
        // Taken before the move empties built. The object stays at its heap address, so the
        // reference holds until the camera's graph is replaced.
        CCaptureGraph& graph = built->graph;
        m_camera->Engine()->sourceType = kDirectShowSource;
        m_camera->SetCaptureGraph(std::move(built));
        CCaptureGraph::Camera c;
        c.deviceName = QStringLiteral("Fake Camera");
        QSize size;
        // EXPECT is used because the ASSERT macros need a function returning void.
        EXPECT_EQ(graph.BuildCaptureGraph(c, true, size), S_OK);
        EXPECT_TRUE(graph.Running());
        return graph;
    }
    std::vector<std::pair<uint32_t, int32_t>> Sets()
    {
        std::lock_guard lock(m_lock);
        return m_sets;
    }
    std::optional<DeviceState> Saved(const char* suffix)
    {
        return ReadDeviceStateFile(m_folder + QLatin1Char('/') + QLatin1String(suffix) + ".dat");
    }
    // A value that was never written reads as 0xFFFFFFFF, which lets a test tell "not written
    // back" from a real size.
    uint32_t Dword(const char* name)
    {
        return GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\Cam"), QString::fromLatin1(name),
            0xFFFFFFFFu, KeyOpen::ExistingOnly);
    }
    // True only for exactly one matching entry in m_armed. A second restart would make it false,
    // so a test with several commands clears m_armed in between.
    bool Restarted() const
    {
        return std::count(m_armed.begin(), m_armed.end(), std::pair<unsigned, unsigned> {776, 250})
            == 1;
    }

    // Destroyed after the members below it but before those of CameraFixture, so the graph has to
    // go in TearDown.
    FakeV4l2Kernel m_kernel;
    V4l2Io m_io;
    std::mutex m_lock;
    std::vector<std::pair<uint32_t, int32_t>> m_sets;
    CCameraWnd* m_camera = nullptr;
    QString m_folder;
    std::vector<Shown> shown;
    std::function<void(CDevicePropertyFrame& frame)> onPage;
};

TEST_F(DeviceProperties, CaptureFilterControlsApplyAtOnceAndAreSaved)
{
    CCaptureGraph& graph = StartGraph();
    onPage = [](CDevicePropertyFrame& frame) {
        // The frame's control widgets are found by object name, which is the V4L2 control id in
        // decimal.
        auto* slider = frame.findChild<QSlider*>(QString::number(V4L2_CID_BRIGHTNESS));
        ASSERT_TRUE(slider);
        EXPECT_EQ(slider->value(), 128);
        slider->setValue(200);
        auto* box = frame.findChild<QCheckBox*>(QString::number(V4L2_CID_AUTOGAIN));
        ASSERT_TRUE(box);
        box->setChecked(false);
        auto* menu = frame.findChild<QComboBox*>(QString::number(V4L2_CID_POWER_LINE_FREQUENCY));
        ASSERT_TRUE(menu);
        EXPECT_EQ(menu->currentText(), QStringLiteral("50 Hz"));
        menu->setCurrentIndex(2);
        frame.Buttons()->button(QDialogButtonBox::Cancel)->click();
    };
    m_camera->OnCommand(58628);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].page, DevicePage::Controls);
    EXPECT_TRUE(shown[0].streaming);
    // The exact match proves three things: the writes came in the order of the edits, each was
    // sent once, and Cancel sent no old values back.
    const std::vector<std::pair<uint32_t, int32_t>> sets {
        {V4L2_CID_BRIGHTNESS, 200}, {V4L2_CID_AUTOGAIN, 0}, {V4L2_CID_POWER_LINE_FREQUENCY, 2}};
    EXPECT_EQ(Sets(), sets);
    // Cancel keeps what was applied; the state is saved.
    const std::optional<DeviceState> saved = Saved("filters");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->controls.front(), (std::pair<uint32_t, int32_t> {V4L2_CID_BRIGHTNESS, 200}));
    EXPECT_TRUE(graph.Running());
    EXPECT_TRUE(m_armed.empty());
}

TEST_F(DeviceProperties, CapturePinSetsTheFormatWritesItBackAndRestarts)
{
    CCaptureGraph& graph = StartGraph();
    onPage = [](CDevicePropertyFrame& frame) {
        ASSERT_TRUE(frame.Choice());
        const int index = frame.Choice()->findText(QStringLiteral("YUYV 64 x 48, 25.0 fps"));
        // findText gives -1 for a missing label, and selecting -1 would clear the choice.
        ASSERT_GE(index, 0);
        frame.Choice()->setCurrentIndex(index);
        frame.Buttons()->button(QDialogButtonBox::Ok)->click();
    };
    m_camera->OnCommand(58629);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].page, DevicePage::Format);
    EXPECT_FALSE(shown[0].streaming);
    // The restart is only armed at this point, so the graph is still stopped after the command
    // returns.
    EXPECT_FALSE(graph.Running());
    EXPECT_EQ(Dword("xres"), 64u);
    EXPECT_EQ(Dword("yres"), 48u);
    EXPECT_EQ(Dword("interval"), 400000u);
    EXPECT_TRUE(Saved("filters"));
    EXPECT_TRUE(Restarted());
}

TEST_F(DeviceProperties, WithoutAPageTheRestartStillFollows)
{
    StartGraph();
    // The frame cannot be shown (no pages): nothing read back, still a
    // restart.
    m_camera->OnCommand(58629);
    // The hook was reached and declined, so the command did get as far as opening the page.
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(Dword("xres"), 0xFFFFFFFFu);
    EXPECT_TRUE(Restarted());
}

TEST_F(DeviceProperties, ThePreviewPinLeavesTheCaptureRunning)
{
    CCaptureGraph& graph = StartGraph();
    // The device has one video stream: no page, no stop, no restart.
    m_camera->OnCommand(58627);
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(graph.Running());
    EXPECT_FALSE(Restarted());
    EXPECT_TRUE(m_armed.empty());
}

TEST_F(DeviceProperties, CrossbarInputIsSelectedAndSaved)
{
    StartGraph();
    onPage = [](CDevicePropertyFrame& frame) {
        ASSERT_TRUE(frame.Choice());
        EXPECT_EQ(frame.Choice()->count(), 3);
        frame.Choice()->setCurrentIndex(1);
        // Apply commits the input, and the Cancel after it must not undo that: the device is still
        // on input 1 below.
        frame.Buttons()->button(QDialogButtonBox::Apply)->click();
        frame.Buttons()->button(QDialogButtonBox::Cancel)->click();
    };
    m_camera->OnCommand(58630);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].page, DevicePage::Input);
    EXPECT_EQ(m_kernel.Locked([&] { return m_kernel.Device(0).curInput; }), 1);
    const std::optional<DeviceState> saved = Saved("crossbar");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->input, 1);
    // The input page saves its own state file and leaves the one for the controls unwritten.
    EXPECT_FALSE(Saved("filters"));
}

TEST_F(DeviceProperties, SourcePageAndTunerAndCommandsWithoutCounterpart)
{
    CCaptureGraph& graph = StartGraph();
    onPage = [](CDevicePropertyFrame& frame) {
        // The same handler serves both openings. It acts only on the frame whose choice is named
        // "standard" and leaves the controls page untouched.
        if (frame.Choice() && frame.Choice()->objectName() == QLatin1String("standard")) {
            frame.Choice()->setCurrentIndex(frame.Choice()->findText(QStringLiteral("NTSC")));
            frame.Buttons()->button(QDialogButtonBox::Ok)->click();
        }
    };
    m_camera->OnCommand(58624);
    m_camera->OnCommand(58632);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].page, DevicePage::Controls);
    // Unlike the capture filter command, this one stops the stream for its page. The graph runs
    // again afterwards without a restart being armed, as the empty m_armed at the end confirms.
    EXPECT_FALSE(shown[0].streaming);
    EXPECT_TRUE(graph.Running());
    EXPECT_EQ(shown[1].page, DevicePage::Tuner);
    EXPECT_EQ(
        m_kernel.Locked([&] { return m_kernel.Device(0).curStandard; }), uint64_t(V4L2_STD_NTSC));
    // Cleared so that the empty folder at the end shows that none of the nine commands below saved
    // a state.
    QFile::remove(m_folder + QStringLiteral("/filters.dat"));

    for (unsigned id : {58625u, 58626u, 58631u, 58633u, 58634u, 58635u, 58636u, 58637u, 58638u}) {
        SCOPED_TRACE(id);
        m_camera->OnCommand(id);
        EXPECT_EQ(shown.size(), 2u);
        EXPECT_TRUE(graph.Running());
    }
    EXPECT_TRUE(m_armed.empty());
    EXPECT_TRUE(QDir(m_folder).entryList(QDir::Files).isEmpty());
}

TEST_F(DeviceProperties, VideoForWindowsCameraOpensTheDeviceItself)
{
    m_camera->Engine()->sourceType = kVideoForWindowsSource;
    // There is no capture graph in this test, so the device is reached through these calls, under
    // the name stored in vfwname.
    m_camera->m_hooks.v4l2 = m_io;
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\Cam"), QStringLiteral("Fake Camera"),
        QStringLiteral("vfwname"));
    onPage = [](CDevicePropertyFrame& frame) {
        if (frame.Choice())
            frame.Buttons()->button(QDialogButtonBox::Ok)->click();
    };
    m_camera->OnCommand(58623);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].page, DevicePage::Format);
    // OK was clicked without changing the choice, so the current width of 32 is written back.
    EXPECT_EQ(Dword("xres"), kW);
    EXPECT_TRUE(Restarted());
    m_armed.clear();
    m_camera->OnCommand(58624);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].page, DevicePage::Controls);
    EXPECT_TRUE(m_armed.empty());
    // The capture filter command opens nothing for this source type, so the count stays at 2.
    m_camera->OnCommand(58628);
    EXPECT_EQ(shown.size(), 2u);
}

TEST_F(DeviceProperties, FrameIsModalAtItsPlace)
{
    V4l2CaptureProvider provider(m_io);
    const auto devices = provider.Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    std::unique_ptr<ICaptureDevice> device = provider.Open(devices[0]);
    ASSERT_TRUE(device);
    QPoint at;
    bool modal = false;
    // The call below blocks in the dialog's own event loop, so the checks are queued first and run
    // from inside that loop. The captured locals outlive it.
    QTimer::singleShot(0, [&] {
        auto* frame = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(frame);
        modal = true;
        at = frame->pos();
        frame->reject();
    });
    // True means that the frame was shown, not that it was accepted: the timer rejects it.
    EXPECT_TRUE(ShowDevicePropertyFrame(*m_camera, DevicePage::Controls, *device));
    EXPECT_TRUE(modal);
    // FakeView has no window rectangle: 30, 30 from its origin.
    EXPECT_EQ(at, QPoint(30, 30));
}

} // namespace
} // namespace zk::test
