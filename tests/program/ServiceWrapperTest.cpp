// The real program under the real service wrapper, started and stopped as
// the service through the wrapper backend of the service control (no
// systemd): the wrapper beside the program in a folder of the test's own,
// the program in the test's data root. Its web server answers while the
// service runs; the stop closes it ("Stopped" in its log) and ends the
// wrapper, whose pid file goes.
#include "app/RegistryHelpers.h"
#include "platform/process/ServiceControl.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <csignal>

namespace zk::test::service_wrapper_cases {
namespace {

using namespace std::chrono_literals;

class ProgramServiceWrapperIntegration : public ProgramFixture { };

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
    ASSERT_TRUE(service.install());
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

} // namespace
} // namespace zk::test::service_wrapper_cases
