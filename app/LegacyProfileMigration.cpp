/*
 * Moves old mail and FTP settings out of the camera and clip keys into named profiles under
 * server\email and server\ftp, and leaves the profile's name behind. For a camera, ChooseProfile
 * reuses a profile with the same identifying values or finds a free name; one batch then writes
 * the profile, points the old key at it and deletes the old values. Those deleted values also mark
 * a key as not yet moved, so a repeated run passes over finished keys and tries failed ones again.
 * Cameras are handled in turn, so a later one can share the profile an earlier one made.
 */
#include "app/LegacyProfileMigration.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "res/strings/StringTable.h"

#include <initializer_list>

using namespace zk;

namespace {

constexpr unsigned kIdsEmailProfile = 59005; // "Email %d"
constexpr unsigned kIdsFtpProfile = 59006; // "FTP %d"
constexpr unsigned kIdsUserDefined = 59008; // "User defined"

const QString kEmailProfiles = QStringLiteral("server\\email");
const QString kFtpProfiles = QStringLiteral("server\\ftp");

// Reads never create keys: a camera without legacy settings stays as it is.
QString ReadText(const QString& root, const QString& key, const char* name)
{
    return GetRegString(root, key, QLatin1String(name), QString(), KeyOpen::ExistingOnly);
}

DWORD ReadDword(const QString& root, const QString& key, const char* name)
{
    return GetRegDword(root, key, QLatin1String(name), 0, KeyOpen::ExistingOnly);
}

bool WriteText(const QString& root, const QString& key, const char* name, const QString& text)
{
    // Here the text goes before the name, while SetRegDword takes the name before the value; the
    // two wrappers give their callers one order.
    return SetRegString(root, key, text, QLatin1String(name));
}

bool WriteDword(const QString& root, const QString& key, const char* name, DWORD value)
{
    return SetRegDword(root, key, QLatin1String(name), value);
}

// Whether the key exists; cheap, so that cameras without legacy settings cost
// one lookup each.
bool KeyExists(const QString& root, const QString& key)
{
    return UniqueHKEY(OpenAppSubKey(root, key, KeyOpen::ExistingOnly)) != nullptr;
}

// Deletes the values; one that is already missing is no failure.
bool DeleteValues(const QString& root, const QString& key, std::initializer_list<const char*> names)
{
    UniqueHKEY handle(OpenAppSubKey(root, key, KeyOpen::ExistingOnly));
    if (!handle)
        return false;
    for (const char* name : names) {
        const LONG result = RegDeleteValue(handle.get(), QLatin1String(name));
        // The old settings may hold only some of the names, so a missing one is passed over. Any
        // other error stops here, and the caller's rollback brings back what was deleted.
        if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND)
            return false;
    }
    return true;
}

// Which profile a legacy setting goes to.
struct ProfileChoice {
    QString name;
    // When true, the profile's own values are left alone and only the reference to it is written.
    bool exists = false;
};

// The profile under `parent` whose values `fields` equal `wanted` ignoring
// case; else the first name of string `nameId` ("... %d", numbered from 1)
// that no key under `parent` has yet.
ProfileChoice ChooseProfile(const QString& root, const QString& parent, unsigned nameId,
    std::initializer_list<const char*> fields, const QStringList& wanted)
{
    // Null when there is no profile key yet; the first number is then taken without a further
    // look.
    UniqueHKEY profiles(OpenAppSubKey(root, parent, KeyOpen::ExistingOnly));
    if (profiles) {
        QString name;
        for (DWORD i = 0; RegEnumKeyEx(profiles.get(), i, &name) == ERROR_SUCCESS; ++i) {
            const QString key = parent + u'\\' + name;
            bool same = true;
            // Steps through wanted alongside fields, so both lists need the same order and length.
            // A missing value reads as empty and equals an empty text.
            qsizetype field = 0;
            for (const char* value : fields) {
                if (ReadText(root, key, value).compare(wanted.at(field++), Qt::CaseInsensitive)
                    != 0) {
                    same = false;
                    break;
                }
            }
            if (same)
                return {name, true};
        }
    }
    const QString format = LoadString(nameId);
    // Ends at the first free number: with Email 1 and Email 2 taken and neither matching, the
    // result is Email 3. The loaded string has to contain %d, or the name would stay the same in
    // each round.
    for (int number = 1;; ++number) {
        QString name = format;
        name.replace(QLatin1String("%d"), QString::number(number));
        HKEY existing = nullptr;
        if (!profiles
            || RegOpenKeyEx(profiles.get(), name, 0, KEY_QUERY_VALUE, &existing) != ERROR_SUCCESS)
            return {name, false};
        RegCloseKey(existing);
    }
}

// Runs `writes` in one transaction, kept only when every step succeeded.
template <typename Writes> void InOneBatch(Writes&& writes)
{
    // Opened before writes runs, so that its steps fall inside the transaction. The outcome is not
    // reported; after a rollback the old values are still there.
    RegBatch batch;
    if (!writes())
        batch.Rollback();
    else
        batch.Commit();
}

// The legacy FTP values of one key ("WebCam" of a camera, or "Clips").
struct LegacyFtp {
    QString server, login, password;
    DWORD passive = 0, tempFiles = 0;

    static LegacyFtp Read(const QString& root, const QString& key)
    {
        // The order follows the fields as declared, since the braces fill them by position.
        return {ReadText(root, key, "ftpserver"), ReadText(root, key, "ftplogin"),
            ReadText(root, key, "ftppass"), ReadDword(root, key, "passive"),
            ReadDword(root, key, "tempfiles")};
    }

    // Writes the profile (unless it exists already), points `key` at it and
    // deletes the legacy values, all in one transaction.
    void MoveTo(const QString& root, const QString& key, const ProfileChoice& profile,
        bool withPreset) const
    {
        InOneBatch([&] {
            const QString target = kFtpProfiles + u'\\' + profile.name;
            const bool profileDone = profile.exists
                || (WriteText(root, target, "Server", server)
                    && (!withPreset
                        || WriteText(root, target, "preset", LoadString(kIdsUserDefined)))
                    && WriteText(root, target, "folder", QStringLiteral("/"))
                    && WriteDword(root, target, "passive", passive)
                    && WriteDword(root, target, "tempfiles", tempFiles)
                    && WriteText(root, target, "user", login)
                    // Stored as the old release stored it: no re-encoding.
                    && WriteText(root, target, "password", password));
            // From here on ftpserver holds the profile's name instead of the server, which is why
            // it is not among the deleted values.
            return profileDone && WriteText(root, key, "ftpserver", profile.name)
                && DeleteValues(root, key, {"passive", "tempfiles", "ftplogin", "ftppass"});
        });
    }
};

} // namespace

void MigrateLegacyEmailProfiles(const QString& root, const QStringList& cameraNames)
{
    for (const QString& camera : cameraNames) {
        const QString alerts = QStringLiteral("Cameras\\%1\\Alerts").arg(camera);
        if (!KeyExists(root, alerts))
            continue;
        const DWORD port = ReadDword(root, alerts, "email_port");
        // A port of 0 or none means nothing to move or already moved, since the move deletes
        // email_port. Keys with both Email and sms off keep their old values.
        if (port == 0
            || (ReadDword(root, alerts, "Email") == 0 && ReadDword(root, alerts, "sms") == 0))
            continue;
        // Read before the batch, which puts the profile's name into this same value.
        const QString server = ReadText(root, alerts, "email_server");
        const QString login = ReadText(root, alerts, "email_login");
        const QString sender = ReadText(root, alerts, "email_sender");
        const DWORD ssl = ReadDword(root, alerts, "email_ssl");
        const DWORD authenticate = ReadDword(root, alerts, "email_authenticate");
        const QString password = ReadText(root, alerts, "email_password");

        const ProfileChoice profile = ChooseProfile(root, kEmailProfiles, kIdsEmailProfile,
            {"Server", "user", "from"}, {server, login, sender});
        InOneBatch([&] {
            const QString target = kEmailProfiles + u'\\' + profile.name;
            const bool profileDone = profile.exists
                || (WriteText(root, target, "Server", server)
                    && WriteText(root, target, "preset", LoadString(kIdsUserDefined))
                    && WriteDword(root, target, "port", port)
                    && WriteDword(root, target, "ssl", ssl)
                    && WriteDword(root, target, "authenticate", authenticate)
                    && WriteText(root, target, "from", sender)
                    && WriteText(root, target, "user", login)
                    && WriteText(root, target, "password", Base64Encode(password)));
            return profileDone && WriteText(root, alerts, "sms_server", profile.name)
                && WriteText(root, alerts, "email_server", profile.name)
                && DeleteValues(root, alerts,
                    {"email_port", "email_ssl", "email_authenticate", "email_login", "email_sender",
                        "email_password"});
        });
    }
}

void MigrateLegacyFtpProfiles(const QString& root, const QStringList& cameraNames)
{
    for (const QString& camera : cameraNames) {
        const QString webCam = QStringLiteral("Cameras\\%1\\WebCam").arg(camera);
        // ftplogin decides, not ftpserver, because ftpserver stays filled after a move while
        // ftplogin is deleted.
        if (!KeyExists(root, webCam) || ReadText(root, webCam, "ftplogin").isEmpty())
            continue;
        const LegacyFtp legacy = LegacyFtp::Read(root, webCam);
        const ProfileChoice profile = ChooseProfile(
            root, kFtpProfiles, kIdsFtpProfile, {"Server", "user"}, {legacy.server, legacy.login});
        legacy.MoveTo(root, webCam, profile, true);
    }
}

void MigrateLegacyArchiveFtpProfile(const QString& root)
{
    const QString clips = QStringLiteral("Clips");
    const LegacyFtp legacy = LegacyFtp::Read(root, clips);
    if (legacy.login.isEmpty())
        return;
    // Uses a fixed name instead of a search; with exists false the values are written in any case,
    // over those a key named Archive may hold.
    legacy.MoveTo(root, clips, {QStringLiteral("Archive"), false}, false);
}

void MigrateLegacyProfiles(const QString& root, const QStringList& cameraNames)
{
    // The archive comes last: moved first, its profile could match a camera's server and login,
    // and that camera would share it instead of getting a numbered one.
    MigrateLegacyEmailProfiles(root, cameraNames);
    MigrateLegacyFtpProfiles(root, cameraNames);
    MigrateLegacyArchiveFtpProfile(root);
}
