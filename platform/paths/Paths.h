#pragma once
// The data root and file-system paths: where the program keeps what it writes,
// how the Windows default folders map onto it, and the one check every path
// built from outside input goes through ("is this path inside folder X").
//
// Paths are QStrings with "/" separators; they reach the file system encoded by
// QFile::encodeName. Every function may be called from any thread; none keeps
// state between calls (the environment is read at each call).

#include <QString>
#include <QStringView>

#include <functional>
#include <initializer_list>
#include <optional>
#include <sys/types.h>
#include <utility>

namespace zk {

// The folder the program writes to and finds its files in:
// $ZORVKELM_HOME, else $XDG_DATA_HOME/ZorvKelm, else $HOME/.local/share/ZorvKelm.
// An empty variable counts as unset. The folder is not created here.
QString DataRoot();

// Joins path segments with exactly one "/" between them: JoinPath(u"a/", u"/b")
// is "a/b". Empty segments are skipped; a leading "/" of the first segment is
// kept. Nothing is resolved: ".." stays as it is.
QString JoinPath(std::initializer_list<QStringView> segments);
template <typename... Segments>
requires(sizeof...(Segments) >= 2) QString JoinPath(const Segments&... segments)
{
    return JoinPath({QStringView(segments)...});
}

// The absolute path that `path` names, with the semantics of realpath(3) for
// the part that exists: every symbolic link is followed and "." and ".." are
// applied to the resolved folder, as the kernel would. Components that do not
// exist are taken lexically. A relative path is taken from the current folder.
// Empty on an empty path or a symbolic-link loop.
QString CanonicalPath(QStringView path);

// True when `path` names something strictly below `folder` once both are
// canonicalised (CanonicalPath), so neither ".." nor a symbolic link leads out.
// The folder itself is not inside itself: a caller that accepts it compares
// the canonical paths. "/a/bc" is not inside "/a/b". A symbolic link inside
// the folder that points elsewhere in the folder is fine; one that points out
// of it is not, even when the folder is the data root and the link was made
// on purpose: check against the link's target folder instead.
bool IsInsideFolder(QStringView path, QStringView folder);

// Builds the path of a name that came from outside (a URL, a request, a
// stored setting) under `folder`. "\" counts as a separator like "/", as it
// did for the program's Windows clients. Returns the canonical path when it is
// strictly inside the canonical folder, and nothing when the name is empty,
// absolute ("/x", "C:\x", "\\server\x"), holds a NUL character, or leads
// anywhere else (including the folder itself).
std::optional<QString> PathInsideFolder(QStringView folder, QStringView relativeName);

// PathInsideFolder for a folder that is canonical already (CanonicalPath's
// result): its components are not looked at again, only the name's.
std::optional<QString> PathInsideCanonicalFolder(const QString& canonicalFolder, QStringView relativeName);

// Maps a path written for Windows to the path used here. Separators become
// "/", and then:
//  - "<drive>:\ZorvKelm[\rest]" (the program folder on any drive, any case)
//    becomes "<data root>[/rest]", so the defaults "c:\ZorvKelm\New" and
//    "c:\ZorvKelm\Storage" become "<data root>/New" and "<data root>/Storage";
//  - any other drive path "X:\rest" becomes "<data root>/drive_x/rest": a
//    Windows drive means nothing here, and a setting brought over from Windows
//    must not choose a folder outside the program's own;
//  - a UNC path "\\server\share\rest" becomes
//    "<data root>/unc/server/share/rest" for the same reason.
// The mapped rest is cleaned lexically with ".." stopping at its base, so a
// mapped path never climbs out of it. Paths without a drive or UNC prefix only
// get "/" separators.
QString MapWindowsPath(QStringView windowsPath);

// mkdir -p: creates `path` and its missing parents with exactly `mode`
// (the umask does not apply); folders that exist already are left as they
// are. True when the path is a folder afterwards (also when another thread or
// process created it meanwhile). On failure errno tells why (ENOTDIR when a
// component is a file); GetLastError of platform/errors maps it.
bool EnsureDirectory(const QString& path, mode_t mode);

// The private folder for temporary files: "<data root>/tmp", created 0700
// together with a missing data root. An existing folder is used only when it
// is a real folder (not a symbolic link) owned by the effective user; when its
// mode is not 0700 it is set to 0700 first. Empty on failure, with errno set
// (EPERM for a folder of another owner, ELOOP for a link, ENOTDIR for a file).
QString PrivateTempDir();

// The private runtime folder, "<data root>/runtime", for a process started
// without XDG_RUNTIME_DIR (a service without a login session); made and
// checked as PrivateTempDir.
QString PrivateRuntimeDir();

// A temporary file created exclusively in PrivateTempDir(). It owns the open
// descriptor and, unless Keep() was called, the file: destruction closes the
// descriptor and removes the file. Move-only.
class TempFile;

namespace detail {
// The random part of temporary file names; tests replace it to force clashes.
using TempNameSource = std::function<QString()>;
std::optional<TempFile> CreateTempFile(
    QStringView prefix, QStringView suffix, const TempNameSource& randomPart);
} // namespace detail

class TempFile {
public:
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    // The descriptor opened read-write (O_CLOEXEC); -1 after Close().
    int fd() const { return m_fd; }
    const QString& path() const { return m_path; }

    // Closes the descriptor now; the file stays until destruction (or Keep()).
    // Returns false when close(2) reported an error (a delayed write error).
    bool Close();
    // Leaves the file in place at destruction, for a caller that renamed it or
    // hands it on by path.
    void Keep() { m_keep = true; }

private:
    friend std::optional<TempFile> detail::CreateTempFile(
        QStringView, QStringView, const detail::TempNameSource&);
    TempFile(int fd, QString path)
        : m_fd(fd)
        , m_path(std::move(path))
    {
    }

    int m_fd = -1;
    QString m_path;
    bool m_keep = false;
};

// Creates "<private temp dir>/<prefix><random><suffix>" with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and mode 0600, choosing another random
// part when the name exists. Nothing (errno set) when the private folder is
// not usable, the prefix or suffix holds "/" or NUL (EINVAL), or every try
// failed. The random part is 12 letters and digits from the system's secure
// generator.
std::optional<TempFile> CreateTempFile(QStringView prefix = {}, QStringView suffix = {});

} // namespace zk
