/*
 * Keeps the one factory that makes the password dialog, and checks entered text against the hash
 * stored in the registry.
 */
#include "ui/RestorePassword.h"

#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"

namespace {

const QString kOptions = QStringLiteral("Options");
const QString kPasswordValue = QStringLiteral("password");
// The name the success cache of VerifyPassword files this password under.
const QString kCacheUser = QStringLiteral("\x01restore");

PasswordDialogFactory& Factory()
{
    // Built at first use, so installing a factory does not depend on the start-up order of static
    // objects.
    static PasswordDialogFactory factory;
    return factory;
}

} // namespace

void SetPasswordDialogFactory(PasswordDialogFactory factory)
{
    Factory() = std::move(factory);
}

std::unique_ptr<IPasswordDialog> CreatePasswordDialog(QWidget* parent)
{
    return Factory() ? Factory()(parent) : nullptr;
}

bool HasRestorePassword(const QString& registryRoot)
{
    return !GetRegString(registryRoot, kOptions, kPasswordValue, QString()).isEmpty();
}

bool CheckRestorePassword(const QString& registryRoot, const QString& entered)
{
    const QString stored = GetRegString(registryRoot, kOptions, kPasswordValue, QString());
    switch (VerifyPassword(kCacheUser, entered, stored)) {
    case PasswordMatch::No:
        return false;
    case PasswordMatch::YesLegacy: {
        const QString hash = HashPassword(entered);
        // An empty hash is not stored, because an empty value means no password; the old value
        // then stays and the entry still counts as a match.
        if (!hash.isEmpty())
            SetRegString(registryRoot, kOptions, hash, kPasswordValue);
        return true;
    }
    case PasswordMatch::Yes:
        return true;
    }
    return false;
}
