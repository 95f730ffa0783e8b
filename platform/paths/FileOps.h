#pragma once
// Moving, deleting and measuring clip files, in place of MoveFileEx (replace,
// copy across volumes), DeleteFile and GetDiskFreeSpaceEx.
//
// A move renames when it can. Across file systems (EXDEV) it copies the file
// into a hidden temporary in the target's folder, syncs it, gives it the
// source's times (to the nanosecond) and clip attributes, renames it over the
// target, syncs the folder, and only then unlinks the source and its sidecar:
// a move that fails or is killed midway leaves the source whole, and a partial
// copy never carries the target's name. The source is unlinked while the move
// still holds it open and that descriptor is closed in the background
// (CloseInBackground), so the move returns without waiting for the volume to
// free the source's blocks; DiskFreeBytes waits for them. A temporary left by a killed move has
// a fixed name (TempMovePath) and is replaced by the next move of that file.
//
// Threading: plain functions; any thread. The fault seams are for tests and
// apply process-wide.

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace zk {

// Moves `from` to `to`, replacing a file at `to`; the clip attributes (and a
// sidecar) go with it. False with errno set on failure; across file systems
// ENOSPC, EFBIG or EIO mean the copy did not fit or could not be written, and
// nothing but the temporary (removed again) was touched.
bool MoveFileReplace(const QString& from, const QString& to);

// Renames `from` to `to` (replacing a file there) with its sidecar, never
// copying: false with errno set, EXDEV across file systems (or under the
// forced cross-device fault).
bool RenameClipFile(const QString& from, const QString& to);

// The hidden temporary a cross-volume move of a file to `to` writes:
// ".<name>.zkmove" beside it. It ends in no clip extension, so no clip walk
// takes it for a clip.
QString TempMovePath(const QString& to);

// Copies `from` to `to` in steps of at most kCopyStepBytes, calling
// `progress` (copied, total bytes) after each step; a false answer cancels.
// The bytes go into an exclusively created hidden temporary beside `to`, which
// is synced, given the source's last-write time and clip attributes, and only
// then renamed over `to`: a copy that fails or is cancelled removes the
// temporary alone and leaves an existing `to` as it was. False with errno set
// (ECANCELED when cancelled). The fault seams below apply.
inline constexpr uint64_t kCopyStepBytes = uint64_t(8) << 20;
bool CopyFileWithProgress(const QString& from, const QString& to,
    const std::function<bool(uint64_t copied, uint64_t total)>& progress);

// True when the file `path` and the folder `folder` are on one file system
// (the same st_dev), so that a rename between them can work.
bool SameFileSystem(const QString& path, const QString& folder);

// Unlinks the file and its sidecar. False with errno set when the file could
// not be removed (ENOENT when it is gone already).
bool DeleteClipFile(const QString& path);

// Bytes free for an unprivileged user on the volume of `path`
// (f_bavail * f_frsize), counted after the blocks of moved sources still being
// freed in the background; nothing when statvfs fails.
std::optional<uint64_t> DiskFreeBytes(const QString& path);

// The size of the volume of `path` (f_blocks * f_frsize); nothing when statvfs
// fails.
std::optional<uint64_t> DiskSizeBytes(const QString& path);

namespace detail {
// Faults for tests of the cross-volume route.
struct FileOpsFaults {
    // Every rename between two paths fails with EXDEV, as across volumes.
    bool forceCrossDevice = false;
    // The copy fails with `failErrno` once this many bytes are written.
    std::optional<uint64_t> failAfterBytes;
    int failErrno = 0;
    // Called after each chunk with the bytes copied so far (a child process
    // kills itself from here).
    std::function<void(uint64_t copiedBytes)> onCopied;
    // The copy writes chunks of at most this many bytes.
    uint64_t chunkBytes = uint64_t(8) << 20;
};
void SetFileOpsFaults(FileOpsFaults faults);
void ClearFileOpsFaults();
} // namespace detail

} // namespace zk
