// The legacy e-mail, camera FTP and archive FTP settings moved into server
// profiles, as registry tables before and after.
#include "app/LegacyProfileMigration.h"

#include "app/RegistryHelpers.h"
#include "tests/support/TempDataRoot.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <variant>
#include <vector>

using namespace zk;

namespace {

// One registry value under the application key.
struct Value {
    QString key;
    QString name;
    std::variant<DWORD, QString> data;
};
using Table = std::vector<Value>;
// "key:name" -> "123" for DWORDs, "'text'" for texts.
using Dump = std::map<QString, QString>;

// The quotes keep the two types apart in a dump: the number 25 shows as 25 and the text as '25',
// so a value written with the wrong type fails the comparison.
QString Shown(const std::variant<DWORD, QString>& data)
{
    if (const DWORD* number = std::get_if<DWORD>(&data))
        return QString::number(*number);
    return u'\'' + std::get<QString>(data) + u'\'';
}

void Write(const Table& table)
{
    for (const Value& v : table) {
        const bool ok = std::holds_alternative<DWORD>(v.data)
            ? SetRegDword(kRegistryRoot, v.key, v.name, std::get<DWORD>(v.data))
            : SetRegString(kRegistryRoot, v.key, std::get<QString>(v.data), v.name);
        // A failed ASSERT leaves only this helper, not the test that called it. The message names
        // the value that could not be written.
        ASSERT_TRUE(ok) << v.key.toStdString() << ':' << v.name.toStdString();
    }
}

// Writes the values of this key into the map first and then descends into its subkeys, passing the
// path along. The map sorts by name, so the order of enumeration does not affect comparisons.
void DumpKey(HKEY key, const QString& path, Dump& out)
{
    QString name;
    for (DWORD i = 0;; ++i) {
        // Buffer and size are set up anew in each round because the call overwrites both: the size
        // goes in as the capacity and comes back as the length of the data.
        QByteArray data(4096, '\0');
        DWORD type = 0;
        DWORD size = DWORD(data.size());
        if (RegEnumValue(key, i, &name, &type, data.data(), &size) != ERROR_SUCCESS)
            break;
        QString shown;
        if (type == REG_DWORD) {
            DWORD number = 0;
            // Copied instead of read through a cast pointer, since a byte array is not a DWORD
            // object.
            memcpy(&number, data.constData(), sizeof number);
            shown = QString::number(number);
        } else {
            // Texts are stored as UTF-16. No length is passed, so the conversion runs up to the
            // terminating zero.
            shown = u'\'' + QString::fromUtf16(reinterpret_cast<const char16_t*>(data.constData()))
                + u'\'';
        }
        out[path + u':' + name] = shown;
    }
    for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) {
        HKEY child = nullptr;
        ASSERT_EQ(RegOpenKeyEx(key, name, 0, KEY_READ, &child), ERROR_SUCCESS);
        // Closes the child key at the end of each round, after the recursion below has finished
        // with it.
        UniqueHKEY holder(child);
        // The top key has an empty path, so its children get no leading backslash: "Cameras"
        // first, then "Cameras\A" and "Cameras\A\Alerts".
        DumpKey(child, path.isEmpty() ? name : path + u'\\' + name, out);
    }
}

// Every value under the application key.
Dump DumpStore()
{
    Dump out;
    UniqueHKEY app(OpenAppKey(kRegistryRoot));
    // A store without the application key gives an empty dump instead of a failure, so it can be
    // compared like any other.
    if (app)
        DumpKey(app.get(), QString(), out);
    return out;
}

// Builds the dump wanted after a migration in three steps: start from the values before, take away
// those in `gone`, then add or overwrite those in `set`. Values that are not named have to survive
// unchanged, and extra ones in the store make the comparison fail.
Dump Expected(const Table& before, const std::vector<QString>& gone, const Table& set)
{
    Dump out;
    for (const Value& v : before)
        out[v.key + u':' + v.name] = Shown(v.data);
    // A name in `gone` has to exist in `before`. Otherwise a misspelt name would remove nothing
    // and the mistake would surface only as a confusing difference later.
    for (const QString& name : gone)
        EXPECT_EQ(out.erase(name), 1u) << name.toStdString();
    for (const Value& v : set)
        out[v.key + u':' + v.name] = Shown(v.data);
    return out;
}

void ClearStore()
{
    // A missing key is accepted because the first case starts with a store in which nothing has
    // been written yet.
    const LONG cleared = RegDeleteTree(HKEY_LOCAL_MACHINE, AppKeyPath(kRegistryRoot));
    ASSERT_TRUE(cleared == ERROR_SUCCESS || cleared == ERROR_FILE_NOT_FOUND) << cleared;
}

QString Alerts(const char* camera)
{
    return QStringLiteral("Cameras\\%1\\Alerts").arg(QLatin1String(camera));
}
QString WebCam(const char* camera)
{
    return QStringLiteral("Cameras\\%1\\WebCam").arg(QLatin1String(camera));
}
QString Email(int n)
{
    return QStringLiteral("server\\email\\Email %1").arg(n);
}
QString Ftp(const QString& name)
{
    return QStringLiteral("server\\ftp\\") + name;
}

// The legacy e-mail values of one camera.
Table LegacyMail(const char* camera, const QString& server, const QString& login,
    const QString& sender, DWORD port, DWORD emailOn, DWORD smsOn)
{
    // The password is plain text here, whereas MailProfile expects it in base64. The port and the
    // two switches are parameters because they decide whether a camera is moved at all.
    const QString k = Alerts(camera);
    return {{k, QStringLiteral("email_port"), port}, {k, QStringLiteral("email_ssl"), DWORD(1)},
        {k, QStringLiteral("email_authenticate"), DWORD(1)},
        {k, QStringLiteral("email_server"), server}, {k, QStringLiteral("email_login"), login},
        {k, QStringLiteral("email_sender"), sender},
        {k, QStringLiteral("email_password"), QString::fromUtf8("pässwörd")},
        {k, QStringLiteral("Email"), emailOn}, {k, QStringLiteral("sms"), smsOn}};
}

// Lists the values that vanish in a move. email_server is left out because it stays and receives
// the profile's name, and the switches Email and sms are left out because they keep their values.
std::vector<QString> LegacyMailNames(const char* camera)
{
    std::vector<QString> out;
    for (const char* name : {"email_port", "email_ssl", "email_authenticate", "email_login",
             "email_sender", "email_password"})
        out.push_back(Alerts(camera) + u':' + QLatin1String(name));
    return out;
}

// The profile written for LegacyMail's values; the password is Python's
// base64.b64encode("pässwörd".encode()).
Table MailProfile(const QString& key, const QString& server, const QString& login,
    const QString& sender, DWORD port)
{
    return {{key, QStringLiteral("Server"), server},
        {key, QStringLiteral("preset"), QStringLiteral("User defined")},
        {key, QStringLiteral("port"), port}, {key, QStringLiteral("ssl"), DWORD(1)},
        {key, QStringLiteral("authenticate"), DWORD(1)}, {key, QStringLiteral("from"), sender},
        {key, QStringLiteral("user"), login},
        {key, QStringLiteral("password"), QStringLiteral("cMLxe8B9a3CyEM==")}};
}

Table MailReference(const char* camera, int n)
{
    // Mail and SMS had one server in the legacy values, so both references name the same profile.
    const QString name = QStringLiteral("Email %1").arg(n);
    return {{Alerts(camera), QStringLiteral("sms_server"), name},
        {Alerts(camera), QStringLiteral("email_server"), name}};
}

Table LegacyFtp(const QString& key, const QString& server, const QString& login)
{
    return {{key, QStringLiteral("ftpserver"), server}, {key, QStringLiteral("ftplogin"), login},
        {key, QStringLiteral("ftppass"), QStringLiteral("c2VjcmV0")},
        {key, QStringLiteral("passive"), DWORD(1)}, {key, QStringLiteral("tempfiles"), DWORD(0)}};
}

// ftpserver is not in the list: like email_server it remains, and its content changes from a host
// to a profile name.
std::vector<QString> LegacyFtpNames(const QString& key)
{
    std::vector<QString> out;
    for (const char* name : {"ftplogin", "ftppass", "passive", "tempfiles"})
        out.push_back(key + u':' + QLatin1String(name));
    return out;
}

Table FtpProfile(const QString& key, const QString& server, const QString& login, bool preset)
{
    Table out {{key, QStringLiteral("Server"), server},
        {key, QStringLiteral("folder"), QStringLiteral("/")},
        {key, QStringLiteral("passive"), DWORD(1)}, {key, QStringLiteral("tempfiles"), DWORD(0)},
        {key, QStringLiteral("user"), login},
        // Copied as stored, not encoded again.
        {key, QStringLiteral("password"), QStringLiteral("c2VjcmV0")}};
    // Camera profiles carry the preset text, the archive profile does not. Because dumps are
    // compared whole, a preset written for the archive would fail its case.
    if (preset)
        out.push_back({key, QStringLiteral("preset"), QStringLiteral("User defined")});
    return out;
}

// Keeps the order of the parts. When the result goes through Expected, a later value with the same
// key and name replaces an earlier one.
Table Join(std::initializer_list<Table> parts)
{
    Table out;
    for (const Table& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

std::vector<QString> JoinNames(std::initializer_list<std::vector<QString>> parts)
{
    std::vector<QString> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

const QString kSmtp = QStringLiteral("smtp.example.com");
const QString kLogin = QStringLiteral("cams");
const QString kSender = QStringLiteral("cams@example.com");

// Opens the store file beside the registry layer and runs `sql` on it.
void RunSql(const test::TempDataRoot& root, const QString& sql)
{
    // A connection of its own to the database file, next to the one of the registry layer, so
    // triggers can be placed below the registry calls.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(root.registryPath().toUtf8().constData(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    // Expected, not asserted, so that the message is freed and the connection closed after a
    // failed statement too. sqlite3_free accepts the null pointer left by a successful one.
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Each test gets its own data root because gtest builds a new fixture object for it. The cases
// inside one test share that root, which is why they clear the store themselves.
class LegacyProfileMigration : public ::testing::Test {
protected:
    test::TempDataRoot root;
};

TEST_F(LegacyProfileMigration, BeforeAndAfterTable)
{
    // `cameras` is the list handed to the migration, `before` the seeded store, and `gone` and
    // `set` the difference expected afterwards. With both of these empty, the store must not
    // change at all. The archive settings under Clips belong to no camera, so their rows pass an
    // empty list.
    struct Case {
        const char* what;
        QStringList cameras;
        Table before;
        std::vector<QString> gone;
        Table set;
    };
    // In the first row A creates Email 1 with port 25. B differs only in letter case, so it shares
    // that profile, which keeps A's spelling. C has another sender and gets Email 2 with port 587.
    // B also shows that sms alone is enough for a move. In the FTP row, A has no login and uses up
    // no number, so B creates FTP 1 and C joins it.
    const Case cases[] = {
        {"same server, login and sender share Email 1 (case ignored); another sender gets Email 2",
            {"A", "B", "C"},
            Join({LegacyMail("A", kSmtp, kLogin, kSender, 25, 1, 0),
                LegacyMail("B", kSmtp.toUpper(), kLogin, kSender.toUpper(), 25, 0, 1),
                LegacyMail("C", kSmtp, kLogin, QStringLiteral("other@example.com"), 587, 1, 1)}),
            JoinNames({LegacyMailNames("A"), LegacyMailNames("B"), LegacyMailNames("C")}),
            Join({MailProfile(Email(1), kSmtp, kLogin, kSender, 25),
                MailProfile(Email(2), kSmtp, kLogin, QStringLiteral("other@example.com"), 587),
                MailReference("A", 1), MailReference("B", 1), MailReference("C", 2)})},
        {"a user's Email 1 with another server stays; the new profile is Email 2", {"A"},
            Join({LegacyMail("A", kSmtp, kLogin, kSender, 25, 1, 0),
                {{Email(1), QStringLiteral("Server"), QStringLiteral("mail.elsewhere.net")},
                    {Email(1), QStringLiteral("user"), kLogin},
                    {Email(1), QStringLiteral("from"), kSender}}}),
            LegacyMailNames("A"),
            Join({MailProfile(Email(2), kSmtp, kLogin, kSender, 25), MailReference("A", 2)})},
        {"a profile of any name with the same server, login and sender is reused untouched", {"A"},
            Join({LegacyMail("A", kSmtp, kLogin, kSender, 25, 1, 0),
                {{QStringLiteral("server\\email\\Office"), QStringLiteral("Server"), kSmtp},
                    {QStringLiteral("server\\email\\Office"), QStringLiteral("user"), kLogin},
                    {QStringLiteral("server\\email\\Office"), QStringLiteral("from"), kSender},
                    {QStringLiteral("server\\email\\Office"), QStringLiteral("port"),
                        DWORD(465)}}}),
            LegacyMailNames("A"),
            {{Alerts("A"), QStringLiteral("sms_server"), QStringLiteral("Office")},
                {Alerts("A"), QStringLiteral("email_server"), QStringLiteral("Office")}}},
        {"email_port 0: untouched", {"A"}, LegacyMail("A", kSmtp, kLogin, kSender, 0, 1, 1), {},
            {}},
        {"Email and sms both 0: untouched", {"A"},
            LegacyMail("A", kSmtp, kLogin, kSender, 25, 0, 0), {}, {}},
        {"FTP without login untouched; two cameras sharing server and login: one FTP 1",
            {"A", "B", "C"},
            Join({LegacyFtp(WebCam("A"), QStringLiteral("ftp.example.com"), QString()),
                LegacyFtp(WebCam("B"), QStringLiteral("ftp.example.com"), kLogin),
                LegacyFtp(WebCam("C"), QStringLiteral("FTP.example.com"), kLogin.toUpper())}),
            JoinNames({LegacyFtpNames(WebCam("B")), LegacyFtpNames(WebCam("C"))}),
            Join({FtpProfile(Ftp(QStringLiteral("FTP 1")), QStringLiteral("ftp.example.com"),
                      kLogin, true),
                {{WebCam("B"), QStringLiteral("ftpserver"), QStringLiteral("FTP 1")},
                    {WebCam("C"), QStringLiteral("ftpserver"), QStringLiteral("FTP 1")}}})},
        {"Clips: Archive without preset", {},
            LegacyFtp(QStringLiteral("Clips"), QStringLiteral("backup.example.com"), kLogin),
            LegacyFtpNames(QStringLiteral("Clips")),
            Join({FtpProfile(Ftp(QStringLiteral("Archive")), QStringLiteral("backup.example.com"),
                      kLogin, false),
                {{QStringLiteral("Clips"), QStringLiteral("ftpserver"),
                    QStringLiteral("Archive")}}})},
        {"Clips without login untouched", {},
            LegacyFtp(QStringLiteral("Clips"), QStringLiteral("backup.example.com"), QString()), {},
            {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearStore();
        Write(c.before);
        MigrateLegacyProfiles(kRegistryRoot, c.cameras);
        const Dump after = DumpStore();
        EXPECT_EQ(after, Expected(c.before, c.gone, c.set));
        // Once moved, nothing is left to move.
        MigrateLegacyProfiles(kRegistryRoot, c.cameras);
        // After the first run email_server holds a name such as "Email 1". A second run that took
        // this name for a host would write another profile, so the dump has to stay identical.
        EXPECT_EQ(DumpStore(), after);
    }
}

TEST_F(LegacyProfileMigration, FailedWriteKeepsThatCamerasLegacyValues)
{
    // A trigger in the store makes one write of camera C fail: its profile,
    // its new reference, or the deletion of its legacy values.
    const char* inProfile
        = "BEFORE INSERT ON vals WHEN NEW.key IN (SELECT id FROM keys WHERE folded = 'email 2')";
    // The condition goes by the parent key, so it hits sms_server under camera C only and lets the
    // same write for A pass. By then the profile for C may already be written, and it must not
    // remain.
    const char* inReference
        = "BEFORE INSERT ON vals WHEN NEW.folded = 'sms_server' AND NEW.key IN (SELECT a.id "
          "FROM keys a JOIN keys c ON a.parent = c.id WHERE a.folded = 'alerts' AND c.folded "
          "= 'c')";
    // This strikes at the removal of the password, when values for C may already have been written
    // or deleted. All of that has to be undone.
    const char* inDeletion
        = "BEFORE DELETE ON vals WHEN OLD.folded = 'email_password' AND OLD.key IN (SELECT "
          "a.id FROM keys a JOIN keys c ON a.parent = c.id WHERE a.folded = 'alerts' AND "
          "c.folded = 'c')";
    const Table before = Join({LegacyMail("A", kSmtp, kLogin, kSender, 25, 1, 0),
        LegacyMail("C", kSmtp, kLogin, QStringLiteral("other@example.com"), 587, 1, 0)});
    // The state wanted after each of the three failures: A is moved completely, and C still has
    // all its legacy values. There is no Email 2 in it, so a profile left over from the failed
    // move of C would show.
    const Dump aDone = Expected(before, LegacyMailNames("A"),
        Join({MailProfile(Email(1), kSmtp, kLogin, kSender, 25), MailReference("A", 1)}));
    for (const char* when : {inProfile, inReference, inDeletion}) {
        SCOPED_TRACE(when);
        // Clearing has to come before the trigger exists, since the deletion trigger would also
        // block removing C's password here. The previous round has dropped its trigger by this
        // point.
        ClearStore();
        Write(before);
        // RAISE(ABORT) undoes only the statement that hit the trigger; earlier changes in the same
        // transaction stay. Taking back what was already written for C is therefore left to the
        // code above the database.
        RunSql(root,
            QStringLiteral("CREATE TRIGGER fail_once %1 BEGIN SELECT RAISE(ABORT, 'injected'); END")
                .arg(QLatin1String(when)));
        MigrateLegacyProfiles(kRegistryRoot, {QStringLiteral("A"), QStringLiteral("C")});
        EXPECT_EQ(DumpStore(), aDone);

        // The next load, with the store writable again, moves C as well.
        RunSql(root, QStringLiteral("DROP TRIGGER fail_once"));
        // A is passed in again although it has been moved, and must stay as it is. Its Email 1 has
        // a different sender, so C cannot share it and gets Email 2.
        MigrateLegacyProfiles(kRegistryRoot, {QStringLiteral("A"), QStringLiteral("C")});
        EXPECT_EQ(DumpStore(),
            Expected(before, JoinNames({LegacyMailNames("A"), LegacyMailNames("C")}),
                Join({MailProfile(Email(1), kSmtp, kLogin, kSender, 25), MailReference("A", 1),
                    MailProfile(Email(2), kSmtp, kLogin, QStringLiteral("other@example.com"), 587),
                    MailReference("C", 2)})));
    }
}

} // namespace
