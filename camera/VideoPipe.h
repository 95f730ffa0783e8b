#pragma once
// The console video pipe: the owner (service mode) serves the raw frames of
// the cameras a console wants through "\\.\pipe\ZorvVideo"; the console
// receives them into its cameras' console frame buffers, which the console's
// display thread (camera/ConsoleDisplay.h) draws.
//
// Wire format, repeated: 4 bytes slot index, 4 bytes byte count n (both
// little-endian), then n bytes of the camera's frame as its ring holds it:
// bottom-up 32-bit pixels, n = width * height * 4.
//
// Threading: each endpoint runs on its own thread. The server holds the
// layout's camera-list semaphore only to pick the cameras of a pass (keeping
// their engines alive by shared pointer); copying and sending happen outside
// it. The client reads a frame into its own staging buffer and copies it into
// the camera's buffer under the semaphore, which guards that buffer.

#include "app/SharedStatusBlock.h"
#include "platform/clock/Clock.h"
#include "platform/ipc/NamedPipe.h"
#include "platform/sync/Sync.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CCameraEngine;
class CCameraWnd;

inline const QString kVideoPipeName = QStringLiteral("\\\\.\\pipe\\ZorvVideo");

// The backlog a frame may join: what the console has not read yet plus the
// frame and its header stay below this, or the frame is not sent.
inline constexpr size_t kVideoPipeBacklogBytes = 10485760;
// The largest frame a camera's ring makes (8192 x 8192, 32 bits).
inline constexpr uint32_t kMaxVideoPipeFrameBytes = 8192u * 8192u * 4u;
inline constexpr size_t kVideoPipeHeaderBytes = 8;

// ---- the rules, pure ----

// What a pass needs to know of one camera.
struct PipeCandidate {
    bool enabled = false;
    int32_t slotIndex = -1; // -1: the camera has no slot
    bool wantedWhileMinimised = false; // the slot's byte 336
};

// The cameras of one pass, as indices into `cameras`, in the order they are
// served. The pass goes round robin: `counter` moves on by one for each
// camera, and the first camera looked at is (counter + 1) mod n. A camera is
// served when it is enabled, has a slot, is the wanted camera (or every
// camera is wanted), and the console is visible or its slot asks to be
// served while the console is minimised.
std::vector<size_t> PickPipeCameras(const std::vector<PipeCandidate>& cameras, int32_t wanted,
    bool consoleVisible, uint32_t& counter);

// The bound on the backlog for a frame of `frameBytes`: kVideoPipeBacklogBytes,
// or room for two such frames when that is more, so that large frames cross.
size_t VideoPipeBacklogBound(size_t frameBytes);
// Whether a frame of `frameBytes` may join a backlog of `backlog` bytes.
bool VideoPipeFrameFits(size_t backlog, size_t frameBytes);

// Whether a header can start a frame: a slot of 0 to 63 and a byte count of
// whole pixels no larger than the largest frame. Any other header means the
// stream is not one the console can follow.
bool ValidVideoPipeHeader(int32_t slotIndex, uint32_t bytes);

// What the client needs to know of one console camera.
struct ConsoleTarget {
    int32_t slotIndex = -1;
    bool enabled = false;
    size_t bufferBytes = 0; // the console frame buffer's size; 0: none
};
// The console camera that takes a frame for `slotIndex` of `bytes`: searched
// from the end, the first with that slot that is enabled and whose buffer
// holds the frame. -1 when none does.
int PickConsoleTarget(const std::vector<ConsoleTarget>& cameras, int32_t slotIndex, uint32_t bytes);

// ---- the server ----

// One camera of a pass, taken under the camera-list semaphore.
struct PipeCamera {
    std::shared_ptr<CCameraEngine> engine;
    CameraStatus* slot = nullptr;
    PipeCandidate facts;
};

// Every member has a default reaching the real program; tests replace them.
struct VideoPipeServerHooks {
    // Fills the cameras of the layout's list under its semaphore (waited for
    // at most `waitMs`); false when the semaphore could not be had.
    std::function<bool(std::vector<PipeCamera>& cameras, uint32_t waitMs)> collectCameras;
    // A log line of source "App", level 0.
    std::function<void(const QString& text)> log;
};

class VideoPipeServer {
public:
    static constexpr int kAcceptSliceMs = 2000;
    // The wait slice while a console whose connection broke is still
    // attached: its heartbeat is watched meanwhile.
    static constexpr int kLostSliceMs = 100;
    static constexpr uint32_t kPassMs = 33;
    static constexpr uint32_t kHeartbeatMs = 2000;
    static constexpr uint32_t kListWaitMs = 2000;

    VideoPipeServer(SharedStatusBlock& block, zk::Clock& clock, VideoPipeServerHooks hooks = {});

    // Creates the pipe; false (with errno) when it cannot.
    bool Create(const QString& name = kVideoPipeName);
    // Serves consoles one after the other while `running` is set.
    void Run(const std::atomic<bool>& running);

    // One wait for a console (at most kAcceptSliceMs); true once one is
    // connected and marked attached.
    bool AwaitConsole();
    // Serves the connected console until it clears attached ("Console
    // disconnected"), its heartbeat stops ("Client has died") or its
    // connection breaks, then disconnects it. A broken connection is
    // settled by AwaitConsole the same two ways (a killed console never
    // clears attached itself) unless a console connects first.
    void Serve(const std::atomic<bool>& running);
    // One pass over the cameras; the frames queued.
    int Pass();

    // Frames queued since the start, and the peak of the send queue in
    // bytes (what the server holds in memory for the console).
    uint64_t FramesQueued() const { return m_framesQueued.load(); }
    size_t PeakBacklog() const { return m_peakBacklog.load(); }
    // Rounds of the serving loop so far, one per wake-up.
    uint64_t Rounds() const { return m_rounds.load(); }

private:
    bool HeartbeatExpired() const;
    // Logs and returns true when the console cleared attached or its
    // heartbeat expired (then attached is cleared).
    bool ConsoleEnded();
    bool QueueFrame(const PipeCamera& camera);
    // Pumps the queue until a frame of `bytes` fits the backlog bound, at
    // most until the pass's real-time deadline.
    bool MakeRoom(size_t bytes);

    SharedStatusBlock& m_block;
    zk::Clock& m_clock;
    VideoPipeServerHooks m_hooks;
    zk::NamedPipeServer m_pipe;
    uint32_t m_counter = 0;
    bool m_connectionLost = false;
    std::chrono::steady_clock::time_point m_passDeadline;
    std::vector<PipeCamera> m_cameras;
    std::vector<PipeCandidate> m_candidates;
    std::atomic<uint64_t> m_framesQueued {0};
    std::atomic<size_t> m_peakBacklog {0};
    std::atomic<uint64_t> m_rounds {0};
};

// ---- the client ----

struct VideoPipeClientHooks {
    // The layout's camera-list semaphore and list (the console's cameras);
    // none: the client's own semaphore and an empty list.
    std::function<zk::Semaphore*()> cameraListSemaphore;
    std::function<std::vector<CCameraWnd*>*()> cameras;
    // A log line of source "App", level 1.
    std::function<void(const QString& text)> log;
};

class VideoPipeClient {
public:
    static constexpr uint32_t kReadStepMs = 33;
    static constexpr size_t kDiscardPieceBytes = 65536;

    VideoPipeClient(SharedStatusBlock& block, zk::Clock& clock, VideoPipeClientHooks hooks = {});

    // Connects (50 tries, 100 ms apart), reads frames while `running` is set
    // and the pipe lasts, connecting again after a stream it cannot follow;
    // clears console attached at the end.
    void Run(const std::atomic<bool>& running);

    enum class Outcome { Frame, Ended, BadHeader };
    // Reads one frame and hands it on; Ended when the stream or `running`
    // ended first.
    Outcome ReadFrame(zk::NamedPipeClient& pipe, const std::atomic<bool>& running);
    // Hands a frame to the console camera that takes it; false when none
    // does (the frame is then dropped).
    bool Deliver(int32_t slotIndex, const uint8_t* pixels, uint32_t bytes);
    // Frames handed to a camera and frames dropped so far.
    int Delivered() const { return m_delivered; }
    int Discarded() const { return m_discarded; }

private:
    // Reads exactly `size` bytes into `buffer` (none: discards them in pieces),
    // refreshing the heartbeat while it waits.
    bool ReadExactly(
        zk::NamedPipeClient& pipe, uint8_t* buffer, size_t size, const std::atomic<bool>& running);
    void Beat();
    zk::Semaphore& ListSemaphore();

    SharedStatusBlock& m_block;
    zk::Clock& m_clock;
    VideoPipeClientHooks m_hooks;
    zk::Semaphore m_ownSemaphore;
    std::vector<uint8_t> m_staging;
    std::vector<uint8_t> m_discard;
    int m_delivered = 0;
    int m_discarded = 0;
};

// The thread bodies the program installs as the application's video pipe
// hooks: each runs on the application's status block (none: returns at once)
// and clock while its running flag is set, and returns 0.
uint32_t RunVideoPipeServer(
    SharedStatusBlock* block, zk::Clock& clock, const std::atomic<bool>& running);
uint32_t RunVideoPipeClient(
    SharedStatusBlock* block, zk::Clock& clock, const std::atomic<bool>& running);
