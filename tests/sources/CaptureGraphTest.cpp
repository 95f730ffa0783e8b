// The capture graph on a fake V4L2 kernel: device search, format steps,
// analogue standard, pictures of every format landing upright in a frame
// ring, and stopping.

#include "sources/CaptureGraph.h"
#include "tests/support/FakeV4l2Kernel.h"
#include "tests/support/WaitUntil.h"

#include "camera/FGCB.h"
#include "platform/clock/Clock.h"
#include "platform/media/V4l2CaptureDevice.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <atomic>
#include <map>

using namespace zk;
using zk::test::FakeV4l2Device;
using zk::test::FakeV4l2Format;
using zk::test::FakeV4l2Input;
using zk::test::FakeV4l2Kernel;

namespace capture_graph_cases {
namespace {

// Builds CCaptureGraph over a fake V4L2 kernel owned by the fixture and checks what comes out at
// the far end. A case registers a device, passes the fixture's callbacks to a graph through
// Services(), builds it and, where pictures matter, pushes frames that ffmpeg made from a
// four-colour picture. The graph hands its buffers to the grab callback, which counts them and
// writes them to the fixture's ring; a picture read back is reduced to four block colours. Cases
// that read a picture build first, then reset the ring, then push. The ffmpeg program must be on
// the search path.
constexpr int kW = 64;
constexpr int kH = 48;

// Four blocks: red top left, green top right, blue bottom left, white bottom
// right; as BGRX rows, top-down.
std::vector<uint8_t> FourColours(int w = kW, int h = kH)
{
    std::vector<uint8_t> bgrx(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool right = x >= w / 2;
            const bool bottom = y >= h / 2;
            uint8_t b = 0, g = 0, r = 0;
            if (!right && !bottom)
                r = 255;
            else if (right && !bottom)
                g = 255;
            else if (!right && bottom)
                b = 255;
            else
                r = g = b = 255;
            uint8_t* p = &bgrx[(size_t(y) * size_t(w) + size_t(x)) * 4];
            p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
        }
    }
    return bgrx;
}

// ffmpeg turns the BGRX picture into one frame of `args` (output options).
std::vector<uint8_t> Ffmpeg(const std::vector<uint8_t>& bgrx, int w, int h, const QStringList& args)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.raw"));
    const QString out = dir.filePath(QStringLiteral("out.bin"));
    QFile f(in);
    f.open(QIODevice::WriteOnly);
    f.write(reinterpret_cast<const char*>(bgrx.data()), qint64(bgrx.size()));
    f.close();
    QProcess p;
    // Raw video has no header, so the options ahead of -i must state pixel format and size. The
    // default of one output frame stands before `args`, and ffmpeg takes the last value of a
    // repeated option, so a caller can ask for more, as the MPEG-2 case does with 60.
    p.start(QStringLiteral("ffmpeg"),
        QStringList {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
            QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
            QStringLiteral("bgr0"), QStringLiteral("-s"), QStringLiteral("%1x%2").arg(w).arg(h),
            QStringLiteral("-i"), in, QStringLiteral("-frames:v"), QStringLiteral("1")}
            + args + QStringList {out});
    // waitForFinished also returns false when ffmpeg could not be started or is still running
    // after 30 seconds. The failure is recorded without ending the test, and the caller goes on
    // with an empty vector.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        ADD_FAILURE() << p.readAllStandardError().toStdString();
        return {};
    }
    QFile o(out);
    o.open(QIODevice::ReadOnly);
    const QByteArray bytes = o.readAll();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The picture must be kW by kH, since that is the size ffmpeg is told. One frame then has 64 * 48
// * 2 = 6144 bytes as yuyv422, 9216 as bgr24 and 4608 as nv12.
std::vector<uint8_t> Raw(const std::vector<uint8_t>& bgrx, const char* pixFmt)
{
    return Ffmpeg(bgrx, kW, kH,
        {QStringLiteral("-pix_fmt"), QString::fromLatin1(pixFmt), QStringLiteral("-f"),
            QStringLiteral("rawvideo")});
}

// Rows of `rowBytes` padded to `rowBytes + padding`.
std::vector<uint8_t> Pad(const std::vector<uint8_t>& frame, size_t rowBytes, size_t padding)
{
    std::vector<uint8_t> out;
    // Copies whole rows; a remainder shorter than `rowBytes` is left out. A yuyv422 frame with
    // 128-byte rows and 32 bytes of padding grows from 6144 to 48 * 160 = 7680 bytes.
    for (size_t at = 0; at + rowBytes <= frame.size(); at += rowBytes) {
        out.insert(
            out.end(), frame.begin() + ptrdiff_t(at), frame.begin() + ptrdiff_t(at + rowBytes));
        out.insert(out.end(), padding, 0xEE);
    }
    return out;
}

// The colour at the centre of each block of an upright image, as 0xRRGGBB
// rounded to full channels.
std::vector<uint32_t> Blocks(const QImage& image)
{
    std::vector<uint32_t> colours;
    for (const QPoint p : {QPoint(1, 1), QPoint(3, 1), QPoint(1, 3), QPoint(3, 3)}) {
        const QRgb c = image.pixel(p.x() * image.width() / 4, p.y() * image.height() / 4);
        // YUV conversion and lossy coding move a channel a little from 0 or 255, so 129 and above
        // count as full and the rest as none.
        const auto full = [](int v) { return v > 128 ? 255u : 0u; };
        colours.push_back(full(qRed(c)) << 16 | full(qGreen(c)) << 8 | full(qBlue(c)));
    }
    return colours;
}

// Same order as Blocks samples: top left, top right, bottom left, bottom right. An upside-down
// picture would read blue, white, red, green instead.
const std::vector<uint32_t> kUpright = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

class CaptureGraph : public ::testing::Test {
protected:
    void AddDevice(FakeV4l2Device device) { m_kernel.AddDevice(std::move(device)); }

    CaptureGraphServices Services()
    {
        CaptureGraphServices s;
        s.readDword = [this](const QString& name, uint32_t fallback) {
            const auto it = m_settings.find(name);
            return it == m_settings.end() ? fallback : it->second;
        };
        s.log = [this](const QString& text, int level) {
            std::lock_guard lock(m_logLock);
            m_log.push_back({text, level});
        };
        // Steps pile up over all builds of a test, so a check of one build has to look at the tail
        // of m_steps.
        s.setStartStep = [this](uint32_t step) { m_steps.push_back(step); };
        s.setInputText = [this](const QString& text) { m_inputText = text; };
        s.grab = [this](uint8_t* buffer, long length) {
            // Counted before the ring is written, so once WriteCount shows a frame, m_grabs
            // already includes it.
            ++m_grabs;
            m_ring.BufferCB(-1, buffer, length);
        };
        s.providers = {std::make_shared<V4l2CaptureProvider>(m_kernel.Io())};
        return s;
    }

    CCaptureGraph::Camera Camera(const char* name)
    {
        CCaptureGraph::Camera c;
        c.deviceName = QString::fromLatin1(name);
        c.intervalHns = 333333;
        return c;
    }
    // The fake camera with pan, tilt and zoom through the device's own
    // controls.
    CCaptureGraph::Camera PtzCamera()
    {
        CCaptureGraph::Camera c = Camera("Fake Camera");
        c.ptzEnabled = true;
        c.ptzProtocol = -1;
        return c;
    }

    // Builds, resets the ring as the start does, feeds `frame` and returns
    // the ring's picture.
    QImage OnePicture(CCaptureGraph& graph, const std::vector<uint8_t>& frame,
        QSize size = {kW, kH}, int node = 0)
    {
        // Known only after the build, which settles the format, so the graph has to be built
        // before this is called.
        m_ring.m_bSourceYuy2 = graph.State().yuy2;
        // EXPECT is used because gtest's ASSERT macros return without a value and do not compile
        // in a function that returns a QImage.
        EXPECT_TRUE(m_ring.Reset(size.width(), size.height(), 333333, 0));
        m_kernel.PushFrame(node, frame);
        EXPECT_TRUE(zk::test::WaitUntil([&] { return m_ring.WriteCount() >= 1; }, 5000));
        FrameView view;
        if (!m_ring.ReadFrame(&view, false))
            return {};
        return view.ToImage();
    }

    FakeV4l2Kernel m_kernel;
    // Must stay ahead of m_ring, which is constructed with its address and destroyed before it.
    TestClock m_clock;
    FGCB m_ring {&m_clock};
    std::map<QString, uint32_t> m_settings {
        {QStringLiteral("xres"), kW}, {QStringLiteral("yres"), kH}};
    std::mutex m_logLock;
    std::vector<std::pair<QString, int>> m_log;
    std::vector<uint32_t> m_steps;
    QString m_inputText;
    std::atomic<int> m_grabs {0};
};

FakeV4l2Device Webcam(std::vector<FakeV4l2Format> formats)
{
    FakeV4l2Device d;
    d.card = "Fake Camera";
    d.formats = std::move(formats);
    d.inputs = {{"Camera 1", V4L2_INPUT_TYPE_CAMERA, false}};
    return d;
}

} // namespace

TEST_F(CaptureGraph, DeviceSearchByNameAndPath)
{
    AddDevice(Webcam({{V4L2_PIX_FMT_YUYV, {{kW, kH}}}}));
    // With neither a name nor a usable path the result is 0x8000007B; when something was given but
    // no device matches, it is 0x8000048F. A braced identifier counts as no path: alone it gives
    // the first code, with the name "x" the second. A correct name does not make up for a wrong
    // path, as the row with /dev/video1 shows.
    const struct {
        const char* name;
        const char* path;
        HRESULT expect;
    } rows[] = {
        {"", "", HRESULT(0x8000007B)},
        {"Other Camera", "", HRESULT(0x8000048F)},
        {"Fake Camera", "/dev/video1", HRESULT(0x8000048F)},
        {"", "{543DAD91-B0F3-4561-B860-D22F935674EF}", HRESULT(0x8000007B)},
        {"x", "{543DAD91-B0F3-4561-B860-D22F935674EF}", HRESULT(0x8000048F)},
        {"Fake Camera", "", S_OK},
        {"", "/dev/video0", S_OK},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + "|" + row.path);
        CCaptureGraph graph(Services());
        CCaptureGraph::Camera c = Camera(row.name);
        c.devicePath = QString::fromLatin1(row.path);
        QSize size;
        EXPECT_EQ(graph.BuildCaptureGraph(c, false, size), row.expect);
        EXPECT_EQ(graph.Running(), row.expect == S_OK);
    }
}

TEST_F(CaptureGraph, FixedSizeDeviceFailsUntilTheSizeIsAccepted)
{
    FakeV4l2Device d = Webcam({{V4L2_PIX_FMT_YUYV, {{1280, 720}}}});
    AddDevice(std::move(d));
    m_settings[QStringLiteral("xres")] = 640;
    m_settings[QStringLiteral("yres")] = 480;
    // The refusal is tried twice to show that a failed build neither makes the next one succeed
    // nor blocks the accepted build after it. Refused, `size` holds the requested 640x480;
    // accepted, it holds the device's 1280x720.
    for (const bool accept : {false, false, true}) {
        CCaptureGraph graph(Services());
        QSize size;
        const HRESULT hr = graph.BuildCaptureGraph(Camera("Fake Camera"), accept, size);
        EXPECT_EQ(hr, accept ? S_OK : E_FAIL);
        EXPECT_EQ(size, accept ? QSize(1280, 720) : QSize(640, 480));
    }
    // The steps of a complete build, in order.
    EXPECT_EQ(std::vector<uint32_t>(m_steps.end() - 11, m_steps.end()),
        (std::vector<uint32_t> {1000, 1001, 1002, 1003, 1004, 1005, 1007, 1008, 1009, 1010, 1019}));
}

TEST_F(CaptureGraph, VideoStandardsAndTheAnalogueInputs)
{
    FakeV4l2Device d = Webcam({{V4L2_PIX_FMT_YUYV, {{kW, kH}}}});
    d.inputs
        = {{"Tuner", V4L2_INPUT_TYPE_TUNER, true}, {"Composite", 2, true}, {"SVideo", 2, true}};
    AddDevice(std::move(d));
    // VidStd is a selector and not the V4L2 mask: 4 sets V4L2_STD_PAL_B and 20 sets
    // V4L2_STD_PAL_Nc. The value 21 sets nothing and logs one line, while 0 sets nothing and stays
    // silent.
    const struct {
        uint32_t vidStd;
        std::vector<uint64_t> set;
        size_t logLines;
    } rows[] = {{4, {V4L2_STD_PAL_B}, 0}, {20, {V4L2_STD_PAL_Nc}, 0}, {21, {}, 1}, {0, {}, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.vidStd);
        m_settings[QStringLiteral("VidStd")] = row.vidStd;
        // The device outlives each graph, so its record of standards is emptied for every row;
        // otherwise the row for 20 would also find the PAL_B of the first.
        m_kernel.Locked([&] { return std::exchange(m_kernel.Device(0).standardsSet, {}); });
        m_log.clear();
        CCaptureGraph graph(Services());
        CCaptureGraph::Camera c = Camera("Fake Camera");
        c.inputPort = 2;
        QSize size;
        ASSERT_EQ(graph.BuildCaptureGraph(c, false, size), S_OK);
        EXPECT_EQ(m_kernel.Locked([&] { return m_kernel.Device(0).standardsSet; }), row.set);
        EXPECT_EQ(m_log.size(), row.logLines);
        EXPECT_EQ(m_inputText, QStringLiteral("Video Tuner;Video Composite;Video SVideo;"));
        EXPECT_EQ(m_kernel.Locked([&] { return m_kernel.Device(0).curInput; }), 2);
        EXPECT_EQ(graph.State().pageFlags, 0x280u);
    }
}

TEST_F(CaptureGraph, EveryFormatLandsUprightInTheRing)
{
    const std::vector<uint8_t> pattern = FourColours();
    // A padded row gives the same number twice, once to widen the frame and once as the device's
    // rowPadding, and the two must agree: yuyv rows are 128 + 32 = 160 bytes, bgr24 rows 192 + 8 =
    // 200.
    const struct {
        const char* name;
        uint32_t fourcc;
        uint32_t padding;
        std::vector<uint8_t> frame;
    } rows[] = {
        {"yuyv", V4L2_PIX_FMT_YUYV, 0, Raw(pattern, "yuyv422")},
        {"yuyv padded", V4L2_PIX_FMT_YUYV, 32, Pad(Raw(pattern, "yuyv422"), kW * 2, 32)},
        {"bgr24", V4L2_PIX_FMT_BGR24, 0, Raw(pattern, "bgr24")},
        {"bgr24 padded", V4L2_PIX_FMT_BGR24, 8, Pad(Raw(pattern, "bgr24"), kW * 3, 8)},
        {"bgr0", V4L2_PIX_FMT_XBGR32, 0, Raw(pattern, "bgr0")},
        {"nv12", V4L2_PIX_FMT_NV12, 0, Raw(pattern, "nv12")},
        {"mjpeg", V4L2_PIX_FMT_MJPEG, 0,
            Ffmpeg(pattern, kW, kH,
                {QStringLiteral("-pix_fmt"), QStringLiteral("yuvj422p"), QStringLiteral("-c:v"),
                    QStringLiteral("mjpeg"), QStringLiteral("-f"), QStringLiteral("mjpeg")})},
    };
    int node = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeV4l2Device d = Webcam({{row.fourcc, {{kW, kH}}}});
        d.rowPadding = row.padding;
        // Devices of earlier rows stay in the kernel, so each needs its own node and card name for
        // the search and the pushed frame to reach the right one.
        d.node = node;
        d.card = row.name;
        AddDevice(std::move(d));
        CCaptureGraph graph(Services());
        QSize size;
        ASSERT_EQ(graph.BuildCaptureGraph(Camera(row.name), false, size), S_OK);
        const QImage picture = OnePicture(graph, row.frame, {kW, kH}, node++);
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(Blocks(picture), kUpright);
        graph.StopCaptureGraph();
    }
}

TEST_F(CaptureGraph, ShortRawFramesAreDropped)
{
    AddDevice(Webcam({{V4L2_PIX_FMT_BGR24, {{kW, kH}}}}));
    CCaptureGraph graph(Services());
    QSize size;
    ASSERT_EQ(graph.BuildCaptureGraph(Camera("Fake Camera"), false, size), S_OK);
    m_ring.Reset(kW, kH, 333333, 0);
    std::vector<uint8_t> full = Raw(FourColours(), "bgr24");
    // A whole frame is 64 * 48 * 3 = 9216 bytes. The first push is one byte short, the second has
    // 100 bytes, and the whole one goes last so that the count is read after the others have had
    // their turn.
    m_kernel.PushFrame(0, std::vector<uint8_t>(full.begin(), full.end() - 1));
    m_kernel.PushFrame(0, std::vector<uint8_t>(full.begin(), full.begin() + 100));
    m_kernel.PushFrame(0, full);
    ASSERT_TRUE(zk::test::WaitUntil([&] { return m_ring.WriteCount() >= 1; }, 5000));
    EXPECT_EQ(m_grabs.load(), 1);
}

TEST_F(CaptureGraph, UnconvertibleFormatWantsItsGuid)
{
    const uint32_t h264 = V4L2_PIX_FMT_H264;
    AddDevice(Webcam({{h264, {{kW, kH}}}}));
    CCaptureGraph graph(Services());
    QSize size;
    EXPECT_LT(graph.BuildCaptureGraph(Camera("Fake Camera"), false, size), 0);
    ASSERT_FALSE(m_log.empty());
    // The GUID's first group is the fourcc read as a little-endian number: H, 2, 6, 4 are 48, 32,
    // 36, 34 in hex, giving 34363248. The rest is the fixed tail of fourcc media subtypes.
    EXPECT_EQ(
        m_log.back(), std::pair(QStringLiteral("Wants {34363248-0000-0010-8000-00AA00389B71}"), 2));
    EXPECT_FALSE(graph.HasCaptureFilter());
}

TEST_F(CaptureGraph, DvIsDecodedAtTheResolutionXresAsks)
{
    const std::vector<uint8_t> dv = Ffmpeg(FourColours(720, 480), 720, 480,
        {QStringLiteral("-pix_fmt"), QStringLiteral("yuv411p"), QStringLiteral("-c:v"),
            QStringLiteral("dvvideo"), QStringLiteral("-f"), QStringLiteral("dv")});
    // An NTSC DV frame of this kind has 120000 bytes whatever it shows, so another size means
    // ffmpeg made something else.
    ASSERT_EQ(dv.size(), 120000u);
    AddDevice(Webcam({{V4L2_PIX_FMT_DV, {{720, 480}}, {}, false, 333667}}));
    // Widths of 720, 360 and 180 select the full, half and quarter picture: 720x480, 360x240 and
    // 180x120. A width that is none of these, here 100, gives the full picture.
    const struct {
        uint32_t xres;
        QSize picture;
    } rows[] = {{720, {720, 480}}, {360, {360, 240}}, {180, {180, 120}}, {100, {720, 480}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.xres);
        m_settings[QStringLiteral("xres")] = row.xres;
        m_settings[QStringLiteral("yres")] = uint32_t(row.picture.height());
        CCaptureGraph graph(Services());
        QSize size;
        ASSERT_EQ(graph.BuildCaptureGraph(Camera("Fake Camera"), false, size), S_OK);
        EXPECT_TRUE(graph.State().dv);
        const QImage picture = OnePicture(graph, dv, row.picture);
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(Blocks(picture), kUpright);
        graph.StopCaptureGraph();
    }
}

TEST_F(CaptureGraph, StopWhileStreamingCallsNothingBackAfter)
{
    AddDevice(Webcam({{V4L2_PIX_FMT_YUYV, {{kW, kH}}}}));
    m_kernel.SetFeed(0, {Raw(FourColours(), "yuyv422")});
    for (int round = 0; round < 3; ++round) {
        auto graph = std::make_unique<CCaptureGraph>(Services());
        QSize size;
        ASSERT_EQ(graph->BuildCaptureGraph(Camera("Fake Camera"), false, size), S_OK);
        ASSERT_TRUE(zk::test::WaitUntil([&] { return m_grabs.load() > 5; }, 5000));
        EXPECT_EQ(graph->StopCaptureGraph(), S_OK);
        // Read after the stop has returned: a callback arriving later, during destruction or the
        // 20 ms after it, would raise the count and fail the check.
        const int after = m_grabs.load();
        graph.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(m_grabs.load(), after);
        m_grabs = 0;
    }
}

TEST_F(CaptureGraph, CameraControlRangesForPtz)
{
    FakeV4l2Device d = Webcam({{V4L2_PIX_FMT_YUYV, {{kW, kH}}}});
    d.controls = {{V4L2_CID_PAN_ABSOLUTE, -36000, 36000, 3600, 0, 0},
        {V4L2_CID_TILT_ABSOLUTE, -18000, 18000, 1, 0, 0},
        {V4L2_CID_ZOOM_ABSOLUTE, 0, 1000, 1, 0, 50}};
    // Pan is listed above but reported missing, so its -36000 to 36000 is not used and the graph
    // shows -100 to 100 in steps of 5. Tilt keeps its minimum, but its step of 1 becomes 5. Zoom
    // keeps its maximum of 1000, and its 50 comes back as 100.
    d.missingControls = {V4L2_CID_PAN_ABSOLUTE};
    AddDevice(std::move(d));
    CCaptureGraph graph(Services());
    CCaptureGraph::Camera c = PtzCamera();
    QSize size;
    ASSERT_EQ(graph.BuildCaptureGraph(c, false, size), S_OK);
    const auto& cc = graph.State().cameraControl;
    EXPECT_EQ(cc.pan.minimum, -100);
    EXPECT_EQ(cc.pan.maximum, 100);
    EXPECT_EQ(cc.pan.step, 5);
    EXPECT_EQ(cc.tilt.minimum, -18000);
    EXPECT_EQ(cc.tilt.step, 5);
    EXPECT_EQ(cc.zoom.current, 100);
    EXPECT_EQ(cc.zoom.maximum, 1000);
}

TEST_F(CaptureGraph, DeviceAudioIsStartedAndNormalised)
{
    AddDevice(Webcam({{V4L2_PIX_FMT_YUYV, {{kW, kH}}}}));
    const struct {
        HRESULT seam;
        uint32_t force48;
        HRESULT build;
        uint32_t rate;
    } rows[] = {{E_FAIL, 0, E_FAIL, 0}, {S_OK, 0, S_OK, 22050}, {S_OK, 1, S_OK, 48000}};
    for (const auto& row : rows) {
        m_settings[QStringLiteral("force48")] = row.force48;
        CaptureGraphServices s = Services();
        QString asked;
        s.startDeviceAudio = [&](const QString& path, WAVEFORMATEX& format) {
            asked = path;
            // Tag 3, two channels, 22050 Hz, 16 bits, with the derived fields left at zero. The
            // graph has to turn the tag into 1 and compute the rest: a block of 2 * 16 / 8 = 4
            // bytes, and 22050 * 4 = 88200 bytes a second, or 48000 * 4 = 192000 with force48 set.
            format = {3, 2, 22050, 0, 0, 16, 0};
            return row.seam;
        };
        CCaptureGraph graph(std::move(s));
        CCaptureGraph::Camera c = Camera("Fake Camera");
        c.audio = true;
        c.audioType = 0;
        QSize size;
        EXPECT_EQ(graph.BuildCaptureGraph(c, false, size), row.build);
        EXPECT_EQ(asked, QStringLiteral("/dev/video0"));
        if (row.build == S_OK) {
            const WAVEFORMATEX& f = graph.State().audioFormat;
            EXPECT_EQ(f.wFormatTag, 1);
            EXPECT_EQ(f.nSamplesPerSec, row.rate);
            EXPECT_EQ(f.nBlockAlign, 4);
            EXPECT_EQ(f.nAvgBytesPerSec, row.rate * 4);
            EXPECT_EQ(f.cbSize, 18);
        }
    }
}

TEST_F(CaptureGraph, CameraControlMovesInTheDevicesUnits)
{
    FakeV4l2Device d = Webcam({{V4L2_PIX_FMT_YUYV, {{kW, kH}}}});
    d.controls = {{V4L2_CID_PAN_ABSOLUTE, -36000, 36000, 3600, 0, 0},
        {V4L2_CID_PAN_RELATIVE, -4800, 4800, 1, 0, 0}, {V4L2_CID_ZOOM_ABSOLUTE, 0, 1000, 1, 0, 0}};
    AddDevice(std::move(d));
    CCaptureGraph graph(Services());
    CCaptureGraph::Camera c = PtzCamera();
    QSize size;
    ASSERT_EQ(graph.BuildCaptureGraph(c, false, size), S_OK);
    IAMCameraControl* control = graph.CameraControl();
    ASSERT_NE(control, nullptr);
    long min = 0, max = 0, step = 0, def = 0, caps = 0, value = 0, flags = 0;
    EXPECT_EQ(control->GetRange(kCameraControlPan, &min, &max, &step, &def, &caps), S_OK);
    EXPECT_EQ(caps, kCameraControlFlagsManual | kCameraControlFlagsRelative);
    EXPECT_EQ(control->Set(kCameraControlPan, 7200, 2), S_OK);
    EXPECT_EQ(control->Get(kCameraControlPan, &value, &flags), S_OK);
    EXPECT_EQ(value, 7200);
    // 0x12 is the manual flag 2 plus 0x10 for a relative move. The value 100 is no multiple of
    // pan's absolute step of 3600 but lies within the relative range of 4800. The same call on
    // tilt fails because the device lists no such control.
    EXPECT_EQ(control->Set(kCameraControlPan, 100, 0x12), S_OK);
    EXPECT_EQ(control->Set(kCameraControlTilt, 100, 0x12), E_FAIL);
    EXPECT_EQ(control->Set(kCameraControlZoom, 2000, 2), E_FAIL); // outside its range
    EXPECT_EQ(control->Set(kCameraControlZoom, 500, 2), S_OK);
    EXPECT_EQ(control->GetRange(kCameraControlTilt, &min, &max, &step, &def, &caps), E_FAIL);
}

TEST_F(CaptureGraph, Mpeg2ProgramStreamIsDemuxedAndDecoded)
{
    std::vector<uint8_t> frames;
    for (int i = 0; i < 60; ++i) {
        const std::vector<uint8_t> one = FourColours();
        frames.insert(frames.end(), one.begin(), one.end());
    }
    // The minimum rate keeps the stream large; a still picture would otherwise shrink to very
    // little and miss the size check below. The later -frames:v overrides the single frame set in
    // Ffmpeg.
    const std::vector<uint8_t> ps = Ffmpeg(frames, kW, kH,
        {QStringLiteral("-frames:v"), QStringLiteral("60"), QStringLiteral("-c:v"),
            QStringLiteral("mpeg2video"), QStringLiteral("-b:v"), QStringLiteral("4M"),
            QStringLiteral("-minrate"), QStringLiteral("4M"), QStringLiteral("-maxrate"),
            QStringLiteral("4M"), QStringLiteral("-bufsize"), QStringLiteral("1835k"),
            QStringLiteral("-f"), QStringLiteral("vob")});
    ASSERT_GT(ps.size(), 150000u);
    AddDevice(Webcam({{V4L2_PIX_FMT_MPEG, {{kW, kH}}}}));
    CCaptureGraph graph(Services());
    QSize size;
    ASSERT_EQ(graph.BuildCaptureGraph(Camera("Fake Camera"), false, size), S_OK);
    EXPECT_TRUE(graph.State().mpeg2);
    m_ring.m_bSourceYuy2 = false;
    ASSERT_TRUE(m_ring.Reset(kW, kH, 333333, 0));
    // The encoder's stream arrives in pieces that ignore its packets.
    for (size_t at = 0; at < ps.size(); at += 8000)
        m_kernel.PushFrame(0,
            std::vector<uint8_t>(ps.begin() + ptrdiff_t(at),
                ps.begin() + ptrdiff_t(std::min(ps.size(), at + 8000))));
    ASSERT_TRUE(zk::test::WaitUntil([&] { return m_ring.WriteCount() >= 1; }, 5000));
    FrameView view;
    ASSERT_TRUE(m_ring.ReadFrame(&view, false));
    EXPECT_EQ(Blocks(view.ToImage()), kUpright);
}

} // namespace capture_graph_cases
