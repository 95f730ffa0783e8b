#include "app/ProgramMessenger.h"

#include "app/Base64.h"
#include "platform/im/XmppMessenger.h"

#include <mutex>

namespace {

const QString kImKey = QStringLiteral("server\\im");

} // namespace

std::optional<zk::ImAccount> ReadImAccount(const QString& root)
{
    zk::ImAccount account;
    account.server = GetRegString(root, kImKey, QStringLiteral("server"), QString()).trimmed();
    account.user = GetRegString(root, kImKey, QStringLiteral("user"), QString()).trimmed();
    account.password = GetRegString(root, kImKey, QStringLiteral("password"), QString());
    if (account.user.isEmpty() || account.password.isEmpty() || Base64Decode(account.password) == 0
        || account.password.isEmpty())
        return std::nullopt;
    return account;
}

std::shared_ptr<zk::InstantMessenger> ProgramMessenger()
{
    static std::mutex mutex;
    // Never destroyed: the client thread may still hold a session when the
    // process ends, and static destructors run after OpenSSL has cleaned up.
    static auto* messenger = new std::shared_ptr<zk::XmppMessenger>();
    const std::optional<zk::ImAccount> account = ReadImAccount();
    std::lock_guard lock(mutex);
    if (!account) {
        if (*messenger)
            (*messenger)->SetAccount({});
        return nullptr;
    }
    if (!*messenger)
        *messenger = std::make_shared<zk::XmppMessenger>(*account);
    else
        (*messenger)->SetAccount(*account);
    return *messenger;
}
