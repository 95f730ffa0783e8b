/*
 * Runs the web server inside the test process on real loopback sockets and checks what clients
 * receive, what is logged and which resources are used. A case first arranges registry values,
 * files and fixture members, then calls StartServer, which builds the environment from them at
 * that moment. It then talks to the server through raw clients, curl or a Python script. Cases
 * about time limits hand in a test clock and advance it themselves. A derived fixture adds a local
 * HTTP server that stands for the external address service.
 */
#include "remote/WebServer.h"

#include "app/RegistryHelpers.h"
#include "platform/fd/FileLimit.h"
#include "platform/fd/UniqueFd.h"
#include "tests/peers/PeerProcess.h"
#include "tests/remote/LoopbackClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace zk::web;
using zk::test::WaitUntil;

const QString kServer = QStringLiteral("server");

using RawClient = zk::test::LoopbackClient;
using zk::test::AnswerBody;

// Keeps the closing blank line, so that even the last header can be matched with its line end. An
// answer without one is returned whole.
QByteArray Head(const QByteArray& answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? answer : answer.left(end + 4);
}

// Prepares the web root and a free port but starts nothing, so that a case can still change
// m_clock, m_bindFault, m_maxConnections or the registry. Changes to those members after
// StartServer do not reach the server that is running.
class WebServerIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        QDir().mkpath(m_data.file(QStringLiteral("www")));
        m_port = zk::test::FreeLoopbackPort();
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), zk::DWORD(m_port));
        // Without this the server would look up its external address; the cases about that lookup
        // switch it on again.
        SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 0);
    }
    void TearDown() override
    {
        if (m_server)
            m_server->Stop();
        m_server.reset();
        // Connections go on after the server object is gone, and they use the flag, the clock and
        // the log below, so they must end before the fixture does.
        WaitForConnectionsToEnd(5000);
    }

    WebServerEnvironment Environment()
    {
        WebServerEnvironment environment;
        environment.registryRoot = kRegistryRoot;
        environment.dataRoot = m_data.path();
        environment.running = &m_running;
        environment.port = &m_appPort;
        environment.clock = m_clock;
        environment.log = [this](const QString& text, int level) {
            std::lock_guard lock(m_logMutex);
            // A line is kept as its level, a space and its text, such as "0 Started on port
            // 20001", which is the form the cases compare.
            m_log << QStringLiteral("%1 %2").arg(level).arg(text);
        };
        environment.bindFault = m_bindFault;
        environment.maxConnections = m_maxConnections;
        return environment;
    }
    // Start returns before the port is open, so this waits up to five seconds for it. The result
    // has to be checked: false means that nothing listens.
    bool StartServer()
    {
        m_server = std::make_unique<CWebServerControl>(Environment());
        m_server->Start();
        return WaitUntil([this] { return m_server->IsListening(); }, 5000);
    }
    // Returns a copy made under the lock, since the server's threads may add lines at the same
    // time.
    QStringList Log()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }
    // Writes a file below the web root and returns its full path. The file is closed on return, so
    // a request made next sees all its bytes.
    QString WriteFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_data.file(QStringLiteral("www/") + name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // One request on a connection of its own; the server must be running, as its current port is
    // asked each time.
    QByteArray Ask(const QByteArray& request)
    {
        RawClient client(m_server->ListeningPort());
        EXPECT_TRUE(client.Connected());
        client.Send(request);
        return client.Read();
    }

    zk::test::TempDataRoot m_data;
    uint16_t m_port = 0;
    // Stands for the program's running flag; setting it to false tells the connections that the
    // program is ending.
    std::atomic<bool> m_running {true};
    std::atomic<int> m_appPort {80};
    // A case may put a local test clock here, and must then stop the server before that clock
    // goes.
    zk::Clock* m_clock = &zk::SystemClock();
    // Given a port, returns the error its bind should appear to fail with, or 0 to let the real
    // bind happen. Left empty, nothing is faked.
    std::function<int(int)> m_bindFault;
    int m_maxConnections = kMaxConnections;
    std::unique_ptr<CWebServerControl> m_server;
    std::mutex m_logMutex;
    QStringList m_log;
};

TEST_F(WebServerIntegration, RawConformanceTable)
{
    // The alphabet over and over, so the byte at offset i is 'a' + i % 26 and a wrong range shows
    // in the text.
    QByteArray thousand(1000, '\0');
    for (int i = 0; i < 1000; ++i)
        thousand[i] = char('a' + i % 26);
    const QString f = WriteFile(QStringLiteral("f.txt"), thousand);
    // Access and modification time, both at the start of 2020 in UTC, so that date checks have a
    // fixed value to compare with.
    const timeval times[2] = {{1577836800, 0}, {1577836800, 0}};
    ::utimes(QFile::encodeName(f).constData(), times);
    WriteFile(QStringLiteral("a b.txt"), "spaced");
    WriteFile(QStringLiteral("x.ts"), "ts");
    ASSERT_TRUE(StartServer());
    // The server has replaced the initial 80 with the port it really took.
    EXPECT_EQ(m_appPort.load(), m_port);

    QProcess script;
    // Errors are merged into the output, so that a failing script explains itself in the assertion
    // message.
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("python3"),
        {zk::test::SourcePath(QStringLiteral("tests/remote/web_conformance.py")), QString::number(m_server->ListeningPort())});
    ASSERT_TRUE(script.waitForFinished(60000));
    const QByteArray output = script.readAll();
    EXPECT_EQ(script.exitCode(), 0) << output.constData();
}

TEST_F(WebServerIntegration, OneRequestPerConnectionAndSplitHeads)
{
    WriteFile(QStringLiteral("f.txt"), QByteArray("0123456789abcdefghij"));
    ASSERT_TRUE(StartServer());
    {
        RawClient client(m_server->ListeningPort());
        // Two whole requests sent at once: the first is answered and the connection closed, and
        // the second gets nothing.
        client.Send("GET /f.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /f.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        bool closed = false;
        const QByteArray answer = client.Read(5000, &closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.count("HTTP/1.1 "), 1);
        EXPECT_EQ(AnswerBody(answer), "0123456789abcdefghij");
    }
    {
        RawClient client(m_server->ListeningPort());
        // The cuts fall inside "HTTP" and inside "bytes", and the pauses let each piece arrive by
        // itself, so the head has to be put together before it is parsed.
        client.Send("GET /f.txt HT");
        QThread::msleep(50);
        client.Send("TP/1.1\r\nHost: x\r\nRange: by");
        QThread::msleep(50);
        client.Send("tes=2-4\r\n\r\n");
        const QByteArray answer = client.Read();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 206 OK\r\n"));
        // Both ends of a range are included, so 2-4 gives three bytes.
        EXPECT_EQ(AnswerBody(answer), "234");
    }
    {
        RawClient client(m_server->ListeningPort());
        QByteArray head = "GET /f.txt HTTP/1.1\r\nX: ";
        // Pads the header so that the head with its four closing bytes comes to exactly 8193
        // bytes, which is refused as too long.
        head += QByteArray(8193 - 4 - head.size(), 'a') + "\r\n\r\n";
        ASSERT_EQ(head.size(), 8193);
        client.Send(head);
        const QByteArray answer = client.Read();
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 Bad Request\r\n")) << answer.left(60).constData();
    }
}

// The times the connection threads of this process were woken so far.
long ConnectionThreadWakes()
{
    long wakes = 0;
    const QString tasks = QStringLiteral("/proc/self/task");
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + u'/' + task + QStringLiteral("/comm"));
        // Threads are known by their name. One that ended since the directory was listed cannot be
        // opened and is skipped as well.
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "ReqThread")
            continue;
        QFile status(tasks + u'/' + task + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            // The label is 24 characters long. Matching from the line's start leaves out the
            // "nonvoluntary" line, which contains the same words.
            if (line.startsWith("voluntary_ctxt_switches:"))
                wakes += line.mid(24).trimmed().toLong();
        }
    }
    return wakes;
}

// A connection with nothing to do (its head half sent) sleeps until its
// socket or its time-out wakes it: its thread is not woken meanwhile.
TEST_F(WebServerIntegration, AWaitingConnectionsThreadSleeps)
{
    ASSERT_TRUE(StartServer());
    RawClient client(m_server->ListeningPort());
    client.Send("GET /f.txt HTTP/1.1\r\nHost: x\r\n");
    ASSERT_TRUE(WaitUntil([] { return ActiveConnections() == 1; }, 5000));
    QThread::msleep(100); // the head is read
    const long before = ConnectionThreadWakes();
    QThread::msleep(500);
    // A thread that polled, say, every 50 ms would wake about ten times in this half second; two
    // allow for a stray wake.
    EXPECT_LE(ConnectionThreadWakes() - before, 2);
    // The missing blank line ends the head, and the connection must wake up for it. There is no
    // f.txt here, so any status will do.
    client.Send("\r\n");
    EXPECT_TRUE(client.Read(5000).startsWith("HTTP/1.1 "));
}

TEST_F(WebServerIntegration, HeadThatNeverEndsIsClosedWithoutAnswer)
{
    zk::TestClock clock(1000);
    // Put in place before StartServer, which hands the clock to the server.
    m_clock = &clock;
    ASSERT_TRUE(StartServer());
    RawClient client(m_server->ListeningPort());
    client.Send("GET /f.txt HTTP/1.1\r\nHost: x\r\n");
    // Starts as true, so the check below passes only if Read really reports an open connection.
    bool closed = true;
    EXPECT_TRUE(client.Read(200, &closed).isEmpty());
    EXPECT_FALSE(closed);
    // The client's 200 ms of real time changed nothing; moving the test clock by the whole limit
    // ends the connection.
    clock.Advance(CWebConnection::kHeadTimeoutMs);
    EXPECT_TRUE(client.Read(3000, &closed).isEmpty());
    EXPECT_TRUE(closed);
    // The clock is local to this body, so the server is stopped here and not left to TearDown.
    m_server->Stop();
}

// Returns head and body of curl's answer. Pairs in env have the form NAME=value, are split at the
// first equals sign, and are added to the inherited environment instead of replacing it.
QByteArray Curl(const QStringList& args, const QByteArrayList& env = {})
{
    QProcess curl;
    if (!env.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QByteArray& pair : env)
            environment.insert(QString::fromUtf8(pair.left(pair.indexOf('='))), QString::fromUtf8(pair.mid(pair.indexOf('=') + 1)));
        curl.setProcessEnvironment(environment);
    }
    curl.start(QStringLiteral("curl"), QStringList {QStringLiteral("-s"), QStringLiteral("-i")} + args);
    curl.waitForFinished(30000);
    return curl.readAllStandardOutput();
}

TEST_F(WebServerIntegration, CurlTable)
{
    QByteArray data(300000, '\0');
    // The i / 1000 term shifts the pattern after each thousand bytes, so that it does not simply
    // repeat every 256 bytes and hide a misplaced block.
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 7 + i / 1000) & 0xFF);
    const QString big = WriteFile(QStringLiteral("big.bin"), data);
    QByteArray thousand(1000, 'k');
    for (int i = 0; i < 1000; ++i)
        thousand[i] = char('0' + i % 10);
    const QString small = WriteFile(QStringLiteral("k.bin"), thousand);
    // A file time of 2020-01-01 00:00:00 UTC.
    const std::time_t mtime = 1577836800;
    timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(QFile::encodeName(small).constData(), times);
    ASSERT_TRUE(StartServer());
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(m_server->ListeningPort());

    const QByteArray full = Curl({base + QStringLiteral("big.bin")});
    EXPECT_EQ(QCryptographicHash::hash(AnswerBody(full), QCryptographicHash::Sha256),
        QCryptographicHash::hash(data, QCryptographicHash::Sha256));
    EXPECT_TRUE(full.contains("Content-Length: 300000\r\n"));

    // An empty contentRange marks a row where the whole file is expected with status 200;
    // otherwise the answer must be a 206.
    struct Row {
        const char* range;
        QByteArray contentRange;
        QByteArray body;
        QString file;
    };
    // On the 1000-byte file, "-500" asks for the last 500 bytes, 500 to 999. "-2000" asks for more
    // than there is and is cut to the whole file, yet remains a 206.
    const Row rows[] = {
        {"0-99", "bytes 0-99/300000", data.left(100), QStringLiteral("big.bin")},
        {"-500", "bytes 500-999/1000", thousand.mid(500), QStringLiteral("k.bin")},
        {"-2000", "bytes 0-999/1000", thousand, QStringLiteral("k.bin")},
        // Several ranges: the whole file, with no Content-Range.
        {"0-99,200-299", "", data, QStringLiteral("big.bin")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.range);
        const QByteArray answer = Curl({QStringLiteral("-r"), QString::fromLatin1(row.range), base + row.file});
        const bool whole = row.contentRange.isEmpty();
        EXPECT_TRUE(answer.startsWith(whole ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 206 OK\r\n"));
        EXPECT_TRUE(whole ? !Head(answer).contains("Content-Range")
                          : Head(answer).contains("Content-Range: " + row.contentRange + "\r\n"))
            << Head(answer).constData();
        EXPECT_EQ(AnswerBody(answer), row.body);
    }
    // The range starts beyond the last byte, 999, so there is nothing to send.
    EXPECT_TRUE(Curl({QStringLiteral("-r"), QStringLiteral("5000-"), base + QStringLiteral("k.bin")})
                    .startsWith("HTTP/1.1 416 Range Not Satisfiable\r\n"));

    // If-Modified-Since in the three forms, before, at and after the file time,
    // also under a German locale and an Indian time zone.
    const char* forms[][3] = {
        {"Tue, 31 Dec 2019 23:59:59 GMT", "Wed, 01 Jan 2020 00:00:00 GMT", "Wed, 01 Jan 2020 00:00:01 GMT"},
        {"Tuesday, 31-Dec-19 23:59:59 GMT", "Wednesday, 01-Jan-20 00:00:00 GMT", "Wednesday, 01-Jan-20 00:00:01 GMT"},
        {"Tue Dec 31 23:59:59 2019", "Wed Jan  1 00:00:00 2020", "Wed Jan  1 00:00:01 2020"},
    };
    // Indexed like the columns above: a copy older than the file is sent again, while one from the
    // same second or later is still good.
    const QByteArray expected[] = {"HTTP/1.1 200 OK", "HTTP/1.1 304 Not Modified", "HTTP/1.1 304 Not Modified"};
    // The server (in this process) under an Indian time zone and a German
    // locale, for Qt and for the C library where the locale is installed.
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    // If the locale is not installed, this call fails and leaves the C library's locale unchanged,
    // so the case still runs.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Locale and time zone belong to the whole process, and later cases must not inherit them. The
    // guard also runs when an assertion leaves the test early.
    const auto restore = qScopeGuard([] {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::setlocale(LC_ALL, "C.UTF-8");
        QLocale::setDefault(QLocale::c());
    });
    for (const auto& form : forms) {
        for (int i = 0; i < 3; ++i) {
            const QByteArray answer = Curl({QStringLiteral("-H"),
                QStringLiteral("If-Modified-Since: ") + QString::fromLatin1(form[i]), base + QStringLiteral("k.bin")},
                {"LANG=de_DE.UTF-8", "TZ=Asia/Kolkata"});
            EXPECT_TRUE(answer.startsWith(expected[i] + "\r\n")) << form[i] << "\n" << answer.left(40).constData();
        }
    }
    // Still under the German locale and the Indian time zone, since the guard runs at the end: the
    // header must have English names and GMT.
    const QByteArray withTime = Curl({base + QStringLiteral("k.bin")});
    EXPECT_TRUE(withTime.contains("Last-Modified: Wed, 01 Jan 2020 00:00:00 GMT\r\n"));
}

TEST_F(WebServerIntegration, SparseFileBeyondFourGigabytes)
{
    const QString path = m_data.file(QStringLiteral("www/sparse.bin"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // 5 GiB in all, with the marker at 4.5 GiB; neither number fits in 32 bits, so a size or
    // offset cut to 32 bits would show.
    const int64_t size = 5368709120LL;
    const int64_t at = 4831838208LL; // 4.5 GiB
    // Only the marker is written. The file is then extended to its full size as a hole, which
    // reads as zeros and takes almost no disk space.
    ASSERT_EQ(::pwrite(fd, "marker!", 7, at), 7);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    ASSERT_TRUE(StartServer());
    const QString url = QStringLiteral("http://127.0.0.1:%1/sparse.bin").arg(m_server->ListeningPort());
    const QByteArray head = Curl({QStringLiteral("-I"), url});
    EXPECT_TRUE(head.contains("Content-Length: 5368709120\r\n")) << head.constData();
    // Begins two bytes before the marker and ends on its last byte: 4831838208 + 6 = 4831838214,
    // nine bytes together.
    const QByteArray part = Curl({QStringLiteral("-r"), QStringLiteral("4831838206-4831838214"), url});
    EXPECT_TRUE(part.contains("Content-Range: bytes 4831838206-4831838214/5368709120\r\n"));
    // The length is given because the text starts with zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(AnswerBody(part), QByteArray("\0\0marker!", 9));
}

// Holds a loopback port on every interface as another program would.
int HoldPort(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port whose next `count - 1` ports are free as well, below the ephemeral
// range, so that no outgoing connection of another test takes one of them
// while the case runs.
int FreePortRun(int count)
{
    std::mt19937 random(std::random_device {}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Gives a start from 20000 to 31999, below 32768, where Linux by default begins its
        // ephemeral ports.
        const int base = 20000 + int(random() % 12000);
        std::vector<int> held;
        // Each port is held while the next is tried; the loop ends at the first one that is busy
        // or when the run is complete.
        for (int fd; int(held.size()) < count && (fd = HoldPort(base + int(held.size()))) >= 0;)
            held.push_back(fd);
        const bool free = int(held.size()) == count;
        for (const int fd : held)
            ::close(fd);
        if (free)
            return base;
    }
    return 0;
}

TEST_F(WebServerIntegration, PortTable)
{
    m_port = uint16_t(FreePortRun(6));
    ASSERT_NE(m_port, 0);
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), zk::DWORD(m_port));
    // p taken: the next port.
    int held = HoldPort(m_port);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(m_server->ListeningPort(), m_port + 1);
    EXPECT_EQ(m_appPort.load(), m_port + 1);
    // The whole log is compared, so the order counts as well: the refused port, the connection
    // limit, then the port that was taken.
    EXPECT_EQ(Log(),
        QStringList({QStringLiteral("2 Port %1 is already in use").arg(m_port),
            QStringLiteral("0 The open-file limit %1 leaves room for %2 connections at once")
                .arg(zk::CurrentOpenFileLimit().soft)
                .arg(ConnectionCapFor(zk::CurrentOpenFileLimit().soft)),
            QStringLiteral("0 Started on port %1").arg(m_port + 1),
            QStringLiteral("0 Listening on 0.0.0.0:%1 (every interface); pages at http://%2:%1/")
                .arg(m_port + 1)
                .arg(m_server->ServerAddress())}));
    m_server->Stop();
    ::close(held);

    // All six taken: six lines and no server.
    std::vector<int> holders;
    // The server tries the configured port and the five after it; all six have to be held for it
    // to give up.
    for (int i = 0; i < 6; ++i) {
        const int fd = HoldPort(m_port + i);
        if (fd < 0)
            GTEST_SKIP() << "port " << m_port + i << " is busy";
        holders.push_back(fd);
    }
    m_log.clear();
    m_server->Start();
    // One line for each refused port. The short pause after it would let a seventh attempt show up
    // in the log.
    EXPECT_TRUE(WaitUntil([this] { return Log().size() == 6; }, 5000));
    QThread::msleep(100);
    EXPECT_EQ(Log().size(), 6);
    EXPECT_FALSE(m_server->IsListening());
    m_server->Stop();
    for (int fd : holders)
        ::close(fd);

    // A restart right after 100 requests binds the same port.
    WriteFile(QStringLiteral("s.txt"), "s");
    m_log.clear();
    m_server->Start();
    ASSERT_TRUE(WaitUntil([this] { return m_server->IsListening(); }, 5000));
    EXPECT_EQ(m_server->ListeningPort(), m_port);
    // Leaves a hundred closed connections behind, some of which may still be waiting in TCP's
    // TIME_WAIT state on this port.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(AnswerBody(Ask("GET /s.txt HTTP/1.0\r\n\r\n")), "s");
    // Called without a Stop: Start on a running server replaces it, and the port must be taken
    // again in spite of those old connections.
    m_server->Start();
    ASSERT_TRUE(WaitUntil([this] { return m_server->IsListening(); }, 5000));
    EXPECT_EQ(m_server->ListeningPort(), m_port);
}

TEST_F(WebServerIntegration, PrivilegedPortRefusedMovesTo8080)
{
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("port"), 80);
    // Refuses the low ports whatever rights the test runs with; as root a real bind to port 80
    // could succeed.
    m_bindFault = [](int port) { return port < 1024 ? EACCES : 0; };
    ASSERT_TRUE(StartServer());
    const QStringList log = Log();
    ASSERT_FALSE(log.isEmpty());
    // The system's EACCES appears in the log under its Winsock number.
    EXPECT_EQ(log.first(), "2 Listen error 10013");
    // The search goes on from 8080 over six ports. Any of them is accepted, since others on the
    // machine may hold the first ones.
    EXPECT_GE(m_server->ListeningPort(), 8080);
    EXPECT_LE(m_server->ListeningPort(), 8085);
    EXPECT_TRUE(log.contains(QStringLiteral("0 Started on port %1").arg(m_server->ListeningPort())))
        << log.join(u'\n').toStdString();
    EXPECT_TRUE(log.last().startsWith(
        QStringLiteral("0 Listening on 0.0.0.0:%1 ").arg(m_server->ListeningPort())))
        << log.last().toStdString();
}

TEST_F(WebServerIntegration, DisabledServerNeitherListensNorLooksUp)
{
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("enable"), 0);
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 1);
    // A lookup here would have to be visible, as a changed address or a log line; neither may
    // appear while the server is disabled.
    SetRegString(kRegistryRoot, kServer, QStringLiteral("http://127.0.0.1:9/ip"), QStringLiteral("checkip"));
    m_server = std::make_unique<CWebServerControl>(Environment());
    // Started directly, because StartServer would wait for a port that is never opened.
    m_server->Start();
    QThread::msleep(100);
    EXPECT_FALSE(m_server->IsListening());
    EXPECT_TRUE(Log().isEmpty());
    EXPECT_EQ(m_server->ServerAddress(), "127.0.0.1");
}

TEST_F(WebServerIntegration, DownloadSurvivesStop)
{
    WriteFile(QStringLiteral("d.bin"), QByteArray(2 << 20, 'd'));
    ASSERT_TRUE(StartServer());
    RawClient client(m_server->ListeningPort());
    client.Send("GET /d.bin HTTP/1.0\r\n\r\n");
    QThread::msleep(50); // the answer has started
    // Stop ends the listening; the connection that is already answering goes on with its 2 MiB by
    // itself.
    m_server->Stop();
    EXPECT_FALSE(m_server->IsListening());
    const QByteArray answer = client.Read();
    EXPECT_EQ(AnswerBody(answer).size(), 2 << 20);
}

// A download whose client has stopped reading still ends when the program
// stops: the connection does not sit in its send.
TEST_F(WebServerIntegration, StalledDownloadEndsWithTheProgram)
{
    // Starts as an empty file and is stretched to 256 MiB without writing data, far more than the
    // socket buffers can take, so the server's sending is sure to get stuck.
    const QString path = WriteFile(QStringLiteral("big.bin"), {});
    ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), off_t(256) << 20), 0);
    ASSERT_TRUE(StartServer());
    RawClient client(m_server->ListeningPort());
    client.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(WaitUntil([] { return ActiveConnections() == 1; }, 5000));
    // The answer flows; the client reads nothing, so the socket's buffers fill.
    ASSERT_TRUE(WaitUntil([&] { return client.Unread() >= (32 << 10); }, 5000));
    // Still there although nothing more can be sent, so the end seen below comes from the flag and
    // not from the download being done.
    EXPECT_EQ(ActiveConnections(), 1);
    m_running = false;
    const auto stopped = std::chrono::steady_clock::now();
    // The wait allows five seconds so that a failure can be told apart, but the connection must be
    // gone within one.
    EXPECT_TRUE(WaitForConnectionsToEnd(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(1000));
}

TEST_F(WebServerIntegration, ShutListeningRefusesNewConnectionsAndKeepsTheOpenOne)
{
    WriteFile(QStringLiteral("s.bin"), QByteArray(2 << 20, 's'));
    ASSERT_TRUE(StartServer());
    const int port = m_server->ListeningPort();
    RawClient client(port);
    ASSERT_TRUE(client.Connected());
    client.Send("GET /s.bin HTTP/1.0\r\n\r\n");
    QThread::msleep(50); // the answer has started
    m_server->ShutListening();
    // Only the listening socket is shut: a new connection fails while the first client, still
    // open, gets all its bytes.
    EXPECT_FALSE(RawClient(port).Connected());
    EXPECT_EQ(AnswerBody(client.Read()).size(), 2 << 20);
    m_server->Stop();
    // The Stop that follows must cope with a listener already shut, and must not open the port
    // again.
    EXPECT_FALSE(RawClient(port).Connected());
}

TEST_F(WebServerIntegration, HalfClosedClientGetsTheWholeAnswer)
{
    WriteFile(QStringLiteral("h.bin"), QByteArray(3 << 20, 'h'));
    ASSERT_TRUE(StartServer());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(m_server->ListeningPort()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // After this request the client shuts its sending side. The server then reads the end of the
    // stream, which must not be taken for a client that has gone away.
    const QByteArray request = "GET /h.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fd, request.constData(), size_t(request.size()), 0), request.size());
    ::shutdown(fd, SHUT_WR);
    QThread::msleep(100); // the close reaches the server before the client reads
    QByteArray answer;
    char buffer[65536];
    // Reads until the server closes, so a cut answer ends the loop early and shows in the size.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, n);
    ::close(fd);
    EXPECT_EQ(AnswerBody(answer).size(), 3 << 20);
}

// A client that asked with a whole GET or HEAD and sent nothing more is let go
// as soon as its answer is out; one that sent more, or announced a body, is
// drained until it closes or the drain time runs out (the clock stands still).
TEST_F(WebServerIntegration, ConnectionsLingerOnlyForClientsThatSendMore)
{
    zk::TestClock clock(1000);
    m_clock = &clock;
    WriteFile(QStringLiteral("f.txt"), QByteArray(100000, 'f'));
    ASSERT_TRUE(StartServer());
    // The last three rows linger: a second request behind the first, a body announced but not
    // sent, and a method that is not known.
    const struct {
        QByteArray request;
        QByteArray status;
        bool lingers;
    } rows[] = {
        {"GET /f.txt HTTP/1.1\r\nHost: x\r\n\r\n", "200", false},
        {"HEAD /f.txt HTTP/1.1\r\nHost: x\r\n\r\n", "200", false},
        {"GET /missing.txt HTTP/1.1\r\nHost: x\r\n\r\n", "404", false},
        {"GET /f.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /f.txt HTTP/1.1\r\nHost: x\r\n\r\n", "200", true},
        {"POST /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "501", true},
        {"BREW /f.txt HTTP/1.1\r\nHost: x\r\n\r\n", "501", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request.left(row.request.indexOf('\r')).constData());
        RawClient client(m_server->ListeningPort());
        client.Send(row.request);
        bool closed = false;
        const QByteArray answer = client.Read(5000, &closed);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + row.status)) << answer.left(40).constData();
        EXPECT_TRUE(closed); // the answer ends with the server's close either way
        if (row.lingers) {
            // The client's end is still open and the clock stands still, so a connection that has
            // not ended after 300 ms is one that drains.
            EXPECT_FALSE(WaitForConnectionsToEnd(300));
            clock.Advance(CWebConnection::kDrainMs);
        }
        // For the rows that do not linger, this has to succeed without any move of the clock.
        EXPECT_TRUE(WaitForConnectionsToEnd(5000));
    }
    m_server->Stop();
}

// At the cap, the oldest connection that has not sent its whole head (one
// that sent part of it included) is closed so that a new client is served;
// connections that are being answered are not.
TEST_F(WebServerIntegration, AtTheCapTheOldestIdleConnectionMakesRoom)
{
    m_maxConnections = 2;
    WriteFile(QStringLiteral("f.txt"), "f");
    ASSERT_TRUE(StartServer());
    RawClient oldest(m_server->ListeningPort());
    oldest.Send("GET /f.txt HTTP/1.1\r\nHost: x\r\n");
    // Waiting for the count to reach one, and then two, makes sure which connection is the older
    // before the third client arrives.
    ASSERT_TRUE(WaitUntil([] { return ActiveConnections() == 1; }, 5000));
    RawClient newer(m_server->ListeningPort());
    ASSERT_TRUE(WaitUntil([] { return ActiveConnections() == 2; }, 5000));

    RawClient client(m_server->ListeningPort());
    client.Send("GET /f.txt HTTP/1.0\r\n\r\n");
    // The third client is served although the cap is two, so one of the idle ones had to go.
    EXPECT_EQ(AnswerBody(client.Read()), "f");
    bool closed = false;
    EXPECT_TRUE(oldest.Read(3000, &closed).isEmpty());
    EXPECT_TRUE(closed);
    // The newer connection had sent nothing at all and was still kept; it can be used as if
    // nothing had happened.
    newer.Send("GET /f.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(AnswerBody(newer.Read()), "f");
}

// With every connection of the cap answering (two refused bodies drained
// while the clock stands still), a new client is answered 503 and closed,
// logged once; the listener serves again once they end.
TEST_F(WebServerIntegration, AtTheCapWithNoIdleConnectionNewOnesAreRefusedWith503)
{
    zk::TestClock clock(1000);
    m_clock = &clock;
    m_maxConnections = 2;
    WriteFile(QStringLiteral("f.txt"), "f");
    ASSERT_TRUE(StartServer());
    RawClient first(m_server->ListeningPort());
    RawClient second(m_server->ListeningPort());
    for (const RawClient* busy : {&first, &second}) {
        // The five announced bytes are never sent, so after the 501 the connection stays in its
        // drain time and keeps its place under the cap.
        busy->Send("POST /f.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
        EXPECT_TRUE(busy->Read(500).startsWith("HTTP/1.1 501"));
    }
    ASSERT_EQ(ActiveConnections(), 2);
    for (int i = 0; i < 3; ++i) {
        RawClient extra(m_server->ListeningPort());
        bool closed = false;
        // This client sends no request: the refusal comes on connecting and does not wait for a
        // head.
        const QByteArray answer = extra.Read(3000, &closed);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 Service Unavailable\r\n")) << answer.constData();
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(Log().count(QStringLiteral("1 Too many connections")), 1);
    // The refused clients are not counted, and the two draining connections were not pushed out
    // for them.
    EXPECT_EQ(ActiveConnections(), 2);
    // Ends the drain time of both connections at once, which frees their places for the request
    // below.
    clock.Advance(CWebConnection::kDrainMs);
    ASSERT_TRUE(WaitForConnectionsToEnd(5000));
    EXPECT_EQ(AnswerBody(Ask("GET /f.txt HTTP/1.0\r\n\r\n")), "f");
    m_server->Stop(); // before the test clock goes
}

// With every descriptor the process may open in use, the client waiting to be
// accepted is answered 503 through the descriptor the listener keeps spare,
// and the listener serves again once descriptors are free.
//
// The case runs in a child process whose undefined-behaviour checker leaves
// objects' dynamic types alone: to check a type it has no answer cached for,
// the checker reads the object's table through a pipe of its own, which it
// cannot make while every descriptor is taken, and it then reports any
// member call as made on an object of the wrong type. Its cache is small and
// shared by every thread, so no warm-up keeps the server's types in it.
class WebServerOutOfDescriptorsChild : public WebServerIntegration { };

TEST_F(WebServerOutOfDescriptorsChild, AClientIsAnswered503AndTheListenerGoesOn)
{
    // In a normal run this case would starve the whole test process of descriptors, so it passes
    // itself over unless it was started as a child.
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of WebServerIntegration";
    WriteFile(QStringLiteral("f.txt"), "f");
    ASSERT_TRUE(StartServer());
    ASSERT_EQ(AnswerBody(Ask("GET /f.txt HTTP/1.0\r\n\r\n")), "f");
    int highest = 0;
    // Descriptors of sockets and pipes are links to names that do not exist on disk, which QDir
    // lists only with the System filter.
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        highest = std::max(highest, name.toInt());
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto restore = qScopeGuard([&saved] { ::setrlimit(RLIMIT_NOFILE, &saved); });
    rlimit lowered = saved;
    // Lowered to just above the highest descriptor in use, so that few are needed to fill the
    // rest. Only the soft limit changes, so it can be raised again afterwards.
    lowered.rlim_cur = rlim_t(highest + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // Every descriptor below the limit taken but the one the client takes.
    std::vector<zk::UniqueFd> taken;
    // Opens until the first failure, which gives an empty handle and ends the loop.
    for (zk::UniqueFd fd; (fd = zk::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));)
        taken.push_back(std::move(fd));
    ASSERT_FALSE(taken.empty());
    // Frees exactly one descriptor, which the client's socket then takes, so that none is left for
    // the server to accept with.
    taken.pop_back();
    {
        RawClient client(m_server->ListeningPort());
        // Connecting works all the same, because the kernel completes the connection in the listen
        // queue before the server accepts it.
        ASSERT_TRUE(client.Connected());
        bool closed = false;
        const QByteArray answer = client.Read(3000, &closed);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 Service Unavailable\r\n")) << answer.constData();
        EXPECT_TRUE(closed);
    }
    // The client is closed and the fillers are given back, so the request below shows that the
    // listener has survived.
    taken.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(AnswerBody(Ask("GET /f.txt HTTP/1.0\r\n\r\n")), "f");
    EXPECT_EQ(Log().count(QStringLiteral("1 Out of open files: connections are refused")), 1);
}

TEST_F(WebServerIntegration, OutOfDescriptorsAClientIsAnswered503AndTheListenerGoesOn)
{
    const QString suppressions = m_data.file(QStringLiteral("ubsan.supp"));
    QFile file(suppressions);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("vptr:*\n");
    file.close();
    // Options already set are kept, with a colon between them and the new one.
    QString options = qEnvironmentVariable("UBSAN_OPTIONS");
    if (!options.isEmpty())
        options += QLatin1Char(':');
    options += QStringLiteral("suppressions=") + suppressions;
    QString output;
    EXPECT_EQ(zk::test::RunSelfAsChild(QStringLiteral("WebServerOutOfDescriptorsChild.*"),
                  {QStringLiteral("UBSAN_OPTIONS=") + options}, zk::test::RunAs::Self, &output),
        0)
        << output.toStdString();
    // The exit code alone would also be 0 if the child had skipped its case or found none, so the
    // output has to say that one test passed.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

// The cap leaves the reserve and three descriptors per connection within the
// limit, and is the server's own cap once the limit is large.
TEST(WebServerCap, FitsTheOpenFileLimit)
{
    for (const uint64_t limit : {uint64_t(64), uint64_t(300), uint64_t(1024), uint64_t(4096), uint64_t(20000)}) {
        SCOPED_TRACE(limit);
        const int cap = ConnectionCapFor(limit);
        // Holds even for the limit of 64: a server that starts must be able to serve at least one
        // client.
        EXPECT_GE(cap, 1);
        // The part kept free is the larger of the fixed reserve and a quarter of the limit. For
        // 20000 that is at least 5000, so at three descriptors each there can be at most 5000
        // connections. A limit within the reserve cannot meet the sum and is left out.
        if (limit > uint64_t(kDescriptorReserve))
            EXPECT_LE(uint64_t(cap) * kDescriptorsPerConnection + std::max<uint64_t>(kDescriptorReserve, limit / 4), limit);
    }
    EXPECT_EQ(ConnectionCapFor(65536), kMaxConnections);
    EXPECT_EQ(ConnectionCapFor(1u << 20), kMaxConnections);
}

// The threads serving this process's web connections now.
std::set<QString> ConnectionThreadIds()
{
    std::set<QString> ids;
    for (const QString& id : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(id));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "ReqThread")
            ids.insert(id);
    }
    return ids;
}

// A burst of requests from a few clients at once is served whole, by threads
// that served earlier connections rather than by a new thread for each.
TEST_F(WebServerIntegration, BurstsOfShortRequestsReuseTheConnectionThreads)
{
    WriteFile(QStringLiteral("f.txt"), QByteArray("0123456789abcdefghij"));
    ASSERT_TRUE(StartServer());
    constexpr int kClients = 4;
    const auto burst = [this] {
        std::atomic<int> good {0};
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            // The client number is captured by value, because the loop changes it while earlier
            // threads are still running.
            clients.emplace_back([this, c, &good] {
                for (int i = 0; i < 40; ++i) {
                    RawClient client(m_server->ListeningPort());
                    // Ranges differ by client and round, so mixed-up answers show. Client 3 in
                    // round 14 asks for bytes 3-7 and must get "34567".
                    client.Send(QByteArray("GET /f.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=") + QByteArray::number(c)
                        + "-" + QByteArray::number(c + i % 10) + "\r\n\r\n");
                    if (AnswerBody(client.Read()) == QByteArray("0123456789abcdefghij").mid(c, i % 10 + 1))
                        ++good;
                }
            });
        }
        for (std::thread& client : clients)
            client.join();
        EXPECT_EQ(good.load(), kClients * 40);
    };
    burst();
    ASSERT_TRUE(WaitForConnectionsToEnd(5000));
    // Taken once the connections have ended, so these are the threads that stayed behind idle.
    const std::set<QString> first = ConnectionThreadIds();
    EXPECT_FALSE(first.empty()); // waiting for the next connection
    EXPECT_LE(first.size(), size_t(16));
    burst();
    const std::set<QString> second = ConnectionThreadIds();
    int started = 0;
    // Counts the threads that were not there after the first burst.
    for (const QString& id : second)
        started += first.count(id) == 0 ? 1 : 0;
    // The second burst makes 160 connections; with a new thread for each, far more than four ids
    // would be new.
    EXPECT_LE(started, kClients) << "of " << second.size();
}

TEST_F(WebServerIntegration, WebRootDefaultsAndMapping)
{
    ASSERT_TRUE(StartServer());
    // No root value has been set at this point, so the default folder is used.
    EXPECT_EQ(m_server->WebRoot(), m_data.file(QStringLiteral("www")));
    m_server->Stop();
    SetRegString(kRegistryRoot, kServer, QString(), QStringLiteral("root"));
    m_server->Start();
    EXPECT_EQ(m_server->WebRoot(), m_data.file(QStringLiteral("WebPages")));
    m_server->Stop();
    // A Windows path is mapped to the folder below the data root: the drive, the program folder
    // and the closing backslash are dropped.
    SetRegString(kRegistryRoot, kServer, QStringLiteral("c:\\ZorvKelm\\pages\\"), QStringLiteral("root"));
    m_server->Start();
    EXPECT_EQ(m_server->WebRoot(), m_data.file(QStringLiteral("pages")));
    EXPECT_FALSE(ComputerName().isEmpty());
    // The name has to be lower case and at most 15 characters long, whatever the machine is
    // called.
    EXPECT_LE(ComputerName().size(), 15);
    EXPECT_EQ(ComputerName(), ComputerName().toLower());
}

TEST_F(WebServerIntegration, SymlinkOutOfTheRootIsRefused)
{
    const QString outside = m_data.file(QStringLiteral("secret.txt"));
    QFile file(outside);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("secret");
    file.close();
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(),
                  QFile::encodeName(m_data.file(QStringLiteral("www/link.txt"))).constData()),
        0);
    ASSERT_TRUE(StartServer());
    // The target exists and could be read, so the 400 comes from where the link leads and not from
    // a missing file.
    EXPECT_TRUE(Ask("GET /link.txt HTTP/1.0\r\n\r\n").startsWith("HTTP/1.1 400 Bad Request\r\n"));
}

// The check-IP lookup against a local http.server serving answer files.
class CheckIpIntegration : public WebServerIntegration {
protected:
    void SetUp() override
    {
        // The base fixture comes first, as it sets the port and switches autoip off; cases that
        // want the lookup switch it on afterwards.
        WebServerIntegration::SetUp();
        m_checkIpDir = m_data.file(QStringLiteral("checkip"));
        QDir().mkpath(m_checkIpDir);
        m_checkIp = std::make_unique<zk::test::PeerProcess>(QStringLiteral("python3"),
            QStringList {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("{port}"),
                QStringLiteral("--bind"), QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), m_checkIpDir});
        ASSERT_TRUE(m_checkIp->start()) << m_checkIp->error().toStdString();
    }
    // Writes the answer to a file and returns the URL it is served under. Calling it again with
    // the same name replaces the answer for later requests while the URL stays the same.
    QString Url(const QString& name, const QByteArray& answer)
    {
        QFile file(m_checkIpDir + u'/' + name);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(answer);
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_checkIp->port()).arg(name);
    }
    // Counts the requests from the log that Python's http.server prints, where each request line
    // begins with a quote and the method.
    int Requests() const { return int(m_checkIp->output().count(QStringLiteral("\"GET "))); }

    QString m_checkIpDir;
    std::unique_ptr<zk::test::PeerProcess> m_checkIp;
};

TEST_F(CheckIpIntegration, ParseTableAndWriteBack)
{
    // The address is found inside other text, a leading zero part is refused, and missing parts
    // are filled with zeros, so "7.8" becomes 7.8.0.0.
    const std::pair<QByteArray, std::optional<QString>> rows[] = {
        {"Current IP Address: 198.51.100.23", QStringLiteral("198.51.100.23")},
        {"0.1.2.3", std::nullopt},
        {"7.8", QStringLiteral("7.8.0.0")},
        {"nothing", std::nullopt},
    };
    int i = 0;
    for (const auto& [answer, expected] : rows)
        EXPECT_EQ(GetExternalIp(Url(QStringLiteral("a%1").arg(i++), answer)), expected) << answer.constData();

    SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 1);
    SetRegString(kRegistryRoot, kServer, Url(QStringLiteral("ip"), "203.0.113.9\n"), QStringLiteral("checkip"));
    ASSERT_TRUE(StartServer());
    EXPECT_EQ(m_server->ServerAddress(), "203.0.113.9");
    // The address found, without the line break of the answer, is also written back to the
    // registry.
    EXPECT_EQ(GetRegString(kRegistryRoot, kServer, QStringLiteral("ip"), QString()), "203.0.113.9");
}

TEST_F(CheckIpIntegration, EmptyUrlSendsNothingAndUnreachableFailsFast)
{
    const int before = Requests();
    EXPECT_FALSE(GetExternalIp(QString()));
    // Gives a request sent by mistake the time to reach the server's log before the count is
    // compared.
    QThread::msleep(100);
    EXPECT_EQ(Requests(), before);
    // Nothing listens on this port, so the connection is refused; the lookup has to give up within
    // the bound below.
    const uint16_t closedPort = zk::test::FreeLoopbackPort();
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(GetExternalIp(QStringLiteral("http://127.0.0.1:%1/").arg(closedPort)));
    EXPECT_LT(timer.elapsed(), 5500);
}

TEST_F(CheckIpIntegration, RenewalEverySecondWithPeriodZero)
{
    zk::TestClock clock(1000);
    m_clock = &clock;
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("autoip"), 1);
    // A period of zero must not make the server ask without pause; it is treated as one second.
    SetRegDword(kRegistryRoot, kServer, QStringLiteral("renewip"), 0);
    const QString url = Url(QStringLiteral("ip"), "192.0.2.1");
    SetRegString(kRegistryRoot, kServer, url, QStringLiteral("checkip"));
    ASSERT_TRUE(StartServer());
    ASSERT_TRUE(WaitUntil([&] { return Requests() == 1; }, 5000));
    for (int second = 1; second <= 3; ++second) {
        // The renewal has to be asleep on the clock before it moves, or the second would pass
        // before its wait began.
        ASSERT_TRUE(clock.WaitForSleepers(1, 5000));
        clock.Advance(1000);
        // One request was made at the start and one more for each second, so the count is four
        // after the loop.
        EXPECT_TRUE(WaitUntil([&] { return Requests() == 1 + second; }, 5000)) << second;
    }
    // Only the file behind the URL changes; the running server must pick up the new address at its
    // next renewal.
    Url(QStringLiteral("ip"), "192.0.2.77");
    ASSERT_TRUE(clock.WaitForSleepers(1, 5000));
    clock.Advance(1000);
    EXPECT_TRUE(WaitUntil([&] { return m_server->ServerAddress() == "192.0.2.77"; }, 5000));
    m_server->Stop();
}

} // namespace
