/*
 * Keeps a 32-bit attribute word for a clip and tells whether a clip is still being written. The
 * word lives in an extended attribute of the file or, where the file system refuses those, in a
 * hidden sidecar file beside it; reads try the attribute first, and a clip with neither counts as
 * FILE_ATTRIBUTE_NORMAL. A writer marks its clip with LockForWriting, and IsOpenForWriting looks
 * for that lock. The listed variants save work over many clips by using a directory listing or a
 * shared copy of /proc/locks.
 */
#include "platform/paths/ClipAttributes.h"

#include "platform/fd/UniqueFd.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace zk {

namespace {

std::atomic<bool> g_forceSidecar {false};

// Lowest byte first whatever the machine's order: 0x01020304 is stored as 04 03 02 01, and
// DecodeWord puts it together again.
std::array<uint8_t, 4> EncodeWord(uint32_t word)
{
    return {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
}

uint32_t DecodeWord(const uint8_t* b)
{
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// The file system refuses user attributes on this file.
bool Unsupported(int err)
{
    return err == ENOTSUP || err == EOPNOTSUPP;
}

std::optional<uint32_t> ReadSidecar(const QString& clipPath)
{
    UniqueFd fd(::open(
        QFile::encodeName(SidecarPath(clipPath)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return std::nullopt;
    uint8_t bytes[4];
    if (::pread(fd.get(), bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
        return std::nullopt;
    return DecodeWord(bytes);
}

bool RemoveSidecar(const QString& clipPath)
{
    return ::unlink(QFile::encodeName(SidecarPath(clipPath)).constData()) == 0 || errno == ENOENT;
}

// Written to a temporary name and renamed over the old sidecar, so a reader
// never sees a half-written word.
bool WriteSidecar(const QString& clipPath, uint32_t word)
{
    const QByteArray target = QFile::encodeName(SidecarPath(clipPath));
    const QByteArray temp = target + ".tmp";
    UniqueFd fd(
        ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd)
        return false;
    const auto bytes = EncodeWord(word);
    // The close is checked before the rename because a failed write may show up only there;
    // release keeps UniqueFd from closing the descriptor a second time.
    if (::write(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size())
        || ::close(fd.release()) != 0 || ::rename(temp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        errno = err;
        return false;
    }
    return true;
}

// The inode number of one line of /proc/locks ("1: OFDLCK ADVISORY WRITE -1
// fe:00:10977569 0 EOF"): the field major:minor:inode. 0 when the line has
// none.
uint64_t LockedInode(std::string_view line)
{
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = std::min(line.find(' ', at), line.size());
        const std::string_view field = line.substr(at, end - at);
        at = end + 1;
        const size_t first = field.find(':');
        const size_t last = field.rfind(':');
        // In the example line "1:" has a single colon and is passed over; in "fe:00:10977569" the
        // colons are at 2 and 5, and the digits from 6 on give 10977569.
        if (first == std::string_view::npos || first == last || first == 0)
            continue;
        uint64_t inode = 0;
        bool digits = last + 1 < field.size();
        for (size_t i = last + 1; i < field.size() && digits; ++i) {
            digits = field[i] >= '0' && field[i] <= '9';
            inode = inode * 10 + uint64_t(field[i] - '0');
        }
        if (digits)
            return inode;
    }
    return 0;
}

// The inode numbers carrying a lock, read from /proc/locks at most
// kLockListMaxAgeMs ago; shared by every thread.
class LockList {
public:
    // Whether the list, made current, may hold `inode`: true when it holds
    // it or cannot be read.
    bool MayHold(uint64_t inode)
    {
        const std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        // After a failed reading m_read is false, so the next call tries again whatever the age.
        // The lock is held during the reading, so threads that come together share one.
        if (!m_read || now - m_readAt > std::chrono::milliseconds(kLockListMaxAgeMs)) {
            // The time is taken before the list is read: the list is at
            // least as new as it says.
            m_readAt = now;
            m_read = Read();
        }
        return !m_read || std::binary_search(m_inodes.begin(), m_inodes.end(), inode);
    }

private:
    bool Read()
    {
        UniqueFd fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
        if (!fd)
            return false;
        m_text.clear();
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                break;
            m_text.append(buffer, size_t(n));
        }
        m_inodes.clear();
        std::string_view rest(m_text);
        while (!rest.empty()) {
            const size_t end = std::min(rest.find('\n'), rest.size());
            if (const uint64_t inode = LockedInode(rest.substr(0, end)))
                m_inodes.push_back(inode);
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        std::sort(m_inodes.begin(), m_inodes.end());
        return true;
    }

    std::mutex m_mutex;
    bool m_read = false;
    std::chrono::steady_clock::time_point m_readAt;
    std::string m_text;
    std::vector<uint64_t> m_inodes;
};

} // namespace

// "/v/a.mp4" gives "/v/.a.mp4.zkattr". Without a slash the name starts at -1 + 1 = 0, so "a.mp4"
// gives ".a.mp4.zkattr". The 8 extra characters are the dot and the ending.
QString SidecarPath(const QString& clipPath)
{
    const qsizetype name = clipPath.lastIndexOf(u'/') + 1;
    QString sidecar;
    sidecar.reserve(clipPath.size() + 8);
    sidecar.append(QStringView(clipPath).first(name)).append(u'.').append(QStringView(clipPath).mid(name));
    return sidecar.append(u".zkattr");
}

std::optional<uint32_t> GetClipAttributes(const QString& clipPath)
{
    const QByteArray path = QFile::encodeName(clipPath);
    const auto exists = [&path] {
        struct stat st { };
        return ::stat(path.constData(), &st) == 0;
    };
    if (!g_forceSidecar.load()) {
        uint8_t bytes[4];
        const ssize_t n = ::getxattr(path.constData(), kClipAttributesXattr, bytes, sizeof bytes);
        if (n == ssize_t(sizeof bytes))
            return DecodeWord(bytes);
        // Any other answer (no attribute, a stray value of another size, no
        // support) falls back to the sidecar; these answers already say the
        // file is there.
        const bool found = n >= 0 || errno == ENODATA || errno == ERANGE || errno == ENOTSUP;
        // Errors such as ENOENT or EACCES leave open whether the clip exists, so stat decides: no
        // value means no clip, while a clip without a stored word reads as normal.
        if (!found && !exists())
            return std::nullopt;
    } else if (!exists()) {
        return std::nullopt;
    }
    return ReadSidecar(clipPath).value_or(FILE_ATTRIBUTE_NORMAL);
}

// The caller's listing already tells whether a sidecar is there, which saves an open for a clip
// without one. The clip's existence is not tested: a missing one reads as normal.
uint32_t GetListedClipAttributes(const QString& clipPath, bool sidecarListed)
{
    if (!g_forceSidecar.load()) {
        uint8_t bytes[4];
        const QByteArray path = QFile::encodeName(clipPath);
        if (::getxattr(path.constData(), kClipAttributesXattr, bytes, sizeof bytes)
            == ssize_t(sizeof bytes))
            return DecodeWord(bytes);
    }
    if (!sidecarListed)
        return FILE_ATTRIBUTE_NORMAL;
    return ReadSidecar(clipPath).value_or(FILE_ATTRIBUTE_NORMAL);
}

bool SetClipAttributes(const QString& clipPath, uint32_t attributes)
{
    const QByteArray path = QFile::encodeName(clipPath);
    struct stat st { };
    if (::stat(path.constData(), &st) != 0)
        return false;
    const bool normal = attributes == FILE_ATTRIBUTE_NORMAL;
    if (!g_forceSidecar.load()) {
        const auto bytes = EncodeWord(attributes);
        const int result = normal
            ? ::removexattr(path.constData(), kClipAttributesXattr)
            : ::setxattr(path.constData(), kClipAttributesXattr, bytes.data(), bytes.size(), 0);
        // Normal is stored as the absence of a word. The sidecar has to go as well, or a reader
        // that finds no attribute would fall back to its old value.
        if (result == 0 || (normal && errno == ENODATA))
            return RemoveSidecar(clipPath);
        // Other errors end here without a sidecar, as an attribute already on the file would win
        // over it in later reads.
        if (!Unsupported(errno))
            return false;
    }
    return normal ? RemoveSidecar(clipPath) : WriteSidecar(clipPath, attributes);
}

bool LockForWriting(int fd)
{
    // Zeroed because an open file description lock requires l_pid to be 0. The lock belongs to
    // this open of the file and lasts until its last descriptor is closed. The call does not wait:
    // a conflicting lock makes it fail.
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // the whole file, however far it grows
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool IsOpenForWriting(const QString& clipPath)
{
    UniqueFd fd(::open(QFile::encodeName(clipPath).constData(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    // The lock is only asked about, not taken. The fresh open has its own description, so a writer
    // in this same process is noticed too; when nothing conflicts, the kernel sets l_type to
    // F_UNLCK.
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0)
        return false;
    return lock.l_type != F_UNLCK;
}

bool IsOpenForWritingListed(const QString& clipPath)
{
    static LockList locks;
    struct statx status { };
    // The list only rules clips out. Inode numbers may repeat on other file systems, so a hit goes
    // on to the exact test, as does a failed statx. A lock newer than the list can be missed until
    // the next reading.
    if (statx(AT_FDCWD, QFile::encodeName(clipPath).constData(), AT_STATX_SYNC_AS_STAT, STATX_INO,
            &status)
            == 0
        && (status.stx_mask & STATX_INO) != 0 && !locks.MayHold(uint64_t(status.stx_ino)))
        return false;
    return IsOpenForWriting(clipPath);
}

namespace detail {
void ForceClipAttributeSidecar(bool force)
{
    g_forceSidecar.store(force);
}
} // namespace detail

} // namespace zk
