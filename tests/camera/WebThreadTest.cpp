// The posting thread over a camera engine of its own, as the camera start
// runs it: the gate, the pending image freed after every attempt, the
// Startup and Shutdown folders across starts, and a stop during its waits.
// Time runs on a test clock: one loop pass is one advance of 100 ms.
#include "camera/WebThread.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraWnd.h"
#include "tests/recording/FtpTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <atomic>
#include <cerrno>
#include <thread>

using namespace zk;
using namespace zk::test;

namespace web_thread_cases {
namespace {

const QString kWebCam = QStringLiteral("Cameras\\cam\\WebCam");

QImage Numbered(int n)
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(20 * n, 40, 200));
    return image;
}

// A file of `text` in the camera's Startup or Shutdown folder.
void PutFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

class WebThreadTest : public FtpFixture {
protected:
    // No server unless a test starts one.
    void SetUp() override
    {
        engine->SetName(QStringLiteral("cam"));
        engine->SetShortName(QStringLiteral("cam1"));
        engine->slot = &slot;
        engine->postingEnabled = true;
        QDir().mkpath(Www());
    }
    void TearDown() override
    {
        if (thread.joinable()) {
            engine->run = false;
            token->live = false;
            while (!ended)
                Pass(200);
            thread.join();
        }
        FtpFixture::TearDown();
    }

    QString Www() const { return root.file(QStringLiteral("www")); }
    QString CameraFolder(const QString& name) const
    {
        return root.file(QStringLiteral("Cameras/cam1/") + name);
    }
    void Values(const std::vector<std::pair<const char*, DWORD>>& values)
    {
        for (const auto& [name, value] : values)
            SetRegDword(kRegistryRoot, kWebCam, QString::fromLatin1(name), value);
    }
    void FolderTarget()
    {
        Values({{"enable", 1}, {"target_file", 1}});
        SetRegString(kRegistryRoot, kWebCam, Www(), QStringLiteral("folder"));
    }
    void FtpTarget()
    {
        Values({{"enable", 1}, {"target_ftp", 1}});
        SetRegString(kRegistryRoot, kWebCam, QStringLiteral("srv"), QStringLiteral("ftpserver"));
        SetRegString(kRegistryRoot, kWebCam, QStringLiteral("cams"), QStringLiteral("ftpfolder"));
    }
    void Queue(int n)
    {
        SemaphoreGuard guard(engine->memberListSemaphore);
        engine->pendingPost = std::make_unique<QImage>(Numbered(n));
    }
    bool Pending()
    {
        SemaphoreGuard guard(engine->memberListSemaphore);
        return engine->pendingPost != nullptr;
    }
    uint32_t Posted() const { return LoadShared(slot.imagesPosted); }

    // Starts a run of the thread with a fresh token.
    void Run(uint16_t ftpPort = 0)
    {
        ASSERT_FALSE(thread.joinable());
        token = std::make_shared<CameraThreadToken>();
        engine->run = true;
        engine->quitPending = false;
        ended = false;
        WebThreadHooks hooks;
        hooks.programPaused = [this] { return paused.load(); };
        hooks.poster.clock = &clock;
        hooks.poster.log = [this](const QString& text, int level) {
            std::lock_guard lock(logMutex);
            logged << QStringLiteral("%1 %2").arg(level).arg(text);
        };
        hooks.poster.profile = [](const QString& name) -> std::optional<FtpServerProfile> {
            if (name != QStringLiteral("srv"))
                return std::nullopt;
            FtpServerProfile p;
            p.server = QStringLiteral("127.0.0.1");
            p.user = QStringLiteral("u");
            p.password = kFtpPassword;
            p.folder = QStringLiteral("/web");
            p.tempFiles = false;
            return p;
        };
        hooks.poster.limits.port = ftpPort ? ftpPort : (server ? server->Port() : 1);
        thread = std::thread([this, hooks, e = engine, t = token] {
            WebThread(e, t, hooks);
            ended = true;
        });
    }
    // One pass of the thread's loop: the clock moves on once it waits.
    void Pass(uint32_t realWaitMs = 10000)
    {
        if (clock.WaitForSleepers(1, realWaitMs))
            clock.Advance(100);
    }
    // Passes until `done`, for at most 30 s of real time.
    bool PassUntil(const std::function<bool()>& done)
    {
        return WaitUntil(
            [&] {
                if (done())
                    return true;
                Pass(100);
                return done();
            },
            30000);
    }
    // Ends the run through the run flag (with the quit flag for a program
    // close); the number of 100-ms passes the thread took to end.
    int Stop(bool quit = false)
    {
        if (quit)
            engine->quitPending = true;
        engine->run = false;
        int passes = 0;
        // A wait already under way ends at its next step.
        EXPECT_TRUE(WaitUntil(
            [&] {
                if (ended)
                    return true;
                if (clock.WaitForSleepers(1, 100)) {
                    clock.Advance(100);
                    ++passes;
                }
                return ended.load();
            },
            60000));
        thread.join();
        return passes;
    }
    QStringList Logged()
    {
        std::lock_guard lock(logMutex);
        return logged;
    }

    TestClock clock;
    std::shared_ptr<CCameraEngine> engine = std::make_shared<CCameraEngine>(clock);
    std::shared_ptr<CameraThreadToken> token;
    CameraStatus slot {};
    std::atomic<bool> paused {false};
    std::atomic<bool> ended {false};
    std::thread thread;
    std::mutex logMutex;
    QStringList logged;
};

TEST_F(WebThreadTest, GateHoldsTheImageUntilTheProfileAndSignalAllowIt)
{
    FolderTarget();
    struct Case {
        const char* what;
        DWORD useTimer;
        uint32_t profile;
        bool paused;
        bool enabled;
        bool posts;
    } cases[] = {
        {"timer, profile 0", 1, 0, false, true, false},
        {"red signal", 1, 1, true, true, false},
        {"posting not enabled", 0, 1, false, false, false},
        {"timer, profile 1", 1, 1, false, true, true},
        {"no timer, profile 0", 0, 0, false, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(Www() + QStringLiteral("/cam1.jpg"));
        Values({{"usetimer", c.useTimer}});
        StoreShared(slot.scheduleProfile, c.profile);
        StoreShared(slot.imagesPosted, uint32_t(0));
        paused = c.paused;
        engine->postingEnabled = c.enabled;
        Queue(++n);
        Run();
        if (c.posts) {
            EXPECT_TRUE(PassUntil([&] { return !Pending(); }));
            EXPECT_EQ(Posted(), 1u);
            // The image of this case, numbered by its red value.
            EXPECT_EQ(
                (qRed(QImage(Www() + QStringLiteral("/cam1.jpg")).pixel(32, 24)) + 10) / 20, n);
        } else {
            for (int i = 0; i < 10; ++i)
                Pass();
            EXPECT_TRUE(Pending());
            EXPECT_EQ(Posted(), 0u);
            EXPECT_FALSE(QFileInfo::exists(Www() + QStringLiteral("/cam1.jpg")));
        }
        EXPECT_LE(Stop(), 2);
        std::lock_guard lock(logMutex);
        EXPECT_TRUE(logged.isEmpty()) << logged.join(u'\n').toStdString();
    }
}

TEST_F(WebThreadTest, PendingImageIsFreedWithNoTargetAndAfterAFailure)
{
    // No target: taken and freed, nothing counted.
    Values({{"enable", 1}, {"usetimer", 0}});
    Queue(1);
    Run();
    EXPECT_TRUE(PassUntil([&] { return !Pending(); }));
    EXPECT_EQ(Posted(), 0u);
    Stop();

    // A folder that cannot be written: freed, nothing counted; the Startup
    // copy there fails with its error.
    FolderTarget();
    Values({{"poststart", 1}});
    SetRegString(
        kRegistryRoot, kWebCam, root.file(QStringLiteral("absent/www")), QStringLiteral("folder"));
    PutFile(CameraFolder(QStringLiteral("Startup/hello.txt")), "hello");
    Queue(2);
    Run();
    EXPECT_TRUE(PassUntil([&] { return !Pending(); }));
    EXPECT_EQ(Posted(), 0u);
    Stop();
    EXPECT_EQ(Logged(), QStringList({QStringLiteral("1 Move: %1").arg(ENOENT)}));
}

TEST_F(WebThreadTest, FailedUploadFreesTheImageAndAStopEndsThePause)
{
    // Nothing listens on port 1: the connect fails, the thread pauses 5 s.
    Values({{"usetimer", 0}});
    FtpTarget();
    Queue(1);
    Run(1);
    EXPECT_TRUE(PassUntil([&] { return !Pending(); }));
    ASSERT_TRUE(PassUntil([&] { return !Logged().isEmpty(); }));
    EXPECT_EQ(Logged(), QStringList({"1 FTP Connect: 12029"}));
    EXPECT_EQ(LoadShared(slot.postingActivity), 0);
    // One second into the pause the camera stops: the thread ends within
    // the next step of it.
    for (int i = 0; i < 10; ++i)
        Pass();
    EXPECT_FALSE(ended);
    EXPECT_LE(Stop(), 2);
}

TEST_F(WebThreadTest, MissingProfileEndsTheThreadBeforeTheStartupFolder)
{
    FolderTarget();
    Values({{"target_ftp", 1}, {"poststart", 1}, {"usetimer", 0}});
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("absent"), QStringLiteral("ftpserver"));
    QDir().mkpath(CameraFolder(QStringLiteral("Startup")));
    QFile f(CameraFolder(QStringLiteral("Startup/a.txt")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("startup");
    f.close();
    Queue(1);
    Run();
    ASSERT_TRUE(WaitUntil([&] { return ended.load(); }, 10000));
    thread.join();
    EXPECT_EQ(Logged(), QStringList({"1 Check Post FTP server setting"}));
    EXPECT_TRUE(QDir(Www()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(Pending());
}

TEST_F(WebThreadTest, StartupGoesOncePerRunToFtpAndShutdownOnlyAtTheClose)
{
    StartServer();
    QDir().mkpath(Served(QStringLiteral("web/cams")));
    FtpTarget();
    Values({{"poststart", 1}});
    PutFile(CameraFolder(QStringLiteral("Startup/hello.txt")), "hello");
    PutFile(CameraFolder(QStringLiteral("Shutdown/bye.txt")), "bye");
    const auto stored = [&] { return server->Wire({QStringLiteral("STOR")}); };

    Run();
    ASSERT_TRUE(PassUntil([&] { return engine->startupPosted.load(); }));
    Stop();
    // A restart: no second Startup posting; a plain stop posts no Shutdown.
    Run();
    for (int i = 0; i < 5; ++i)
        Pass();
    Stop();
    EXPECT_EQ(stored(), QStringList({"STOR hello.txt"}));
    EXPECT_FALSE(QFileInfo::exists(Served(QStringLiteral("web/cams/bye.txt"))));

    // The program closes: the Shutdown folder goes.
    Run();
    for (int i = 0; i < 3; ++i)
        Pass();
    Stop(true);
    EXPECT_EQ(stored(), QStringList({"STOR hello.txt", "STOR bye.txt"}));
    QFile bye(Served(QStringLiteral("web/cams/bye.txt")));
    ASSERT_TRUE(bye.open(QIODevice::ReadOnly));
    EXPECT_EQ(bye.readAll(), QByteArray("bye"));
    EXPECT_EQ(LoadShared(slot.postingActivity), 0);
    EXPECT_TRUE(Logged().isEmpty()) << Logged().join(u'\n').toStdString();
}

TEST_F(WebThreadTest, FolderTargetAloneTakesTheStartupFolderAtEveryStartAndNoShutdown)
{
    FolderTarget();
    Values({{"poststart", 1}});
    PutFile(CameraFolder(QStringLiteral("Startup/hello.txt")), "hello");
    PutFile(CameraFolder(QStringLiteral("Shutdown/bye.txt")), "bye");
    const QString copy = Www() + QStringLiteral("/hello.txt");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        QFile::remove(copy);
        Run();
        EXPECT_TRUE(PassUntil([&] { return QFileInfo::exists(copy); }));
        Stop(start == 1);
    }
    EXPECT_FALSE(engine->startupPosted);
    EXPECT_EQ(QDir(Www()).entryList(QDir::Files | QDir::Hidden), QStringList({"hello.txt"}));
}

} // namespace

} // namespace web_thread_cases
