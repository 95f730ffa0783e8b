#pragma once
// The recycle bin: the freedesktop.org Trash, as file managers and trash-cli
// read it.
//
// A file on the device of the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) goes there. Any other goes to the trash of its
// volume's top folder: "$topdir/.Trash/$uid" when "$topdir/.Trash" is a real
// folder (not a link) with the sticky bit, else "$topdir/.Trash-$uid" (made
// 0700, owned by us, not a link). The ".trashinfo" file is created exclusively
// first, with the percent-encoded path (absolute in the home trash, relative
// to the top folder in a volume's) and the local deletion time; a name taken
// already gets a suffix "_2", "_3" and so on. Only then is the file renamed
// into "files/"; when that fails the info file is removed again.
//
// Threading: plain functions; any thread.

#include <QString>

#include <optional>

namespace zk {

// Moves the file into the trash. Its path inside the trash's "files" folder,
// or nothing with errno set (the file is then where it was).
std::optional<QString> MoveToTrash(const QString& path);

// The home trash folder (it may not exist yet).
QString HomeTrashFolder();

} // namespace zk
