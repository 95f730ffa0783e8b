#include "platform/process/ServiceControl.h"
#include "platform/process/RunProgram.h"

#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include "tests/support/ScopedEnv.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zk {
namespace {

using namespace std::chrono_literals;

using zk::test::ScopedEnv;

// Waits up to `timeoutMs` for `done`, checking every 10 ms.
bool PollUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    return zk::test::WaitUntil(done, timeoutMs, 10);
}

// Replaces the whole content of an existing file. Empty permissions leave the file's mode alone. A
// failed ASSERT marks the test as failed but returns from this helper only, so the test body goes
// on.
void WriteFile(const QString& path, const QByteArray& content, QFile::Permissions permissions = {})
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
    // Closing flushes the content, and Linux refuses to execute a program file that is still open
    // for writing.
    file.close();
    if (permissions) {
        ASSERT_TRUE(file.setPermissions(permissions));
    }
}

// A file that cannot be opened reads as empty. StatField() and readReport() rely on that for a
// process that is gone or a report not yet written.
QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The mask drops the file type and keeps the permission bits. A path that cannot be examined gives
// 0, which fails a comparison with a real mode such as 0600.
mode_t ModeOf(const QString& path)
{
    struct stat st { };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Fields of /proc/<pid>/stat after the command name: 0 is the state, 1 the
// parent's pid, 4 the controlling terminal.
constexpr int kStateField = 0;
constexpr int kParentField = 1;
constexpr int kTtyField = 4;

QByteArray StatField(pid_t pid, int field)
{
    const QByteArray stat = ReadFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name stands in parentheses and may itself hold blanks and parentheses, so the
    // fields are counted from the last ")". In "12 (a) b) S 1 7" the text two places after it is
    // "S 1 7", which makes field 0 "S" and field 1 "1". Without a ")" there are no fields, and the
    // result is empty.
    const qsizetype close = stat.lastIndexOf(')');
    const QList<QByteArray> fields
        = close < 0 ? QList<QByteArray>() : stat.mid(close + 2).split(' ');
    return field < fields.size() ? fields[field] : QByteArray();
}

// True when `pid` is no longer a running process (gone or a zombie).
bool ProcessEnded(pid_t pid)
{
    // For a process that is gone the stat file cannot be read, which gives an empty state. A
    // zombie has ended as well and just waits for its parent to collect it.
    const QByteArray state = StatField(pid, kStateField);
    return state.isEmpty() || state == "Z";
}

// Pids of zombie children of this process.
QList<pid_t> OurZombies()
{
    // Looks at each numeric folder in /proc and keeps those in state Z whose parent is this
    // process. A process that vanishes during the walk yields empty fields and drops out.
    QList<pid_t> zombies;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        if (StatField(pid, kStateField) == "Z"
            && StatField(pid, kParentField).toInt() == ::getpid())
            zombies.append(pid);
    }
    return zombies;
}

// Equals mode 0755.
constexpr QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
    | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

TEST(ServiceControl, PidFileText)
{
    // One newline at the end is accepted and no other character besides digits. 4194304 passes and
    // 4194305, one above the limit, does not. The last text holds a zero byte: its literal is in
    // two pieces so that "\0" and "34" do not merge into one octal escape, and the length 5 is
    // given because the text would otherwise end at the zero.
    const struct {
        QByteArray text;
        std::optional<pid_t> pid;
    } cases[] = {
        {"1234", 1234},
        {"1234\n", 1234},
        {"4194304\n", 4194304}, // the largest pid the kernel hands out
        {"2", 2},
        // Never 0 (our process group), 1 (init) or a negative value (a group
        // or every process): kill() would reach far more than one program.
        {"0", std::nullopt},
        {"1", std::nullopt},
        {"-1", std::nullopt},
        {"-1234", std::nullopt},
        {"4194305", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {" 1234", std::nullopt},
        {"1234 ", std::nullopt},
        {"1234\n\n", std::nullopt},
        {"12a4", std::nullopt},
        {"0x10", std::nullopt},
        {QByteArray("12\0"
                    "34",
             5),
            std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::ParsePidFileText(c.text), c.pid) << c.text.toStdString();
}

// Only a real folder selects systemd. A missing path, a plain file and even a link to an existing
// folder all select the wrapper.
TEST(ServiceControl, BackendFollowsSystemdsRunFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("system"));
    const QString file = dir.filePath(QStringLiteral("file"));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QDir().mkdir(folder));
    WriteFile(file, "x");
    ASSERT_TRUE(QFile::link(folder, link));

    EXPECT_EQ(DetectServiceBackend(folder), ServiceBackend::Systemd);
    EXPECT_EQ(
        DetectServiceBackend(dir.filePath(QStringLiteral("missing"))), ServiceBackend::Wrapper);
    EXPECT_EQ(DetectServiceBackend(file), ServiceBackend::Wrapper);
    EXPECT_EQ(DetectServiceBackend(link), ServiceBackend::Wrapper);
}

// A data root and a program folder into which the stand-in wrapper can be
// installed as ZorvKelmService.
class ServiceControlWrapper : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_bin.isValid()); }

    void TearDown() override
    {
        // A failed check must not leave the stand-in running.
        const pid_t pid = readReport().value(QStringLiteral("pid")).toInt();
        const QString program = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
        if (pid > 1 && program == QFileInfo(wrapper()).canonicalFilePath())
            ::kill(pid, SIGKILL);
    }

    QString wrapper() const
    {
        return m_bin.filePath(QString::fromLatin1(ServiceControl::kWrapperName));
    }
    QString reportPath() const { return m_bin.filePath(QStringLiteral("report")); }

    // QFile::copy() does not overwrite, so a wrapper already in place must be removed first.
    void install()
    {
        ASSERT_TRUE(
            QFile::copy(zk::test::BuildPath(QStringLiteral(ZK_FAKE_SERVICE_PATH)), wrapper()));
        ASSERT_TRUE(QFile::setPermissions(wrapper(), kExecutable));
    }

    // The backend is set outright, so it does not matter whether the machine runs systemd. Each
    // call gives a new object, which can know of a running wrapper only through what is on disk.
    ServiceControl control(std::chrono::milliseconds stopTimeout = 10s) const
    {
        ServiceControlOptions options;
        options.backend = ServiceBackend::Wrapper;
        options.wrapperDir = m_bin.path();
        options.stopTimeout = stopTimeout;
        return ServiceControl(options);
    }

    QHash<QString, QString> readReport() const
    {
        QHash<QString, QString> values;
        const QList<QByteArray> lines = ReadFile(reportPath()).split('\n');
        for (const QByteArray& line : lines) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0)
                values.insert(
                    QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return values;
    }

    QHash<QString, QString> waitForReport() const
    {
        EXPECT_TRUE(PollUntil([this] { return QFile::exists(reportPath()); }))
            << "the wrapper did not run";
        return readReport();
    }

    test::TempDataRoot m_root;
    QTemporaryDir m_bin;
    ScopedEnv m_report {"ZK_FAKE_SERVICE_REPORT", m_bin.filePath(QStringLiteral("report"))};
};

TEST_F(ServiceControlWrapper, WithoutTheWrapperProgramTheServiceDoesNotExist)
{
    const struct {
        const char* what;
        std::function<void(const QString&)> make;
    } cases[] = {
        {"missing", [](const QString&) {}},
        {"a folder", [](const QString& path) { ASSERT_TRUE(QDir().mkdir(path)); }},
        {"not executable",
            [](const QString& path) {
                ASSERT_TRUE(
                    QFile::copy(zk::test::BuildPath(QStringLiteral(ZK_FAKE_SERVICE_PATH)), path));
                // QFile::copy() takes over the source's permissions, so the execute bits have to
                // be removed by hand.
                ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before may have left a folder or a file under the wrapper's name. Each of the
        // two calls removes one kind and does nothing to the other.
        QDir(wrapper()).removeRecursively();
        QFile::remove(wrapper());
        c.make(wrapper());

        ServiceControl service = control();
        EXPECT_FALSE(service.isInstalled());
        EXPECT_EQ(service.start(), ERROR_SERVICE_DOES_NOT_EXIST);
        EXPECT_EQ(service.stop(), ERROR_SERVICE_DOES_NOT_EXIST);
        EXPECT_EQ(service.state(), ServiceState::Stopped);
        EXPECT_FALSE(QFile::exists(ServiceControl::PidFilePath()));
    }
}

TEST_F(ServiceControlWrapper, StalePidFileIsNotARunningService)
{
    install();
    // No start has run in this test, so the folder for the pid file may not exist yet.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(ServiceControl::PidFilePath()).path()));
    const struct {
        const char* what;
        QByteArray text;
    } cases[] = {
        // A live process that runs another program: this test.
        {"pid of another live program", QByteArray::number(::getpid()) + '\n'},
        {"init", "1\n"},
        {"damaged", "12ab\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(ServiceControl::PidFilePath(), c.text);
        // The state is read before stop(), because stop() removes the file that the check is
        // about. The next round writes it anew.
        ServiceControl service = control();
        EXPECT_TRUE(service.isInstalled());
        EXPECT_EQ(service.state(), ServiceState::Stopped);
        // Stopping leaves that process alone (else this test would end here)
        // and clears the stale file.
        EXPECT_EQ(service.stop(), ERROR_SERVICE_NOT_ACTIVE);
        EXPECT_FALSE(QFile::exists(ServiceControl::PidFilePath()));
    }
}

class ServiceControlIntegration : public ServiceControlWrapper { };

TEST_F(ServiceControlIntegration, StartRunsTheWrapperDetachedAndStopEndsIt)
{
    install();
    const QString pidFile = ServiceControl::PidFilePath();
    ServiceControl service = control();
    // A descriptor opened without O_CLOEXEC, as a library might: the wrapper
    // must not inherit it.
    const int leaky = ::open("/dev/null", O_RDONLY);
    // Above the three standard streams, so an inherited copy would show up as an extra number in
    // the reported descriptors.
    ASSERT_GE(leaky, 3);
    // The result is kept until the descriptor is closed, so a failed start does not leak it into
    // later tests.
    const LONG started = service.start();
    ::close(leaky);
    ASSERT_EQ(started, ERROR_SUCCESS);
    const QHash<QString, QString> report = waitForReport();
    const pid_t pid = report.value(QStringLiteral("pid")).toInt();
    ASSERT_GT(pid, 1);

    // The pid on file is the one the wrapper reports for itself, not that of a process in between
    // that helped to detach it.
    EXPECT_EQ(ReadFile(pidFile), QByteArray::number(pid) + '\n');
    EXPECT_EQ(ModeOf(pidFile), 0600u);
    EXPECT_EQ(ModeOf(QFileInfo(pidFile).path()), 0700u);

    // Detached: a session of its own without a terminal, no streams or other
    // descriptors of ours, and not our child, so no zombie is left with us.
    const int sid = report.value(QStringLiteral("sid")).toInt();
    EXPECT_GT(sid, 1);
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_NE(report.value(QStringLiteral("ppid")).toInt(), ::getpid());
    // A terminal number of 0 means that the process has none.
    EXPECT_EQ(StatField(pid, kTtyField), "0");
    const auto value = [&report](const char* key) {
        return report.value(QString::fromLatin1(key)).toStdString();
    };
    for (const char* stream : {"fd0", "fd1", "fd2"})
        EXPECT_EQ(value(stream), "/dev/null") << stream;
    EXPECT_EQ(value("fds"), "0 1 2");
    EXPECT_EQ(value("cwd"), "/");
    EXPECT_EQ(value("home"), m_root.path().toStdString()) << "environment not inherited";
    EXPECT_TRUE(OurZombies().isEmpty());

    EXPECT_EQ(service.state(), ServiceState::Running);
    EXPECT_EQ(control().state(), ServiceState::Running)
        << "another object finds it by its pid file";
    EXPECT_EQ(service.start(), ERROR_SERVICE_ALREADY_RUNNING);

    ASSERT_EQ(service.stop(), ERROR_SUCCESS);
    // Checked at once, without polling: stop() may report success only after the process has
    // ended.
    EXPECT_TRUE(ProcessEnded(pid));
    EXPECT_FALSE(QFile::exists(pidFile));
    EXPECT_EQ(service.state(), ServiceState::Stopped);
    EXPECT_EQ(service.stop(), ERROR_SERVICE_NOT_ACTIVE);

    // A stale pid file left by a crash does not block the next start.
    WriteFile(pidFile, QByteArray::number(::getpid()) + '\n');
    // Otherwise waitForReport() would find the first run's report at once and return the old pid.
    QFile::remove(reportPath());
    ASSERT_EQ(service.start(), ERROR_SUCCESS);
    const pid_t second = waitForReport().value(QStringLiteral("pid")).toInt();
    EXPECT_EQ(ReadFile(pidFile), QByteArray::number(second) + '\n');
    EXPECT_EQ(service.stop(), ERROR_SUCCESS);
}

TEST_F(ServiceControlIntegration, StopGivesUpOnAWrapperThatIgnoresSigterm)
{
    install();
    // Set before start(), since the wrapper gets its copy of the environment when it is launched.
    ScopedEnv ignore("ZK_FAKE_SERVICE_IGNORE_TERM", QStringLiteral("1"));
    ServiceControl service = control(200ms);
    ASSERT_EQ(service.start(), ERROR_SUCCESS);
    const pid_t pid = waitForReport().value(QStringLiteral("pid")).toInt();
    ASSERT_GT(pid, 1);

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(service.stop(), ERROR_TIMEOUT);
    // At least 150 ms shows that stop() really waited out its 200 ms, with some room for timer
    // differences. The upper bound shows that it did not use the fixture's usual 10 seconds.
    EXPECT_GE(timer.elapsed(), 150);
    EXPECT_LT(timer.elapsed(), 5000);
    // Still running, and still findable for another try.
    EXPECT_EQ(service.state(), ServiceState::Running);
    EXPECT_TRUE(QFile::exists(ServiceControl::PidFilePath()));

    ::kill(pid, SIGKILL);
    // A signal takes effect in its own time, so the end is polled for before the state is read
    // again.
    EXPECT_TRUE(PollUntil([pid] { return ProcessEnded(pid); }));
    EXPECT_EQ(service.state(), ServiceState::Stopped);
}

TEST_F(ServiceControlIntegration, StartReportsAWrapperThatCannotRun)
{
    // Executable, but neither a program nor a script: exec refuses it.
    WriteFile(wrapper(), "not a program\n", kExecutable);
    ServiceControl service = control();
    // The execute bit is all that isInstalled() can go by here, so the fault shows only when
    // start() tries to run the file. The failed attempt must leave neither a pid file nor a
    // zombie.
    ASSERT_TRUE(service.isInstalled());
    EXPECT_NE(service.start(), ERROR_SUCCESS);
    EXPECT_FALSE(QFile::exists(ServiceControl::PidFilePath()));
    EXPECT_EQ(service.state(), ServiceState::Stopped);
    EXPECT_TRUE(OurZombies().isEmpty());
}

// systemd, through a fake systemctl that records every call's arguments (one
// call a line, each argument in brackets) and answers from files.
class ServiceControlSystemd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // The script finds its folder from its own path. "show" and "is-active" print the prepared
        // states, and "is-active" succeeds for "active" alone, as the real tool does in the main.
        // Any other first argument, "--no-block" included, counts as a command: it may hang, may
        // print the text of "say" to standard error, and ends with the prepared exit code. "exec"
        // makes the sleep take over the script's process, so killing that process leaves no sleep
        // behind.
        WriteFile(m_dir.filePath(QStringLiteral("systemctl")),
            "#!/bin/sh\n"
            "dir=${0%/*}\n"
            "for arg in \"$@\"; do printf '[%s]' \"$arg\"; done >> \"$dir/calls\"\n"
            "echo >> \"$dir/calls\"\n"
            "case \"$1\" in\n"
            "show) cat \"$dir/load-state\" ;;\n"
            "is-active) cat \"$dir/active-state\"; [ \"$(cat \"$dir/active-state\")\" = active ] "
            ";;\n"
            "*) [ -f \"$dir/hang\" ] && exec sleep 30; [ -f \"$dir/say\" ] && cat \"$dir/say\" "
            ">&2\n"
            "   exit \"$(cat \"$dir/exit-code\")\" ;;\n"
            "esac\n",
            kExecutable);
        // The starting point of each test is a unit that is loaded but not running.
        answer("loaded", "inactive", 0);
    }

    // The exit code applies to commands, not to the two queries. Clearing the record makes calls()
    // show just what follows. The files "hang" and "say" are not touched, so a test that sets them
    // has to remove them itself if later steps need that.
    void answer(const QByteArray& loadState, const QByteArray& activeState, int exitCode)
    {
        WriteFile(m_dir.filePath(QStringLiteral("load-state")), loadState + '\n');
        WriteFile(m_dir.filePath(QStringLiteral("active-state")), activeState + '\n');
        WriteFile(m_dir.filePath(QStringLiteral("exit-code")), QByteArray::number(exitCode) + '\n');
        QFile::remove(m_dir.filePath(QStringLiteral("calls")));
    }

    QStringList calls() const
    {
        // The line end after the last call would add an empty entry, so empty parts are skipped.
        // Without a record the list is empty.
        return QString::fromUtf8(ReadFile(m_dir.filePath(QStringLiteral("calls"))))
            .split(u'\n', Qt::SkipEmptyParts);
    }

    ServiceControl control(std::chrono::milliseconds timeout = 10s) const
    {
        ServiceControlOptions options;
        options.backend = ServiceBackend::Systemd;
        options.systemctl = m_dir.filePath(QStringLiteral("systemctl"));
        options.commandTimeout = timeout;
        return ServiceControl(options);
    }

    QTemporaryDir m_dir;
};

TEST_F(ServiceControlSystemd, StateFollowsTheUnitsActiveState)
{
    const struct {
        QByteArray active;
        ServiceState state;
    } cases[] = {
        {"active", ServiceState::Running},
        {"reloading", ServiceState::Running},
        {"activating", ServiceState::StartPending},
        {"deactivating", ServiceState::StopPending},
        {"inactive", ServiceState::Stopped},
        {"failed", ServiceState::Stopped},
        {"something new", ServiceState::Stopped},
    };
    // The fake's "is-active" exits with an error for each state but "active", and "reloading" must
    // still count as running. So the state has to come from the printed word, not from the exit
    // status. An unknown word counts as stopped.
    for (const auto& c : cases) {
        answer("loaded", c.active, 0);
        EXPECT_EQ(control().state(), c.state) << c.active.toStdString();
        EXPECT_EQ(calls(), QStringList {QStringLiteral("[is-active][ZorvKelm.service]")});
    }
}

TEST_F(ServiceControlSystemd, StartAndStop)
{
    enum class Verb { Start, Stop };
    const struct {
        const char* what;
        Verb verb;
        QByteArray loadState;
        QByteArray activeState;
        int exitCode;
        // Exit code 4 becomes ERROR_ACCESS_DENIED and 1 becomes ERROR_INVALID_FUNCTION. Where the
        // load or active state already gives the answer, no command is sent: "loaded" with
        // "active" makes start() return ERROR_SERVICE_ALREADY_RUNNING, and `command` is null.
        LONG expected;
        const char* command; // the call that changes the unit, if one is made
    } cases[] = {
        {"start", Verb::Start, "loaded", "inactive", 0, ERROR_SUCCESS, "[start][ZorvKelm.service]"},
        {"start a failed unit", Verb::Start, "loaded", "failed", 0, ERROR_SUCCESS,
            "[start][ZorvKelm.service]"},
        {"start a running unit", Verb::Start, "loaded", "active", 0, ERROR_SERVICE_ALREADY_RUNNING,
            nullptr},
        {"start a starting unit", Verb::Start, "loaded", "activating", 0,
            ERROR_SERVICE_ALREADY_RUNNING, nullptr},
        {"start an unknown unit", Verb::Start, "not-found", "inactive", 0,
            ERROR_SERVICE_DOES_NOT_EXIST, nullptr},
        {"start a masked unit", Verb::Start, "masked", "inactive", 0, ERROR_SERVICE_DOES_NOT_EXIST,
            nullptr},
        {"start refused for privilege", Verb::Start, "loaded", "inactive", 4, ERROR_ACCESS_DENIED,
            "[start][ZorvKelm.service]"},
        {"start failed", Verb::Start, "loaded", "inactive", 1, ERROR_INVALID_FUNCTION,
            "[start][ZorvKelm.service]"},
        {"stop", Verb::Stop, "loaded", "active", 0, ERROR_SUCCESS, "[stop][ZorvKelm.service]"},
        {"stop a stopping unit", Verb::Stop, "loaded", "deactivating", 0, ERROR_SUCCESS,
            "[stop][ZorvKelm.service]"},
        {"stop a stopped unit", Verb::Stop, "loaded", "inactive", 0, ERROR_SERVICE_NOT_ACTIVE,
            nullptr},
        {"stop an unknown unit", Verb::Stop, "not-found", "inactive", 0,
            ERROR_SERVICE_DOES_NOT_EXIST, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.loadState, c.activeState, c.exitCode);
        ServiceControl service = control();
        EXPECT_EQ(c.verb == Verb::Start ? service.start() : service.stop(), c.expected);

        // Whatever else was asked, only queries and the one command ran.
        QStringList changes;
        // Queries are filtered out, so the test does not depend on how many are made or in what
        // order. What remains must be the one expected command or nothing.
        for (const QString& call : calls()) {
            if (!call.startsWith(u"[show]") && !call.startsWith(u"[is-active]"))
                changes.append(call);
        }
        EXPECT_EQ(
            changes, c.command ? QStringList {QString::fromLatin1(c.command)} : QStringList {});
    }
}

TEST_F(ServiceControlSystemd, InstalledMeansSystemdLoadedTheUnit)
{
    answer("loaded", "inactive", 0);
    EXPECT_TRUE(control().isInstalled());
    EXPECT_EQ(calls(),
        QStringList {QStringLiteral("[show][--property=LoadState][--value][ZorvKelm.service]")});
    // The query itself succeeds for an unknown unit, so the printed load state has to decide.
    answer("not-found", "inactive", 0);
    EXPECT_FALSE(control().isInstalled());
}

TEST_F(ServiceControlSystemd, SystemctlThatHangsOrIsMissing)
{
    // Only commands hang, not queries. The checks before the start are answered, and then the
    // start command sleeps for 30 seconds and runs into the limit of 300 ms.
    WriteFile(m_dir.filePath(QStringLiteral("hang")), "");
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(control(300ms).start(), ERROR_TIMEOUT);
    EXPECT_LT(timer.elapsed(), 5000);

    ServiceControlOptions options;
    options.backend = ServiceBackend::Systemd;
    options.systemctl = m_dir.filePath(QStringLiteral("no-systemctl"));
    ServiceControl missing(options);
    // With no systemctl to ask, the service counts as not installed and stopped, and starting it
    // gives the same error as an unknown unit.
    EXPECT_FALSE(missing.isInstalled());
    EXPECT_EQ(missing.state(), ServiceState::Stopped);
    EXPECT_EQ(missing.start(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// The unit text: a folder with a blank, "%" and "$" in the program's path,
// and a quote in the data root.
TEST(ServiceUnitText, GoldenText)
{
    ServiceUnitSettings settings;
    settings.wrapperPath = QStringLiteral("/opt/zk 1%/a$b/ZorvKelmService");
    settings.dataRoot = QStringLiteral("/home/u/z\"k%");
    settings.consoleGroup = QStringLiteral("viewers");
    settings.user = QStringLiteral("u");
    settings.group = QStringLiteral("staff");
    const std::optional<QByteArray> text = ServiceUnitText(settings);
    ASSERT_TRUE(text);
    // systemd expands "%" in a unit, so each one is doubled: "1%" becomes "1%%". The "$" in the
    // program's path stays as it is. In the data root z"k% the quote gets a backslash, which gives
    // z\"k%%.
    EXPECT_EQ(text->toStdString(),
        "[Unit]\n"
        "Description=Zorv Kelm Service\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n"
        "ExecStart=\"/opt/zk 1%%/a$b/ZorvKelmService\"\n"
        "Environment=\"ZORVKELM_HOME=/home/u/z\\\"k%%\"\n"
        "Environment=\"ZORVKELM_CONSOLE_GROUP=viewers\"\n"
        "User=u\n"
        "Group=staff\n"
        "KillMode=mixed\n"
        "TimeoutStopSec=130\n"
        "LimitNOFILE=65536\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n");
}

TEST(ServiceUnitText, RefusesWhatAUnitCannotCarry)
{
    const struct {
        const char* what;
        QString path;
        QString root;
        QString user;
    } cases[] = {
        {"newline in the path", QStringLiteral("/opt/a\nb/ZorvKelmService"), QStringLiteral("/r"),
            QStringLiteral("u")},
        {"tab in the data root", QStringLiteral("/opt/ZorvKelmService"), QStringLiteral("/r\tx"),
            QStringLiteral("u")},
        {"quote in the path", QStringLiteral("/opt/a\"b/ZorvKelmService"), QStringLiteral("/r"),
            QStringLiteral("u")},
        {"backslash in the path", QStringLiteral("/opt/a\\b/ZorvKelmService"), QStringLiteral("/r"),
            QStringLiteral("u")},
        {"blank in the user", QStringLiteral("/opt/ZorvKelmService"), QStringLiteral("/r"),
            QStringLiteral("a b")},
    };
    // Each case spoils one field and keeps the others valid. A quote is refused in the program's
    // path although the data root may carry one, and a blank is refused in the user although the
    // path may hold it.
    for (const auto& c : cases) {
        ServiceUnitSettings settings;
        settings.wrapperPath = c.path;
        settings.dataRoot = c.root;
        settings.user = c.user;
        EXPECT_FALSE(ServiceUnitText(settings)) << c.what;
    }
}

// systemd's own tools read the unit: systemd-analyze finds the program at
// the path it names, and systemctl enables and disables it in a folder tree.
TEST(ServiceUnitTextIntegration, SystemdAcceptsTheUnit)
{
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty())
        GTEST_SKIP() << "needs systemd-analyze and systemctl";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The blank, "%" and "$" have to survive systemd's own parsing, not just match the expected
    // text above.
    const QString folder = dir.filePath(QStringLiteral("a b%c$d"));
    ASSERT_TRUE(QDir().mkpath(folder));
    WriteFile(folder + QStringLiteral("/ZorvKelmService"), "#!/bin/sh\n", kExecutable);
    ServiceUnitSettings settings
        = CurrentServiceUnitSettings(folder + QStringLiteral("/ZorvKelmService"));
    // The other settings describe the current user. The data root is replaced so that the unit
    // names a folder of this test.
    settings.dataRoot = dir.filePath(QStringLiteral("root"));
    const std::optional<QByteArray> text = ServiceUnitText(settings);
    ASSERT_TRUE(text);
    const QString units = dir.filePath(QStringLiteral("tree/etc/systemd/system"));
    ASSERT_TRUE(QDir().mkpath(units));
    const QString unit = units + QStringLiteral("/ZorvKelm.service");
    WriteFile(unit, *text);

    // The check includes whether the program in ExecStart exists and can be executed, which is why
    // a script was put there first.
    const ProgramResult verify = RunProgram(QStringLiteral("systemd-analyze"),
        {QStringLiteral("verify"), unit}, std::chrono::milliseconds(30000));
    EXPECT_TRUE(verify.succeeded()) << verify.output.toStdString();

    // With --root, systemctl works on the files of this tree and does not need a running systemd,
    // so the machine's own units stay as they are.
    const QString root = QStringLiteral("--root=") + dir.filePath(QStringLiteral("tree"));
    const auto systemctl = [&](const char* verb) {
        return RunProgram(QStringLiteral("systemctl"),
            {root, QString::fromLatin1(verb), QStringLiteral("ZorvKelm.service")},
            std::chrono::milliseconds(30000));
    };
    EXPECT_TRUE(systemctl("enable").succeeded());
    EXPECT_EQ(systemctl("is-enabled").output.trimmed(), "enabled");
    // A link named as inside the tree, so dangling from here.
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral(
                              "tree/etc/systemd/system/multi-user.target.wants/ZorvKelm.service")))
                    .isSymLink());
    EXPECT_TRUE(systemctl("disable").succeeded());
    // The printed word is compared and not the exit status, because "is-enabled" reports a
    // disabled unit as a failure.
    EXPECT_EQ(systemctl("is-enabled").output.trimmed(), "disabled");
}

// Adds a unit folder and an executable wrapper to the fake systemctl, all inside the same
// temporary folder. The wrapper's content does not matter, since the fake starts nothing.
class ServiceControlInstall : public ServiceControlSystemd {
protected:
    // `wait` stands in for the pauses that remove() makes, so a test can count them, change the
    // answers in between and finish without real delay.
    ServiceControl installer(std::function<void(std::chrono::milliseconds)> wait = {})
    {
        ServiceControlOptions options;
        options.backend = ServiceBackend::Systemd;
        options.systemctl = m_dir.filePath(QStringLiteral("systemctl"));
        options.unitDir = m_dir.filePath(QStringLiteral("units"));
        options.wrapperDir = m_dir.filePath(QStringLiteral("bin"));
        options.wait = std::move(wait);
        // The result is ignored on purpose of one case below, where a plain file stands in the
        // folder's place and the folder cannot be made.
        QDir().mkpath(options.unitDir);
        return ServiceControl(options);
    }
    // AFailedInstallSaysWhy calls this again for each case, so it has to work on folders and files
    // that already exist and restore what a case has changed, the wrapper's execute bits included.
    void SetUp() override
    {
        ServiceControlSystemd::SetUp();
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QStringLiteral("units"))));
        ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QStringLiteral("bin"))));
        WriteFile(wrapperFile(), "#!/bin/sh\n", kExecutable);
    }
    QString unitFile() const { return m_dir.filePath(QStringLiteral("units/ZorvKelm.service")); }
    QString wrapperFile() const { return m_dir.filePath(QStringLiteral("bin/ZorvKelmService")); }
    static QString Show()
    {
        return QStringLiteral("[show][--property=LoadState][--value][ZorvKelm.service]");
    }
};

TEST_F(ServiceControlInstall, InstallWritesTheUnitReloadsAndEnables)
{
    ServiceControl service = installer();
    const ServiceInstallResult result = service.install();
    EXPECT_TRUE(result.installed);
    EXPECT_TRUE(result.startsAtBoot);
    EXPECT_EQ(result.reason, QString());
    // The order matters: systemd must reload before it knows the new unit file, enabling needs the
    // known unit, and the final query confirms that it was loaded.
    EXPECT_EQ(calls(),
        (QStringList {QStringLiteral("[daemon-reload]"),
            QStringLiteral("[enable][ZorvKelm.service]"), Show()}));
    EXPECT_EQ(ReadFile(unitFile()),
        ServiceUnitText(CurrentServiceUnitSettings(service.wrapperPath())).value());
}

// Each failure names its cause; the unit is left unwritten when the program
// it would run is missing.
TEST_F(ServiceControlInstall, AFailedInstallSaysWhy)
{
    const struct {
        const char* what;
        // Runs after the fixture has been put back in order, so it needs to bring about just its
        // own failure.
        std::function<void()> arrange;
        const char* reason; // a part of the reason
        bool unitWritten;
    } cases[] = {
        {"no wrapper", [&] { QFile::remove(wrapperFile()); },
            "/bin/ZorvKelmService is missing or cannot be run", false},
        {"a wrapper that cannot be run",
            [&] { QFile::setPermissions(wrapperFile(), QFile::ReadOwner | QFile::WriteOwner); },
            "/bin/ZorvKelmService is missing or cannot be run", false},
        {"the unit folder cannot be written",
            [&] {
                // A file in the folder's place stops the writing for root as well, which taking
                // away permissions would not do.
                QDir(m_dir.filePath(QStringLiteral("units"))).removeRecursively();
                WriteFile(m_dir.filePath(QStringLiteral("units")), "a file");
            },
            "Cannot write ", false},
        {"systemctl refuses",
            [&] {
                // The text of "say" goes to standard error, from where it has to find its way into
                // the reason. Without such text the next case expects the exit status instead.
                answer("loaded", "inactive", 1);
                WriteFile(m_dir.filePath(QStringLiteral("say")), "Access denied\n");
            },
            "systemctl daemon-reload\" failed: Access denied", true},
        {"systemctl refuses without a word", [&] { answer("loaded", "inactive", 4); },
            "systemctl daemon-reload\" failed with exit status 4.", true},
        {"systemd does not know the unit", [&] { answer("not-found", "inactive", 0); },
            "systemd does not know ZorvKelm.service after enabling it.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away the plain file that one case leaves in the folder's place, or SetUp() could
        // not make the folder. If "units" is a folder, the call fails and does no harm.
        QFile::remove(m_dir.filePath(QStringLiteral("units")));
        SetUp();
        // An earlier case may have written the unit, which would spoil the check at the end of
        // this round.
        QFile::remove(unitFile());
        // answer() leaves this file alone, so "Access denied" would otherwise reach the case that
        // expects systemctl to say nothing.
        QFile::remove(m_dir.filePath(QStringLiteral("say")));
        c.arrange();
        const ServiceInstallResult result = installer().install();
        EXPECT_FALSE(result.installed);
        EXPECT_TRUE(result.reason.contains(QString::fromUtf8(c.reason)))
            << result.reason.toStdString();
        // The unit is written before systemctl is called, so it exists in the cases where
        // systemctl or systemd is the one to fail.
        EXPECT_EQ(QFileInfo::exists(unitFile()), c.unitWritten);
    }

    // The wrapper alone: installed with the wrapper beside the program, but
    // nothing starts it at boot.
    ServiceControlOptions options;
    options.backend = ServiceBackend::Wrapper;
    options.wrapperDir = m_dir.filePath(QStringLiteral("bin"));
    const ServiceInstallResult wrapper = ServiceControl(options).install();
    EXPECT_TRUE(wrapper.installed);
    EXPECT_FALSE(wrapper.startsAtBoot);
    QFile::remove(wrapperFile());
    EXPECT_FALSE(ServiceControl(options).install().installed);
}

TEST_F(ServiceControlInstall, RemoveWaitsWhileTheServiceStops)
{
    WriteFile(unitFile(), "x");
    answer("loaded", "deactivating", 0);
    std::vector<std::chrono::milliseconds> waits;
    // Each pause comes before a look at the state. The looks after pauses one and two still see
    // "deactivating". The third pause switches the answer to "inactive", the third look sees it,
    // and removal goes on.
    ServiceControl service = installer([&](std::chrono::milliseconds ms) {
        waits.push_back(ms);
        if (waits.size() == 3)
            WriteFile(m_dir.filePath(QStringLiteral("active-state")), "inactive\n");
    });
    EXPECT_EQ(service.remove(), ServiceRemoveResult::Removed);
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(3, 1000ms));
    const QString active = QStringLiteral("[is-active][ZorvKelm.service]");
    // "--no-block" lets the stop command return at once, since remove() does the waiting itself.
    // The unit is disabled before the last reload.
    EXPECT_EQ(calls(),
        (QStringList {Show(), QStringLiteral("[--no-block][stop][ZorvKelm.service]"), active,
            active, active, QStringLiteral("[disable][ZorvKelm.service]"),
            QStringLiteral("[daemon-reload]")}));
    EXPECT_FALSE(QFileInfo::exists(unitFile()));
}

TEST_F(ServiceControlInstall, RemoveOfAStuckServiceIsBounded)
{
    WriteFile(unitFile(), "x");
    answer("loaded", "deactivating", 0);
    // The bound counts looks on the given clock (150 by default).
    EXPECT_EQ(ServiceControlOptions().removeMaxPolls, 150);
    int waits = 0;
    ServiceControlOptions options;
    options.backend = ServiceBackend::Systemd;
    options.systemctl = m_dir.filePath(QStringLiteral("systemctl"));
    options.unitDir = m_dir.filePath(QStringLiteral("units"));
    options.removeMaxPolls = 4;
    options.wait = [&](std::chrono::milliseconds) { ++waits; };
    // The answer stays "deactivating" throughout, so the limit alone ends the loop: after four
    // pauses the unit is removed all the same.
    EXPECT_EQ(ServiceControl(options).remove(), ServiceRemoveResult::Removed);
    EXPECT_EQ(waits, 4);
    EXPECT_FALSE(QFileInfo::exists(unitFile()));
}

TEST_F(ServiceControlInstall, RemoveFailures)
{
    // No systemctl to run.
    ServiceControlOptions options;
    options.backend = ServiceBackend::Systemd;
    options.systemctl = m_dir.filePath(QStringLiteral("no-systemctl"));
    options.unitDir = m_dir.filePath(QStringLiteral("units"));
    int waits = 0;
    options.wait = [&](std::chrono::milliseconds) { ++waits; };
    // That systemctl cannot be run is noticed before the waiting starts, and it is told apart from
    // a systemctl that refuses.
    EXPECT_EQ(ServiceControl(options).remove(), ServiceRemoveResult::NoManager);
    EXPECT_EQ(waits, 0);

    // Not installed: nothing to do.
    answer("not-found", "inactive", 0);
    EXPECT_EQ(installer().remove(), ServiceRemoveResult::Removed);
    // One query settles it: no stop, disable or reload is sent for a unit that systemd does not
    // know.
    EXPECT_EQ(calls(), QStringList {Show()});

    // systemctl refuses: the unit stays.
    WriteFile(unitFile(), "x");
    answer("loaded", "active", 4);
    // The queries still answer, so the unit is found as loaded and active. The stop command then
    // fails with 4, and remove() gives up without a single pause.
    EXPECT_EQ(installer([&](std::chrono::milliseconds) { ++waits; }).remove(),
        ServiceRemoveResult::NotRemoved);
    EXPECT_EQ(waits, 0);
}

TEST_F(ServiceControlInstall, InstallRefusesAPathWithANewline)
{
    // The options are written out because installer() fixes the wrapper folder, and here its name
    // has to contain the newline.
    ServiceControlOptions options;
    options.backend = ServiceBackend::Systemd;
    options.systemctl = m_dir.filePath(QStringLiteral("systemctl"));
    options.unitDir = m_dir.filePath(QStringLiteral("units"));
    options.wrapperDir = m_dir.filePath(QStringLiteral("a\nb"));
    QDir().mkpath(options.unitDir);
    QDir().mkpath(options.wrapperDir);
    // The wrapper exists and is executable, so the path is the one thing left to object to.
    WriteFile(options.wrapperDir + QStringLiteral("/ZorvKelmService"), "", kExecutable);
    const ServiceInstallResult result = ServiceControl(options).install();
    EXPECT_FALSE(result.installed);
    EXPECT_TRUE(result.reason.contains(QStringLiteral("cannot carry")));
    EXPECT_FALSE(QFileInfo::exists(unitFile()));
    // The refusal comes before anything is changed: no unit is written and systemctl is not called
    // at all.
    EXPECT_TRUE(calls().isEmpty());
}

} // namespace
} // namespace zk
