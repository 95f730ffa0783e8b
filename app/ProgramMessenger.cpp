/*
 * Turns the XMPP account in the stored settings into one messenger shared by the whole process.
 * ReadAccount checks the values and yields either a usable account or a sentence saying what is
 * wrong; ReadImAccount and ImAccountProblem each pass on one half of that. ProgramMessenger reads
 * the settings again on every call, so a changed account reaches the existing messenger at the
 * next call.
 */
#include "app/ProgramMessenger.h"

#include "app/Base64.h"
#include "app/MessageLog.h"
#include "platform/im/XmppMessenger.h"

#include <mutex>

namespace {

const QString kImKey = QStringLiteral("server\\im");

// Either the account is set and the problem is empty, or the account is absent and the problem
// says why.
struct ImAccountRead {
    std::optional<zk::ImAccount> account;
    QString problem; // empty when the account can be used
};

ImAccountRead ReadAccount(const QString& root)
{
    zk::ImAccount account;
    account.server = GetRegString(root, kImKey, QStringLiteral("server"), QString()).trimmed();
    account.user = GetRegString(root, kImKey, QStringLiteral("user"), QString()).trimmed();
    account.password = GetRegString(root, kImKey, QStringLiteral("password"), QString());
    // Both values missing counts as not set up, so this test comes before the two that blame a
    // single one. An empty server passes.
    if (account.user.isEmpty() && account.password.isEmpty())
        return {std::nullopt, QStringLiteral("No instant-message account is set up.")};
    if (account.user.isEmpty())
        return {std::nullopt, QStringLiteral("The instant-message account has no user address.")};
    if (account.password.isEmpty())
        return {std::nullopt,
            QStringLiteral("The instant-message account %1 has no password.").arg(account.user)};
    // Decodes in place: from here on the account carries the plain password, not the stored text.
    if (Base64Decode(account.password) == 0 || account.password.isEmpty())
        return {std::nullopt,
            QStringLiteral("The password of the instant-message account %1 is not stored as "
                           "Base64.")
                .arg(account.user)};
    return {std::move(account), {}};
}

} // namespace

std::optional<zk::ImAccount> ReadImAccount(const QString& root)
{
    return ReadAccount(root).account;
}

QString ImAccountProblem(const QString& root)
{
    return ReadAccount(root).problem;
}

QString ImAccountSetupText()
{
    return QStringLiteral("Set the XMPP account with zkconfig:\n"
                          "    zkconfig set 'server\\im' user --sz name@example.org\n"
                          "    zkconfig set 'server\\im' password --password\n"
                          "and, when the server is not the account's domain:\n"
                          "    zkconfig set 'server\\im' server --sz host:5222");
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
        // The messenger is kept and only its account is emptied, so pointers handed out earlier
        // stay valid and a later account goes into the same object.
        if (*messenger)
            (*messenger)->SetAccount({});
        return nullptr;
    }
    if (!*messenger) {
        zk::XmppMessenger::Options options;
        options.log = [](const QString& line) { LogMessage(QStringLiteral("App"), line, 1); };
        *messenger = std::make_shared<zk::XmppMessenger>(*account, std::move(options));
    }
    else
        (*messenger)->SetAccount(*account);
    return *messenger;
}
