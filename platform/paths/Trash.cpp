/*
 * Moves one file into a trash folder by renaming it, which works only while the trash lies on the
 * file's own device. MoveToTrash therefore compares devices to pick the home trash or the
 * volume's, lets WriteInfo claim a free name by creating the info file, and then renames the file
 * to that name under "files". The claimed name ties the two together, so the info file has to come
 * first and is taken back when the rename fails.
 */
#include "platform/paths/Trash.h"

#include "platform/fd/UniqueFd.h"
#include "platform/paths/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zk {

namespace {

constexpr int kMaxNameTries = 10000;

QByteArray Encoded(const QString& path)
{
    return QFile::encodeName(path);
}

// A slash at index 0 gives "/", so "/a" has the parent "/" and the climb in TopFolderOf ends
// there.
QString ParentOf(const QString& path)
{
    const int slash = path.lastIndexOf(u'/');
    return slash > 0 ? path.left(slash) : QStringLiteral("/");
}

std::optional<dev_t> DeviceOf(const QString& path)
{
    struct stat st { };
    if (::stat(Encoded(path).constData(), &st) != 0)
        return std::nullopt;
    return st.st_dev;
}

// A real folder (not a link) owned by us, made 0700 when missing.
bool OwnPrivateFolder(const QString& path)
{
    if (!EnsureDirectory(path, 0700))
        return false;
    // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test below, where stat
    // would let it pass.
    struct stat st { };
    if (::lstat(Encoded(path).constData(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return true;
}

// The top folder of the volume `folder` lies on: the last ancestor on its device.
QString TopFolderOf(const QString& folder, dev_t device)
{
    QString top = folder;
    // With a volume mounted at "/mnt/usb", "/mnt/usb/a" climbs to "/mnt/usb" and stops, because
    // "/mnt" is on another device.
    while (top != u"/") {
        const QString parent = ParentOf(top);
        const std::optional<dev_t> parentDevice = DeviceOf(parent);
        if (!parentDevice || *parentDevice != device)
            break;
        top = parent;
    }
    return top;
}

// The trash of the volume under `top`, or empty.
QString VolumeTrash(const QString& top)
{
    const QString uid = QString::number(::geteuid());
    const QString shared = JoinPath(top, u".Trash");
    struct stat st { };
    if (::lstat(Encoded(shared).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && (st.st_mode & S_ISVTX)) {
        const QString own = JoinPath(shared, uid);
        // An unusable folder in the shared trash is not final: for user 1000 the search goes on
        // from ".Trash/1000" to ".Trash-1000".
        if (OwnPrivateFolder(own))
            return own;
    }
    const QString own = JoinPath(top, QStringLiteral(".Trash-") + uid);
    return OwnPrivateFolder(own) ? own : QString();
}

// Creates the info file under a free name; the name, or empty.
QString WriteInfo(const QString& trash, const QString& name, const QString& recordedPath)
{
    // Percent-encoding keeps "/" but turns a line break in a name into %0A, so a path cannot add
    // lines to the file.
    const QByteArray text = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(recordedPath, "/")
        + "\nDeletionDate=" + QDateTime::currentDateTime().toString(Qt::ISODate).left(19).toUtf8()
        + "\n";
    for (int n = 1; n <= kMaxNameTries; ++n) {
        const QString candidate = n == 1 ? name : name + u'_' + QString::number(n);
        const QString info = JoinPath(trash, u"info", candidate + QStringLiteral(".trashinfo"));
        // O_EXCL makes creating the file the claim on the name: of two callers trying "a.txt", one
        // gets EEXIST and moves on to "a.txt_2".
        UniqueFd fd(::open(
            Encoded(info).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        // A short write counts as failure, and fsync puts the record on disk before the caller
        // moves the file.
        if (::write(fd.get(), text.constData(), size_t(text.size())) != text.size()
            || ::fsync(fd.get()) != 0) {
            ::unlink(Encoded(info).constData());
            return {};
        }
        return candidate;
    }
    errno = EEXIST;
    return {};
}

} // namespace

QString HomeTrashFolder()
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty())
        dataHome = JoinPath(QDir::homePath(), u".local/share");
    return JoinPath(dataHome, u"Trash");
}

std::optional<QString> MoveToTrash(const QString& path)
{
    const QString file = CanonicalPath(path);
    struct stat st { };
    if (file.isEmpty() || ::lstat(Encoded(file).constData(), &st) != 0)
        return std::nullopt;
    const QString home = HomeTrashFolder();
    QString trash;
    QString recorded = file;
    // An unreadable device is an empty optional, which equals no device, so the volume's trash is
    // tried instead.
    if (OwnPrivateFolder(home) && DeviceOf(home) == st.st_dev) {
        trash = home;
    } else {
        const QString top = TopFolderOf(ParentOf(file), st.st_dev);
        trash = VolumeTrash(top);
        // For "/mnt/usb/a/b.txt" under "/mnt/usb" this records "a/b.txt"; the root already ends in
        // its slash, so only one character is cut there.
        recorded = top == u"/" ? file.mid(1) : file.mid(top.size() + 1);
    }
    // The empty test must come first: JoinPath skips empty segments, and "files" would then be a
    // path relative to the current folder.
    if (trash.isEmpty() || !OwnPrivateFolder(JoinPath(trash, u"files"))
        || !OwnPrivateFolder(JoinPath(trash, u"info")))
        return std::nullopt;
    const QString name = WriteInfo(trash, file.mid(file.lastIndexOf(u'/') + 1), recorded);
    if (name.isEmpty())
        return std::nullopt;
    const QString target = JoinPath(trash, u"files", name);
    if (::rename(Encoded(file).constData(), Encoded(target).constData()) != 0) {
        // unlink may overwrite errno, so the reason for the failed rename is saved around it.
        const int err = errno;
        ::unlink(
            Encoded(JoinPath(trash, u"info", name + QStringLiteral(".trashinfo"))).constData());
        errno = err;
        return std::nullopt;
    }
    return target;
}

} // namespace zk
