/*
 * Fills the web root from two sources with opposite rules: files beside the program replace what
 * is there, while built-in pages only fill gaps.
 */
#include "app/WebFiles.h"

#include "app/ShippedSounds.h"

#include "platform/paths/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

void MoveReplacing(const QString& source, const QString& folder, const QString& name)
{
    zk::EnsureDirectory(folder, 0700);
    const QString target = zk::JoinPath(folder, name);
    // QFile::rename does not overwrite an existing file, so the old one has to go first.
    QFile::remove(target);
    QFile::rename(source, target);
}

} // namespace

void MoveShippedWebFiles(const QString& programFolder, const QString& webRoot)
{
    // The list is complete before the first move, so moving files does not disturb the loop.
    const QFileInfoList entries
        = QDir(programFolder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo& entry : entries) {
        // isFile follows links, so a link to a file needs its own test.
        if (entry.isSymLink() || !entry.isFile())
            continue;
        const QString name = entry.fileName();
        const QString lower = name.toLower();
        // Only the last three characters count: "INDEX.HTM" matches, "index.html" does not.
        const QString ending = lower.right(3);
        if (ending == u"htm" || ending == u"jpg" || ending == u"png")
            MoveReplacing(entry.filePath(), webRoot, name);
        else if (ending == u"cab" || ending == u"jar" || lower == u"morlexinstall.exe")
            MoveReplacing(entry.filePath(), zk::JoinPath(webRoot, u"applet"), name);
    }
}

int InstallShippedWebPages(const QString& webRoot)
{
    return CopyMissingShippedFiles(QStringLiteral(":/web"), webRoot);
}
