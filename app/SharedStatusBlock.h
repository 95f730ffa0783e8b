#pragma once
// The status block the owning instance shares with a console: program-wide
// state and the requests between the two processes, then one slot per camera
// with its counters and state flags. The owner (service or stand-alone
// instance) creates it; a console reads the cameras' state from it in place
// and writes its heartbeat and requests into it.
//
// Layout: 127936 bytes, little-endian; a 960-byte header and 64 slots of 1984
// bytes (slot i at 960 + i * 1984). Bytes not named here are reserved and
// stay zero. Every field sits at a multiple of its own size, so the structs
// below have no compiler padding and every field can be used through
// std::atomic_ref; the static_asserts in SharedStatusBlock.cpp pin every
// offset. (They are not declared packed: a packed member cannot be bound to
// the reference std::atomic_ref needs.)
//
// Threading: both processes write the block without a lock. Each field has
// one writer per process role, and readers tolerate a stale value. Use
// LoadShared/StoreShared/AddShared for every field another thread or process
// may touch, the request functions for the request bytes (their release and
// acquire order what was written before them), and ReadStatusText /
// WriteStatusText for the texts. Times named "tick" are timeGetTime
// milliseconds (platform/clock).

#include "platform/ipc/SharedMemory.h"

#include <QString>
#include <QStringView>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

// The Windows name of the mapping; platform/ipc makes it a name per data root.
inline constexpr QStringView kStatusBlockMappingName = u"Global\\ZorvKelmFileMap";

inline constexpr int kCameraSlotCount = 64;
// The value of SharedStatusBlock::wantedCamera that asks for every camera.
inline constexpr int32_t kAllCamerasWanted = -1;
inline constexpr int kFrameTimeRingSize = 60;
inline constexpr int kCaptureSizeCount = 32;
inline constexpr int kAlertIndicatorCount = 5;

// One camera's slot (1984 bytes).
struct CameraStatus {
    uint32_t inUse; // 0: 1 while a camera holds the slot.
    int32_t slotIndex; // 4: this slot's index, 0 to 63.
    uint32_t scheduleProfile; // 8: current schedule profile; 0 = the camera's base settings.
    uint32_t lastSentTick; // 12: last frame sent on the video pipe; the stop tick after a stop.
    char16_t name[128]; // 16: camera name, with its terminator.
    int64_t creationTime; // 272: seconds since 1970.
    int32_t pendingRequest; // 280: pending lifecycle request (the camera's state code).
    uint32_t framesProcessed; // 284
    double motionValue; // 288
    uint32_t motionTriggers; // 296
    uint32_t clipsRecorded; // 300
    uint32_t imagesPosted; // 304
    uint32_t webFramesSent; // 308: frames sent to web clients.
    // 312 to 328: the five alert counters, summed by the status window.
    uint32_t smsSent; // 312
    uint32_t programsRun; // 316
    uint32_t soundsPlayed; // 320
    uint32_t callsMade; // 324: telephone calls.
    uint32_t emailsSent; // 328
    uint32_t watchdogEvents; // 332
    // 336: wanted on the pipe while the console is minimised (the camera is
    // shown in its own desktop window).
    uint8_t wantedWhileMinimised;
    uint8_t selected; // 337
    uint8_t manualRecording; // 338: manual recording on.
    uint8_t recording; // 339: recording now.
    uint8_t motion; // 340: motion now.
    uint8_t triggered; // 341: an alert is pending.
    // 342: bring the console's camera window to the front. Set by the
    // service's camera thread, taken (cleared) by the console's display thread.
    uint8_t bringToFront;
    uint8_t liveAudio; // 343: live audio playing.
    uint32_t captureStartStep; // 344: start step of the capture device (1000 and up).
    int32_t errorCode; // 348: HRESULT; 0 = no error.
    char16_t errorText[100]; // 352
    uint32_t frameTimeCounter; // 552: frame-time ring write counter.
    // 556: ticks of recent frames; the entry written is the counter mod 60.
    uint32_t frameTimes[kFrameTimeRingSize];
    char16_t clipPath[260]; // 796: current clip; empty when no clip is open.
    uint32_t captureWidth; // 1316
    uint32_t captureHeight; // 1320
    uint32_t captureIntervalHns; // 1324: frame interval in 100-ns units.
    // 1328: the capture sizes the device offers, each width * 65536 + height.
    uint32_t captureSizes[kCaptureSizeCount];
    char16_t captureInput[260]; // 1456: capture input name.
    uint8_t postingActivity; // 1976
    // 1977: activity, one byte per alert indicator of the status bar.
    uint8_t alertActivity[kAlertIndicatorCount];
    uint8_t reserved1982[2]; // 1982
};

// The whole block (127936 bytes).
struct SharedStatusBlock {
    // 0: 1 once the owner has finished its start-up, 0 again when its main
    // window closes. SetOwnerReady / IsOwnerReady.
    uint8_t ownerReady;
    uint8_t reserved1[3];
    uint32_t consoleAttached; // 4: 1 while a console is connected to the video pipe.
    uint32_t consoleHeartbeat; // 8: the console's last tick.
    // 12: 1 while the console's main window is shown; 0 when it is minimised
    // or hidden.
    uint8_t consoleVisible;
    uint8_t reserved13[3];
    int32_t wantedCamera; // 16: slot index wanted on the pipe, or kAllCamerasWanted.
    uint32_t logCount; // 20: number of log records.
    uint32_t logAlertCount; // 24: number of log records of level 1 or 2.
    uint8_t reserved28[376]; // 28
    uint8_t ftpBackupRunning; // 404: the clip backup upload runs.
    uint8_t remoteActive; // 405: at least one remote connection is active.
    // 406: the red signal: no alert fires and no clip is recorded on trigger
    // while set. 1 after the owner's start.
    uint8_t paused;
    uint8_t anyMotion; // 407: some camera reports motion.
    uint8_t remoteActivePainted; // 408: remoteActive as last painted.
    uint8_t bringToFront; // 409: request to the console. PostBringToFront.
    uint8_t reserved410[2];
    // 412: 0 none; 1 the owner applies the continuous execution state once and
    // resets it to 0; 2 the display-required state is applied on every tick.
    uint32_t wakeRequest;
    uint8_t closeRequest; // 416: request to the console. PostClose.
    uint8_t updateDownloading; // 417: an update download runs.
    uint8_t openFileRequest; // 418: request to the console. PostOpenFile.
    uint8_t reserved419;
    uint32_t goTimeMs; // 420: go-time countdown; 0 = none.
    char16_t openFilePath[260]; // 424: the file of the open-file request.
    uint32_t clipsDiskFreeKb; // 944: free space of the clips disk (low 32 bits).
    uint32_t clipsDiskTotalKb; // 948: total size of the clips disk.
    uint32_t updateBytesReceived; // 952
    uint32_t updateBytesTotal; // 956
    CameraStatus cameras[kCameraSlotCount]; // 960
};

inline constexpr size_t kSharedStatusBlockSize = 127936;

// Relaxed access to one field that another thread or process may touch at
// the same time. The field must lie in a SharedStatusBlock (whose layout
// keeps it aligned); only types whose atomics need no lock, so that they
// work across processes.
template <typename T> T LoadShared(const T& field)
{
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    static_assert(std::atomic_ref<T>::required_alignment == alignof(T));
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <typename T> void StoreShared(T& field, T value)
{
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    static_assert(std::atomic_ref<T>::required_alignment == alignof(T));
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Adds to a counter and returns its previous value.
template <typename T> T AddShared(T& field, T delta)
{
    static_assert(std::atomic_ref<T>::is_always_lock_free);
    static_assert(std::atomic_ref<T>::required_alignment == alignof(T));
    return std::atomic_ref<T>(field).fetch_add(delta, std::memory_order_relaxed);
}

// Reads a text field up to its terminator, or up to its end when the other
// process left none: never past the field.
QString ReadStatusText(const char16_t* field, size_t fieldChars);
template <size_t N> QString ReadStatusText(const char16_t (&field)[N])
{
    return ReadStatusText(field, N);
}

// Writes `text` into a field of N characters: at most N - 1 of them (never
// half of a surrogate pair), the terminator, and zeros after it. False when
// the text had to be cut.
bool WriteStatusText(char16_t* field, size_t fieldChars, QStringView text);
template <size_t N> bool WriteStatusText(char16_t (&field)[N], QStringView text)
{
    return WriteStatusText(field, N, text);
}

// Owner ready: stored with release, read with acquire, so a console that sees
// it set also sees what the owner wrote before.
void SetOwnerReady(SharedStatusBlock& block, bool ready);
bool IsOwnerReady(const SharedStatusBlock& block);

// Requests to the console. Post sets the request byte with release; Take
// reads it with acquire and clears it, returning whether it was set, so each
// request is acted on once.
void PostBringToFront(SharedStatusBlock& block);
bool TakeBringToFront(SharedStatusBlock& block);
void PostClose(SharedStatusBlock& block);
bool TakeClose(SharedStatusBlock& block);

// Writes the path (cut to 259 characters), then, when it is not empty, sets
// the open-file request. Returns whether a request was posted.
bool PostOpenFile(SharedStatusBlock& block, QStringView path);
// The path of a pending open-file request, read before the request is
// cleared, so a poster that waits for the request to clear never overwrites a
// path still being read. Nothing when no request is pending.
std::optional<QString> TakeOpenFile(SharedStatusBlock& block);

// The owner's start state: everything zero, paused set, every camera wanted.
// Called before any other thread or a console uses the block.
void ResetSharedStatusBlock(SharedStatusBlock& block);

// Camera constructor (owner only): takes the first slot that is not in use,
// zeroes it and stores its index and `creationTime` (seconds since 1970).
// Nothing when all 64 slots are taken: the camera then has no slot.
// Two threads never get the same slot.
CameraStatus* ClaimCameraSlot(SharedStatusBlock& block, int64_t creationTime);
// Camera destructor: zeroes the slot and marks it free. No other thread of
// this process may use the slot any more.
void ReleaseCameraSlot(CameraStatus& slot);
// A console camera's start: the first slot in use whose camera name is `name`.
CameraStatus* FindCameraSlot(SharedStatusBlock& block, QStringView name);

enum class StatusBlockRole {
    // Creates the block afresh; falls back to a private block that no console
    // reaches (SharedMemory::isPrivate).
    Owner,
    // Opens the owner's block; invalid when there is none (error() gives the
    // Win32 error to show).
    Console,
};

// Maps the block of the current data root for `role`. The owner then calls
// ResetSharedStatusBlock; at exit it may call UnlinkName() and keep the
// mapping until the process ends.
zk::SharedMemory MapSharedStatusBlock(StatusBlockRole role);
// The block in a mapping made by MapSharedStatusBlock; nullptr when it is not
// mapped or has another size.
SharedStatusBlock* StatusBlockOf(const zk::SharedMemory& memory);
