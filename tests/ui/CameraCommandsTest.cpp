// The camera window's commands on a camera with fakes around it (main
// window, layout, view, sheet, PTZ, device pages, snapshot, clip writer):
// the property sheet's result, reset, enable, delete, manual recording,
// the command table's routing and the double-click actions.
#include "camera/CameraCommands.h"
#include "app/CommandMailslot.h"
#include "app/SheetRequests.h"
#include "platform/ipc/Mailslot.h"
#include "tests/camera/CameraFixture.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <atomic>
#include <thread>

namespace zk::test {
namespace {

// What the camera asked of its window half.
struct ViewLog {
    std::vector<QString> titles;
    std::vector<ICameraView::DesktopWindowSpec> shown;
    int returns = 0;
    std::vector<bool> maximised;
    bool topmost = false;
    QRect windowRect {40, 30, 200, 150};
    QRect work {0, 0, 1024, 740};
};

struct CommandView : ICameraView {
    explicit CommandView(std::shared_ptr<ViewLog> log)
        : log(std::move(log))
    {
    }
    void Invalidate() override { }
    void TakeFocus() override { }
    void BringToFront(bool) override { }
    void ResetTopmost() override { }
    void Destroy() override { }
    QRect WindowRect() const override { return log->windowRect; }
    QRect WorkAreaNear(const QRect&) const override { return log->work; }
    void ShowAsDesktopWindow(const DesktopWindowSpec& spec) override { log->shown.push_back(spec); }
    void ReturnToLayout() override { ++log->returns; }
    void SetMaximised(bool on) override { log->maximised.push_back(on); }
    void SetTopmost(bool on) override { log->topmost = on; }
    bool IsTopmost() const override { return log->topmost; }
    void SetTitle(const QString& title) override { log->titles.push_back(title); }
    std::shared_ptr<ViewLog> log;
};

class CameraCommands : public CameraFixture {
protected:
    CCameraWnd* Make(const QString& name, const QString& shortName = QStringLiteral("c1"))
    {
        CCameraWnd* camera = MakeCamera(name, shortName);
        camera->SetView(std::make_unique<CommandView>(m_view));
        return camera;
    }
    // Lets the restart worker run out and completes it.
    void Finish(CCameraWnd& camera)
    {
        RunWorker(camera);
        Complete(camera);
    }
    // Runs `body`, moving the clock on by the command's wait step each time
    // it sleeps; the time it took on the clock.
    uint64_t WithTicker(const std::function<void()>& body)
    {
        constexpr uint64_t kStepMs = 100;
        const uint64_t start = m_clock.NowMs();
        std::atomic<bool> done {false};
        std::thread ticker([&] {
            // Time moves one step once the command sleeps its step again: a
            // sleeper whose deadline has passed is still waking from the last
            // one, and the camera's other threads may sleep on the clock too.
            while (!done) {
                if (m_clock.EarliestDeadlineMs() == m_clock.NowMs() + kStepMs)
                    m_clock.Advance(kStepMs);
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        body();
        done = true;
        ticker.join();
        return m_clock.NowMs() - start;
    }
    static QString Key(const QString& name) { return QStringLiteral("Cameras\\") + name; }
    QString Metrics(const QString& name) { return Key(name) + QStringLiteral("\\WindowMetrics"); }

    std::shared_ptr<ViewLog> m_view = std::make_shared<ViewLog>();
};

TEST_F(CameraCommands, PropertySheetResults)
{
    CCameraWnd* camera = Make(QStringLiteral("Cam"));
    const QString cameras = m_root.file(QStringLiteral("Cameras"));
    struct Case {
        const char* name;
        int result;
        QString newName;
        QString shortName;
        int restarts; // restart 776 requested
        std::vector<std::pair<unsigned, unsigned>> armed;
        QString pending;
    };
    const std::vector<Case> cases {
        {"OK, same names", kSheetIdOk, QStringLiteral("Cam"), QStringLiteral("c1"), 1, {}, {}},
        {"import as OK", kSheetImported, QStringLiteral("Cam"), QStringLiteral("c1"), 1, {}, {}},
        {"cancel", kSheetIdCancel, QString(), QStringLiteral("zz"), 0, {}, {}},
        {"deleted", kSheetIdOk, QString(), QStringLiteral("c1"), 0, {{665, 250}}, {}},
        {"renamed", kSheetIdOk, QStringLiteral("a\\b"), QStringLiteral("c1"), 0, {{778, 250}},
            QStringLiteral("a/b")},
        {"imported under another name", kSheetImported, QStringLiteral("Other"),
            QStringLiteral("c1"), 0, {{778, 250}}, QStringLiteral("Other")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_armed.clear();
        const int startsBefore = m_starts;
        SetCameraSheetRunner([&](CameraSheetRequest& request) {
            EXPECT_EQ(request.camera, camera);
            // The restart worker waits while the sheet is open.
            EXPECT_TRUE(camera->Engine()->busy);
            request.newName = c.newName;
            request.shortName = c.shortName;
            return c.result;
        });
        EXPECT_TRUE(camera->OnCommand(32774));
        EXPECT_GT(m_frame.webPages, 0);
        EXPECT_FALSE(camera->Engine()->busy);
        EXPECT_EQ(camera->HasWorker(), c.restarts > 0);
        {
            std::lock_guard lock(m_timerMutex);
            EXPECT_EQ(m_armed, c.armed);
        }
        if (c.restarts) {
            EXPECT_EQ(camera->Engine()->stateCode.load(), 776);
            EXPECT_EQ(LoadShared(camera->Slot()->pendingRequest), 776);
            Finish(*camera);
            EXPECT_EQ(m_starts, startsBefore + 1);
        }
        if (!c.pending.isEmpty()) {
            EXPECT_EQ(camera->Engine()->NewName(), c.pending);
        }
    }
    SetCameraSheetRunner({});
}

TEST_F(CameraCommands, NewShortNameRenamesTheDataFolderUnlessTheTargetExists)
{
    CCameraWnd* camera = Make(QStringLiteral("Cam"), QStringLiteral("c1"));
    QDir data(m_root.path());
    ASSERT_TRUE(data.mkpath(QStringLiteral("Cameras/c1")));
    QFile marker(m_root.file(QStringLiteral("Cameras/c1/filters.dat")));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    QString shortName = QStringLiteral("c2");
    SetCameraSheetRunner([&](CameraSheetRequest& request) {
        request.shortName = shortName;
        return kSheetIdOk;
    });
    camera->OnCommand(32774);
    Finish(*camera);
    EXPECT_FALSE(data.exists(QStringLiteral("Cameras/c1")));
    EXPECT_TRUE(data.exists(QStringLiteral("Cameras/c2/filters.dat")));

    // The camera's short name is still "c1": its folder is now c2, and a c3
    // that exists is not overwritten.
    ASSERT_TRUE(data.mkpath(QStringLiteral("Cameras/c1")));
    ASSERT_TRUE(data.mkpath(QStringLiteral("Cameras/c3")));
    shortName = QStringLiteral("c3");
    ClearLog();
    camera->OnCommand(32774);
    Finish(*camera);
    EXPECT_TRUE(data.exists(QStringLiteral("Cameras/c1")));
    EXPECT_TRUE(data.exists(QStringLiteral("Cameras/c3")));
    const std::vector<LogRecord> log = CopyLogRecords();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().level, 1);
    EXPECT_EQ(QString::fromUtf16(log.front().source), QStringLiteral("c3"));
    EXPECT_EQ(QString::fromUtf16(log.front().text),
        QStringLiteral("Cannot rename folder Cameras/c1 to Cameras/c3: it exists"));

    // A short name that leads out of the folder moves nothing.
    shortName = QStringLiteral("../c9");
    camera->OnCommand(32774);
    Finish(*camera);
    EXPECT_TRUE(data.exists(QStringLiteral("Cameras/c1")));
    EXPECT_FALSE(data.exists(QStringLiteral("c9")));
    SetCameraSheetRunner({});
}

// The owning instance's side of the command mailslot, as a Python process:
// the lines it received.
class CommandListener {
public:
    explicit CommandListener(const TempDataRoot& root)
        : m_out(root.file(QStringLiteral("commands.txt")))
    {
        m_process.start(QStringLiteral("python3"),
            {SourcePath(QStringLiteral("tests/peers/command_listener.py")),
                QStringLiteral("--socket"), MailslotSocketPath(kCommandMailslotName),
                QStringLiteral("--lock"), MailslotLockPath(kCommandMailslotName),
                QStringLiteral("--out"), m_out});
    }
    ~CommandListener()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    bool Ready()
    {
        return m_process.waitForReadyRead(10000) && m_process.readAll().startsWith("ready");
    }
    // The lines received so far, once `count` of them have come (or after
    // a short wait when fewer did).
    QStringList Lines(int count)
    {
        QStringList lines;
        WaitUntil(
            [&] {
                QFile file(m_out);
                lines = file.open(QIODevice::ReadOnly)
                    ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                    : QStringList();
                return lines.size() >= count;
            },
            count > 0 ? 10000 : 300);
        return lines;
    }

private:
    QString m_out;
    QProcess m_process;
};

TEST_F(CameraCommands, ConsoleSendsResetOnlyWhenItFitsAndRestartsOnlyWhenNotStarted)
{
    CommandListener listener(m_root);
    ASSERT_TRUE(listener.Ready());
    // "reset:" and the name with its terminator: 6 + 503 + 1 characters are
    // 1020 bytes (sent), 6 + 504 + 1 are 1022 (not sent).
    QStringList expected;
    for (const auto& [length, sent] : {std::pair {503, true}, std::pair {504, false}}) {
        const QString name(length, u'n');
        CCameraWnd* camera = Make(name);
        camera->Engine()->console = true;
        for (const bool started : {true, false}) {
            SCOPED_TRACE(started);
            camera->Engine()->run = started;
            camera->Engine()->displayError = 5;
            SetCameraSheetRunner([](CameraSheetRequest&) { return kSheetIdOk; });
            camera->OnCommand(32774);
            EXPECT_EQ(camera->HasWorker(), !started);
            EXPECT_EQ(camera->Engine()->displayError.load(), started ? 5 : 0);
            if (!started)
                Finish(*camera);
            if (sent)
                expected << QStringLiteral("reset:") + name;
        }
    }
    // Messages keep their order: whatever was sent has arrived before this.
    ASSERT_TRUE(PostCommand(u"end"));
    expected << QStringLiteral("end");
    EXPECT_EQ(listener.Lines(int(expected.size())), expected);
    SetCameraSheetRunner({});
}

TEST_F(CameraCommands, ResetEnableAndDelete)
{
    CCameraWnd* camera = Make(QStringLiteral("Cam"));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("showcxnerrors"), 0);
    camera->Engine()->showErrors = 1;
    EXPECT_TRUE(camera->OnCommand(58491));
    EXPECT_EQ(camera->Engine()->showErrors.load(), 0u);
    EXPECT_EQ(camera->Engine()->stateCode.load(), 776);
    Finish(*camera);

    // Enable toggles "enabled" (default 1) and restarts with 777.
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("showcxnerrors"), 1);
    for (const DWORD expected : {0u, 1u}) {
        EXPECT_TRUE(camera->OnCommand(32798));
        EXPECT_EQ(
            GetRegDword(kRegistryRoot, Key(QStringLiteral("Cam")), QStringLiteral("enabled"), 9),
            expected);
        EXPECT_EQ(camera->m_bEnabled, expected == 1);
        EXPECT_EQ(camera->Engine()->showErrors.load(), 1u);
        EXPECT_EQ(camera->Engine()->stateCode.load(), 777);
        Finish(*camera);
    }

    // Delete asks first: No changes nothing, Yes arms 665 at 250 ms.
    m_armed.clear();
    m_frame.yes = false;
    EXPECT_TRUE(camera->OnCommand(32795));
    ASSERT_EQ(m_frame.questions.size(), 1);
    EXPECT_EQ(m_frame.questions[0],
        QStringLiteral("Are you sure that you want to delete the camera Cam?"));
    EXPECT_TRUE(m_armed.empty());
    m_frame.yes = true;
    camera->OnCommand(32795);
    EXPECT_EQ(m_armed, (std::vector<std::pair<unsigned, unsigned>> {{665, 250}}));
}

TEST_F(CameraCommands, ToggleRecordingAndTheClipViewer)
{
    CCameraWnd* camera = Make(QStringLiteral("Cam"));
    camera->m_bDesktopWindow = true;
    CameraStatus& slot = *camera->Slot();
    CCameraWnd::ManualClip clip {true, QStringLiteral("/clips/a.zkd"), true};
    uint64_t closesAtMs = 0;
    camera->m_commandHooks.manualClip = [&] {
        CCameraWnd::ManualClip now = clip;
        if (closesAtMs && m_clock.NowMs() >= closesAtMs)
            now.open = false;
        return now;
    };

    // On: the flag and the title; off: back, and a zkd clip opens at once.
    EXPECT_TRUE(camera->OnCommand(58500));
    EXPECT_EQ(LoadShared(slot.manualRecording), 1);
    EXPECT_EQ(m_view->titles.back(), QStringLiteral("Recording movie--click again to stop."));
    EXPECT_EQ(WithTicker([&] { camera->OnCommand(58500); }), 0u);
    EXPECT_EQ(LoadShared(slot.manualRecording), 0);
    EXPECT_EQ(m_view->titles.back(), QStringLiteral("Cam"));
    EXPECT_EQ(m_frame.viewerPaths, std::vector<QString> {QStringLiteral("/clips/a.zkd")});

    // An AVI writer that closes after 300 ms: the viewer then.
    clip = {true, QStringLiteral("/clips/b.avi"), false};
    m_frame.viewerPaths.clear();
    camera->ToggleRecording(true);
    closesAtMs = m_clock.NowMs() + 300;
    EXPECT_EQ(WithTicker([&] { camera->ToggleRecording(true); }), 300u);
    EXPECT_EQ(m_frame.viewerPaths, std::vector<QString> {QStringLiteral("/clips/b.avi")});

    // One that never closes: no viewer after 1000 ms.
    closesAtMs = 0;
    m_frame.viewerPaths.clear();
    camera->ToggleRecording(true);
    EXPECT_EQ(WithTicker([&] { camera->ToggleRecording(true); }), 1000u);
    EXPECT_TRUE(m_frame.viewerPaths.empty());

    // Not asked to open, "vmovie" 0, the service instance: no viewer.
    clip = {true, QStringLiteral("/clips/c.zkd"), true};
    for (int variant = 0; variant < 3; ++variant) {
        SetRegDword(
            kRegistryRoot, QStringLiteral("clips"), QStringLiteral("vmovie"), variant == 1 ? 0 : 1);
        m_app.serviceMode = variant == 2;
        camera->ToggleRecording(true);
        camera->ToggleRecording(variant != 0);
        EXPECT_TRUE(m_frame.viewerPaths.empty()) << variant;
    }
    m_app.serviceMode = false;

    // A layout camera keeps its title.
    camera->m_bDesktopWindow = false;
    const size_t titles = m_view->titles.size();
    camera->ToggleRecording(false);
    camera->ToggleRecording(false);
    EXPECT_EQ(m_view->titles.size(), titles);
}

TEST_F(CameraCommands, ConsoleRecordingIsAskedOfTheOwner)
{
    MailslotCreateResult created = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(created.status, MailslotCreateStatus::Created);
    CCameraWnd* camera = Make(QStringLiteral("Cam"));
    camera->Engine()->console = true;
    camera->ToggleRecording(true);
    const std::optional<QByteArray> message = created.mailslot.Read();
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, EncodeCommand(QStringLiteral("video:Cam")));
    EXPECT_EQ(LoadShared(camera->Slot()->manualRecording), 0);
}

// The camera window's presets: entry id - 58725 of "presets", each entry
// ended by a line feed.
TEST_F(CameraCommands, PresetCommandsSendTheListedEntry)
{
    CCameraWnd* camera = Make(QStringLiteral("Cam"));
    std::vector<std::pair<int, QString>> ptz;
    camera->Engine()->ptzCommand = [&](int id, const QString& text) { ptz.push_back({id, text}); };
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\Cam\\PTZ"),
        QStringLiteral("Gate\n\nDoor"), QStringLiteral("presets"));
    for (unsigned id : {58727u, 58725u, 58726u})
        camera->OnCommand(id);
    ASSERT_EQ(ptz.size(), 2u); // "Door" has no line end: not an entry
    EXPECT_EQ(ptz[0], std::make_pair(58722, QStringLiteral("Gate")));
    EXPECT_EQ(ptz[1].first, 58722);
    EXPECT_TRUE(ptz[1].second.isEmpty());
    EXPECT_FALSE(ptz[1].second.isNull()); // an empty entry is a text
}

TEST_F(CameraCommands, CommandTableRouting)
{
    CCameraWnd* camera = Make(QStringLiteral("Cam"));
    std::vector<std::pair<int, QString>> ptz;
    camera->Engine()->ptzCommand = [&](int id, const QString& text) { ptz.push_back({id, text}); };
    std::vector<unsigned> pages;
    int snapshots = 0;
    int audio = 0;
    camera->m_commandHooks.deviceProperties = [&](unsigned id) { pages.push_back(id); };
    camera->m_commandHooks.saveSnapshot = [&] { ++snapshots; };
    camera->m_commandHooks.playLiveAudio = [&] { ++audio; };

    for (unsigned id : {32868u, 32875u, 32877u, 32879u, 32773u})
        EXPECT_TRUE(camera->OnCommand(id));
    EXPECT_EQ(m_frame.posted, (std::vector<unsigned> {32868, 32875, 32877, 32879, 32773}));
    for (unsigned id : {32819u, 32828u, 32830u, 32794u})
        EXPECT_TRUE(camera->OnCommand(id));
    EXPECT_EQ(m_frame.layout.layoutCommands, (std::vector<unsigned> {32819, 32828, 32830, 32794}));
    EXPECT_TRUE(camera->OnCommand(32801));
    EXPECT_EQ(m_frame.sent, std::vector<unsigned> {58489});
    EXPECT_EQ(m_frame.statusPages, std::vector<int> {1});

    // Menu commands carry the text "", press-and-release ones none, presets
    // the entry of the default "presets" list (eight entries: 58740 has none).
    for (unsigned id : {58686u, 58721u, 58800u, 58806u, 58725u, 58740u})
        EXPECT_TRUE(camera->OnCommand(id));
    EXPECT_EQ(ptz,
        (std::vector<std::pair<int, QString>> {{58686, QStringLiteral("")},
            {58721, QStringLiteral("")}, {58686, {}}, {58692, {}}, {58722, QStringLiteral("1")}}));
    ASSERT_EQ(ptz.size(), 5u);
    EXPECT_FALSE(ptz[0].second.isNull());
    EXPECT_TRUE(ptz[2].second.isNull());

    m_armed.clear();
    for (unsigned id : {58623u, 58638u, 32776u, 32777u})
        EXPECT_TRUE(camera->OnCommand(id));
    EXPECT_EQ(pages, (std::vector<unsigned> {58623, 58638, 58624, 58623}));
    EXPECT_EQ(m_armed, (std::vector<std::pair<unsigned, unsigned>> {{776, 250}, {776, 250}}));
    EXPECT_EQ(m_frame.frameSizes, 2);
    // No compression dialog on V4L2.
    EXPECT_FALSE(camera->OnCommand(32778));
    EXPECT_FALSE(camera->OnCommand(12345));

    EXPECT_TRUE(camera->OnCommand(58473));
    EXPECT_TRUE(camera->OnCommand(32820));
    EXPECT_EQ(snapshots, 1);
    EXPECT_EQ(audio, 1);

    camera->SetZoom({QRect(10, 10, 100, 100), 0.5});
    EXPECT_TRUE(camera->OnCommand(32793));
    EXPECT_DOUBLE_EQ(camera->ZoomState().factor, 1.0);
}

TEST_F(CameraCommands, DoubleClickActionsByMode)
{
    CCameraWnd* camera = Make(QStringLiteral("Cam"));
    CCameraWnd* other = Make(QStringLiteral("Other"));
    const int32_t slot = LoadShared(camera->Slot()->slotIndex);
    const auto mode = [](DWORD value) {
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("doubleclick"), value);
    };
    const auto wanted = [&] { return LoadShared(m_block->wantedCamera); };
    StoreShared(m_block->wantedCamera, kAllCamerasWanted);
    m_view->windowRect = QRect(40, 30, 200, 150);
    SetRegDword(kRegistryRoot, Metrics(QStringLiteral("Cam")), QStringLiteral("Left"), 500);

    // 0: shown alone at the current place, the wanted camera is this one;
    // again: back to the layout and the wanted camera reset.
    mode(0);
    camera->DoDoubleClickAction();
    EXPECT_TRUE(camera->m_bShownAlone);
    EXPECT_TRUE(camera->m_bDesktopWindow);
    EXPECT_EQ(wanted(), slot);
    ASSERT_EQ(m_view->shown.size(), 1u);
    EXPECT_EQ(m_view->shown[0].rect, QRect(40, 30, 200, 150));
    EXPECT_TRUE(m_view->shown[0].maximised);
    // Shown alone leaves "spawn" alone.
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("Cam")), QStringLiteral("spawn"), 7), 7u);
    camera->DoDoubleClickAction();
    EXPECT_FALSE(camera->m_bShownAlone);
    EXPECT_FALSE(camera->m_bDesktopWindow);
    EXPECT_EQ(m_view->returns, 1);
    EXPECT_EQ(wanted(), kAllCamerasWanted);

    // 1: the saved place; the wanted camera untouched, and on return reset
    // only when it is this camera.
    mode(1);
    StoreShared(m_block->wantedCamera, LoadShared(other->Slot()->slotIndex));
    camera->DoDoubleClickAction();
    EXPECT_TRUE(camera->m_bShownAlone);
    EXPECT_EQ(m_view->shown.back().rect, QRect(500, 0, 320, 240));
    camera->DoDoubleClickAction();
    EXPECT_EQ(wanted(), LoadShared(other->Slot()->slotIndex));

    // A desktop window (not shown alone) toggles maximise and writes it.
    camera->m_bDesktopWindow = true;
    camera->DoDoubleClickAction();
    camera->DoDoubleClickAction();
    EXPECT_EQ(m_view->maximised, (std::vector<bool> {true, false}));
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Metrics(QStringLiteral("Cam")), QStringLiteral("maximize"), 9),
        0u);
    camera->m_bDesktopWindow = false;

    // 2: the desktop window command; 3: the sheet; 4: nothing.
    mode(2);
    camera->DoDoubleClickAction();
    EXPECT_TRUE(camera->m_bDesktopWindow);
    EXPECT_FALSE(camera->m_bShownAlone);
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("Cam")), QStringLiteral("spawn"), 7), 1u);
    camera->DoDoubleClickAction();
    EXPECT_FALSE(camera->m_bDesktopWindow);
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("Cam")), QStringLiteral("spawn"), 7), 0u);
    mode(3);
    int sheets = 0;
    SetCameraSheetRunner([&](CameraSheetRequest&) {
        ++sheets;
        return kSheetIdCancel;
    });
    camera->DoDoubleClickAction();
    EXPECT_EQ(sheets, 1);
    SetCameraSheetRunner({});
    mode(4);
    const size_t shown = m_view->shown.size();
    camera->DoDoubleClickAction();
    EXPECT_EQ(m_view->shown.size(), shown);
    EXPECT_FALSE(camera->m_bDesktopWindow);
}

TEST_F(CameraCommands, DesktopWindowPlacementTopmostAndMetrics)
{
    CCameraWnd* camera = Make(QStringLiteral("Cam"));
    const QString metrics = Metrics(QStringLiteral("Cam"));
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Left"), 5000);
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Top"), 5000);
    SetRegDword(kRegistryRoot, metrics, QStringLiteral("Width"), 0xFFFFFFF0u);
    m_armed.clear();
    EXPECT_TRUE(camera->OnCommand(32792));
    ASSERT_EQ(m_view->shown.size(), 1u);
    EXPECT_EQ(m_view->shown[0].rect, QRect(0, 500, 1024, 240));
    EXPECT_EQ(m_view->shown[0].title, QStringLiteral("Cam"));
    EXPECT_FALSE(m_view->shown[0].topmost);
    EXPECT_EQ(LoadShared(camera->Slot()->wantedWhileMinimised), 1);
    EXPECT_EQ(m_frame.layout.sizes, 1);
    // Not topmost: timer 999 takes it out of the topmost band later.
    EXPECT_EQ(m_armed, (std::vector<std::pair<unsigned, unsigned>> {{999, 4000}}));

    // Keep on top flips and writes "alwaysontop"; a re-open is topmost.
    EXPECT_TRUE(camera->OnCommand(1104));
    EXPECT_TRUE(m_view->topmost);
    EXPECT_EQ(GetRegDword(kRegistryRoot, metrics, QStringLiteral("alwaysontop"), 9), 1u);

    // Moves and resizes are saved once the start-up is done, not while
    // maximised.
    m_app.running = true;
    camera->OnDesktopMoved(QRect(11, 12, 300, 200));
    camera->OnDesktopResized(QRect(11, 12, 300, 200));
    EXPECT_EQ(GetRegDword(kRegistryRoot, metrics, QStringLiteral("Left"), 9), 11u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, metrics, QStringLiteral("Height"), 9), 200u);
    camera->OnCommand(58486);
    camera->OnDesktopMoved(QRect(99, 99, 300, 200));
    EXPECT_EQ(GetRegDword(kRegistryRoot, metrics, QStringLiteral("Left"), 9), 11u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, metrics, QStringLiteral("maximize"), 9), 1u);

    // Escape restores the maximised window; the close box returns it and
    // keeps "spawn".
    camera->OnEscape();
    EXPECT_EQ(m_view->maximised, (std::vector<bool> {true, false}));
    camera->OnClose();
    EXPECT_FALSE(camera->m_bDesktopWindow);
    EXPECT_EQ(LoadShared(camera->Slot()->wantedWhileMinimised), 0);
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, Key(QStringLiteral("Cam")), QStringLiteral("spawn"), 9), 1u);
    camera->OnCommand(32792);
    EXPECT_TRUE(m_view->shown.back().topmost);

    // In full screen Escape also leaves it.
    m_frame.layout.fullScreen = true;
    camera->OnEscape();
    EXPECT_EQ(m_frame.layout.layoutCommands, std::vector<unsigned> {32819});
}

} // namespace
} // namespace zk::test
