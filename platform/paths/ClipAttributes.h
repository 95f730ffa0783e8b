#pragma once
// Clip state kept with the clip file, in place of the Windows file attributes
// the clip folders use (read-only = protected, archive = to be backed up), and
// the question "does a writer still have this clip open".
//
// The attribute word is the Windows one (0x01 read-only, 0x02 hidden, 0x04
// system (a folder the clip walks never enter), 0x20
// archive, 0x80 normal). It lives in the extended attribute
// "user.zorvkelm.attributes" (4 bytes, little-endian); where the file system
// refuses user attributes (ENOTSUP) it lives in a hidden sidecar file beside
// the clip, ".<name>.zkattr", with the same 4 bytes. A file without either is
// normal (0x80). Nothing here changes the file's mode: a read-only clip is
// protected by the program, not by chmod. Whoever renames or deletes a clip
// moves or deletes its sidecar with it (SidecarPath).
//
// A writer holds an open-file-description write lock (F_OFD_SETLK) on the
// whole clip while it writes; IsOpenForWriting asks for that lock. Readers
// never lock.
//
// Threading: plain functions; any thread.

#include <QString>

#include <cstdint>
#include <optional>

namespace zk {

inline constexpr uint32_t FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr uint32_t FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr uint32_t FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr uint32_t FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;

// The name of the extended attribute that holds the word.
inline constexpr char kClipAttributesXattr[] = "user.zorvkelm.attributes";

// The hidden sidecar of a clip: ".<file name>.zkattr" in the clip's folder.
QString SidecarPath(const QString& clipPath);

// The clip's attribute word; 0x80 when neither the extended attribute nor the
// sidecar holds one. Nothing (errno set) when the file cannot be reached.
std::optional<uint32_t> GetClipAttributes(const QString& clipPath);

// The word of a clip the caller has just found in a listing of its folder
// (and read the status of): the extended attribute, else the sidecar when
// `sidecarListed` (the listing holds the sidecar's name), else 0x80. One
// getxattr where GetClipAttributes makes three calls; no existence check.
uint32_t GetListedClipAttributes(const QString& clipPath, bool sidecarListed);

// Stores the word. 0x80 alone (normal) is stored as no attribute at all.
// False (errno set) when the file cannot be reached or neither place could be
// written.
bool SetClipAttributes(const QString& clipPath, uint32_t attributes);

// Takes the writer's lock on an open descriptor (opened for writing). False
// (errno EAGAIN or EACCES) when another open file description holds a lock.
bool LockForWriting(int fd);

// True when a writer holds its lock on the file (in this or another process).
bool IsOpenForWriting(const QString& clipPath);

// The same, without opening the file when no lock can be on it: the
// system's list of file locks (/proc/locks), read at most kLockListMaxAgeMs
// before and shared by all threads, names the inode numbers that carry any
// lock; a file whose number (read with one statx, far cheaper than the open
// and lock query) it lacks has none, and only the others are asked as above.
// The answer is thus as current as a probe made that much earlier, which is
// what any probe is by the time its caller acts on it. Writers lock with
// open-file-description locks, which the list shows whatever process holds
// them. Without the list every file is asked.
inline constexpr int kLockListMaxAgeMs = 2;
bool IsOpenForWritingListed(const QString& clipPath);

namespace detail {
// Tests: behave as if the file system refused user attributes, so the
// sidecar route is taken everywhere.
void ForceClipAttributeSidecar(bool force);
} // namespace detail

} // namespace zk
