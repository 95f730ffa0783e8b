#include "platform/paths/Paths.h"

#include "platform/fd/UniqueFd.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zk {

namespace {

// Symbolic links followed while canonicalising one path; Linux gives up at 40
// as well (ELOOP).
constexpr int kMaxSymlinks = 40;

// Names tried before CreateTempFile gives up on clashes.
constexpr int kTempNameAttempts = 64;
constexpr int kTempNameLength = 12;

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kTempFileMode = 0600;

QString EnvPath(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return {};
    return QFile::decodeName(value);
}

bool IsSeparator(QChar c)
{
    return c == u'/' || c == u'\\';
}

// "C:", "c:\x", "C:x": a drive letter and a colon.
bool HasDrivePrefix(QStringView path)
{
    return path.size() >= 2 && path[1] == u':' && path[0].unicode() < 0x80 && path[0].isLetter();
}

// Appends the components of `path` to `pending` so that the first component
// is taken next (pending is used as a stack from its back).
void PushComponents(QStringList& pending, QStringView path)
{
    const auto parts = path.split(u'/', Qt::SkipEmptyParts);
    for (auto it = parts.crbegin(); it != parts.crend(); ++it)
        pending.append(it->toString());
}

std::optional<QString> ReadLink(const QByteArray& native, off_t sizeHint)
{
    QByteArray buffer(qMax<qsizetype>(sizeHint, 64) + 1, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::readlink(native.constData(), buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        if (n < buffer.size())
            return QFile::decodeName(QByteArray(buffer.constData(), n));
        // The link grew between lstat and readlink; try with more room.
        buffer.resize(buffer.size() * 2);
    }
}

// Both arguments canonical: strictly below, on a component boundary.
bool CanonicalIsInside(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return false;
    if (folder == u"/")
        return path.size() > 1;
    return path.size() > folder.size() + 1 && path.startsWith(folder)
        && path[folder.size()] == u'/';
}

// Lexical clean of a relative rest: "." dropped, ".." removes the previous
// component and stops at the start. Returns "a/b/c" without outer slashes.
QString CleanRelative(QStringView path)
{
    QStringList out;
    for (const QStringView part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (part == u".")
            continue;
        if (part == u"..") {
            if (!out.isEmpty())
                out.removeLast();
            continue;
        }
        out.append(part.toString());
    }
    return out.join(u'/');
}

QString RandomNamePart()
{
    static constexpr char16_t kAlphabet[]
        = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr quint32 kAlphabetSize = sizeof(kAlphabet) / sizeof(kAlphabet[0]) - 1;
    QString part(kTempNameLength, Qt::Uninitialized);
    for (QChar& c : part)
        c = QChar(kAlphabet[QRandomGenerator::system()->bounded(kAlphabetSize)]);
    return part;
}

// Opens (creating when missing) the private folder `name` of the data root
// and checks it through the descriptor, so the checked folder is the one files
// are created in even if the name is swapped afterwards.
UniqueFd OpenPrivateFolder(QStringView name, QString* path)
{
    const QString root = DataRoot();
    if (!EnsureDirectory(root, kPrivateMode))
        return UniqueFd();
    const QString dir = JoinPath(root, name);
    const QByteArray native = QFile::encodeName(dir);
    if (::mkdir(native.constData(), kPrivateMode) != 0 && errno != EEXIST)
        return UniqueFd();
    // O_NOFOLLOW refuses a symbolic link in place of the folder (ELOOP);
    // O_DIRECTORY refuses a file (ENOTDIR).
    UniqueFd fd(::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (!fd) {
        // Linux reports a link here as ENOTDIR; say what it is.
        if (errno == ENOTDIR && ::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            errno = ELOOP;
        return UniqueFd();
    }
    if (::fstat(fd.get(), &st) != 0)
        return UniqueFd();
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return UniqueFd();
    }
    if ((st.st_mode & 07777) != kPrivateMode && ::fchmod(fd.get(), kPrivateMode) != 0)
        return UniqueFd();
    *path = dir;
    return fd;
}

} // namespace

QString DataRoot()
{
    if (QString home = EnvPath("ZORVKELM_HOME"); !home.isEmpty())
        return home;
    if (QString xdg = EnvPath("XDG_DATA_HOME"); !xdg.isEmpty())
        return JoinPath(xdg, u"ZorvKelm");
    QString home = EnvPath("HOME");
    if (home.isEmpty())
        home = QDir::homePath();
    return JoinPath(home, u".local/share/ZorvKelm");
}

QString JoinPath(std::initializer_list<QStringView> segments)
{
    QString out;
    for (QStringView segment : segments) {
        if (segment.isEmpty())
            continue;
        if (out.isEmpty()) {
            out = segment.toString();
            continue;
        }
        while (segment.startsWith(u'/'))
            segment = segment.mid(1);
        if (segment.isEmpty())
            continue;
        while (out.size() > 1 && out.endsWith(u'/'))
            out.chop(1);
        if (!out.endsWith(u'/'))
            out += u'/';
        out += segment;
    }
    // Drop trailing separators the last segment brought, but keep a bare "/".
    while (out.size() > 1 && out.endsWith(u'/'))
        out.chop(1);
    return out;
}

namespace {

// Resolves the components in `pending` (last = next) on top of `resolved`, a
// path already canonical ("" for the root): see CanonicalPath. The path is
// kept as one string with the lengths it had before each component, so each
// step costs one lstat and no rebuilding.
QString Resolve(QString resolved, QStringList pending)
{
    std::vector<qsizetype> lengths;
    for (qsizetype at = resolved.indexOf(u'/'); at >= 0; at = resolved.indexOf(u'/', at + 1))
        lengths.push_back(at);
    int links = 0;
    while (!pending.isEmpty()) {
        QString component = pending.takeLast();
        if (component == u".")
            continue;
        if (component == u"..") {
            // The parent of an already resolved folder is its lexical parent.
            if (!lengths.empty()) {
                resolved.truncate(lengths.back());
                lengths.pop_back();
            }
            continue;
        }
        lengths.push_back(resolved.size());
        resolved += u'/';
        resolved += component;
        const QByteArray native = QFile::encodeName(resolved);
        struct stat st { };
        // A component that does not exist (or cannot be looked at) cannot be a
        // link either, so it is kept as written.
        if (::lstat(native.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        if (++links > kMaxSymlinks) {
            errno = ELOOP;
            return {};
        }
        const std::optional<QString> target = ReadLink(native, st.st_size);
        if (!target)
            return {};
        resolved.truncate(lengths.back());
        lengths.pop_back();
        if (target->startsWith(u'/')) {
            resolved.clear();
            lengths.clear();
        }
        PushComponents(pending, *target);
    }
    return resolved.isEmpty() ? QStringLiteral("/") : resolved;
}

} // namespace

QString CanonicalPath(QStringView path)
{
    if (path.isEmpty() || path.contains(QChar(0))) {
        errno = EINVAL;
        return {};
    }
    QStringList pending;
    PushComponents(pending, path);
    if (!path.startsWith(u'/')) {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd)
            return {};
        const QString base = QFile::decodeName(cwd);
        std::free(cwd);
        PushComponents(pending, base);
    }
    return Resolve(QString(), std::move(pending));
}

bool IsInsideFolder(QStringView path, QStringView folder)
{
    return CanonicalIsInside(CanonicalPath(path), CanonicalPath(folder));
}

std::optional<QString> PathInsideFolder(QStringView folder, QStringView relativeName)
{
    if (relativeName.isEmpty() || relativeName.contains(QChar(0)))
        return std::nullopt;
    if (IsSeparator(relativeName.front()) || HasDrivePrefix(relativeName))
        return std::nullopt;
    const QString base = CanonicalPath(folder);
    if (base.isEmpty())
        return std::nullopt;
    return PathInsideCanonicalFolder(base, relativeName);
}

std::optional<QString> PathInsideCanonicalFolder(const QString& base, QStringView relativeName)
{
    if (relativeName.isEmpty() || relativeName.contains(QChar(0)))
        return std::nullopt;
    if (IsSeparator(relativeName.front()) || HasDrivePrefix(relativeName))
        return std::nullopt;
    if (!base.startsWith(u'/'))
        return std::nullopt;
    QString name = relativeName.toString();
    name.replace(u'\\', u'/');
    QStringList pending;
    PushComponents(pending, name);
    // The folder's own components are resolved already.
    QString path = Resolve(base == u"/" ? QString() : base, std::move(pending));
    if (!CanonicalIsInside(path, base))
        return std::nullopt;
    return path;
}

QString MapWindowsPath(QStringView windowsPath)
{
    const bool unc = windowsPath.startsWith(u"\\\\");
    QString path = windowsPath.toString();
    path.replace(u'\\', u'/');
    if (unc)
        return JoinPath(DataRoot(), u"unc", CleanRelative(QStringView(path).mid(2)));
    if (!HasDrivePrefix(path))
        return path;

    const QString rest = CleanRelative(QStringView(path).mid(2));
    static constexpr QStringView kProgramFolder = u"ZorvKelm";
    if (rest.compare(kProgramFolder, Qt::CaseInsensitive) == 0)
        return DataRoot();
    if (rest.size() > kProgramFolder.size() && rest[kProgramFolder.size()] == u'/'
        && rest.startsWith(kProgramFolder, Qt::CaseInsensitive))
        return JoinPath(DataRoot(), QStringView(rest).mid(kProgramFolder.size() + 1));
    const QString drive = QStringLiteral("drive_") + path[0].toLower();
    return JoinPath(DataRoot(), drive, rest);
}

bool EnsureDirectory(const QString& path, mode_t mode)
{
    if (path.isEmpty()) {
        errno = ENOENT;
        return false;
    }
    const QByteArray native = QFile::encodeName(path);
    struct stat st { };
    // Each prefix ending before a "/" (and the whole path) in turn, top down.
    for (qsizetype end = 1; end <= native.size(); ++end) {
        if (end < native.size() && native[end] != '/')
            continue;
        if (native[end - 1] == '/')
            continue;
        const QByteArray prefix = native.left(end);
        if (::stat(prefix.constData(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            errno = ENOTDIR;
            return false;
        }
        if (errno != ENOENT)
            return false;
        if (::mkdir(prefix.constData(), mode) != 0) {
            // Someone else may have created it since the stat.
            if (errno == EEXIST && ::stat(prefix.constData(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            return false;
        }
        // mkdir applied the umask; set the mode asked for on the folder just
        // made, through a descriptor so a swapped-in link is not followed.
        UniqueFd fd(::open(prefix.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::fchmod(fd.get(), mode) != 0)
            return false;
    }
    return true;
}

QString PrivateTempDir()
{
    QString dir;
    if (!OpenPrivateFolder(u"tmp", &dir))
        return {};
    return dir;
}

QString PrivateRuntimeDir()
{
    QString dir;
    if (!OpenPrivateFolder(u"runtime", &dir))
        return {};
    return dir;
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_path(std::exchange(other.m_path, QString()))
    , m_keep(other.m_keep)
{
}

TempFile& TempFile::operator=(TempFile&& other) noexcept
{
    if (this != &other) {
        TempFile old(std::move(*this));
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::exchange(other.m_path, QString());
        m_keep = other.m_keep;
    }
    return *this;
}

TempFile::~TempFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_keep && !m_path.isEmpty())
        ::unlink(QFile::encodeName(m_path).constData());
}

bool TempFile::Close()
{
    if (m_fd < 0)
        return true;
    // The descriptor is gone after close(2) even when it reports an error.
    return ::close(std::exchange(m_fd, -1)) == 0;
}

namespace detail {

std::optional<TempFile> CreateTempFile(
    QStringView prefix, QStringView suffix, const TempNameSource& randomPart)
{
    for (QStringView part : {prefix, suffix}) {
        if (part.contains(u'/') || part.contains(QChar(0))) {
            errno = EINVAL;
            return std::nullopt;
        }
    }
    QString dir;
    const UniqueFd dirFd = OpenPrivateFolder(u"tmp", &dir);
    if (!dirFd)
        return std::nullopt;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        const QString name = prefix.toString() + randomPart() + suffix.toString();
        if (name.contains(u'/') || name.contains(QChar(0))) {
            errno = EINVAL;
            return std::nullopt;
        }
        const int fd = ::openat(dirFd.get(), QFile::encodeName(name).constData(),
            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTempFileMode);
        if (fd >= 0)
            return TempFile(fd, JoinPath(dir, name));
        if (errno != EEXIST)
            return std::nullopt;
    }
    errno = EEXIST;
    return std::nullopt;
}

} // namespace detail

std::optional<TempFile> CreateTempFile(QStringView prefix, QStringView suffix)
{
    return detail::CreateTempFile(prefix, suffix, RandomNamePart);
}

} // namespace zk
