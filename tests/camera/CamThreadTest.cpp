// The camera thread's round on the test clock: presentation waits and frame
// counting, pacing against the ring, de-interlacing, audio levels, display,
// web clients, HLS and webcast, posting, the blob rectangle, signal loss and
// the real thread's stop.
#include "tests/camera/CamThreadFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <future>
#include <thread>

namespace zk::test {
namespace {

// A frame stamped ahead that comes right after the frame before is waited
// for once (until it is due, but no longer than half an interval, at least
// 10 ms, after the frame before; at most 500 ms) and then
// counted like every other frame.
TEST_F(CamThreadRound, EarlyFramesWaitOnceAndAreCounted)
{
    struct Row {
        uint32_t aheadMs; // the camera interval: the second frame's lead
        std::optional<uint32_t> wait;
    };
    const Row rows[] = {{0, {}}, {9, {}}, {10, {}}, {50, 25}, {600, 300}, {1000, 500}};
    auto loop = MakeLoop();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.aheadMs);
        ASSERT_TRUE(Ring().Reset(16, 8, std::max<uint32_t>(row.aheadMs, 1) * 10000, 0));
        Push(1); // stamped 0
        ASSERT_TRUE(loop->Round());
        if (row.aheadMs != 0)
            Push(2); // stamped one interval ahead
        m_earlyWaits.clear();
        Engine().showErrors = 1;
        const uint32_t frames = Slot().framesProcessed;
        const uint32_t counter = Slot().frameTimeCounter;
        ASSERT_TRUE(loop->Round());
        const uint64_t now = m_clock.NowMs();
        if (row.wait)
            EXPECT_EQ(m_earlyWaits, std::vector<uint32_t> {*row.wait});
        else
            EXPECT_TRUE(m_earlyWaits.empty());
        if (row.aheadMs == 0)
            continue; // the first frame was counted in the round before
        EXPECT_EQ(Slot().framesProcessed, frames + 1);
        EXPECT_EQ(Slot().frameTimeCounter, counter + 1);
        EXPECT_EQ(Slot().frameTimes[counter % kFrameTimeRingSize], uint32_t(now));
        EXPECT_EQ(loop->LastFrameMs(), now);
        EXPECT_EQ(Engine().showErrors.load(), 0u);
        EXPECT_EQ(Ring().ReadCount(), Ring().WriteCount());
    }
}

// The hold of a frame stamped ahead: until it is due, but not past an
// half an interval (at least 10 ms) after the frame before; none under
// 10 ms; at most 500 ms.
TEST(CamThreadEarlyFrames, HeldUntilDueOrSpacedFromTheOneBefore)
{
    struct Row {
        const char* name;
        uint64_t frameMs, streamNowMs, sinceLastMs, intervalMs;
        uint32_t wait;
    };
    const Row rows[] = {
        {"steady lead of 20 ms, one interval after the frame before", 1000, 980, 66, 66, 0},
        {"the same lead sooner after the frame before", 1000, 980, 20, 66, 13},
        {"the same lead half an interval after the frame before", 1000, 980, 40, 66, 0},
        {"crowding in right after the frame before", 1066, 1000, 0, 66, 33},
        {"due within the spacing", 1030, 1000, 0, 66, 30},
        {"late", 900, 1000, 0, 66, 0},
        {"9 ms ahead", 1009, 1000, 0, 66, 0},
        {"spacing leaves under 10 ms", 1040, 1000, 25, 66, 0},
        {"three times faster than its setting, two of its pictures after the one before", 1300,
            1000, 133, 200, 0},
        {"the same camera's pictures crowding in after a stall", 1300, 1000, 20, 200, 80},
        {"an interval of 10 ms has no spacing", 1010, 1000, 0, 10, 0},
        {"slow camera: at most 500 ms", 2000, 0, 0, 2000, 500},
        {"slow camera, a quarter interval after the frame before", 2000, 500, 500, 2000, 500},
        {"slow camera, spacing nearly over", 2000, 800, 800, 2000, 200},
        {"slow camera after half an interval", 2000, 1000, 1000, 2000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(EarlyFrameWaitMs(row.frameMs, row.streamNowMs, row.sinceLastMs, row.intervalMs), row.wait);
    }
}

// A camera whose first picture came late has every later picture stamped
// ahead of its arrival by as much (the ring's schedule starts at the first):
// those are taken as they come, each in the round after its arrival.
TEST_F(CamThreadRound, PicturesAheadOfTheScheduleByASteadyLeadAreNotHeld)
{
    ASSERT_TRUE(Ring().Reset(16, 8, 666666, 0));
    auto loop = MakeLoop();
    Push(1); // the schedule starts here: stamped 0
    ASSERT_TRUE(loop->Round());
    // Each later picture comes 20 ms before its stamp, one interval apart.
    m_clock.Advance(46);
    for (int i = 2; i <= 30; ++i) {
        SCOPED_TRACE(i);
        const uint32_t frames = Slot().framesProcessed;
        const uint64_t arrived = m_clock.NowMs();
        Push(uint8_t(i));
        ASSERT_TRUE(loop->Round());
        EXPECT_EQ(Slot().framesProcessed, frames + 1);
        EXPECT_EQ(loop->LastFrameMs(), arrived);
        m_clock.Advance(i % 3 == 0 ? 67 : 66);
    }
    EXPECT_TRUE(m_earlyWaits.empty()) << m_earlyWaits.size() << " waits, the first " << m_earlyWaits[0] << " ms";
}

// 25 pictures/s into a 5 frames/s camera for 60 s: every frame the ring
// accepts is counted and analysed, and the last-frame clock keeps up.
TEST_F(CamThreadRound, PacedCameraCountsEveryFrame)
{
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    uint64_t nextPicture = m_clock.NowMs();
    const uint64_t end = nextPicture + 60000;
    m_idleAdvance = [&](uint32_t ms) {
        const uint64_t now = m_clock.NowMs();
        return uint32_t(std::min<uint64_t>(ms, nextPicture > now ? nextPicture - now : 0));
    };
    auto loop = MakeLoop();
    const uint32_t frames0 = Slot().framesProcessed;
    uint64_t worstAge = 0;
    while (m_clock.NowMs() < end) {
        while (m_clock.NowMs() >= nextPicture && nextPicture < end) {
            Push(3);
            nextPicture += 40;
        }
        ASSERT_TRUE(loop->Round());
        worstAge = std::max(worstAge, m_clock.NowMs() - loop->LastFrameMs());
        if (nextPicture >= end && Ring().ReadCount() == Ring().WriteCount())
            break;
    }
    const uint32_t counted = Slot().framesProcessed - frames0;
    EXPECT_GE(counted, 300u);
    EXPECT_LE(counted, 303u);
    EXPECT_EQ(m_motionCalls, int(counted));
    EXPECT_LE(worstAge, 2 * 200u + 500u);
}

// Exact bytes of both de-interlacing modes; small frames stay; the fourth
// byte is never written.
TEST(CamThreadDeinterlace, ModesChangeExactlyTheirRows)
{
    const auto make = [](int w, int h) {
        std::vector<uint8_t> f(size_t(w) * size_t(h) * 4);
        for (size_t i = 0; i < f.size(); ++i)
            f[i] = (i % 4 == 3) ? 0xA5 : uint8_t((i * 2654435761u) >> 13);
        return f;
    };
    const int w = 640, h = 480;
    const size_t stride = size_t(w) * 4;
    const std::vector<uint8_t> orig = make(w, h);
    const auto row
        = [&](const std::vector<uint8_t>& f, int r) { return f.data() + size_t(r) * stride; };
    const auto meanRow = [&](int a, int b) {
        std::vector<uint8_t> m(stride);
        for (size_t i = 0; i < stride; ++i)
            m[i] = i % 4 == 3 ? 0xA5 : uint8_t((row(orig, a)[i] + row(orig, b)[i]) / 2);
        return m;
    };

    // Mode 1: rows 1, 3 ... 477 become the mean of their neighbours.
    std::vector<uint8_t> f = orig;
    DeinterlaceFrame(f.data(), w, h, 4, 1);
    for (int r = 0; r < h; ++r) {
        const bool changed = r % 2 == 1 && r <= 477;
        const std::vector<uint8_t> want = changed
            ? meanRow(r - 1, r + 1)
            : std::vector<uint8_t>(row(orig, r), row(orig, r) + stride);
        ASSERT_EQ(0, std::memcmp(row(f, r), want.data(), stride)) << "mode 1 row " << r;
    }

    // Mode 2: the first half spread over the frame; rows 0 and 1 stay.
    f = orig;
    DeinterlaceFrame(f.data(), w, h, 4, 2);
    std::vector<std::vector<uint8_t>> want(static_cast<size_t>(h));
    want[0].assign(row(orig, 0), row(orig, 0) + stride);
    want[1].assign(row(orig, 1), row(orig, 1) + stride);
    for (int k = 0; k <= h / 2 - 2; ++k) {
        const int src = h / 2 - 1 - k;
        want[size_t(h - 1 - 2 * k)].assign(row(orig, src), row(orig, src) + stride);
        want[size_t(h - 2 - 2 * k)] = meanRow(src, src - 1);
    }
    for (int r = 0; r < h; ++r)
        ASSERT_EQ(0, std::memcmp(row(f, r), want[size_t(r)].data(), stride)) << "mode 2 row " << r;

    // 240 rows: never de-interlaced.
    for (int mode : {1, 2}) {
        std::vector<uint8_t> small = make(640, 240);
        const std::vector<uint8_t> before = small;
        DeinterlaceFrame(small.data(), 640, 240, 4, mode);
        EXPECT_EQ(small, before) << mode;
    }
}

TEST(CamThreadAudio, LevelsAndPeakWindows)
{
    const uint8_t eight[] = {128, 128, 0, 255};
    EXPECT_EQ(AudioBlockLevel(eight, 2, 8), 0u);
    EXPECT_EQ(AudioBlockLevel(eight, 4, 8), (0 + 0 + 128 + 127) * 128u / 4);
    const int16_t sixteen[] = {-32768, 32767, 100, -100};
    EXPECT_EQ(AudioBlockLevel(reinterpret_cast<const uint8_t*>(sixteen), sizeof sixteen, 16),
        (32768u + 32767u + 100u + 100u) / 4);
    EXPECT_EQ(AudioBlockLevel(nullptr, 0, 16), 0u);

    AudioPeakMeter meter;
    meter.Reset(1000);
    meter.Add(500, 1000);
    meter.Add(200, 1333);
    EXPECT_EQ(meter.Peak(), 500u);
    meter.Add(200, 1334); // a new window starts with its own level
    EXPECT_EQ(meter.Peak(), 200u);
}

TEST_F(CamThreadRound, AudioWithoutBlocksLeavesVideoAlone)
{
    m_audio = true;
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();
    for (int i = 0; i < 5; ++i) {
        Push(uint8_t(10 + i));
        ASSERT_TRUE(loop->Round());
        m_clock.Advance(200);
    }
    EXPECT_EQ(Slot().framesProcessed, 5u);
    EXPECT_EQ(m_pushes.size(), 0u); // no clients
    EXPECT_EQ(loop->AudioSampleFrames(), 0u);
    EXPECT_EQ(Ring().ReadCount(), 5);
}

// Display mode, interval, hidden window and display-paused; clients, HLS and
// webcast get every frame either way.
TEST_F(CamThreadRound, DisplayFollowsModeIntervalAndPause)
{
    // The camera's frame size: the surface takes frames of that size only.
    ASSERT_TRUE(Ring().Reset(320, 240, 2000000, 0));
    ASSERT_TRUE(m_camera->CreateDisplaySurface());
    auto surface = m_camera->Surface();
    Engine().videoClients = {Client(intptr_t(1))};
    Engine().hls.writer = std::make_unique<CTsMuxer>();
    auto loop = MakeLoop();
    const auto shows
        = [&](uint8_t value) { return surface->Image().pixel(0, 0) == qRgb(value, value, value); };
    uint8_t value = 20;
    const auto step = [&](uint64_t advance) {
        m_clock.Advance(advance);
        Push(++value);
        EXPECT_TRUE(loop->Round());
    };

    step(200);
    EXPECT_TRUE(shows(value)) << "mode 0, no limit";
    m_displayMode = 2;
    step(200);
    EXPECT_FALSE(shows(value)) << "mode 2";
    m_displayMode = 1; // 20000 ms since the last update
    step(200);
    EXPECT_FALSE(shows(value));
    step(20000);
    EXPECT_TRUE(shows(value)) << "mode 1 after 20 s";
    step(200);
    EXPECT_FALSE(shows(value));

    m_displayMode = 0;
    m_shown = false;
    step(200);
    EXPECT_EQ(surface->Image().pixel(0, 0), 0xFF404040u) << "hidden: dark grey";
    std::vector<uint8_t> mark(320 * 240 * 4, 7);
    surface->Write(mark.data(), 320 * 4, {320, 240});
    step(200);
    EXPECT_TRUE(shows(7)) << "the grey fill happens once";

    m_shown = true;
    Engine().displayPaused = true;
    const size_t pushes = m_pushes.size();
    const int hls = m_hlsFrames;
    const size_t cast = m_webcast.videoTimes.size();
    for (int i = 0; i < 3; ++i)
        step(200);
    EXPECT_TRUE(shows(7)) << "paused: nothing drawn";
    EXPECT_EQ(m_pushes.size(), pushes + 3);
    EXPECT_EQ(m_hlsFrames, hls + 3);
    EXPECT_EQ(m_webcast.videoTimes.size(), cast + 3);
    EXPECT_EQ(m_webcast.lastLength, 320u * 240 * 4);
}

TEST_F(CamThreadRound, WebClientsFromTheEndAndHlsSegmentRequest)
{
    SetKey("\\WebCam", "scalefactor", 50);
    SetKey("\\WebCam", "castquality", 60);
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    Engine().videoClients = {Client(1), Client(2), Client(4), Client(3)};
    Engine().hls.writer = std::make_unique<CTsMuxer>();
    Engine().hls.writer->newSegmentRequested = true;
    auto loop = MakeLoop();
    Push(9);
    ASSERT_TRUE(loop->Round());
    ASSERT_EQ(m_pushes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m_pushes[i].client, intptr_t(3 - i));
        EXPECT_EQ(m_pushes[i].scale, 50);
        EXPECT_EQ(m_pushes[i].quality, 60);
        EXPECT_EQ(m_pushes[i].firstByte, 9);
        // One copy of the picture for all of them, not the ring slot itself.
        EXPECT_EQ(m_pushes[i].frame, m_pushes[0].frame);
    }
    EXPECT_EQ(m_pushes[0].frame->Width(), 16);
    EXPECT_EQ(m_pushes[0].frame.use_count(), 3); // held by the three pushes only
    EXPECT_EQ(Slot().webFramesSent, 2u); // clients 1 and 3 took it

    EXPECT_EQ(m_segmentRequestAtNext, std::vector<bool> {false});
    EXPECT_EQ(m_hlsFrames, 1);

    // The retired writer goes once it is no longer busy.
    Engine().hls.previous = std::make_unique<CTsMuxer>();
    Engine().hls.previous->inUse = true;
    ASSERT_TRUE(loop->Round());
    EXPECT_NE(Engine().hls.previous, nullptr);
    Engine().hls.previous->inUse = false;
    ASSERT_TRUE(loop->Round());
    EXPECT_EQ(Engine().hls.previous, nullptr);

    // Nobody wants a frame: no copy is made.
    Engine().videoClients = {Client(4)};
    m_pushes.clear();
    Push(10);
    ASSERT_TRUE(loop->Round());
    EXPECT_TRUE(m_pushes.empty());
}

// Web clients are handed the camera's own JPEG with an unchanged frame, and
// never once the camera thread has drawn into it or de-interlaced it.
TEST_F(CamThreadRound, WebFramesCarryTheOwnJpegOnlyWhileUnchanged)
{
    Engine().videoClients = {Client(1)};
    const auto pushDecoded = [this] {
        auto source = std::make_shared<zk::jpeg::SourceJpeg>();
        source->bytes = {0xFF, 0xD8, 0xFF, 0xD9};
        source->quality = 50;
        const long bytes = long(Ring().Width()) * Ring().Height() * 4;
        return Ring().DecodeIntoSlot(
            bytes,
            [](uint8_t* rows, ptrdiff_t pitch, bool) {
                std::memset(rows, 3, size_t(pitch) * 8);
                return true;
            },
            [source] { return source; });
    };
    const auto servesOwn = [this] {
        const zk::live::FramePtr& frame = m_pushes.back().frame;
        int encodings = 0;
        const zk::live::JpegBytes bytes
            = frame->Jpeg({frame->Width(), frame->Height(), 85}, [&](std::vector<uint8_t>& out) {
                  ++encodings;
                  out.assign(1, 0);
                  return true;
              });
        return encodings == 0 && bytes && bytes->size() == 4;
    };
    struct Case {
        const char* name;
        int height;
        bool deinterlace, blob;
        bool own;
    };
    const Case cases[] = {{"unchanged", 480, false, false, true},
        {"de-interlaced", 480, true, false, false}, {"blob drawn", 48, false, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetKey("", "deint", c.deinterlace ? 1 : 0);
        m_motion.showMotion = c.blob;
        m_motion.blobs = c.blob;
        m_motion.cellSize = 8;
        m_motion.motionRect = {1, 1, 3, 2};
        ASSERT_TRUE(Ring().Reset(64, c.height, 2000000, 0));
        auto loop = MakeLoop();
        m_pushes.clear();
        ASSERT_EQ(pushDecoded(), SlotFillResult::Handled);
        ASSERT_TRUE(loop->Round());
        ASSERT_EQ(m_pushes.size(), 1u);
        EXPECT_EQ(servesOwn(), c.own);
    }
}

// A web frame borrows the ring slot's pixels: a client served by the camera's
// own JPEG gets it byte for byte and no copy of the pixels is made; a client
// that needs the pixels (another size, an overlay drawn) gets those the slot
// held, whether it asks before or after a later picture refilled the slot.
TEST_F(CamThreadRound, WebFramesBorrowTheSlotAndCopyItOnlyWhenAsked)
{
    std::vector<zk::live::FramePtr> frames;
    m_hooks.pushFrame
        = [&frames](zk::live::ILiveClient*, int, int, const zk::live::FramePtr& frame) {
              frames.push_back(frame);
              return true;
          };
    Engine().videoClients = {Client(1)};
    const std::vector<uint8_t> ownJpeg = {0xFF, 0xD8, 0x01, 0x02, 0x03, 0xFF, 0xD9};
    const auto pushDecoded = [&](uint8_t value) {
        auto source = std::make_shared<zk::jpeg::SourceJpeg>();
        source->bytes = ownJpeg;
        source->quality = 50;
        const long bytes = long(Ring().Width()) * Ring().Height() * 4;
        return Ring().DecodeIntoSlot(
            bytes,
            [value, height = Ring().Height()](uint8_t* rows, ptrdiff_t pitch, bool) {
                std::memset(rows, value, size_t(pitch) * size_t(height));
                return true;
            },
            [source] { return source; });
    };
    const auto uniform = [](const zk::live::FramePtr& frame, uint8_t value) {
        const uint8_t* pixels = frame->Pixels();
        return pixels && std::count(pixels, pixels + frame->Bytes(), value) == ptrdiff_t(frame->Bytes());
    };
    struct Case {
        const char* name;
        int height;
        bool overlay; // a drawn blob: the own JPEG no longer serves
        bool askBeforeRefill;
    } const cases[] = {
        {"own JPEG, pixels asked after the refill", 8, false, false},
        {"own JPEG, pixels asked before the refill", 8, false, true},
        {"blob drawn", 48, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_motion.showMotion = c.overlay;
        m_motion.blobs = c.overlay;
        m_motion.cellSize = 8;
        m_motion.motionRect = {1, 1, 3, 2};
        ASSERT_TRUE(Ring().Reset(64, c.height, 2000000, 0));
        auto loop = MakeLoop();
        frames.clear();
        ASSERT_EQ(pushDecoded(9), SlotFillResult::Handled);
        ASSERT_TRUE(loop->Round());
        ASSERT_EQ(frames.size(), 1u);
        const zk::live::FramePtr frame = frames[0];
        EXPECT_FALSE(frame->PixelsCopied());
        if (!c.overlay) {
            int encodings = 0;
            const zk::live::JpegBytes bytes
                = frame->Jpeg({64, c.height, 85}, [&](std::vector<uint8_t>& out) {
                      ++encodings;
                      out.assign(1, 0);
                      return true;
                  });
            EXPECT_EQ(encodings, 0);
            ASSERT_TRUE(bytes);
            EXPECT_EQ(*bytes, ownJpeg);
            EXPECT_FALSE(frame->PixelsCopied()) << "the own JPEG needs no pixels";
        }
        const uint8_t* drawn = nullptr;
        if (c.askBeforeRefill || c.overlay) {
            EXPECT_TRUE(c.overlay || uniform(frame, 9));
            drawn = frame->Pixels();
        }
        // The ring goes round: every slot refilled with other pictures.
        for (int n = 1; n <= Ring().RingSize(); ++n) {
            m_clock.Advance(200);
            ASSERT_EQ(pushDecoded(uint8_t(20 + n)), SlotFillResult::Handled);
            ASSERT_TRUE(loop->Round());
        }
        EXPECT_TRUE(frame->PixelsCopied());
        if (c.overlay) {
            // The frame keeps the blob drawn into it, whatever the slot holds now.
            EXPECT_EQ(frame->Pixels(), drawn);
            EXPECT_FALSE(uniform(frame, 9));
            EXPECT_EQ(frame->Pixels()[0], 9);
        } else {
            EXPECT_TRUE(uniform(frame, 9));
        }
    }
}

TEST(CamThreadPosting, DueTable)
{
    struct Row {
        bool useTimer;
        uint32_t profile;
        bool paused, timed, motion, triggered;
        uint64_t since;
        bool due;
    };
    const Row rows[] = {
        {true, 0, false, true, false, false, 20000, false}, // schedule off
        {false, 0, false, true, false, false, 20000, true},
        {true, 1, false, true, false, false, 20000, true},
        {true, 1, true, true, false, false, 20000, false}, // paused
        {true, 1, false, true, false, false, 10000, false}, // not more than "rate"
        {true, 1, false, true, false, false, 10001, true},
        {true, 1, false, false, true, false, 20000, false}, // not triggered
        {true, 1, false, false, true, true, 20000, true},
        {true, 1, false, false, false, true, 20000, false},
    };
    for (const Row& r : rows) {
        CamThreadSettings s;
        s.useTimer = r.useTimer;
        s.timed = r.timed;
        s.motionPost = r.motion;
        s.rateS = 10;
        s.motionTimeS = 15;
        EXPECT_EQ(PostingDue(s, r.profile, r.paused, r.triggered, r.since), r.due)
            << r.useTimer << r.profile << r.paused << r.timed << r.motion << r.triggered << r.since;
    }
}

TEST_F(CamThreadRound, PostingImageSizeAndOnePending)
{
    m_posting = true;
    StoreShared(m_block->paused, uint8_t(0));
    SetKey("\\WebCam", "usetimer", 0);
    SetKey("\\WebCam", "rate", 1);
    SetKey("\\WebCam", "postwidth", 40);
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();
    Push(5);
    ASSERT_TRUE(loop->Round());
    EXPECT_EQ(m_camera->m_pendingPost, nullptr) << "not yet a second since the start";
    m_clock.Advance(1200);
    Push(6);
    ASSERT_TRUE(loop->Round());
    ASSERT_NE(m_camera->m_pendingPost, nullptr);
    const QSize display = m_camera->DisplaySize();
    EXPECT_EQ(m_camera->m_pendingPost->size(), QSize(40, display.height()));
    EXPECT_EQ(m_camera->m_pendingPost->pixel(0, 0), qRgb(6, 6, 6));
    const QImage* first = m_camera->m_pendingPost.get();
    m_clock.Advance(1200);
    Push(7);
    ASSERT_TRUE(loop->Round());
    EXPECT_EQ(m_camera->m_pendingPost.get(), first) << "never a second pending image";
}

TEST_F(CamThreadRound, BlobRectangleIsRedAndUpright)
{
    ASSERT_TRUE(Ring().Reset(64, 48, 2000000, 0));
    m_motion.showMotion = true;
    m_motion.blobs = true;
    m_motion.cellSize = 8;
    auto loop = MakeLoop();
    const auto red = [](QRgb p) { return qRed(p) > 200 && qGreen(p) < 50 && qBlue(p) < 50; };

    m_motion.motionRect = {1, 1, 3, 2}; // (8, 8) to (32, 24)
    Push(0);
    ASSERT_TRUE(loop->Round());
    FrameView frame;
    ASSERT_TRUE(Ring().PeekLastRead(&frame));
    QImage image = frame.ToImage();
    EXPECT_TRUE(red(image.pixel(20, 8))) << "top edge";
    EXPECT_TRUE(red(image.pixel(8, 16))) << "left edge";
    EXPECT_TRUE(red(image.pixel(32, 16))) << "right edge";
    EXPECT_TRUE(red(image.pixel(20, 24))) << "bottom edge";
    EXPECT_FALSE(red(image.pixel(20, 16))) << "no fill";
    EXPECT_FALSE(red(image.pixel(20, 40))) << "not flipped";

    m_motion.motionRect = {1, 1, 0, 2};
    Push(0);
    ASSERT_TRUE(loop->Round());
    ASSERT_TRUE(Ring().PeekLastRead(&frame));
    image = frame.ToImage();
    int redPixels = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            redPixels += red(image.pixel(x, y));
    EXPECT_EQ(redPixels, 0);
}

TEST_F(CamThreadRound, SignalLostRepeatsTheLastFrame)
{
    // A watchdog time-out of 1 s that only counts.
    SetKey("\\Watchdog", "timeout", 1);
    SetKey("\\Watchdog", "reconnect", 0);
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    Engine().videoClients = {Client(intptr_t(1))};
    auto loop = MakeLoop();
    Push(42);
    ASSERT_TRUE(loop->Round());
    ASSERT_TRUE(loop->Round());
    ASSERT_TRUE(loop->Round());
    ASSERT_TRUE(loop->Round());
    ASSERT_TRUE(Engine().signalLost.load());
    const int64_t read = Ring().ReadCount();
    const uint32_t frames = Slot().framesProcessed;
    const size_t pushes = m_pushes.size();
    ASSERT_TRUE(loop->Round());
    ASSERT_TRUE(loop->Round());
    ASSERT_EQ(m_pushes.size(), pushes + 2);
    // The last frame again, painted with the notice's grey.
    EXPECT_EQ(m_pushes.back().firstByte, 0x40);
    EXPECT_EQ(Ring().ReadCount(), read);
    EXPECT_EQ(Slot().framesProcessed, frames);
}

// A clip that drains in 1 s closes normally; one that never drains is
// aborted after 3000 ms; the clip path is cleared.
// The real thread: clearing the run flag ends it within one idle wait of
// the camera's clock.
TEST_F(CamThreadRound, ClearingRunEndsTheThread)
{
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto token = std::make_shared<CameraThreadToken>();
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    std::thread thread([&] {
        CamThread(*m_camera, token);
        ended.set_value();
    });
    ASSERT_TRUE(m_clock.WaitForSleepers(1)); // the idle wait
    Engine().run = false;
    m_clock.Advance(CamThreadLoop::kIdleWaitMs);
    EXPECT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    if (end.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Let a thread that missed the flag finish before the camera goes.
        while (end.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            m_clock.Advance(CamThreadLoop::kIdleWaitMs);
    }
    thread.join();
}

// ffmpeg's testsrc2 as raw YUY2, fed through BufferCB by a small source,
// appears upright in the display surface.
TEST_F(CamThreadRound, FfmpegTestPatternReachesTheDisplayUpright)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString yuv = dir.filePath(QStringLiteral("frame.yuv"));
    const QString bgra = dir.filePath(QStringLiteral("frame.bgra"));
    const auto ffmpeg = [](const QString& format, const QString& out) {
        QProcess p;
        p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc2=size=320x240:rate=5"), QStringLiteral("-frames:v"),
                QStringLiteral("1"), QStringLiteral("-pix_fmt"), format, QStringLiteral("-f"),
                QStringLiteral("rawvideo"), QStringLiteral("-y"), out});
        return p.waitForFinished(20000) && p.exitCode() == 0;
    };
    ASSERT_TRUE(ffmpeg(QStringLiteral("yuyv422"), yuv));
    // ffmpeg's own RGB of that YUY2 frame.
    QProcess convert;
    convert.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
            QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("yuyv422"),
            QStringLiteral("-s"), QStringLiteral("320x240"), QStringLiteral("-i"), yuv,
            QStringLiteral("-pix_fmt"), QStringLiteral("bgra"), QStringLiteral("-f"),
            QStringLiteral("rawvideo"), QStringLiteral("-y"), bgra});
    ASSERT_TRUE(convert.waitForFinished(20000) && convert.exitCode() == 0);
    QFile yuvFile(yuv), bgraFile(bgra);
    ASSERT_TRUE(yuvFile.open(QIODevice::ReadOnly) && bgraFile.open(QIODevice::ReadOnly));
    QByteArray picture = yuvFile.readAll();
    const QByteArray reference = bgraFile.readAll();
    ASSERT_EQ(picture.size(), 320 * 240 * 2);
    ASSERT_EQ(reference.size(), 320 * 240 * 4);

    // The test source: one YUY2 picture per call, as a capture callback.
    struct Source {
        ISampleGrabberCB& sink;
        void Deliver(QByteArray& p)
        {
            sink.BufferCB(-1, reinterpret_cast<uint8_t*>(p.data()), long(p.size()));
        }
    } source {Ring()};
    Ring().m_bSourceYuy2 = true;
    ASSERT_TRUE(Ring().Reset(320, 240, 2000000, 0));
    ASSERT_TRUE(m_camera->CreateDisplaySurface());
    auto loop = MakeLoop();
    source.Deliver(picture);
    ASSERT_TRUE(loop->Round());
    const QImage shown = m_camera->Surface()->Image();
    ASSERT_EQ(shown.size(), QSize(320, 240));
    int worst = 0;
    for (int y = 0; y < 240; y += 7) {
        for (int x = 0; x < 320; x += 5) {
            const auto* want
                = reinterpret_cast<const uint8_t*>(reference.constData()) + (y * 320 + x) * 4;
            const QRgb got = shown.pixel(x, y);
            worst = std::max({worst, std::abs(qBlue(got) - want[0]),
                std::abs(qGreen(got) - want[1]), std::abs(qRed(got) - want[2])});
        }
    }
    EXPECT_LE(worst, 3);
}

} // namespace
} // namespace zk::test
