/*
 * Copies files out of the program's resources into a real folder, adding only those whose name is
 * not there yet. A failed file is skipped and not counted, so a later call tries it again.
 */
#include "app/ShippedSounds.h"

#include "platform/paths/Paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

int InstallShippedSounds(const QString& programFolder)
{
    return CopyMissingShippedFiles(
        QStringLiteral(":/sounds"), zk::JoinPath(programFolder, QStringLiteral("Sounds")));
}

int CopyMissingShippedFiles(const QString& resourceFolder, const QString& folder)
{
    if (!zk::EnsureDirectory(folder, 0755))
        return 0;
    int copied = 0;
    QDirIterator shipped(resourceFolder, QDir::Files);
    while (shipped.hasNext()) {
        const QFileInfo source(shipped.next());
        const QString target = zk::JoinPath(folder, source.fileName());
        if (QFileInfo::exists(target))
            continue;
        // Copied through a temporary name, so a file that is there is whole.
        const QString part = target + QStringLiteral(".part");
        // QFile::copy does not overwrite, so a leftover part file would block this sound on every
        // run.
        QFile::remove(part);
        if (!QFile::copy(source.filePath(), part))
            continue;
        // Files copied from Qt resources come out read-only; this gives the owner write access.
        QFile::setPermissions(part,
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                | QFileDevice::ReadOther);
        // QFile::rename refuses an existing target, so a file that appeared meanwhile wins.
        if (QFile::rename(part, target))
            ++copied;
        else
            QFile::remove(part);
    }
    return copied;
}
