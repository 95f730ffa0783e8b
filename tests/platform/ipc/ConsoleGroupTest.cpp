// The owner's IPC objects shared with a console group: the folder, the
// mailslot's socket and lock file, a named pipe's socket, a shared memory
// block and the settings store with its -wal and -shm files get the group's
// modes and the group; an unusable group leaves them owner-only.

#include "platform/ipc/ConsoleGroup.h"
#include "platform/ipc/IpcFolder.h"
#include "platform/ipc/Mailslot.h"
#include "platform/ipc/NamedPipe.h"
#include "platform/ipc/SharedMemory.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zk;
using zk::test::ScopedEnv;
using zk::test::TempDataRoot;

struct Owner {
    mode_t mode = 0;
    gid_t gid = 0;
};

Owner OwnerOf(const QString& path)
{
    struct stat st { };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return {mode_t(st.st_mode & 07777), st.st_gid};
}

// A group this process may give files to, other than its own where it can:
// "users" when running as root.
gid_t UsableGroup()
{
    if (::geteuid() == 0) {
        if (const group* users = ::getgrnam("users"))
            return users->gr_gid;
    }
    return ::getegid();
}

// Every kind of object the owner makes, made in a fresh data root.
struct Objects {
    Mailslot slot;
    NamedPipeServer pipe;
    SharedMemory block;
};

void MakeObjects(Objects& objects)
{
    MailslotCreateResult r = Mailslot::Create(QStringLiteral("grouped"));
    ASSERT_EQ(r.status, MailslotCreateStatus::Created);
    objects.slot = std::move(r.mailslot);
    ASSERT_TRUE(objects.pipe.Create(QStringLiteral("\\\\.\\pipe\\Grouped")));
    objects.block = SharedMemory::Create(u"Global\\Grouped", 4096);
    ASSERT_TRUE(objects.block.isValid());
    RegUseStore(JoinPath(DataRoot(), u"registry.db"));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(
                  HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Grouped"), 0, KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(
        RegSetValueEx(key, QStringLiteral("one"), REG_DWORD, &one, sizeof one), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(ConsoleGroup, OwnerObjectsTakeTheGroupOrStayOwnerOnly)
{
    const gid_t usable = UsableGroup();
    const struct {
        const char* what;
        std::string variable;
        bool shared;
    } cases[] = {
        {"usable group", std::to_string(usable), true},
        {"no such group", "zk-no-such-group", false},
        {"unset", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDataRoot root;
        ScopedEnv group(
            "ZORVKELM_CONSOLE_GROUP", c.variable.empty() ? nullptr : c.variable.c_str());
        EXPECT_EQ(ConsoleGroup().has_value(), c.shared);
        Objects objects;
        MakeObjects(objects);
        const QString store = JoinPath(DataRoot(), u"registry.db");
        const struct {
            QString path;
            mode_t ownerOnly;
        } made[] = {
            {IpcFolder(), 0700},
            {MailslotSocketPath(QStringLiteral("grouped")), 0600},
            {MailslotLockPath(QStringLiteral("grouped")), 0600},
            {NamedPipeSocketPath(QStringLiteral("\\\\.\\pipe\\Grouped")), 0600},
            {QStringLiteral("/dev/shm") + SharedMemoryName(u"Global\\Grouped"), 0600},
            {store, 0600},
            {store + QStringLiteral("-wal"), 0600},
            {store + QStringLiteral("-shm"), 0600},
        };
        for (const auto& m : made) {
            SCOPED_TRACE(m.path.toStdString());
            const Owner owner = OwnerOf(m.path);
            if (c.shared) {
                EXPECT_EQ(owner.mode, m.ownerOnly | ((m.ownerOnly & 0700) >> 3));
                EXPECT_EQ(owner.gid, usable);
            } else {
                EXPECT_EQ(owner.mode, m.ownerOnly);
            }
        }
        RegUseStore(QString());
    }
}

} // namespace
