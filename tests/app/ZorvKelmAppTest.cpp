// The application object in-process: the console start's wait for the owner,
// the start-up helpers and the TAPI callback.
#include "app/ZorvKelmApp.h"

#include "app/CommandMailslot.h"
#include "app/DirectoryPath.h"
#include "app/EngineHost.h"
#include "app/RegistryHelpers.h"
#include "app/WebFiles.h"
#include "platform/ipc/Mailslot.h"
#include "platform/serial/SerialPort.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace zk::test {
namespace {

void Touch(const QString& path, const QByteArray& content = "x")
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// A console start: another owner holds the mailslot and the block, and the
// "service" value says a service runs.
class ConsoleStartTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("ZORVKELM_SERVICE", "0", 1);
        ::setenv("XDG_DATA_HOME", qPrintable(m_root.file(QStringLiteral("xdg"))), 1);
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("service"), 1));
        m_ownerSlot = Mailslot::Create(kCommandMailslotName);
        ASSERT_EQ(m_ownerSlot.status, MailslotCreateStatus::Created);
        m_ownerBlock = MapSharedStatusBlock(StatusBlockRole::Owner);
        m_block = StatusBlockOf(m_ownerBlock);
        ASSERT_NE(m_block, nullptr);
        ResetSharedStatusBlock(*m_block);
    }
    void TearDown() override
    {
        ::unsetenv("ZORVKELM_SERVICE");
        ::unsetenv("XDG_DATA_HOME");
    }

    // Runs InitInstance on a thread, moving the test clock on in 1 ms steps
    // whenever the start-up sleeps on it; owner-ready is set once the clock
    // reaches `readyAtMs` (never when negative).
    bool StartConsole(CZorvKelmApp& app, int64_t readyAtMs,
                      const QStringList& arguments = {QStringLiteral("ZorvKelm")})
    {
        std::atomic<bool> done {false};
        bool started = false;
        std::thread start([&] {
            started = app.InitInstance(arguments);
            done = true;
        });
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done && std::chrono::steady_clock::now() < limit) {
            if (readyAtMs >= 0 && int64_t(m_clock.NowMs()) >= readyAtMs)
                SetOwnerReady(*m_block, true);
            if (m_clock.Sleepers() == 1)
                m_clock.Advance(1);
            else
                std::this_thread::yield();
        }
        start.join();
        return started;
    }

    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    MailslotCreateResult m_ownerSlot;
    SharedMemory m_ownerBlock;
    SharedStatusBlock* m_block = nullptr;
};

TEST_F(ConsoleStartTest, WithoutOwnerReadyItPollsTenTimesThenGivesUp)
{
    CZorvKelmApp app(m_ui, m_clock);
    EXPECT_FALSE(StartConsole(app, -1));
    // At least ten polls' worth of clock time went by (the steps run on
    // while a woken poll has not yet left its wait).
    EXPECT_GE(m_clock.NowMs(), 10000u);
    EXPECT_EQ(m_ui.boxes,
        QStringList {QStringLiteral("The service is either starting up or shutting down.")});
    EXPECT_TRUE(app.consoleMode);
    EXPECT_EQ(app.ExitInstance(0), kExitFailed);
}

TEST_F(ConsoleStartTest, OwnerReadyDuringThePollsStartsTheConsole)
{
    CZorvKelmApp app(m_ui, m_clock);
    EXPECT_TRUE(StartConsole(app, 3500));
    EXPECT_TRUE(app.consoleMode);
    EXPECT_FALSE(app.serviceMode);
    EXPECT_NE(app.m_pMainWnd, nullptr);
    EXPECT_TRUE(m_ui.boxes.isEmpty());
    // The console leaves the owner's block as it was.
    EXPECT_EQ(m_block->paused, 1);
    EXPECT_EQ(app.ExitInstance(0), 0);
    EXPECT_TRUE(SharedMemory::Open(kStatusBlockMappingName, kSharedStatusBlockSize).isValid());
}

TEST_F(ConsoleStartTest, SplashIsShownUnlessQuietOrVanilla)
{
    struct Case {
        const char* name;
        DWORD quiet;
        QStringList arguments;
        int splashes;
    };
    const Case cases[] = {
        {"plain", 0, {QStringLiteral("ZorvKelm")}, 1},
        {"quiet", 1, {QStringLiteral("ZorvKelm")}, 0},
        {"vanilla", 0, {QStringLiteral("ZorvKelm"), QStringLiteral("/vanilla")}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("quiet"), c.quiet));
        FakeAppUi ui;
        CZorvKelmApp app(ui, m_clock);
        EXPECT_TRUE(StartConsole(app, 0, c.arguments));
        EXPECT_EQ(ui.splashes, c.splashes);
        EXPECT_EQ(app.ExitInstance(0), 0);
    }
}

TEST(CreateDirectoryPath, CreatesEveryLevelAndIgnoresATrailingSeparator)
{
    TempDataRoot root;
    CreateDirectoryPath(root.file(QStringLiteral("a/b/c/")));
    CreateDirectoryPath(root.path() + QStringLiteral("\\d\\e"));
    EXPECT_TRUE(QFileInfo(root.file(QStringLiteral("a/b/c"))).isDir());
    EXPECT_TRUE(QFileInfo(root.file(QStringLiteral("d/e"))).isDir());
    // A file in the way stops nothing else and is left alone.
    Touch(root.file(QStringLiteral("f")));
    CreateDirectoryPath(root.file(QStringLiteral("f/g")));
    EXPECT_TRUE(QFileInfo(root.file(QStringLiteral("f"))).isFile());
}

TEST(WebFiles, ShippedFilesMoveIntoTheWebRoot)
{
    TempDataRoot root;
    const QString www = root.file(QStringLiteral("www"));
    for (const char* name :
        {"a.htm", "b.PNG", "c.jar", "MorlexInstall.exe", "keep.txt", "morlex.ocx"})
        Touch(root.file(QLatin1String(name)), "new");
    ASSERT_TRUE(QDir().mkpath(www));
    Touch(www + QStringLiteral("/a.htm"), "old");
    Touch(root.file(QStringLiteral("target.htm")), "target");
    ASSERT_TRUE(
        QFile::link(root.file(QStringLiteral("target.htm")), root.file(QStringLiteral("x.htm"))));
    ASSERT_TRUE(QDir().mkpath(root.file(QStringLiteral("dir.htm"))));

    MoveShippedWebFiles(root.path(), www);

    struct Where {
        const char* path;
        bool exists;
    };
    const Where expected[] = {
        {"www/a.htm", true},
        {"www/b.PNG", true},
        {"www/applet/c.jar", true},
        {"www/applet/MorlexInstall.exe", true},
        {"www/target.htm", true},
        {"a.htm", false},
        {"b.PNG", false},
        {"c.jar", false},
        {"MorlexInstall.exe", false},
        {"keep.txt", true},
        {"morlex.ocx", true},
        {"www/x.htm", false},
        {"www/dir.htm", false},
    };
    for (const Where& w : expected)
        EXPECT_EQ(QFileInfo::exists(root.file(QLatin1String(w.path))), w.exists) << w.path;
    EXPECT_TRUE(QFileInfo(root.file(QStringLiteral("x.htm"))).isSymLink());
    QFile moved(www + QStringLiteral("/a.htm"));
    ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
    EXPECT_EQ(moved.readAll(), "new");
}

TEST(TapiLineCallback, StoresReplyResultsAndReleasesOnlyWhatItTook)
{
    TestClock clock;
    FakeAppUi ui;
    CZorvKelmApp app(ui, clock);
    TapiLineCallback(0, 12, 0, 1, 77, 0);
    EXPECT_EQ(app.m_lastTapiReply, 77);
    TapiLineCallback(0, 2, 0, 1, 55, 0); // not a reply
    EXPECT_EQ(app.m_lastTapiReply, 77);

    // Held elsewhere: the callback gives up after 1000 ms and must not
    // release the holder's count.
    ASSERT_TRUE(app.m_tapiReplySemaphore.Acquire(0));
    std::thread callback([] { TapiLineCallback(0, 12, 0, 1, 99, 0); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1000);
    callback.join();
    EXPECT_EQ(app.m_lastTapiReply, 77);
    EXPECT_FALSE(app.m_tapiReplySemaphore.Acquire(0)); // still held
    EXPECT_TRUE(app.m_tapiReplySemaphore.Release());
}

// The application's serial ports: "COMn" names through its "SerialPorts"
// values while it lives, and a misused port shown in its box before the
// process ends.
TEST(ApplicationSerialPorts, MapsComNamesAndShowsMisuse)
{
    TempDataRoot root;
    TestClock clock;
    {
        FakeAppUi ui;
        CZorvKelmApp app(ui, clock);
        SetRegString(kRegistryRoot, QStringLiteral("SerialPorts"), QStringLiteral("/dev/ttyUSB0"),
            QStringLiteral("COM3"));
        EXPECT_EQ(SerialDevicePath(QStringLiteral("com3")), QStringLiteral("/dev/ttyUSB0"));
        EXPECT_EQ(SerialDevicePath(QStringLiteral("COM4")), QStringLiteral("/dev/ttyS3"));
        EXPECT_EQ(&app.SerialPorts().At(0), &app.SerialPorts().At(0));
    }
    EXPECT_EQ(SerialDevicePath(QStringLiteral("COM3")), QStringLiteral("/dev/ttyS2"));

    // The box's text goes to standard error here, for the death test to see.
    class StderrUi final : public FakeAppUi {
    public:
        void MessageBox(const QString& text, BoxIcon icon) override
        {
            std::fprintf(stderr, "box %d: %s\n", int(icon), text.toLocal8Bit().constData());
        }
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            StderrUi ui;
            CZorvKelmApp app(ui, clock);
            CSerialPort port;
            char byte = 0;
            port.Write(&byte, 1, nullptr, nullptr, 1000);
        },
        ::testing::ExitedWithCode(255),
        "box 2: Overlapped I/O and time-outs are not supported, when overlapped I/O is "
        "disabled[.]");
}

// The engine's hosts: the application object installs one host for the four
// engine interfaces while it lives, each answering from the object's state as
// it is now; a second object's host replaces the first's, and goes only with
// its own object; none is left when the objects are gone.
TEST(EngineHosts, AnswerFromTheApplicationObjectWhileItLives)
{
    ASSERT_EQ(CameraHost(), nullptr);
    TestClock clock;
    {
        FakeAppUi ui;
        CZorvKelmApp app(ui, clock);
        ICameraHost* camera = CameraHost();
        ASSERT_NE(camera, nullptr);
        ASSERT_NE(RecordingHost(), nullptr);
        ASSERT_NE(RemoteHost(), nullptr);
        ASSERT_NE(SourcesHost(), nullptr);
        EXPECT_EQ(dynamic_cast<void*>(RecordingHost()), dynamic_cast<void*>(camera));
        EXPECT_EQ(dynamic_cast<void*>(RemoteHost()), dynamic_cast<void*>(camera));
        EXPECT_EQ(dynamic_cast<void*>(SourcesHost()), dynamic_cast<void*>(camera));

        // Before the main window and the status block exist.
        EXPECT_EQ(CameraMainFrame(), nullptr);
        EXPECT_EQ(RemoteMainFrame(), nullptr);
        EXPECT_EQ(CameraStatusBlock(), nullptr);
        RecordingHost()->InvalidateStatusBar();
        EXPECT_EQ(&camera->Clock(), &clock);
        EXPECT_EQ(SourcesHost()->SerialPorts(), &app.SerialPorts());
        EXPECT_EQ(RecordingHost()->Xvid(), nullptr);

        class CountingFrame final : public FakeMainFrame {
        public:
            void InvalidateStatusBar() override { ++repaints; }
            int repaints = 0;
        } frame;
        auto block = std::make_unique<SharedStatusBlock>();
        app.m_pMainWnd = &frame;
        app.m_pStatus = block.get();
        app.m_registryRoot = QStringLiteral("Software\\Elsewhere");
        app.m_programFolder = QStringLiteral("/srv/zk");
        app.serviceMode = true;
        app.consoleMode = true;
        app.running = true;
        app.displayReset = true;
        app.m_liveFrameIntervalMs = 40;
        app.m_directDraw.remoteVideo = 2;
        EXPECT_EQ(CameraMainFrame(), &frame);
        EXPECT_EQ(RemoteMainFrame(), &frame);
        EXPECT_EQ(CameraStatusBlock(), block.get());
        EXPECT_EQ(RemoteStatusBlock(), block.get());
        EXPECT_EQ(RecordingHost()->StatusBlock(), block.get());
        RecordingHost()->InvalidateStatusBar();
        EXPECT_EQ(frame.repaints, 1);
        EXPECT_EQ(camera->RegistryRoot(), QStringLiteral("Software\\Elsewhere"));
        EXPECT_EQ(RemoteHost()->ProgramFolder(), QStringLiteral("/srv/zk"));
        EXPECT_TRUE(camera->ServiceMode());
        EXPECT_TRUE(camera->ConsoleMode());
        EXPECT_TRUE(camera->Running());
        EXPECT_TRUE(camera->DisplayReset());
        EXPECT_EQ(camera->LiveFrameIntervalMs(), 40);
        EXPECT_EQ(camera->RemoteVideoMode(), 2);
        app.running = false;
        EXPECT_FALSE(camera->Running());
        app.m_pMainWnd = nullptr;
        app.m_pStatus = nullptr;

        auto second = std::make_unique<CZorvKelmApp>(ui, clock);
        ICameraHost* secondHost = CameraHost();
        EXPECT_NE(secondHost, camera);
        EXPECT_EQ(&secondHost->Clock(), &clock);
        second.reset();
        EXPECT_EQ(CameraHost(), nullptr);
    }
    EXPECT_EQ(CameraHost(), nullptr);
    EXPECT_EQ(RecordingHost(), nullptr);
    EXPECT_EQ(RemoteHost(), nullptr);
    EXPECT_EQ(SourcesHost(), nullptr);

    // The later object's host stays while the earlier object goes.
    {
        FakeAppUi ui;
        auto first = std::make_unique<CZorvKelmApp>(ui, clock);
        CZorvKelmApp second(ui, clock);
        ICameraHost* secondHost = CameraHost();
        first.reset();
        EXPECT_EQ(CameraHost(), secondHost);
        EXPECT_EQ(RemoteHost(), dynamic_cast<IRemoteHost*>(secondHost));
    }
    EXPECT_EQ(CameraHost(), nullptr);
}

} // namespace
} // namespace zk::test
