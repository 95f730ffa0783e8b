/*
 * Turns a group named in the environment into file modes and group ownership for the IPC objects.
 * The name is resolved to an id, the process's right to give files to it is checked, and the mode
 * and sharing functions build on that one result. Each of them resolves it afresh, so a mode and
 * the sharing that follows agree as long as the environment and the groups stay the same.
 */
#include "platform/ipc/ConsoleGroup.h"

#include <QtGlobal>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zk {

namespace {

constexpr const char* kVariable = "ZORVKELM_CONSOLE_GROUP";

std::optional<gid_t> GroupId(const std::string& name)
{
    std::vector<char> buffer(16384);
    group entry {};
    group* found = nullptr;
    // ERANGE means the entry, member list included, did not fit, so the call is repeated with
    // twice the room.
    while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (found)
        return found->gr_gid;
    // A number names the group by its id.
    char* end = nullptr;
    errno = 0;
    const unsigned long id = std::strtoul(name.c_str(), &end, 10);
    // 4294967295 is refused because chown reads gid_t(-1) as "leave the group unchanged". "20"
    // gives 20; "20x" stops at the x and gives nothing.
    if (!name.empty() && *end == '\0' && errno == 0 && id < 0xFFFFFFFFul)
        return gid_t(id);
    return std::nullopt;
}

bool MayUse(gid_t gid)
{
    if (::geteuid() == 0 || ::getegid() == gid)
        return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // If this second call fails, got is -1, the loop is skipped and the group counts as unusable.
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[size_t(i)] == gid)
            return true;
    }
    return false;
}

} // namespace

std::optional<gid_t> ConsoleGroup()
{
    const char* value = std::getenv(kVariable);
    if (!value || !*value)
        return std::nullopt;
    const std::optional<gid_t> gid = GroupId(value);
    if (gid && MayUse(*gid))
        return gid;
    static std::atomic<bool> logged {false};
    if (!logged.exchange(true))
        qWarning("%s: the group \"%s\" %s; IPC access stays with this user only", kVariable, value,
            gid ? "is not one of this process's groups" : "does not exist");
    return std::nullopt;
}

mode_t IpcFolderMode()
{
    return ConsoleGroup() ? 0770 : 0700;
}

mode_t IpcObjectMode()
{
    return ConsoleGroup() ? 0660 : 0600;
}

bool ShareWithConsoleGroup(int fd)
{
    const std::optional<gid_t> gid = ConsoleGroup();
    return !gid || ::fchown(fd, uid_t(-1), *gid) == 0;
}

bool ShareWithConsoleGroupAt(int dirFd, const char* name)
{
    const std::optional<gid_t> gid = ConsoleGroup();
    return !gid || ::fchownat(dirFd, name, uid_t(-1), *gid, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace zk
