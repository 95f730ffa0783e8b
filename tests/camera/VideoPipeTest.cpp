// The console video pipe: which cameras a pass serves and which headers a
// console follows as tables; the client's hand-off to console cameras; the
// server in process on the test clock with real cameras and frame rings, read
// by a raw socket client.
#include "camera/VideoPipe.h"

#include "camera/CameraWnd.h"
#include "tests/camera/CameraFixture.h"
#include "tests/support/WaitUntil.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace zk::test {
namespace {

// ---- which cameras a pass serves ----

TEST(VideoPipeRules, PassPicksWantedVisibleEnabledCamerasRoundRobin)
{
    const PipeCandidate on0 {true, 0, false};
    const PipeCandidate on1 {true, 1, false};
    const PipeCandidate on3 {true, 3, false};
    const PipeCandidate minimised3 {true, 3, true};
    const PipeCandidate off2 {false, 2, true};
    const PipeCandidate noSlot {true, -1, true};
    struct Case {
        const char* name;
        std::vector<PipeCandidate> cameras;
        int32_t wanted;
        bool visible;
        uint32_t counter;
        std::vector<size_t> expected;
    };
    const Case cases[] = {
        {"every camera wanted", {on0, on1, on3}, -1, true, 0, {1, 2, 0}},
        {"wanted slot 3 only", {on0, on1, on3}, 3, true, 0, {2}},
        {"wanted slot nobody has", {on0, on1}, 3, true, 0, {}},
        {"visible, 336 clear", {on3}, -1, true, 0, {0}},
        {"visible, 336 set", {minimised3}, -1, true, 0, {0}},
        {"minimised, 336 clear", {on3}, -1, false, 0, {}},
        {"minimised, 336 set", {on0, minimised3}, -1, false, 0, {1}},
        {"disabled camera", {off2, on1}, -1, true, 0, {1}},
        {"round robin starts after the counter", {on0, on1, on3}, -1, true, 1, {2, 0, 1}},
        {"camera without a slot (the 65th)", {noSlot, on1}, -1, true, 1, {1}},
        {"camera without a slot, minimised", {noSlot}, -1, false, 0, {}},
        {"no cameras", {}, -1, true, 5, {}},
    };
    for (const Case& c : cases) {
        uint32_t counter = c.counter;
        EXPECT_EQ(PickPipeCameras(c.cameras, c.wanted, c.visible, counter), c.expected) << c.name;
        EXPECT_EQ(counter, c.counter + c.cameras.size()) << c.name;
    }
}

TEST(VideoPipeRules, BacklogBoundGrowsForLargeFrames)
{
    const size_t vga = 640 * 480 * 4;
    const size_t huge = 4096 * 2160 * 4; // 35 MB: above the fixed bound
    struct Case {
        size_t backlog, frame;
        bool fits;
    };
    const Case cases[] = {
        {0, vga, true},
        {kVideoPipeBacklogBytes - vga - 9, vga, true},
        {kVideoPipeBacklogBytes - vga - 8, vga, false},
        {0, 0, false},
        {0, huge, true},
        {huge + 7, huge, true},
        {huge + 8, huge, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VideoPipeFrameFits(c.backlog, c.frame), c.fits) << c.backlog << " " << c.frame;
    EXPECT_EQ(VideoPipeBacklogBound(vga), kVideoPipeBacklogBytes);
    EXPECT_EQ(VideoPipeBacklogBound(huge), 2 * (huge + 8));
}

TEST(VideoPipeRules, HeaderCheck)
{
    struct Case {
        int32_t slot;
        uint32_t bytes;
        bool valid;
    };
    const Case cases[] = {
        {0, 640 * 480 * 4, true},
        {63, kMaxVideoPipeFrameBytes, true},
        {0, 0, true},
        {-1, 16, false},
        {64, 16, false},
        {0, kMaxVideoPipeFrameBytes + 4, false},
        {0, 0xFFFFFFFCu, false},
        {5, 18, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValidVideoPipeHeader(c.slot, c.bytes), c.valid) << c.slot << " " << c.bytes;
}

TEST(VideoPipeRules, ConsoleTargetSearchedFromTheEnd)
{
    const std::vector<ConsoleTarget> cameras {
        {2, true, 400}, // 0
        {2, true, 400}, // 1: a second window of the same camera
        {3, false, 400}, // 2: disabled
        {4, true, 0}, // 3: no buffer
        {5, true, 100}, // 4: small buffer
    };
    struct Case {
        int32_t slot;
        uint32_t bytes;
        int expected;
    };
    const Case cases[] = {
        {2, 400, 1}, {2, 200, 1}, {3, 400, -1}, {4, 4, -1}, {5, 104, -1}, {5, 100, 4}, {9, 4, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(PickConsoleTarget(cameras, c.slot, c.bytes), c.expected) << c.slot;
}

// ---- a camera fixture with real rings ----

// Fills the slot with a picture whose every row differs (bottom-up rows),
// commits and consumes it as the camera thread does: PeekLastRead then
// gives it.
void FeedFrame(FGCB& ring, uint8_t seed)
{
    FrameView slot = ring.NextWriteSlot();
    if (!slot)
        return;
    for (int row = 0; row < slot.height; ++row)
        std::memset(slot.pixels + size_t(row) * size_t(slot.width) * 4, uint8_t(seed + row),
            size_t(slot.width) * 4);
    ring.CommitPulledFrame(slot);
    ring.ReadFrame(nullptr, false);
}

QByteArray LastRead(FGCB& ring)
{
    FrameView frame;
    if (!ring.PeekLastRead(&frame))
        return {};
    return QByteArray(reinterpret_cast<const char*>(frame.pixels), qsizetype(frame.Bytes()));
}

struct WireFrame {
    int32_t slot = -1;
    uint32_t bytes = 0;
    QByteArray pixels;
};

// Reads whole frames from the pipe as a console would, without the console.
class RawConsole {
public:
    // The server exists already: one try, no waiting.
    bool Connect() { return m_pipe.Connect(kVideoPipeName, SystemClock(), 1); }
    // A frame when one is complete within timeoutMs.
    std::optional<WireFrame> Read(int timeoutMs = 5000)
    {
        WireFrame frame;
        char header[8];
        if (!ReadExactly(header, 8, timeoutMs))
            return std::nullopt;
        frame.slot = qFromLittleEndian<int32_t>(header);
        frame.bytes = qFromLittleEndian<uint32_t>(header + 4);
        frame.pixels.resize(qsizetype(frame.bytes));
        if (!ReadExactly(frame.pixels.data(), frame.bytes, timeoutMs))
            return std::nullopt;
        return frame;
    }
    void Close() { m_pipe.Close(); }
    NamedPipeClient& Pipe() { return m_pipe; }

private:
    bool ReadExactly(char* into, size_t size, int timeoutMs)
    {
        while (size > 0) {
            const ssize_t n = m_pipe.ReadWithin(into, size, timeoutMs);
            if (n <= 0)
                return false;
            into += n;
            size -= size_t(n);
        }
        return true;
    }
    NamedPipeClient m_pipe;
};

std::vector<QString> AppLog()
{
    std::vector<QString> lines;
    for (const LogRecord& r : CopyLogRecords())
        lines.push_back(QString::fromUtf16(r.text));
    return lines;
}

int Count(const std::vector<QString>& lines, const QString& text)
{
    return int(std::count(lines.begin(), lines.end(), text));
}

class VideoPipe : public CameraFixture {
protected:
    ~VideoPipe() override { StopServer(); }

    CCameraWnd* AddCamera(const QString& name, int width, int height, uint32_t interval)
    {
        CCameraWnd* camera = MakeCamera(name);
        FGCB& ring = camera->Engine()->frameRing;
        EXPECT_TRUE(ring.Reset(width, height, interval, 0));
        ring.m_bStop = false;
        return camera;
    }

    void StartServer()
    {
        m_server = std::make_unique<VideoPipeServer>(*m_block, m_pipeClock);
        ASSERT_TRUE(m_server->Create());
        m_running = true;
        m_thread = std::thread([this] {
            m_server->Run(m_running);
            m_serverEnded = true;
        });
    }
    void StopServer()
    {
        if (!m_thread.joinable())
            return;
        m_running = false;
        // The server may be asleep on the test clock, or get there only after
        // a pass that a loaded machine makes slow: the clock goes on until the
        // server has ended.
        while (!m_serverEnded.load()) {
            if (m_pipeClock.WaitForSleepers(1, 200))
                m_pipeClock.Advance(VideoPipeServer::kPassMs);
        }
        m_thread.join();
    }
    // One pass of the server: waits until it sleeps, then lets it (and the
    // cameras' clock) go on.
    bool Step(uint32_t ms = VideoPipeServer::kPassMs)
    {
        const uint64_t rounds = m_server->Rounds();
        if (!m_pipeClock.WaitForSleepers(1, 10000))
            return false;
        m_clock.Advance(ms);
        m_pipeClock.Advance(ms);
        // The sleeper counts as one until it has left its sleep.
        return WaitUntil([&] { return m_server->Rounds() > rounds; });
    }
    void Beat() { StoreShared(m_block->consoleHeartbeat, m_pipeClock.NowMs32()); }
    bool WaitAttached()
    {
        return WaitUntil([&] { return LoadShared(m_block->consoleAttached) == 1; });
    }

    // The server's own clock: the cameras' clock has sleepers of its own
    // (their timers).
    TestClock m_pipeClock;
    std::unique_ptr<VideoPipeServer> m_server;
    std::atomic<bool> m_running {false};
    std::atomic<bool> m_serverEnded {false};
    std::thread m_thread;
};

TEST_F(VideoPipe, FramesCrossWithTheirSlotSizeAndPixels)
{
    m_clock.Advance(1000);
    CCameraWnd* a = AddCamera(QStringLiteral("gate"), 32, 16, 333333);
    CCameraWnd* b = AddCamera(QStringLiteral("yard"), 8, 4, 333333);
    const int32_t slotA = a->Slot()->slotIndex;
    const int32_t slotB = b->Slot()->slotIndex;
    StartServer();
    RawConsole console;
    ASSERT_TRUE(console.Connect());
    ASSERT_TRUE(WaitAttached());
    EXPECT_EQ(LoadShared(m_block->consoleVisible), 1);

    FeedFrame(a->Engine()->frameRing, 10);
    FeedFrame(b->Engine()->frameRing, 50);
    Beat();
    ASSERT_TRUE(Step());
    std::map<int32_t, WireFrame> got;
    for (int i = 0; i < 2; ++i) {
        std::optional<WireFrame> frame = console.Read();
        ASSERT_TRUE(frame);
        got[frame->slot] = *frame;
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[slotA].bytes, 32u * 16 * 4);
    EXPECT_EQ(got[slotB].bytes, 8u * 4 * 4);
    EXPECT_EQ(got[slotA].pixels, LastRead(a->Engine()->frameRing));
    EXPECT_EQ(got[slotB].pixels, LastRead(b->Engine()->frameRing));
    // The first bytes are the picture's bottom row.
    FrameView frame;
    ASSERT_TRUE(a->Engine()->frameRing.PeekLastRead(&frame));
    const QImage upright = frame.ToImage();
    EXPECT_EQ(qRed(upright.pixel(0, 15)), uint8_t(got[slotA].pixels[2]));
    EXPECT_EQ(uint8_t(got[slotA].pixels[2]), 10);
    EXPECT_EQ(qRed(upright.pixel(0, 0)), 10 + 15);

    // An unchanged frame is not sent again; with slot 3's camera wanted, only
    // its frames cross.
    StoreShared(m_block->wantedCamera, slotB);
    for (int i = 0; i < 3; ++i) {
        Beat();
        ASSERT_TRUE(Step());
    }
    m_clock.Advance(400);
    FeedFrame(a->Engine()->frameRing, 20);
    FeedFrame(b->Engine()->frameRing, 60);
    Beat();
    ASSERT_TRUE(Step());
    std::optional<WireFrame> next = console.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->slot, slotB);
    EXPECT_EQ(next->pixels, LastRead(b->Engine()->frameRing));
    for (int i = 0; i < 2; ++i) {
        Beat();
        ASSERT_TRUE(Step());
    }
    // The last pass has ended: nothing else was sent.
    ASSERT_TRUE(m_pipeClock.WaitForSleepers(1, 10000));
    EXPECT_EQ(console.Pipe().Available(), 0);
}

TEST_F(VideoPipe, FrameRateFollowsTheCameraNotThePasses)
{
    CCameraWnd* camera = AddCamera(QStringLiteral("gate"), 16, 8, 1000000); // 10 fps
    StartServer();
    RawConsole console;
    ASSERT_TRUE(console.Connect());
    ASSERT_TRUE(WaitAttached());
    std::atomic<int> frames {0};
    std::thread reader([&] {
        while (console.Read(3000))
            ++frames;
    });
    // Three seconds of passes; the camera makes a frame whenever one is due.
    for (int pass = 0; pass < 91; ++pass) {
        FeedFrame(camera->Engine()->frameRing, uint8_t(pass));
        Beat();
        ASSERT_TRUE(Step());
    }
    EXPECT_TRUE(WaitUntil([&] { return frames.load() >= 29; }));
    StopServer();
    reader.join();
    EXPECT_GE(frames.load(), 29);
    EXPECT_LE(frames.load(), 31);
}

TEST_F(VideoPipe, SilentConsoleIsDroppedAndTheNextIsServed)
{
    CCameraWnd* camera = AddCamera(QStringLiteral("gate"), 16, 8, 333333);
    StartServer();
    {
        RawConsole first;
        ASSERT_TRUE(first.Connect());
        ASSERT_TRUE(WaitAttached());
        // The heartbeat stays where the connect put it: 2000 ms old is
        // still alive, the next pass finds it dead.
        ASSERT_TRUE(Step(1000));
        ASSERT_TRUE(Step(967));
        ASSERT_TRUE(Step(33));
        EXPECT_EQ(LoadShared(m_block->consoleAttached), 1u);
        ASSERT_TRUE(Step(33));
        EXPECT_TRUE(WaitUntil([&] { return LoadShared(m_block->consoleAttached) == 0; }));
        EXPECT_TRUE(
            WaitUntil([&] { return Count(AppLog(), QStringLiteral("Client has died")) == 1; }));
        EXPECT_EQ(Count(AppLog(), QStringLiteral("Console disconnected")), 0);
    }
    RawConsole second;
    ASSERT_TRUE(second.Connect());
    ASSERT_TRUE(WaitAttached());
    // A third console meanwhile is turned away.
    RawConsole third;
    ASSERT_TRUE(third.Connect());
    m_clock.Advance(200);
    FeedFrame(camera->Engine()->frameRing, 7);
    Beat();
    ASSERT_TRUE(Step());
    std::optional<WireFrame> frame = second.Read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixels, LastRead(camera->Engine()->frameRing));
    char byte;
    EXPECT_EQ(third.Pipe().ReadWithin(&byte, 1, 5000), 0);
    EXPECT_EQ(Count(AppLog(), QStringLiteral("Console connected")), 2);

    // A console that ends clears attached and closes.
    StoreShared(m_block->consoleAttached, 0u);
    second.Close();
    ASSERT_TRUE(Step());
    EXPECT_TRUE(
        WaitUntil([&] { return Count(AppLog(), QStringLiteral("Console disconnected")) == 1; }));

    // A console killed outright closes without clearing attached: it is
    // found dead when its heartbeat stops, and the pipe serves the next one.
    RawConsole killed;
    ASSERT_TRUE(killed.Connect());
    ASSERT_TRUE(
        WaitUntil([&] { return Count(AppLog(), QStringLiteral("Console connected")) == 3; }));
    Beat();
    ASSERT_TRUE(Step());
    killed.Close();
    Beat();
    ASSERT_TRUE(Step());
    EXPECT_EQ(LoadShared(m_block->consoleAttached), 1u);
    m_pipeClock.Advance(2001);
    EXPECT_TRUE(WaitUntil([&] { return Count(AppLog(), QStringLiteral("Client has died")) == 2; }));
    EXPECT_EQ(LoadShared(m_block->consoleAttached), 0u);
    EXPECT_EQ(Count(AppLog(), QStringLiteral("Console disconnected")), 1);
    RawConsole last;
    ASSERT_TRUE(last.Connect());
    EXPECT_TRUE(WaitAttached());
}

TEST_F(VideoPipe, LargeFramesCrossWhole)
{
    struct Size {
        int width, height;
    };
    for (const Size s : {Size {1920, 1080}, Size {2560, 1440}}) {
        // 5 frames a second keeps the rings small.
        CCameraWnd* camera
            = AddCamera(QStringLiteral("big%1").arg(s.width), s.width, s.height, 2000000);
        m_clock.Advance(100);
        FeedFrame(camera->Engine()->frameRing, uint8_t(s.width));
    }
    StartServer();
    RawConsole console;
    ASSERT_TRUE(console.Connect());
    ASSERT_TRUE(WaitAttached());
    std::map<int32_t, QByteArray> got;
    std::atomic<bool> done {false};
    std::thread reader([&] {
        for (int i = 0; i < 2; ++i) {
            if (std::optional<WireFrame> frame = console.Read(20000))
                got[frame->slot] = frame->pixels;
        }
        done = true;
    });
    // Passes go on while the console reads.
    for (int pass = 0; pass < 300 && !done.load(); ++pass) {
        Beat();
        ASSERT_TRUE(Step());
    }
    reader.join();
    ASSERT_EQ(got.size(), 2u);
    for (CCameraWnd* camera : m_frame.layout.cameras) {
        const QByteArray ring = LastRead(camera->Engine()->frameRing);
        EXPECT_EQ(got[camera->Slot()->slotIndex].size(), ring.size());
        EXPECT_TRUE(got[camera->Slot()->slotIndex] == ring) << qPrintable(camera->Name());
    }
}

TEST_F(VideoPipe, ConsoleThatDoesNotReadBoundsTheServersMemory)
{
    CCameraWnd* camera = AddCamera(QStringLiteral("gate"), 640, 480, 333333);
    const size_t frame = 640 * 480 * 4;
    StartServer();
    RawConsole console;
    ASSERT_TRUE(console.Connect());
    ASSERT_TRUE(WaitAttached());
    for (int pass = 0; pass < 90; ++pass) {
        m_clock.Advance(1);
        FeedFrame(camera->Engine()->frameRing, uint8_t(pass));
        Beat();
        ASSERT_TRUE(Step());
    }
    const uint64_t queued = m_server->FramesQueued();
    EXPECT_GT(queued, 5u);
    EXPECT_LT(queued, 40u);
    EXPECT_LE(m_server->PeakBacklog(), kVideoPipeBacklogBytes + frame + 8);
    // Reading again, later frames arrive.
    std::atomic<int> frames {0};
    std::thread reader([&] {
        while (console.Read(3000))
            ++frames;
    });
    for (int pass = 0; pass < 30; ++pass) {
        FeedFrame(camera->Engine()->frameRing, uint8_t(pass));
        Beat();
        ASSERT_TRUE(Step());
    }
    EXPECT_TRUE(WaitUntil([&] { return m_server->FramesQueued() > queued; }));
    StopServer();
    reader.join();
}

TEST_F(VideoPipe, CameraRestartsWhileServedAreClean)
{
    CCameraWnd* camera = AddCamera(QStringLiteral("gate"), 64, 48, 333333);
    FGCB& ring = camera->Engine()->frameRing;
    StartServer();
    RawConsole console;
    ASSERT_TRUE(console.Connect());
    ASSERT_TRUE(WaitAttached());
    std::atomic<int> frames {0};
    std::atomic<bool> wrongSize {false};
    std::thread reader([&] {
        while (std::optional<WireFrame> frame = console.Read(3000)) {
            wrongSize = wrongSize || frame->bytes != 64 * 48 * 4;
            ++frames;
        }
    });
    // The camera restarts over and over: each restart resets its ring.
    std::atomic<bool> stop {false};
    std::thread restarts([&] {
        for (uint8_t seed = 0; !stop.load(); ++seed) {
            ring.m_bStop = true;
            ring.Reset(64, 48, 333333, 0);
            ring.m_bStop = false;
            for (int i = 0; i < 3; ++i)
                FeedFrame(ring, seed);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // A hundred passes at least; on a loaded machine more, until the console
    // has had some frames (at most 2,000 passes).
    for (int pass = 0; pass < 100 || (frames.load() <= 10 && pass < 2000); ++pass) {
        Beat();
        ASSERT_TRUE(Step());
    }
    stop = true;
    restarts.join();
    StopServer();
    reader.join();
    EXPECT_GT(frames.load(), 10);
    EXPECT_FALSE(wrongSize.load());
}

// ---- the client ----

class VideoPipeConsole : public CameraFixture {
protected:
    // A console camera with its frame buffer, as its display thread makes it.
    CCameraWnd* ConsoleCamera(const QString& name, size_t bufferBytes)
    {
        CCameraWnd* camera = MakeCamera(name);
        camera->m_consoleDib.assign(bufferBytes, 0);
        camera->m_consoleFrameEvent
            = std::make_unique<Event>(EventReset::Auto, false, camera->Engine()->clock);
        return camera;
    }
    VideoPipeClient Client()
    {
        VideoPipeClientHooks hooks;
        hooks.log = [this](const QString& text) { m_logged.push_back(text); };
        return VideoPipeClient(*m_block, m_clock, hooks);
    }
    std::vector<QString> m_logged;
};

TEST_F(VideoPipeConsole, FrameLandsInTheMatchingCameraOrIsDiscarded)
{
    CCameraWnd* fits = ConsoleCamera(QStringLiteral("a"), 64);
    CCameraWnd* disabled = ConsoleCamera(QStringLiteral("b"), 64);
    disabled->m_bEnabled = false;
    CCameraWnd* unbuffered = MakeCamera(QStringLiteral("c"));
    CCameraWnd* small = ConsoleCamera(QStringLiteral("d"), 16);
    std::vector<uint8_t> pixels(64);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i + 1);
    VideoPipeClient client = Client();
    struct Case {
        const char* name;
        int32_t slot;
        uint32_t bytes;
        bool taken;
    };
    const Case cases[] = {
        {"unknown slot", 40, 16, false},
        {"disabled camera", disabled->Slot()->slotIndex, 16, false},
        {"camera without a buffer", unbuffered->Slot()->slotIndex, 16, false},
        {"frame too large for the buffer", small->Slot()->slotIndex, 64, false},
        {"frame that fits", fits->Slot()->slotIndex, 64, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(client.Deliver(c.slot, pixels.data(), c.bytes), c.taken) << c.name;
    EXPECT_EQ(fits->m_consoleDib, pixels);
    EXPECT_TRUE(fits->m_consoleFrameEvent->Wait(0));
    EXPECT_FALSE(small->m_consoleFrameEvent->Wait(0));
    EXPECT_EQ(small->m_consoleDib, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(disabled->m_consoleDib, std::vector<uint8_t>(64, 0));
}

TEST_F(VideoPipeConsole, ReadsFramesAndStopsAtAHeaderItCannotFollow)
{
    CCameraWnd* camera = ConsoleCamera(QStringLiteral("a"), 32);
    const int32_t slot = camera->Slot()->slotIndex;
    NamedPipeServer server;
    ASSERT_TRUE(server.Create(kVideoPipeName));
    NamedPipeClient pipe;
    ASSERT_TRUE(pipe.Connect(kVideoPipeName, m_clock, 1));
    ASSERT_TRUE(server.Accept(5000));
    auto frame = [](int32_t s, uint32_t n, char fill) {
        QByteArray bytes(8, 0);
        qToLittleEndian<int32_t>(s, bytes.data());
        qToLittleEndian<uint32_t>(n, bytes.data() + 4);
        return bytes + QByteArray(qsizetype(std::min<uint32_t>(n, 4096)), fill);
    };
    // Discarded (no such camera), then taken.
    ASSERT_TRUE(server.Write(frame(slot + 1, 4096, 'x') + frame(slot, 32, 'y'), 5000));
    VideoPipeClient client = Client();
    const std::atomic<bool> running {true};
    EXPECT_EQ(client.ReadFrame(pipe, running), VideoPipeClient::Outcome::Frame);
    EXPECT_EQ(client.Discarded(), 1);
    EXPECT_EQ(client.ReadFrame(pipe, running), VideoPipeClient::Outcome::Frame);
    EXPECT_EQ(client.Delivered(), 1);
    EXPECT_EQ(camera->m_consoleDib, std::vector<uint8_t>(32, 'y'));
    // The heartbeat moves with the reads.
    m_clock.Advance(500);
    ASSERT_TRUE(server.Write(frame(slot, 32, 'w'), 5000));
    EXPECT_EQ(client.ReadFrame(pipe, running), VideoPipeClient::Outcome::Frame);
    EXPECT_EQ(LoadShared(m_block->consoleHeartbeat), m_clock.NowMs32());
    // A byte count above the largest frame: the stream cannot be followed.
    ASSERT_TRUE(server.Write(frame(slot, kMaxVideoPipeFrameBytes + 4, 'z').left(8), 5000));
    EXPECT_EQ(client.ReadFrame(pipe, running), VideoPipeClient::Outcome::BadHeader);
    // The stream ends.
    server.Disconnect();
    EXPECT_EQ(client.ReadFrame(pipe, running), VideoPipeClient::Outcome::Ended);
}

TEST_F(VideoPipeConsole, ServerAndClientTogether)
{
    // The owner's camera and ring, and a console camera on the same slot.
    CCameraWnd* owner = MakeCamera(QStringLiteral("gate"));
    FGCB& ring = owner->Engine()->frameRing;
    ASSERT_TRUE(ring.Reset(16, 8, 333333, 0));
    ring.m_bStop = false;
    m_clock.Advance(100);
    FeedFrame(ring, 30);
    CCameraWnd* console = ConsoleCamera(QStringLiteral("gate-console"), 16 * 8 * 4);
    std::vector<CCameraWnd*> consoleList {console};

    // The owner serves its ring under the console camera's slot index.
    VideoPipeServerHooks serverHooks;
    serverHooks.collectCameras = [&](std::vector<PipeCamera>& out, uint32_t) {
        PipeCamera c;
        c.engine = owner->Engine();
        c.slot = owner->Slot();
        c.facts = {true, console->Slot()->slotIndex, false};
        out.push_back(c);
        return true;
    };
    serverHooks.log = [](const QString&) {};
    TestClock pipeClock;
    VideoPipeServer server(*m_block, pipeClock, serverHooks);
    ASSERT_TRUE(server.Create());
    std::atomic<bool> running {true};
    std::atomic<int> ended {0};
    std::thread serverThread([&] {
        server.Run(running);
        ++ended;
    });
    VideoPipeClientHooks clientHooks;
    clientHooks.cameras = [&]() -> std::vector<CCameraWnd*>* { return &consoleList; };
    clientHooks.log = [](const QString&) {};
    VideoPipeClient client(*m_block, pipeClock, clientHooks);
    std::thread clientThread([&] {
        client.Run(running);
        ++ended;
    });
    bool landed = false;
    // The pipe clock moves at about the real pace, so that the client's
    // heartbeat (on its real-time reads) keeps up.
    for (int i = 0; i < 300 && !landed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(VideoPipeServer::kPassMs));
        pipeClock.Advance(VideoPipeServer::kPassMs);
        landed = client.Delivered() > 0;
    }
    running = false;
    // Either may be asleep on the pipe clock, or get there after a slow pass.
    while (ended.load() < 2) {
        if (pipeClock.WaitForSleepers(1, 200))
            pipeClock.Advance(VideoPipeServer::kPassMs);
    }
    serverThread.join();
    clientThread.join();
    EXPECT_TRUE(landed);
    const QByteArray expected = LastRead(ring);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(console->m_consoleDib.data()),
                  qsizetype(console->m_consoleDib.size())),
        expected);
    EXPECT_EQ(LoadShared(m_block->consoleAttached), 0u);
}

} // namespace
} // namespace zk::test
