/*
 * Supplies the user-specific parts of a registry-backed entry list: the column text, the edit
 * dialog and the saving of one entry. RunEntryDialog loads an entry into a CEditUserDlg and, on
 * OK, copies the results into the page's members. WriteEntry then stores those members under the
 * key it is given, so it must follow an accepted dialog for the same entry.
 */
#include "dialogs/COptsUsers.h"

#include "app/RegistryHelpers.h"
#include "platform/paths/Paths.h"

namespace {

COptsEntryList::Traits UserTraits()
{
    return {QStringLiteral("server\\users"),
        {{QStringLiteral("Name"), 100}, {QStringLiteral("Type"), 100}}, QStringLiteral("User %1")};
}

} // namespace

COptsUsers::COptsUsers(EntryListHooks hooks, EditUserServices services)
    : COptsEntryList(kDialogId, QStringLiteral("Users"), QStringLiteral("::/options.htm#USERS"),
        UserTraits(), std::move(hooks))
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("COptsUsers"));
}

QStringList COptsUsers::ColumnTexts(const QString& name) const
{
    const zk::DWORD admin = GetRegDword(
        kRegistryRoot, EntryKey(name), QStringLiteral("admin"), 0, KeyOpen::ExistingOnly);
    // Only the second column's text is returned; a missing "admin" value reads as 0 and shows
    // "User".
    return {admin ? QStringLiteral("Admin") : QStringLiteral("User")};
}

std::optional<QString> COptsUsers::RunEntryDialog(const QString& name, bool isNew)
{
    // The name check depends on this entry, so it goes into a copy and m_services stays unchanged
    // for the next dialog.
    EditUserServices services = m_services;
    services.clashingName = ClashCheck(name, isNew);
    CEditUserDlg dialog(services, this);
    dialog.m_name = name;
    dialog.m_storedPassword = EntryText(name, "password", QString());
    dialog.m_admin = EntryDword(name, "admin", 0);
    dialog.m_remoteAudio = EntryDword(name, "remoteaudio", 1);
    dialog.m_useGroups = EntryDword(name, "usegroups", 0);
    dialog.m_selGroups = EntryText(name, "selgroups", QString());
    dialog.m_soundOnConnect = EntryDword(name, "soundonconnect", 0);
    dialog.m_connectPath
        = EntryText(name, "connectpath", zk::JoinPath(zk::DataRoot(), u"Sounds", u"pop.wav"));
    // Cancel leaves before any member is assigned, so the values of the last accepted dialog
    // survive.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;

    m_password = dialog.m_storedPassword;
    m_admin = dialog.m_admin;
    m_remoteAudio = dialog.m_remoteAudio;
    m_useGroups = dialog.m_useGroups;
    m_selGroups = dialog.m_selGroups;
    m_soundOnConnect = dialog.m_soundOnConnect;
    m_connectPath = dialog.m_connectPath;
    return dialog.m_name;
}

bool COptsUsers::WriteEntry(const QString& keyPath)
{
    // Each later call stands to the left of "&& ok", so every value is still written after one
    // fails, and the result is true only if all succeeded.
    bool ok = SetRegString(kRegistryRoot, keyPath, m_password, QStringLiteral("password"));
    ok = SetRegDword(kRegistryRoot, keyPath, QStringLiteral("admin"), zk::DWORD(m_admin)) && ok;
    ok = SetRegDword(kRegistryRoot, keyPath, QStringLiteral("usegroups"), zk::DWORD(m_useGroups))
        && ok;
    ok = SetRegString(kRegistryRoot, keyPath, m_selGroups, QStringLiteral("selgroups")) && ok;
    ok = SetRegDword(
             kRegistryRoot, keyPath, QStringLiteral("soundonconnect"), zk::DWORD(m_soundOnConnect))
        && ok;
    ok = SetRegString(kRegistryRoot, keyPath, m_connectPath, QStringLiteral("connectpath")) && ok;
    ok = SetRegDword(
             kRegistryRoot, keyPath, QStringLiteral("remoteaudio"), zk::DWORD(m_remoteAudio))
        && ok;
    return ok;
}
