#pragma once
// What the mailslot and the named pipes share: the folder "<data root>/ipc"
// that holds their sockets, opened safely, and socket addresses inside it.

#include <QByteArray>
#include <QString>

#include "platform/fd/UniqueFd.h"

#include <optional>
#include <sys/socket.h>
#include <sys/un.h>

namespace zk {

// The folded name after the optional Windows prefix (such as
// "\\.\mailslot\"), or nothing when it cannot name a file: empty, longer
// than 64 bytes in UTF-8 (the "/proc/self/fd/<fd>/<kind>.<name>" form must
// fit a socket address), or holding "/", "\" or NUL.
std::optional<QString> IpcBaseName(const QString& name, const QString& prefix);

// "<data root>/ipc".
QString IpcFolder();

// Creates the folder when missing and opens it. It must be a real folder (no
// link) of this user. With a console group (ConsoleGroup.h) it is made 0770
// and that group's; otherwise others lose any access to it and group access
// stays as found. -1 with errno on failure.
int OpenIpcFolder();

// The address of `fileName` in `folder` (open as `dirFd`, or -1 when not
// opened yet). Paths too long for sun_path go through the folder's
// descriptor (/proc/self/fd/<fd>/<name>); false when that is needed and
// `dirFd` is -1, or when even that does not fit.
bool FillIpcAddress(sockaddr_un* addr, socklen_t* addrLen, const QByteArray& folder, int dirFd,
    const QByteArray& fileName);

// The address a client connects to for `fileName` in the IPC folder. When the
// plain path does not fit, the folder is opened into `dir`, which must stay
// open until the connect is done. False with errno on failure.
bool IpcPeerAddress(sockaddr_un* addr, socklen_t* addrLen, const QByteArray& fileName, UniqueFd* dir);

} // namespace zk
