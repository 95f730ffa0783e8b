#include "app/LegacyWebUsers.h"

#include "app/Base64.h"
#include "app/MessageLog.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "res/strings/StringTable.h"

#include <atomic>

using namespace zk;

namespace {

constexpr unsigned kIdsLogSourceApp = 58614;

std::atomic<LegacyWebUserWriteHook> g_writeHook {nullptr};

// Cuts the text before the next "~" off `list` (with the "~"); none when the
// list holds no more "~".
std::optional<QString> TakeEntry(QString& list)
{
    const qsizetype tilde = list.indexOf(u'~');
    if (tilde < 0)
        return std::nullopt;
    QString entry = list.left(tilde);
    list.remove(0, tilde + 1);
    return entry;
}

// The level as the old release read it: leading blanks, a sign and the digits
// that follow; 0 when there are none.
DWORD ParseLevel(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i].unicode() - u'0'), INT32_MAX);
    return static_cast<DWORD>(static_cast<int32_t>(negative ? -value : value));
}

bool IsValidUserName(const QString& name)
{
    if (name.isEmpty())
        return false;
    for (QChar c : name) {
        if (c == u'\\' || c.unicode() < 0x20 || c.unicode() == 0x7F
            || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// The value stored for a migrated password: the hash a login checks. Should
// the random source fail, the old Base64 form, which the first login turns
// into a hash; an empty password stays empty (it never matches).
QString StoredPassword(const QString& password)
{
    if (password.isEmpty())
        return {};
    const QString hash = HashPassword(password);
    return hash.isEmpty() ? Base64Encode(password) : hash;
}

bool WriteUser(const QString& name, const QString& password, DWORD level)
{
    if (LegacyWebUserWriteHook hook = g_writeHook.load(); hook && !hook(name))
        return false;
    const QString key = QStringLiteral("server\\users\\") + name;
    return SetRegString(kRegistryRoot, key, StoredPassword(password), QStringLiteral("password"))
        && SetRegDword(kRegistryRoot, key, QStringLiteral("admin"), level);
}

// Deletes the old value; one that is already gone is no failure.
bool DeleteOldValue(HKEY server, const QString& name)
{
    const LONG result = RegDeleteValue(server, name);
    return result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
}

} // namespace

void SetLegacyWebUserWriteHookForTest(LegacyWebUserWriteHook hook)
{
    g_writeHook.store(hook);
}

void MigrateLegacyWebUsers()
{
    const QString server = QStringLiteral("server");
    QString users = GetRegString(kRegistryRoot, server, QStringLiteral("user"), QString());
    QString passwords = GetRegString(kRegistryRoot, server, QStringLiteral("pass"), QString());
    QString levels = GetRegString(kRegistryRoot, server, QStringLiteral("admin"), QString());
    Base64Decode(passwords);

    RegBatch batch;
    bool ok = true;
    while (ok) {
        const std::optional<QString> name = TakeEntry(users);
        if (!name)
            break;
        const QString password = TakeEntry(passwords).value_or(QString());
        const DWORD level = ParseLevel(TakeEntry(levels).value_or(QString()));
        if (!IsValidUserName(*name)) {
            LogMessage(LoadString(kIdsLogSourceApp),
                QStringLiteral("Skipped an old web user with an invalid name"), 1);
            continue;
        }
        ok = WriteUser(*name, password, level);
    }
    if (ok) {
        UniqueHKEY key(OpenAppSubKey(kRegistryRoot, server));
        ok = key && DeleteOldValue(key.get(), QStringLiteral("user"))
            && DeleteOldValue(key.get(), QStringLiteral("pass"))
            && DeleteOldValue(key.get(), QStringLiteral("admin"));
    }
    if (!ok)
        batch.Rollback();
}
