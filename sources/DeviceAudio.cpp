/*
 * Matches a video node to a sound source by comparing sysfs paths. PhysicalDevicePath resolves the
 * node's links to a path relative to the sysfs root, and FindDeviceAudioSource looks for a source
 * at or below it.
 */
#include "sources/DeviceAudio.h"

#include <QDir>
#include <QFileInfo>

QString PhysicalDevicePath(const QString& sysfsRoot, const QString& videoNode)
{
    const QString node = QFileInfo(videoNode).fileName();
    if (!node.startsWith(QLatin1String("video")))
        return {};
    const QString root = QFileInfo(sysfsRoot).canonicalFilePath();
    const QString device = QFileInfo(
        sysfsRoot + QStringLiteral("/class/video4linux/") + node + QStringLiteral("/device"))
                               .canonicalFilePath();
    // canonicalFilePath is empty for a missing path. The added slash keeps a root "/sys" from
    // matching "/sysother".
    if (root.isEmpty() || device.isEmpty() || !device.startsWith(root + QLatin1Char('/')))
        return {};
    QString path = device.mid(root.size());
    // A USB interface ("1-1:1.0") belongs to the device above it.
    if (QFileInfo(path).fileName().contains(QLatin1Char(':')))
        path = QFileInfo(path).path();
    return path;
}

QString FindDeviceAudioSource(
    const QString& sysfsRoot, const QString& videoNode, const std::vector<PulseSourceInfo>& sources)
{
    const QString physical = PhysicalDevicePath(sysfsRoot, videoNode);
    if (physical.isEmpty())
        return {};
    for (const PulseSourceInfo& source : sources) {
        // The slash keeps "1-1" from claiming a source on "1-10".
        if (source.sysfsPath == physical
            || source.sysfsPath.startsWith(physical + QLatin1Char('/')))
            return source.name;
    }
    return {};
}
