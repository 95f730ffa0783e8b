// Files, folders, default pages, templates and the command routes against
// the running server: raw sockets and curl.
#include "remote/WebServer.h"

#include "app/Base64.h"
#include "app/CommandMailslot.h"
#include "app/NeighbourServices.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraWnd.h"
#include "platform/ipc/Mailslot.h"
#include "platform/paths/ClipAttributes.h"
#include "remote/PageRules.h"
#include "tests/app/FakeAppUi.h"
#include "tests/peers/PeerProcess.h"
#include "tests/remote/LoopbackClient.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <mutex>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using namespace zk::web;
using zk::Mailslot;
using zk::MailslotCreateResult;
using zk::MailslotCreateStatus;

// The key below kRegistryRoot that holds the server settings these tests change, such as port,
// list and authenticate.
const QString kServer = QStringLiteral("server");

using Client = zk::test::LoopbackClient;
using zk::test::AnswerBody;

// "HTTP/1.1 " is 9 characters long, so the three digits after it are the status: "HTTP/1.1 206
// ..." gives 206. An empty answer or another protocol gives 0, which matches no expected status.
int StatusOf(const QByteArray& answer)
{
    return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
}

// Searches the head alone, so text in the body cannot pass for a header. The name must match in
// case, the first match wins, and trimmed() drops the carriage return that splitting at '\n'
// leaves. A missing header gives an empty array, which tests compare with "" to show that it is
// absent.
QByteArray HeaderOf(const QByteArray& answer, const QByteArray& name)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    for (const QByteArray& line : answer.left(end).split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).trimmed();
    }
    return {};
}

// The -i puts the answer's head into the output, so callers look for the body after the blank line
// at its end. With -L the heads of the redirects come first, and the end is still the last answer.
// A curl that fails to start gives an empty array.
QByteArray Curl(const QStringList& args)
{
    QProcess curl;
    curl.start(
        QStringLiteral("curl"), QStringList {QStringLiteral("-s"), QStringLiteral("-i")} + args);
    curl.waitForFinished(30000);
    return curl.readAllStandardOutput();
}

// Runs a real server against a layout held in memory. Tests write files, users and camera
// settings, send requests through Ask, and compare the answer with what the callbacks recorded.
// Two locks matter because the server is already running when a test changes things:
// m_layout.semaphore for the camera and group lists, m_mutex for the signal state and the recorded
// calls.
class PageRoutesIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearPasswordCacheForTest();
        // www is served at "/", New under "/clips/" and Storage under "/stored/".
        for (const char* folder : {"www", "New/cam1", "Storage"})
            QDir().mkpath(m_data.file(QString::fromLatin1(folder)));
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"),
            zk::DWORD(zk::test::FreeLoopbackPort()));
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
        // The three users differ in rights: anna is a plain user, boss an admin, and grp is held
        // to the group yard. Their shared password is the one Ask sends.
        SetUser(QStringLiteral("anna"), false, QString());
        SetUser(QStringLiteral("boss"), true, QString());
        SetUser(QStringLiteral("grp"), false, QStringLiteral(";yard;"));
        StartServer();
    }
    // The order matters: the server stops, its connection threads get up to 10 s to end, and then
    // the raw pointers leave the layout, still under the semaphore. Clearing the lists first would
    // pull cameras from under an answer in progress.
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        m_server.reset();
        WaitForConnectionsToEnd(10000);
        zk::SemaphoreGuard guard(m_layout.semaphore);
        m_layout.cameras.clear();
        m_layout.groups.clear();
    }
    // The groups form a list enclosed in semicolons, such as ";yard;". An empty one leaves
    // usegroups unwritten, and such a user sees every listed group, as anna's camera list shows.
    static void SetUser(const QString& name, bool admin, const QString& groups)
    {
        const QString key = QStringLiteral("server\\users\\") + name;
        SetRegString(kRegistryRoot, key, HashPassword(QStringLiteral("pw"), 1000),
            QStringLiteral("password"));
        SetRegDword(kRegistryRoot, key, QStringLiteral("admin"), admin ? 1 : 0);
        if (!groups.isEmpty()) {
            SetRegDword(kRegistryRoot, key, QStringLiteral("usegroups"), 1);
            SetRegString(kRegistryRoot, key, groups, QStringLiteral("selgroups"));
        }
    }
    // Also called by a test that has changed a setting and wants a new server to take it up. The
    // old server is stopped first because both ask for the same configured port. m_port is read
    // again afterwards, since the new server may listen on another one.
    void StartServer()
    {
        if (m_server)
            m_server->Stop();
        WebServerEnvironment environment;
        environment.registryRoot = kRegistryRoot;
        environment.dataRoot = m_data.path();
        // The environment keeps addresses of fixture members, so these must outlive the server;
        // they are declared before m_server and therefore destroyed after it.
        environment.running = &m_running;
        environment.port = &m_appPort;
        environment.clock = &m_clock;
        environment.log = [](const QString&, int) {};
        environment.layout = [this]() -> ILayoutWnd* { return &m_layout; };
        // The callbacks can run on the server's threads while the test reads or resets the same
        // members, hence the lock in each of the three that touch them.
        environment.signalState = [this] {
            std::lock_guard lock(m_mutex);
            return m_signal;
        };
        // Starts no timer, it just records the request: id 500 with 10 ms becomes "500 10".
        environment.frameTimer = [this](unsigned id, unsigned ms) {
            std::lock_guard lock(m_mutex);
            m_timers << QStringLiteral("%1 %2").arg(id).arg(ms);
        };
        environment.saveSnapshot = [this](const QString& shortName) {
            std::lock_guard lock(m_mutex);
            m_snapshots << shortName;
        };
        m_server = std::make_unique<CWebServerControl>(std::move(environment));
        m_server->Start();
        ASSERT_TRUE(zk::test::WaitUntil([this] { return m_server->IsListening(); }, 10000));
        m_port = m_server->ListeningPort();
    }
    // Sends one request on a connection of its own and reads until the server closes it, or until
    // 10 s pass without a byte. The path goes out unchanged, so "/../" and "%2e%2e" reach the
    // server as written, which an ordinary client might tidy up first. Each line in extra must end
    // in "\r\n". Ask("GET", "/t.htm") sends "GET /t.htm HTTP/1.1", "Host: h" and the blank line.
    QByteArray Ask(const QByteArray& method, const QByteArray& path, const QByteArray& extra = {},
        const QByteArray& user = {})
    {
        QByteArray request = method + ' ' + path + " HTTP/1.1\r\n" + extra;
        if (!extra.contains("Host:"))
            request += "Host: h\r\n";
        if (!user.isEmpty())
            request += "Authorization: Basic " + Base64EncodeBytes(user + ":pw") + "\r\n";
        Client client(m_port);
        EXPECT_TRUE(client.Connected());
        client.Send(request + "\r\n");
        return client.Read(10000);
    }
    QString Write(const QString& relative, const QByteArray& bytes, std::time_t modified = 0)
    {
        const QString path = m_data.file(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        if (modified != 0) {
            // Set after the file is closed, as writing the bytes would move the modification time
            // again.
            const timeval times[2] = {{modified, 0}, {modified, 0}};
            ::utimes(QFile::encodeName(path).constData(), times);
        }
        return path;
    }
    // The fixture owns the camera and the layout gets a raw pointer, which stays valid when
    // m_cameras grows because the vector moves the unique_ptr and not the camera. The name,
    // position and live flag are set before the camera enters the list, so a running request does
    // not meet a half-prepared one.
    CCameraWnd& AddCamera(
        const QString& name, const QString& shortName, int pos, bool active = true)
    {
        m_cameras.push_back(std::make_unique<CCameraWnd>(name));
        CCameraWnd& camera = *m_cameras.back();
        camera.Engine()->SetShortName(shortName);
        camera.Engine()->live = active;
        camera.SetPos(pos);
        zk::SemaphoreGuard guard(m_layout.semaphore);
        m_layout.cameras.push_back(&camera);
        return camera;
    }
    // Settings are stored under the camera's full name, not its short one: "Back" with "PTZ"
    // writes to Cameras\Back\PTZ. An empty sub writes to the camera's own key.
    static void CameraDword(
        const QString& name, const QString& sub, const QString& value, zk::DWORD data)
    {
        SetRegDword(kRegistryRoot,
            QStringLiteral("Cameras\\") + name + (sub.isEmpty() ? QString() : u'\\' + sub), value,
            data);
    }
    // The members stay owned by m_cameras. The composite size is what the camera list prints for
    // the group, and a group with an empty size is left out of that list.
    CCameraGroup& AddGroup(const QString& name, std::vector<CCameraWnd*> members, QSize composite)
    {
        m_groups.push_back(std::make_unique<CCameraGroup>(name, m_clock));
        CCameraGroup& group = *m_groups.back();
        group.members = std::move(members);
        group.compositeSize = composite;
        zk::SemaphoreGuard guard(m_layout.semaphore);
        m_layout.groups.push_back(&group);
        return group;
    }

    zk::test::TempDataRoot m_data;
    std::atomic<bool> m_running {true};
    std::atomic<int> m_appPort {80};
    // Delays and limits in the server run on this clock. The tests move it with Advance, so they
    // can stop 1 ms short of a limit without depending on the machine's speed.
    zk::TestClock m_clock {1000};
    FakeLayout m_layout;
    // These two vectors own the objects that m_layout lists by raw pointer.
    std::vector<std::unique_ptr<CCameraWnd>> m_cameras;
    std::vector<std::unique_ptr<CCameraGroup>> m_groups;
    std::unique_ptr<CWebServerControl> m_server;
    int m_port = 0;
    // Guards the three members below, which the server's callbacks share with the test.
    std::mutex m_mutex;
    QByteArray m_signal = "green";
    QStringList m_timers;
    QStringList m_snapshots;
};

// The secret lies in the data root but outside the three served folders. The requests try to reach
// it by dot segments, by escapes and by a link, and the other rows fix the answers for real and
// missing files.
TEST_F(PageRoutesIntegration, MappingLeaksNothing)
{
    Write(QStringLiteral("New/cam1/a.zkd"), "clipbytes");
    Write(QStringLiteral("Storage/s.zkd"), "storedbytes");
    const QString secret = Write(QStringLiteral("secret.txt"), "TOPSECRET");
    // The link sits in a served folder under a harmless name, so looking at the request text alone
    // would let it through. The 400 expected for it shows that the place it leads to counts.
    ASSERT_EQ(::symlink(QFile::encodeName(secret).constData(),
                  QFile::encodeName(m_data.file(QStringLiteral("New/out.zkd"))).constData()),
        0);
    // "%2e%2e" becomes ".." after one decoding and "%252e%252e" after two; both are refused with
    // 400, as is a decoded NUL. The prefix matches in any case, so "/CLIPS/" works. A well-formed
    // path to nothing is 404.
    const struct {
        const char* path;
        int status;
        const char* body;
    } rows[] = {
        {"/stored/../secret.txt", 400, ""},
        {"/%2e%2e/secret.txt", 400, ""},
        {"/%252e%252e/secret.txt", 400, ""},
        {"/clips/%2e%2e/secret.txt", 400, ""},
        {"/clips/a%00b", 400, ""},
        {"/clips/out.zkd", 400, ""},
        {"/CLIPS/cam1/a.zkd", 200, "clipbytes"},
        // Nothing lies below a clip.
        {"/clips/cam1/a.zkd/extra", 404, ""},
        {"/clips/cam1/a.zkd/extra/more", 404, ""},
        {"/stored/s.zkd", 200, "storedbytes"},
        {"/clips/cam1/missing.zkd", 404, ""},
        {"/clips/cam1/missing/deeper", 404, ""},
        {"/nothing/at/all", 404, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const QByteArray answer = Ask("GET", row.path);
        EXPECT_EQ(StatusOf(answer), row.status) << answer.constData();
        EXPECT_EQ(AnswerBody(answer), QByteArray(row.body));
        if (row.status != 200) {
            // The body was just found to be empty, so these two look for the secret and the path
            // on disk in the head.
            EXPECT_FALSE(answer.contains("TOPSECRET"));
            EXPECT_FALSE(answer.contains(m_data.path().toUtf8()));
        }
    }
}

TEST_F(PageRoutesIntegration, HiddenFilesAreRefusedAndNeverListed)
{
    Write(QStringLiteral("New/visible.zkd"), "v");
    Write(QStringLiteral("New/.a.zkd.zkattr"), "\x02\0\0\0");
    const QString hidden = Write(QStringLiteral("New/h.zkd"), "hidden bytes");
    ASSERT_TRUE(zk::SetClipAttributes(hidden, zk::FILE_ATTRIBUTE_HIDDEN));
    Write(QStringLiteral("www/.secret/x.txt"), "x");
    // Four ways of being hidden: a name with a leading dot, a plain name carrying the hidden
    // attribute, a plain file below a dot folder, and the dot folder itself.
    for (const char* path :
        {"/clips/.a.zkd.zkattr", "/clips/h.zkd", "/.secret/x.txt", "/.secret/"}) {
        const QByteArray answer = Ask("GET", path);
        EXPECT_EQ(StatusOf(answer), 403) << path;
        EXPECT_TRUE(AnswerBody(answer).isEmpty()) << path;
    }
    const QByteArray listing = Ask("GET", "/clips/");
    EXPECT_EQ(StatusOf(listing), 200);
    EXPECT_TRUE(listing.contains(">visible.zkd</a>")) << listing.constData();
    EXPECT_FALSE(listing.contains("zkattr"));
    // "visible.zkd" does not contain "h.zkd", so a plain search is enough to show that the hidden
    // clip is missing.
    EXPECT_FALSE(listing.contains("h.zkd"));
    EXPECT_FALSE(Ask("GET", "/").contains("secret"));
}

TEST_F(PageRoutesIntegration, ListingLines)
{
    // Made from local time, the same clock the expected "03/04/21 05:06" is written in, so the
    // test does not depend on the machine's time zone.
    const std::time_t when = QDateTime(QDate(2021, 3, 4), QTime(5, 6)).toSecsSinceEpoch();
    const QString time = QStringLiteral("03/04/21 05:06");
    Write(QStringLiteral("www/small.txt"), "0123456789", when);
    // 5 MiB and 10 bytes are 5242890 bytes, or 5120.01K; the listing below shows 5120K, so the
    // size is rounded down.
    Write(QStringLiteral("www/mid.bin"), QByteArray(5 * 1024 * 1024 + 10, 'm'), when);
    Write(QStringLiteral("www/a b#c.zkd"), "odd name", when);
    const QString big = Write(QStringLiteral("www/big.zkd"), QByteArray(), when);
    // Makes a sparse file of 5368709120 bytes without writing them. The cast comes before the
    // shift because 5 << 30 does not fit an int.
    ASSERT_EQ(::truncate(QFile::encodeName(big).constData(), off_t(5) << 30), 0);
    // Truncating changed the modification time that Write had set, so it is set once more.
    const timeval times[2] = {{when, 0}, {when, 0}};
    ::utimes(QFile::encodeName(big).constData(), times);
    QDir().mkpath(m_data.file(QStringLiteral("www/sub")));
    ::utimes(QFile::encodeName(m_data.file(QStringLiteral("www/sub"))).constData(), times);

    // The heading shows the address from the Host header, here h:8080, and not the port the server
    // really listens on.
    const QByteArray root = Ask("GET", "/", "Host: h:8080\r\n");
    ASSERT_EQ(StatusOf(root), 200) << root.constData();
    EXPECT_EQ(HeaderOf(root, "Content-Length").toLongLong(), AnswerBody(root).size());
    // Filled by one arg() call with four values, which replaces the markers in a single pass.
    // Chained calls would take the "%20" and "%23" of the first link for markers of their own.
    const QString row = QStringLiteral(" %1 %2 <a href=\"%3\">%4</a>\n");
    // The rows are expected in name order, with the folder's size column reading "Folder". The 8
    // and 10 byte files show as below 1K, and the 5 GiB one as above 4GB.
    const QString expected
        = QStringLiteral("<html><h1>http://h:8080/</h1><p>\nDirectory contents::<p>\n"
                         "<pre> Last Modified       Size Name\n<hr>\n")
        + row.arg(time + u' ', QStringLiteral("    &lt; 1K"), QStringLiteral("/a%20b%23c.zkd"),
            QStringLiteral("a b#c.zkd"))
        + row.arg(time + u' ', QStringLiteral("   &gt; 4GB"), QStringLiteral("/big.zkd"),
            QStringLiteral("big.zkd"))
        + row.arg(time + u' ', QStringLiteral("   5120K"), QStringLiteral("/mid.bin"),
            QStringLiteral("mid.bin"))
        + row.arg(time + u' ', QStringLiteral("    &lt; 1K"), QStringLiteral("/small.txt"),
            QStringLiteral("small.txt"))
        + row.arg(
            time + u' ', QStringLiteral("  Folder"), QStringLiteral("/sub"), QStringLiteral("sub"))
        + QStringLiteral("</pre>\n<hr><em>Zorv Kelm Web Server</em>\n\r\n");
    EXPECT_EQ(AnswerBody(root).toStdString(), expected.toStdString());

    // A folder below the root: its parent link, and "empty".
    const QByteArray sub = Ask("GET", "/sub");
    // The folder is asked for without a trailing slash and answered directly. Its heading has no
    // port, because Ask sends "Host: h" here.
    EXPECT_EQ(AnswerBody(sub).toStdString(),
        std::string(
            "<html><h1>http://h/sub</h1><p>\n<pre> Last Modified       Size Name\n<hr>\n"
            "<strong>empty</strong>\n</pre>\n<hr><h3><a href=\"/\"> Parent Folder</a></h3>\n"
            "<hr><em>Zorv Kelm Web Server</em>\n\r\n"));

    // The odd name's link leads to the file itself.
    const QByteArray fetched
        = Curl({QStringLiteral("http://127.0.0.1:%1/a%20b%23c.zkd").arg(m_port)});
    EXPECT_TRUE(fetched.endsWith("\r\n\r\nodd name")) << fetched.constData();

    // A sparse clip beyond 4 GiB under "/clips/": its last bytes, and bad ranges.
    const QString sparse = Write(QStringLiteral("New/cam1/sparse.zkd"), QByteArray());
    ASSERT_EQ(::truncate(QFile::encodeName(sparse).constData(), off_t(5) << 30), 0);
    const QByteArray tail = Ask("GET", "/clips/cam1/sparse.zkd", "Range: bytes=-16\r\n");
    EXPECT_EQ(StatusOf(tail), 206);
    // The last 16 bytes start at 5368709120 - 16 = 5368709104. This lies above 4294967296, so an
    // offset cut to 32 bits would show up here.
    EXPECT_EQ(HeaderOf(tail, "Content-Range"), "bytes 5368709104-5368709119/5368709120");
    EXPECT_EQ(AnswerBody(tail), QByteArray(16, '\0'));
    // No byte of the file in the range: 416.
    for (const char* bad : {"bytes=-0", "bytes=5368709120-", "bytes=6000000000-6000000001"}) {
        // The three cases are a suffix of no bytes, a start equal to the size, one past the last
        // offset 5368709119, and a range wholly beyond the end.
        const QByteArray answer
            = Ask("GET", "/clips/cam1/sparse.zkd", QByteArray("Range: ") + bad + "\r\n");
        EXPECT_EQ(StatusOf(answer), 416) << bad;
        EXPECT_EQ(HeaderOf(answer, "Content-Range"), "bytes */5368709120") << bad;
        EXPECT_TRUE(AnswerBody(answer).isEmpty());
    }
    // An end past the file: up to its last byte.
    const QByteArray clamped = Ask("GET", "/clips/cam1/sparse.zkd", "Range: bytes=5368709110-99999999999999\r\n");
    EXPECT_EQ(StatusOf(clamped), 206);
    // From 5368709110 to the last offset 5368709119 there are 10 bytes, far fewer than the range
    // asks for.
    EXPECT_EQ(HeaderOf(clamped, "Content-Range"), "bytes 5368709110-5368709119/5368709120");
    EXPECT_EQ(AnswerBody(clamped), QByteArray(10, '\0'));
    // Not a range at all, or several ranges (both ends of the clip, 1,000
    // parts within the head's limit): the whole file (asked by HEAD).
    QByteArray many = "bytes=";
    // The parts run 0-1, 10-11 and so on to 990-991, ten times over, with no comma after the last.
    // The whole header value is under 8 KB.
    for (int i = 0; i < 1000; ++i)
        many += QByteArray::number(i % 100 * 10) + '-' + QByteArray::number(i % 100 * 10 + 1)
            + (i < 999 ? "," : "");
    for (const QByteArray& ignored :
        {QByteArray("bytes=abc"), QByteArray("bytes=5-1"), QByteArray("bytes=0-9,-10"), many}) {
        // HEAD gives the status and the length without sending 5 GiB for each case.
        const QByteArray answer
            = Ask("HEAD", "/clips/cam1/sparse.zkd", "Range: " + ignored + "\r\n");
        EXPECT_EQ(StatusOf(answer), 200) << ignored.left(40).constData();
        EXPECT_EQ(HeaderOf(answer, "Content-Length"), "5368709120");
        EXPECT_EQ(HeaderOf(answer, "Content-Range"), "");
    }

    SetRegDword(kRegistryRoot, kServer, QStringLiteral("list"), 0);
    // The restart makes the new setting count. Folders then answer 403, with or without a trailing
    // slash in their real name, while a file in them can still be fetched by name.
    StartServer();
    EXPECT_EQ(StatusOf(Ask("GET", "/")), 403);
    EXPECT_EQ(StatusOf(Ask("GET", "/sub/")), 403);
    EXPECT_EQ(StatusOf(Ask("GET", "/small.txt")), 200);
}

TEST_F(PageRoutesIntegration, DefaultPagesByClientClass)
{
    Write(QStringLiteral("www/f1/iphone.htm"), "i");
    Write(QStringLiteral("www/f1/index.htm"), "x");
    Write(QStringLiteral("www/f1/jpegpush.htm"), "j");
    Write(QStringLiteral("www/f2/index.html"), "x");
    Write(QStringLiteral("www/f2/default.htm"), "x");
    Write(QStringLiteral("www/f3/other.txt"), "x");
    QDir().mkpath(m_data.file(QStringLiteral("www/f4/cell.htm"))); // a folder of that name
    Write(QStringLiteral("www/f4/jpegpush.htm"), "j");
    Write(QStringLiteral("New/jpegpush.htm"), "j");
    const QByteArray iphone
        = "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) Mobile/15E148";
    const QByteArray android = "Mozilla/5.0 (Linux; Android 13; Pixel 7) Mobile Safari/537.36";
    const QByteArray msie = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)";
    const QByteArray other = "curl/8.0";
    // Together the rows fix an order of choice. An iPhone gets iphone.htm first and an Android
    // phone looks for cell.htm; without it they fall back to default.htm or an index page. MSIE
    // goes straight to those, and other clients try jpegpush.htm first. In /f2/ default.htm wins
    // over index.html. An Android phone in /f4/ gets the listing although jpegpush.htm is there,
    // since that page is not among its choices.
    const struct {
        const char* path;
        QByteArray agent;
        const char* location; // empty: the listing
    } rows[] = {
        {"/f1/", iphone, "http://h:8080/f1/iphone.htm"},
        {"/f1", android, "http://h:8080/f1/index.htm"}, // no cell.htm: the index names
        {"/f1/", msie, "http://h:8080/f1/index.htm"},
        {"/f1/", other, "http://h:8080/f1/jpegpush.htm"},
        {"/f2/", iphone, "http://h:8080/f2/default.htm"},
        {"/f2/", msie, "http://h:8080/f2/default.htm"},
        {"/f2/", other, "http://h:8080/f2/default.htm"},
        {"/f3/", iphone, ""},
        {"/f3/", other, ""},
        {"/f4/", android, ""}, // a folder named cell.htm is no page
        {"/f4/", other, "http://h:8080/f4/jpegpush.htm"},
        {"/clips/", other, "http://h:8080/clips/jpegpush.htm"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE((QByteArray(row.path) + " " + row.agent).toStdString());
        const QByteArray answer
            = Ask("GET", row.path, "Host: h:8080\r\nUser-Agent: " + row.agent + "\r\n");
        if (*row.location) {
            EXPECT_EQ(StatusOf(answer), 302) << answer.constData();
            // The address is absolute, built from the Host header, and has the slash after the
            // folder even when the request, like "/f1", had none.
            EXPECT_EQ(HeaderOf(answer, "Location"), QByteArray(row.location));
            EXPECT_TRUE(AnswerBody(answer).isEmpty());
        } else {
            EXPECT_EQ(StatusOf(answer), 200) << answer.constData();
            EXPECT_TRUE(AnswerBody(answer).startsWith("<html><h1>"));
        }
    }
    // The Location leads to the page.
    const QByteArray followed
        = Curl({QStringLiteral("-L"), QStringLiteral("http://127.0.0.1:%1/f1/").arg(m_port)});
    // curl counts as one of the other clients, so it is led to jpegpush.htm, whose content is "j".
    EXPECT_TRUE(followed.endsWith("\r\n\r\nj")) << followed.constData();
}

TEST_F(PageRoutesIntegration, TemplateTokens)
{
    // The template mixes known tokens with an unknown one, a byte that is not valid UTF-8 and an
    // unpaired "%%" at the end. The expected bodies show the unknown token and the lone "%%"
    // replaced by nothing and the byte passed through unchanged.
    Write(QStringLiteral("www/t.htm"),
        QByteArray("S=%%SERVER%%|N=%%SERVERNAME%%|A=%%AUTHORIZATION%%|P=%%CAMPORT0%%|C=%%CAMNAME0%%"
                   "|U=%%NOPE%%|L=")
            + '\xe9' + "|%%");
    // No camera exists yet, so the port token gives 8888 and the name Undefined. SERVERNAME keeps
    // port 8080 but drops the default 80. The third row echoes the login into the page, and such
    // an answer must carry no-store so that no cache keeps it.
    const struct {
        QByteArray extra;
        const char* body;
        bool noStore;
    } rows[] = {
        {"Host: h:8080\r\n", "S=h|N=h:8080|A=|P=8888|C=Undefined|U=|L=\xe9|", false},
        {"Host: h:80\r\n", "S=h|N=h|A=|P=8888|C=Undefined|U=|L=\xe9|", false},
        {"Host: h\r\nAuthorization: Basic YTpi\r\n", "S=h|N=h|A=YTpi|P=8888|C=Undefined|U=|L=\xe9|",
            true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.extra.toStdString());
        const QByteArray answer = Ask("GET", "/t.htm", row.extra);
        EXPECT_EQ(StatusOf(answer), 200);
        EXPECT_EQ(AnswerBody(answer), QByteArray(row.body));
        EXPECT_EQ(HeaderOf(answer, "Content-Length").toInt(), AnswerBody(answer).size());
        // Compares two truth values, so the rows without a login must also lack no-store.
        EXPECT_EQ(HeaderOf(answer, "Cache-Control") == "no-store", row.noStore);
        // HEAD must report the length of the expanded text, which differs from the size of the
        // file, and still send no body.
        const QByteArray head = Ask("HEAD", "/t.htm", row.extra);
        EXPECT_EQ(HeaderOf(head, "Content-Length").toInt(), AnswerBody(answer).size());
        EXPECT_TRUE(AnswerBody(head).isEmpty());
    }
    // The first camera's tokens.
    AddCamera(QStringLiteral("Front door"), QStringLiteral("front door"), 0);
    // Once a camera has a port of its own the token gives ":8081" with a colon, and the camera's
    // short name appears with its space escaped.
    CameraDword(QStringLiteral("Front door"), QStringLiteral("WebCam"),
        QStringLiteral("wmportnumber"), 8081);
    EXPECT_EQ(AnswerBody(Ask("GET", "/t.htm")), "S=h|N=h|A=|P=:8081|C=front%20door|U=|L=\xe9|");

    // A template beyond 4 MiB is not expanded.
    Write(QStringLiteral("www/huge.htm"), QByteArray(5 << 20, 'x'));
    // 5 << 20 is 5 MiB, 1 MiB over the limit. The answer is an empty 503 and not the raw template.
    const QByteArray huge = Ask("GET", "/huge.htm");
    EXPECT_EQ(StatusOf(huge), 503);
    EXPECT_TRUE(AnswerBody(huge).isEmpty());
}

TEST_F(PageRoutesIntegration, CameraListTokens)
{
    Write(QStringLiteral("www/list.htm"), "%%CAMLIST%%");
    Write(QStringLiteral("www/list2.htm"), "%%CAMLIST2%%");
    // Front door has position 2 and Back, added after it, position 1. The expected lists start
    // with Back, so the position decides and not the order of adding.
    CCameraWnd& front = AddCamera(QStringLiteral("Front door"), QStringLiteral("front"), 2);
    // Gives this camera a picture size, which its row shows as 320;240. The cameras whose ring was
    // not set up show 1;1.
    ASSERT_TRUE(front.Engine()->frameRing.Reset(320, 240, 1000000, 0));
    CameraDword(QStringLiteral("Front door"), QStringLiteral("PTZ"), QStringLiteral("enabled"), 1);
    CCameraWnd& back = AddCamera(QStringLiteral("Back"), QStringLiteral("back"), 1);
    CameraDword(QStringLiteral("Back"), QStringLiteral("PTZ"), QStringLiteral("enabled"), 1);
    CameraDword(QStringLiteral("Back"), QStringLiteral("PTZ"), QStringLiteral("admin"), 1);
    CCameraWnd& off = AddCamera(QStringLiteral("Off"), QStringLiteral("off"), 3, false);
    CCameraWnd& dark = AddCamera(QStringLiteral("Dark"), QStringLiteral("dark"), 4);
    // With its JPEG stream off and no other stream on, Dark stays out of the list until the
    // setting is turned back on below. Wm has its JPEG stream off too but is listed through its
    // wmstream setting, with a wmv row and its own port.
    CameraDword(QStringLiteral("Dark"), QStringLiteral("WebCam"), QStringLiteral("jpegstream"), 0);
    CCameraWnd& wm = AddCamera(QStringLiteral("Wm"), QStringLiteral("wm"), 5);
    CameraDword(QStringLiteral("Wm"), QStringLiteral("WebCam"), QStringLiteral("jpegstream"), 0);
    CameraDword(QStringLiteral("Wm"), QStringLiteral("WebCam"), QStringLiteral("wmstream"), 1);
    CameraDword(
        QStringLiteral("Wm"), QStringLiteral("WebCam"), QStringLiteral("wmportnumber"), 8081);
    CCameraWnd& yard = AddCamera(QStringLiteral("Yard <1>"), QStringLiteral("yard1"), 6);
    AddGroup(QStringLiteral("All"), {&front, &back, &off, &dark, &wm, &yard}, QSize(1280, 960));
    AddGroup(QStringLiteral("yard"), {&yard}, QSize(640, 480));
    // This group has no members and the next one no composite size; neither may appear in the
    // expected lists.
    AddGroup(QStringLiteral("none"), {}, QSize(640, 480));
    AddGroup(QStringLiteral("flat"), {&front}, QSize());
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);

    const QString all = QStringLiteral(
        "<option selected value=\"jpg;1280;960;http://h/All;no;4\">All&nbsp;cameras</option>\n");
    // The marker becomes "selected" when the group opens the list, as it does for grp, who does
    // not see All. For the others it is empty, which leaves the two spaces.
    const QString yardGroup
        = QStringLiteral("<option %1 value=\"jpg;640;480;http://h/yard;no;4\">yard+</option>\n");
    // The last number adds 2 when the user may move the camera and 1 when the user is an admin.
    // Back allows PTZ to admins alone, so anna gets 0 and boss 3; Front door gives anna 2; Yard
    // has no PTZ, so boss gets 1 there.
    const QString backRow
        = QStringLiteral("<option  value=\"jpg;1;1;http://h/back;no;%1\">Back</option>\n");
    const QString frontRow = QStringLiteral(
        "<option  value=\"jpg;320;240;http://h/front;no;%1\">Front&nbsp;door</option>\n");
    const QString wmRow = QStringLiteral("<option  value=\"wmv;1;1;http://h:8081\">Wm</option>\n");
    const QString yardRow = QStringLiteral(
        "<option  value=\"jpg;1;1;http://h/yard1;no;%1\">Yard&nbsp;&lt;1&gt;</option>\n");
    const struct {
        const char* user;
        QString list;
    } rows[] = {
        {"anna",
            all + yardGroup.arg(QString()) + backRow.arg(0) + frontRow.arg(2) + wmRow
                + yardRow.arg(0)},
        {"boss",
            all + yardGroup.arg(QString()) + backRow.arg(3) + frontRow.arg(3) + wmRow
                + yardRow.arg(1)},
        // Only the allowed group and its camera.
        {"grp", yardGroup.arg(QStringLiteral("selected")) + yardRow.arg(0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        EXPECT_EQ(
            AnswerBody(Ask("GET", "/list.htm", {}, row.user)).toStdString(), row.list.toStdString());
    }
    // The second list carries plain names as values and keeps ordinary spaces, but "<" is still
    // escaped.
    EXPECT_EQ(AnswerBody(Ask("GET", "/list2.htm", {}, "anna")).toStdString(),
        std::string("<option selected value=\"All\">All cameras</option>\n"
                    "<option  value=\"yard\">yard+</option>\n"
                    "<option  value=\"back\">Back</option>\n"
                    "<option  value=\"front\">Front door</option>\n"
                    "<option  value=\"wm\">Wm</option>\n"
                    "<option  value=\"yard1\">Yard &lt;1&gt;</option>\n"));

    // The cameras' settings are kept between requests only while the store is
    // unchanged: each write here is seen by the very next request.
    const QString darkRow = QStringLiteral("<option  value=\"jpg;1;1;http://h/dark;no;0\">Dark</option>\n");
    // Sends a fresh request at each call, so the comparisons below see the settings as they are at
    // that moment.
    const auto anna = [&] { return AnswerBody(Ask("GET", "/list.htm", {}, "anna")).toStdString(); };
    const QString head = all + yardGroup.arg(QString());
    // With PTZ open to plain users, Back goes from 0 to 2 for anna.
    CameraDword(QStringLiteral("Back"), QStringLiteral("PTZ"), QStringLiteral("admin"), 0);
    EXPECT_EQ(anna(), (head + backRow.arg(2) + frontRow.arg(2) + wmRow + yardRow.arg(0)).toStdString());
    // Dark has position 4, so it must appear between Front door at 2 and Wm at 5.
    CameraDword(QStringLiteral("Dark"), QStringLiteral("WebCam"), QStringLiteral("jpegstream"), 1);
    EXPECT_EQ(anna(),
        (head + backRow.arg(2) + frontRow.arg(2) + darkRow + wmRow + yardRow.arg(0)).toStdString());
    CameraDword(QStringLiteral("Wm"), QStringLiteral("WebCam"), QStringLiteral("wmportnumber"), 8082);
    QString wm8082 = wmRow;
    wm8082.replace(QStringLiteral("8081"), QStringLiteral("8082"));
    EXPECT_EQ(anna(),
        (head + backRow.arg(2) + frontRow.arg(2) + darkRow + wm8082 + yardRow.arg(0)).toStdString());
    // Two empty optionals remove the camera's whole PTZ key, not one value, and Front door falls
    // from 2 to 0. A removal must be noticed as well as a write.
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\Front door\\PTZ"), std::nullopt,
        std::nullopt);
    EXPECT_EQ(anna(),
        (head + backRow.arg(2) + frontRow.arg(0) + darkRow + wm8082 + yardRow.arg(0)).toStdString());
}

TEST_F(PageRoutesIntegration, AdminReportsTheSignalAfterItsDelay)
{
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    {
        // Not an admin: closed without a byte.
        Client client(m_port);
        client.Send("GET /admin?signal HTTP/1.1\r\nHost: h\r\nAuthorization: Basic "
            + Base64EncodeBytes("anna:pw") + "\r\n\r\n");
        // Tells a connection the server ended from one that just stayed quiet for 10 s, as both
        // read as empty.
        bool closed = false;
        EXPECT_TRUE(client.Read(10000, &closed).isEmpty());
        EXPECT_TRUE(closed);
    }
    for (const QByteArray state : {"green", "yellow", "red"}) {
        SCOPED_TRACE(state.toStdString());
        {
            std::lock_guard lock(m_mutex);
            m_signal = state;
            m_timers.clear();
        }
        Client client(m_port);
        client.Send("GET /admin?signal=1 HTTP/1.1\r\nHost: h\r\nAuthorization: Basic "
            + Base64EncodeBytes("boss:pw") + "\r\n\r\n");
        // The head comes at once; the body waits for the connection's clock.
        QByteArray answer;
        // Read(50) returns after 50 ms of silence, so the pieces are collected until the head is
        // complete. Reading to the end would not work here: the server holds the body back until
        // the clock moves.
        ASSERT_TRUE(zk::test::WaitUntil(
            [&] { return (answer += client.Read(50)).contains("\r\n\r\n"); }, 10000));
        EXPECT_EQ(StatusOf(answer), 200);
        EXPECT_TRUE(AnswerBody(answer).isEmpty());
        {
            std::lock_guard lock(m_mutex);
            EXPECT_EQ(m_timers, QStringList {QStringLiteral("500 10")});
        }
        // 499 ms is one short of the delay. The next read waits 200 ms of real time to show that
        // nothing comes, and the last millisecond then releases the body.
        m_clock.Advance(499);
        answer += client.Read(200);
        EXPECT_TRUE(AnswerBody(answer).isEmpty());
        m_clock.Advance(1);
        bool closed = false;
        answer += client.Read(10000, &closed);
        EXPECT_TRUE(closed);
        // The body ends in a blank line of its own. AnswerBody cuts at the first one, after the
        // head, so this one stays.
        EXPECT_EQ(AnswerBody(answer), "signal=" + state + "\r\n\r\n");
    }
    // Without "signal" the state is only reported.
    {
        std::lock_guard lock(m_mutex);
        m_timers.clear();
    }
    Client client(m_port);
    client.Send(
        "GET /admin HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " + Base64EncodeBytes("boss:pw") + "\r\n\r\n");
    // The head shows that the server has the request in hand before the clock is moved on.
    ASSERT_TRUE(zk::test::WaitUntil([&] { return !client.Read(50).isEmpty(); }, 10000));
    m_clock.Advance(500);
    // The state is still the one set in the last round of the loop above.
    EXPECT_TRUE(client.Read(10000).contains("signal=red"));
    std::lock_guard lock(m_mutex);
    EXPECT_TRUE(m_timers.isEmpty());
}

TEST_F(PageRoutesIntegration, CameraCommands)
{
    // The test owns the command mailslot, so the commands the server posts can be read here.
    MailslotCreateResult owner = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(owner.status, MailslotCreateStatus::Created);
    CCameraWnd& cam1 = AddCamera(QStringLiteral("cam1"), QStringLiteral("cam1"), 0);
    CameraDword(QStringLiteral("cam1"), QStringLiteral("PTZ"), QStringLiteral("enabled"), 1);
    AddCamera(QStringLiteral("cam2"), QStringLiteral("cam2"), 1, false);
    // The name and the short name differ in case on purpose: the address uses "locked", while the
    // posted command must name "Locked".
    CCameraWnd& locked = AddCamera(QStringLiteral("Locked"), QStringLiteral("locked"), 2);
    CameraDword(QStringLiteral("Locked"), QStringLiteral("PTZ"), QStringLiteral("enabled"), 1);
    CameraDword(QStringLiteral("Locked"), QStringLiteral("PTZ"), QStringLiteral("admin"), 1);
    AddCamera(QStringLiteral("Fixed"), QStringLiteral("fixed"), 3);
    AddGroup(QStringLiteral("All"), {&cam1, &locked}, QSize(640, 480));
    // Gives grp the camera Locked but not cam1, which separates the two refusals in the rows
    // below.
    AddGroup(QStringLiteral("yard"), {&locked}, QSize(640, 480));
    const QByteArray ok = "<html><head><title>Ok</title></head><body>Ok</body></html>";
    // Positions 0, 1 and 3 post 58686 plus the position, position 9 posts 58726, and 100 asks for
    // a snapshot without posting. The text after the last colon is "(null)" with updown=1 and
    // empty otherwise. Position 24 and negative ones are 400. A camera outside the user's groups
    // gives 503, the same as one that does not exist.
    const struct {
        const char* path;
        const char* user; // "" without a login
        int status;
        const char* posted; // "" when nothing
        const char* snapshot;
    } rows[] = {
        {"/cam/cam1/pos=9", "", 200, "ptz:cam1:58726:", ""},
        {"/cam/CAM1/pos=3&updown=1", "", 200, "ptz:cam1:58689:(null)", ""},
        {"/cam/cam1/pos=0&updown=0", "", 200, "ptz:cam1:58686:", ""},
        {"/cam/cam1/pos=100", "", 200, "", "cam1"},
        {"/cam/cam1/pos=24", "", 400, "", ""},
        {"/cam/cam1/pos=-1", "", 400, "", ""},
        {"/cam/nosuch/pos=1", "", 503, "", ""},
        {"/cam/cam2/pos=1", "", 503, "", ""}, // inactive
        {"/cam/locked/pos=1", "anna", 403, "", ""}, // PTZ for admins only
        {"/cam/locked/pos=1", "boss", 200, "ptz:Locked:58687:", ""},
        {"/cam/fixed/pos=1", "boss", 403, "", ""}, // no PTZ
        {"/cam/cam1/pos=9", "grp", 503, "", ""}, // not one of the user's cameras
        // With logins on, saving a snapshot takes an admin user; a camera
        // takes one a second through the web.
        {"/cam/locked/pos=100", "grp", 403, "", ""},
        {"/cam/locked/pos=100", "boss", 200, "", "locked"},
        {"/cam/locked/pos=100", "boss", 429, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE((QByteArray(row.path) + " " + row.user).toStdString());
        // Written before each request and effective without a restart: a row with a user runs with
        // logins on, the others with logins off.
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), *row.user ? 1 : 0);
        {
            std::lock_guard lock(m_mutex);
            m_snapshots.clear();
        }
        const QByteArray answer = Ask("GET", row.path, {}, row.user);
        EXPECT_EQ(StatusOf(answer), row.status) << answer.constData();
        EXPECT_EQ(AnswerBody(answer), row.status == 200 ? ok : QByteArray());
        QStringList posted;
        // Empties the queue after each row, so a command posted by mistake fails the row that
        // caused it and not a later one. Verb and argument are joined again, as in "ptz" and
        // "cam1:58726:".
        while (const std::optional<QByteArray> message = owner.mailslot.Read()) {
            const MailslotCommand command = ParseMailslotCommand(*message);
            posted << command.verb + u':' + command.argument;
        }
        EXPECT_EQ(
            posted, *row.posted ? QStringList {QString::fromLatin1(row.posted)} : QStringList {});
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_snapshots,
            *row.snapshot ? QStringList {QString::fromLatin1(row.snapshot)} : QStringList {});
    }
    // The clock stood still during the rows, which is why the second snapshot came too soon and
    // got 429. After 1000 ms the same request succeeds.
    m_clock.Advance(1000);
    {
        std::lock_guard lock(m_mutex);
        m_snapshots.clear();
    }
    EXPECT_EQ(StatusOf(Ask("GET", "/cam/locked/pos=100", {}, "boss")), 200);
    // Without "pos=" the rest is the camera's "user" text: written by anyone
    // while logins are off, by admin users only while they are on.
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 0);
    // The escape is decoded before the text is stored, so "hello%20there" is kept with a plain
    // space.
    EXPECT_EQ(AnswerBody(Ask("GET", "/cam/cam1/hello%20there")), ok);
    EXPECT_EQ(GetRegString(kRegistryRoot, QStringLiteral("Cameras\\cam1"), QStringLiteral("user"),
                  QString()),
        QStringLiteral("hello there"));
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    EXPECT_EQ(StatusOf(Ask("GET", "/cam/cam1/other", {}, "anna")), 403);
    EXPECT_EQ(StatusOf(Ask("GET", "/cam/cam1/mine", {}, "boss")), 200);
    EXPECT_EQ(GetRegString(kRegistryRoot, QStringLiteral("Cameras\\cam1"), QStringLiteral("user"),
                  QString()),
        QStringLiteral("mine"));
    // Writing the user text must not post a command.
    EXPECT_FALSE(owner.mailslot.HasMessage());
}

// A PTZ command the full command queue does not take is answered 503, not
// 200; once the queue is read, the next one goes.
TEST_F(PageRoutesIntegration, PtzCommandDroppedByAFullQueueIs503)
{
    MailslotCreateResult owner = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(owner.status, MailslotCreateStatus::Created);
    AddCamera(QStringLiteral("cam1"), QStringLiteral("cam1"), 0);
    CameraDword(QStringLiteral("cam1"), QStringLiteral("PTZ"), QStringLiteral("enabled"), 1);
    int queued = 0;
    // Fills the queue until a send is refused. The limit of 10000 keeps the loop finite, and the
    // check after it makes sure that the queue really was full and the loop did not just run out.
    while (queued < 10000 && zk::MailslotSend(kCommandMailslotName, EncodeCommand(u"filler"), 0))
        ++queued;
    ASSERT_LT(queued, 10000);
    const QByteArray dropped = Ask("GET", "/cam/cam1/pos=9");
    EXPECT_EQ(StatusOf(dropped), 503) << dropped.constData();
    QStringList read;
    while (const std::optional<QByteArray> message = owner.mailslot.Read())
        read << ParseMailslotCommand(*message).verb;
    // The queue holds exactly the fillers that were accepted: the refused command neither got in
    // nor pushed one out.
    EXPECT_EQ(read, QStringList(queued, QStringLiteral("filler")));

    // With room in the queue the same request gives 200, and its command is the next message to be
    // read.
    EXPECT_EQ(StatusOf(Ask("GET", "/cam/cam1/pos=9")), 200);
    const std::optional<QByteArray> taken = owner.mailslot.Read();
    ASSERT_TRUE(taken);
    EXPECT_EQ(ParseMailslotCommand(*taken).argument, QStringLiteral("cam1:58726:"));
}

TEST_F(PageRoutesIntegration, LoginsGuardPagesListingsAndClips)
{
    Write(QStringLiteral("www/t.htm"), "%%SERVER%%");
    Write(QStringLiteral("New/cam1/a.zkd"), "clip");
    Write(QStringLiteral("Storage/s.zkd"), "stored");
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("authenticate"), 1);
    // Covers a template, the listings of the three served places and a file from both clip
    // folders, so a route that skips the login check is noticed.
    for (const char* path :
        {"/t.htm", "/", "/clips/", "/clips/cam1/a.zkd", "/stored/", "/stored/s.zkd"}) {
        SCOPED_TRACE(path);
        const QByteArray get = Ask("GET", path);
        EXPECT_EQ(StatusOf(get), 401);
        EXPECT_EQ(AnswerBody(get), "Authorization required");
        const QByteArray head = Ask("HEAD", path);
        EXPECT_EQ(StatusOf(head), 401);
        // HEAD gets the same 401 but must leave out the text that GET receives.
        EXPECT_TRUE(AnswerBody(head).isEmpty());
        // anna is not an admin; a plain login is enough to read pages, listings and clips.
        EXPECT_EQ(StatusOf(Ask("GET", path, {}, "anna")), 200);
    }
}

} // namespace
