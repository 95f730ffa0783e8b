// The real program on a desktop (Xvfb with a window manager), its recording
// set on the camera sheet's "Record" page with real keys: the camera's
// context menu opens the sheet, ctrl+Tab reaches the page, OK restarts the
// camera, a 320 x 240 Motion JPEG camera (mjpeg_camera.sh). Set in turn:
// - "Continuously" into "&CAM_rec_%H%M%S" at the alternative rate "2.00":
//   one zkd clip named by the template whose H.264 ffprobe takes at the
//   camera's size, two pictures for each second recorded;
// - "Every" 0.1 minutes for 3.0 seconds: clips of three seconds;
// - "Only manually": no clip.
// The store holds each setting after OK.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/WaitUntil.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

namespace zk::test::record_page_cases {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
const QString kName = QStringLiteral("rec");
const QString kClips = QStringLiteral("Cameras\\rec\\Clips");

DWORD Stored(const char* name)
{
    return GetRegDword(kRegistryRoot, kClips, QString::fromLatin1(name), 0xDEAD);
}

class ProgramRecordPageIntegration : public ProgramFixture {
protected:
    QStringList Clips() const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({QStringLiteral("*.zkd")}, QDir::Files, QDir::Time | QDir::Reversed);
    }
    QString ClipPath(const QString& name) const
    {
        return m_root.file(QStringLiteral("New/") + name);
    }

    // The context menu's "&Camera properties...", then the "Record" page.
    QByteArray OpenRecordPage(XvfbSession& x, const QByteArray& frame)
    {
        return OpenCameraSheetPage(x, frame, QStringLiteral("^rec$"), 4);
    }
    // Mnemonic keys, each given time to click its button.
    static void Press(XvfbSession& x, const QByteArray& sheet, const QStringList& keys)
    {
        for (const QString& key : keys) {
            SendKeys(x, sheet, {key});
            QThread::msleep(500);
        }
    }
    // OK, and the sheet gone.
    void Confirm(XvfbSession& x, const QByteArray& sheet)
    {
        SendKeys(x, sheet, {QStringLiteral("Return")});
        EXPECT_TRUE(
            WaitUntil([&] { return FindWindow(x, QStringLiteral("^rec$"), 0).isEmpty(); }, 10000))
            << "the sheet stayed open";
    }
    // The video of a finished clip: ffprobe takes its joined H.264 payloads
    // at the camera's size; its picture times in clip milliseconds.
    std::vector<uint32_t> ProbedTimes(const QString& name)
    {
        const RecordedClip clip = ReadRecordedClip(ClipPath(name));
        EXPECT_EQ(clip.width, kWidth);
        EXPECT_EQ(clip.height, kHeight);
        QTemporaryDir work;
        const QString stream = work.filePath(QStringLiteral("video.h264"));
        QFile out(stream);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(clip.h264);
        out.close();
        const QByteArray probe = RunTool(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                QStringLiteral("h264"), QStringLiteral("-count_frames"),
                QStringLiteral("-show_entries"),
                QStringLiteral("stream=width,height,nb_read_frames"), QStringLiteral("-of"),
                QStringLiteral("csv=p=0"), stream});
        EXPECT_EQ(probe.trimmed().toStdString(),
            QStringLiteral("%1,%2,%3")
                .arg(kWidth)
                .arg(kHeight)
                .arg(clip.videoTimes.size())
                .toStdString())
            << name.toStdString();
        return clip.videoTimes;
    }
};

TEST_F(ProgramRecordPageIntegration, RecordingModesSetOnThePageAreWhatTheCameraRecords)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    PeerProcess camera = RedOverBlueShellCamera();
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    AddNetworkCamera(kName, camera.port(), 10, QStringLiteral("/"));
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\rec"), QStringLiteral("ip_device"), 144);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\rec"), QStringLiteral("xres"), kWidth);
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\rec"), QStringLiteral("yres"), kHeight);
    // Live at once, not after the start-up countdown.
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 40000)) << "no picture";
    EXPECT_TRUE(Clips().isEmpty()) << "recorded before the page was set";

    // Continuously, own file name, two pictures a second.
    QByteArray sheet = OpenRecordPage(x, frame);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    // A mnemonic clicks its button a moment later: the controls it enables
    // take the focus only after that.
    Press(x, sheet, {QStringLiteral("alt+d")});
    SendKeys(x, sheet, {QStringLiteral("alt+f"), QStringLiteral("ctrl+a")});
    TypeText(x, sheet, QStringLiteral("&CAM_rec_%H%M%S"));
    Press(x, sheet, {QStringLiteral("alt+t"), QStringLiteral("alt+a")});
    SendKeys(x, sheet, {QStringLiteral("Tab"), QStringLiteral("ctrl+a")});
    TypeText(x, sheet, QStringLiteral("2.00"));
    SendKeys(x, sheet, {QStringLiteral("Tab")});
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("record-page-xvfb-1-continuous"));
    Confirm(x, sheet);
    ASSERT_TRUE(WaitUntil([&] { return Stored("movietype") == 1; }, 10000)) << "not stored";
    const struct {
        const char* name;
        DWORD value;
    } continuous[] = {{"defformat", 0}, {"altrate", 1}, {"interval", 5000000}, {"movieformat", 1}};
    for (const auto& v : continuous)
        EXPECT_EQ(Stored(v.name), v.value) << v.name;
    EXPECT_EQ(GetRegString(kRegistryRoot, kClips, QStringLiteral("filename"), {}),
        QStringLiteral("&CAM_rec_%H%M%S"));

    ASSERT_TRUE(WaitUntil([&] { return !Clips().isEmpty(); }, 30000)) << "no clip";
    const QDateTime clipSeen = QDateTime::currentDateTimeUtc();
    QThread::msleep(6000);
    const QStringList first = Clips();
    ASSERT_EQ(first.size(), 1) << first.join(u' ').toStdString();
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^rec_rec_\\d{6}\\.zkd$")).match(first[0]).hasMatch())
        << first[0].toStdString();

    // Every 0.1 minutes for 3.0 seconds at the camera's own rate; the
    // restart ends the continuous clip.
    sheet = OpenRecordPage(x, frame);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    Press(x, sheet, {QStringLiteral("alt+a"), QStringLiteral("alt+v")});
    SendKeys(x, sheet, {QStringLiteral("Tab")});
    TypeText(x, sheet, QStringLiteral("0.1"));
    SendKeys(x, sheet, {QStringLiteral("Tab")});
    TypeText(x, sheet, QStringLiteral("3"));
    SendKeys(x, sheet, {QStringLiteral("Tab")});
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("record-page-xvfb-2-every"));
    Confirm(x, sheet);
    ASSERT_TRUE(WaitUntil([&] { return Stored("movietype") == 0; }, 10000)) << "not stored";
    EXPECT_EQ(Stored("period"), 1u);
    EXPECT_EQ(Stored("duration"), 30u);
    EXPECT_EQ(Stored("altrate"), 0u);

    // The continuous clip: about two pictures a second of real time, from
    // when the clip showed to its last write (its own clock plays so slow a
    // rate faster, as a time lapse).
    const std::vector<uint32_t> times = ProbedTimes(first[0]);
    ASSERT_GE(times.size(), 8u);
    const qint64 recordedMs = clipSeen.msecsTo(QFileInfo(ClipPath(first[0])).lastModified());
    const double fps = (times.size() - 1) * 1000.0 / double(recordedMs);
    EXPECT_NEAR(fps, 2.0, 0.4) << times.size() << " pictures in " << recordedMs << " ms";

    // Two periodic clips, each of three seconds.
    ASSERT_TRUE(WaitUntil([&] { return Clips().size() >= 4; }, 30000))
        << Clips().join(u' ').toStdString();
    const QStringList periodic = Clips().mid(1, 2);
    for (const QString& name : periodic) {
        const std::vector<uint32_t> clip = ProbedTimes(name);
        ASSERT_GE(clip.size(), 2u) << name.toStdString();
        // The span of the picture times and one picture's 100 ms.
        const double seconds = (clip.back() - clip.front() + 100) / 1000.0;
        EXPECT_NEAR(seconds, 3.0, 0.5) << name.toStdString();
    }

    // Only manually: nothing more once the restart has closed the last clip.
    sheet = OpenRecordPage(x, frame);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    SendKeys(x, sheet, {QStringLiteral("alt+m")});
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("record-page-xvfb-3-manual"));
    Confirm(x, sheet);
    ASSERT_TRUE(WaitUntil([&] { return Stored("movietype") == 0xFFFFFFFF; }, 10000))
        << "not stored";
    QThread::msleep(3000);
    const QStringList settled = Clips();
    QThread::msleep(10000);
    EXPECT_EQ(Clips(), settled);

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::record_page_cases
