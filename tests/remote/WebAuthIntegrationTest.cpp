// Logins and routes against the running server: raw requests and curl.
#include "remote/WebServer.h"

#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "app/AppWebServer.h"
#include "remote/RemoteConnection.h"
#include "tests/app/FakeAppUi.h"

#include "app/Base64.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>

#include <future>
#include <map>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace zk::web;

// Registry key under kRegistryRoot that holds the port, autoip and authenticate values set here;
// the user keys lie below it.
const QString kServer = QStringLiteral("server");

// Sends one request on a fresh loopback connection and gathers what comes back until the server
// closes, the receive fails or five seconds pass in silence. The result is empty when nothing
// came, which StatusOf turns into status 0.
QByteArray AskRaw(int port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray all;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        char buffer[16384];
        for (;;) {
            pollfd p {fd, POLLIN, 0};
            // The five seconds start again with each chunk, so they limit the silence between
            // chunks and not the time for the whole answer.
            if (::poll(&p, 1, 5000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero is the server's orderly close and a negative value an error; what arrived
            // before either is still returned.
            if (n <= 0)
                break;
            all.append(buffer, n);
        }
    }
    ::close(fd);
    return all;
}

// Cuts after the first blank line, whose CR LF CR LF takes four bytes. Without one the head never
// ended, and the result is a null array.
QByteArray BodyOf(const QByteArray& answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

int StatusOf(const QByteArray& answer)
{
    // The prefix is nine characters long, so "HTTP/1.1 401 ..." gives "401" from position 9. An
    // empty answer, as from a connection closed in silence, gives 0.
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// Runs curl to its end and returns the answer with its head, which -i adds so that StatusOf and
// BodyOf can read it. If curl cannot start, the output is empty and the status 0.
QByteArray Curl(const QStringList& args)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), QStringList {QStringLiteral("-s"), QStringLiteral("-i")} + args);
    curl.waitForFinished(30000);
    return curl.readAllStandardOutput();
}

// Gives each case a running server with two files and two users. A case that needs other settings
// changes a fresh Environment() and hands it to StartServer, which swaps the servers and updates
// m_port. The server calls back into the fixture's members, so TearDown ends it and its
// connections before they go.
class WebAuthIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearPasswordCacheForTest();
        const QString www = m_data.file(QStringLiteral("www"));
        QDir().mkpath(www + QStringLiteral("/applet"));
        for (const char* name : {"applet/x", "a.txt"}) {
            QFile file(www + u'/' + QString::fromLatin1(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("hello\n");
        }
        // The settings must be in the registry before StartServer below, since the server takes
        // its port from them.
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), zk::DWORD(zk::test::FreeLoopbackPort()));
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
        // The count of 1000 keeps a password check quick; the case with held connections uses
        // 300000 to make one slow.
        SetUser(QStringLiteral("anna"), HashPassword(QStringLiteral("good"), 1000));
        // This user exists but has nothing stored as password; a login with an empty password must
        // still fail.
        SetUser(QStringLiteral("empty"), QString());
        StartServer(Environment());
    }
    // Builds the settings anew for each server. They hold pointers into the fixture and a callback
    // on it, so the fixture has to outlive the server that gets them.
    WebServerEnvironment Environment()
    {
        WebServerEnvironment environment;
        environment.registryRoot = kRegistryRoot;
        environment.dataRoot = m_data.path();
        environment.running = &m_running;
        environment.port = &m_appPort;
        environment.log = [](const QString&, int) {};
        environment.loginRecorded = [this](uint32_t peer, const QString& user) {
            // Logins are recorded while the test thread may be reading the list, so both sides
            // take the mutex.
            std::lock_guard lock(m_loginMutex);
            m_logins << QStringLiteral("%1 %2").arg(peer, 8, 16, QLatin1Char('0')).arg(user);
        };
        return environment;
    }
    // Replaces the running server.
    void StartServer(WebServerEnvironment environment)
    {
        // SetUp has already started a server, so a case that calls this again stops that one
        // first.
        if (m_server)
            m_server->Stop();
        m_server = std::make_unique<CWebServerControl>(std::move(environment));
        m_server->Start();
        // A failed assertion here returns from this helper and not from the calling test.
        ASSERT_TRUE(zk::test::WaitUntil([this] { return m_server->IsListening(); }, 5000));
        // The port is asked of the server because it may differ from the configured one. URLs must
        // therefore be built after this call.
        m_port = m_server->ListeningPort();
    }
    // The order matters: connections may outlive the server object, so they are waited for after
    // it is gone, and the records they may still use are deleted last.
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        m_server.reset();
        WaitForConnectionsToEnd(5000);
        for (CRemoteConnection* record : m_layout.connections)
            delete record;
    }
    // Writes the stored form as given, so a case can plant a hash, an old Base64 password or an
    // empty string.
    static void SetUser(const QString& name, const QString& stored)
    {
        ASSERT_TRUE(SetRegString(kRegistryRoot, QStringLiteral("server\\users\\") + name, stored,
            QStringLiteral("password")));
    }
    // Reads back what is stored now, to show whether a login has rewritten it. ExistingOnly keeps
    // the look itself from creating the user's key.
    static QString StoredPassword(const QString& name)
    {
        return GetRegString(kRegistryRoot, QStringLiteral("server\\users\\") + name, QStringLiteral("password"),
            QString(), KeyOpen::ExistingOnly);
    }
    QByteArray Ask(const QByteArray& method, const QByteArray& path, const QByteArray& credentials)
    {
        QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // A null array sends no Authorization header at all; an empty one that is not null would
        // send a header with empty credentials.
        if (!credentials.isNull())
            request += "Authorization: Basic " + Base64EncodeBytes(credentials) + "\r\n";
        return AskRaw(m_port, request + "\r\n");
    }

    zk::test::TempDataRoot m_data;
    std::atomic<bool> m_running {true};
    // The server overwrites this with the port it listens on.
    std::atomic<int> m_appPort {80};
    FakeLayout m_layout;
    // Takes part only when a case puts it into the environment before starting its server; it then
    // moves by Advance alone.
    zk::TestClock m_clock {1000};
    std::unique_ptr<CWebServerControl> m_server;
    int m_port = 0;
    std::mutex m_loginMutex;
    QStringList m_logins;
};

// Crosses 2 settings, 10 routes and 6 credentials, 120 combinations in all, and asks each by GET
// and by HEAD.
TEST_F(WebAuthIntegration, AuthTable)
{
    struct RouteRow {
        const char* path;
        int allowed; // the status once past the login (0: closed without an answer)
    };
    // The environment here names no layout, so the live routes find no camera and answer 503 once
    // the login is passed. That status still tells them apart from a refused login.
    const RouteRow routes[] = {
        {"/image/cam1", 503}, {"/mjpg/cam1", 503}, {"/video/cam1", 503}, {"/file/clip.avi", 404},
        {"/h264/cam1", 503}, {"/audio/cam1", 503}, {"/cam/cam1/snapshot", 503}, {"/admin", 0},
        {"/applet/x", 200}, {"/a.txt", 200},
    };
    struct CredentialRow {
        const char* name;
        QByteArray credentials; // null: no header
        bool good;
    };
    // In the last row the name holds a backslash, which separates registry keys; it must count as
    // a failed login and not as a path to some key.
    const CredentialRow credentials[] = {
        {"none", QByteArray(), false},
        {"good", "anna:good", true},
        {"wrong", "anna:bad", false},
        {"unknown user", "bob:good", false},
        {"empty against empty", "empty:", false},
        {"name with backslash", "a\\b:good", false},
    };
    // On the test clock, which forgives each row's failed sign-ins before
    // the next (their throttle has a case of its own).
    WebServerEnvironment environment = Environment();
    // Set before the start, because StartServer takes the environment over.
    environment.clock = &m_clock;
    StartServer(std::move(environment));
    for (const int authenticate : {0, 1}) {
        // Changed while the server runs: the new value must count for the next request without a
        // restart.
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), zk::DWORD(authenticate));
        for (const RouteRow& route : routes) {
            for (const CredentialRow& row : credentials) {
                // A bad row fails at most twice, once by GET and once by HEAD, so it stays under
                // the free failures until the next row forgives it.
                m_clock.Advance(LoginThrottle::kForgiveMs);
                SCOPED_TRACE(QStringLiteral("authenticate %1 %2 %3")
                                 .arg(authenticate)
                                 .arg(QString::fromLatin1(route.path), QString::fromLatin1(row.name))
                                 .toStdString());
                // With authenticate 0 even wrong credentials are let through: "anna:bad" gets 200
                // for /a.txt. With 1 it gets 401 there, but still 200 for /applet/x.
                const bool refused = authenticate && !row.good && QByteArrayView(route.path) != "/applet/x";
                const QByteArray get = Ask("GET", route.path, row.credentials);
                ASSERT_EQ(StatusOf(get), refused ? 401 : route.allowed) << get.constData();
                if (refused) {
                    EXPECT_TRUE(get.contains("\r\nWWW-Authenticate: Basic realm=\"ZorvKelm\"\r\n"));
                    EXPECT_EQ(BodyOf(get), "Authorization required");
                }
                // HEAD: the same login, then the file's head; never a body.
                const QByteArray head = Ask("HEAD", route.path, row.credentials);
                const bool isFile = route.allowed == 200;
                // HEAD knows files only: /image/cam1 gives 404 where GET gives 503, and /admin
                // gives 404 where GET is closed without an answer.
                EXPECT_EQ(StatusOf(head), refused ? 401 : isFile ? 200 : 404) << head.constData();
                // This holds for a refused login too, whose GET carries a text.
                EXPECT_TRUE(BodyOf(head).isEmpty()) << head.constData();
                EXPECT_EQ(head.contains("WWW-Authenticate: Basic realm=\"ZorvKelm\""), refused);
            }
        }
    }
    // A body is refused before any login check, whatever the method.
    for (const QByteArray method : {"POST", "GET"}) {
        // The loop above left authenticate at 1 and no credentials are sent, so a login check made
        // first would have given 401 instead of 501.
        const QByteArray answer = AskRaw(m_port, method + " /image/cam1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
        EXPECT_EQ(StatusOf(answer), 501) << answer.constData();
    }
    // No body and a good login: here the method itself is refused.
    EXPECT_EQ(StatusOf(Ask("PUT", "/a.txt", "anna:good")), 501);
}

TEST_F(WebAuthIntegration, FailedSignInsAreSlowedPerAddress)
{
    WebServerEnvironment environment = Environment();
    environment.clock = &m_clock;
    QStringList logged;
    std::mutex logMutex;
    environment.log = [&](const QString& text, int) {
        std::lock_guard lock(logMutex);
        // Start-up lines and the like are left out, so that the count at the end is of throttle
        // messages alone.
        if (text.contains(QStringLiteral("failed logins")))
            logged << text;
    };
    StartServer(std::move(environment));
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    const QString url = QStringLiteral("http://127.0.0.1:%1/a.txt").arg(m_port);
    const auto fetch = [&](const char* from, const char* login) {
        return Curl({QStringLiteral("-i"), QStringLiteral("--interface"), QString::fromLatin1(from),
            QStringLiteral("-u"), QString::fromLatin1(login), url});
    };
    // Unknown users and wrong passwords count alike; five cost nothing more.
    for (const char* login : {"anna:bad", "bob:x", "anna:bad", "eve:x", "anna:bad"})
        EXPECT_EQ(StatusOf(fetch("127.0.0.3", login)), 401) << login;
    // The sixth is refused too and makes the address wait a second: its
    // next connection is held, unread, until the wait is over.
    EXPECT_EQ(StatusOf(fetch("127.0.0.3", "anna:bad")), 401);
    // Started without Curl(), which would block: the clock has to be advanced while this request
    // is waiting.
    QProcess held;
    held.start(QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"), QStringLiteral("20"),
            QStringLiteral("--interface"), QStringLiteral("127.0.0.3"), QStringLiteral("-u"),
            QStringLiteral("anna:good"), url});
    // The password is right, yet half a second of real time brings no answer, because the test
    // clock stands still and the wait belongs to the address.
    EXPECT_FALSE(held.waitForFinished(500));
    // Another address signs in at once.
    EXPECT_EQ(StatusOf(fetch("127.0.0.4", "anna:good")), 200);
    m_clock.Advance(LoginThrottle::kFirstDelayMs);
    ASSERT_TRUE(held.waitForFinished(10000));
    EXPECT_EQ(StatusOf(held.readAllStandardOutput()), 200);
    // A success forgave the address; a new burst starts from five failures.
    for (int i = 0; i < LoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(StatusOf(fetch("127.0.0.3", "anna:bad")), 401);
    // Logged once for the burst, naming the address.
    std::lock_guard lock(logMutex);
    // The second burst stops at the free failures and starts no wait, so it adds no line.
    ASSERT_EQ(logged.size(), 1) << logged.join(u'|').toStdString();
    EXPECT_TRUE(logged[0].contains(QStringLiteral("127.0.0.3"))) << logged[0].toStdString();
}

TEST_F(WebAuthIntegration, ConnectionsLetInTogetherAfterAWaitHaveOneCheck)
{
    WebServerEnvironment environment = Environment();
    environment.clock = &m_clock;
    StartServer(std::move(environment));
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    // A check that takes a while, as with the stored hashes' own count: the
    // connections let in together all arrive while the first one runs.
    SetUser(QStringLiteral("slow"), HashPassword(QStringLiteral("pw"), 300000));
    const QString url = QStringLiteral("http://127.0.0.1:%1/a.txt").arg(m_port);
    // A full argument list for starting curl directly. Curl() adds the first two options itself,
    // hence the mid(2) below.
    const QStringList wrong {QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--max-time"),
        QStringLiteral("20"), QStringLiteral("--interface"), QStringLiteral("127.0.0.3"), QStringLiteral("-u"),
        QStringLiteral("slow:bad"), url};
    // The loop runs once more than kFreeFailures, so its last failure is the one that starts the
    // wait.
    for (int i = 0; i <= LoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(StatusOf(Curl(wrong.mid(2))), 401);
    // Four wrong passwords held through the wait, let in together when it
    // ends: one is checked, the others are refused without a check (while
    // it runs, or inside the wait its failure starts).
    std::vector<std::unique_ptr<QProcess>> held;
    // Started side by side and not one after another, so that the four are waiting at the same
    // moment.
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<QProcess>());
        held.back()->start(QStringLiteral("curl"), wrong);
    }
    for (auto& curl : held)
        ASSERT_TRUE(curl->waitForStarted(5000));
    // Started means only that the curl processes run; this half second also gives them time to
    // connect, and shows that the first is held.
    EXPECT_FALSE(held.front()->waitForFinished(500));
    m_clock.Advance(LoginThrottle::kFirstDelayMs);
    std::map<int, int> statuses;
    for (auto& curl : held) {
        ASSERT_TRUE(curl->waitForFinished(15000));
        ++statuses[StatusOf(curl->readAllStandardOutput())];
    }
    // The split does not depend on timing: a connection that comes after the failed check meets
    // the new wait, which cannot run out while the clock stands still.
    EXPECT_EQ(statuses, (std::map<int, int> {{401, 1}, {429, 3}}));
}

TEST_F(WebAuthIntegration, CurlLoginsAndOldPasswordsBecomeHashes)
{
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    const QString base = QStringLiteral("http://127.0.0.1:%1/a.txt").arg(m_port);
    const QString u = QStringLiteral("-u");
    EXPECT_EQ(StatusOf(Curl({u, QStringLiteral("anna:good"), base})), 200);
    // Differs from the right password in one capital letter, so the comparison has to respect
    // case.
    EXPECT_EQ(StatusOf(Curl({u, QStringLiteral("anna:Good"), base})), 401);
    {
        // Only the successful login is recorded, under the peer's address.
        std::lock_guard lock(m_loginMutex);
        EXPECT_EQ(m_logins, QStringList {QStringLiteral("0100007f anna")});
    }
    const QByteArray head = Curl({QStringLiteral("--head"), base});
    EXPECT_EQ(StatusOf(head), 401);
    EXPECT_TRUE(BodyOf(head).isEmpty());

    // The old Base64 form logs in and is rewritten as a hash.
    SetUser(QStringLiteral("old"), Base64Encode(u"abc"));
    EXPECT_EQ(StatusOf(Curl({u, QStringLiteral("old:abc"), base})), 200);
    EXPECT_TRUE(StoredPassword(QStringLiteral("old")).startsWith(QStringLiteral("$pbkdf2-sha256$")));
    // This login is checked against the new hash, so it shows that the rewrite kept the same
    // password; the next one shows that a near miss still fails.
    EXPECT_EQ(StatusOf(Curl({u, QStringLiteral("old:abc"), base})), 200);
    EXPECT_EQ(StatusOf(Curl({u, QStringLiteral("old:abd"), base})), 401);

    // One byte per character, as older releases stored "é": curl sends UTF-8.
    SetUser(QStringLiteral("latin"), QString::fromLatin1(Base64EncodeBytes("\xe9")));
    // A plain "e" must not match the stored byte E9; the two UTF-8 bytes C3 A9 on the next line
    // decode to that very character and do.
    EXPECT_EQ(StatusOf(Curl({u, QStringLiteral("latin:e"), base})), 401);
    EXPECT_EQ(StatusOf(Curl({u, QString::fromUtf8("latin:\xc3\xa9"), base})), 200);
    // U+4E2D does not fit in one byte, so this password can match only if the stored text is read
    // back in full.
    SetUser(QStringLiteral("han"), Base64Encode(QString(QChar(0x4E2D))));
    EXPECT_EQ(StatusOf(Curl({u, QStringLiteral("han:") + QChar(0x4E2D), base})), 200);

    // A refused login never creates a user key.
    EXPECT_EQ(StatusOf(Curl({u, QStringLiteral("ghost:x"), base})), 401);
    // Opened with ExistingOnly, so that the check does not itself create the key it looks for; a
    // null handle means there is none.
    zk::HKEY ghost = OpenAppSubKey(kRegistryRoot, QStringLiteral("server\\users\\ghost"), KeyOpen::ExistingOnly);
    EXPECT_EQ(ghost, nullptr);
    if (ghost)
        zk::RegCloseKey(ghost);
}

TEST_F(WebAuthIntegration, ProgramLoginsNameThePeerInTheKeyedTextTable)
{
    // The server as the program starts it, in place of the fixture's.
    FakeAppUi ui;
    CZorvKelmApp app(ui);
    app.running = true;
    // The environment is built on the local app, so this server has to be stopped before the test
    // returns.
    StartServer(AppWebServerEnvironment(app));
    EXPECT_EQ(app.m_webServerPort.load(), m_port);
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    SetUser(QStringLiteral("ben"), HashPassword(QStringLiteral("pw"), 1000));
    const QString url = QStringLiteral("http://127.0.0.1:%1/a.txt").arg(m_port);
    const auto fetch = [&](const char* from, const char* login) {
        return StatusOf(Curl({QStringLiteral("--interface"), QString::fromLatin1(from), QStringLiteral("-u"),
            QString::fromLatin1(login), url}));
    };
    // The key is the peer's address as the connection records hold it.
    const auto key = [](const char* address) {
        in_addr a {};
        ::inet_pton(AF_INET, address, &a);
        // Left in network byte order, without ntohl, since the table is keyed that way.
        return uint32_t(a.s_addr);
    };
    QString text;
    EXPECT_EQ(fetch("127.0.0.1", "anna:good"), 200);
    EXPECT_EQ(fetch("127.0.0.2", "ben:wrong"), 401);
    EXPECT_TRUE(app.m_keyedTexts.GetKeyedText(key("127.0.0.1"), text));
    EXPECT_EQ(text, QStringLiteral("anna"));
    // The failed login of "ben" left no entry for its address.
    EXPECT_FALSE(app.m_keyedTexts.GetKeyedText(key("127.0.0.2"), text));
    // Each address keeps its own name; a later login replaces it.
    EXPECT_EQ(fetch("127.0.0.2", "ben:pw"), 200);
    EXPECT_TRUE(app.m_keyedTexts.GetKeyedText(key("127.0.0.2"), text));
    EXPECT_EQ(text, QStringLiteral("ben"));
    EXPECT_TRUE(app.m_keyedTexts.GetKeyedText(key("127.0.0.1"), text));
    EXPECT_EQ(text, QStringLiteral("anna"));
    EXPECT_EQ(fetch("127.0.0.1", "ben:pw"), 200);
    EXPECT_TRUE(app.m_keyedTexts.GetKeyedText(key("127.0.0.1"), text));
    EXPECT_EQ(text, QStringLiteral("ben"));
    // app and ui go at the end of this body, earlier than TearDown runs, so the server is ended
    // here.
    m_server->Stop();
    m_server.reset();
}

TEST_F(WebAuthIntegration, LiveRoutesTakeTheLastActiveCameraOfThatName)
{
    WebServerEnvironment environment = Environment();
    environment.layout = [this]() -> ILayoutWnd* { return &m_layout; };
    // Each registration adds to or updates the layout's records, through which the test sees the
    // chosen camera.
    m_layout.registerConnection = [this](uint32_t address, const QString& object) {
        return RegisterRemoteConnection(m_layout.connections, address, object, m_clock);
    };
    environment.clock = &m_clock;
    StartServer(std::move(environment));
    // The order is part of the test: among cameras with the same short name in any case, the last
    // active one is chosen.
    const struct {
        const char* name;
        const char* shortName;
        bool active;
        bool streams; // "jpegstream"
    } cameras[] = {
        {"Front door", "door", true, true},
        {"Back door", "DOOR", true, true},
        {"Side door", "Door", false, true},
        {"Gate 1", "gate", true, true},
        {"Gate 2", "GATE", true, false},
    };
    std::vector<std::unique_ptr<CCameraWnd>> owned;
    for (const auto& c : cameras) {
        owned.push_back(std::make_unique<CCameraWnd>(QString::fromLatin1(c.name)));
        owned.back()->Engine()->SetShortName(QString::fromLatin1(c.shortName));
        owned.back()->Engine()->live = c.active;
        // A value is written only to switch streaming off; the other cameras rely on the default.
        if (!c.streams)
            SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\%1\\WebCam").arg(QString::fromLatin1(c.name)),
                QStringLiteral("jpegstream"), 0);
        // The server is already running and may read the list, so the camera is added under the
        // layout's semaphore.
        zk::SemaphoreGuard guard(m_layout.semaphore);
        m_layout.cameras.push_back(owned.back().get());
    }
    // What the connection list says the peer watches; "" when none.
    const auto watched = [this] {
        zk::SemaphoreGuard guard(m_layout.semaphore);
        return m_layout.connections.empty() ? QString() : m_layout.connections.front()->Object();
    };
    // Blanks the names between rows. Three rows in a row expect "DOOR", and a name left from the
    // row before would satisfy the wait at once.
    const auto forget = [this] {
        zk::SemaphoreGuard guard(m_layout.semaphore);
        for (CRemoteConnection* record : m_layout.connections)
            record->SetObject(QString());
    };
    const struct {
        const char* path;
        int chosen; // index into cameras, -1: none (503)
    } rows[] = {
        // Any case; the inactive "Door" after "DOOR" is passed over.
        {"/image/dOOr", 1},
        {"/mjpg/door", 1},
        {"/video/DOOR/1", 1},
        // The last active "gate" does not stream: the search ends there.
        {"/image/gate", -1},
        {"/mjpg/Gate", -1},
        {"/image/nosuch", -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        forget();
        // With no camera chosen the answer comes without the clock moving, and no name may be
        // registered.
        if (row.chosen < 0) {
            EXPECT_EQ(StatusOf(Ask("GET", row.path, QByteArray())), 503);
            EXPECT_EQ(watched(), QString());
            continue;
        }
        // The camera has no frames: once it is registered, the route's wait
        // for the first one runs out.
        auto answer = std::async(std::launch::async, [&] { return Ask("GET", row.path, QByteArray()); });
        const QString expected = QString::fromLatin1(cameras[row.chosen].shortName);
        // The record holds the camera's own spelling, "DOOR", and not the path's "dOOr". This name
        // tells the rows apart, since the status is 503 either way.
        EXPECT_TRUE(zk::test::WaitUntil([&] { return watched() == expected; }, 5000)) << watched().toStdString();
        // The connection must already be asleep on the clock; an advance made earlier would not
        // count towards its wait.
        EXPECT_TRUE(m_clock.WaitForSleepers(1, 5000));
        m_clock.Advance(60000);
        EXPECT_EQ(StatusOf(answer.get()), 503);
    }
    m_server->Stop();
    m_server.reset();
    // The layout holds bare pointers to cameras owned by this body, so the connections have to end
    // before the list is cleared and the cameras go.
    WaitForConnectionsToEnd(5000);
    zk::SemaphoreGuard guard(m_layout.semaphore);
    m_layout.cameras.clear();
}

} // namespace
