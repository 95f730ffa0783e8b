// Real Motion JPEG and snapshot cameras (ffmpeg's SMPTE bars behind socat, a
// snapshot web server) to the display image: the connection thread, the
// receive states, the hand-off into the frame ring, the camera thread and
// the display surface. Each camera starts at 640 x 480; its first picture
// writes 1280 x 720 and arms timer 777, and after the restart frames reach
// the display upright at the camera's rate.
#include "camera/OverlayRecord.h"
#include "tests/camera/MjpegEndToEndFixture.h"
#include "tests/sources/MjpegTestSupport.h"
#include "tests/support/OverlayItems.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/TestLoops.h"
#include "tests/support/TestPaths.h"

#include "sources/XServer.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace zk::test {
namespace {

// The picture number a test camera stamped into a 640 x 480 ring frame: its
// top rows are the slot's last rows.
int FrameStamp(const uint8_t* pixels)
{
    return StampOf(ChannelOfTopRows(pixels, 640, 480, 32, 1).data(), 640);
}

struct StreamRow {
    int code;
    const char* mode;
    const char* path;
};

class MjpegStreamingIntegration : public MjpegEndToEndIntegration,
                                  public ::testing::WithParamInterface<StreamRow> { };

TEST_P(MjpegStreamingIntegration, ReachesTheDisplayUprightAtItsRate)
{
    const StreamRow& row = GetParam();
    PeerProcess camera = MjpegCamera(row.mode);
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    Configure(row.code, camera.port(), QString::fromLatin1(row.path), false, false);
    const Shown shown = Run(1500);
    ExpectUpright(shown.image, false, false);
    EXPECT_NEAR(shown.framesPerSecond, 15.0, 1.5);
    EXPECT_TRUE(m_errors.empty()) << (m_errors.empty() ? "" : m_errors.front().toStdString());
}

// Code 9: multipart cut at "--video boundary--" (state 5); 144: bare pictures
// cut at their markers (-4); 8: the generic probe, then headers (-3) and the
// boundary they name (-4).
INSTANTIATE_TEST_SUITE_P(Codes, MjpegStreamingIntegration,
    ::testing::Values(StreamRow {9, "video-boundary", "/video.cgi"},
        StreamRow {144, "markers", "/cgi-bin/Stream?Video"},
        StreamRow {8, "myboundary", "/mjpg/video.mjpg"}),
    [](const ::testing::TestParamInfo<StreamRow>& info) {
        return "Code" + std::to_string(info.param.code);
    });

TEST_F(MjpegEndToEndIntegration, FlipvTurnsAndFliphMirrors)
{
    PeerProcess camera = MjpegCamera("markers");
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    for (const auto& [flipv, fliph] : {std::pair {true, false}, std::pair {false, true}}) {
        SCOPED_TRACE(flipv);
        Configure(144, camera.port(), QStringLiteral("/"), flipv, fliph);
        ExpectUpright(Run(0).image, flipv, fliph);
    }
}

TEST_F(MjpegEndToEndIntegration, SnapshotCameraPolledAtItsRate)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(WriteBarsJpeg(dir.filePath(QStringLiteral("snap.jpg"))));
    PeerProcess web = StaticWebServer(dir.path());
    ASSERT_TRUE(web.start()) << web.error().toStdString();
    Configure(0, web.port(), QStringLiteral("/snap.jpg"), false, false);
    const Shown shown = Run(1500);
    ExpectUpright(shown.image, false, false);
    EXPECT_NEAR(shown.framesPerSecond, 15.0, 1.5);
}

// The default text item and a picture item, stored as the Video page stores
// them and loaded as the start loads them, drawn into every frame before the
// display gets it.
TEST_F(MjpegEndToEndIntegration, OverlaysReachTheDisplayUpright)
{
    PeerProcess camera = MjpegCamera("markers");
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    Configure(144, camera.port(), QStringLiteral("/"), false, false);
    const QString picturePath = m_root.file(QStringLiteral("logo.png"));
    OverlayList items;
    ASSERT_TRUE(AddTextAndGreenPicture(
        {1280, 720}, picturePath, {64, 64}, QRect(QPoint(50, 100), QPoint(150, 250)), items));
    const QString cameraKey = AppKeyPath(kRegistryRoot) + u'\\' + kKey;
    ASSERT_EQ(SaveOverlayItems(cameraKey, items), ERROR_SUCCESS);
    m_camera->m_overlays = LoadOverlayItems(cameraKey);
    ASSERT_EQ(m_camera->m_overlays.size(), 2u);

    const QImage shown = Run(0).image;
    ExpectUpright(shown, false, false);
    // The picture covers (64, 72)-(192, 180) of the 1280 x 720 frame.
    EXPECT_TRUE(Near(shown.pixel(128, 126), {0, 255, 0}))
        << Describe(shown.pixel(128, 126)).toStdString();
    EXPECT_TRUE(Near(shown.pixel(128, 720 - 126), kBottomLeft));
    // The time stamp, white with a black outline, in (640, 669)-(1152, 709),
    // where the bars show no white.
    int white = 0;
    for (int y = 669; y < 709; ++y)
        for (int x = 640; x < 1152; ++x)
            white += Near(shown.pixel(x, y), {255, 255, 255}) ? 1 : 0;
    EXPECT_GT(white, 500);
}

// A camera that leads group members decodes into a scratch bitmap of its
// connection, so that each member turns the picture by its own settings.
class MjpegGroupRing : public CameraFixture { };

TEST_F(MjpegGroupRing, EachMemberAppliesItsOwnFlip)
{
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\memb"), QStringLiteral("flipv"), 1);
    CCameraWnd* leader = MakeCamera(QStringLiteral("lead"));
    CCameraWnd* member = MakeCamera(QStringLiteral("memb"));
    FGCB& leaderRing = leader->Engine()->frameRing;
    FGCB& memberRing = member->Engine()->frameRing;
    ASSERT_TRUE(leaderRing.Reset(64, 48, 2000000, 0));
    ASSERT_TRUE(memberRing.Reset(64, 48, 2000000, 0));
    leader->m_members = {leader, member};
    DecodingJpegHandOff handOff(leaderRing.JpegTarget());
    QSize size;
    ASSERT_EQ(handOff.Deliver(MakeJpeg(64, 48, kRed, kGreen, kBlue, kWhite), {{64, 48}}, size),
        JpegHandOffResult::Delivered);
    FrameView frame;
    ASSERT_TRUE(leaderRing.ReadFrame(&frame, false));
    QImage image = frame.ToImage();
    const auto at = [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        return zk::test::Rgb {uint8_t(qRed(p)), uint8_t(qGreen(p)), uint8_t(qBlue(p))};
    };
    EXPECT_TRUE(zk::test::Near(at(2, 2), kRed));
    ASSERT_TRUE(memberRing.ReadFrame(&frame, false));
    image = frame.ToImage();
    EXPECT_TRUE(zk::test::Near(at(2, 2), kBlue));
    EXPECT_TRUE(zk::test::Near(at(60, 45), kGreen));
    leader->m_members.clear();
}

// A real camera stamping its picture numbers, recorded on trigger with ten
// pictures from before it: the clip starts nine pictures before the one the
// camera thread handled when the trigger came, and every picture follows the
// one before. The same camera never triggered records nothing.
TEST_F(MjpegEndToEndIntegration, TriggeredClipStartsNinePicturesBeforeTheTrigger)
{
    PeerProcess camera(QStringLiteral("python3"),
        {zk::test::SourcePath(QStringLiteral("tests/peers/mjpeg_http_server.py")),
            QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--size"),
            QStringLiteral("640x480"), QStringLiteral("--rate"), QStringLiteral("10"),
            QStringLiteral("--pattern"), QStringLiteral("counter"), QStringLiteral("--sent-log"),
            m_sent.filePath(QStringLiteral("sent.log"))});
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    Configure(8, camera.port(), QStringLiteral("/video.mjpg"), false, false);
    RecordOnTrigger();
    CMotionDetector& detector = m_camera->Engine()->motionDetector;

    for (const bool trigger : {false, true}) {
        SCOPED_TRACE(trigger);
        QDir(m_root.file(QStringLiteral("New"))).removeRecursively();
        ASSERT_TRUE(Ring().Reset(640, 480, 1000000, 10));
        m_camera->Engine()->run = true;
        StartConnection();
        std::optional<int> lastBeforeTrigger;
        {
            CamThreadLoop loop(*m_camera, m_hooks);
            loop.Begin();
            const auto runFor = [&](int ms) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                while (std::chrono::steady_clock::now() < end)
                    loop.Round();
            };
            runFor(3000);
            if (trigger) {
                FrameView last;
                ASSERT_TRUE(Ring().PeekLastRead(&last));
                lastBeforeTrigger = FrameStamp(last.pixels);
                detector.m_bTriggered = true;
            }
            runFor(3000);
            detector.m_bTriggered = false;
            runFor(500);
            loop.End();
        }
        StopConnection();
        const QStringList names = RecordedClips();
        if (!trigger) {
            EXPECT_TRUE(names.isEmpty()) << names.join(u' ').toStdString();
            continue;
        }
        ASSERT_EQ(names.size(), 1);
        const std::vector<int> stamps
            = CheckedStamps(m_root.file(QStringLiteral("New/") + names[0]));
        ASSERT_GE(stamps.size(), 30u);
        // Nine before the triggering picture, which is the one the camera
        // sent after the last one handled before the trigger.
        const std::vector<int> sent = SentStamps(m_sent.filePath(QStringLiteral("sent.log")));
        const auto last = std::find(sent.begin(), sent.end(), *lastBeforeTrigger);
        ASSERT_TRUE(last != sent.end() && last + 1 != sent.end());
        EXPECT_EQ(stamps[9], *(last + 1));
        ExpectEverySentPicture(stamps, sent);
    }
    detector.m_bTriggered = false;
}

// The motion detector on a real camera at 640 x 480 and 10 pictures a second
// (a grey scene with noise, a white 80 x 80 box, a light switched on), with
// the default settings but "sense" 7000: an 80 x 80 box is 1/48 of the
// picture and the blob value counts half its rectangle, far below the
// default threshold of 1/16.
class MotionEndToEndIntegration : public MjpegEndToEndIntegration {
protected:
    // What the camera thread saw at one frame.
    struct Seen {
        double ms = 0; // since the run began
        bool analysed = false;
        bool triggered = false;
        CMotionDetector::Reading reading;
        QRect box; // the white box in the picture, before any painting
        int stamp = -1;
    };

    PeerProcess* StartCamera(const char* pattern, bool stamp)
    {
        QStringList args {zk::test::SourcePath(QStringLiteral("tests/peers/mjpeg_http_server.py")),
            QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--size"),
            QStringLiteral("640x480"), QStringLiteral("--rate"), QStringLiteral("10"),
            QStringLiteral("--pattern"), QString::fromLatin1(pattern)};
        if (stamp)
            args << QStringLiteral("--stamp");
        args << QStringLiteral("--sent-log") << m_sent.filePath(QStringLiteral("sent.log"));
        m_peer = std::make_unique<PeerProcess>(QStringLiteral("python3"), args);
        if (!m_peer->start()) {
            ADD_FAILURE() << m_peer->error().toStdString();
            return nullptr;
        }
        Configure(8, m_peer->port(), QStringLiteral("/video.mjpg"), false, false);
        m_camera->SetFrameSize({640, 480});
        SetMotion("enabled", 1);
        SetMotion("sense", 7000);
        return m_peer.get();
    }
    void SetMotion(const char* name, DWORD value)
    {
        SetRegDword(
            kRegistryRoot, kKey + QStringLiteral("\\Motion"), QString::fromLatin1(name), value);
    }
    // Masks out the stamp's rows, which change with every picture.
    void MaskTheStamp()
    {
        std::vector<uint8_t> bits(640 * 480 / 8, 0xFF);
        std::fill_n(bits.begin(), 640 * 32 / 8, 0);
        UniqueHKEY key(OpenAppSubKey(kRegistryRoot, kKey + QStringLiteral("\\Motion")));
        ASSERT_TRUE(key);
        ASSERT_EQ(RegSetValueEx(key.get(), QStringLiteral("maskbits"), REG_BINARY, bits.data(),
                      DWORD(bits.size())),
            ERROR_SUCCESS);
        SetMotion("maskw", 640);
        SetMotion("maskh", 480);
        SetMotion("mask", 1);
    }

    // Runs the camera thread for `seconds` with the detector loaded for
    // profile 1, noting every frame; sooner once `enough` holds for what was
    // seen.
    std::vector<Seen> RunDetector(double seconds, int preTrigger = 0,
        const std::function<bool(const std::vector<Seen>&)>& enough = {})
    {
        std::vector<Seen> seen;
        EXPECT_TRUE(Ring().Reset(640, 480, 1000000, preTrigger));
        CMotionDetector& detector = m_camera->Engine()->motionDetector;
        EXPECT_EQ(detector.Allocate(Ring().Format()), S_OK);
        EXPECT_EQ(detector.LoadSettings(kName, 1), S_OK);
        const auto begin = std::chrono::steady_clock::now();
        m_hooks.processMotion = [&](uint8_t* pixels) {
            if (!pixels)
                return detector.ProcessFrame(pixels);
            Seen s;
            s.box = WhiteBox(pixels);
            s.stamp = FrameStamp(pixels);
            s.analysed = detector.ProcessFrame(pixels);
            s.triggered = detector.IsTriggered();
            s.reading = detector.Read();
            s.ms = std::chrono::duration<double, std::milli>(
                std::chrono::steady_clock::now() - begin)
                       .count();
            seen.push_back(s);
            return s.analysed;
        };
        m_camera->Engine()->run = true;
        EXPECT_TRUE(m_camera->CreateDisplaySurface());
        StartConnection();
        {
            CamThreadLoop loop(*m_camera, m_hooks);
            loop.Begin();
            const auto end = begin + std::chrono::milliseconds(int(seconds * 1000));
            while (std::chrono::steady_clock::now() < end && !(enough && enough(seen)))
                loop.Round();
            loop.End();
        }
        StopConnection();
        m_camera->Engine()->run = false;
        detector.Free();
        m_hooks.processMotion = [](uint8_t*) { return false; };
        return seen;
    }

    // The white pixels below the stamp's rows, in picture coordinates.
    static QRect WhiteBox(const uint8_t* pixels)
    {
        const Box box = BrightBox(pixels, 640, 480, 40, 2, 220);
        return box.right < 0 ? QRect()
                             : QRect(QPoint(box.left, box.top), QPoint(box.right, box.bottom));
    }

    std::unique_ptr<PeerProcess> m_peer;
};

TEST_F(MotionEndToEndIntegration, StillSceneNeverTriggers)
{
    ASSERT_TRUE(StartCamera("still", false));
    const std::vector<Seen> seen = RunDetector(30);
    int analyses = 0;
    for (const Seen& s : seen) {
        analyses += s.analysed;
        ASSERT_FALSE(s.triggered) << s.ms;
        ASSERT_LT(s.reading.value, s.reading.threshold) << s.ms;
    }
    EXPECT_GE(analyses, 50) << "two a second";
}

// The box triggers within the make time and two cadences of its coming; the
// motion rectangle covers its cells, and with "showmotion" the display shows
// its cells painted blue.
TEST_F(MotionEndToEndIntegration, MovingBoxTriggersAndIsFound)
{
    ASSERT_TRUE(StartCamera("moving", false));
    SetMotion("showmotion", 1);
    const std::vector<Seen> seen = RunDetector(9);
    const auto came
        = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return !s.box.isEmpty(); });
    ASSERT_NE(came, seen.end()) << "no box";
    ASSERT_GT(came->ms, 3000) << "the background is learnt before the box comes";
    const auto triggered
        = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.triggered; });
    ASSERT_NE(triggered, seen.end());
    EXPECT_GE(triggered - came, 1);
    EXPECT_LE(triggered->ms - came->ms, 500 + 2 * 500 + 100) << "make time and two cadences";
    int checked = 0;
    for (auto it = triggered; it != seen.end(); ++it) {
        if (!it->analysed || it->box.isEmpty() || it->box.right() >= 630 || it->box.left() <= 10)
            continue;
        const CMotionDetector::CellRect& r = it->reading.motionRect;
        const QRect& box = it->box;
        SCOPED_TRACE(testing::Message()
            << it->ms << " ms: box " << box.left() << "," << box.top() << " " << box.width() << "x"
            << box.height() << ", cells " << r.left << "," << r.top << "," << r.right << ","
            << r.bottom);
        EXPECT_LE(std::abs(r.left - box.left() / 16), 1);
        EXPECT_LE(std::abs(r.right - box.right() / 16), 1);
        EXPECT_LE(std::abs(r.top - box.top() / 16), 1);
        EXPECT_LE(std::abs(r.bottom - box.bottom() / 16), 1);
        ++checked;
    }
    EXPECT_GE(checked, 5);
    // The last picture shown: the box's cells painted over in blue.
    const QImage shown = m_camera->Surface()->Image();
    int blue = 0;
    for (int y = 192; y < 288; ++y)
        for (int x = 0; x < 640; ++x) {
            const QRgb p = shown.pixel(x, y);
            blue += qBlue(p) > 200 && qRed(p) < 60 && qGreen(p) < 60;
        }
    EXPECT_GE(blue, 64 * 64) << "cells of the box";
}

// One analysis sees the whole picture change and takes it as the new
// background: one high value, no trigger.
TEST_F(MotionEndToEndIntegration, LightSwitchGivesOneHighValue)
{
    // The analyses after the first high one.
    const auto analysesAfterHigh = [](const std::vector<Seen>& seen) {
        int after = 0;
        bool highSeen = false;
        for (const Seen& s : seen) {
            if (s.analysed && highSeen)
                ++after;
            highSeen = highSeen || (s.analysed && s.reading.value >= s.reading.threshold);
        }
        return after;
    };
    ASSERT_TRUE(StartCamera("light-switch", false));
    // The light switches 10 s into the camera's stream. The run watches
    // 12.5 s and on until three analyses followed the high one, however late
    // a loaded machine brings them.
    const std::vector<Seen> seen = RunDetector(25, 0, [&](const std::vector<Seen>& sofar) {
        return !sofar.empty() && sofar.back().ms >= 12500 && analysesAfterHigh(sofar) >= 3;
    });
    std::vector<double> high;
    int analysesAfter = 0;
    for (const Seen& s : seen) {
        ASSERT_FALSE(s.triggered) << s.ms;
        if (!s.analysed)
            continue;
        if (s.reading.value >= s.reading.threshold)
            high.push_back(s.ms);
        else if (!high.empty())
            ++analysesAfter;
    }
    ASSERT_EQ(high.size(), 1u);
    EXPECT_GE(analysesAfter, 3) << "the relearnt background stays quiet";
}

// Recorded on trigger with ten pictures from before: the box's run leaves
// one clip that starts nine pictures before the triggering one; the still
// scene none.
TEST_F(MotionEndToEndIntegration, MovingBoxRecordsOneClipFromBeforeTheTrigger)
{
    for (const char* pattern : {"still", "moving"}) {
        SCOPED_TRACE(pattern);
        QDir(m_root.file(QStringLiteral("New"))).removeRecursively();
        ASSERT_TRUE(StartCamera(pattern, true));
        MaskTheStamp();
        RecordOnTrigger();
        SetRegDword(
            kRegistryRoot, kKey + QStringLiteral("\\Clips"), QStringLiteral("movieroll"), 10);
        const std::vector<Seen> seen = RunDetector(std::string(pattern) == "still" ? 8 : 9.5, 10);
        const auto triggered
            = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.triggered; });
        const QStringList names = RecordedClips();
        if (std::string(pattern) == "still") {
            EXPECT_EQ(triggered, seen.end());
            EXPECT_TRUE(names.isEmpty()) << names.join(u' ').toStdString();
            continue;
        }
        ASSERT_NE(triggered, seen.end());
        ASSERT_EQ(names.size(), 1);
        const std::vector<int> stamps
            = CheckedStamps(m_root.file(QStringLiteral("New/") + names[0]));
        ASSERT_GE(stamps.size(), 20u);
        EXPECT_EQ(stamps[9], triggered->stamp);
        ExpectEverySentPicture(stamps, SentStamps(m_sent.filePath(QStringLiteral("sent.log"))));
    }
}

} // namespace
} // namespace zk::test
