#pragma once
// Sharing the owner's IPC objects with consoles run by other users.
//
// ZORVKELM_CONSOLE_GROUP names a group. When it is set and this process may
// give files to that group (it runs as root, or the group is its own or one
// of its supplementary groups), the IPC folder is made 0770 and the objects
// in it, the status block and the registry store 0660, all owned by that
// group, so a console whose user is in the group attaches. Unset, everything
// stays owner-only. A group that cannot be used is logged once and ignored.

#include <optional>
#include <sys/types.h>

namespace zk {

// The usable console group, read from the environment at each call.
std::optional<gid_t> ConsoleGroup();

// 0770 with a console group, else 0700.
mode_t IpcFolderMode();
// 0660 with a console group, else 0600.
mode_t IpcObjectMode();

// Gives the open object `fd` to the console group (its group only; the owner
// stays). True when there is no group or the change was made.
bool ShareWithConsoleGroup(int fd);
// The same for `name` in the folder `dirFd`, not following a link.
bool ShareWithConsoleGroupAt(int dirFd, const char* name);

} // namespace zk
