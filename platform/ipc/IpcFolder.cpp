/*
 * Turns IPC names into file names, opens the folder that holds them and builds Unix socket
 * addresses inside it. An owner opens the folder first and passes its descriptor to the address
 * builder. A client tries the plain path and opens the folder only when that path is too long.
 */
#include "platform/ipc/IpcFolder.h"

#include "platform/fd/UniqueFd.h"
#include "platform/ipc/ConsoleGroup.h"
#include "platform/paths/Paths.h"

#include <QFile>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk {

namespace {

constexpr qsizetype kMaxNameBytes = 64;

} // namespace

std::optional<QString> IpcBaseName(const QString& name, const QString& prefix)
{
    // Folding comes before the size check because it can change the UTF-8 length.
    QString base = name.startsWith(prefix, Qt::CaseInsensitive) ? name.mid(prefix.size()) : name;
    base = base.toCaseFolded();
    if (base.isEmpty() || base.toUtf8().size() > kMaxNameBytes)
        return std::nullopt;
    for (QChar c : base) {
        if (c == u'/' || c == u'\\' || c == QChar(0))
            return std::nullopt;
    }
    return base;
}

QString IpcFolder()
{
    return JoinPath(DataRoot(), u"ipc");
}

int OpenIpcFolder()
{
    const QString folder = IpcFolder();
    if (!EnsureDirectory(folder, IpcFolderMode()))
        return -1;
    // O_NOFOLLOW: the folder must be our own, not a link to somewhere else.
    UniqueFd dir(::open(
        QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return -1;
    struct stat st { };
    if (::fstat(dir.get(), &st) != 0)
        return -1;
    // Owner and mode are read from the open descriptor, so the checks and the changes below
    // concern the same directory even if the path is replaced meanwhile.
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    // The group changes before the mode, so widening to 0770 does not admit the former group.
    // Without a console group, 0755 becomes 0750.
    if (const std::optional<gid_t> group = ConsoleGroup()) {
        if ((st.st_gid != *group && ::fchown(dir.get(), uid_t(-1), *group) != 0)
            || ((st.st_mode & 07777) != 0770 && ::fchmod(dir.get(), 0770) != 0))
            return -1;
    } else if ((st.st_mode & 0007) != 0 && ::fchmod(dir.get(), st.st_mode & 0770) != 0) {
        return -1;
    }
    return dir.release();
}

bool FillIpcAddress(sockaddr_un* addr, socklen_t* addrLen, const QByteArray& folder, int dirFd,
    const QByteArray& fileName)
{
    *addr = {};
    addr->sun_family = AF_UNIX;
    QByteArray path = folder + '/' + fileName;
    // Equality fails too, since the terminating NUL needs a byte: a 108-byte sun_path holds at
    // most 107 characters.
    if (size_t(path.size()) >= sizeof addr->sun_path) {
        if (dirFd < 0)
            return false;
        path = "/proc/self/fd/" + QByteArray::number(dirFd) + '/' + fileName;
        if (size_t(path.size()) >= sizeof addr->sun_path)
            return false;
    }
    std::memcpy(addr->sun_path, path.constData(), size_t(path.size()));
    *addrLen = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(path.size()) + 1);
    return true;
}

bool IpcPeerAddress(sockaddr_un* addr, socklen_t* addrLen, const QByteArray& fileName, UniqueFd* dir)
{
    const QByteArray folder = QFile::encodeName(IpcFolder());
    if (FillIpcAddress(addr, addrLen, folder, -1, fileName))
        return true;
    // O_PATH suffices because the descriptor only serves to resolve the /proc path.
    dir->reset(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*dir)
        return false;
    if (!FillIpcAddress(addr, addrLen, folder, dir->get(), fileName)) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

} // namespace zk
