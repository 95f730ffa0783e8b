/*
 * Pins the byte layout of the status block and carries out the operations on it. Data is written
 * first and then a flag (`ownerReady`, a request byte or a slot's `inUse`) is stored with release,
 * so a reader that loads the flag with acquire finds the data in place. The owner calls
 * MapSharedStatusBlock, StatusBlockOf and ResetSharedStatusBlock in that order before it claims
 * slots; a console maps the block and finds a camera's slot by name.
 */
#include "app/SharedStatusBlock.h"

#include <cstring>
#include <mutex>
#include <type_traits>

// offsetof is guaranteed for standard-layout types, and clearing a struct with memset relies on it
// being trivially copyable.
static_assert(
    std::is_standard_layout_v<CameraStatus> && std::is_trivially_copyable_v<CameraStatus>);
static_assert(std::is_standard_layout_v<
                  SharedStatusBlock> && std::is_trivially_copyable_v<SharedStatusBlock>);

// Both processes use these bytes in place, so a field that moved would be misread by a process
// built with the former layout. The size is 248 * 8, which keeps the 8-byte fields aligned in
// every slot of the array.
static_assert(sizeof(CameraStatus) == 1984);
static_assert(offsetof(CameraStatus, inUse) == 0);
static_assert(offsetof(CameraStatus, slotIndex) == 4);
static_assert(offsetof(CameraStatus, scheduleProfile) == 8);
static_assert(offsetof(CameraStatus, lastSentTick) == 12);
static_assert(offsetof(CameraStatus, name) == 16 && sizeof(CameraStatus::name) == 256);
static_assert(offsetof(CameraStatus, creationTime) == 272);
static_assert(offsetof(CameraStatus, pendingRequest) == 280);
static_assert(offsetof(CameraStatus, framesProcessed) == 284);
static_assert(offsetof(CameraStatus, motionValue) == 288 && sizeof(CameraStatus::motionValue) == 8);
static_assert(offsetof(CameraStatus, motionTriggers) == 296);
static_assert(offsetof(CameraStatus, clipsRecorded) == 300);
static_assert(offsetof(CameraStatus, imagesPosted) == 304);
static_assert(offsetof(CameraStatus, webFramesSent) == 308);
static_assert(offsetof(CameraStatus, smsSent) == 312);
static_assert(offsetof(CameraStatus, programsRun) == 316);
static_assert(offsetof(CameraStatus, soundsPlayed) == 320);
static_assert(offsetof(CameraStatus, callsMade) == 324);
static_assert(offsetof(CameraStatus, emailsSent) == 328);
static_assert(offsetof(CameraStatus, watchdogEvents) == 332);
static_assert(offsetof(CameraStatus, wantedWhileMinimised) == 336);
static_assert(offsetof(CameraStatus, selected) == 337);
static_assert(offsetof(CameraStatus, manualRecording) == 338);
static_assert(offsetof(CameraStatus, recording) == 339);
static_assert(offsetof(CameraStatus, motion) == 340);
static_assert(offsetof(CameraStatus, triggered) == 341);
static_assert(offsetof(CameraStatus, bringToFront) == 342);
static_assert(offsetof(CameraStatus, liveAudio) == 343);
static_assert(offsetof(CameraStatus, captureStartStep) == 344);
static_assert(offsetof(CameraStatus, errorCode) == 348);
static_assert(offsetof(CameraStatus, errorText) == 352 && sizeof(CameraStatus::errorText) == 200);
static_assert(offsetof(CameraStatus, frameTimeCounter) == 552);
// Sixty ticks of 4 bytes fill 240 bytes, from 556 up to 796, where `clipPath` begins.
static_assert(offsetof(CameraStatus, frameTimes) == 556 && sizeof(CameraStatus::frameTimes) == 240);
static_assert(offsetof(CameraStatus, clipPath) == 796 && sizeof(CameraStatus::clipPath) == 520);
static_assert(offsetof(CameraStatus, captureWidth) == 1316);
static_assert(offsetof(CameraStatus, captureHeight) == 1320);
static_assert(offsetof(CameraStatus, captureIntervalHns) == 1324);
static_assert(
    offsetof(CameraStatus, captureSizes) == 1328 && sizeof(CameraStatus::captureSizes) == 128);
static_assert(
    offsetof(CameraStatus, captureInput) == 1456 && sizeof(CameraStatus::captureInput) == 520);
static_assert(offsetof(CameraStatus, postingActivity) == 1976);
static_assert(
    offsetof(CameraStatus, alertActivity) == 1977 && sizeof(CameraStatus::alertActivity) == 5);
static_assert(offsetof(CameraStatus, reserved1982) == 1982);

static_assert(sizeof(SharedStatusBlock) == kSharedStatusBlockSize);
// The 960-byte header and 64 * 1984 = 126976 bytes of slots make 127936, which is 0x1F3C0.
static_assert(kSharedStatusBlockSize == 0x1F3C0);
static_assert(offsetof(SharedStatusBlock, ownerReady) == 0);
static_assert(offsetof(SharedStatusBlock, reserved1) == 1);
static_assert(offsetof(SharedStatusBlock, consoleAttached) == 4);
static_assert(offsetof(SharedStatusBlock, consoleHeartbeat) == 8);
static_assert(offsetof(SharedStatusBlock, consoleVisible) == 12);
static_assert(offsetof(SharedStatusBlock, reserved13) == 13);
static_assert(offsetof(SharedStatusBlock, wantedCamera) == 16);
static_assert(offsetof(SharedStatusBlock, logCount) == 20);
static_assert(offsetof(SharedStatusBlock, logAlertCount) == 24);
static_assert(offsetof(SharedStatusBlock, reserved28) == 28
    && sizeof(SharedStatusBlock::reserved28) == 404 - 28);
static_assert(offsetof(SharedStatusBlock, ftpBackupRunning) == 404);
static_assert(offsetof(SharedStatusBlock, remoteActive) == 405);
static_assert(offsetof(SharedStatusBlock, paused) == 406);
static_assert(offsetof(SharedStatusBlock, anyMotion) == 407);
static_assert(offsetof(SharedStatusBlock, remoteActivePainted) == 408);
static_assert(offsetof(SharedStatusBlock, bringToFront) == 409);
static_assert(offsetof(SharedStatusBlock, reserved410) == 410);
static_assert(offsetof(SharedStatusBlock, wakeRequest) == 412);
static_assert(offsetof(SharedStatusBlock, closeRequest) == 416);
static_assert(offsetof(SharedStatusBlock, updateDownloading) == 417);
static_assert(offsetof(SharedStatusBlock, openFileRequest) == 418);
static_assert(offsetof(SharedStatusBlock, reserved419) == 419);
static_assert(offsetof(SharedStatusBlock, goTimeMs) == 420);
static_assert(offsetof(SharedStatusBlock, openFilePath) == 424
    && sizeof(SharedStatusBlock::openFilePath) == 520);
static_assert(offsetof(SharedStatusBlock, clipsDiskFreeKb) == 944);
static_assert(offsetof(SharedStatusBlock, clipsDiskTotalKb) == 948);
static_assert(offsetof(SharedStatusBlock, updateBytesReceived) == 952);
static_assert(offsetof(SharedStatusBlock, updateBytesTotal) == 956);
static_assert(offsetof(SharedStatusBlock, cameras) == 960);
static_assert(sizeof(SharedStatusBlock::cameras) == 64 * 1984);

namespace {

// Serialises slot claims of this process, so two cameras constructed on
// different threads never take the same slot. A leaf lock: nothing else is
// taken while it is held.
std::mutex g_slotClaimLock;

void PostRequest(uint8_t& flag)
{
    // Posting twice before the other side takes the request leaves a single request.
    std::atomic_ref<uint8_t>(flag).store(1, std::memory_order_release);
}

bool TakeRequest(uint8_t& flag)
{
    // Reading and clearing are one atomic step; with a separate load and store, a request posted
    // between the two would be lost.
    return std::atomic_ref<uint8_t>(flag).exchange(0, std::memory_order_acq_rel) != 0;
}

bool SlotInUse(const CameraStatus& slot)
{
    // atomic_ref gets a non-const reference, but the field is only loaded. The acquire pairs with
    // the release in SetSlotInUse.
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(slot.inUse))
               .load(std::memory_order_acquire)
        != 0;
}

void SetSlotInUse(CameraStatus& slot, bool inUse)
{
    std::atomic_ref<uint32_t>(slot.inUse).store(inUse ? 1 : 0, std::memory_order_release);
}

// Zeroes everything after the in-use word, which others read concurrently.
void ClearSlotFields(CameraStatus& slot)
{
    // Skips the 4 bytes of `inUse` and clears the other 1980, so the slot's state changes only
    // through SetSlotInUse.
    constexpr size_t kFirst = sizeof(CameraStatus::inUse);
    std::memset(reinterpret_cast<unsigned char*>(&slot) + kFirst, 0, sizeof(CameraStatus) - kFirst);
}

} // namespace

QString ReadStatusText(const char16_t* field, size_t fieldChars)
{
    QString text;
    for (size_t i = 0; i < fieldChars; ++i) {
        // The other process may be writing this text, so each unit is loaded atomically, and the
        // loop bound holds even if no terminator is seen.
        const char16_t c = LoadShared(field[i]);
        if (c == 0)
            break;
        text.append(QChar(c));
    }
    return text;
}

bool WriteStatusText(char16_t* field, size_t fieldChars, QStringView text)
{
    // A field without room for the terminator takes nothing; `fieldChars - 1` below would wrap
    // round for 0.
    if (fieldChars == 0)
        return text.isEmpty();
    size_t keep = size_t(text.size());
    const bool fits = keep <= fieldChars - 1;
    if (!fits) {
        keep = fieldChars - 1;
        // If the cut would part a surrogate pair, its first half goes too. With a field of 4, the
        // text "ab" and one pair has 4 units: `keep` drops to 3, then to 2, and the field holds a
        // b 0 0.
        if (keep > 0 && text[qsizetype(keep - 1)].isHighSurrogate())
            --keep;
    }
    // Runs over the whole field, so nothing of a longer earlier text remains behind the new one.
    for (size_t i = 0; i < fieldChars; ++i)
        StoreShared(field[i], i < keep ? char16_t(text[qsizetype(i)].unicode()) : char16_t(0));
    return fits;
}

void SetOwnerReady(SharedStatusBlock& block, bool ready)
{
    std::atomic_ref<uint8_t>(block.ownerReady).store(ready ? 1 : 0, std::memory_order_release);
}

bool IsOwnerReady(const SharedStatusBlock& block)
{
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(block.ownerReady))
               .load(std::memory_order_acquire)
        != 0;
}

void PostBringToFront(SharedStatusBlock& block)
{
    PostRequest(block.bringToFront);
}

bool TakeBringToFront(SharedStatusBlock& block)
{
    return TakeRequest(block.bringToFront);
}

void PostClose(SharedStatusBlock& block)
{
    PostRequest(block.closeRequest);
}

bool TakeClose(SharedStatusBlock& block)
{
    return TakeRequest(block.closeRequest);
}

bool PostOpenFile(SharedStatusBlock& block, QStringView path)
{
    // The path must be in place before the flag, whose release store makes it visible to
    // TakeOpenFile. An empty path still blanks the field.
    WriteStatusText(block.openFilePath, path);
    if (path.isEmpty())
        return false;
    PostRequest(block.openFileRequest);
    return true;
}

std::optional<QString> TakeOpenFile(SharedStatusBlock& block)
{
    // TakeRequest does not fit here: its exchange would clear the byte before the path is read,
    // and the poster could then write over it.
    std::atomic_ref<uint8_t> request(block.openFileRequest);
    if (request.load(std::memory_order_acquire) == 0)
        return std::nullopt;
    QString path = ReadStatusText(block.openFilePath);
    request.store(0, std::memory_order_release);
    return path;
}

void ResetSharedStatusBlock(SharedStatusBlock& block)
{
    // This also clears `ownerReady` and each slot's `inUse`, so all slots are free and any claimed
    // before are lost.
    std::memset(&block, 0, sizeof block);
    block.paused = 1;
    // Zero would ask for the camera in slot 0 alone.
    block.wantedCamera = kAllCamerasWanted;
}

CameraStatus* ClaimCameraSlot(SharedStatusBlock& block, int64_t creationTime)
{
    // Held from the in-use test until the flag is stored; otherwise two threads could both find
    // the same slot free.
    std::lock_guard lock(g_slotClaimLock);
    for (int index = 0; index < kCameraSlotCount; ++index) {
        CameraStatus& slot = block.cameras[index];
        if (SlotInUse(slot))
            continue;
        // The fields are filled while the slot still counts as free, and `inUse` comes last, so a
        // reader that sees the slot in use also sees its index and creation time. With slots 0 and
        // 1 taken, slot 2 is returned.
        ClearSlotFields(slot);
        StoreShared(slot.slotIndex, int32_t(index));
        StoreShared(slot.creationTime, creationTime);
        SetSlotInUse(slot, true);
        return &slot;
    }
    return nullptr;
}

void ReleaseCameraSlot(CameraStatus& slot)
{
    // The fields are cleared while the slot still counts as in use, so ClaimCameraSlot cannot hand
    // it out half cleared. No lock is needed, because the release store of the flag pairs with the
    // acquire load in SlotInUse.
    ClearSlotFields(slot);
    SetSlotInUse(slot, false);
}

CameraStatus* FindCameraSlot(SharedStatusBlock& block, QStringView name)
{
    for (CameraStatus& slot : block.cameras) {
        // A slot that was just claimed has no name yet and reads as empty text, so it does not
        // match a camera's name. The comparison is case-sensitive.
        if (SlotInUse(slot) && ReadStatusText(slot.name) == name)
            return &slot;
    }
    return nullptr;
}

zk::SharedMemory MapSharedStatusBlock(StatusBlockRole role)
{
    // Both roles pass the same name and size; only the owner's call creates the mapping.
    if (role == StatusBlockRole::Owner)
        return zk::SharedMemory::Create(kStatusBlockMappingName, kSharedStatusBlockSize);
    return zk::SharedMemory::Open(kStatusBlockMappingName, kSharedStatusBlockSize);
}

SharedStatusBlock* StatusBlockOf(const zk::SharedMemory& memory)
{
    // The address is checked too, because std::atomic_ref requires aligned fields. The pointer
    // returned leads into the mapping and does not own it.
    if (!memory.isValid() || memory.size() != sizeof(SharedStatusBlock)
        || reinterpret_cast<uintptr_t>(memory.data()) % alignof(SharedStatusBlock) != 0)
        return nullptr;
    return static_cast<SharedStatusBlock*>(memory.data());
}
