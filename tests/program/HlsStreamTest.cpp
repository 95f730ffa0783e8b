// The HLS playlist and segments of the real program: a Motion JPEG camera
// peer with A-law sound in its stream, a player asking for the playlist as
// players do, and ffprobe reading a listed segment's H.264 and AAC.

#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace zk::test::hls_stream_cases {
namespace {

// Checks the HLS output from end to end: the camera is set up, the program started, the playlist
// polled until it lists a segment, and that segment downloaded and probed. The URL captured from
// the playlist is what gets downloaded, so the listed address is tested along with the media
// behind it. Outside tools do the fetching and probing through one helper, and their failures
// surface as empty output that fails a later check.
constexpr int kRate = 10;

// The exit code is not looked at: a tool that fails to start or prints nothing gives an empty
// array, which callers see as no playlist match or no streams.
QByteArray RunTool(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(60000);
    return process.readAllStandardOutput();
}

class ProgramHlsStreamIntegration : public ProgramFixture { };

TEST_F(ProgramHlsStreamIntegration, PlaylistListsSegmentsWithTheCamerasPicturesAndSound)
{
    QTemporaryDir dir;
    // At 8000 samples a second and 10 pictures a second, each picture's share of the sound is 8000
    // / 10 = 800 samples.
    ASSERT_TRUE(AddAlawCamera(QStringLiteral("yard"), dir.path(), kRate,
        {QStringLiteral("--audio"), QString::number(8000 / kRate), QStringLiteral("--tone"),
            QStringLiteral("1000"), QStringLiteral("--parts"), QStringLiteral("100000")}));
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    // A player asks every two seconds until a finished segment is listed.
    const QRegularExpression listed(
        QStringLiteral("#EXTINF:5,[^\r]*\r\n(http://[^\r]*/h264/yard/\\d+\\.ts)\r\n"));
    QString segmentUrl;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const QString playlist = QString::fromUtf8(RunTool(QStringLiteral("curl"),
                {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10"),
                    Url(QStringLiteral("/h264/yard/x.m3u8"))}));
            const QRegularExpressionMatch match = listed.match(playlist);
            if (match.hasMatch())
                segmentUrl = match.captured(1);
            return match.hasMatch() && playlist.startsWith(QStringLiteral("#EXTM3U\r\n"));
        },
        90000, 2000));

    const QString segment = m_root.file(QStringLiteral("yard.ts"));
    // With -o the body goes to the file, so the returned output is empty and dropped.
    RunTool(QStringLiteral("curl"),
        {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("20"),
            QStringLiteral("-o"), segment, segmentUrl});
    const QJsonArray streams
        = QJsonDocument::fromJson(RunTool(QStringLiteral("ffprobe"),
                                      {"-v", "error", "-show_streams", "-of", "json", segment}))
              .object()
              .value("streams")
              .toArray();
    QStringList found;
    for (const QJsonValue& value : streams) {
        const QJsonObject s = value.toObject();
        // ffprobe writes sample_rate as a JSON string but width, height and channels as numbers,
        // hence toString here and toInt there.
        if (s.value("codec_type").toString() == "video")
            found << QStringLiteral("%1 %2x%3")
                         .arg(s.value("codec_name").toString())
                         .arg(s.value("width").toInt())
                         .arg(s.value("height").toInt());
        else
            found << QStringLiteral("%1 %2 %3")
                         .arg(s.value("codec_name").toString(), s.value("sample_rate").toString())
                         .arg(s.value("channels").toInt());
    }
    // Sorting makes the comparison independent of the stream order in the segment; an extra or
    // missing stream still fails it.
    found.sort();
    EXPECT_EQ(found, (QStringList {QStringLiteral("aac 8000 1"), QStringLiteral("h264 320x240")}));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::hls_stream_cases
