// Migration of the old "server" web user values into "server\users" keys.
#include "app/LegacyWebUsers.h"

#include "app/Base64.h"
#include "app/MessageLog.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace zk;

namespace {

// Writes the old "user", "pass" and "admin" values under "server", runs MigrateLegacyWebUsers and
// compares the per-user keys it leaves behind. SetOld prepares the input, StoredUsers reads the
// result back and ExpectUsers compares it with a map of clear passwords and levels. HasValue tells
// whether an old value is still there. The fixture attaches the message log to a status block of
// its own, so that a test can count the warnings for skipped names.
const QString kServer = QStringLiteral("server");

struct User {
    QString password; // as stored, or in the clear where expected
    DWORD level = 0;
    bool operator==(const User&) const = default;
};

std::map<QString, User> StoredUsers()
{
    std::map<QString, User> out;
    // Opened as ExistingOnly, so that looking does not create the key; without the key the map
    // stays empty.
    UniqueHKEY users(
        OpenAppSubKey(kRegistryRoot, QStringLiteral("server\\users"), KeyOpen::ExistingOnly));
    if (!users)
        return out;
    QString name;
    for (DWORD i = 0; RegEnumKeyEx(users.get(), i, &name) == ERROR_SUCCESS; ++i) {
        const QString key = QStringLiteral("server\\users\\") + name;
        // The fallbacks "?" and 99 tell a missing value from an empty password or level 0, which
        // are valid results.
        out[name] = User {
            GetRegString(kRegistryRoot, key, QStringLiteral("password"), QStringLiteral("?")),
            GetRegDword(kRegistryRoot, key, QStringLiteral("admin"), 99)};
    }
    return out;
}

// The stored users are `expected`: their levels, and each password as a
// hash of the expected one that a login takes as is (an empty one empty).
void ExpectUsers(const std::map<QString, User>& expected)
{
    const std::map<QString, User> stored = StoredUsers();
    // With equal sizes and each expected name found below, no extra user can go unnoticed.
    ASSERT_EQ(stored.size(), expected.size());
    for (const auto& [name, user] : expected) {
        SCOPED_TRACE(name.toStdString());
        const auto it = stored.find(name);
        ASSERT_NE(it, stored.end());
        EXPECT_EQ(it->second.level, user.level);
        if (user.password.isEmpty()) {
            EXPECT_EQ(it->second.password, QString());
            continue;
        }
        EXPECT_TRUE(IsPasswordHash(it->second.password)) << it->second.password.toStdString();
        EXPECT_EQ(VerifyPassword(name, user.password, it->second.password), PasswordMatch::Yes);
    }
}

bool HasValue(const QString& name)
{
    return GetRegString(kRegistryRoot, kServer, name, QStringLiteral("<none>"))
        != QLatin1String("<none>");
}

class LegacyWebUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetSharedStatusBlock(*block);
        // The second argument must be false: a log attached as a console records nothing, and the
        // warning counts would be 0.
        AttachMessageLog(block.get(), false, [] {});
    }
    void TearDown() override
    {
        // The hook outlives the fixture, so it is taken out here even when a test stopped early.
        // The log is detached while the block it writes to still exists.
        SetLegacyWebUserWriteHookForTest(nullptr);
        DetachMessageLog();
        ClearLog();
    }

    void SetOld(const QString& user, const QString& pass, const QString& admin)
    {
        // SetRegString takes the value before its name, the reverse of GetRegString's name and
        // fallback.
        ASSERT_TRUE(SetRegString(kRegistryRoot, kServer, user, QStringLiteral("user")));
        ASSERT_TRUE(SetRegString(kRegistryRoot, kServer, pass, QStringLiteral("pass")));
        ASSERT_TRUE(SetRegString(kRegistryRoot, kServer, admin, QStringLiteral("admin")));
    }

    test::TempDataRoot root;
    std::unique_ptr<SharedStatusBlock> block = std::make_unique<SharedStatusBlock>();
};

// Each item ends in "~", and "pass" is the Base64 of such a list. Items are matched by position:
// "~x~" is an empty name and then x, so with "p1~p2~" and "1~0~" x gets p2 and level 0. A list
// that is too short leaves level 0, as for b in the first case.
TEST_F(LegacyWebUsers, MigrationTable)
{
    struct Case {
        const char* what;
        QString user, pass, admin;
        std::map<QString, User> expected;
        int warnings;
    } cases[] = {
        {"two users", QStringLiteral("a~b~"), Base64Encode(QStringLiteral("pa~pb~")),
            QStringLiteral("1~"),
            {{QStringLiteral("a"), {QStringLiteral("pa"), 1}},
                {QStringLiteral("b"), {QStringLiteral("pb"), 0}}},
            0},
        {"empty pass", QStringLiteral("a~"), QString(), QStringLiteral("2~"),
            {{QStringLiteral("a"), {QString(), 2}}}, 0},
        {"empty name skipped, its password used up", QStringLiteral("~x~"),
            Base64Encode(QStringLiteral("p1~p2~")), QStringLiteral("1~0~"),
            {{QStringLiteral("x"), {QStringLiteral("p2"), 0}}}, 1},
        {"backslash skipped", QStringLiteral("c\\d~e~"), Base64Encode(QStringLiteral("q1~q2~")),
            QStringLiteral("0~1~"), {{QStringLiteral("e"), {QStringLiteral("q2"), 1}}}, 1},
        {"control character skipped", QStringLiteral("f\tg~"), Base64Encode(QStringLiteral("r~")),
            QStringLiteral("1~"), {}, 1},
        {"non-ASCII name and password", QString::fromUtf8("jörg~"),
            Base64Encode(QString::fromUtf8("pä~")), QStringLiteral("1~"),
            {{QString::fromUtf8("jörg"), {QString::fromUtf8("pä"), 1}}}, 0},
        {"no trailing ~: nothing", QStringLiteral("lonely"), QString(), QString(), {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty tree; not found is fine too, as there may be nothing to
        // delete yet.
        const LONG cleared = RegDeleteTree(HKEY_LOCAL_MACHINE, AppKeyPath(kRegistryRoot));
        ASSERT_TRUE(cleared == ERROR_SUCCESS || cleared == ERROR_FILE_NOT_FOUND) << cleared;
        ClearLog();
        SetOld(c.user, c.pass, c.admin);
        MigrateLegacyWebUsers();
        ExpectUsers(c.expected);
        // The old values go even when a name was skipped or, as with "lonely", no user came out of
        // them.
        EXPECT_FALSE(HasValue(QStringLiteral("user")));
        EXPECT_FALSE(HasValue(QStringLiteral("pass")));
        EXPECT_FALSE(HasValue(QStringLiteral("admin")));
        const auto records = CopyLogRecords();
        ASSERT_EQ(int(records.size()), c.warnings);
        for (const LogRecord& r : records) {
            EXPECT_EQ(r.level, 1);
            EXPECT_EQ(QString::fromUtf16(r.source), QLatin1String("App"));
            // The password never reaches the log.
            EXPECT_EQ(QString::fromUtf16(r.text).indexOf(QLatin1String("p1")), -1);
        }
    }
}

TEST_F(LegacyWebUsers, FailedWriteLeavesTheOldValues)
{
    SetOld(QStringLiteral("a~b~"), Base64Encode(QStringLiteral("pa~pb~")), QStringLiteral("1~0~"));
    // The hook lets "a" through and refuses "b", so the failure comes with one good user in the
    // list.
    SetLegacyWebUserWriteHookForTest(
        [](const QString& name) { return name != QLatin1String("b"); });
    MigrateLegacyWebUsers();
    // It is all or nothing: "a" must not stay behind when "b" fails, and the old values remain as
    // input for another run.
    EXPECT_TRUE(StoredUsers().empty());
    EXPECT_EQ(GetRegString(kRegistryRoot, kServer, QStringLiteral("user"), QString()),
        QLatin1String("a~b~"));
    EXPECT_TRUE(HasValue(QStringLiteral("pass")));
    EXPECT_TRUE(HasValue(QStringLiteral("admin")));

    // The next start succeeds.
    SetLegacyWebUserWriteHookForTest(nullptr);
    MigrateLegacyWebUsers();
    ExpectUsers({{QStringLiteral("a"), {QStringLiteral("pa"), 1}},
        {QStringLiteral("b"), {QStringLiteral("pb"), 0}}});
    EXPECT_FALSE(HasValue(QStringLiteral("user")));
}

} // namespace
