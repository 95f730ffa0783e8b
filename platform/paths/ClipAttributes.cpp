#include "platform/paths/ClipAttributes.h"

#include "platform/fd/UniqueFd.h"

#include <QFile>
#include <QFileInfo>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace zk {

namespace {

std::atomic<bool> g_forceSidecar {false};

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
    if (::write(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size())
        || ::close(fd.release()) != 0 || ::rename(temp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        errno = err;
        return false;
    }
    return true;
}

} // namespace

QString SidecarPath(const QString& clipPath)
{
    const QFileInfo info(clipPath);
    const QString folder = clipPath.left(clipPath.size() - info.fileName().size());
    return folder + u'.' + info.fileName() + QStringLiteral(".zkattr");
}

std::optional<uint32_t> GetClipAttributes(const QString& clipPath)
{
    const QByteArray path = QFile::encodeName(clipPath);
    struct stat st { };
    if (::stat(path.constData(), &st) != 0)
        return std::nullopt;
    if (!g_forceSidecar.load()) {
        uint8_t bytes[4];
        const ssize_t n = ::getxattr(path.constData(), kClipAttributesXattr, bytes, sizeof bytes);
        if (n == ssize_t(sizeof bytes))
            return DecodeWord(bytes);
        // Any other answer (no attribute, a stray value of another size, no
        // support) falls back to the sidecar.
    }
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
        if (result == 0 || (normal && errno == ENODATA))
            return RemoveSidecar(clipPath);
        if (!Unsupported(errno))
            return false;
    }
    return normal ? RemoveSidecar(clipPath) : WriteSidecar(clipPath, attributes);
}

bool LockForWriting(int fd)
{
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
    struct flock lock { };
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0)
        return false;
    return lock.l_type != F_UNLCK;
}

namespace detail {
void ForceClipAttributeSidecar(bool force)
{
    g_forceSidecar.store(force);
}
} // namespace detail

} // namespace zk
