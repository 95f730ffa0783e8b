// The frame ring: sizing, the conversion of every picture length, pacing on
// the test clock, the rate warning and throttle, shared-device routing, the
// read side and snapshots, decoded pictures and the channel callback.
#include "camera/FGCB.h"
#include "camera/PixelHelpers.h"
#include "remote/LiveFrame.h"
#include "tests/camera/CameraFixture.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TestPaths.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <QFile>

#include <algorithm>
#include <future>
#include <random>
#include <vector>

namespace zk::test {
namespace {

constexpr uint32_t k5Fps = 2000000;

QByteArray LoadFixture(const char* name)
{
    QFile file(SourcePath(QStringLiteral("tests/fixtures/frames/")) + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

uint8_t Clamp(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

// The conversion formula, written out again for the expected pixels.
std::array<uint8_t, 4> Yuv(int y, int u, int v)
{
    const int l = 74 * (y - 16) + 32;
    return {Clamp((l + 129 * (u - 128)) >> 6), Clamp((l - 25 * (u - 128) - 52 * (v - 128)) >> 6),
        Clamp((l + 102 * (v - 128)) >> 6), Clamp(l >> 6)};
}

// Pixel x of row `row` of a top-down YUY2 picture `width` pixels wide.
std::array<uint8_t, 4> Yuy2Pixel(const QByteArray& src, int width, int row, int x)
{
    const auto* g = reinterpret_cast<const uint8_t*>(src.constData()) + row * width * 2 + (x / 2) * 4;
    return Yuv(g[(x % 2) * 2], g[1], g[3]);
}

std::vector<LogRecord> LogLines(const QString& prefix)
{
    std::vector<LogRecord> lines;
    for (const LogRecord& r : CopyLogRecords()) {
        if (QString::fromUtf16(r.text).startsWith(prefix))
            lines.push_back(r);
    }
    return lines;
}

struct FakeCrossbar : CCrossbarRouting {
    HRESULT SetInputIndex(int index) override
    {
        inputs.push_back(index);
        return S_OK;
    }
    std::vector<int> inputs;
};

class FrameRing : public CameraFixture {
protected:
    FrameRing() { m_camera = MakeCamera(QStringLiteral("door"), QStringLiteral("Door")); }

    FGCB& Ring(CCameraWnd* camera = nullptr)
    {
        return (camera ? camera : m_camera)->Engine()->frameRing;
    }
    void SetFlags(bool mirror, bool flip)
    {
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door"), QStringLiteral("fliph"), mirror);
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door"), QStringLiteral("flipv"), flip);
    }
    static void Push(FGCB& ring, QByteArray& picture)
    {
        EXPECT_EQ(ring.BufferCB(-1, reinterpret_cast<uint8_t*>(picture.data()), long(picture.size())), 0);
    }
    static QByteArray Uniform(int bytes, char value) { return QByteArray(bytes, value); }

    CCameraWnd* m_camera = nullptr;
};

TEST_F(FrameRing, SizeFollowsTheIntervalAndPreTriggerSlots)
{
    struct Case {
        uint32_t interval;
        int extra;
        int size;
    } const cases[] = {
        {2000000, 0, 5},
        {333333, 0, 15},
        {333333, 90, 100},
        {1000000, 0, 5},
        {909090, 0, 5},
        {833333, 0, 6},
        {769230, 3, 9},
        {0, 0, 5},
        {9999, 2, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        ASSERT_TRUE(Ring().Reset(64, 48, c.interval, c.extra));
        EXPECT_EQ(Ring().RingSize(), c.size);
        EXPECT_EQ(Ring().Interval(), c.interval < 10000 ? k5Fps : c.interval);
        EXPECT_FALSE(Ring().m_bStop);
        const BITMAPINFOHEADER f = Ring().Format();
        EXPECT_EQ(f.biWidth, 64);
        EXPECT_EQ(f.biHeight, 48);
        EXPECT_EQ(f.biBitCount, 32);
        EXPECT_EQ(f.biSizeImage, 64u * 48 * 4);
    }
    // The bad interval was logged once, at the first occurrence.
    EXPECT_EQ(LogLines(QStringLiteral("Frame interval")).size(), 1u);
}

TEST_F(FrameRing, StoppedOrUnallocatedRingIgnoresPictures)
{
    QByteArray picture = Uniform(16 * 8 * 4, 7);
    Push(Ring(), picture);
    EXPECT_EQ(Ring().Frames(), 0u);

    ASSERT_TRUE(Ring().Reset(16, 8, k5Fps, 0));
    Ring().m_bStop = true;
    Push(Ring(), picture);
    EXPECT_EQ(Ring().Frames(), 0u);
    EXPECT_EQ(Ring().WriteCount(), 0);

    int calls = 0;
    Ring().m_failSlotAllocation = [&](int slot) {
        ++calls;
        return slot == 3;
    };
    EXPECT_FALSE(Ring().Reset(16, 8, k5Fps, 0));
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(Ring().m_bStop);
    EXPECT_EQ(Ring().RingSize(), 0);
    Push(Ring(), picture);
    EXPECT_EQ(Ring().Frames(), 0u);
    EXPECT_FALSE(Ring().ReadFrame(nullptr, false));
    EXPECT_FALSE(Ring().PeekLastRead(nullptr));
    EXPECT_TRUE(Ring().GrabBitmap().isNull());

    Ring().m_failSlotAllocation = nullptr;
    ASSERT_TRUE(Ring().Reset(16, 8, k5Fps, 0));
    Push(Ring(), picture);
    EXPECT_EQ(Ring().WriteCount(), 1);
    EXPECT_TRUE(Ring().Reset());
    EXPECT_TRUE(Ring().m_bStop);
    Push(Ring(), picture);
    EXPECT_EQ(Ring().WriteCount(), 0);
}

// Every buffer length the ring converts, flipped and mirrored, against the
// formulas on ffmpeg's test pattern.
TEST_F(FrameRing, ConvertsEachPictureLength)
{
    enum Kind { Yuy2Full, Yuy2Tall, Yuy2Half, Rgb32, Rgb32Half, Rgb32ThreeQuarter, Rgb24 };
    struct Case {
        const char* fixture;
        Kind kind;
        int width, height; // of the ring
        int srcWidth; // of the picture
        bool yuy2;
        bool flipApplies;
    } const cases[] = {
        {"yuy2_24x12.raw", Yuy2Full, 24, 12, 24, true, true},
        {"yuy2_24x24.raw", Yuy2Tall, 24, 12, 24, true, false},
        {"yuy2_48x24.raw", Yuy2Half, 24, 12, 48, true, false},
        {"yuy2_640x480.raw", Yuy2Half, 320, 240, 640, true, false},
        {"bgra_24x12.raw", Rgb32, 24, 12, 24, false, true},
        {"bgra_320x240.raw", Rgb32, 320, 240, 320, false, true},
        {"bgra_48x24.raw", Rgb32Half, 24, 12, 48, false, false},
        {"bgra_32x16.raw", Rgb32ThreeQuarter, 24, 12, 32, false, false},
        {"bgr24_24x12.raw", Rgb24, 24, 12, 24, false, true},
    };
    for (const Case& c : cases) {
        for (int flags = 0; flags < 4; ++flags) {
            const bool mirror = flags & 1;
            const bool flip = flags & 2;
            SCOPED_TRACE(testing::Message() << c.fixture << " mirror " << mirror << " flip " << flip);
            SetFlags(mirror, flip);
            Ring().m_bSourceYuy2 = c.yuy2;
            ASSERT_TRUE(Ring().Reset(c.width, c.height, k5Fps, 0));
            QByteArray src = LoadFixture(c.fixture);
            const QByteArray original = src;
            Push(Ring(), src);
            EXPECT_EQ(src, original) << "the source buffer is never written";
            FrameView frame;
            ASSERT_TRUE(Ring().ReadFrame(&frame, true));
            const auto* s = reinterpret_cast<const uint8_t*>(src.constData());
            const int w = c.width;
            const int h = c.height;
            int mismatches = 0;
            for (int r = 0; r < h; ++r) {
                // Row `r` of the slot counts from the bottom of the picture.
                const int row = (flip && c.flipApplies) ? h - 1 - r : r;
                for (int x = 0; x < w; ++x) {
                    const int sx = mirror ? w - 1 - x : x;
                    std::array<uint8_t, 4> want {};
                    int bytes = 4;
                    switch (c.kind) {
                    case Yuy2Full: // top-down: the slot's first row is the last
                        want = Yuy2Pixel(src, w, h - 1 - row, sx);
                        break;
                    case Yuy2Tall:
                        want = Yuy2Pixel(src, w, 2 * (h - 1 - r), sx);
                        break;
                    case Yuy2Half:
                        want = Yuy2Pixel(src, 2 * w, 2 * (h - 1 - r), (sx / 2) * 4 + sx % 2);
                        break;
                    case Rgb32:
                        std::memcpy(want.data(), s + (row * w + sx) * 4, 4);
                        break;
                    case Rgb32Half:
                        bytes = 3;
                        for (int k = 0; k < 3; ++k) {
                            const int sw = 2 * w;
                            const uint8_t* p = s + (2 * r * sw + 2 * sx) * 4 + k;
                            want[size_t(k)] = uint8_t((p[0] + p[4] + p[sw * 4] + p[sw * 4 + 4]) / 4);
                        }
                        break;
                    case Rgb32ThreeQuarter: {
                        const int sw = 4 * w / 3;
                        const int sh = 4 * h / 3;
                        const int px = (2 * sx + 1) * sw / (2 * w);
                        const int py = (2 * r + 1) * sh / (2 * h);
                        std::memcpy(want.data(), s + (py * c.srcWidth + px) * 4, 4);
                        break;
                    }
                    case Rgb24:
                        bytes = 3;
                        std::memcpy(want.data(), s + (row * w + sx) * 3, 3);
                        break;
                    }
                    const uint8_t* got = frame.pixels + (r * w + x) * 4;
                    if (std::memcmp(got, want.data(), size_t(bytes)) != 0 && ++mismatches <= 3) {
                        ADD_FAILURE() << "pixel " << x << "," << r << " got " << int(got[0]) << " "
                                      << int(got[1]) << " " << int(got[2]) << " want "
                                      << int(want[0]) << " " << int(want[1]) << " " << int(want[2]);
                    }
                }
            }
            EXPECT_EQ(mismatches, 0);
        }
    }
    EXPECT_TRUE(LogLines(QStringLiteral("Unexpected picture length")).empty());
}

// ffmpeg's own conversion of the same YUY2 frame, within rounding: catches
// swapped channels and upside-down rows.
TEST_F(FrameRing, Yuy2MatchesFfmpegUpright)
{
    SetFlags(false, false);
    Ring().m_bSourceYuy2 = true;
    ASSERT_TRUE(Ring().Reset(64, 48, k5Fps, 0));
    QByteArray src = LoadFixture("yuy2_64x48.raw");
    const QByteArray reference = LoadFixture("yuy2_64x48_ffmpeg_bgra.raw");
    ASSERT_EQ(reference.size(), 64 * 48 * 4);
    Push(Ring(), src);
    FrameView frame;
    ASSERT_TRUE(Ring().ReadFrame(&frame, true));
    const QImage image = frame.ToImage();
    ASSERT_FALSE(image.isNull());
    int worst = 0;
    for (int y = 0; y < 48; ++y) {
        const auto* got = image.constScanLine(y);
        const auto* want = reinterpret_cast<const uint8_t*>(reference.constData()) + y * 64 * 4;
        for (int i = 0; i < 64 * 4; ++i) {
            if (i % 4 != 3)
                worst = std::max(worst, std::abs(int(got[i]) - int(want[i])));
        }
    }
    EXPECT_LE(worst, 3);
}

TEST_F(FrameRing, UnexpectedLengthKeepsTheSlotAndLogsOncePerReset)
{
    SetFlags(false, false);
    Ring().m_bSourceYuy2 = false;
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    const int bytes = 8 * 4 * 4;
    // Fill every slot with 0x11, consuming as we go.
    for (int i = 0; i < 5; ++i) {
        QByteArray picture = Uniform(bytes, 0x11);
        Push(Ring(), picture);
        ASSERT_TRUE(Ring().ReadFrame(nullptr, false));
        m_clock.Advance(200);
    }
    for (int i = 0; i < 2; ++i) {
        QByteArray odd = Uniform(bytes - 1, 0x22);
        Push(Ring(), odd);
        m_clock.Advance(200);
    }
    FrameView frame;
    ASSERT_TRUE(Ring().ReadFrame(&frame, false));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(frame.pixels), bytes), Uniform(bytes, 0x11));
    const auto lines = LogLines(QStringLiteral("Unexpected picture length"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(QString::fromUtf16(lines[0].text), QStringLiteral("Unexpected picture length 127 for 8x4"));
    EXPECT_EQ(QString::fromUtf16(lines[0].source), QStringLiteral("Door"));
    EXPECT_EQ(lines[0].level, 1);

    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    QByteArray odd = Uniform(bytes + 1, 0x22);
    Push(Ring(), odd);
    EXPECT_EQ(LogLines(QStringLiteral("Unexpected picture length")).size(), 2u);
}

TEST_F(FrameRing, PacingKeepsOneInFiveAndSkipsForwardAfterAStall)
{
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    const uint64_t start = m_clock.NowMs();
    QByteArray picture = Uniform(8 * 4 * 4, 1);
    int64_t committed = 0;
    uint64_t lastStamp = 0;
    for (int i = 0; i < 250; ++i) {
        Push(Ring(), picture);
        FrameView frame;
        while (Ring().ReadFrame(&frame, false)) {
            const uint64_t elapsed = m_clock.NowMs() - start;
            EXPECT_LT(frame.timeMs, elapsed + 400) << "a stamp two intervals ahead";
            if (committed > 0) {
                EXPECT_EQ(frame.timeMs, lastStamp + 200);
            }
            lastStamp = frame.timeMs;
            ++committed;
        }
        m_clock.Advance(40);
    }
    // 10 s of pictures at 25/s; every fifth kept once the schedule leads by
    // two intervals (a few at the start).
    EXPECT_GE(committed, 50);
    EXPECT_LE(committed, 53);
    EXPECT_EQ(Ring().Frames(), 250u);
    EXPECT_EQ(int64_t(Ring().Dropped()), 250 - committed);
    EXPECT_EQ(Ring().StreamStartMs(), start);

    // A stall of 10 s: the next picture is taken at once, and the schedule
    // lands within max(2 intervals, 1.5 s) of the clock.
    m_clock.Advance(10000);
    Push(Ring(), picture);
    FrameView frame;
    ASSERT_TRUE(Ring().ReadFrame(&frame, false));
    const uint64_t elapsed = m_clock.NowMs() - start;
    EXPECT_LE(frame.timeMs, elapsed);
    EXPECT_LE(elapsed - frame.timeMs, 1500u);
    EXPECT_EQ((frame.timeMs - lastStamp) % 200, 0u);
}

// A camera sending fewer pictures than its setting says (10 a second at
// the dialogs' 30): once it has shown itself slower, its pictures are stamped
// no more than two intervals behind their arrival, so their stamps span the
// time they took to come; a burst after a stall of a camera at its rate keeps
// its places on the schedule.
TEST_F(FrameRing, SlowCameraStampsFollowArrivalsAndBurstsKeepTheSchedule)
{
    constexpr uint32_t k30Fps = 333333;
    const struct {
        const char* name;
        int gapMs; // between pictures
    } cases[] = {{"10 fps", 100}, {"5 fps", 200}, {"25 fps", 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Ring().Reset(8, 4, k30Fps, 0));
        const uint64_t start = m_clock.NowMs();
        QByteArray picture = Uniform(8 * 4 * 4, 1);
        std::vector<uint64_t> stamps;
        std::vector<uint64_t> arrivals;
        for (int i = 0; i < 60; ++i) {
            Push(Ring(), picture);
            FrameView frame;
            while (Ring().ReadFrame(&frame, false)) {
                stamps.push_back(frame.timeMs);
                arrivals.push_back(m_clock.NowMs() - start);
            }
            m_clock.Advance(uint64_t(c.gapMs));
        }
        ASSERT_EQ(stamps.size(), 60u) << "pictures dropped";
        for (size_t i = 1; i < stamps.size(); ++i)
            EXPECT_GT(stamps[i], stamps[i - 1]) << i;
        EXPECT_LE(stamps.back(), arrivals.back());
        EXPECT_LE(arrivals.back() - stamps.back(), 67u);
        EXPECT_GE(stamps.back() - stamps.front(), arrivals.back() - arrivals.front() - 67);
    }

    // At its rate: a stall of 1 s, then the pictures held back come at once;
    // every one is kept, one interval after the other.
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    QByteArray picture = Uniform(8 * 4 * 4, 1);
    std::vector<uint64_t> stamps;
    const auto take = [&] {
        FrameView frame;
        while (Ring().ReadFrame(&frame, false))
            stamps.push_back(frame.timeMs);
    };
    for (int i = 0; i < 10; ++i) {
        Push(Ring(), picture);
        take();
        m_clock.Advance(i % 2 ? 250 : 150);
    }
    m_clock.Advance(1000);
    for (int i = 0; i < 5; ++i) {
        Push(Ring(), picture);
        take();
    }
    ASSERT_EQ(stamps.size(), 15u);
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_EQ(stamps[i] - stamps[i - 1], 200u) << i;
}

TEST_F(FrameRing, FullRingDropsTheNewestPicture)
{
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    ASSERT_EQ(Ring().RingSize(), 5);
    for (int i = 0; i < 5; ++i) {
        QByteArray picture = Uniform(8 * 4 * 4, char(i));
        Push(Ring(), picture);
        m_clock.Advance(200);
    }
    EXPECT_EQ(Ring().WriteCount(), 4);
    EXPECT_EQ(Ring().Frames(), 5u);
    EXPECT_EQ(Ring().Dropped(), 0);
    // A compressed picture for the full ring is dropped the same way, and
    // not decoded anywhere first.
    int fills = 0;
    const SlotFill fill = [&fills](uint8_t*, ptrdiff_t, bool) {
        ++fills;
        return true;
    };
    EXPECT_EQ(Ring().DecodeIntoSlot(8 * 4 * 4, fill), SlotFillResult::Handled);
    EXPECT_EQ(fills, 0);
    EXPECT_EQ(Ring().WriteCount(), 4);
    EXPECT_EQ(Ring().Frames(), 6u);
    EXPECT_EQ(Ring().Dropped(), 0);
    // The four waiting frames are the first four pictures, in order.
    for (int i = 0; i < 4; ++i) {
        FrameView frame;
        ASSERT_TRUE(Ring().ReadFrame(&frame, false));
        EXPECT_EQ(frame.pixels[0], i);
        EXPECT_EQ(frame.timeMs, uint64_t(i) * 200);
    }
    EXPECT_FALSE(Ring().ReadFrame(nullptr, false));
}

// A network camera delivering 25 pictures a second at 5 fps is told once; from
// then on JPEG pictures slow a polling connection's reading; a streamed
// connection and decoded pictures are never slowed.
TEST_F(FrameRing, RateWarningAndThrottle)
{
    struct Case {
        const char* camera;
        int type;
        bool warns;
    } const cases[] = {{"door", 4, true}, {"local", 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        ClearLog();
        CCameraWnd* camera = c.type == 4 ? m_camera : MakeCamera(QString::fromLatin1(c.camera));
        camera->Engine()->sourceType = c.type;
        FGCB& ring = Ring(camera);
        ASSERT_TRUE(ring.Reset(16, 16, k5Fps, 0));
        QByteArray picture = Uniform(16 * 16 * 4, 3);
        for (int i = 0; i < 400; ++i) {
            Push(ring, picture);
            while (ring.ReadFrame(nullptr, false)) { }
            m_clock.Advance(40);
        }
        const auto lines = LogLines(QStringLiteral("Camera fps is actually"));
        EXPECT_EQ(ring.Warned(), c.warns);
        ASSERT_EQ(lines.size(), c.warns ? 1u : 0u);
        if (c.warns) {
            EXPECT_EQ(lines[0].level, 1);
            EXPECT_EQ(QString::fromUtf16(lines[0].source), QStringLiteral("Door"));
            const double rate = QString::fromUtf16(lines[0].text).mid(22).toDouble();
            EXPECT_GT(rate, 22.0);
            EXPECT_LT(rate, 27.0);
        }
    }

    // Warned network camera: only a connection that polls picture by picture
    // is slowed. A stream (Motion JPEG, Windows Media) goes on at the
    // camera's rate: a reader that slept would leave the pictures queued in
    // its socket, ever later.
    m_camera->Engine()->sourceType = 4;
    QByteArray picture = Uniform(16 * 16 * 4, 3);
    zk::test::FakeCamera pollingCamera;
    zk::test::StepClock pollingClock;
    const auto script = std::make_shared<zk::test::HttpScript>();
    XServerServices services;
    services.camera = &pollingCamera;
    services.clock = &pollingClock;
    services.makeHttp = [script] { return std::make_unique<zk::test::FakeHttp>(script); };
    zk::test::SetCameraText("ip", QStringLiteral("10.1.2.3"));
    zk::test::SetCameraNumber("ip_device", 0);
    CXServer polling(services);
    polling.Connect();
    ASSERT_TRUE(polling.Polling());
    CXServer stream;
    ASSERT_FALSE(stream.Polling());
    struct Reader {
        const char* what;
        CXServer* connection;
        bool windowsMedia;
        bool slowed;
    } const readers[]
        = {{"polls", &polling, false, true}, {"Motion JPEG stream", &stream, false, false},
            {"Windows Media stream", &stream, true, false}};
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.what);
        Ring().m_pVideoConnection = r.connection;
        r.connection->m_bReadingWindowsMedia = r.windowsMedia;
        for (int i = 0; i < 3; ++i) {
            auto pushed = std::async(std::launch::async, [&] { Push(Ring(), picture); });
            if (r.slowed) {
                ASSERT_TRUE(m_clock.WaitForSleepers(1));
                m_clock.Advance(132);
                EXPECT_EQ(
                    pushed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
                m_clock.Advance(1);
            }
            ASSERT_EQ(pushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_EQ(m_clock.Sleepers(), 0u);
            while (Ring().ReadFrame(nullptr, false)) { }
            m_clock.Advance(66);
        }
        r.connection->m_bReadingWindowsMedia = false;
    }
    polling.Disconnect();
    EXPECT_FALSE(polling.Polling());

    // Decoded pictures never sleep.
    ASSERT_TRUE(Ring().CreateScaler(AV_PIX_FMT_YUV420P));
    AVFrame* decoded = av_frame_alloc();
    decoded->format = AV_PIX_FMT_YUV420P;
    decoded->width = 16;
    decoded->height = 16;
    ASSERT_EQ(av_frame_get_buffer(decoded, 0), 0);
    for (int i = 0; i < 10; ++i) {
        auto put = std::async(std::launch::async, [&] { Ring().PutDecodedPicture(decoded); });
        EXPECT_EQ(put.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(m_clock.Sleepers(), 0u);
        m_clock.Advance(40);
    }
    av_frame_free(&decoded);
    Ring().m_pVideoConnection = nullptr;
}

// Decoded pictures land upright in the bottom-up slot; stopped, full and
// early ones are dropped before any conversion and counted as pushed ones are.
TEST_F(FrameRing, DecodedPictures)
{
    SetFlags(false, false);
    ASSERT_TRUE(Ring().Reset(16, 8, k5Fps, 0));
    AVFrame* decoded = av_frame_alloc();
    decoded->format = AV_PIX_FMT_YUV420P;
    decoded->width = 16;
    decoded->height = 8;
    ASSERT_EQ(av_frame_get_buffer(decoded, 0), 0);
    // Top half white, bottom half black, no colour.
    for (int y = 0; y < 8; ++y)
        std::memset(decoded->data[0] + y * decoded->linesize[0], y < 4 ? 235 : 16, 16);
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < 4; ++y)
            std::memset(decoded->data[p] + y * decoded->linesize[p], 128, 8);
    }

    Ring().PutDecodedPicture(decoded);
    EXPECT_EQ(Ring().Frames(), 0u) << "no scaler yet";
    ASSERT_TRUE(Ring().CreateScaler(AV_PIX_FMT_YUV420P));
    Ring().PutDecodedPicture(decoded);
    ASSERT_EQ(Ring().WriteCount(), 1);
    FrameView frame;
    ASSERT_TRUE(Ring().ReadFrame(&frame, true));
    const QImage image = frame.ToImage();
    EXPECT_GT(qGray(image.pixel(8, 0)), 240);
    EXPECT_LT(qGray(image.pixel(8, 7)), 15);

    // At the same instant the second is still in time (one interval ahead),
    // the next two are early: counted as offered and dropped.
    Ring().PutDecodedPicture(decoded);
    Ring().PutDecodedPicture(decoded);
    Ring().PutDecodedPicture(decoded);
    EXPECT_EQ(Ring().Frames(), 4u);
    EXPECT_EQ(Ring().Dropped(), 2);
    EXPECT_EQ(Ring().WriteCount(), 2);
    EXPECT_EQ(Ring().Bytes(), 4u * 16 * 8 * 4);

    // A picture of another size is never converted.
    decoded->width = 8;
    m_clock.Advance(600);
    const int64_t before = Ring().WriteCount();
    Ring().PutDecodedPicture(decoded);
    EXPECT_EQ(Ring().WriteCount(), before);
    av_frame_free(&decoded);
}

// A camera's start runs its connection before it makes the ring: the
// conversion the connection asks for then is made by the Reset that sizes the
// ring (and by each later one), so its decoded pictures land; the stopping
// Reset forgets it, and a ring never asked for one drops them as before.
TEST_F(FrameRing, AConversionAskedForBeforeTheRingIsMadeWithIt)
{
    AVFrame* decoded = av_frame_alloc();
    decoded->format = AV_PIX_FMT_YUV420P;
    decoded->width = 16;
    decoded->height = 8;
    ASSERT_EQ(av_frame_get_buffer(decoded, 0), 0);
    for (int p = 0; p < 3; ++p)
        std::memset(decoded->data[p], 128, size_t(decoded->linesize[p]) * (p == 0 ? 8 : 4));

    EXPECT_FALSE(Ring().CreateScaler(AV_PIX_FMT_YUV420P)) << "no ring yet";
    ASSERT_TRUE(Ring().Reset(16, 8, k5Fps, 0));
    Ring().PutDecodedPicture(decoded);
    EXPECT_EQ(Ring().WriteCount(), 1);
    // A new size (the camera restarted at its stream's) keeps it.
    decoded->width = 8;
    ASSERT_TRUE(Ring().Reset(8, 8, k5Fps, 0));
    Ring().PutDecodedPicture(decoded);
    EXPECT_EQ(Ring().WriteCount(), 1);

    EXPECT_TRUE(Ring().Reset());
    ASSERT_TRUE(Ring().Reset(8, 8, k5Fps, 0));
    Ring().PutDecodedPicture(decoded);
    EXPECT_EQ(Ring().WriteCount(), 0) << "the stop forgot the conversion";
    av_frame_free(&decoded);
}

TEST_F(FrameRing, SharedDeviceRoutesToTheLiveInputAndSwitchesTheCrossbar)
{
    CCameraWnd* cameras[3] = {m_camera, MakeCamera(QStringLiteral("c1")), MakeCamera(QStringLiteral("c2"))};
    FakeCrossbar crossbar;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Ring(cameras[i]).Reset(8, 4, k5Fps, 0));
        Ring(cameras[i]).m_inputChannel = i;
    }
    m_camera->m_members = {cameras[0], cameras[1], cameras[2]};
    Ring().m_pCrossbar = &crossbar;

    struct Step {
        int live;
        int committer;
        int next;
    } const steps[] = {{1, 1, 2}, {2, 2, 0}, {0, 0, 1}};
    int64_t writes[3] = {0, 0, 0};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.live);
        Ring().m_groupInput = s.live;
        QByteArray picture = Uniform(8 * 4 * 4, char(s.live + 1));
        Push(Ring(), picture);
        ++writes[s.committer];
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Ring(cameras[i]).WriteCount(), writes[i]) << "camera " << i;
        ASSERT_FALSE(crossbar.inputs.empty());
        EXPECT_EQ(crossbar.inputs.back(), s.next);
        EXPECT_EQ(Ring().m_groupInput, s.next);
        m_clock.Advance(200);
    }
    FrameView frame;
    ASSERT_TRUE(Ring(cameras[2]).ReadFrame(&frame, true));
    EXPECT_EQ(frame.pixels[0], 3);

    // A group lock held elsewhere past its bound: the picture is dropped and
    // counted.
    ASSERT_TRUE(m_camera->m_memberListSemaphore.Acquire(0));
    const uint32_t offered = Ring().Frames();
    QByteArray picture = Uniform(8 * 4 * 4, 9);
    auto pushed = std::async(std::launch::async, [&] { Push(Ring(), picture); });
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    m_clock.Advance(1000);
    ASSERT_EQ(pushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    m_camera->m_memberListSemaphore.Release();
    EXPECT_EQ(Ring().Frames(), offered + 1);
    m_camera->m_members = {m_camera};
}

TEST_F(FrameRing, ChannelCallbackFindsTheCameraOfTheChannel)
{
    CCameraWnd* other = MakeCamera(QStringLiteral("c1"));
    CCameraWnd* wrongDevice = MakeCamera(QStringLiteral("c2"));
    for (CCameraWnd* c : {m_camera, other, wrongDevice}) {
        ASSERT_TRUE(Ring(c).Reset(8, 4, k5Fps, 0));
        Ring(c).m_deviceName = QStringLiteral("card");
    }
    Ring(other).m_inputChannel = 1;
    Ring(wrongDevice).m_deviceName = QStringLiteral("other card");
    Ring(wrongDevice).m_inputChannel = 1;
    m_app.m_pMainWnd = &m_frame;

    QByteArray picture = Uniform(8 * 4 * 4, 0);
    picture[0] = 1;
    EXPECT_EQ(m_camera->m_channelCallback.BufferCB(-1, reinterpret_cast<uint8_t*>(picture.data()), picture.size()), 0);
    EXPECT_EQ(Ring(other).WriteCount(), 1);
    EXPECT_EQ(Ring().WriteCount(), 0);
    EXPECT_EQ(Ring(wrongDevice).WriteCount(), 0);
}

TEST_F(FrameRing, ReadPeekAndConsume)
{
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    EXPECT_TRUE(Ring().GrabBitmap().isNull()) << "before the first frame";
    FrameView frame;
    EXPECT_FALSE(Ring().ReadFrame(&frame, true));
    EXPECT_FALSE(Ring().PeekLastRead(&frame)) << "slot 0 may be in the making";
    for (int i = 0; i < 2; ++i) {
        QByteArray picture = Uniform(8 * 4 * 4, char(10 + i));
        Push(Ring(), picture);
        m_clock.Advance(200);
    }
    FrameView a;
    FrameView b;
    ASSERT_TRUE(Ring().ReadFrame(&a, true));
    ASSERT_TRUE(Ring().ReadFrame(&b, true));
    EXPECT_EQ(a.slot, b.slot);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_EQ(a.pixels[0], 10);
    EXPECT_EQ(Ring().ReadCount(), 0);
    ASSERT_TRUE(Ring().ReadFrame(nullptr, false));
    ASSERT_TRUE(Ring().ReadFrame(&a, true));
    EXPECT_EQ(a.pixels[0], 11);
    EXPECT_EQ(a.timeMs, 200u);
    ASSERT_TRUE(Ring().PeekLastRead(&b));
    EXPECT_EQ(b.pixels[0], 10);

    // A view keeps its slot memory across a reset.
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    EXPECT_EQ(a.pixels[0], 11);
}

TEST_F(FrameRing, GrabBitmapIsAnUprightCopy)
{
    SetFlags(false, false);
    ASSERT_TRUE(Ring().Reset(4, 2, k5Fps, 0));
    QByteArray picture(4 * 2 * 4, 0);
    // Bottom-up: the first row is the bottom one; blue there, red on top.
    for (int x = 0; x < 4; ++x) {
        picture[x * 4] = char(0xFF);
        picture[16 + x * 4 + 2] = char(0xFF);
    }
    Push(Ring(), picture);
    EXPECT_TRUE(Ring().GrabBitmap().isNull() == false);
    ASSERT_TRUE(Ring().ReadFrame(nullptr, false));
    const QImage image = Ring().GrabBitmap();
    ASSERT_EQ(image.format(), QImage::Format_RGB32);
    EXPECT_EQ(image.pixel(0, 0), qRgb(255, 0, 0));
    EXPECT_EQ(image.pixel(3, 1), qRgb(0, 0, 255));
    Ring().m_bStop = true;
    EXPECT_TRUE(Ring().GrabBitmap().isNull());
}

TEST_F(FrameRing, RewindNeverReachesAReusedSlot)
{
    struct Case {
        const char* name;
        int extra; // ring size is extra + 5
        int consumedFirst; // written and read
        int waiting; // then written and left unread
        int64_t readAfter;
    } const cases[] = {
        {"nothing read", 10, 0, 3, 0},
        {"one read", 10, 1, 0, 1},
        {"caught up", 10, 8, 0, 1},
        {"more read than extra", 3, 10, 0, 8},
        {"lagging reader", 10, 12, 10, 8},
        {"lagging reader, room left", 10, 12, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, c.extra));
        const int64_t written = c.consumedFirst + c.waiting;
        for (int64_t i = 0; i < written; ++i) {
            QByteArray picture = Uniform(8 * 4 * 4, char(i));
            Push(Ring(), picture);
            if (i < c.consumedFirst) {
                ASSERT_TRUE(Ring().ReadFrame(nullptr, false));
            }
            m_clock.Advance(200);
        }
        ASSERT_EQ(Ring().WriteCount(), written);
        Ring().RewindPreTrigger();
        EXPECT_EQ(Ring().ReadCount(), c.readAfter);
        // Every frame read back is the picture written with that count.
        for (int64_t n = c.readAfter; n < written; ++n) {
            FrameView frame;
            ASSERT_TRUE(Ring().ReadFrame(&frame, false));
            EXPECT_EQ(frame.pixels[0], uint8_t(n));
            EXPECT_EQ(frame.timeMs, uint64_t(n) * 200);
        }
    }
}

TEST_F(FrameRing, SnapshotIsTheNextPictureOrNothing)
{
    SetFlags(false, false);
    ASSERT_TRUE(Ring().Reset(4, 2, k5Fps, 0));
    auto snapshot = std::async(std::launch::async, [&] { return Ring().RequestSnapshot(); });
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    QByteArray picture(4 * 2 * 4, 0);
    for (int x = 0; x < 4; ++x)
        picture[16 + x * 4 + 1] = char(0xFF); // green on top
    Push(Ring(), picture);
    ASSERT_EQ(snapshot.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const QImage image = snapshot.get();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixel(1, 0), qRgb(0, 255, 0));
    EXPECT_EQ(image.pixel(1, 1), qRgb(0, 0, 0));

    auto none = std::async(std::launch::async, [&] { return Ring().RequestSnapshot(); });
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    m_clock.Advance(3999);
    EXPECT_EQ(none.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    m_clock.Advance(1);
    ASSERT_EQ(none.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(none.get().isNull());
}

TEST_F(FrameRing, PullSourcesFillTheNextDueSlot)
{
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    FrameView slot = Ring().NextWriteSlot();
    ASSERT_TRUE(slot);
    std::memset(slot.pixels, 5, slot.Bytes());
    Ring().CommitPulledFrame(slot);
    EXPECT_FALSE(slot);
    EXPECT_EQ(Ring().WriteCount(), 1);
    // The count of intervals is rounded: a second picture is due at once,
    // the third one interval later.
    slot = Ring().NextWriteSlot();
    ASSERT_TRUE(slot);
    Ring().CommitPulledFrame(slot);
    m_clock.Advance(199);
    EXPECT_FALSE(Ring().NextWriteSlot());
    m_clock.Advance(1);
    slot = Ring().NextWriteSlot();
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot.timeMs, 200u);
    // A reset in between: the commit is refused, the new ring untouched.
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    Ring().CommitPulledFrame(slot);
    EXPECT_EQ(Ring().WriteCount(), 0);
    // One slot always stays free for the writer.
    for (int i = 0; i < 6; ++i) {
        FrameView next = Ring().NextWriteSlot();
        if (next)
            Ring().CommitPulledFrame(next);
        m_clock.Advance(200);
    }
    EXPECT_EQ(Ring().WriteCount(), 4);
}

// A slot lent to a live frame stays as it is for the frame: whoever changes
// it next (a writer refilling it, the camera thread drawing into it, a reset)
// first copies it for a frame that still lives, and for none that has gone.
TEST_F(FrameRing, ALentSlotIsCopiedOnlyForAFrameThatStillLives)
{
    enum class Change { Pushed, Decoded, Pulled, DrawnInto, Reset };
    struct Case {
        const char* name;
        Change change;
        bool frameLives;
    } const cases[] = {
        {"refilled by a pushed picture", Change::Pushed, true},
        {"refilled by a pushed picture, frame gone", Change::Pushed, false},
        {"refilled by a decoder", Change::Decoded, true},
        {"refilled by a decoder, frame gone", Change::Decoded, false},
        {"refilled by a pull source", Change::Pulled, true},
        {"drawn into", Change::DrawnInto, true},
        {"drawn into, frame gone", Change::DrawnInto, false},
        {"ring reset", Change::Reset, true},
        {"ring reset, frame gone", Change::Reset, false},
    };
    constexpr int w = 8, h = 4, bytes = w * h * 4;
    auto pool = std::make_shared<zk::live::FrameBufferPool>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Ring().Reset(w, h, k5Fps, 0));
        QByteArray picture = Uniform(bytes, 10);
        Push(Ring(), picture);
        FrameView view;
        ASSERT_TRUE(Ring().ReadFrame(&view, true));
        const std::shared_ptr<zk::live::LentPixels> lease = Ring().Lend(view, pool);
        ASSERT_NE(lease, nullptr);
        auto frame = std::make_shared<const zk::live::Frame>(w, h, 0, lease, nullptr, 85);
        ASSERT_TRUE(Ring().ReadFrame(nullptr, false));
        EXPECT_FALSE(lease->Copied()) << "nobody asked for the pixels";
        if (!c.frameLives)
            frame.reset();

        // Each refill goes round the ring once, every picture read, until
        // the lent slot is written again.
        for (int n = 1; n <= Ring().RingSize() && c.change <= Change::Pulled; ++n) {
            m_clock.Advance(200);
            if (c.change == Change::Pushed) {
                QByteArray next = Uniform(bytes, char(20 + n));
                Push(Ring(), next);
            } else if (c.change == Change::Decoded) {
                ASSERT_EQ(Ring().DecodeIntoSlot(bytes,
                              [n](uint8_t* rows, ptrdiff_t pitch, bool) {
                                  std::memset(rows, 20 + n, size_t(pitch) * h);
                                  return true;
                              }),
                    SlotFillResult::Handled);
            } else {
                FrameView slot = Ring().NextWriteSlot();
                ASSERT_TRUE(slot);
                std::memset(slot.pixels, 20 + n, slot.Bytes());
                Ring().CommitPulledFrame(slot);
            }
            ASSERT_TRUE(Ring().ReadFrame(nullptr, false));
        }
        if (c.change == Change::DrawnInto) {
            ASSERT_TRUE(Ring().PeekLastRead(&view));
            Ring().Reclaim(view);
            std::memset(view.pixels, 99, view.Bytes());
        } else if (c.change == Change::Reset) {
            ASSERT_TRUE(Ring().Reset(w, h, k5Fps, 0));
        } else {
            ASSERT_TRUE(Ring().PeekLastRead(&view));
            EXPECT_EQ(view.pixels[0], 20 + Ring().RingSize()) << "the lent slot was refilled";
        }

        EXPECT_EQ(lease->Copied(), c.frameLives);
        if (frame) {
            const uint8_t* pixels = frame->Pixels();
            ASSERT_NE(pixels, nullptr);
            EXPECT_EQ(std::count(pixels, pixels + bytes, 10), bytes) << "the picture it was lent";
        }
    }
}

// A slot keeps the picture's own JPEG only while it is the picture: not once
// the ring turns or mirrors it, and not in a slot a pull source filled.
TEST_F(FrameRing, TheOwnJpegStaysOnlyWithAnUnchangedPicture)
{
    const auto source = [] {
        auto made = std::make_shared<zk::jpeg::SourceJpeg>();
        made->bytes = {0xFF, 0xD8, 0xFF, 0xD9};
        made->quality = 70;
        return zk::jpeg::SourceJpegPtr(made);
    };
    const auto fill = [](uint8_t* rows, ptrdiff_t pitch, bool) {
        std::memset(rows, 7, size_t(pitch) * 4);
        return true;
    };
    struct Case {
        bool mirror, flip, kept;
    };
    for (const Case& c :
        {Case {false, false, true}, Case {true, false, false}, Case {false, true, false}}) {
        SCOPED_TRACE(testing::Message() << "mirror " << c.mirror << " flip " << c.flip);
        SetFlags(c.mirror, c.flip);
        ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
        ASSERT_EQ(Ring().DecodeIntoSlot(8 * 4 * 4, fill, source), SlotFillResult::Handled);
        FrameView frame;
        ASSERT_TRUE(Ring().ReadFrame(&frame, false));
        EXPECT_EQ(bool(frame.source), c.kept);
    }

    // The same slot refilled by a pull source no longer has it.
    SetFlags(false, false);
    ASSERT_TRUE(Ring().Reset(8, 4, k5Fps, 0));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(Ring().DecodeIntoSlot(8 * 4 * 4, fill, source), SlotFillResult::Handled);
        ASSERT_TRUE(Ring().ReadFrame(nullptr, false));
        m_clock.Advance(200);
    }
    FrameView pulled = Ring().NextWriteSlot();
    ASSERT_TRUE(pulled);
    Ring().CommitPulledFrame(pulled);
    FrameView frame;
    ASSERT_TRUE(Ring().ReadFrame(&frame, false));
    EXPECT_EQ(frame.slot, 0);
    EXPECT_FALSE(frame.source);
}

// The SIMD conversions equal the portable one for every pair of U and V, with
// luma spread over its whole range (the extremes included), and on a row
// whose length leaves a tail past the vector width.
TEST(FrameRingPixels, Yuy2SimdMatchesPortable)
{
    std::vector<pixels::Yuy2Path> paths;
    for (pixels::Yuy2Path path : {pixels::Yuy2Path::Sse2, pixels::Yuy2Path::Avx2}) {
        if (pixels::Yuy2PathAvailable(path))
            paths.push_back(path);
    }
    ASSERT_FALSE(paths.empty()) << "no SIMD path on this processor";
    constexpr int kGroups = 65536 + 3;
    // Twice as many groups as pairs converted: the half-width form reads
    // every second one.
    std::vector<uint8_t> src(size_t(kGroups) * 4 * 2);
    std::vector<uint8_t> fast(size_t(kGroups) * 8);
    std::vector<uint8_t> slow(fast.size());
    const int lumaSteps[][2] = {{0, 255}, {37, 101}, {255, 0}, {211, 59}};
    for (const auto& step : lumaSteps) {
        for (int half = 0; half < 2; ++half) {
            for (size_t k = 0; k < src.size() / 4; ++k) {
                // With `half`, only even groups are read: spread U and V over them.
                const size_t n = half ? k / 2 : k;
                uint8_t* g = &src[k * 4];
                g[0] = uint8_t(n * size_t(step[0]) + size_t(step[1]));
                g[1] = uint8_t(n);
                g[2] = uint8_t(n * size_t(step[1]) + size_t(step[0]));
                g[3] = uint8_t(n >> 8);
            }
            pixels::ConvertYuy2With(pixels::Yuy2Path::Portable, slow.data(), 0, src.data(), 0, kGroups, 1, half);
            for (pixels::Yuy2Path path : paths) {
                std::fill(fast.begin(), fast.end(), 0);
                pixels::ConvertYuy2With(path, fast.data(), 0, src.data(), 0, kGroups, 1, half);
                ASSERT_EQ(fast, slow) << "path " << int(path) << " half " << half << " luma step " << step[0];
            }
        }
    }
}

TEST(FrameRingPixels, HelpersCoverEveryPixel)
{
    // Odd widths: nothing is left behind.
    for (int width : {1, 3, 5, 7}) {
        std::vector<uint8_t> rgb24(size_t(width) * 3 * 2);
        for (size_t i = 0; i < rgb24.size(); ++i)
            rgb24[i] = uint8_t(i + 1);
        std::vector<uint8_t> out(size_t(width) * 4 * 2, 0);
        pixels::ConvertRgb24ToRgb32(out.data(), width * 4, rgb24.data(), width * 3, width, 2);
        for (int p = 0; p < width * 2; ++p) {
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(out[size_t(p) * 4 + size_t(c)], rgb24[size_t(p) * 3 + size_t(c)]);
        }
        std::vector<uint8_t> copy(size_t(width) * 4 + 3, 0);
        std::vector<uint8_t> from(copy.size(), 0xAB);
        pixels::CopyQwords(copy.data(), from.data(), copy.size());
        EXPECT_EQ(copy, from);
    }
    // Box averages, vector part and tail: every byte truncated.
    std::mt19937 random(7);
    for (int width : {1, 4, 7, 13}) {
        std::vector<uint8_t> top(size_t(width) * 8);
        std::vector<uint8_t> bottom(top.size());
        for (size_t i = 0; i < top.size(); ++i) {
            top[i] = uint8_t(random());
            bottom[i] = uint8_t(random());
        }
        std::vector<uint8_t> out(size_t(width) * 4);
        pixels::AverageRgb32Boxes(out.data(), top.data(), bottom.data(), width);
        for (size_t i = 0; i < out.size(); ++i) {
            const size_t p = (i / 4) * 8 + i % 4;
            EXPECT_EQ(out[i], (top[p] + top[p + 4] + bottom[p] + bottom[p + 4]) / 4) << width << " " << i;
        }
    }
    uint8_t px[8] = {0, 1, 2, 3, 0xF0, 0xF1, 0xF2, 0xF3};
    pixels::InvertPixels(px, 2, 1, 8);
    EXPECT_EQ(px[0], 0xFF);
    EXPECT_EQ(px[7], 0x0C);
    pixels::MirrorRows(px, 2, 1, 8);
    EXPECT_EQ(px[0], 0x0F);
    EXPECT_EQ(px[4], 0xFF);

    // Planar 4:2:0 gives the same pixels as the packed form.
    const uint8_t y0[2] = {50, 200};
    const uint8_t y1[2] = {90, 16};
    const uint8_t u[1] = {60};
    const uint8_t v[1] = {220};
    uint8_t d0[8];
    uint8_t d1[8];
    pixels::ConvertPlanarYuvToRgb32(d0, d1, y0, y1, u, v, 1);
    const uint8_t pair0[4] = {50, 60, 200, 220};
    const uint8_t pair1[4] = {90, 60, 16, 220};
    uint8_t e0[8];
    uint8_t e1[8];
    pixels::Yuy2PairToRgb32(pair0, e0);
    pixels::Yuy2PairToRgb32(pair1, e1);
    EXPECT_EQ(std::memcmp(d0, e0, 8), 0);
    EXPECT_EQ(std::memcmp(d1, e1, 8), 0);
}

TEST(FrameRingHistory, StaysEmpty)
{
    FGCB ring;
    EXPECT_FALSE(ring.TakeHistoryFlag());
    EXPECT_FALSE(ring.GetHistoryEntry(0, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ring.WriteHistoryAvi(QStringLiteral("/nonexistent/x.avi")), E_FAIL);
}

} // namespace
} // namespace zk::test
