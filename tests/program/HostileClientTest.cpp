// The real program's web server against hostile and careless clients: every
// route family crossed with bad values (traversal forms, NUL, huge and
// negative numbers, unknown cameras, odd picture sizes, bad ranges, bad
// credentials), clip streams at extreme speeds, users limited to camera
// groups, and repeated failed sign-ins. After each request the program is
// alive and the answer is a proper status in time; nothing outside the data
// root is read or written.
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/FfmpegFixtures.h"
#include "tests/support/ProcessCpu.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace zk::test::hostile_client_cases {
namespace {

// A proper answer comes within this long (the head, for a stream); the
// sanitized program decodes, scales and encodes several times slower.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZK_SLOW_PROGRAM 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZK_SLOW_PROGRAM 1
#endif
#ifdef ZK_SLOW_PROGRAM
constexpr int kAnswerBoundMs = 8000;
#else
constexpr int kAnswerBoundMs = 2000;
#endif
// A stream whose encoder starts first answers once it has its first output:
// the program waits for it at most ten seconds.
constexpr int kEncoderStartBoundMs = 11000;
const QByteArray kSecret = "TOP-SECRET-OUTSIDE-THE-DATA-ROOT";

struct Answer {
    int status = 0; // 0: closed (or no head) without a status line
    bool rawH264 = false; // "/h264/": the stream itself, with no HTTP head
    qint64 headMs = 0;
    QByteArray head;
    QByteArray body; // what came within a short while after the head
};

// Sends `request` from `from` (a loopback address) and reads the head, at
// most `boundMs` waiting, then the body to its length, or what of a stream
// follows within 100 ms (up to 256 KiB).
Answer Ask(uint16_t port, const QByteArray& request, const QByteArray& from = "127.0.0.1",
    int boundMs = kAnswerBoundMs)
{
    Answer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.constData(), &local.sin_addr);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QElapsedTimer since;
    since.start();
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return answer;
    }
    (void)::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    QByteArray all;
    qint64 headEnd = -1;
    char buffer[65536];
    qint64 wanted = -1; // the whole answer's length, when the head gives it
    for (;;) {
        const qint64 left = headEnd < 0 ? boundMs - since.elapsed() : 1000 - (since.elapsed() - answer.headMs);
        if (left <= 0 || all.size() > (256 << 10) || (wanted >= 0 && all.size() >= wanted))
            break;
        if (headEnd >= 0 && wanted < 0 && since.elapsed() - answer.headMs > 100)
            break;
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        all.append(buffer, n);
        if (headEnd < 0 && all.startsWith(QByteArrayView("\0\0\0\1", 4))) {
            answer.rawH264 = true;
            answer.headMs = since.elapsed();
            break;
        }
        if (headEnd < 0 && (headEnd = all.indexOf("\r\n\r\n")) >= 0) {
            answer.headMs = since.elapsed();
            const qsizetype at = all.left(headEnd).toLower().indexOf("\r\ncontent-length:");
            if (at >= 0)
                wanted = headEnd + 4 + all.mid(at + 17, all.indexOf("\r\n", at + 17) - at - 17).trimmed().toLongLong();
        }
    }
    ::close(fd);
    if (headEnd < 0 || !all.startsWith("HTTP/1.1 "))
        return answer;
    answer.head = all.left(headEnd + 4);
    answer.body = all.mid(headEnd + 4);
    answer.status = all.mid(9, 3).toInt();
    return answer;
}

QByteArray Get(const QByteArray& path, const QByteArray& extraHeaders = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

QByteArray BasicAuth(const QByteArray& credentials)
{
    return "Authorization: Basic " + credentials.toBase64() + "\r\n";
}

// Sends each request on a connection of its own and shuts the sending side
// at once, as a client that has nothing more to say, then reads nothing; the
// connections are closed, unread (reset), with the object.
class HalfClosedClients {
public:
    HalfClosedClients(uint16_t port, const std::vector<QByteArray>& requests)
    {
        sockaddr_in remote {};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const QByteArray& request : requests) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
            // A small window that nothing reads: the stream soon waits for room.
            const int window = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
                continue;
            (void)::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
        }
    }
    ~HalfClosedClients()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    HalfClosedClients(const HalfClosedClients&) = delete;
    HalfClosedClients& operator=(const HalfClosedClients&) = delete;

private:
    std::vector<int> m_fds;
};

class ProgramHostileClientIntegration : public ProgramFixture {
protected:
    // A two-second Motion JPEG AVI clip of `camera` in its New folder.
    bool AddClip(const QString& camera)
    {
        const QString folder = m_root.file(QStringLiteral("New/") + camera);
        QDir().mkpath(folder);
        const QString made = m_root.file(QStringLiteral("clip.avi"));
        const QStringList args = {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("testsrc=size=320x240:rate=10:duration=2"), QStringLiteral("-c:v"),
            QStringLiteral("mjpeg"), made};
        const bool ok = MakeFfmpegFixture(args, [&] {
            QProcess ffmpeg;
            ffmpeg.start(QStringLiteral("ffmpeg"), args);
            return ffmpeg.waitForFinished(60000) && ffmpeg.exitCode() == 0;
        });
        return ok && QFile::copy(made, folder + u'/' + camera + QStringLiteral(".1.avi"));
    }
    // JPEGs of odd sizes in the web root, "odd-<w>x<h>.jpg".
    void AddOddPictures(const std::vector<QSize>& sizes)
    {
        QDir().mkpath(m_root.file(QStringLiteral("www")));
        for (const QSize& size : sizes) {
            QImage picture(size, QImage::Format_RGB32);
            picture.fill(qRgb(200, 60, 30));
            picture.save(m_root.file(QStringLiteral("www/odd-%1x%2.jpg").arg(size.width()).arg(size.height())), "JPG");
        }
    }
    void AddUser(const QString& name, const QString& password, bool admin, std::optional<QString> groups,
        int iterations = 1000)
    {
        const QString key = QStringLiteral("server\\users\\") + name;
        SetRegString(kRegistryRoot, key, HashPassword(password, iterations), QStringLiteral("password"));
        SetRegDword(kRegistryRoot, key, QStringLiteral("admin"), admin ? 1 : 0);
        SetRegDword(kRegistryRoot, key, QStringLiteral("usegroups"), groups ? 1 : 0);
        if (groups)
            SetRegString(kRegistryRoot, key, *groups, QStringLiteral("selgroups"));
    }
    bool Alive() const { return m_program && m_program->state() == QProcess::Running; }
};

TEST_F(ProgramHostileClientIntegration, EveryRouteAnswersBadValuesAndTheProgramLives)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    ASSERT_TRUE(AddClip(QStringLiteral("cam")));
    const std::vector<QSize> oddSizes = {{1, 1}, {2, 2}, {15, 9}, {120, 90}, {121, 91}, {1, 300}, {300, 1},
        {4095, 2}};
    AddOddPictures(oddSizes);
    // A secret beside the data root, and the way up to it from the web root.
    QTemporaryDir outside(QDir::tempPath() + QStringLiteral("/zk-outside-XXXXXX"));
    ASSERT_TRUE(outside.isValid());
    QFile secret(outside.filePath(QStringLiteral("secret.txt")));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write(kSecret);
    secret.close();
    const QByteArray up = QDir(m_root.file(QStringLiteral("www"))).relativeFilePath(secret.fileName()).toUtf8();
    const QDateTime secretTime = QFileInfo(secret).lastModified();
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    ASSERT_FALSE(ServedPicture(QStringLiteral("cam")).isNull());

    struct Family {
        QByteArray path;
        bool encoderStarts; // its answer waits for a live encoder's first output
    };
    const Family families[] = {{"/", false}, {"/jpegpush.htm", false}, {"/clips/", false},
        {"/clips/cam/cam.1.avi", false}, {"/stored/", false}, {"/file/clips/cam/cam.1.avi", false},
        {"/thumbs/cam/cam.1.avi", false}, {"/image/cam.jpg", false}, {"/mjpg/cam", false}, {"/video/cam", false},
        {"/video/cam/2", true}, {"/h264/cam", true}, {"/h264/cam/live.m3u8", true}, {"/h264/cam/1.ts", true},
        {"/audio/cam", false}, {"/cam/cam/pos=9", false}, {"/applet/x", false}, {"/admin", false}};
    const QByteArray mutations[] = {"", "/../../" + up, "/%2e%2e/%2e%2e/" + up, "/..%2f..%2f..%2f" + up,
        "/%252e%252e%252f%252e%252e%252f" + up, "\\..\\..\\" + up, "/....//....//etc/passwd", "%00.jpg",
        QByteArray("/a\0b", 4), "?speed=2147483647", "?speed=-2147483648&mode=jpeg", "?pos=-1&time=-2147483648",
        "?w=2147483647&h=2147483647&s=-5&q=999999", "?w=1&h=1&days=-1", "?pos=99999999999999999999"};
    struct Request {
        QByteArray path;
        QByteArray headers;
        int boundMs = kAnswerBoundMs;
    };
    std::vector<Request> requests;
    for (const Family& family : families) {
        // A live encoder's route names its camera and ignores the rest (a
        // mutated HLS name is the raw stream's): its answers cost an
        // encoder's start each, so two forms of it do.
        const int bound = family.encoderStarts ? kEncoderStartBoundMs : kAnswerBoundMs;
        for (const QByteArray& mutation : mutations) {
            if (!family.encoderStarts || mutation.isEmpty() || mutation.startsWith("?w="))
                requests.push_back({family.path + mutation, {}, bound});
        }
        // The same route for a camera that does not exist.
        QByteArray unknown = family.path;
        unknown.replace("/cam", "/nosuchcam");
        requests.push_back({unknown, {}});
    }
    for (const char* range : {"bytes=0-99999999999999999999", "bytes=100-50", "bytes=-0", "bytes=abc",
             "bytes=99999999999-", "bytes=-", "bytes=0-0,-1,5-"}) {
        for (const char* path : {"/clips/cam/cam.1.avi", "/odd-120x90.jpg"})
            requests.push_back({path, QByteArray("Range: ") + range + "\r\n"});
    }
    for (const QByteArray& credentials :
        {QByteArray("Authorization: Basic !!!!\r\n"), BasicAuth("nosuch:x"), BasicAuth(":"),
            BasicAuth("a\\b:c"), QByteArray("Authorization: Digest x\r\n"),
            "X-Long: " + QByteArray(60000, 'x') + "\r\n"})
        requests.push_back({"/clips/", credentials});
    for (const QSize& size : oddSizes) {
        const QByteArray name = "/odd-" + QByteArray::number(size.width()) + 'x' + QByteArray::number(size.height())
            + ".jpg";
        for (const char* query : {"", "?mode=jpeg", "?w=7&h=3", "?speed=0", "?s=1"})
            requests.push_back({"/file" + name + query, {}});
    }

    const std::set<int> proper = {200, 206, 302, 304, 400, 401, 403, 404, 416, 429, 501, 503};
    for (const Request& request : requests) {
        const std::string shown = QString::fromLatin1(request.path.left(120)).toStdString() + " "
            + request.headers.left(40).trimmed().toStdString();
        const Answer answer = Ask(WebPort(), Get(request.path, request.headers), "127.0.0.1", request.boundMs);
        // "/admin" closes on a user who is not an admin without a word.
        const bool silentAdmin = request.path.startsWith("/admin") && answer.status == 0;
        const bool rawStream = request.path.startsWith("/h264/") && answer.rawH264;
        if (!silentAdmin && !rawStream) {
            EXPECT_TRUE(proper.count(answer.status)) << shown << ": " << answer.head.left(80).constData();
            EXPECT_LE(answer.headMs, request.boundMs) << shown;
        }
        EXPECT_FALSE(answer.body.contains(kSecret)) << shown;
        EXPECT_FALSE(answer.body.contains("root:x:0:0")) << shown;
        ASSERT_TRUE(Alive()) << "the program ended after " << shown;
    }

    // The answers a client can tell apart: not found, a redirection, ranges
    // as RFC 7233 reads them.
    struct Expected {
        QByteArray path;
        QByteArray headers;
        int status;
    };
    const Expected expected[] = {
        {"/h264/cam/999999.ts", {}, 404},
        {"/thumbs/cam/none.avi", {}, 404},
        {"/file/clips/cam/none.avi", {}, 404},
        {"/clips", {}, 302},
        {"/clips/cam/cam.1.avi", "Range: bytes=0-99999999999\r\n", 206},
        {"/clips/cam/cam.1.avi", "Range: bytes=100-50\r\n", 200},
        {"/clips/cam/cam.1.avi", "Range: bytes=99999999999-\r\n", 416},
        {"/file/odd-120x90.jpg", {}, 200},
    };
    for (const Expected& row : expected) {
        const Answer answer = Ask(WebPort(), Get(row.path, row.headers));
        EXPECT_EQ(answer.status, row.status) << row.path.constData() << ' ' << row.headers.constData();
    }
    EXPECT_TRUE(Ask(WebPort(), Get("/clips")).head.contains("Location: http://127.0.0.1/clips/\r\n"));

    // Nothing beside the data root was touched.
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList {QStringLiteral("secret.txt")});
    EXPECT_EQ(QFileInfo(secret).lastModified(), secretTime);
    const ProgramResult result = Terminate(30000);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

TEST_F(ProgramHostileClientIntegration, ExtremeClipSpeedsDoNotSpin)
{
    ASSERT_TRUE(AddClip(QStringLiteral("cam")));
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    // Two clients hold clip streams at the fastest speeds either way.
    std::vector<std::unique_ptr<QProcess>> clients;
    for (const char* speed : {"2147483647", "-2147483648"}) {
        auto curl = std::make_unique<QProcess>();
        curl->start(QStringLiteral("curl"),
            {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("--max-time"),
                QStringLiteral("8"),
                Url(QStringLiteral("/file/clips/cam/cam.1.avi?mode=jpeg&speed=%1").arg(QLatin1String(speed)))});
        clients.push_back(std::move(curl));
    }
    QThread::msleep(1500);
    const qint64 pid = Program()->processId();
    const double before = ProcessCpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    QThread::msleep(3000);
    const double used = ProcessCpuSeconds(pid) - before;
    const double seconds = double(wall.elapsed()) / 1000;
    // Spinning, each stream took a core (6 s in these 3 s); sleeping, the
    // two streams' JPEGs (about 60 a second each, under the sanitizers and
    // beside the other tests) stay well under one.
    EXPECT_LT(used, 1.0 * seconds) << used << " s of processor time in " << seconds << " s";
    for (auto& client : clients)
        client->waitForFinished(10000);
    EXPECT_TRUE(Alive());
    const ProgramResult result = Terminate(30000);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

TEST_F(ProgramHostileClientIntegration, GroupsGuardEveryRouteOfTheirCameras)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("front")));
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("yard")));
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\front"), QStringLiteral("front"), QStringLiteral("group"));
    ASSERT_TRUE(AddClip(QStringLiteral("front")));
    ASSERT_TRUE(AddClip(QStringLiteral("yard")));
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("authenticate"), 1);
    AddUser(QStringLiteral("guest"), QStringLiteral("pw"), false, QStringLiteral(";front;"));
    AddUser(QStringLiteral("nogroup"), QStringLiteral("pw"), false, QString());
    AddUser(QStringLiteral("boss"), QStringLiteral("pw"), true, std::nullopt);
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    const QByteArray guest = BasicAuth("guest:pw");
    const QByteArray nogroup = BasicAuth("nogroup:pw");
    const QByteArray boss = BasicAuth("boss:pw");
    ASSERT_TRUE(WaitUntil([&] { return Ask(WebPort(), Get("/image/front.jpg", boss)).status == 200; }, 40000));
    ASSERT_TRUE(WaitUntil([&] { return Ask(WebPort(), Get("/image/yard.jpg", boss)).status == 200; }, 40000));
    struct Row {
        QByteArray path;
        QByteArray user;
        int status;
    };
    const Row rows[] = {
        {"/image/front.jpg", guest, 200},
        {"/clips/front/front.1.avi", guest, 200},
        {"/file/clips/front/front.1.avi?time=0", guest, 200},
        {"/thumbs/front/front.1.avi", guest, 200},
        {"/image/yard.jpg", guest, 503},
        {"/mjpg/yard", guest, 503},
        {"/h264/yard/live.m3u8", guest, 503},
        {"/clips/yard/yard.1.avi", guest, 403},
        {"/clips/yard/", guest, 403},
        {"/file/clips/yard/yard.1.avi?time=0", guest, 403},
        {"/thumbs/yard/yard.1.avi", guest, 403},
        // Groups on with none chosen: no camera.
        {"/image/front.jpg", nogroup, 503},
        {"/clips/front/front.1.avi", nogroup, 403},
        {"/thumbs/front/front.1.avi", nogroup, 403},
        // Writes through /cam/ take an admin user; snapshots one a second.
        {"/cam/front/hello", guest, 403},
        {"/cam/front/pos=100", guest, 403},
        {"/cam/front/pos=100", boss, 200},
        {"/cam/front/pos=100", boss, 429},
        {"/clips/yard/yard.1.avi", boss, 200},
    };
    for (const Row& row : rows) {
        const Answer answer = Ask(WebPort(), Get(row.path, row.user));
        EXPECT_EQ(answer.status, row.status) << row.path.constData() << ' ' << row.user.constData();
        if (row.status != 200)
            EXPECT_FALSE(answer.body.startsWith("RIFF")) << row.path.constData();
    }
    const Answer listing = Ask(WebPort(), Get("/clips/", guest));
    EXPECT_TRUE(listing.body.contains("href=\"/clips/front\"")) << listing.body.constData();
    EXPECT_FALSE(listing.body.contains("/clips/yard")) << listing.body.constData();
    const ProgramResult result = Terminate(30000);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

TEST_F(ProgramHostileClientIntegration, SignInsCostTheSameAndRepeatedFailuresWait)
{
    SetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("authenticate"), 1);
    // Enough rounds that the key derivation, not the request, is what a
    // check costs.
    AddUser(QStringLiteral("anna"), QStringLiteral("good"), false, std::nullopt, 100000);
    QDir().mkpath(m_root.file(QStringLiteral("www")));
    QFile page(m_root.file(QStringLiteral("www/a.txt")));
    ASSERT_TRUE(page.open(QIODevice::WriteOnly));
    page.write("hello");
    page.close();
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    // The first check of the stored hash tells the program what a check costs.
    EXPECT_EQ(Ask(WebPort(), Get("/a.txt", BasicAuth("anna:good")), "127.0.0.9", 10000).status, 200);
    // Wrong passwords and unknown users in turn, each from an address of its
    // own (under the five free failures), so a busy moment of the machine
    // falls on both alike.
    std::vector<qint64> wrong;
    std::vector<qint64> unknown;
    for (int i = 1; i <= 7; ++i) {
        const QByteArray index = QByteArray::number(i);
        for (auto [kind, credentials, times] : {std::tuple {"127.0.1.", QByteArray("anna:bad"), &wrong},
                 std::tuple {"127.0.2.", QByteArray("nobody:bad"), &unknown}}) {
            const Answer answer = Ask(WebPort(), Get("/a.txt", BasicAuth(credentials)), kind + index, 10000);
            EXPECT_EQ(answer.status, 401) << credentials.constData();
            times->push_back(answer.headMs);
        }
    }
    std::sort(wrong.begin(), wrong.end());
    std::sort(unknown.begin(), unknown.end());
    EXPECT_GE(wrong[3], 5) << "a wrong password took " << wrong[3] << " ms";
    EXPECT_GE(unknown[3] * 2, wrong[3]) << "unknown user " << unknown[3] << " ms, wrong password " << wrong[3]
                                        << " ms";

    // Failures from one address: after five, the address waits a second;
    // its next connection is held unread until then, while another address
    // signs in at once.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Ask(WebPort(), Get("/a.txt", BasicAuth("anna:bad")), "127.0.0.7", 10000).status, 401);
    Answer held;
    std::thread waiting([&] { held = Ask(WebPort(), Get("/a.txt", BasicAuth("anna:good")), "127.0.0.7", 10000); });
    QThread::msleep(100);
    const Answer other = Ask(WebPort(), Get("/a.txt", BasicAuth("anna:good")), "127.0.0.8", 10000);
    waiting.join();
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(held.status, 200);
    EXPECT_GE(held.headMs, 700) << "the held sign-in was answered after " << held.headMs << " ms";
    const ProgramResult result = Terminate(30000);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
    EXPECT_EQ(result.errorOutput.count(QStringLiteral("Repeated failed logins from 127.0.0.7")), 1)
        << result.errorOutput.toStdString();
}


TEST_F(ProgramHostileClientIntegration, HalfClosedStreamRequestsEndWithTheirClients)
{
    // The open-file limit a service manager gives by default: streams that
    // outlived their clients would soon leave no room for anyone.
    constexpr rlim_t kServiceFileLimit = 1024;
    constexpr int kBatches = 10;
    constexpr int kPerBatch = 30;
    // Threads and descriptors that come and go with the program's own work.
    constexpr int kSlack = 8;
    // Pictures large enough that a part leaves in pieces.
    MjpegCameraOptions large;
    large.size = QSize(1280, 720);
    PeerProcess* camera = StartMjpegCamera(large);
    ASSERT_NE(camera, nullptr);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
    m_childSetup = [] {
        const rlimit files {kServiceFileLimit, kServiceFileLimit};
        ::setrlimit(RLIMIT_NOFILE, &files);
    };
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    ASSERT_TRUE(WaitUntil([this] { return Fetch(QStringLiteral("/image/cam.jpg")).status == 200; }, 60000, 1000));
    // The connection threads that wait for the next connection, and the
    // store connections kept for them (a few, shared), are there before the
    // count: a batch like the ones counted comes first.
    std::vector<std::thread> warming;
    for (int i = 0; i < kPerBatch; ++i)
        warming.emplace_back([this] { Ask(WebPort(), Get("/image/cam.jpg")); });
    for (std::thread& thread : warming)
        thread.join();
    {
        std::vector<QByteArray> requests;
        for (int i = 0; i < kPerBatch; ++i)
            requests.push_back(Get(i % 2 ? "/mjpg/cam" : "/video/cam"));
        HalfClosedClients clients(WebPort(), requests);
        QThread::msleep(1000);
    }
    const qint64 pid = Program()->processId();
    const int threadsBefore = ProcEntries(pid, "task");
    const int descriptorsBefore = ProcEntries(pid, "fd");

    int threadsMost = threadsBefore;
    int descriptorsMost = descriptorsBefore;
    for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<QByteArray> requests;
        for (int i = 0; i < kPerBatch; ++i)
            requests.push_back(Get(i % 2 ? "/mjpg/cam" : "/video/cam"));
        {
            HalfClosedClients clients(WebPort(), requests);
            // The clients go a second after their requests, as the streams run.
            QThread::msleep(1000);
            threadsMost = std::max(threadsMost, ProcEntries(pid, "task"));
            descriptorsMost = std::max(descriptorsMost, ProcEntries(pid, "fd"));
            EXPECT_EQ(Ask(WebPort(), Get("/image/cam.jpg")).status, 200) << "during batch " << batch;
        }
        EXPECT_EQ(Ask(WebPort(), Get("/image/cam.jpg")).status, 200) << "after batch " << batch;
        ASSERT_TRUE(Alive());
    }
    int threadsAfter = 0;
    int descriptorsAfter = 0;
    const bool settled = WaitUntil(
        [&] {
            threadsAfter = ProcEntries(pid, "task");
            descriptorsAfter = ProcEntries(pid, "fd");
            return threadsAfter <= threadsBefore + kSlack
                && descriptorsAfter <= descriptorsBefore + kDescriptorsKeptForNextConnections;
        },
        10000);
    std::cout << "threads " << threadsBefore << " before, at most " << threadsMost << " during, "
              << threadsAfter << " after; descriptors " << descriptorsBefore << " before, at most "
              << descriptorsMost << " during, " << descriptorsAfter << " after\n";
    EXPECT_TRUE(settled) << "threads " << threadsAfter << " (" << threadsBefore << " before), descriptors "
                         << descriptorsAfter << " (" << descriptorsBefore << " before)";
    EXPECT_EQ(Ask(WebPort(), Get("/image/cam.jpg")).status, 200);
    const ProgramResult result = Terminate(30000);
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::hostile_client_cases
