/*
 * Decides whether a file command's path names a regular clip file strictly inside one of the
 * allowed folders. The checks go from text alone to the file system: the shape of the path, then
 * containment by text, then lstat, then containment once more for links among the parents.
 */
#include "app/ClipCommandPaths.h"

#include "app/RegistryHelpers.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>

namespace {

// "c:\ZorvKelm\Storage"
constexpr unsigned kIdsDefaultStoragePath = 58644;

bool HasDotDotPart(QStringView path)
{
    // Whole parts are compared, so "a..b" passes. This must see the raw path, because cleanPath
    // folds ".." parts away.
    for (const QStringView part : path.split(u'/')) {
        if (part == u"..")
            return true;
    }
    return false;
}

bool LexicallyInside(const QString& path, const QString& folder)
{
    // An empty setting names no folder (and not the root).
    if (folder.isEmpty())
        return false;
    const QString base = QDir::cleanPath(folder);
    // The added slash keeps "/clips2/a.avi" out of "/clips".
    return path.size() > base.size() + 1 && path.startsWith(base + u'/', Qt::CaseInsensitive);
}

} // namespace

bool IsClipFileName(QStringView path)
{
    if (path.size() < 4)
        return false;
    static const QString kExtensions = QStringLiteral(".avi.wmv.zkd.mp4.mov.m2t.jpg");
    const QString last = path.right(4).toString().toLower();
    const int at = kExtensions.indexOf(last);
    // Only a hit on a four-character boundary is an extension: ".mp4" is found at 12, while "i.wm"
    // is found at 3 and fails.
    return at >= 0 && at % 4 == 0;
}

QString StorageClipsFolder()
{
    return zk::MapWindowsPath(GetRegString(kRegistryRoot, QStringLiteral("clips"),
        QStringLiteral("archive"), zk::LoadString(kIdsDefaultStoragePath)));
}

ClipPathCheck CheckClipCommandPath(
    const QString& path, const QStringList& folders, QString* cleanPath)
{
    if (!path.startsWith(u'/') || HasDotDotPart(path) || !IsClipFileName(path))
        return ClipPathCheck::NotAClip;
    const QString clean = QDir::cleanPath(path);
    if (cleanPath)
        *cleanPath = clean;
    const auto lexically = [&clean](const QString& f) { return LexicallyInside(clean, f); };
    if (std::none_of(folders.begin(), folders.end(), lexically))
        return ClipPathCheck::Outside;
    struct stat st { };
    // lstat does not follow a link in the last part, so S_ISREG below refuses it.
    if (::lstat(QFile::encodeName(clean).constData(), &st) != 0)
        return errno == ENOENT ? ClipPathCheck::Missing : ClipPathCheck::NotAFile;
    if (!S_ISREG(st.st_mode))
        return ClipPathCheck::NotAFile;
    // A link among the parent folders may still lead out.
    const auto inside
        = [&clean](const QString& f) { return !f.isEmpty() && zk::IsInsideFolder(clean, f); };
    if (std::none_of(folders.begin(), folders.end(), inside))
        return ClipPathCheck::Outside;
    return ClipPathCheck::Accepted;
}
