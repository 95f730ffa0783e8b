// The service wrapper as the service manager runs it: a copy of it beside a
// stand-in program named ZorvKelm (tests/service/FakePayload.cpp), in a data
// root of the test's own, its status read from a NOTIFY_SOCKET the test binds.
#include "platform/paths/Paths.h"
#include "service/ServiceShared.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SignalProcess.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace zk::test {
namespace {

TEST(ServiceWrapperTest, DataRootRuleAgreesWithThePlatform)
{
    const struct {
        const char* home;
        const char* xdg;
        const char* user;
    } cases[] = {
        {"/srv/zk", "/x", "/home/u"},
        {"/srv/zk/", nullptr, "/home/u"},
        {"", "/x/data", "/home/u"},
        {nullptr, "/x/data/", "/home/u"},
        {nullptr, nullptr, "/home/u"},
        {nullptr, "", "/home/u/"},
    };
    for (const auto& c : cases) {
        ScopedEnv home("ZORVKELM_HOME", c.home);
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv user("HOME", c.user);
        // Only the platform's path goes through cleanPath, so the wrapper's own result must
        // already be free of trailing and doubled slashes.
        EXPECT_EQ(QString::fromStdString(zk::service::DataRootFromEnvironment()),
            QDir::cleanPath(DataRoot()))
            << (c.home ? c.home : "-") << " " << (c.xdg ? c.xdg : "-") << " " << c.user;
    }
}

struct Start {
    pid_t pid = 0;
    long long ms = 0;
    std::string service;
    int argc = 0;
    std::string argv0;
    std::string cwd;
};

long long NowMs()
{
    timespec ts {};
    // The clock the stand-in's start times are on.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

class ServiceWrapperIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_bin = m_dir.filePath(QStringLiteral("bin"));
        m_root = m_dir.filePath(QStringLiteral("root"));
        ASSERT_TRUE(QDir().mkpath(m_bin));
        ASSERT_TRUE(QDir().mkpath(m_root + QStringLiteral("/log")));
        // A copy: the wrapper finds its folder through /proc/self/exe.
        ASSERT_TRUE(QFile::copy(BuildPath(QStringLiteral(ZK_WRAPPER_PATH)), Wrapper()));
        // Datagrams keep each status message whole, and a non-blocking socket lets Notifications()
        // take what has arrived and return at once.
        m_notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(m_notify, 0);
        const QByteArray path = QFile::encodeName(m_dir.filePath(QStringLiteral("n")));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // Strictly less, so that a zero byte from the cleared address still ends the path. The
        // temporary folder's path must be short enough for this.
        ASSERT_LT(size_t(path.size()), sizeof address.sun_path);
        memcpy(address.sun_path, path.constData(), size_t(path.size()));
        ASSERT_EQ(::bind(m_notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        m_notifyPath = QString::fromLocal8Bit(path);
    }
    // The wrapper goes first, since it would start a killed program again. SIGKILL gives it no
    // chance to stop its program, so every pid in the report is killed after it.
    void TearDown() override
    {
        if (m_wrapper.state() != QProcess::NotRunning) {
            m_wrapper.kill();
            m_wrapper.waitForFinished();
        }
        for (const Start& s : Starts())
            ::kill(s.pid, SIGKILL);
        if (m_notify >= 0)
            ::close(m_notify);
    }

    QString Wrapper() const { return m_bin + QStringLiteral("/ZorvKelmService"); }
    QString Program() const { return m_bin + QStringLiteral("/ZorvKelm"); }
    QString Report() const { return m_dir.filePath(QStringLiteral("report.txt")); }
    QString StatusFile() const { return m_root + QStringLiteral("/log/status.txt"); }

    // QFile::copy does not replace a file, so this works once per test and only while nothing else
    // sits at Program().
    void InstallPayload()
    {
        ASSERT_TRUE(QFile::copy(BuildPath(QStringLiteral(ZK_FAKE_PAYLOAD_PATH)), Program()));
    }

    // bounds is a comma-separated list of times in milliseconds that replaces the wrapper's own;
    // an empty one leaves the variable as the environment has it.
    void StartWrapper(const QString& mode, const QString& bounds = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("ZORVKELM_HOME"), m_root);
        env.insert(QStringLiteral("NOTIFY_SOCKET"), m_notifyPath);
        env.insert(QStringLiteral("ZK_PAYLOAD_MODE"), mode);
        env.insert(QStringLiteral("ZK_PAYLOAD_REPORT"), Report());
        env.remove(QStringLiteral("ZORVKELM_SERVICE"));
        if (!bounds.isEmpty())
            env.insert(QStringLiteral("ZORVKELM_SERVICE_BOUNDS_MS"), bounds);
        m_wrapper.setProcessEnvironment(env);
        // Not the bin folder, so a program that reports bin as its folder shows that the wrapper
        // changed to it.
        m_wrapper.setWorkingDirectory(m_dir.path());
        m_wrapper.start(Wrapper(), {});
        ASSERT_TRUE(m_wrapper.waitForStarted());
    }
    void Signal(int signal) { SignalProcess(m_wrapper, signal); }

    // The status messages received so far.
    const std::vector<std::string>& Notifications()
    {
        char buffer[512];
        // Reads until recv fails, which is how an empty queue shows. Messages are added to
        // m_messages and never dropped, so a later check still finds those an earlier wait took
        // in.
        for (;;) {
            const ssize_t n = ::recv(m_notify, buffer, sizeof buffer, 0);
            if (n < 0)
                break;
            m_messages.emplace_back(buffer, size_t(n));
        }
        return m_messages;
    }
    // Searches all messages since the start of the test, not just new ones. A timeout of 0
    // therefore asks whether the message has come already.
    bool Notified(const std::string& part, int timeoutMs)
    {
        return WaitUntil(
            [&] {
                for (const std::string& m : Notifications())
                    if (m.find(part) != std::string::npos)
                        return true;
                return false;
            },
            timeoutMs, 10);
    }

    std::vector<QByteArray> ReportLines() const
    {
        QFile file(Report());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        std::vector<QByteArray> lines;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty())
                lines.push_back(line);
        return lines;
    }
    std::vector<Start> Starts() const
    {
        std::vector<Start> starts;
        for (const QByteArray& line : ReportLines()) {
            const QList<QByteArray> f = line.split(' ');
            // Skips "message" lines. A space in argv0 or cwd would give more than seven parts and
            // hide the start, so the temporary path must have none.
            if (f.size() == 7 && f[0] == "start")
                starts.push_back({pid_t(f[1].toInt()), f[2].toLongLong(), f[3].toStdString(),
                    f[4].toInt(), f[5].toStdString(), f[6].toStdString()});
        }
        return starts;
    }
    bool StartsReach(size_t count, int timeoutMs)
    {
        return WaitUntil([&] { return Starts().size() >= count; }, timeoutMs, 10);
    }
    QByteArray StatusText() const
    {
        QFile file(StatusFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Signal 0 only asks whether the pid exists. An ended process that its parent has not yet
    // waited for still counts, so false means it was reaped as well.
    static bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

    QTemporaryDir m_dir;
    QString m_bin;
    QString m_root;
    QString m_notifyPath;
    int m_notify = -1;
    std::vector<std::string> m_messages;
    QProcess m_wrapper;
};

TEST_F(ServiceWrapperIntegration, StartsTheProgramInServiceModeAndClosesItThroughTheMailslot)
{
    InstallPayload();
    StartWrapper(QStringLiteral("close"));
    ASSERT_TRUE(Notified("READY=1", 10000));
    ASSERT_TRUE(StartsReach(1, 10000));
    const Start first = Starts()[0];
    EXPECT_EQ(first.service, "1");
    EXPECT_EQ(first.argc, 1);
    EXPECT_EQ(QString::fromStdString(first.argv0), Program());
    EXPECT_EQ(QString::fromStdString(first.cwd), m_bin);

    // SIGHUP sends the status again.
    Signal(SIGHUP);
    // Compares whole messages: the first match is the one sent at the start, the second the answer
    // to SIGHUP.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto& m = Notifications();
            return std::count(
                       m.begin(), m.end(), std::string("READY=1\nSTATUS=state 4 checkpoint 0"))
                == 2;
        },
        5000, 10));

    // Stopped once the program owns the mailslot.
    ASSERT_TRUE(WaitUntil(
        [&] { return QFile::exists(m_root + QStringLiteral("/ipc/mailslot.vurovu")); }, 10000, 10));
    // With no owner in place the wrapper could take the mailslot itself, as in the last test, and
    // no message would reach the program.
    Signal(SIGTERM);
    ASSERT_TRUE(Notified("STOPPING=1", 5000));
    EXPECT_TRUE(Notified("STATUS=state 3 checkpoint 1", 0));
    ASSERT_TRUE(m_wrapper.waitForFinished(10000));
    const long long ended = NowMs();
    EXPECT_EQ(m_wrapper.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_wrapper.exitCode(), 0);
    const std::vector<QByteArray> lines = ReportLines();
    // One start and one message: the program was not started again after the stop.
    ASSERT_EQ(lines.size(), 2u);
    // "close" and its zero byte; the wrapper ended soon after the program.
    const QList<QByteArray> message = lines[1].split(' ');
    ASSERT_EQ(message.size(), 3);
    EXPECT_EQ(message[1], QByteArray("636c6f736500"));
    EXPECT_LT(ended - message[2].toLongLong(), 1500);
    EXPECT_TRUE(Notified("STATUS=state 1 checkpoint 0", 0));
    EXPECT_FALSE(Alive(first.pid));
}

TEST_F(ServiceWrapperIntegration, AKilledProgramIsStartedAgainAtOnce)
{
    InstallPayload();
    StartWrapper(QStringLiteral("close"));
    ASSERT_TRUE(StartsReach(1, 10000));
    // Past the second a start keeps from the next.
    ::usleep(1100 * 1000);
    const Start first = Starts()[0];
    const long long killed = NowMs();
    ::kill(first.pid, SIGKILL);
    ASSERT_TRUE(StartsReach(2, 5000));
    EXPECT_LT(Starts()[1].ms - killed, 1500);
    EXPECT_EQ(
        StatusText(), QByteArray("ZorvKelm ended by signal 9 (Killed); starting it again\r\n"));
    Signal(SIGTERM);
    ASSERT_TRUE(m_wrapper.waitForFinished(10000));
    EXPECT_EQ(m_wrapper.exitCode(), 0);
}

TEST_F(ServiceWrapperIntegration, AProgramEndingAtOnceIsStartedASecondApartThenLater)
{
    InstallPayload();
    // Five fast ends, then a wait of 2.5 s.
    StartWrapper(QStringLiteral("exit"), QStringLiteral("60000,40000,5000,2500"));
    // Four gaps of 1 s and one of 2.5 s put the sixth start at about 6.5 s.
    ASSERT_TRUE(StartsReach(6, 20000));
    // Start times in clock ticks of 10 ms.
    const std::vector<Start> starts = Starts();
    // Start times are rounded down to a tick, so a gap of 1000 ms can read as 990, and the 2500 ms
    // below as 2490.
    for (size_t i = 1; i < 5; ++i)
        EXPECT_GE(starts[i].ms - starts[i - 1].ms, 990) << i;
    EXPECT_GE(starts[5].ms - starts[4].ms, 2490);
    // Each end is logged with its status, the delay after the fifth.
    const QByteArray ended = "ZorvKelm ended with exit status 0; starting it again\r\n";
    // Only the beginning is compared, since the sixth program ends at once too and may already
    // have added its line.
    EXPECT_TRUE(StatusText().startsWith(ended + ended + ended + ended + ended
        + "ZorvKelm ended soon after each start, restart delayed ms 2500\r\n"))
        << StatusText().toStdString();
    // The sixth program may be gone by now, so the stop must also work while the wrapper waits to
    // start the next.
    Signal(SIGTERM);
    ASSERT_TRUE(m_wrapper.waitForFinished(10000));
    EXPECT_EQ(m_wrapper.exitCode(), 0);
}

TEST_F(ServiceWrapperIntegration, AProgramIgnoringCloseAndTermIsKilledAtTheBounds)
{
    InstallPayload();
    StartWrapper(QStringLiteral("stubborn"), QStringLiteral("300,300"));
    ASSERT_TRUE(StartsReach(1, 10000));
    const pid_t pid = Starts()[0].pid;
    QElapsedTimer timer;
    timer.start();
    Signal(SIGTERM);
    ASSERT_TRUE(m_wrapper.waitForFinished(10000));
    // The two bounds of 300 ms add up to 600; 550 leaves some slack.
    EXPECT_GE(timer.elapsed(), 550);
    // A forced end shows in the exit code, where a stop the program obeys gives 0.
    EXPECT_EQ(m_wrapper.exitCode(), 1);
    EXPECT_FALSE(Alive(pid));
    EXPECT_TRUE(StatusText().contains("killed"));
}

TEST_F(ServiceWrapperIntegration, NoProgramFailsWithTheStartErrorLogged)
{
    StartWrapper(QStringLiteral("close"));
    // No signal is sent: a program that cannot be started ends the wrapper, unlike one that starts
    // and then ends.
    ASSERT_TRUE(m_wrapper.waitForFinished(10000));
    EXPECT_EQ(m_wrapper.exitCode(), 1);
    // 2 is ENOENT, as nothing was installed at Program().
    EXPECT_EQ(StatusText(), QByteArray("ZorvKelm start error 2\r\n"));
    EXPECT_TRUE(m_wrapper.readAllStandardError().contains("ZorvKelm start error 2"));
    EXPECT_TRUE(Notified("STATUS=state 1", 0));

    // A link in the status file's place is not followed.
    const QString target = m_dir.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QFile::remove(StatusFile()));
    // The link points to a file that does not exist, so opening the status file through it would
    // create the target. The first run's file had to go, because QFile::link does not replace one.
    ASSERT_TRUE(QFile::link(target, StatusFile()));
    StartWrapper(QStringLiteral("close"));
    ASSERT_TRUE(m_wrapper.waitForFinished(10000));
    EXPECT_EQ(m_wrapper.exitCode(), 1);
    EXPECT_FALSE(QFile::exists(target));
    // The error still reaches standard error when the status file cannot be used.
    EXPECT_TRUE(m_wrapper.readAllStandardError().contains("ZorvKelm start error 2"));
}

TEST_F(ServiceWrapperIntegration, AStopBeforeTheRealProgramOwnsTheMailslotEndsIt)
{
    // The real program, run by a script that keeps its exit code: the
    // wrapper takes the mailslot first, and the program in service mode ends
    // with 2 when it finds it taken.
    const QString exitFile = m_dir.filePath(QStringLiteral("exit"));
    QFile script(Program());
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n\"" + QFile::encodeName(BuildPath(QStringLiteral(ZK_PROGRAM_PATH)))
        + "\"\necho $? > \"" + QFile::encodeName(exitFile) + "\"\n");
    // Closed before the start, so that the text is written out and Linux does not refuse to run a
    // file still open for writing. The execute permission has to be added, as a new QFile has
    // none.
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    StartWrapper(QStringLiteral("-"));
    ASSERT_TRUE(Notified("READY=1", 10000));
    Signal(SIGTERM);
    ASSERT_TRUE(m_wrapper.waitForFinished(60000));
    EXPECT_EQ(m_wrapper.exitCode(), 0);
    EXPECT_TRUE(Notified("STATUS=state 1", 0));
    QFile code(exitFile);
    ASSERT_TRUE(code.open(QIODevice::ReadOnly));
    // The script ends with the status of its echo, so the program's own 2 can be seen only through
    // this file.
    EXPECT_EQ(code.readAll().trimmed(), QByteArray("2"));
}

} // namespace
} // namespace zk::test
