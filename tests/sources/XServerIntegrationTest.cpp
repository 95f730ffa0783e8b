/*
 * Drives CXServer over real HTTP against servers on loopback, then compares the requests they
 * received, the errors reported to the camera and the connections built. Settings go into the
 * registry and the scripted answers into a JSON file, so both must be in place before Connect. The
 * peer writes one JSON line per request, which Log() reads back, while a cookie the server obtains
 * is read from the registry. Tests with several runs share one fixture, so errors and built
 * connections add up until a test clears them. The last test swaps the fake camera for ffmpeg and
 * a static file server.
 */
#include "app/UrlEscape.h"
#include "sources/XServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/sources/XServerTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include "platform/threads/Threads.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QSaveFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

using namespace zk::test;

// One request as the fake camera logged it. A key absent from the JSON line gives an empty string,
// so an empty auth means no credentials were recorded.
struct Logged {
    QString method;
    QString path;
    QString body;
    QString auth;
};

// Against the fake camera of tests/peers on loopback, with the real HTTP client.
struct XServerIntegration : ::testing::Test {
    // Declared first because logPath and configPath are initialised from it. Members are destroyed
    // in reverse order, so it also outlives the peer, whose files lie under it.
    TempDataRoot root;
    FakeCamera camera;
    ConnectionFactory factory;
    RecordingConnections connections;
    std::unique_ptr<PeerProcess> peer;
    QString logPath = root.file("camera.log");
    QString configPath = root.file("camera.json");

    // The credentials hold &, #, % and a space, characters that change the meaning of a URL if
    // they are sent unescaped. The port is not set here, since it is known only once a peer runs.
    void SetUp() override
    {
        connections.RegisterAll(factory);
        SetCameraText("ip", "127.0.0.1");
        SetCameraText("ipid", "a&b");
        SetCameraText("ippw", "p#%w d");
    }
    // Starts the fake camera once; each call sets its answers ("--probe-status",
    // "401", ...) and empties its request log.
    void StartCamera(QStringList options = {})
    {
        // Options come in name and value pairs: "--probe-status", "401" becomes probe_status: 401
        // as a number, while "sid=Q42; path=/" fails toInt and stays text. A name without a value
        // is dropped. Building a fresh object each time means that answers from an earlier call do
        // not linger.
        QJsonObject config;
        for (int i = 0; i + 1 < options.size(); i += 2) {
            const QString name = options[i].mid(2).replace('-', '_');
            bool number = false;
            const int value = options[i + 1].toInt(&number);
            config[name] = number ? QJsonValue(value) : QJsonValue(options[i + 1]);
        }
        // The server reads the file at every request: replace it whole, so
        // no request sees it half written.
        QSaveFile file(configPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(config).toJson());
        ASSERT_TRUE(file.commit());
        // Dropping the log makes Log() count just the requests that follow this call, which the
        // exact size checks in the tests rely on.
        QFile::remove(logPath);
        // Later calls keep the same process and port, as the two file paths it was given never
        // change.
        if (!peer) {
            peer = std::make_unique<PeerProcess>("python3",
                QStringList {SourcePath(QStringLiteral("tests/peers/fake_camera_server.py")), "--port", "{port}", "--log", logPath,
                    "--config", configPath});
            ASSERT_TRUE(peer->start()) << peer->error().toStdString();
            SetCameraNumber("ip_port", peer->port());
        }
    }
    // Call StartCamera first, because the peer is dereferenced here. The camera and factory are
    // passed as plain pointers to fixture members, so the server must not outlive the test.
    XServerServices Services()
    {
        XServerServices s;
        s.camera = &camera;
        s.factory = &factory;
        s.cookieLoginPort = peer->port();
        return s;
    }
    std::vector<Logged> Log()
    {
        std::vector<Logged> out;
        QFile file(logPath);
        // No file means that no request was logged since StartCamera removed it, so the result is
        // an empty list and not a failure.
        if (!file.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // Splitting text that ends in a newline leaves an empty last piece.
            if (line.isEmpty())
                continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            out.push_back({o["method"].toString(), o["path"].toString(), o["body"].toString(),
                o["auth"].toString()});
        }
        return out;
    }
    QString Cookie() { return GetRegString(kRegistryRoot, kCameraKey, "ip_cookie", {}); }
};

// A 401 ends the attempt with an error and no connection, whereas a 404 still counts as a camera
// that answers: the connection is built and the cookie kept without its attributes, "sid=Q42;
// path=/" becoming "sid=Q42".
TEST_F(XServerIntegration, ProbeAnswers)
{
    SetCameraNumber("ip_device", 1);
    SetCameraText("ip_path", "/video");
    StartCamera({"--probe-status", "401"});
    {
        CXServer server(Services());
        server.Connect();
        ASSERT_EQ(camera.Errors().size(), 1u);
        EXPECT_EQ(camera.Errors()[0].second, "HTTP: 401 Unauthorized\n");
        EXPECT_EQ(camera.Errors()[0].first, zk::HRESULT(0x80000000u));
        EXPECT_TRUE(connections.Built().empty());
    }
    // The 401 error is still recorded in the shared camera and would fail the empty check below.
    camera.errors.clear();
    StartCamera({"--probe-status", "404", "--set-cookie", "sid=Q42; path=/"});
    CXServer server(Services());
    server.Connect();
    EXPECT_TRUE(camera.Errors().empty());
    ASSERT_EQ(connections.Built().size(), 1u);
    EXPECT_EQ(Cookie(), "sid=Q42");
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/");
    EXPECT_EQ(log[0].auth, "Basic " + BasicCredentials("a&b", "p#%w d"));
}

// A camera that answers "/" with its stream, whose pictures are not coming
// yet: the probe takes the status and the cookie from the head and the
// stream's own connection is made at once, not after the pictures (or the
// receive time-out, reported as "HTTP: 12002 Timeout").
TEST_F(XServerIntegration, ProbeOfAStreamAtTheRootEndsAtItsHead)
{
    SetCameraNumber("ip_device", 1);
    SetCameraText("ip_path", "/video");
    StartCamera({"--probe-stream-s", "30", "--set-cookie", "sid=S7; path=/"});
    CXServer server(Services());
    QElapsedTimer timer;
    timer.start();
    server.Connect();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(camera.Errors().empty());
    const auto built = connections.Built();
    ASSERT_EQ(built.size(), 1u);
    EXPECT_EQ(built[0].role, ConnectionRole::Main);
    EXPECT_EQ(Cookie(), "sid=S7");
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0].path, "/");
}

TEST_F(XServerIntegration, VideoPortCookieLoginLogsOutAndPostsTheScrambledLogin)
{
    SetCameraNumber("ip_device", 110);
    // A cookie left from an earlier session is what the logout request has to carry, followed by
    // an "f".
    SetCameraText("ip_cookie", "111112222233333");
    StartCamera();
    CXServer server(Services());
    server.Connect();
    EXPECT_TRUE(camera.Errors().empty());
    const QString cookie = Cookie();
    EXPECT_TRUE(QRegularExpression("^[0-9]{15}$").match(cookie).hasMatch());
    // The old value also has 15 digits and would pass the pattern, so this line is what proves a
    // new cookie was made.
    EXPECT_NE(cookie, "111112222233333");
    const auto log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].path, "/goform/formLogout?f_CookieValue=111112222233333f");
    EXPECT_EQ(log[0].auth, "");
    EXPECT_EQ(log[1].path, "/");
    EXPECT_EQ(log[2].method, "POST");
    EXPECT_EQ(log[2].path, "/goform/formLogin");
    const ProtocolSecrets secrets = ReadProtocolSecrets(kRegistryRoot);
    // The expected login comes from the same helpers and stored key, so this test checks how the
    // parts are put together and sent, not the scrambling itself.
    const QString login = ScrambledLogin("a&b", "p#%w d", secrets.loginKey);
    const QString escaped = UrlEscape(login, true, 250);
    // Turning the UTF-8 bytes back through Latin-1 gives one character per byte, so a character
    // such as é is compared as two.
    EXPECT_EQ(log[2].body,
        QString::fromLatin1(("f_CookieValue=" + cookie + "&f_LOGIN=" + escaped).toUtf8()));
    const auto built = connections.Built();
    ASSERT_EQ(built.size(), 2u);
    EXPECT_EQ(built[0].model, 1111);
    EXPECT_EQ(built[1].model, 11);
    // The connection gets the scrambled login unescaped, unlike the POST body above.
    EXPECT_EQ(built[1].plan.credentials, "#10#" + login);
    EXPECT_EQ(server.ModelCode(), 11);
}

TEST_F(XServerIntegration, WebPortCookieLoginAnswers)
{
    struct Case {
        const char* reply;
        bool audio;
        const char* error; // none: connected
        QStringList posts;
    };
    SetCameraNumber("ip_device", 32);
    // The reply to wv_init decides the outcome. "INVALID user" contains "VALID", so a plain search
    // for the latter would wrongly accept it. A reply with neither word is reported as a wrong
    // address or port, and camera.audio adds one more POST after wv_start.
    for (const Case& c :
        std::vector<Case> {
            {"INVALID user", false, "Invalid login", {"/goform/formLogin", "/goform/wv_init"}},
            {"VALID", false, nullptr, {"/goform/formLogin", "/goform/wv_init", "/goform/wv_start"}},
            {"VALID", true, nullptr,
                {"/goform/formLogin", "/goform/wv_init", "/goform/wv_start",
                    "/goform/wv_set_audio"}},
            {"what", false, "Invalid address/port", {"/goform/formLogin", "/goform/wv_init"}}}) {
        SCOPED_TRACE(c.reply);
        camera.errors.clear();
        camera.audio = c.audio;
        connections.built.clear();
        StartCamera({"--wv-init", c.reply});
        CXServer server(Services());
        server.Connect();
        QStringList posts;
        // Read after Connect, because the registry keeps its value from one case to the next and
        // the bodies must carry the cookie of this run.
        const QString cookie = Cookie();
        for (const Logged& entry : Log()) {
            if (entry.method != "POST")
                continue;
            posts << entry.path;
            if (entry.path == "/goform/wv_start") {
                EXPECT_EQ(entry.body, "cookie=" + cookie);
            }
            if (entry.path == "/goform/wv_set_audio") {
                EXPECT_EQ(entry.body, "cookie=" + cookie + "&audio_on_off=1");
            }
            if (entry.path == "/goform/wv_init") {
                EXPECT_TRUE(entry.body.startsWith("name=14&pwd="));
            }
        }
        // Comparing the whole list checks the order, and that a refused login is not followed by
        // wv_start. It also catches a missing POST, which the body checks in the loop would pass
        // over.
        EXPECT_EQ(posts, c.posts);
        if (c.error) {
            ASSERT_EQ(camera.Errors().size(), 1u);
            EXPECT_EQ(camera.Errors()[0], (std::pair<zk::HRESULT, QString>(zk::E_FAIL, c.error)));
            EXPECT_TRUE(connections.Built().empty());
        } else {
            EXPECT_TRUE(camera.Errors().empty());
            ASSERT_EQ(connections.Built().size(), 1u);
            EXPECT_EQ(connections.Built()[0].session, cookie);
        }
    }
}

TEST_F(XServerIntegration, UserIdPageAndSessionLogin)
{
    SetCameraNumber("ip_device", 143);
    SetCameraText("ip_path", "/live/{UID}/v");
    // The digits after "UID=" up to the "&" replace {UID} in the configured path, giving
    // /live/4711/v.
    StartCamera({"--uid-reply", "x UID=4711&y"});
    {
        CXServer server(Services());
        server.Connect();
        ASSERT_EQ(connections.Built().size(), 1u);
        EXPECT_EQ(connections.Built()[0].plan.path, "/live/4711/v");
        EXPECT_EQ(Log().at(0).path, "/cgi-bin/getuid?PAGE=12345&FILE=indexnw.html");
    }
    StartCamera({"--uid-reply", "no number here"});
    {
        CXServer server(Services());
        server.Connect();
        ASSERT_EQ(camera.Errors().size(), 1u);
        EXPECT_EQ(camera.Errors()[0].second, "Check port,user,password");
        // Still the one connection from the first block: a reply without a number builds none.
        EXPECT_EQ(connections.Built().size(), 1u);
    }
    camera.errors.clear();
    SetCameraNumber("ip_device", 172);
    // The session text is taken up to the semicolon, so "Session-ID=9f3a" goes into the later
    // paths as it stands.
    StartCamera({"--session-reply", "ok Session-ID=9f3a;rest"});
    {
        CXServer server(Services());
        server.Connect();
        EXPECT_TRUE(camera.Errors().empty());
        const auto log = Log();
        ASSERT_GE(log.size(), 3u);
        // Here the credentials are query values, so & must become %26, # %23, % %25 and the space
        // %20; a bare & would cut the user name short.
        EXPECT_EQ(log[0].path, "/Login.cgi?Username=a%26b&Password=p%23%25w%20d&Applet=1");
        EXPECT_EQ(log[1].path, "/Getdeviceinfo.cgi?Cookie=Session-ID=9f3a&RES=0&QUA=0&CH=0");
        ASSERT_EQ(connections.Built().size(), 2u);
        EXPECT_EQ(connections.Built()[1].plan.path, "/Getvideo.cgi?Cookie=Session-ID=9f3a");
    }
    StartCamera({"--session-reply", "denied"});
    CXServer server(Services());
    server.Connect();
    ASSERT_EQ(camera.Errors().size(), 1u);
    EXPECT_EQ(camera.Errors()[0].second, "Check port,user,password");
}

TEST_F(XServerIntegration, CredentialsArriveEncodedAndNeverInTheLogs)
{
    SetCameraNumber("ip_device", 0);
    SetCameraText("ip_path", "/snap?u={id}&p={pw}");
    StartCamera();
    auto handOff = std::make_shared<CountingJpegHandOff>();
    XServerServices s = Services();
    s.handOff = handOff;
    CXServer server(s);
    server.Connect();
    EXPECT_TRUE(server.OnIdle(1));
    // Connect and one OnIdle together deliver one picture with a single request, so no separate
    // probe precedes it for this device.
    EXPECT_EQ(handOff->Count(), 1u);
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/snap?u=a%26b&p=p%23%25w%20d");
    // Nothing the program wrote under its data root holds the password.
    QDirIterator files(root.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        // Skips the places where the password is expected: the test's own config, the peer's
        // request log and the stored settings.
        if (path == logPath || path == configPath || path.endsWith(".db")
            || path.contains("registry"))
            continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains("p#%w d")) << path.toStdString();
    }
}

// ffmpeg keeps replacing one JPEG file at 5 pictures per second; Python's
// static file server serves it.
TEST_F(XServerIntegration, RealSnapshotServerGivesTheConfiguredRate)
{
    const QString dir = root.file("www");
    ASSERT_TRUE(QDir().mkpath(dir));
    // -re paces the source at its own 5 frames a second instead of as fast as possible. -update 1
    // overwrites the same file, and -atomic_writing puts each picture in place whole, so the web
    // server does not read a partial JPEG.
    PeerProcess ffmpeg("ffmpeg",
        {"-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
            "testsrc=size=320x240:rate=5", "-f", "image2", "-update", "1", "-atomic_writing", "1",
            "-q:v", "5", dir + "/snap.jpg"},
        PeerProcess::Ready::Started);
    ASSERT_TRUE(ffmpeg.start()) << ffmpeg.error().toStdString();
    // A started ffmpeg has not necessarily written anything yet, and a request before the first
    // picture would find no file.
    ASSERT_TRUE(WaitUntil([&] { return QFile::exists(dir + "/snap.jpg"); }, 10000));
    PeerProcess web(
        "python3", {"-m", "http.server", "--bind", "127.0.0.1", "--directory", dir, "{port}"});
    ASSERT_TRUE(web.start()) << web.error().toStdString();
    SetCameraNumber("ip_port", web.port());
    SetCameraNumber("ip_device", 0);
    SetCameraText("ip_path", "/snap.jpg");
    // One picture per 200 ms, counted in units of 100 ns, which matches the 15 pictures expected
    // in 3 seconds below.
    camera.interval = 2000000;

    auto handOff = std::make_shared<RecordingHandOff>(zk::SystemClock());
    // Filled by hand because Services() needs the fake camera, which this test does not start.
    XServerServices s;
    s.camera = &camera;
    s.factory = &factory;
    s.handOff = handOff;
    auto server = std::make_shared<CXServer>(s);
    // The lambda holds its own shared pointer, so the server stays alive for the thread even if
    // the test returns early on a failed assertion.
    zk::WorkerThread thread("xserver", [server] { return server->RunThread(); });
    // Taken before Resume, so the 200 ms limit below covers thread start, connecting and the first
    // picture.
    const uint64_t connectMs = zk::SystemClock().NowMs();
    ASSERT_TRUE(thread.Resume());
    ASSERT_TRUE(WaitUntil([&] { return handOff->Count() >= 1; }, 5000, 1));
    // Longer than the 3000 ms window, which starts at the first picture, so the window has closed
    // before the thread is told to quit.
    QThread::msleep(3300);
    server->RequestQuit();
    ASSERT_TRUE(thread.Join(2000));
    EXPECT_TRUE(camera.Errors().empty());
    std::lock_guard lock(handOff->mutex);
    const uint64_t first = handOff->times.front();
    EXPECT_LE(first - connectMs, 200u);
    // The window includes its start but not its end: at 200 ms spacing it holds the pictures at 0,
    // 200 and so on to 2800, which is 15. The limits allow one more or one fewer for timing
    // jitter.
    const auto inWindow = std::count_if(handOff->times.begin(), handOff->times.end(),
        [&](uint64_t t) { return t >= first && t < first + 3000; });
    EXPECT_GE(inWindow, 14);
    EXPECT_LE(inWindow, 16);
}

} // namespace
