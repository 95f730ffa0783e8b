// Cameras on a bad day, against the real program: a camera whose server goes
// away for two seconds and comes back on the same port, a camera that
// accepts and sends nothing until it is replaced by one that does, and
// cameras whose store holds a port no socket has. The program gets each
// picture back by itself, within the outage plus at most two seconds for a
// drop; the port it cannot use stops its camera with the reason shown.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>

#include <algorithm>
#include <ctime>
#include <future>
#include <map>

namespace zk::test::camera_recovery_cases {
namespace {

// CLOCK_MONOTONIC in seconds, the clock of the camera peer's sent-log.
double MonotonicSeconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The pictures a camera peer sent (its --sent-log): number and time.
std::vector<std::pair<int, double>> SentPictures(const QString& log)
{
    std::vector<std::pair<int, double>> pictures;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return pictures;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            pictures.emplace_back(fields[0].toInt(), fields[1].toDouble());
    }
    return pictures;
}

// The times of the pictures a camera peer sent.
std::vector<double> SentTimes(const QString& log)
{
    std::vector<double> times;
    for (const auto& [number, time] : SentPictures(log))
        times.push_back(time);
    return times;
}

// The longest pause between pictures at `times`.
double LongestPause(const std::vector<double>& times)
{
    double pause = 0;
    for (size_t i = 1; i < times.size(); ++i)
        pause = std::max(pause, times[i] - times[i - 1]);
    return pause;
}

// faulty_mjpeg_camera.py --stamp numbers its pictures modulo this.
constexpr int kStampedPictures = 300;

// When the camera sent each picture recorded in `clips` (read one after the
// other). A stamp is the picture's number modulo kStampedPictures, taken as
// the first picture sent with that stamp after the one before; right while
// no pause reaches 30 s. A stamp never sent ends the list.
std::vector<double> RecordedSendTimes(const QStringList& clips, const QString& sentLog)
{
    std::map<int, double> sent;
    for (const auto& [number, time] : SentPictures(sentLog))
        sent.emplace(number, time);
    std::vector<double> times;
    int last = -1;
    for (const QString& clip : clips) {
        for (const int stamp : CheckedStamps(clip)) {
            auto it = sent.upper_bound(last);
            while (it != sent.end() && it->first % kStampedPictures != stamp)
                ++it;
            if (it == sent.end())
                return times;
            last = it->first;
            times.push_back(it->second);
        }
    }
    return times;
}

class ProgramCameraRecoveryIntegration : public ProgramFixture {
protected:
    // A 320 x 240 camera on `port` whose pictures are made before it listens
    // (so a client gets one as soon as it connects), logging what it sent.
    PeerProcess* StartCamera(uint16_t port, const QString& sentLog, bool silent = false)
    {
        MjpegCameraOptions options;
        options.size = QSize(320, 240);
        options.pattern = QStringLiteral("red-over-blue");
        options.port = port;
        options.silent = silent;
        if (!silent)
            options.extra = {QStringLiteral("--frames"), QStringLiteral("10"),
                QStringLiteral("--sent-log"), sentLog};
        return StartMjpegCamera(options);
    }
    QString WorkFile(const QString& name) const { return m_root.file(name); }
    // A camera that goes wrong 4 s into its first connection
    // (faulty_mjpeg_camera.py's `fault`, with `extra` arguments) and sends
    // pictures of `size` at 10 a second; its later connections deliver.
    struct FaultyCamera {
        const char* fault;
        QStringList extra;
        QSize size {320, 240};
        bool record = false; // recording continuously
        int storedRate = 10; // the frame rate the camera is stored with
    };
    // The program with that camera as its only one.
    void StartWithFaultyCamera(const FaultyCamera& camera, const QString& sent)
    {
        const char* fault = camera.fault;
        const QSize size = camera.size;
        faulty = std::make_unique<PeerProcess>(QStringLiteral("python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/faulty_mjpeg_camera.py")),
                QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--fault"),
                QString::fromLatin1(fault), QStringLiteral("--after"), QStringLiteral("4"),
                QStringLiteral("--size"),
                QStringLiteral("%1x%2").arg(size.width()).arg(size.height()),
                QStringLiteral("--sent-log"), sent}
                + camera.extra);
        // Stamped pictures take the peer some seconds to make on a busy machine.
        ASSERT_TRUE(faulty->start(60000)) << faulty->error().toStdString();
        AddNetworkCamera(QStringLiteral("cam"), faulty->port(), camera.storedRate);
        // Stored at the camera's size: its first connection is not ended by a
        // restart at a new size before the fault.
        const QString key = QStringLiteral("Cameras\\cam");
        SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), DWORD(size.width()));
        SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), DWORD(size.height()));
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
        if (camera.record)
            RecordContinuously(QStringLiteral("cam"));
        Start();
    }

    // The clips recorded, oldest first: named by their start to the second,
    // a later one of the same second with "_2" before the extension.
    QStringList Clips() const
    {
        const QDir folder(WorkFile(QStringLiteral("New")));
        QStringList names
            = folder.entryList({QStringLiteral("*.zkd")}, QDir::Files, QDir::Unsorted);
        std::sort(names.begin(), names.end());
        QStringList clips;
        for (const QString& name : names)
            clips << folder.filePath(name);
        return clips;
    }

    // The camera's fault leaves its connection open. The program logs the
    // fault once as `logged`, sends pictures again within 15 s, and the
    // longest pause stays within `maxGap` s: with `record`, the pause in the
    // clip the camera records continuously (the fault ends no clip), both by
    // the clip's frame times (which the frame ring keeps within 1.5 s of the
    // wall clock, so they may shorten a pause) and by when the camera sent
    // the stamped pictures recorded; else the pause in what the camera sent
    // (the last picture before the fault to the first on the new connection).
    void ExpectBackAfterAHangingConnection(
        const char* fault, const QString& logged, double maxGap, bool record = false)
    {
        const QString sent = WorkFile(QStringLiteral("sent.log"));
        FaultyCamera camera {fault};
        camera.record = record;
        if (record) {
            // Wide enough for the 16 blocks of the stamp.
            camera.extra = {QStringLiteral("--stamp")};
            camera.size = QSize(640, 480);
        }
        StartWithFaultyCamera(camera, sent);
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(ServedPicture(QStringLiteral("cam"), camera.size).isNull());
        ASSERT_TRUE(WaitUntil([&] { return LogText().contains(logged); }, 40000))
            << LogText().toStdString() << faulty->output().toStdString();
        // Pictures again within 15 s.
        const size_t before = SentTimes(sent).size();
        ASSERT_TRUE(WaitUntil([&] { return SentTimes(sent).size() >= before + 10; }, 15000))
            << LogText().toStdString();
        const double sentGap = LongestPause(SentTimes(sent));
        std::printf("%s: pictures paused %.2f s\n", fault, sentGap);
        const QString log = LogText();
        EXPECT_EQ(log.count(logged), 1) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("Watchdog timeout"))) << log.toStdString();
        ASSERT_EQ(Terminate(20000).exitCode, 0);
        if (!record) {
            EXPECT_LE(sentGap, maxGap) << log.toStdString();
            return;
        }
        const QStringList clips = Clips();
        ASSERT_EQ(clips.size(), 1) << clips.join(u' ').toStdString();
        std::vector<double> frameTimes;
        for (const uint32_t ms : ReadRecordedClip(clips[0]).videoTimes)
            frameTimes.push_back(ms / 1000.0);
        const double clipGap = LongestPause(frameTimes);
        const double recordedGap = LongestPause(RecordedSendTimes(clips, sent));
        std::printf("%s: the clip paused %.2f s by its frame times, %.2f s by the camera's\n",
            fault, clipGap, recordedGap);
        // The fault lies inside the clip: pictures before it and after.
        EXPECT_GE(recordedGap, sentGap - 0.5);
        EXPECT_LE(clipGap, maxGap) << log.toStdString();
        EXPECT_LE(recordedGap, maxGap) << log.toStdString();
    }

    // The camera's bad pictures are told once, as `logged`, a minute after
    // the first, while its pictures go on unbroken.
    void ExpectBadPicturesLoggedOnce(const FaultyCamera& camera, const QString& logged)
    {
        StartWithFaultyCamera(camera, WorkFile(QStringLiteral("sent.log")));
        if (HasFatalFailure())
            return;
        ASSERT_FALSE(ServedPicture(QStringLiteral("cam")).isNull());
        ASSERT_TRUE(WaitUntil([&] { return LogText().contains(logged); }, 90000))
            << LogText().toStdString() << faulty->output().toStdString();
        EXPECT_FALSE(ServedPicture(QStringLiteral("cam")).isNull());
        const QString log = LogText();
        EXPECT_EQ(log.count(QStringLiteral("in the last minute")), 1) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("Stalled"))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("Watchdog timeout"))) << log.toStdString();
        EXPECT_EQ(Terminate().exitCode, 0);
    }

    std::unique_ptr<PeerProcess> faulty;

    QJsonObject SlotOf(int slot) const
    {
        return ReadStatusBlock(DataRoot(), {slot})
            .value(QStringLiteral("slots"))
            .toObject()
            .value(QString::number(slot))
            .toObject();
    }
};

// The camera's server is killed and comes back 2 s later on the same port:
// the program notices the closed connection at once and tries again every
// second, so the gap between the last picture before and the first after is
// the outage plus at most 2 s (the watchdog's 30 s play no part).
TEST_F(ProgramCameraRecoveryIntegration, ADroppedCameraIsBackWithinTheOutagePlusTwoSeconds)
{
    const uint16_t port = FreeLoopbackPort();
    const QString before = WorkFile(QStringLiteral("before.log"));
    const QString after = WorkFile(QStringLiteral("after.log"));
    PeerProcess* first = StartCamera(port, before);
    ASSERT_TRUE(first);
    AddNetworkCamera(QStringLiteral("cam"), port, 10);
    Start();
    ASSERT_FALSE(ServedPicture(QStringLiteral("cam")).isNull());
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 20; }, 30000));

    first->stop();
    const double killed = MonotonicSeconds();
    QThread::msleep(2000);
    PeerProcess* second = StartCamera(port, after);
    ASSERT_TRUE(second);
    const double back = MonotonicSeconds();
    ASSERT_TRUE(WaitUntil([&] { return !SentTimes(after).empty(); }, 35000))
        << "the program did not connect again";

    const std::vector<double> sentBefore = SentTimes(before);
    ASSERT_FALSE(sentBefore.empty());
    const double gap = SentTimes(after).front() - sentBefore.back();
    const double outage = back - killed;
    std::printf("outage %.2f s, gap %.2f s\n", outage, gap);
    EXPECT_LE(gap, outage + 2.0) << "outage " << outage << " s";
    // The program goes on counting pictures.
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > frames + 10; }, 10000));
    EXPECT_EQ(Terminate().exitCode, 0);
}

// A camera that takes the connection and sends nothing: the watchdog (3 s
// here) asks for new connections although no picture ever came, and once a
// camera that sends is there its pictures (320 x 240, where the store still
// says 640 x 480) are served; no reset by hand.
TEST_F(ProgramCameraRecoveryIntegration, ASilentCameraIsTriedAgainUntilItDelivers)
{
    const uint16_t port = FreeLoopbackPort();
    PeerProcess* silent = StartCamera(port, {}, true);
    ASSERT_TRUE(silent);
    AddNetworkCamera(QStringLiteral("cam"), port, 10);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam\\Watchdog"), QStringLiteral("timeout"), 3);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return LogText().contains(QStringLiteral("Watchdog timeout: network reset")); },
        30000))
        << LogText().toStdString();

    silent->stop();
    const QString sent = WorkFile(QStringLiteral("sent.log"));
    ASSERT_TRUE(StartCamera(port, sent));
    EXPECT_FALSE(ServedPicture(QStringLiteral("cam"), QSize(320, 240), 30000).isNull());
    EXPECT_EQ(Terminate().exitCode, 0);
}

// The same silent camera with the watchdog at its default (30 s): the
// connection counts as failed once its first picture is 10 s late, which is
// logged with the reason, and the program tries again a second later, so the
// camera that sends is shown well before the watchdog would have acted.
TEST_F(ProgramCameraRecoveryIntegration, ASilentCameraFailsOnItsLateFirstPictureNotOnTheWatchdog)
{
    const uint16_t port = FreeLoopbackPort();
    PeerProcess* silent = StartCamera(port, {}, true);
    ASSERT_TRUE(silent);
    AddNetworkCamera(QStringLiteral("cam"), port, 10);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return LogText().contains(QStringLiteral("No pictures within 10 s of connecting")); },
        30000))
        << LogText().toStdString();
    // Meanwhile its picture is unavailable after a 2 s wait, not 10 s.
    const HttpAnswer none = Fetch(QStringLiteral("/image/cam.jpg"), 12);
    EXPECT_EQ(none.status, 503);
    EXPECT_LT(none.seconds, 3.0);

    silent->stop();
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(StartCamera(port, WorkFile(QStringLiteral("sent.log"))));
    EXPECT_FALSE(ServedPicture(QStringLiteral("cam"), QSize(320, 240), 20000).isNull());
    EXPECT_LT(since.elapsed(), 20000);
    EXPECT_FALSE(LogText().contains(QStringLiteral("Watchdog timeout"))) << LogText().toStdString();
    EXPECT_EQ(Terminate().exitCode, 0);
}

// A /mjpg/ reader of a camera whose server is away for 5 s: the reader
// keeps its connection through the outage and gets the camera's pictures
// again after it (about 30 before the outage, 70 after; a reader dropped
// during the outage ends with the first ones).
TEST_F(ProgramCameraRecoveryIntegration, AMjpegReaderKeepsItsConnectionAcrossAnOutage)
{
    const uint16_t port = FreeLoopbackPort();
    PeerProcess* first = StartCamera(port, WorkFile(QStringLiteral("before.log")));
    ASSERT_TRUE(first);
    AddNetworkCamera(QStringLiteral("cam"), port, 10);
    Start();
    ASSERT_FALSE(ServedPicture(QStringLiteral("cam")).isNull());
    auto reader = std::async(std::launch::async, [&] { return ReadMjpeg(QStringLiteral("/mjpg/cam"), 1, 16); });
    QThread::msleep(3000);
    first->stop();
    QThread::msleep(5000);
    ASSERT_TRUE(StartCamera(port, WorkFile(QStringLiteral("after.log"))));
    const ReaderReport report = reader.get();
    ASSERT_EQ(report.status, std::vector<int> {200});
    ASSERT_EQ(report.pictures.size(), 1u);
    std::printf("reader pictures %d\n", report.pictures[0]);
    EXPECT_GE(report.pictures[0], 60);
    EXPECT_EQ(Terminate().exitCode, 0);
}

// A camera that stops sending and holds its connection open while it is
// recorded: the program gives the connection up once its pictures are 5 s
// late (three frame intervals, at least 5 s) and makes it again at once, so
// the clip pauses for that and at most 2 s more, not for the 30 s watchdog.
TEST_F(ProgramCameraRecoveryIntegration, AStalledCameraIsBackWithinTheStallTimeOutPlusTwoSeconds)
{
    ExpectBackAfterAHangingConnection(
        "stall", QStringLiteral("Stalled: no pictures for 5 s, connecting again"), 5.0 + 2.0, true);
}

// A part of 60 MB, more than a connection's buffer holds: dropped once the
// buffer is full and the connection made again at once.
TEST_F(ProgramCameraRecoveryIntegration, AHugePartIsDroppedAndTheConnectionMadeAgainAtOnce)
{
    ExpectBackAfterAHangingConnection("huge-part",
        QStringLiteral("A part larger than the 1536000 bytes a connection holds: connecting again"),
        2.0);
}

// A camera that sends seven pictures no decoder reads among its good ones:
// they are dropped, and the log tells of them once, a minute after the
// first, with their count, while the camera's pictures go on unbroken.
TEST_F(ProgramCameraRecoveryIntegration, UndecodablePicturesAreLoggedOnceWithTheirCount)
{
    ExpectBadPicturesLoggedOnce({"garbage"},
        QStringLiteral("7 pictures that could not be decoded in the last minute, dropped"));
}

// Seven pictures that lost half their coded data: the decoder reads their
// upper part with a warning, and they are kept (a picture with a damaged
// part still shows most of the scene, and dropping them would leave gaps in
// the recording of a camera whose link damages many) and told once with
// their count. Stored at 30 pictures a second, the camera's 10 come no
// sooner than the program takes them, so each is decoded.
TEST_F(ProgramCameraRecoveryIntegration, DamagedPicturesAreKeptAndLoggedOnceWithTheirCount)
{
    FaultyCamera camera {"damaged"};
    camera.storedRate = 30;
    ExpectBadPicturesLoggedOnce(camera,
        QStringLiteral("7 damaged pictures in the last minute, kept as far as they decoded"));
}

// A camera whose pictures change from 640 x 480 to 800 x 600 while it
// records (its resolution set anew): the program takes the new size, and
// its recording pauses at most a second, measured by the camera's send times
// of the stamped pictures in the clips, from the last at the old size to the
// first at the new.
TEST_F(ProgramCameraRecoveryIntegration, APictureSizeChangeCostsTheRecordingAtMostASecond)
{
    const QString sent = WorkFile(QStringLiteral("sent.log"));
    StartWithFaultyCamera(
        {"size-change",
            {QStringLiteral("--new-size"), QStringLiteral("800x600"), QStringLiteral("--stamp")},
            QSize(640, 480), true},
        sent);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(ServedPicture(QStringLiteral("cam"), QSize(800, 600)).isNull())
        << LogText().toStdString();
    // Four seconds more at the new size: the clips then hold the 50 pictures
    // the pause is measured over even when the recording began late.
    QThread::msleep(4000);
    const ProgramResult end = Terminate(20000);
    ASSERT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    const QStringList clips = Clips();
    ASSERT_FALSE(clips.isEmpty());
    const RecordedClip last = ReadRecordedClip(clips.back());
    EXPECT_EQ(QSize(last.width, last.height), QSize(800, 600));
    const std::vector<double> times = RecordedSendTimes(clips, sent);
    ASSERT_GE(times.size(), 50u) << clips.join(u' ').toStdString();
    const double pause = LongestPause(times);
    std::printf(
        "size change: %lld clips, recording paused %.2f s\n", qlonglong(clips.size()), pause);
    EXPECT_LE(pause, 1.0) << LogText().toStdString();
}

// Ports a store may hold that no socket has: the camera does not start, its
// tile and the message log say why, and its routes answer 503; a camera
// with a good port beside it runs.
TEST_F(ProgramCameraRecoveryIntegration, APortOutOfRangeStopsTheCameraWithTheReasonShown)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("good")));
    struct Case {
        const char* name;
        DWORD port;
        const char* reason;
    };
    const Case cases[] = {
        {"far", 70000, "Setting ip_port 70000 is out of range (1-65535): camera not started"},
        {"minus", 0xFFFFFFFFu, "Setting ip_port -1 is out of range (1-65535): camera not started"},
    };
    for (const Case& c : cases) {
        AddNetworkCamera(QString::fromLatin1(c.name), 80, 10);
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + QString::fromLatin1(c.name),
            QStringLiteral("ip_port"), c.port);
    }
    Start();
    EXPECT_FALSE(ServedPicture(QStringLiteral("good")).isNull());
    for (int slot = 0; slot <= 2; ++slot) {
        const QString name = SlotOf(slot).value(QStringLiteral("name")).toString();
        if (name == u"good")
            continue;
        const auto it = std::find_if(std::begin(cases), std::end(cases),
            [&](const Case& c) { return name == QLatin1String(c.name); });
        ASSERT_NE(it, std::end(cases)) << name.toStdString();
        EXPECT_TRUE(WaitUntil(
            [&] {
                return SlotOf(slot).value(QStringLiteral("errorText")).toString()
                    == QLatin1String(it->reason);
            },
            20000))
            << SlotOf(slot).value(QStringLiteral("errorText")).toString().toStdString();
        EXPECT_NE(SlotOf(slot).value(QStringLiteral("errorCode")).toDouble(), 0);
        EXPECT_EQ(Fetch(QStringLiteral("/mjpg/%1").arg(name), 12).status, 503);
    }
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0);
    for (const Case& c : cases)
        EXPECT_TRUE(end.errorOutput.contains(QLatin1String(c.reason))) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::camera_recovery_cases
