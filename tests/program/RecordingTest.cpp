// The real program recording a real camera: continuous recording while the
// camera is active, in the program's own clip format with H.264, read back
// record by record and decoded by ffmpeg, the picture numbers stamped by the
// camera checked for gaps; and the same into AVI clips.
#include "app/RegistryHelpers.h"
#include "tests/program/ColourBarsCheck.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test::recording_cases {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
class ProgramRecordingIntegration : public ProgramFixture {
protected:
    // A 10 fps camera stamping its picture numbers (or showing another
    // pattern), recording continuously into zkd clips with the given "Clips"
    // values, live from the start.
    void StartRecordingCamera(const std::vector<std::pair<const char*, DWORD>>& values,
        const QString& pattern = QStringLiteral("counter"))
    {
        MjpegCameraOptions options;
        options.size = QSize(kWidth, kHeight);
        options.pattern = pattern;
        options.extra = {QStringLiteral("--sent-log"), SentLog()};
        PeerProcess* camera = StartMjpegCamera(options);
        ASSERT_TRUE(camera);
        AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
        const QString clips = QStringLiteral("Cameras\\cam\\Clips");
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 1);
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), 1);
        for (const auto& [name, value] : values)
            SetRegDword(kRegistryRoot, clips, QString::fromLatin1(name), value);
        // Live at once, not after the start-up countdown.
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
        Start();
    }
    // Each picture the camera sent, with its number.
    QString SentLog() const { return m_work.filePath(QStringLiteral("sent.log")); }
    QStringList Clips(const QString& pattern = QStringLiteral("*.zkd")) const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({pattern}, QDir::Files, QDir::Time | QDir::Reversed);
    }
    // Waits for a clip matching `pattern`, records about six seconds more,
    // ends the program and gives the one clip's path.
    void RecordOneClip(const QString& pattern, QString* path)
    {
        ASSERT_TRUE(WaitUntil([&] { return !Clips(pattern).isEmpty(); }, 40000)) << "no clip";
        QThread::msleep(6000);
        const ProgramResult end = Terminate();
        EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

        const QStringList names = Clips(pattern);
        ASSERT_EQ(names.size(), 1) << names.join(u' ').toStdString();
        *path = m_root.file(QStringLiteral("New/") + names[0]);
    }
    // ffprobe's `entries` of the clip's first video stream, as CSV.
    static QByteArray ProbeVideo(const QString& path, const QString& entries)
    {
        return RunTool(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                QStringLiteral("v:0"), QStringLiteral("-show_entries"), entries,
                QStringLiteral("-of"), QStringLiteral("csv=p=0"), path});
    }
    // The picture numbers stamped in the clip's pictures as ffmpeg decodes
    // them, every picture as stored; ffmpeg must report no error, unless
    // the stream was cut off at its end.
    static std::vector<int> DecodedStamps(const QString& path, bool cutOff = false)
    {
        QByteArray errors;
        const QByteArray grey = RunTool(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
                QStringLiteral("-vsync"), QStringLiteral("passthrough"), QStringLiteral("-f"),
                QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"), QStringLiteral("gray"),
                QStringLiteral("-")},
            &errors);
        if (!cutOff)
            EXPECT_EQ(errors.toStdString(), "");
        std::vector<int> stamps;
        const qsizetype frame = qsizetype(kWidth) * kHeight;
        for (qsizetype at = 0; at + frame <= grey.size(); at += frame)
            stamps.push_back(
                StampOf(reinterpret_cast<const uint8_t*>(grey.constData() + at), kWidth));
        return stamps;
    }

    // How long a player takes the H.264 in `path` (a clip or a raw stream)
    // to last: its pictures at the frame rate that ffprobe finds for it,
    // which for a raw stream only its sequence header gives.
    static double PlayedSeconds(const QString& path)
    {
        const QList<QByteArray> fields = RunTool(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                QStringLiteral("-show_entries"),
                QStringLiteral("stream=r_frame_rate,nb_read_frames"), QStringLiteral("-of"),
                QStringLiteral("csv=p=0"), path})
                                             .trimmed()
                                             .split(',');
        const QList<QByteArray> rate = fields.value(0).split('/');
        const double perSecond = rate.value(0).toDouble() / std::max(rate.value(1).toDouble(), 1.0);
        return perSecond > 0 ? fields.value(1).toDouble() / perSecond : 0;
    }
    // Expects the H.264 in `path` to last as long as the camera took to send
    // its pictures (the span of their stamps at 10 a second), within a tenth.
    static void ExpectsRealDuration(const QString& path, bool cutOff = false)
    {
        const std::vector<int> stamps = DecodedStamps(path, cutOff);
        ASSERT_GE(stamps.size(), 20u) << path.toStdString();
        const double sent = (stamps.back() - stamps.front() + 1) / 10.0;
        EXPECT_NEAR(PlayedSeconds(path), sent, sent * 0.1) << path.toStdString();
    }

    QTemporaryDir m_work;
};

TEST_F(ProgramRecordingIntegration, ContinuousRecordingWritesAClipEveryReaderAndDecoderTakes)
{
    StartRecordingCamera({});
    ASSERT_TRUE(WaitUntil([&] { return !Clips().isEmpty(); }, 40000)) << "no clip";
    QElapsedTimer recording;
    recording.start();
    QThread::msleep(6000);
    // The status block tells an outside reader what the camera records.
    const QJsonObject slot = ReadStatusBlock(DataRoot(), {0})
                                 .value(QStringLiteral("slots"))
                                 .toObject()
                                 .value(QStringLiteral("0"))
                                 .toObject();
    EXPECT_EQ(slot.value(QStringLiteral("clipsRecorded")).toInt(), 1);
    EXPECT_EQ(slot.value(QStringLiteral("recording")).toInt(), 1);
    EXPECT_EQ(slot.value(QStringLiteral("clipPath")).toString(),
        m_root.file(QStringLiteral("New/") + Clips().value(0)));
    // The raw H.264 stream of the 10 fps camera, as a player would save it,
    // lasts as long as the camera took to send it.
    // The route answers with the stream alone, no header.
    const QString saved = m_work.filePath(QStringLiteral("cam.h264"));
    QProcess curl;
    curl.start(QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("--http0.9"), QStringLiteral("--max-time"),
            QStringLiteral("6"), QStringLiteral("-o"), saved, Url(QStringLiteral("/h264/cam"))});
    ASSERT_TRUE(curl.waitForFinished(20000));
    ExpectsRealDuration(saved, true);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    const qint64 recordedMs = recording.elapsed();

    const QStringList names = Clips();
    ASSERT_EQ(names.size(), 1) << names.join(u' ').toStdString();
    EXPECT_TRUE(names[0].startsWith(QStringLiteral("cam."))) << names[0].toStdString();
    const std::vector<int> stamps = CheckedStamps(m_root.file(QStringLiteral("New/") + names[0]));
    // Twelve seconds or more (the stream's reader may take longer on a busy
    // machine) at 10 pictures a second, every picture the camera sent in
    // order: none lost.
    EXPECT_GE(stamps.size(), 110u);
    EXPECT_LE(stamps.size(), size_t(recordedMs / 100 + 20));
    ExpectEverySentPicture(stamps, SentStamps(SentLog()));
    // Players of the clip file itself see it last as long as it was recorded.
    ExpectsRealDuration(m_root.file(QStringLiteral("New/") + names[0]));
}

// The colours survive the way into the clip: the camera's bars, decoded
// from its JPEG pictures and converted for H.264, come out of the clip as
// the camera sent them.
TEST_F(ProgramRecordingIntegration, ClipsKeepTheCamerasColours)
{
    StartRecordingCamera({}, QStringLiteral("bars"));
    QString path;
    ASSERT_NO_FATAL_FAILURE(RecordOneClip(QStringLiteral("*.zkd"), &path));
    const QByteArray rgb = RunTool(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path,
            QStringLiteral("-vf"), QStringLiteral("select=eq(n\\,10)"), QStringLiteral("-frames:v"),
            QStringLiteral("1"), QStringLiteral("-f"), QStringLiteral("rawvideo"),
            QStringLiteral("-pix_fmt"), QStringLiteral("rgb24"), QStringLiteral("-")});
    ASSERT_EQ(rgb.size(), qsizetype(kWidth) * kHeight * 3);
    const int row = kHeight / 4; // across the seven bars at the top
    for (int i = 0; i < 7; ++i) {
        const int x = (2 * i + 1) * kWidth / 14;
        const auto* p = reinterpret_cast<const uint8_t*>(rgb.constData())
            + (qsizetype(row) * kWidth + x) * 3;
        EXPECT_NEAR(p[0], qRed(kBars[i]), 10) << "bar " << i;
        EXPECT_NEAR(p[1], qGreen(kBars[i]), 10) << "bar " << i;
        EXPECT_NEAR(p[2], qBlue(kBars[i]), 10) << "bar " << i;
    }
}

// A container the program does not know (a store written by hand) records
// in the default container, AVI, and says so in the message log; the clip
// is a whole one that plays.
TEST_F(ProgramRecordingIntegration, AnUnknownContainerFallsBackToAvi)
{
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    StartRecordingCamera({{"movieformat", 7}});
    QString path;
    ASSERT_NO_FATAL_FAILURE(RecordOneClip(QStringLiteral("*.avi"), &path));
    EXPECT_TRUE(Clips().isEmpty());
    EXPECT_TRUE(LogText().contains(
        QStringLiteral("Setting movieformat 7 is not a clip format (0-2): using 0")))
        << LogText().toStdString();
    EXPECT_FALSE(DecodedStamps(path).empty());
}

// Combined clips cut every two seconds of local time: the next clip goes on
// with the very next picture, though the last one is still being written.
TEST_F(ProgramRecordingIntegration, ClipsCutByTimeContinueWithTheNextPicture)
{
    StartRecordingCamera({{"moviegroup", 1}, {"breaktime", 2}});
    ASSERT_TRUE(WaitUntil([&] { return Clips().size() >= 4; }, 40000))
        << Clips().join(u' ').toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    const QStringList names = Clips();
    ASSERT_GE(names.size(), 3);
    // The clips one after the other hold every picture the camera sent, in
    // order, across each cut.
    std::vector<int> stamps;
    for (const QString& name : names) {
        const std::vector<int> clip = CheckedStamps(m_root.file(QStringLiteral("New/") + name));
        EXPECT_FALSE(clip.empty()) << name.toStdString();
        stamps.insert(stamps.end(), clip.begin(), clip.end());
    }
    ExpectEverySentPicture(stamps, SentStamps(SentLog()));
}

// AVI clips: an H.264 stream at the camera's rate that ffprobe and ffmpeg
// take, every picture of the camera in order.
TEST_F(ProgramRecordingIntegration, AviClipsPlayWithEveryPicture)
{
    StartRecordingCamera({{"movieformat", 0}});
    QString path;
    ASSERT_NO_FATAL_FAILURE(RecordOneClip(QStringLiteral("*.avi"), &path));
    const QByteArray probe = ProbeVideo(
        path, QStringLiteral("stream=codec_name,codec_tag_string,width,height,r_frame_rate"));
    EXPECT_EQ(probe.trimmed().toStdString(), "h264,H264,640,480,10/1");
    const std::vector<int> stamps = DecodedStamps(path);
    EXPECT_GE(stamps.size(), 54u);
    EXPECT_LE(stamps.size(), 80u);
    ExpectEverySentPicture(stamps, SentStamps(SentLog()));
}


// Windows Media clips: wmv2 at the camera's rate and size in an ASF file
// that ffprobe and ffmpeg take, the camera's pictures in order.
TEST_F(ProgramRecordingIntegration, WmvClipsPlayWithThePicturesInOrder)
{
    StartRecordingCamera({{"movieformat", 2}, {"wm_vbitrate", 2000000}, {"wm_vquality", 100}});
    QString path;
    ASSERT_NO_FATAL_FAILURE(RecordOneClip(QStringLiteral("*.wmv"), &path));
    const QByteArray probe
        = ProbeVideo(path, QStringLiteral("format=format_name:stream=codec_name,width,height"));
    EXPECT_EQ(probe.simplified().toStdString(), "wmv2,640,480 asf");
    const std::vector<int> stamps = DecodedStamps(path);
    EXPECT_GE(stamps.size(), 54u);
    EXPECT_LE(stamps.size(), 80u);
    for (size_t i = 1; i < stamps.size(); ++i)
        EXPECT_GT(stamps[i], stamps[i - 1]) << "picture " << i;
}

} // namespace
} // namespace zk::test::recording_cases
