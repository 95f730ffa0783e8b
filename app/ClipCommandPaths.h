#pragma once
// Which clip files a file command (recycle, destroy, store) may touch. The
// commands come from the clips pane and from the command mailslot, whose
// paths are outside input: the move-queue would otherwise set any file it can
// reach to normal and delete or move it with the program's rights.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

// True when the last four characters, lower-cased, are a clip extension:
// ".avi", ".wmv", ".zkd", ".mp4", ".mov", ".m2t" or ".jpg".
bool IsClipFileName(QStringView path);

// The Storage clips folder: "clips" "archive" (default "c:\ZorvKelm\Storage")
// mapped by the path helper.
QString StorageClipsFolder();

enum class ClipPathCheck {
    Accepted,
    NotAClip, // relative, holds a ".." part, or no clip extension
    Outside, // not strictly inside any of the folders (also through a link)
    Missing, // nothing at the path (the rest was lexically fine)
    NotAFile, // a link, folder or other non-regular file
};

// The check every file command path passes, with `folders` the New and
// Storage folders. `cleanPath` receives the lexically cleaned path.
ClipPathCheck CheckClipCommandPath(
    const QString& path, const QStringList& folders, QString* cleanPath = nullptr);
