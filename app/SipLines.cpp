/*
 * Turns the SIP keys of the settings into accounts and owns the one telephony object built from
 * them. The global pointer is touched only under its mutex, while the slower work of opening,
 * stopping and waiting runs outside it. Callers get a shared pointer, so an object in use survives
 * being taken out of the global.
 */
#include "app/SipLines.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <mutex>

std::vector<zk::SipAccount> ReadSipAccounts(const QString& root)
{
    const QString base = QStringLiteral("server\\sip");
    QStringList names;
    // Without the key there are no names, and the result is an empty list.
    if (zk::HKEY key = OpenAppSubKey(root, base, KeyOpen::ExistingOnly)) {
        QString name;
        // Enumeration goes by index until the first result other than success, so the key stays
        // open until the loop ends.
        for (zk::DWORD i = 0; zk::RegEnumKeyEx(key, i, &name) == zk::ERROR_SUCCESS; ++i)
            names << name;
        zk::RegCloseKey(key);
    }
    // Ignoring case puts "lab" before "Office"; a plain comparison would put the capital first.
    std::sort(names.begin(), names.end(),
        [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    std::vector<zk::SipAccount> accounts;
    for (const QString& name : names) {
        const QString key = base + u'\\' + name;
        zk::SipAccount account;
        account.name = name;
        // A missing value reads as the empty default; the account is still added.
        account.proxy = GetRegString(root, key, QStringLiteral("proxy"), QString(), KeyOpen::ExistingOnly);
        account.domain = GetRegString(root, key, QStringLiteral("domain"), QString(), KeyOpen::ExistingOnly);
        account.user = GetRegString(root, key, QStringLiteral("user"), QString(), KeyOpen::ExistingOnly);
        account.password = GetRegString(root, key, QStringLiteral("password"), QString(), KeyOpen::ExistingOnly);
        // Decodes in place: the stored text is replaced by the password itself.
        Base64Decode(account.password);
        accounts.push_back(std::move(account));
    }
    return accounts;
}

QString SipLineSetupText()
{
    return QStringLiteral(
        "Set up a SIP account as a line with zkconfig (here the line \"office\"):\n"
        "    zkconfig set 'server\\sip\\office' proxy --sz pbx.example.org:5060\n"
        "    zkconfig set 'server\\sip\\office' user --sz 201\n"
        "    zkconfig set 'server\\sip\\office' password --password\n"
        "then restart ZorvKelm: the lines are read at its start.");
}

namespace {

std::mutex g_telephonyMutex;
std::shared_ptr<zk::Telephony> g_telephony;

} // namespace

uint32_t StartProgramTelephony(const QString& root, zk::Telephony::ReplyCallback reply)
{
    auto telephony = std::make_shared<zk::Telephony>(ReadSipAccounts(root), std::move(reply));
    // Read before the move below, which leaves the local pointer empty.
    const uint32_t count = telephony->LineCount();
    std::lock_guard lock(g_telephonyMutex);
    g_telephony = std::move(telephony);
    return count;
}

std::shared_ptr<zk::Telephony> ProgramTelephony()
{
    std::lock_guard lock(g_telephonyMutex);
    return g_telephony;
}

void StopProgramCalls()
{
    // The local copy keeps the object alive during Stop(), which runs with the mutex already
    // released.
    if (std::shared_ptr<zk::Telephony> telephony = ProgramTelephony())
        telephony->Stop();
}

void StopProgramTelephony()
{
    std::shared_ptr<zk::Telephony> last;
    {
        std::lock_guard lock(g_telephonyMutex);
        // Emptying the global first means ProgramTelephony() hands out nothing from here on, and a
        // second call finds null and returns. The wait below then cannot hold up callers at the
        // mutex.
        last.swap(g_telephony);
    }
    if (!last)
        return;
    last->Stop();
    last->WaitCallsEnded(kTelephonyStopWaitMs);
}
