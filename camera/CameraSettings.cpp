/*
 * Cleans camera names for use in files and URLs, finds the settings root and deletes what a camera
 * leaves behind. DeleteCameraSettings ties the parts together: it removes the camera's registry
 * tree first, then looks through the remaining camera keys for one with the same short name, and
 * deletes the data folder if there is none. Registry deletion stops at the first failure, while
 * folder deletion goes on and reports the failure at the end. DeleteFolderTree checks the resolved
 * parent path before it touches the disk, so it acts only below the Cameras folder.
 */
#include "camera/CameraSettings.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraHost.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "res/strings/StringTable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// String table id of the short name assumed for a camera key that stores none.
constexpr unsigned kDefaultShortNameId = 122;

QString CamerasFolder()
{
    return zk::JoinPath(zk::DataRoot(), QStringLiteral("Cameras"));
}

// Deletes every subkey of `key`, depth first; false at the first one that
// cannot be deleted.
bool DeleteSubkeys(zk::HKEY key)
{
    for (;;) {
        QString name;
        // Index 0 every time: deleting a subkey moves the others up, so a rising index would skip
        // some of them.
        const zk::LONG rc = zk::RegEnumKeyEx(key, 0, &name);
        if (rc == zk::ERROR_NO_MORE_ITEMS)
            return true;
        if (rc != zk::ERROR_SUCCESS)
            return false;
        zk::HKEY child = nullptr;
        if (zk::RegOpenKeyEx(key, name, 0, zk::KEY_ALL_ACCESS, &child) != zk::ERROR_SUCCESS)
            return false;
        const bool emptied = DeleteSubkeys(child);
        zk::RegCloseKey(child);
        if (!emptied || zk::RegDeleteKey(key, name) != zk::ERROR_SUCCESS)
            return false;
    }
}

// Goes on after a failure, so as much as possible is removed. "ok" stands last in each expression
// because in front it would short-circuit and skip the deletions after the first failure.
bool DeleteEntries(const QString& folder)
{
    QDir dir(folder);
    // Hidden and system entries are listed too (on Unix the latter include broken links and
    // sockets); one left behind would make the rmdir of this folder fail.
    const QFileInfoList entries
        = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool ok = true;
    for (const QFileInfo& entry : entries) {
        const QString path = entry.absoluteFilePath();
        // The link test comes first because isDir() follows a link: a link to a folder would
        // otherwise be entered and its target emptied.
        if (entry.isSymLink() || !entry.isDir())
            ok = QFile::remove(path) && ok;
        else
            ok = DeleteEntries(path) && QDir().rmdir(path) && ok;
    }
    return ok;
}

} // namespace

QString CameraAppRoot()
{
    ICameraHost* host = CameraHost();
    const QString root = host ? host->RegistryRoot() : QString();
    return !root.isEmpty() ? root : kRegistryRoot;
}

// Replaces character by character, so the length never changes and an empty text stays empty. "Cam
// 1: yard.x" becomes "Cam_1__yard_x", or "Cam_1:_yard.x" when the path characters are kept.
QString SanitizeShortName(const QString& text, bool keepPathCharacters)
{
    static const QString kReserved = QStringLiteral("\\/?%*:|<\t>.\"/$&+,:;=?@ <>#%{}|^~[]`");
    static const QString kPath = QStringLiteral(":\\.%#^");
    QString result = text;
    for (qsizetype i = result.size() - 1; i >= 0; --i) {
        const QChar c = result.at(i);
        if (keepPathCharacters && kPath.contains(c))
            continue;
        if (c.unicode() <= 32 || kReserved.contains(c))
            result[i] = u'_';
    }
    return result;
}

bool RegDeleteTree(const QString& keyPath)
{
    zk::HKEY key = nullptr;
    if (zk::RegOpenKeyEx(zk::HKEY_LOCAL_MACHINE, keyPath, 0, zk::KEY_ALL_ACCESS, &key)
        != zk::ERROR_SUCCESS)
        return false;
    const bool emptied = DeleteSubkeys(key);
    zk::RegCloseKey(key);
    if (!emptied)
        return false;
    // A key is deleted by name through its parent: "A\B\C" is split into the parent "A\B" and the
    // name "C".
    const qsizetype slash = keyPath.lastIndexOf(u'\\');
    if (slash < 1)
        return false;
    zk::HKEY parent = nullptr;
    if (zk::RegOpenKeyEx(
            zk::HKEY_LOCAL_MACHINE, keyPath.left(slash), 0, zk::KEY_ALL_ACCESS, &parent)
        != zk::ERROR_SUCCESS)
        return false;
    const bool deleted = zk::RegDeleteKey(parent, keyPath.mid(slash + 1)) == zk::ERROR_SUCCESS;
    zk::RegCloseKey(parent);
    return deleted;
}

bool DeleteFolderTree(const QString& folder)
{
    // The folder's own name is not resolved: a link is removed, not followed.
    const QFileInfo info(folder);
    const QString cameras = zk::CanonicalPath(CamerasFolder());
    const QString parent = zk::CanonicalPath(info.absolutePath());
    // A path with a trailing slash has an empty file name and is refused. "Cameras/Yard" passes
    // because its parent is the Cameras folder; the Cameras folder itself fails because its parent
    // is the data root.
    if (info.fileName().isEmpty() || info.fileName() == u"." || info.fileName() == u".."
        || (parent != cameras && !zk::IsInsideFolder(parent, cameras)))
        return false;
    if (info.isSymLink())
        return QFile::remove(folder);
    if (!info.isDir())
        return false;
    return DeleteEntries(folder) && QDir().rmdir(folder);
}

bool DeleteCameraSettings(const QString& cameraName, const std::optional<QString>& shortName)
{
    const QString root = CameraAppRoot();
    const QString camerasPath = AppKeyPath(root) + QStringLiteral("\\Cameras");
    const bool deleted = RegDeleteTree(camerasPath + u'\\' + cameraName);
    if (!shortName || shortName->isEmpty())
        return deleted;
    // Another camera with the same short name keeps using the folder.
    zk::HKEY cameras = nullptr;
    if (zk::RegOpenKeyEx(zk::HKEY_LOCAL_MACHINE, camerasPath, 0, zk::KEY_READ, &cameras)
        == zk::ERROR_SUCCESS) {
        zk::UniqueHKEY holder(cameras);
        QString name;
        for (zk::DWORD i = 0; zk::RegEnumKeyEx(cameras, i, &name) == zk::ERROR_SUCCESS; ++i) {
            // A key without a stored short name counts as using the default one. The stored name
            // is sanitized before the comparison but *shortName is compared as given, so callers
            // pass it already sanitized.
            const QString other = SanitizeShortName(
                GetRegString(root, QStringLiteral("Cameras\\") + name, QStringLiteral("shortname"),
                    zk::LoadString(kDefaultShortNameId), KeyOpen::ExistingOnly),
                false);
            // The camera's own key is left out, since it may still be there if its deletion failed
            // above.
            if (name.compare(cameraName, Qt::CaseInsensitive) != 0 && other == *shortName)
                return deleted;
        }
    }
    const QString folder = zk::JoinPath(CamerasFolder(), *shortName);
    // exists() follows links and is false for a dangling one, hence the second test. When there is
    // no folder at all, the result of the key deletion alone counts.
    if (QFileInfo::exists(folder) || QFileInfo(folder).isSymLink())
        return DeleteFolderTree(folder) && deleted;
    return deleted;
}

bool EnumLastWindowProc(uintptr_t window, uintptr_t* variable)
{
    *variable = window;
    return true;
}
