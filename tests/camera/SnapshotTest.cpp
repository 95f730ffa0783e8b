// Snapshots: the due rules as tables; the file (names, folders, the free-name
// rule, attributes, backup queue, clip index, failures) and the JPEG itself
// (size through ffprobe, quality through ImageMagick's identify, orientation);
// the manual snapshot of the camera window (viewer, posting image, console);
// and the automatic snapshots of the camera thread on the test clock.
#include "camera/Snapshot.h"
#include "app/CommandMailslot.h"
#include "app/ExpandMacros.h"
#include "camera/CameraStartSettings.h"
#include "camera/OverlayItem.h"
#include "platform/ipc/Mailslot.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/Paths.h"
#include "tests/camera/CamThreadFixture.h"
#include "tests/recording/MovieFileTestSupport.h"
#include "tests/support/ScopedEnv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <ctime>
#include <thread>

namespace zk::test {
namespace {

// 2024-01-31 23:59:59 UTC.
constexpr int64_t kMoment = 1706745599;

// The clip index and clips pane as snapshots see them: what was added, when
// (on `clock`) and how many viewer calls had come before.
class SnapshotPeers final : public ClipWriterPeers {
public:
    // A viewerCallsBefore of 1 at the first clip means the viewer had been called before the clip
    // reached the index.
    struct Added {
        QString path;
        uint64_t atMs;
        size_t viewerCallsBefore;
    };
    void AddClip(const QString& path) override
    {
        // The clock and the viewer list are optional: the file tests leave both null and get zeros
        // here, the camera tests point them at the fixture's own.
        added.push_back({path, clock ? clock->NowMs() : 0, viewer ? viewer->size() : 0});
    }
    IClipsPane* ClipsPane() override { return &pane; }
    CXvidCodec* Xvid() override { return nullptr; }

    std::vector<QString> Paths() const
    {
        std::vector<QString> paths;
        for (const Added& a : added)
            paths.push_back(a.path);
        return paths;
    }

    FakeClipsPane pane;
    std::vector<Added> added;
    TestClock* clock = nullptr;
    const std::vector<QString>* viewer = nullptr;
};

// ---------------------------------------------------------------------------
// Due rules

TEST(SnapshotRules, DueTable)
{
    // snapMin counts tenths of a minute, so 10 is an interval of 60000 ms. The grid is the last
    // point a snapshot was due at, and a snapshot is due from exactly one interval later.
    struct Periodic {
        uint64_t now, grid;
        uint32_t snapMin;
        bool due;
        uint64_t nextGrid;
    };
    // In the row with now 370000, 365000 ms have passed since the grid of 5000. That is six whole
    // minutes, so the grid goes to 365000 and not to now. The last row guards the unsigned
    // subtraction, which would wrap to a huge elapsed time.
    const Periodic periodic[] = {
        {59999, 0, 10, false, 0},
        {60000, 0, 10, true, 60000},
        {60001, 0, 10, true, 60000},
        // After a stall the grid moves on by whole intervals, keeping phase.
        {305000, 5000, 10, true, 305000},
        {370000, 5000, 10, true, 365000},
        // 0 counts as 1: six seconds.
        {5999, 0, 0, false, 0},
        {6000, 0, 0, true, 6000},
        // A grid ahead of now is not due.
        {1000, 5000, 1, false, 5000},
    };
    for (const Periodic& p : periodic) {
        SCOPED_TRACE(testing::Message() << p.now << " " << p.grid << " " << p.snapMin);
        // Both functions get the same old grid; when no snapshot is due the grid has to come back
        // unchanged.
        EXPECT_EQ(PeriodicSnapshotDue(p.now, p.grid, p.snapMin), p.due);
        EXPECT_EQ(NextSnapshotGridMs(p.now, p.grid, p.snapMin), p.nextGrid);
    }

    // snapSec counts tenths of a second, so 10 is 1000 ms. The last time is signed because setting
    // it back by an interval near the clock's start takes it below zero, as in the row with -1000.
    struct Motion {
        uint64_t now;
        int64_t last;
        uint32_t snapSec;
        bool triggered, due;
    };
    const Motion motion[] = {
        {1000, 0, 10, true, true},
        {999, 0, 10, true, false},
        {1000, 0, 10, false, false},
        {0, -1000, 10, true, true}, // set back before the clock's start
        {100, 0, 0, true, true}, // 0 counts as 1: a tenth of a second
        {99, 0, 0, true, false},
        {10000, 0, 100, true, true},
    };
    for (const Motion& m : motion) {
        SCOPED_TRACE(testing::Message() << m.now << " " << m.last << " " << m.snapSec);
        // Being due takes both a trigger and a full interval since the last snapshot; the third
        // row has the time but no trigger.
        EXPECT_EQ(MotionSnapshotDue(m.now, m.last, m.snapSec, m.triggered), m.due);
    }
    EXPECT_EQ(PeriodicSnapshotIntervalMs(0), 6000u);
    EXPECT_EQ(MotionSnapshotIntervalMs(0), 100u);
}

// ---------------------------------------------------------------------------
// The file and the picture

// A bottom-up BGRX frame, upright `top` colour over `bottom` colour, the
// top-left pixel `corner`.
std::vector<uint8_t> TwoColourFrame(int width, int height, QRgb top, QRgb bottom, QRgb corner)
{
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (int row = 0; row < height; ++row) {
        // Row 0 in memory is the bottom of the picture: with 48 rows it is upright row 47.
        const int uprightRow = height - 1 - row;
        for (int x = 0; x < width; ++x) {
            QRgb c = uprightRow < height / 2 ? top : bottom;
            // The 16 x 16 corner is as large as a JPEG block with halved colour resolution, so a
            // pixel well inside it keeps its own colour. Being in one corner only, it shows a flip
            // in either direction.
            if (uprightRow < 16 && x < 16)
                c = corner;
            uint8_t* p = pixels.data() + (size_t(row) * size_t(width) + size_t(x)) * 4;
            p[0] = uint8_t(qBlue(c));
            p[1] = uint8_t(qGreen(c));
            p[2] = uint8_t(qRed(c));
            p[3] = 0;
        }
    }
    return pixels;
}

// Gives the trimmed standard output, or an empty string when the program does not start or takes
// longer than 30 seconds. The exit code is not looked at, so callers have to compare the text.
QString RunTool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Compares channel by channel with some slack, as JPEG does not keep colours exactly.
void ExpectNear(QRgb actual, QRgb expected, int tolerance)
{
    EXPECT_NEAR(qRed(actual), qRed(expected), tolerance);
    EXPECT_NEAR(qGreen(actual), qGreen(expected), tolerance);
    EXPECT_NEAR(qBlue(actual), qBlue(expected), tolerance);
}

// Calls WriteSnapshotFile directly, without a camera. The fixed UTC zone makes the time macros
// expand kMoment to 23:59:59 on 31 January 2024 whatever the zone of the machine.
class SnapshotFile : public ::testing::Test {
protected:
    SnapshotFile()
    {
        m_folder = m_root.file(QStringLiteral("New"));
        QDir().mkpath(m_folder);
    }
    SnapshotTarget Target(const QString& nameTemplate)
    {
        SnapshotTarget t;
        t.folder = m_folder;
        t.expandedName = nameTemplate;
        // The writer receives a name that is already expanded, so what a macro brings in, also
        // separators and "..", is part of the name it has to judge.
        ExpandMacros(t.expandedName, kMoment);
        t.quality = 50;
        return t;
    }
    // The size is fixed at 64 x 48. A test that puts another frame into m_frame has to keep that
    // size or call WriteSnapshotFile itself, as the JPEG test does.
    std::optional<QString> Write(const SnapshotTarget& target)
    {
        return WriteSnapshotFile(
            m_encoder, SnapshotFrame {m_frame.data(), 64, 48}, target, m_peers);
    }
    // Every file under the data root, hidden ones too.
    QStringList Files()
    {
        QStringList files;
        QDirIterator it(m_root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(m_root.path()).relativeFilePath(it.next());
        files.removeAll(QStringLiteral("registry.db"));
        // The registry store lies under the same root and its files may change whenever a setting
        // is touched. Left in, they would upset the comparisons of the file list before and after
        // a write.
        files.removeIf([](const QString& f) { return f.startsWith(u"registry.db"); });
        // QDirIterator promises no order, so the lists are sorted to be comparable.
        files.sort();
        return files;
    }

    ScopedZone m_zone {"UTC"};
    TempDataRoot m_root;
    QString m_folder;
    zk::JpegEncoder m_encoder;
    SnapshotPeers m_peers;
    std::vector<uint8_t> m_frame
        = TwoColourFrame(64, 48, qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 255, 0));
};

TEST_F(SnapshotFile, PathsFoldersAndRefusedNames)
{
    // Defines a macro %1 whose value climbs two folders up, for the last two cases below.
    SetRegString(
        kRegistryRoot, QStringLiteral("macros"), QStringLiteral("../../x"), QStringLiteral("%1"));
    const QString door
        = PrepareFileTemplate(QStringLiteral("&CAM.%Y%m%d_%H%M%S"), QStringLiteral("Door"));
    const QString outside = m_root.file(QStringLiteral("elsewhere/%Y/Door"));
    struct Case {
        QString nameTemplate;
        QString file; // relative to the data root; empty: nothing written
    };
    // An absolute path or a drive letter may leave the clips folder, and X: becomes drive_x under
    // the data root. A relative name with a ".." part is refused even when it would end inside:
    // "a%1" expands to "a../../x", which resolves to x in the folder itself.
    const Case cases[] = {
        {door, QStringLiteral("New/Door.20240131_235959.jpg")},
        {QStringLiteral("X:\\snaps\\%Y%m\\Door"), QStringLiteral("drive_x/snaps/202401/Door.jpg")},
        {outside, QStringLiteral("elsewhere/2024/Door.jpg")},
        {QStringLiteral("sub\\%d\\Door"), QStringLiteral("New/sub/31/Door.jpg")},
        {QStringLiteral("..\\Door"), {}},
        {QStringLiteral("sub/../../Door"), {}},
        {QStringLiteral("%1"), {}},
        {QStringLiteral("a%1"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nameTemplate.toStdString());
        // Emptied for each case, so that one successful write has to show exactly one index entry.
        m_peers.added.clear();
        const QStringList before = Files();
        const std::optional<QString> path = Write(Target(c.nameTemplate));
        if (c.file.isEmpty()) {
            EXPECT_FALSE(path);
            EXPECT_EQ(Files(), before);
            EXPECT_TRUE(m_peers.added.empty());
            continue;
        }
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, m_root.file(c.file));
        EXPECT_TRUE(QFileInfo(*path).isFile());
        EXPECT_EQ(m_peers.Paths(), std::vector<QString> {*path});
    }
    // No temporary file is left anywhere.
    for (const QString& f : Files())
        EXPECT_FALSE(f.contains(u".snapshot-")) << f.toStdString();
}

TEST_F(SnapshotFile, ASecondSnapshotInTheSameSecondTakesTheNextFreeName)
{
    const QString name
        = PrepareFileTemplate(QStringLiteral("&CAM.%Y%m%d_%H%M%S"), QStringLiteral("Door"));
    // The name is expanded at the same moment for all three writes, so they ask for the same file.
    const std::optional<QString> first = Write(Target(name));
    ASSERT_TRUE(first);
    QFile firstFile(*first);
    ASSERT_TRUE(firstFile.open(QIODevice::ReadOnly));
    const QByteArray firstBytes = firstFile.readAll();
    firstFile.close();

    // The black frame encodes to other bytes than the first picture, so writing over the first
    // file would show in the comparison below.
    m_frame = TwoColourFrame(64, 48, qRgb(0, 0, 0), qRgb(0, 0, 0), qRgb(0, 0, 0));
    const std::optional<QString> second = Write(Target(name));
    const std::optional<QString> third = Write(Target(name));
    ASSERT_TRUE(second && third);
    // Counting starts at _2, placed in front of the extension.
    EXPECT_EQ(*second, m_folder + QStringLiteral("/Door.20240131_235959_2.jpg"));
    EXPECT_EQ(*third, m_folder + QStringLiteral("/Door.20240131_235959_3.jpg"));
    ASSERT_TRUE(firstFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(firstFile.readAll(), firstBytes) << "the first snapshot was overwritten";
    EXPECT_EQ(m_peers.Paths(), (std::vector<QString> {*first, *second, *third}));
}

TEST_F(SnapshotFile, AttributesBackupAndIndex)
{
    struct Case {
        bool protect, archive;
        uint32_t attributes;
    };
    int n = 0;
    // The values are the Windows file attributes: 0x80 normal, 0x01 read-only, 0x20 archive. Both
    // options together give 0x21, and normal stands only when neither is set.
    for (const Case& c : {Case {false, false, 0x80}, Case {true, false, 0x01},
             Case {false, true, 0x20}, Case {true, true, 0x21}}) {
        SCOPED_TRACE(testing::Message() << c.protect << c.archive);
        // arg fills in the number before any macro is expanded, so the four files are Door1 to
        // Door4 and the free-name rule stays out of this test.
        SnapshotTarget target = Target(QStringLiteral("Door%1").arg(++n));
        target.protect = c.protect;
        target.archive = c.archive;
        // The pane's queue grows over the cases, so each one compares with the length it found.
        const size_t backups = m_peers.pane.Backups().size();
        const std::optional<QString> path = Write(target);
        ASSERT_TRUE(path);
        EXPECT_EQ(zk::GetClipAttributes(*path), c.attributes);
        const std::vector<QString> queued = m_peers.pane.Backups();
        if (c.archive) {
            ASSERT_EQ(queued.size(), backups + 1);
            EXPECT_EQ(queued.back(), *path);
        } else {
            EXPECT_EQ(queued.size(), backups);
        }
        EXPECT_EQ(m_peers.added.back().path, *path);
    }
}

TEST_F(SnapshotFile, AnUnwritableFolderWritesNothingAndLogsNothing)
{
    // A file where the folder should be: no folder can be made under it.
    QFile blocker(m_root.file(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SnapshotTarget target = Target(QStringLiteral("Door"));
    // A plain file in the way stops folder creation for any user, also for root, whom permission
    // bits would not stop.
    target.folder = m_root.file(QStringLiteral("blocker/New"));
    ClearLog();
    const QStringList before = Files();
    EXPECT_FALSE(Write(target));
    EXPECT_EQ(Files(), before);
    EXPECT_TRUE(m_peers.added.empty());
    EXPECT_TRUE(CopyLogRecords().empty());
    // The same target in a folder that works is written.
    target.folder = m_folder;
    // Shows that the folder alone was the cause of the failure above.
    EXPECT_TRUE(Write(target));
}

TEST_F(SnapshotFile, TheJpegHasTheDisplaySizeTheQualityAndIsUpright)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("identify")).isEmpty())
        GTEST_SKIP() << "needs ffprobe and ImageMagick";
    // The frame has 240 rows and is written at 480, so each position doubles in height: the
    // colours meet at row 240 and the corner reaches down to row 32. The three pixels checked lie
    // well inside their areas.
    m_frame = TwoColourFrame(640, 240, qRgb(255, 0, 0), qRgb(0, 0, 255), qRgb(0, 255, 0));
    for (int quality : {30, 50, 90}) {
        SCOPED_TRACE(quality);
        SnapshotTarget target = Target(QStringLiteral("Q%1").arg(quality));
        target.quality = quality;
        target.displaySize = QSize(640, 480);
        const std::optional<QString> path = WriteSnapshotFile(
            m_encoder, SnapshotFrame {m_frame.data(), 640, 240}, target, m_peers);
        ASSERT_TRUE(path);
        EXPECT_EQ(RunTool(QStringLiteral("ffprobe"),
                      {QStringLiteral("-v"), QStringLiteral("error"),
                          QStringLiteral("-show_entries"), QStringLiteral("stream=width,height"),
                          QStringLiteral("-of"), QStringLiteral("csv=p=0"), *path}),
            QStringLiteral("640,480"));
        const int q = RunTool(
            QStringLiteral("identify"), {QStringLiteral("-format"), QStringLiteral("%Q"), *path})
                          .toInt();
        // identify works the quality out from the tables in the file, so a small difference from
        // the value asked for is accepted.
        EXPECT_NEAR(q, quality, 2);
        const QImage picture(*path);
        ASSERT_EQ(picture.size(), QSize(640, 480));
        ExpectNear(picture.pixel(4, 4), qRgb(0, 255, 0), 40);
        ExpectNear(picture.pixel(320, 100), qRgb(255, 0, 0), 40);
        ExpectNear(picture.pixel(320, 380), qRgb(0, 0, 255), 40);
    }
}

// ---------------------------------------------------------------------------
// The camera: manual and automatic snapshots

class SnapshotCamera : public CamThreadRound {
protected:
    SnapshotCamera()
    {
        SetRegString(kRegistryRoot, QStringLiteral("clips"), m_root.file(QStringLiteral("New")),
            QStringLiteral("path"));
        // The viewer is off unless a test turns it on.
        SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("vsnap"), 0);
        m_camera->SetClipNames(
            PrepareFileTemplate(QStringLiteral("&CAM.%Y%m%d_%H%M%S"), QStringLiteral("Door")),
            QString());
        m_peers.clock = &m_clock;
        m_peers.viewer = &m_frame.viewerPaths;
        m_camera->m_snapshotHooks.peers = &m_peers;
        // File names follow the test clock: they start at kMoment and move on one second for each
        // 1000 ms, so snapshots without such an advance share a name and get a number.
        m_camera->m_snapshotHooks.epochSeconds
            = [this] { return kMoment + int64_t(m_clock.NowMs() / 1000); };
        // The motion step reports nothing, which leaves the trigger to what a test puts into
        // m_bTriggered.
        m_hooks.processMotion = [](uint8_t*) { return false; };
    }
    // A ring of `size` with the display size the camera start gives it.
    void StartRing(QSize size, int fps = 5)
    {
        // The ring takes the frame interval in units of 100 ns: 2000000 at 5 frames a second,
        // 10000000 at one.
        ASSERT_TRUE(Ring().Reset(size.width(), size.height(), uint32_t(10000000 / fps), 0));
        m_camera->SetDisplayGeometry(size, true);
    }
    // One frame of `value`, handled by one round.
    void Frame(CamThreadLoop& loop, uint8_t value)
    {
        Push(value);
        ASSERT_TRUE(loop.Round());
    }
    void Active(bool active)
    {
        StoreShared(Slot().scheduleProfile, active ? 1u : 0u);
        // The pause flag is cleared in both cases, so the schedule alone decides whether the
        // camera is active.
        StoreShared(m_block->paused, uint8_t(0));
    }
    std::vector<uint64_t> Times() const
    {
        std::vector<uint64_t> times;
        for (const auto& a : m_peers.added)
            times.push_back(a.atMs);
        return times;
    }

    ScopedZone m_zone {"UTC"};
    SnapshotPeers m_peers;
};

TEST_F(SnapshotCamera, NoFrameYetWritesNothing)
{
    StartRing(QSize(64, 48));
    m_camera->SaveSnapshot();
    EXPECT_TRUE(m_peers.added.empty());
    // Holds when the folder was not made at all and also when it was made but is empty.
    EXPECT_FALSE(QDir(m_root.file(QStringLiteral("New"))).exists()
        && !QDir(m_root.file(QStringLiteral("New"))).isEmpty());
}

TEST_F(SnapshotCamera, ManualSnapshotViewerAndPostingImage)
{
    StartRing(QSize(64, 48));
    auto loop = MakeLoop();
    Frame(*loop, 0x40);
    // With "qsnap" on, a snapshot also puts its picture into m_pendingPost, provided that is still
    // empty.
    SetKey("\\WebCam", "qsnap", 1);

    // "vsnap" set, outside service mode: the viewer first, then the index.
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("vsnap"), 1);
    m_camera->SaveSnapshot();
    ASSERT_EQ(m_peers.added.size(), 1u);
    const QString path = m_root.file(QStringLiteral("New/Door.20240131_235959.jpg"));
    EXPECT_EQ(m_peers.added[0].path, path);
    EXPECT_EQ(m_frame.viewerPaths, std::vector<QString> {path});
    EXPECT_EQ(m_peers.added[0].viewerCallsBefore, 1u);
    // "qsnap": the empty pending image is filled with the picture.
    ASSERT_TRUE(m_camera->m_pendingPost);
    EXPECT_EQ(m_camera->m_pendingPost->size(), QSize(64, 48));
    // Blue 0x40 marks the first frame. The check is made again after a snapshot of a 0x80 frame,
    // where the old value shows that the waiting picture was not replaced.
    EXPECT_EQ(qBlue(m_camera->m_pendingPost->pixel(0, 0)), 0x40);

    // In service mode the viewer stays shut; an image already pending stays.
    m_app.serviceMode = true;
    Frame(*loop, 0x80);
    m_camera->SaveSnapshot();
    m_app.serviceMode = false;
    ASSERT_EQ(m_peers.added.size(), 2u);
    // The clock is still within the same second, so the second snapshot takes the numbered name.
    EXPECT_EQ(m_peers.added[1].path, m_root.file(QStringLiteral("New/Door.20240131_235959_2.jpg")));
    EXPECT_EQ(m_frame.viewerPaths.size(), 1u);
    EXPECT_EQ(qBlue(m_camera->m_pendingPost->pixel(0, 0)), 0x40);

    // "vsnap" clear: no viewer either. The menu command, with no hook
    // installed, takes the same snapshot.
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("vsnap"), 0);
    EXPECT_TRUE(m_camera->OnCommand(58473));
    EXPECT_EQ(m_peers.added.size(), 3u);
    EXPECT_EQ(m_frame.viewerPaths.size(), 1u);

    // The member list held elsewhere: the file is written, and after the
    // bounded wait (on the camera's clock) the picture is not queued.
    m_camera->m_pendingPost.reset();
    {
        // The test's own thread holds the semaphore that SaveSnapshot needs for queueing the
        // picture, so that wait can end only by its time limit.
        zk::SemaphoreGuard held(m_camera->m_memberListSemaphore);
        ASSERT_TRUE(held);
        const uint64_t before = m_clock.NowMs();
        // SaveSnapshot blocks this thread on the test clock, so another one has to move the time.
        // It advances once a sleeper is there; advancing earlier would be lost on a wait that had
        // not begun.
        std::thread waiter([this] {
            if (m_clock.WaitForSleepers(1))
                m_clock.Advance(CCameraWnd::kSnapshotQueueWaitMs);
        });
        m_camera->SaveSnapshot();
        waiter.join();
        // The clock moved by exactly the limit: the snapshot waited once and did not try again.
        EXPECT_EQ(m_clock.NowMs() - before, uint64_t(CCameraWnd::kSnapshotQueueWaitMs));
    }
    EXPECT_EQ(m_peers.added.size(), 4u);
    EXPECT_FALSE(m_camera->m_pendingPost);
}

TEST_F(SnapshotCamera, AConsolePostsTheCommandAndWritesNothing)
{
    // The test owns the mailslot, which has to exist before the command is posted.
    MailslotCreateResult owner = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(owner.status, MailslotCreateStatus::Created);
    StartRing(QSize(64, 48));
    auto loop = MakeLoop();
    Frame(*loop, 0x40);
    Engine().console = true;
    m_camera->SaveSnapshot();
    Engine().console = false;
    const std::optional<QByteArray> message = owner.mailslot.Read();
    ASSERT_TRUE(message);
    const MailslotCommand command = ParseMailslotCommand(*message);
    EXPECT_EQ(command.verb, QStringLiteral("snap"));
    // The command carries "yard" and not "Door", the name used for the files.
    EXPECT_EQ(command.argument, QStringLiteral("yard"));
    EXPECT_TRUE(m_peers.added.empty());
    EXPECT_FALSE(QFileInfo::exists(m_root.file(QStringLiteral("New/Door.20240131_235959.jpg"))));
}

TEST_F(SnapshotCamera, PeriodicSnapshotsFallOnTheMinute)
{
    SetKey("\\Clips", "snapperiodic", 1);
    SetKey("\\Clips", "snapmin", 10);
    StartRing(QSize(32, 24), 1);
    Active(true);
    auto loop = MakeLoop();
    // Read before the first frame, since the minutes are counted from this point and not from the
    // first snapshot.
    const uint64_t grid = loop->SnapshotGridMs();
    // Every second for three and a half minutes.
    while (m_clock.NowMs() < grid + 210000) {
        Frame(*loop, 1);
        m_clock.Advance(1000);
    }
    const std::vector<uint64_t> times = Times();
    ASSERT_EQ(times.size(), 3u);
    for (size_t i = 0; i < times.size(); ++i) {
        // The first frame at or after each minute of the grid.
        EXPECT_GE(times[i], grid + 60000 * (i + 1));
        EXPECT_LT(times[i], grid + 60000 * (i + 1) + 1000);
    }
    // The grid moves by three whole minutes, not to the times of the frames, so a late frame does
    // not delay the snapshots after it.
    EXPECT_EQ(loop->SnapshotGridMs(), grid + 180000);
}

TEST_F(SnapshotCamera, MotionSnapshotsWhileTriggered)
{
    SetKey("\\Clips", "snapmotion", 1);
    // 100 tenths of a second, so an interval of ten seconds.
    SetKey("\\Clips", "snapsec", 100);
    StartRing(QSize(32, 24), 1);
    Active(true);
    auto loop = MakeLoop();
    Frame(*loop, 1);
    m_clock.Advance(1000);
    EXPECT_TRUE(m_peers.added.empty()) << "not triggered";

    // Triggered for 25 s: at 0, 10 and 20 s of the trigger.
    const uint64_t start = m_clock.NowMs();
    Engine().motionDetector.m_bTriggered = true;
    for (int s = 0; s < 25; ++s) {
        Frame(*loop, 1);
        m_clock.Advance(1000);
    }
    Engine().motionDetector.m_bTriggered = false;
    // The first triggered frame snaps at once, and the interval counts from there. The frames come
    // at 0 to 24 seconds, so 20 is the last one due.
    EXPECT_EQ(Times(), (std::vector<uint64_t> {start, start + 10000, start + 20000}));

    // 2 s later a trigger that does not count sets the time back; the next
    // counting trigger, 3 s on, snaps at once (without it: 7 s to wait).
    m_clock.Advance(2000);
    loop->MotionSnapshotSetBack();
    m_clock.Advance(3000);
    Engine().motionDetector.m_bTriggered = true;
    const uint64_t again = m_clock.NowMs();
    Frame(*loop, 1);
    ASSERT_EQ(Times().size(), 4u);
    EXPECT_EQ(Times().back(), again);
}

TEST_F(SnapshotCamera, InactiveTheGridMovesOnAndNothingIsWritten)
{
    SetKey("\\Clips", "snapperiodic", 1);
    SetKey("\\Clips", "snapmotion", 1);
    SetKey("\\Clips", "snapmin", 10);
    StartRing(QSize(32, 24), 1);
    Active(false);
    // Set although the camera is inactive, so the test covers the motion snapshots as well as the
    // periodic ones.
    Engine().motionDetector.m_bTriggered = true;
    auto loop = MakeLoop();
    const uint64_t grid = loop->SnapshotGridMs();
    for (int s = 0; s < 200; ++s) {
        Frame(*loop, 1);
        m_clock.Advance(1000);
    }
    EXPECT_TRUE(m_peers.added.empty());
    const uint64_t now = m_clock.NowMs() - 1000; // the last frame's time
    EXPECT_EQ((loop->SnapshotGridMs() - grid) % 60000, 0u) << "the grid lost its phase";
    // These two checks pin the grid to the last point at or before the last frame. Had it stayed
    // behind, the first active frame would be due at once instead of at the next minute.
    EXPECT_LE(loop->SnapshotGridMs(), now);
    EXPECT_GT(loop->SnapshotGridMs() + 60000, now);
    // Active again, the next minute of the grid snaps, once.
    Engine().motionDetector.m_bTriggered = false;
    Active(true);
    const uint64_t next = loop->SnapshotGridMs() + 60000;
    // Five seconds more than needed, to show that the frames after the snapshot do not take
    // another.
    while (m_clock.NowMs() < next + 5000) {
        Frame(*loop, 1);
        m_clock.Advance(1000);
    }
    ASSERT_EQ(m_peers.added.size(), 1u);
    EXPECT_GE(m_peers.added[0].atMs, next);
    EXPECT_LT(m_peers.added[0].atMs, next + 1000);
}

TEST_F(SnapshotCamera, AFailedSnapshotIsSilentAndTheNextOneIsTried)
{
    SetKey("\\Clips", "snapmotion", 1);
    // Ten tenths are one second, so the frame after the advance of 1000 ms is due again even if
    // the failed try counted as a snapshot.
    SetKey("\\Clips", "snapsec", 10);
    // Recording only by hand: the triggered camera records no clip, whose
    // failure in the same folder would be logged.
    SetKey("\\Clips", "movietype", 0xFFFFFFFF);
    QFile blocker(m_root.file(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    SetRegString(kRegistryRoot, QStringLiteral("clips"), m_root.file(QStringLiteral("blocker/New")),
        QStringLiteral("path"));
    StartRing(QSize(32, 24), 1);
    Active(true);
    Engine().motionDetector.m_bTriggered = true;
    auto loop = MakeLoop();
    ClearLog();
    Frame(*loop, 1);
    m_clock.Advance(1000);
    EXPECT_TRUE(m_peers.added.empty());
    // Prints each record instead of just counting them, so a failure names what was logged.
    for (const LogRecord& r : CopyLogRecords())
        ADD_FAILURE() << "logged: " << QString::fromUtf16(r.source).toStdString() << ": "
                      << QString::fromUtf16(r.text).toStdString();
    // The folder is corrected while the same loop runs on; the next due snapshot has to use the
    // new path without a restart.
    SetRegString(kRegistryRoot, QStringLiteral("clips"), m_root.file(QStringLiteral("New")),
        QStringLiteral("path"));
    Frame(*loop, 1);
    EXPECT_EQ(m_peers.added.size(), 1u);
}

TEST_F(SnapshotCamera, TheAutomaticPictureCarriesTheOverlayAndTheDisplaySize)
{
    SetKey("\\Clips", "snapmotion", 1);
    SetKey("\\Clips", "snapquality", 90);
    // 640 x 240 frames are shown, and snapped, at 640 x 480.
    StartRing(QSize(640, 240), 1);
    ASSERT_EQ(m_camera->DisplaySize(), QSize(640, 480));
    auto item = std::make_unique<COverlayItem>();
    item->m_left = 100;
    item->m_top = 100;
    item->m_right = 500;
    item->m_bottom = 200;
    item->m_text = QStringLiteral("I");
    item->m_font = QStringLiteral("OCR A Extended");
    item->m_colour = 0xFFFFFF;
    item->m_backColour = 0x0000FF; // red
    item->m_opacity = 100;
    item->m_alignment = 255;
    // Kept because the list takes over the ownership; the pointer stays good as long as the item
    // is in m_overlays.
    COverlayItem* overlay = item.get();
    m_camera->m_overlays.push_back(std::move(item));
    Active(true);
    Engine().motionDetector.m_bTriggered = true;
    auto loop = MakeLoop();
    Frame(*loop, 0); // black
    ASSERT_EQ(m_peers.added.size(), 1u);
    const QImage picture(m_peers.added[0].path);
    ASSERT_EQ(picture.size(), QSize(640, 480));
    // The item's red background across its row; far from it: black.
    const int y = (overlay->m_rcTop + overlay->m_rcBottom); // display rows are doubled
    int red = 0;
    for (int x = 0; x < picture.width(); ++x) {
        const QRgb p = picture.pixel(x, y);
        red += qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) < 60;
    }
    // Ten red pixels are enough, as the width of the background depends on the font and the letter
    // itself covers part of the row.
    EXPECT_GE(red, 10) << "no overlay in the snapshot";
    ExpectNear(picture.pixel(600, 460), qRgb(0, 0, 0), 20);
}

} // namespace
} // namespace zk::test
