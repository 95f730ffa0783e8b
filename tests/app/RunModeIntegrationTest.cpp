// The run modes of the real program: each test starts the built ZorvKelm in
// its own data root and checks exit status, standard error, the settings
// store and the shared status block (read by the Python reader).
#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/StopService.h"
#include "app/ZorvKelmApp.h"
#include "platform/ipc/Mailslot.h"
#include "platform/ipc/SharedMemory.h"
#include "platform/process/ServiceControl.h"
#include "tests/app/FakeAppUi.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/SignalProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>

#include <csignal>
#include <sys/stat.h>

namespace zk::test {
namespace {

const QString kServiceOn = QStringLiteral("ZORVKELM_SERVICE=1");
const QString kServiceOff = QStringLiteral("ZORVKELM_SERVICE=0");

int HeaderField(const QString& root, const char* field)
{
    return ReadStatusBlock(root)
        .value(QStringLiteral("header"))
        .toObject()
        .value(QLatin1String(field))
        .toInt(-999);
}

bool OwnerReady(const QString& root)
{
    return HeaderField(root, "ownerReady") == 1;
}

DWORD Option(const char* name)
{
    return GetRegDword(kRegistryRoot, QStringLiteral("Options"), QLatin1String(name), 12345);
}

// Ends a running owner with SIGTERM ("close") and returns its exit status.
int Terminate(QProcess& process)
{
    return TerminateProgram(process).exitCode;
}

TEST(AppRunModeIntegration, ServiceModeOwnsAndASecondServiceStartEnds)
{
    TempDataRoot root;
    // A DISPLAY without a server must not matter once service mode is forced.
    const QProcessEnvironment env
        = ProgramEnvironment(root.path(), {kServiceOn, QStringLiteral("DISPLAY=:99")});
    std::unique_ptr<QProcess> owner = StartProgram(env);
    ASSERT_TRUE(WaitUntil([&] { return OwnerReady(root.path()); }))
        << FinishProgram(*owner, 1).errorOutput.toStdString();

    const QJsonObject block = ReadStatusBlock(root.path());
    const QJsonObject header = block.value(QStringLiteral("header")).toObject();
    EXPECT_EQ(header.value(QStringLiteral("paused")).toInt(), 1);
    EXPECT_EQ(header.value(QStringLiteral("wantedCamera")).toInt(), -1);
    for (const char* zero : {"consoleAttached", "consoleVisible", "bringToFront", "closeRequest",
             "openFileRequest", "updateDownloading"})
        EXPECT_EQ(header.value(QLatin1String(zero)).toInt(), 0) << zero;
    EXPECT_TRUE(block.value(QStringLiteral("reservedNonZero")).toArray().isEmpty());
    EXPECT_EQ(Option("service"), 1u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, QString(), QStringLiteral("startup"), 0), 1400u);

    const ProgramResult second = RunProgramToEnd(env);
    EXPECT_EQ(second.exitCode, kExitOwnerRuns);

    const QString shmName = SharedMemoryName(kStatusBlockMappingName, root.path());
    EXPECT_EQ(Terminate(*owner), 0);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/dev/shm") + shmName));
    EXPECT_FALSE(QFile::exists(MailslotSocketPath(kCommandMailslotName)));
}

TEST(AppRunModeIntegration, NoDisplayIsServiceModeAndAKilledOwnerIsReplacedAtOnce)
{
    TempDataRoot root;
    const QProcessEnvironment env = ProgramEnvironment(root.path());
    const auto ownsMailslot
        = [] { return MailslotSend(kCommandMailslotName, QByteArray("noop", 5), 0); };

    // How long a start takes to own the mailslot on this machine right now
    // (sanitizer builds on a loaded machine start slowly).
    QElapsedTimer elapsed;
    elapsed.start();
    std::unique_ptr<QProcess> owner = StartProgram(env);
    ASSERT_TRUE(WaitUntil(ownsMailslot, 15000));
    const qint64 normalStartMs = elapsed.elapsed();
    // Only the service instance sets owner-ready.
    ASSERT_TRUE(WaitUntil([&] { return OwnerReady(root.path()); }));
    // Headless for want of a display is not the service: a later start on a
    // desktop must not look for one.
    EXPECT_EQ(Option("service"), 12345u);

    SignalProcess(*owner, SIGKILL);
    owner->waitForFinished(5000);

    // The killed owner leaves nothing that holds the next start back: it owns
    // within a second of what a normal start takes.
    elapsed.restart();
    std::unique_ptr<QProcess> next = StartProgram(env);
    ASSERT_TRUE(WaitUntil(ownsMailslot, 15000));
    EXPECT_LT(elapsed.elapsed(), normalStartMs + 1000);
    EXPECT_EQ(Terminate(*next), 0);
}

TEST(AppRunModeIntegration, SecondStartHandsTheAbsoluteFileToTheOwner)
{
    TempDataRoot root;
    FakeAppUi ui;
    FakeMainFrame frame;
    CZorvKelmApp owner(ui);
    MailslotCreateResult created = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(created.status, MailslotCreateStatus::Created);
    owner.m_mailslot = std::move(created.mailslot);
    owner.m_pMainWnd = &frame;

    const QString work = root.file(QStringLiteral("work"));
    ASSERT_TRUE(QDir().mkpath(work));
    const ProgramResult second = RunProgramToEnd(
        ProgramEnvironment(root.path(), {kServiceOff}), {QStringLiteral("clips/a b.zkd")}, work);
    EXPECT_EQ(second.exitCode, 0) << second.errorOutput.toStdString();
    // It ended at the hand-off, before any window was created (startup 750).
    EXPECT_EQ(GetRegDword(kRegistryRoot, QString(), QStringLiteral("startup"), 0), 500u);

    DispatchCommands(owner);
    EXPECT_EQ(frame.restores, 1);
    ASSERT_EQ(frame.viewerPaths.size(), 1u);
    EXPECT_EQ(frame.viewerPaths[0], work + QStringLiteral("/clips/a b.zkd"));
    owner.m_pMainWnd = nullptr;
}

class ServiceStartIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(m_bin));
        m_program = m_bin + QStringLiteral("/ZorvKelm");
        ASSERT_TRUE(QFile::copy(BuildPath(QStringLiteral(ZK_PROGRAM_PATH)), m_program));
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("service"), 1));
    }

    TempDataRoot m_root;
    QString m_bin = m_root.file(QStringLiteral("bin"));
    QString m_program;
};

TEST_F(ServiceStartIntegration, WrapperBesideTheProgramStartsTheServiceOwner)
{
    ASSERT_TRUE(QFile::copy(BuildPath(QStringLiteral(ZK_STANDIN_WRAPPER_PATH)),
        m_bin + QStringLiteral("/ZorvKelmService")));
    const ProgramResult starter
        = RunProgramToEnd(ProgramEnvironment(m_root.path(), {kServiceOff}), {}, {}, m_program);
    EXPECT_EQ(starter.exitCode, 0) << starter.errorOutput.toStdString();
    // No service manager runs here: the notice names the wrapper it started.
    EXPECT_TRUE(starter.errorOutput.contains(
        QStringLiteral("started the service program %1/ZorvKelmService, which runs Zorv Kelm "
                       "until it is stopped (it does not start at boot). Run Zorv Kelm again to "
                       "open a console.")
            .arg(m_bin)))
        << starter.errorOutput.toStdString();
    EXPECT_TRUE(WaitUntil([&] { return OwnerReady(m_root.path()); }));

    ServiceControlOptions options;
    options.backend = ServiceBackend::Wrapper;
    options.wrapperDir = m_bin;
    EXPECT_EQ(ServiceControl(options).stop(), ERROR_SUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return ReadStatusBlock(m_root.path()).isEmpty(); }, 10000));
}

TEST_F(ServiceStartIntegration, StopServiceStopsTheServiceAndClosesTheFrame)
{
    ASSERT_TRUE(QFile::copy(BuildPath(QStringLiteral(ZK_STANDIN_WRAPPER_PATH)),
        m_bin + QStringLiteral("/ZorvKelmService")));
    ServiceControlOptions options;
    options.backend = ServiceBackend::Wrapper;
    options.wrapperDir = m_bin;
    ServiceControl control(options);
    ASSERT_EQ(control.start(), ERROR_SUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return OwnerReady(m_root.path()); }));

    // A console asks the service to stop: the service and its owner end, then
    // the console's own window closes.
    int closes = 0;
    StopServiceContext context;
    context.consoleMode = true;
    context.control = &control;
    context.closeMainWindow = [&] { ++closes; };
    StopService(context);
    EXPECT_EQ(control.state(), ServiceState::Stopped);
    EXPECT_TRUE(WaitUntil([&] { return ReadStatusBlock(m_root.path()).isEmpty(); }, 10000));
    EXPECT_EQ(closes, 1);
}

// A stale "service" value (no service installed, or one that ends at its
// start) is cleared, and the start goes on as a stand-alone instance.
TEST_F(ServiceStartIntegration, WithoutARunningServiceTheValueIsClearedAndTheStartGoesOn)
{
    struct Case {
        const char* name;
        const char* wrapper; // copied beside the program as ZorvKelmService
        const char* reason;
    };
    const Case cases[] = {
        {"no wrapper", nullptr, "no service is installed"},
        {"wrapper that ends at once", "/bin/true", "the service ended at its start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString wrapper = m_bin + QStringLiteral("/ZorvKelmService");
        QFile::remove(wrapper);
        if (c.wrapper) {
            ASSERT_TRUE(QFile::copy(QString::fromLatin1(c.wrapper), wrapper));
        }
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("service"), 1));
        std::unique_ptr<QProcess> starter
            = StartProgram(ProgramEnvironment(m_root.path(), {kServiceOff}), {}, {}, m_program);
        // The start holds the mailslot again once it has given up on the
        // service and cleared the value.
        EXPECT_TRUE(WaitUntil(
            [] {
                return Option("service") == 0
                    && MailslotSend(kCommandMailslotName, QByteArray("noop", 5), 0);
            },
            15000));
        const ProgramResult end = TerminateProgram(*starter);
        EXPECT_EQ(end.exitCode, 0);
        EXPECT_TRUE(end.errorOutput.contains(QLatin1String(c.reason)))
            << end.errorOutput.toStdString();
    }
}

TEST(AppRunModeIntegration, ConsoleHandsOverWhileAttachedAndRunsOtherwise)
{
    TempDataRoot root;
    std::unique_ptr<QProcess> owner = StartProgram(ProgramEnvironment(root.path(), {kServiceOn}));
    ASSERT_TRUE(WaitUntil([&] { return OwnerReady(root.path()); }));
    SharedMemory memory = SharedMemory::Open(kStatusBlockMappingName, kSharedStatusBlockSize);
    SharedStatusBlock* block = StatusBlockOf(memory);
    ASSERT_NE(block, nullptr);
    const QProcessEnvironment consoleEnv = ProgramEnvironment(root.path(), {kServiceOff});

    // A console is attached: a start only hands over bring-to-front and a
    // path the block can hold whole.
    StoreShared(block->consoleAttached, uint32_t(1));
    struct HandOff {
        QString path;
        bool handed;
    };
    const HandOff cases[] = {
        {QStringLiteral("/") + QString(258, u'a'), true}, // 259 characters
        {QStringLiteral("/") + QString(299, u'b'), false},
    };
    for (const HandOff& c : cases) {
        SCOPED_TRACE(c.path.size());
        WriteStatusText(block->openFilePath, QString());
        StoreShared(block->bringToFront, uint8_t(0));
        StoreShared(block->openFileRequest, uint8_t(0));
        EXPECT_EQ(RunProgramToEnd(consoleEnv, {c.path}).exitCode, 0);
        EXPECT_EQ(LoadShared(block->bringToFront), 1);
        EXPECT_EQ(LoadShared(block->openFileRequest), c.handed ? 1 : 0);
        EXPECT_EQ(ReadStatusText(block->openFilePath), c.handed ? c.path : QString());
    }

    // No console attached: this start becomes the console.
    StoreShared(block->consoleAttached, uint32_t(0));
    StoreShared(block->bringToFront, uint8_t(0));
    StoreShared(block->openFileRequest, uint8_t(0));
    std::unique_ptr<QProcess> console = StartProgram(consoleEnv);
    EXPECT_TRUE(WaitUntil([&] { return LoadShared(block->consoleVisible) == 1; }))
        << FinishProgram(*console, 1).errorOutput.toStdString();
    // Its heartbeat serves the owner's requests.
    PostBringToFront(*block);
    EXPECT_TRUE(WaitUntil([&] { return LoadShared(block->bringToFront) == 0; }, 5000));

    // Closing the owner with a console attached closes the console too.
    StoreShared(block->consoleAttached, uint32_t(1));
    EXPECT_EQ(Terminate(*owner), 0);
    EXPECT_EQ(FinishProgram(*console).exitCode, 0);
}

TEST(AppRunModeIntegration, WithoutWriteAccessToTheStoreTheStartEnds)
{
    if (!CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv";
    TempDataRoot root;
    ASSERT_TRUE(SetRegDword(kRegistryRoot, QString(), QStringLiteral("startup"), 1));
    ASSERT_TRUE(root.ShareReadOnly());

    QProcess process;
    process.setProcessEnvironment(ProgramEnvironment(root.path(), {kServiceOn}));
    process.setProgram(QStringLiteral("setpriv"));
    process.setArguments({QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
        QStringLiteral("--clear-groups"), BuildPath(QStringLiteral(ZK_PROGRAM_PATH))});
    process.setWorkingDirectory(QStringLiteral("/"));
    QFile store(root.registryPath());
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    const QByteArray before = store.readAll();
    store.close();
    process.start();
    const ProgramResult result = FinishProgram(process);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.errorOutput.contains(root.registryPath() + QStringLiteral(" is read-only")))
        << result.errorOutput.toStdString();
    ASSERT_TRUE(store.open(QIODevice::ReadOnly));
    EXPECT_EQ(store.readAll(), before);
}

TEST(AppRunModeIntegration, StandAloneUnderXvfbShowsTheMainWindow)
{
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs Xvfb and xdotool";
    TempDataRoot root;
    QProcess xvfb;
    xvfb.start(QStringLiteral("Xvfb"), XvfbSession::ServerArguments(QStringLiteral("1280x1024")));
    const QString display = XvfbSession::WaitForDisplay(xvfb, 30000);
    ASSERT_FALSE(display.isEmpty()) << xvfb.readAllStandardError().toStdString();
    const auto xdotool = [&](const QStringList& args) {
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("xdotool"), args);
        const bool ok = tool.waitForFinished(5000) && tool.exitStatus() == QProcess::NormalExit
            && tool.exitCode() == 0;
        return ok ? tool.readAllStandardOutput().trimmed() : QByteArray();
    };
    // The server answers once a client can ask it for its screen.
    ASSERT_TRUE(WaitUntil(
        [&] { return !xdotool({QStringLiteral("getdisplaygeometry")}).isEmpty(); }, 15000));

    std::unique_ptr<QProcess> app = StartProgram(ProgramEnvironment(root.path(),
        {QStringLiteral("DISPLAY=") + display,
            QStringLiteral("LSAN_OPTIONS=suppressions=")
                + SourcePath(QStringLiteral("tests/app/x11_leaks.supp")),
            // libxkbcommon-x11 hands strndup keymap names that are not
            // terminated within their buffer; that is the system library's
            // business, not ours.
            QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS")
                + QStringLiteral(":intercept_strndup=0")}));
    const bool found = WaitUntil(
        [&] {
            return !xdotool(
                {QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("Zorv Kelm")})
                        .isEmpty();
        },
        30000);
    EXPECT_TRUE(found);
    // Stand-alone: no owner-ready byte (that is the service's).
    EXPECT_EQ(HeaderField(root.path(), "ownerReady"), 0);
    const ProgramResult end = TerminateProgram(*app);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    xvfb.terminate();
    xvfb.waitForFinished(5000);
}

} // namespace
} // namespace zk::test
