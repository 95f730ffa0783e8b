// Web users made on the options sheet's Users page log in to the running
// program: the page (driven here, offscreen) writes the program's own store
// while the program runs, and curl then logs in with Basic credentials.
// A wrong password is refused with the realm; a user limited to the camera
// group "front" watches that group and its cameras and is refused a camera
// of the group "back", which a user without the limit watches. The Web
// server page's new port is taken up by the running program once it is told
// to start its server again (the "server" command the sheet's OK sends from
// a console), and curl reaches it there. The login switch written from here
// while the program serves is asked at its next request.
#include "app/RegistryHelpers.h"
#include "dialogs/CEditUserDlg.h"
#include "dialogs/COptions.h"
#include "dialogs/COptsServer.h"
#include "dialogs/COptsUsers.h"
#include "dialogs/CSelectGroupsDlg.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include "app/PasswordHash.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

namespace zk::test::users_page_cases {
namespace {

struct Login {
    int status = 0;
    QByteArray head;
};

class ProgramUsersPageIntegration : public ProgramFixture {
protected:
    // Adds a user on the page as a user would: Add, the name and password
    // typed, the group limit ticked with `groups` chosen, OK.
    void AddUserOnThePage(const QString& name, const QString& password, const QStringList& groups)
    {
        EditUserServices services;
        services.hashPassword = [](const QString& text) { return HashPassword(text, 1000); };
        services.selectGroups = [groups](QWidget* parent, const QString& text) {
            CSelectGroupsDlg dialog(
                text, {QStringLiteral("back"), QStringLiteral("front")}, parent);
            for (int row = 0; row < dialog.List()->count(); ++row)
                dialog.List()->item(row)->setSelected(
                    groups.contains(dialog.List()->item(row)->text()));
            return std::optional<QString>(dialog.Groups());
        };
        COptsUsers* page = nullptr;
        COptions sheet(COptions::kUsersTab, nullptr,
            [&](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kUsersTab)
                    return nullptr;
                page = new COptsUsers({}, services);
                return page;
            });
        sheet.CreateSheet();
        ASSERT_TRUE(page);
        bool ran = false;
        QTimer::singleShot(0, qApp, [&] {
            auto* dialog = dynamic_cast<CEditUserDlg*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            ran = true;
            dialog->findChild<QLineEdit*>(QString::number(CEditUserDlg::kNameId))->setText(name);
            dialog->findChild<QLineEdit*>(QString::number(CEditUserDlg::kPasswordId))
                ->setText(password);
            if (!groups.isEmpty()) {
                dialog->findChild<QCheckBox*>(QString::number(CEditUserDlg::kUseGroupsId))->click();
                dialog->findChild<QPushButton*>(QString::number(CEditUserDlg::kSelectGroupsId))
                    ->click();
            }
            dialog->OkButton()->click();
            if (dialog->isVisible())
                dialog->reject();
        });
        page->findChild<QPushButton*>(QString::number(COptsEntryList::kAddId))->click();
        EXPECT_TRUE(ran);
        // The entries stay whatever the sheet does.
        sheet.OnCancel();
    }

    Login Get(const QString& path, const QString& credentials) const
    {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
            {QStringLiteral("-s"), QStringLiteral("-D"), QStringLiteral("-"), QStringLiteral("-o"),
                QStringLiteral("/dev/null"), QStringLiteral("--max-time"), QStringLiteral("30"),
                QStringLiteral("-u"), credentials, Url(path)});
        // A live stream never ends: its head is enough.
        Login login;
        const bool ended = WaitUntil(
            [&] {
                curl.waitForReadyRead(100);
                login.head += curl.readAllStandardOutput();
                return login.head.contains("\r\n\r\n") || curl.state() == QProcess::NotRunning;
            },
            40000, 50);
        curl.kill();
        curl.waitForFinished(5000);
        if (ended && login.head.startsWith("HTTP/1.1 "))
            login.status = login.head.mid(9, 3).toInt();
        return login;
    }
};

TEST_F(ProgramUsersPageIntegration, UsersMadeOnThePageLogInWithTheirGroups)
{
    const struct {
        const char* camera;
        const char* group;
    } cameras[] = {{"f1", "front"}, {"f2", "front"}, {"b1", "back"}};
    for (const auto& c : cameras) {
        ASSERT_TRUE(AddRedOverBlueCamera(QLatin1String(c.camera)));
        SetRegString(kRegistryRoot, QStringLiteral("Cameras\\") + QLatin1String(c.camera),
            QLatin1String(c.group), QStringLiteral("group"));
    }
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("authenticate"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    AddUserOnThePage(
        QStringLiteral("viewer"), QStringLiteral("pw-front"), {QStringLiteral("front")});
    AddUserOnThePage(QStringLiteral("all"), QStringLiteral("pw-all"), {});
    ASSERT_FALSE(HasFailure());

    // Cameras come up in their own time.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return Get(QStringLiteral("/image/b1"), QStringLiteral("all:pw-all")).status == 200;
        },
        60000, 500));
    const struct {
        const char* path;
        const char* credentials;
        int status;
    } rows[] = {
        {"/image/f1", "viewer:pw-front", 200},
        {"/mjpg/front", "viewer:pw-front", 200},
        {"/image/b1", "viewer:pw-front", 503},
        {"/mjpg/back", "viewer:pw-front", 503},
        {"/image/f1", "viewer:wrong", 401},
        {"/image/f1", "nobody:pw-front", 401},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " " + row.credentials);
        int status = 0;
        Login login;
        // A group's composite starts once both its cameras have drawn.
        WaitUntil(
            [&] {
                login = Get(QLatin1String(row.path), QLatin1String(row.credentials));
                status = login.status;
                return status == row.status;
            },
            row.status == 200 ? 30000 : 1, 500);
        EXPECT_EQ(status, row.status) << login.head.constData();
        if (row.status == 401) {
            EXPECT_TRUE(login.head.contains("WWW-Authenticate: Basic realm=\"ZorvKelm\""))
                << login.head.constData();
        }
    }

    const QString stored = GetRegString(kRegistryRoot, QStringLiteral("server\\users\\viewer"),
        QStringLiteral("password"), QString(), KeyOpen::ExistingOnly);
    EXPECT_TRUE(IsPasswordHash(stored));
    const QString log = LogText();
    EXPECT_FALSE(log.isEmpty());
    EXPECT_FALSE(log.contains(stored));
    EXPECT_FALSE(log.contains(QStringLiteral("pw-front")));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// A setting another process writes while the program serves is taken up by
// the next request: the running program's kept web settings are read again
// once the store has changed.
// Web users of an old release ("server" values "user", "pass" in Base64 and
// "admin", "~"-terminated lists) are moved at the start with their passwords
// stored as hashes, before anyone logs in, and log in as before.
TEST_F(ProgramUsersPageIntegration, LegacyUsersAreHashedAtTheStartAndStillLogIn)
{
    const QString pass = QString::fromLatin1(QByteArray("pa55-old~s3cond~").toBase64());
    const struct {
        const char* name;
        QString value;
    } settings[] = {{"user", QStringLiteral("anna~ben~")}, {"pass", pass},
        {"admin", QStringLiteral("1~0~")}, {"authenticate", QString()}};
    for (const auto& v : settings) {
        const bool dword = v.value.isEmpty();
        const CommandRun set = Zkconfig({QStringLiteral("set"), QStringLiteral("server"),
            QString::fromLatin1(v.name), dword ? QStringLiteral("--dword") : QStringLiteral("--sz"),
            dword ? QStringLiteral("1") : v.value});
        ASSERT_EQ(set.exitCode, 0) << v.name << ": " << set.errors.toStdString();
    }
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    const struct {
        const char* name;
        const char* password;
    } users[] = {{"anna", "pa55-old"}, {"ben", "s3cond"}};
    for (const auto& u : users) {
        SCOPED_TRACE(u.name);
        const QString stored
            = GetRegString(kRegistryRoot, QStringLiteral("server\\users\\") + QLatin1String(u.name),
                QStringLiteral("password"), QString());
        EXPECT_TRUE(IsPasswordHash(stored)) << stored.toStdString();
        EXPECT_FALSE(stored.contains(QString::fromLatin1(QByteArray(u.password).toBase64())));
    }
    for (const auto& u : users) {
        SCOPED_TRACE(u.name);
        const QString name = QLatin1String(u.name);
        const int status = Get(QStringLiteral("/"), name + u':' + QLatin1String(u.password)).status;
        EXPECT_TRUE(status != 0 && status != 401) << status;
        EXPECT_EQ(Get(QStringLiteral("/"), name + QStringLiteral(":wrong")).status, 401);
    }
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramUsersPageIntegration, LoginTurnedOnByAnotherProcessIsAskedAtTheNextRequest)
{
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    // Several requests, so that connection threads keep their settings.
    for (int i = 0; i < 4; ++i) {
        const Login open = Get(QStringLiteral("/"), QStringLiteral(":"));
        ASSERT_NE(open.status, 0) << open.head.constData();
        EXPECT_NE(open.status, 401) << open.head.constData();
    }
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("authenticate"), 1);
    for (int i = 0; i < 4; ++i) {
        const Login asked = Get(QStringLiteral("/"), QStringLiteral(":"));
        EXPECT_EQ(asked.status, 401) << asked.head.constData();
    }
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramUsersPageIntegration, ThePortSetOnTheWebServerPageIsServedAfterARestart)
{
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    const uint16_t oldPort = WebPort();
    const uint16_t newPort = FreeLoopbackPort();

    COptsServer* page = nullptr;
    {
        ServerPageHooks hooks;
        hooks.lanAddresses = [] { return QStringList {QStringLiteral("127.0.0.1")}; };
        COptions sheet(COptions::kServerTab, nullptr,
            [&](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kServerTab)
                    return nullptr;
                page = new COptsServer(hooks);
                return page;
            });
        sheet.CreateSheet();
        ASSERT_TRUE(page);
        page->findChild<QLineEdit*>(QString::number(COptsServer::kPortId))
            ->setText(QString::number(newPort));
        ASSERT_TRUE(page->OnKillActive());
        sheet.OnOK();
    }
    ASSERT_EQ(
        GetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), 0), newPort);

    QProcess client;
    client.start(QStringLiteral("python3"),
        {SourcePath(QStringLiteral("tests/app/command_client.py")), QStringLiteral("send"),
            m_root.file(QStringLiteral("ipc")), QStringLiteral("8bit"), QStringLiteral("server")});
    ASSERT_TRUE(client.waitForFinished(30000));
    ASSERT_EQ(client.exitCode(), 0) << client.readAllStandardError().toStdString();

    QByteArray head;
    const auto curlHead = [](uint16_t port) {
        QProcess curl;
        curl.start(QStringLiteral("curl"),
            {QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
                QStringLiteral("5"), QStringLiteral("http://127.0.0.1:%1/").arg(port)});
        curl.waitForFinished(15000);
        return curl.readAllStandardOutput();
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
            head = curlHead(newPort);
            return head.startsWith("HTTP/1.1 ");
        },
        30000, 300))
        << head.constData();
    EXPECT_TRUE(curlHead(oldPort).isEmpty()) << "the old port still answers";

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::users_page_cases
