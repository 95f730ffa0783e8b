/*
 * Moves, copies, deletes and measures clip files on top of POSIX calls. A move tries a plain
 * rename first and falls back to CopyAcross on EXDEV; that route and CopyFileWithProgress both
 * stream through CopyStepwise and CopyChunk into a hidden temporary, then rename it over the
 * target. After each successful rename MoveSidecar brings the sidecar into line, because
 * attributes may live there instead of in the clip itself. The process-wide test faults are the
 * state shared here; moves and copies read them once, at their start.
 */
#include "platform/paths/FileOps.h"

#include "platform/fd/BackgroundClose.h"
#include "platform/fd/UniqueFd.h"
#include "platform/paths/ClipAttributes.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace zk {

namespace {

std::mutex g_faultsMutex;
detail::FileOpsFaults g_faults;

// Returns a copy, so a running operation keeps the faults it began with and onCopied is called
// without the mutex held.
detail::FileOpsFaults Faults()
{
    std::lock_guard lock(g_faultsMutex);
    return g_faults;
}

QByteArray Encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// Keeps errno across clean-up calls.
class ErrnoKeeper {
public:
    ErrnoKeeper()
        : m_errno(errno)
    {
    }
    // Declare the keeper before the clean-up calls: its destructor then runs after them and puts
    // back the errno it saw at construction.
    ~ErrnoKeeper() { errno = m_errno; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int m_errno;
};

// The sidecar follows its clip: renamed along, or the target's stale one goes.
void MoveSidecar(const QString& from, const QString& to)
{
    const QByteArray fromSidecar = Encoded(SidecarPath(from));
    const QByteArray toSidecar = Encoded(SidecarPath(to));
    // The rename fails when the source has no sidecar. The target's old one must then go, or its
    // word, perhaps read-only, would be taken for that of the new clip.
    if (::rename(fromSidecar.constData(), toSidecar.constData()) != 0)
        ::unlink(toSidecar.constData());
}

bool SyncFolderOf(const QString& path)
{
    const int slash = path.lastIndexOf(u'/');
    // For "/a.x" the slash is at 0 and left(0) would be empty, hence the explicit root.
    const QString folder = slash > 0 ? path.left(slash) : QStringLiteral("/");
    UniqueFd fd(::open(Encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::fsync(fd.get()) == 0;
}

// How a copy moves its bytes: the kernel copies within a file system
// (copy_file_range); between file systems reads and writes of 128 KiB, as
// cp does (sendfile measured no faster).
enum class CopyWay { Range, ReadWrite };

// These errors mean this pair of files cannot be copied in the kernel, though plain reads and
// writes may still work. Others, such as ENOSPC or EIO, go back to the caller as failures.
bool KernelCopyRefused(int err)
{
    return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EPERM;
}

// Copies one chunk; the byte count, 0 at the end of the file, -1 with errno.
// Falls back to the next way for good when the kernel refuses one.
ssize_t CopyChunk(int in, int out, size_t bytes, CopyWay& way, std::vector<char>& buffer)
{
    if (way == CopyWay::Range) {
        // With null offsets the call advances both descriptors' own positions, so the read and
        // write fallback carries on at the right byte.
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, bytes, 0);
        if (copied >= 0 || !KernelCopyRefused(errno))
            return copied;
        way = CopyWay::ReadWrite;
    }
    // An 8 MiB request is cut to 131072 bytes here, so callers must count the returned bytes, not
    // those they asked for.
    buffer.resize(std::min<size_t>(bytes, size_t(128) << 10));
    const ssize_t got = ::read(in, buffer.data(), std::min(bytes, buffer.size()));
    if (got <= 0)
        return got;
    for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
        if (put < 0)
            return -1;
        done += put;
    }
    return got;
}

// Copies `in` to `out` in steps of at most `stepBytes`, calling `progress`
// (when set) after each; see CopyFileWithProgress.
bool CopyStepwise(int in, int out, uint64_t total, uint64_t stepBytes,
    const std::function<bool(uint64_t, uint64_t)>& progress, const detail::FileOpsFaults& faults)
{
    uint64_t copied = 0;
    CopyWay way = CopyWay::Range;
    std::vector<char> buffer;
    for (;;) {
        // At least 1, since a request for 0 bytes would return 0 and pass for the end of the file.
        uint64_t chunk = std::min(std::max<uint64_t>(faults.chunkBytes, 1), stepBytes);
        if (faults.failAfterBytes) {
            if (copied >= *faults.failAfterBytes) {
                errno = faults.failErrno ? faults.failErrno : EIO;
                return false;
            }
            // Shortens the last chunk so the fault hits on the exact byte: with a limit of 10 MiB
            // and full 8 MiB chunks, 8 and then 2 are copied before the next round fails.
            chunk = std::min(chunk, *faults.failAfterBytes - copied);
        }
        const ssize_t n = CopyChunk(in, out, size_t(chunk), way, buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        copied += uint64_t(n);
        if (faults.onCopied)
            faults.onCopied(copied);
        // The source may grow while it is copied, so the total is raised to match: 12 bytes copied
        // of an expected 10 are reported as 12 of 12. The end is noticed only in the next round,
        // so a false answer after the last bytes still cancels.
        if (progress && !progress(copied, std::max(total, copied))) {
            errno = ECANCELED;
            return false;
        }
    }
}

// The cross-volume route: see the header.
bool CopyAcross(const QString& from, const QString& to, const detail::FileOpsFaults& faults)
{
    // O_NOFOLLOW makes a symbolic link fail here instead of being replaced by a copy of the file
    // it points to.
    UniqueFd in(::open(Encoded(from).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (!in || ::fstat(in.get(), &st) != 0)
        return false;
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    const std::optional<uint32_t> attributes = GetClipAttributes(from);
    const QString temp = TempMovePath(to);
    const QByteArray tempName = Encoded(temp);
    ::unlink(tempName.constData()); // left by a killed move
    UniqueFd out(
        ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // The order matters: data is synced before the rename can publish it, and the times are set
    // last because writing would change them again.
    const bool written = CopyStepwise(in.get(), out.get(), 0, UINT64_MAX, {}, faults)
        && ::fsync(out.get()) == 0 && ::fchmod(out.get(), st.st_mode & 0777) == 0
        && ::futimens(out.get(), times) == 0;
    // Closed by hand, not by the destructor, because close can report a late write error and that
    // must stop the rename.
    const bool closed = ::close(out.release()) == 0;
    if (written && closed && (!attributes || SetClipAttributes(temp, *attributes))
        && ::rename(tempName.constData(), Encoded(to).constData()) == 0) {
        // An extended attribute travelled with the renamed file; a sidecar written for the
        // temporary still has to follow.
        MoveSidecar(temp, to);
        SyncFolderOf(to);
        ::unlink(Encoded(from).constData());
        ::unlink(Encoded(SidecarPath(from)).constData());
        // The name is gone; the source's blocks are freed when this last
        // descriptor closes, off the mover's path.
        CloseInBackground(std::move(in));
        return true;
    }
    ErrnoKeeper keep;
    ::unlink(tempName.constData());
    ::unlink(Encoded(SidecarPath(temp)).constData());
    return false;
}

// An exclusively created hidden temporary beside `to`: its descriptor and
// its path.
UniqueFd CreateCopyTemp(const QString& to, QByteArray& tempName)
{
    // For "/v/a.x" the template is "/v/.a.x.XXXXXX.zkcopy". The 7 is the length of ".zkcopy", and
    // mkostemps fills in the X's within tempName, which gives the caller the real name.
    const int slash = to.lastIndexOf(u'/');
    tempName = Encoded(to.left(slash + 1) + u'.' + to.mid(slash + 1)) + ".XXXXXX.zkcopy";
    return UniqueFd(::mkostemps(tempName.data(), 7, O_CLOEXEC));
}

bool TargetProtected(const QString& to)
{
    struct stat st { };
    if (::stat(Encoded(to).constData(), &st) != 0)
        return false;
    const std::optional<uint32_t> word = GetClipAttributes(to);
    return word && (*word & FILE_ATTRIBUTE_READONLY);
}

} // namespace

bool CopyFileWithProgress(const QString& from, const QString& to,
    const std::function<bool(uint64_t copied, uint64_t total)>& progress)
{
    const detail::FileOpsFaults faults = Faults();
    UniqueFd in(::open(Encoded(from).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st { };
    if (!in || ::fstat(in.get(), &st) != 0)
        return false;
    // Opening a folder read-only succeeds, so it has to be refused explicitly.
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // A protected target is not replaced.
    if (TargetProtected(to)) {
        errno = EACCES;
        return false;
    }
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    const std::optional<uint32_t> attributes
        = S_ISREG(st.st_mode) ? GetClipAttributes(from) : std::nullopt;
    QByteArray tempName;
    UniqueFd out = CreateCopyTemp(to, tempName);
    if (!out)
        return false;
    const QString temp = QFile::decodeName(tempName);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // The owner always gets read and write on the copy: a source of mode 0444 gives 0644.
    const bool written
        = CopyStepwise(in.get(), out.get(), uint64_t(st.st_size), kCopyStepBytes, progress, faults)
        && ::fsync(out.get()) == 0 && ::fchmod(out.get(), (st.st_mode & 0777) | 0600) == 0
        && ::futimens(out.get(), times) == 0;
    const bool closed = ::close(out.release()) == 0;
    if (written && closed && (!attributes || SetClipAttributes(temp, *attributes))
        && ::rename(tempName.constData(), Encoded(to).constData()) == 0) {
        MoveSidecar(temp, to);
        SyncFolderOf(to);
        return true;
    }
    ErrnoKeeper keep;
    ::unlink(tempName.constData());
    ::unlink(Encoded(SidecarPath(temp)).constData());
    return false;
}

bool SameFileSystem(const QString& path, const QString& folder)
{
    struct stat a {
    }, b {};
    return ::stat(Encoded(path).constData(), &a) == 0
        && ::stat(Encoded(folder).constData(), &b) == 0 && a.st_dev == b.st_dev;
}

QString TempMovePath(const QString& to)
{
    const int slash = to.lastIndexOf(u'/');
    return to.left(slash + 1) + u'.' + to.mid(slash + 1) + QStringLiteral(".zkmove");
}

bool MoveFileReplace(const QString& from, const QString& to)
{
    const detail::FileOpsFaults faults = Faults();
    struct stat st { };
    if (::lstat(Encoded(from).constData(), &st) != 0)
        return false;
    if (!faults.forceCrossDevice) {
        if (::rename(Encoded(from).constData(), Encoded(to).constData()) == 0) {
            MoveSidecar(from, to);
            return true;
        }
        // Only EXDEV leads to a copy; after any other error both files are left as they were.
        if (errno != EXDEV)
            return false;
    }
    return CopyAcross(from, to, faults);
}

bool RenameClipFile(const QString& from, const QString& to)
{
    if (Faults().forceCrossDevice) {
        errno = EXDEV;
        return false;
    }
    if (::rename(Encoded(from).constData(), Encoded(to).constData()) != 0)
        return false;
    // Done only after the clip itself has moved, so a failed rename leaves both sidecars in place.
    MoveSidecar(from, to);
    return true;
}

bool DeleteClipFile(const QString& path)
{
    // The clip goes first: if it cannot be removed, its sidecar and so its attributes remain.
    if (::unlink(Encoded(path).constData()) != 0)
        return false;
    ::unlink(Encoded(SidecarPath(path)).constData());
    return true;
}

std::optional<uint64_t> DiskFreeBytes(const QString& path)
{
    // This can block until pending closes finish, so a caller must be able to afford the wait.
    // DiskSizeBytes needs none, as freeing blocks does not alter the volume's size.
    WaitForBackgroundCloses();
    struct statvfs vfs { };
    if (::statvfs(Encoded(path).constData(), &vfs) != 0)
        return std::nullopt;
    return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

std::optional<uint64_t> DiskSizeBytes(const QString& path)
{
    struct statvfs vfs { };
    if (::statvfs(Encoded(path).constData(), &vfs) != 0)
        return std::nullopt;
    return uint64_t(vfs.f_blocks) * uint64_t(vfs.f_frsize);
}

namespace detail {
void SetFileOpsFaults(FileOpsFaults faults)
{
    std::lock_guard lock(g_faultsMutex);
    g_faults = std::move(faults);
}

void ClearFileOpsFaults()
{
    // A default set also restores the 8 MiB chunk size.
    SetFileOpsFaults({});
}
} // namespace detail

} // namespace zk
