/*
 * Carries camera frames from the process that owns the cameras to a console over a named pipe. On
 * the serving side Run alternates between AwaitConsole and Serve; each round of Serve runs one
 * Pass, which picks cameras and queues their newest frames, and then pumps the queue. On the
 * console side Run loops over ReadFrame, which checks a header, stages the pixels and hands them
 * to Deliver. The two sides also share the status block: the console refreshes its heartbeat while
 * it reads and clears the attached flag when it leaves, and the server watches both to decide when
 * a console is over.
 */
#include "camera/VideoPipe.h"

#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "camera/CameraHost.h"
#include "camera/CameraWnd.h"
#include "res/strings/StringTable.h"

#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr unsigned kIdsLogSourceApp = 58614;

void LogApp(const QString& text, int level)
{
    LogMessage(zk::LoadString(kIdsLogSourceApp), text, level);
}

ILayoutWnd* LiveLayout()
{
    IMainFrame* frame = CameraMainFrame();
    return frame ? &frame->Layout() : nullptr;
}

bool CollectLayoutCameras(std::vector<PipeCamera>& out, uint32_t waitMs)
{
    ILayoutWnd* layout = LiveLayout();
    if (!layout)
        return false;
    zk::SemaphoreGuard guard(layout->CameraListSemaphore(), waitMs);
    if (!guard)
        return false;
    for (CCameraWnd* camera : layout->CameraList()) {
        PipeCamera entry;
        entry.engine = camera->Engine();
        entry.slot = camera->Slot();
        entry.facts.enabled = camera->m_bEnabled;
        // A camera without a slot keeps the default slot index of -1, which PickPipeCameras passes
        // over.
        if (entry.slot) {
            entry.facts.slotIndex = LoadShared(entry.slot->slotIndex);
            entry.facts.wantedWhileMinimised = LoadShared(entry.slot->wantedWhileMinimised) != 0;
        }
        out.push_back(std::move(entry));
    }
    return true;
}

// A wrap-safe "now - then > limit" for 32-bit ticks.
bool OlderThan(uint32_t now, uint32_t then, uint32_t limitMs)
{
    // The unsigned difference survives the tick counter's wrap: then 0xFFFFFF00 and now 0x00000800
    // give 0x900, or 2304 ms, which is over a limit of 2000. The signed compare covers a `then`
    // slightly ahead of `now`, as when the console beats between the two reads: the difference is
    // negative and counts as not older.
    return int32_t(now - then) > int32_t(limitMs);
}

} // namespace

// ---- the rules ----

std::vector<size_t> PickPipeCameras(const std::vector<PipeCandidate>& cameras, int32_t wanted,
    bool consoleVisible, uint32_t& counter)
{
    std::vector<size_t> picked;
    const size_t n = cameras.size();
    for (size_t i = 0; i < n; ++i) {
        // Moving the counter before using it makes a counter of 0 with three cameras visit 1, 2,
        // 0. An empty list never enters the loop, so the modulo cannot divide by zero.
        ++counter;
        const size_t index = counter % n;
        const PipeCandidate& c = cameras[index];
        if (!c.enabled || c.slotIndex < 0)
            continue;
        if (wanted != kAllCamerasWanted && wanted != c.slotIndex)
            continue;
        if (!consoleVisible && !c.wantedWhileMinimised)
            continue;
        picked.push_back(index);
    }
    return picked;
}

size_t VideoPipeBacklogBound(size_t frameBytes)
{
    // A 1920 x 1080 frame has 8294400 bytes, so its bound is 2 x 8294408 = 16588816 rather than
    // 10485760. The bound is above one frame plus header for every size, so an empty backlog takes
    // any frame that is not empty.
    return std::max(kVideoPipeBacklogBytes, 2 * (frameBytes + kVideoPipeHeaderBytes));
}

bool VideoPipeFrameFits(size_t backlog, size_t frameBytes)
{
    // The compare is strict: with one whole 1920 x 1080 frame and its header still unread, a
    // second one reaches exactly 16588816 and has to wait until some bytes have drained.
    return frameBytes > 0
        && backlog + frameBytes + kVideoPipeHeaderBytes < VideoPipeBacklogBound(frameBytes);
}

bool ValidVideoPipeHeader(int32_t slotIndex, uint32_t bytes)
{
    return slotIndex >= 0 && slotIndex < kCameraSlotCount && bytes <= kMaxVideoPipeFrameBytes
        && bytes % 4 == 0;
}

int PickConsoleTarget(const std::vector<ConsoleTarget>& cameras, int32_t slotIndex, uint32_t bytes)
{
    for (int i = int(cameras.size()) - 1; i >= 0; --i) {
        const ConsoleTarget& c = cameras[size_t(i)];
        // A frame smaller than the buffer is accepted too; Deliver then overwrites only the
        // buffer's first `bytes` bytes.
        if (c.slotIndex == slotIndex && c.enabled && c.bufferBytes > 0 && bytes <= c.bufferBytes)
            return i;
    }
    return -1;
}

// ---- the server ----

VideoPipeServer::VideoPipeServer(
    SharedStatusBlock& block, zk::Clock& clock, VideoPipeServerHooks hooks)
    : m_block(block)
    , m_clock(clock)
    , m_hooks(std::move(hooks))
{
    if (!m_hooks.collectCameras)
        m_hooks.collectCameras = CollectLayoutCameras;
    if (!m_hooks.log)
        m_hooks.log = [](const QString& text) { LogApp(text, 0); };
}

bool VideoPipeServer::Create(const QString& name)
{
    return m_pipe.Create(name);
}

void VideoPipeServer::Run(const std::atomic<bool>& running)
{
    while (running.load()) {
        // AwaitConsole returns after a bounded wait, so the running flag is read again even when
        // no console ever connects.
        if (AwaitConsole())
            Serve(running);
    }
    m_pipe.Close();
}

bool VideoPipeServer::AwaitConsole()
{
    if (!m_pipe.Accept(m_connectionLost ? kLostSliceMs : kAcceptSliceMs)) {
        // A console whose connection broke is over once it clears attached
        // or its heartbeat stops.
        if (m_connectionLost && ConsoleEnded())
            m_connectionLost = false;
        return false;
    }
    m_connectionLost = false;
    // The heartbeat is refreshed before attached is set, and both before Serve starts: its first
    // ConsoleEnded would otherwise see an old heartbeat or a cleared flag and drop the new console
    // at once.
    StoreShared(m_block.consoleHeartbeat, m_clock.NowMs32());
    StoreShared(m_block.consoleVisible, uint8_t(1));
    StoreShared(m_block.consoleAttached, 1u);
    m_hooks.log(QStringLiteral("Console connected"));
    m_counter = 0;
    return true;
}

bool VideoPipeServer::HeartbeatExpired() const
{
    return OlderThan(m_clock.NowMs32(), LoadShared(m_block.consoleHeartbeat), kHeartbeatMs);
}

bool VideoPipeServer::ConsoleEnded()
{
    // Attached is tested before the heartbeat, so a console that left in good order is logged as
    // disconnected even if its heartbeat has gone stale as well.
    if (LoadShared(m_block.consoleAttached) != 1) {
        m_hooks.log(QStringLiteral("Console disconnected"));
        return true;
    }
    if (HeartbeatExpired()) {
        m_hooks.log(QStringLiteral("Client has died"));
        StoreShared(m_block.consoleAttached, 0u);
        return true;
    }
    return false;
}

void VideoPipeServer::Serve(const std::atomic<bool>& running)
{
    for (;;) {
        ++m_rounds;
        if (!running.load()) {
            m_hooks.log(QStringLiteral("Console disconnected"));
            break;
        }
        if (ConsoleEnded())
            break;
        m_pipe.RefuseWaiting();
        const uint64_t passStart = m_clock.NowMs();
        Pass();
        // The queue drains as the console reads, for up to one pass's time;
        // the rest of the pass is slept.
        if (!m_pipe.Pump(int(kPassMs)) || m_pipe.ClientClosed()) {
            // Nothing more can be sent; whether the console ended or died is
            // decided while the pipe waits for the next one.
            m_connectionLost = true;
            break;
        }
        const uint64_t spent = m_clock.NowMs() - passStart;
        // Pass and Pump together count against the 33 ms: 12 ms spent leaves 21 ms of sleep, and a
        // round that took longer sleeps 0.
        m_clock.Sleep(spent < kPassMs ? uint32_t(kPassMs - spent) : 0);
    }
    m_pipe.Disconnect();
}

bool VideoPipeServer::MakeRoom(size_t bytes)
{
    // Many cameras' frames of one pass may together exceed the bound: the
    // console reads meanwhile, so the queue drains for the rest of the pass
    // before a frame is given up.
    while (!VideoPipeFrameFits(m_pipe.Backlog(), bytes)) {
        // Rounding up keeps the last fraction of a millisecond usable; truncated, 0.3 ms left
        // would read as 0 and the frame would be given up early. Pumping at most 2 ms at a time
        // lets the fit be tested again soon after bytes drain.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            m_passDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !m_pipe.Pump(int(std::min<int64_t>(left.count(), 2))))
            return false;
    }
    return true;
}

int VideoPipeServer::Pass()
{
    m_cameras.clear();
    if (!m_hooks.collectCameras(m_cameras, kListWaitMs))
        return 0;
    m_candidates.clear();
    for (const PipeCamera& camera : m_cameras)
        m_candidates.push_back(camera.facts);
    // The candidates were filled in the order of m_cameras, so a picked index is valid in both
    // vectors.
    const std::vector<size_t> picked = PickPipeCameras(m_candidates,
        LoadShared(m_block.wantedCamera), LoadShared(m_block.consoleVisible) != 0, m_counter);
    int queued = 0;
    // One deadline is shared by all frames of the pass. It starts after the cameras are collected,
    // so a long wait for the list semaphore does not use it up.
    m_passDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPassMs);
    for (size_t index : picked)
        queued += QueueFrame(m_cameras[index]) ? 1 : 0;
    // The engines are let go outside the semaphore.
    m_cameras.clear();
    return queued;
}

bool VideoPipeServer::QueueFrame(const PipeCamera& camera)
{
    FrameView frame;
    if (!camera.slot || !camera.engine->frameRing.PeekLastRead(&frame) || !frame)
        return false;
    // The tick the frame was due at: distinct across ring resets, as each
    // reset starts a new stream.
    const uint32_t time = uint32_t(camera.engine->frameRing.StreamStartMs() + frame.timeMs);
    if (time == LoadShared(camera.slot->lastSentTick))
        return false;
    const size_t bytes = frame.Bytes();
    // The size limit matches ValidVideoPipeHeader on the console side; a larger frame would be
    // taken there for a bad header and force a reconnect.
    if (bytes > kMaxVideoPipeFrameBytes || !MakeRoom(bytes))
        return false;
    // The block can start uninitialized because the two header fields and the copy below fill
    // every byte of it.
    QByteArray block(qsizetype(kVideoPipeHeaderBytes + bytes), Qt::Uninitialized);
    qToLittleEndian<int32_t>(camera.facts.slotIndex, block.data());
    qToLittleEndian<uint32_t>(uint32_t(bytes), block.data() + 4);
    std::memcpy(block.data() + kVideoPipeHeaderBytes, frame.pixels, bytes);
    m_pipe.Queue(std::move(block));
    // The tick is stored only once the frame is queued, so a frame refused for lack of room is
    // tried again on the next pass if it is still the last one read.
    StoreShared(camera.slot->lastSentTick, time);
    ++m_framesQueued;
    const size_t backlog = m_pipe.Backlog();
    // The separate load and store are enough because nothing else writes the peak; other threads
    // can only read it.
    if (backlog > m_peakBacklog.load())
        m_peakBacklog = backlog;
    return true;
}

// ---- the client ----

VideoPipeClient::VideoPipeClient(
    SharedStatusBlock& block, zk::Clock& clock, VideoPipeClientHooks hooks)
    : m_block(block)
    , m_clock(clock)
    , m_hooks(std::move(hooks))
    , m_ownSemaphore(true, clock)
{
    if (!m_hooks.cameraListSemaphore)
        m_hooks.cameraListSemaphore = []() -> zk::Semaphore* {
            ILayoutWnd* layout = LiveLayout();
            return layout ? &layout->CameraListSemaphore() : nullptr;
        };
    if (!m_hooks.cameras)
        m_hooks.cameras = []() -> std::vector<CCameraWnd*>* {
            ILayoutWnd* layout = LiveLayout();
            return layout ? &layout->CameraList() : nullptr;
        };
    if (!m_hooks.log)
        m_hooks.log = [](const QString& text) { LogApp(text, 1); };
}

zk::Semaphore& VideoPipeClient::ListSemaphore()
{
    zk::Semaphore* semaphore = m_hooks.cameraListSemaphore();
    return semaphore ? *semaphore : m_ownSemaphore;
}

void VideoPipeClient::Beat()
{
    // Within the client only ReadExactly beats. While Deliver waits for the camera-list semaphore
    // no beat is sent, so holding that semaphore for longer than kHeartbeatMs can make the server
    // treat the console as dead.
    StoreShared(m_block.consoleHeartbeat, m_clock.NowMs32());
}

void VideoPipeClient::Run(const std::atomic<bool>& running)
{
    bool loggedBadStream = false;
    while (running.load()) {
        zk::NamedPipeClient pipe;
        if (!pipe.Connect(kVideoPipeName, m_clock))
            break;
        Outcome outcome = Outcome::Frame;
        while (running.load() && (outcome = ReadFrame(pipe, running)) == Outcome::Frame) { }
        // Only a bad header leads to another connection: the stream has no marker to find the next
        // frame by, so reading has to start afresh. An ended stream or a cleared running flag
        // finishes the client.
        if (outcome != Outcome::BadHeader)
            break;
        if (!loggedBadStream)
            m_hooks.log(QStringLiteral("Video pipe: unreadable frame header, reconnecting"));
        loggedBadStream = true;
    }
    // Reached on every way out, including a failed connect, so the server need not wait for the
    // heartbeat to expire.
    StoreShared(m_block.consoleAttached, 0u);
}

bool VideoPipeClient::ReadExactly(
    zk::NamedPipeClient& pipe, uint8_t* buffer, size_t size, const std::atomic<bool>& running)
{
    while (size > 0) {
        Beat();
        if (!running.load())
            return false;
        if (!buffer && m_discard.empty())
            m_discard.resize(kDiscardPieceBytes);
        uint8_t* into = buffer ? buffer : m_discard.data();
        // Discarding goes through one reused 65536-byte buffer, so skipping even the largest
        // frame, 268435456 bytes, takes no frame-sized allocation.
        const size_t piece = buffer ? size : std::min(size, kDiscardPieceBytes);
        const ssize_t n = pipe.ReadWithin(into, piece, int(kReadStepMs));
        if (n == 0)
            return false;
        if (n < 0) {
            // A timed-out step is not an error: the loop goes round to beat and to test the
            // running flag, so a quiet pipe neither looks dead to the server nor delays a stop by
            // much more than kReadStepMs.
            if (errno == ETIMEDOUT || errno == EINTR)
                continue;
            return false;
        }
        if (buffer)
            buffer += n;
        size -= size_t(n);
    }
    return true;
}

VideoPipeClient::Outcome VideoPipeClient::ReadFrame(
    zk::NamedPipeClient& pipe, const std::atomic<bool>& running)
{
    uint8_t header[kVideoPipeHeaderBytes];
    if (!ReadExactly(pipe, header, sizeof header, running))
        return Outcome::Ended;
    const int32_t slotIndex = qFromLittleEndian<int32_t>(header);
    const uint32_t bytes = qFromLittleEndian<uint32_t>(header + 4);
    if (!ValidVideoPipeHeader(slotIndex, bytes))
        return Outcome::BadHeader;
    // Only a frame some camera may take is staged; the rest is skipped.
    if (!Deliver(slotIndex, nullptr, bytes)) {
        ++m_discarded;
        return ReadExactly(pipe, nullptr, bytes, running) ? Outcome::Frame : Outcome::Ended;
    }
    m_staging.resize(bytes);
    if (!ReadExactly(pipe, m_staging.data(), bytes, running))
        return Outcome::Ended;
    // The semaphore was free while the pixels were read, so the camera may have gone or changed
    // its buffer; Deliver therefore chooses the target again.
    if (Deliver(slotIndex, m_staging.data(), bytes))
        ++m_delivered;
    else
        ++m_discarded;
    return Outcome::Frame;
}

bool VideoPipeClient::Deliver(int32_t slotIndex, const uint8_t* pixels, uint32_t bytes)
{
    zk::SemaphoreGuard guard(ListSemaphore());
    std::vector<CCameraWnd*>* cameras = m_hooks.cameras();
    if (!cameras)
        return false;
    std::vector<ConsoleTarget> targets;
    targets.reserve(cameras->size());
    for (CCameraWnd* camera : *cameras) {
        ConsoleTarget t;
        const CameraStatus* slot = camera->Slot();
        t.slotIndex = slot ? LoadShared(slot->slotIndex) : -1;
        t.enabled = camera->m_bEnabled;
        // A camera without a frame event counts as having no buffer, so the one picked below
        // always has an event to set.
        t.bufferBytes = camera->m_consoleFrameEvent ? camera->m_consoleDib.size() : 0;
        targets.push_back(t);
    }
    const int index = PickConsoleTarget(targets, slotIndex, bytes);
    if (index < 0)
        return false;
    if (pixels) {
        // The targets were built one for one from this list under the same guard, so the index
        // still names the same camera.
        CCameraWnd* camera = (*cameras)[size_t(index)];
        std::memcpy(camera->m_consoleDib.data(), pixels, bytes);
        camera->m_consoleFrameEvent->Set();
    }
    return true;
}

// ---- the program's threads ----

uint32_t RunVideoPipeServer(
    SharedStatusBlock* block, zk::Clock& clock, const std::atomic<bool>& running)
{
    if (!block)
        return 0;
    VideoPipeServer server(*block, clock);
    // A failed creation is final for this thread: it logs the reason and ends without trying
    // again.
    if (!server.Create()) {
        LogApp(QStringLiteral("Video pipe not created: %1")
                   .arg(QString::fromLocal8Bit(strerror(errno))),
            1);
        return 0;
    }
    server.Run(running);
    return 0;
}

uint32_t RunVideoPipeClient(
    SharedStatusBlock* block, zk::Clock& clock, const std::atomic<bool>& running)
{
    if (!block)
        return 0;
    VideoPipeClient client(*block, clock);
    client.Run(running);
    return 0;
}
