/*
 * Pure string rules that check a camera's names for clashes and derive the name and key for an
 * imported camera; ImportTargetName expects the result of ImportCameraName.
 */
#include "dialogs/CameraNames.h"

#include <algorithm>

bool CheckCameraNames(
    const QString& newName, const QString& shortName, const std::vector<CameraNames>& others)
{
    if (newName.isEmpty() || shortName.isEmpty())
        return false;
    return std::none_of(others.rbegin(), others.rend(), [&](const CameraNames& other) {
        return other.name.compare(newName, Qt::CaseInsensitive) == 0
            || other.shortName.compare(shortName, Qt::CaseInsensitive) == 0;
    });
}

QString ImportCameraName(const QString& filePath)
{
    // Without a "/" lastIndexOf gives -1, so the copy starts at 0 and takes the whole path.
    QString name = filePath.mid(filePath.lastIndexOf(u'/') + 1);
    const int dot = name.lastIndexOf(u'.');
    // "yard.old.cam" becomes "yard.old", while ".cam" stays whole.
    if (dot > 0)
        name.truncate(dot);
    name.replace(u'\\', u'/');
    return name;
}

QString ImportTargetName(const QString& fileName, const QString& keyName, const QString& newName,
    const std::vector<CameraNames>& others)
{
    QString target = fileName;
    if (target.compare(keyName, Qt::CaseInsensitive) != 0) {
        const bool taken = std::any_of(others.begin(), others.end(), [&](const CameraNames& other) {
            return other.name.compare(target, Qt::CaseInsensitive) == 0;
        });
        if (taken)
            target = newName;
    }
    target.replace(u'\\', u'/');
    // A name of blanks alone counts as empty; any other is returned with its outer blanks kept.
    return target.trimmed().isEmpty() ? QString() : target;
}
