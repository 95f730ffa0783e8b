// The real program under the real service wrapper, started and stopped as
// the service through the wrapper backend of the service control (no
// systemd): the wrapper beside the program in a folder of the test's own,
// the program in the test's data root. Its web server answers while the
// service runs; the stop closes it ("Stopped" in its log) and ends the
// wrapper, whose pid file goes. The build's own tree as a user has it: the
// programs side by side with the systemd unit, which systemd's tools accept,
// and a desktop start that starts the wrapper there where no service manager
// runs.
#include "app/RegistryHelpers.h"
#include "platform/process/RunProgram.h"
#include "platform/process/ServiceControl.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <csignal>

namespace zk::test::service_wrapper_cases {
namespace {

using namespace std::chrono_literals;

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The programs the build puts side by side.
QString BuiltProgram(const char* relative)
{
    return QFileInfo(BuildPath(QString::fromLatin1(relative))).absoluteFilePath();
}

// The children of process `pid`, as the kernel lists them.
QList<QByteArray> ChildrenOf(pid_t pid)
{
    return ReadAll(QStringLiteral("/proc/%1/task/%1/children").arg(pid)).trimmed().split(' ');
}

class ProgramServiceWrapperIntegration : public ProgramFixture {
protected:
    // A wrapper backend over the wrapper in the build's folder.
    static ServiceControl BuiltService()
    {
        ServiceControlOptions options;
        options.backend = ServiceBackend::Wrapper;
        options.wrapperDir = QFileInfo(BuiltProgram(ZK_WRAPPER_PATH)).absolutePath();
        options.stopTimeout = std::chrono::seconds(60);
        return ServiceControl(options);
    }
    QByteArray StatusText() const { return ReadAll(m_root.file(QStringLiteral("log/status.txt"))); }
};

TEST_F(ProgramServiceWrapperIntegration, TheWrapperRunsTheProgramUntilTheServiceStops)
{
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    // The wrapper finds the program beside its own file.
    ASSERT_TRUE(QFile::copy(BuildPath(QStringLiteral(ZK_WRAPPER_PATH)),
        bin.filePath(QStringLiteral("ZorvKelmService"))));
    ASSERT_TRUE(QFile::link(
        BuildPath(QStringLiteral(ZK_PROGRAM_PATH)), bin.filePath(QStringLiteral("ZorvKelm"))));

    ServiceControlOptions options;
    options.backend = ServiceBackend::Wrapper;
    options.wrapperDir = bin.path();
    options.stopTimeout = 60s;
    ServiceControl service(options);
    ASSERT_TRUE(service.install().installed);
    ASSERT_EQ(service.start(), ERROR_SUCCESS);
    const auto cleanUp = qScopeGuard([&] {
        if (service.state() != ServiceState::Stopped)
            service.stop();
    });
    EXPECT_EQ(service.state(), ServiceState::Running);

    ASSERT_TRUE(WaitUntil([&] { return WebServerUp(); }, 40000, 200)) << "no web server";
    EXPECT_NE(Fetch(QStringLiteral("/"), 10).status, 0);

    ASSERT_EQ(service.stop(), ERROR_SUCCESS);
    EXPECT_EQ(service.state(), ServiceState::Stopped);
    EXPECT_FALSE(QFile::exists(ServiceControl::PidFilePath()));
    EXPECT_TRUE(WaitUntil([&] { return LogText().contains(QStringLiteral("Stopped")); }, 10000))
        << LogText().toStdString();
    EXPECT_FALSE(WebServerUp());
}

// The build leaves ZorvKelm, ZorvKelmService, zkconfig and zkdde in one
// folder with ZorvKelm.service, which runs the wrapper there. The unit the
// wrapper prints for a data root is the Startup page's, and systemd's tools
// take both: systemd-analyze finds the program ExecStart names, and systemctl
// enables the unit in a folder tree.
TEST_F(ProgramServiceWrapperIntegration, TheBuiltUnitRunsTheWrapperBesideTheProgram)
{
    if (QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty())
        GTEST_SKIP() << "needs systemd-analyze and systemctl";
    const QString wrapper = BuiltProgram(ZK_WRAPPER_PATH);
    const QString folder = QFileInfo(wrapper).absolutePath();
    for (const char* other : {ZK_PROGRAM_PATH, ZK_ZKCONFIG_PATH, ZK_ZKDDE_PATH})
        EXPECT_EQ(QFileInfo(BuiltProgram(other)).absolutePath(), folder) << other;

    const QByteArray built = ReadAll(folder + QStringLiteral("/ZorvKelm.service"));
    EXPECT_TRUE(built.contains("\nExecStart=\"" + QFile::encodeName(wrapper) + "\"\n"))
        << built.toStdString();
    EXPECT_TRUE(built.contains("\nLimitNOFILE=65536\n"));

    QProcess print;
    print.setProcessEnvironment(ProgramEnvironment(DataRoot()));
    print.start(wrapper, {QStringLiteral("--print-unit")});
    ASSERT_TRUE(print.waitForFinished(30000));
    EXPECT_EQ(print.exitCode(), 0) << print.readAllStandardError().toStdString();
    const QByteArray printed = print.readAllStandardOutput();
    EXPECT_EQ(printed.toStdString(),
        ServiceUnitText(CurrentServiceUnitSettings(wrapper)).value().toStdString());
    EXPECT_TRUE(printed.contains(
        "\nEnvironment=\"ZORVKELM_HOME=" + QFile::encodeName(DataRoot()) + "\"\n"));

    QTemporaryDir tree;
    ASSERT_TRUE(tree.isValid());
    const QString units = tree.filePath(QStringLiteral("etc/systemd/system"));
    ASSERT_TRUE(QDir().mkpath(units));
    const QString unit = units + QStringLiteral("/ZorvKelm.service");
    const auto run = [](const QString& program, const QStringList& arguments) {
        return RunProgram(program, arguments, std::chrono::milliseconds(30000));
    };
    const QString root = QStringLiteral("--root=") + tree.path();
    for (const QByteArray& text : {built, printed}) {
        QFile file(unit);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        const zk::ProgramResult verify
            = run(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), unit});
        EXPECT_TRUE(verify.succeeded())
            << verify.output.toStdString() << verify.errorOutput.toStdString();
        EXPECT_TRUE(verify.errorOutput.isEmpty()) << verify.errorOutput.toStdString();
        EXPECT_TRUE(run(QStringLiteral("systemctl"),
            {root, QStringLiteral("enable"), QStringLiteral("ZorvKelm.service")})
                        .succeeded());
        EXPECT_EQ(run(QStringLiteral("systemctl"),
                      {root, QStringLiteral("is-enabled"), QStringLiteral("ZorvKelm.service")})
                      .output.trimmed(),
            "enabled");
    }
}

// Where no service manager runs, the first desktop start after the service
// was chosen starts the wrapper beside it and says so, then ends. The
// wrapper logs each end of the program with its status and starts it again.
TEST_F(ProgramServiceWrapperIntegration, ADesktopStartStartsTheWrapperWhichRestartsTheProgram)
{
    if (DetectServiceBackend() != ServiceBackend::Wrapper)
        GTEST_SKIP() << "systemd runs this machine: the service is its unit";
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("service"), 1);
    ServiceControl service = BuiltService();
    const auto cleanUp = qScopeGuard([&] {
        if (service.state() != ServiceState::Stopped)
            service.stop();
    });
    // A visible start without a display: its notice goes to standard error.
    Start({QStringLiteral("ZORVKELM_SERVICE=0")});
    const ProgramResult desktop = FinishProgram(*m_program, 60000);
    EXPECT_EQ(desktop.exitCode, 0) << desktop.errorOutput.toStdString();
    EXPECT_TRUE(desktop.errorOutput.contains(
        QStringLiteral("No service manager runs on this machine: started the service program ")
        + service.wrapperPath()))
        << desktop.errorOutput.toStdString();
    ASSERT_EQ(service.state(), ServiceState::Running);
    ASSERT_TRUE(WaitUntil([&] { return WebServerUp(); }, 60000, 200)) << "no web server";

    const QByteArray pidText = ReadAll(ServiceControl::PidFilePath()).trimmed();
    const pid_t wrapperPid = pid_t(pidText.toInt());
    ASSERT_GT(wrapperPid, 1) << pidText.toStdString();
    const QList<QByteArray> first = ChildrenOf(wrapperPid);
    ASSERT_EQ(first.size(), 1);
    ASSERT_EQ(::kill(pid_t(first[0].toInt()), SIGKILL), 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
            return StatusText().contains(
                "ZorvKelm ended by signal 9 (Killed); starting it again\r\n");
        },
        10000))
        << StatusText().toStdString();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QList<QByteArray> now = ChildrenOf(wrapperPid);
            return now.size() == 1 && !now[0].isEmpty() && now[0] != first[0];
        },
        10000));
    EXPECT_TRUE(WaitUntil([&] { return WebServerUp(); }, 60000, 200)) << "not served again";

    ASSERT_EQ(service.stop(), ERROR_SUCCESS);
    EXPECT_EQ(service.state(), ServiceState::Stopped);
}

} // namespace
} // namespace zk::test::service_wrapper_cases
