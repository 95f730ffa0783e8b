// A camera's Windows Media webcast from the real program: a Motion JPEG
// camera peer with A-law sound in its stream, the webcast set on in the
// camera's settings as the Webcast page stores it, then players reading the
// served stream (ffprobe and ffmpeg over HTTP and MMSH) or ffmpeg taking the
// pushed stream as a publishing point.

#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test::webcast_stream_cases {
namespace {

constexpr int kRate = 10;

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray errors;
};

ToolRun RunTool(const QString& program, const QStringList& args, int timeoutMs = 60000)
{
    QProcess process;
    process.start(program, args);
    ToolRun run;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    return run;
}

// The streams ffprobe finds at `url`: "wmv2 320x240" and "wmav2 8000 1",
// sorted, after the container's name.
QStringList ProbeStreams(const QString& url)
{
    const ToolRun run = RunTool(QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-rw_timeout"),
            QStringLiteral("10000000"), QStringLiteral("-show_format"), QStringLiteral("-show_streams"),
            QStringLiteral("-of"), QStringLiteral("json"), url},
        30000);
    const QJsonObject doc = QJsonDocument::fromJson(run.out).object();
    QStringList found;
    for (const QJsonValue& value : doc.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject s = value.toObject();
        if (s.value(QStringLiteral("codec_type")).toString() == QStringLiteral("video"))
            found << QStringLiteral("%1 %2x%3")
                         .arg(s.value(QStringLiteral("codec_name")).toString())
                         .arg(s.value(QStringLiteral("width")).toInt())
                         .arg(s.value(QStringLiteral("height")).toInt());
        else
            found << QStringLiteral("%1 %2 %3")
                         .arg(s.value(QStringLiteral("codec_name")).toString(),
                             s.value(QStringLiteral("sample_rate")).toString())
                         .arg(s.value(QStringLiteral("channels")).toInt());
    }
    found.sort();
    found.prepend(doc.value(QStringLiteral("format")).toObject().value(QStringLiteral("format_name")).toString());
    return found;
}

// The last "frame=" ffmpeg's progress lines report.
int DecodedFrames(const QByteArray& progress)
{
    int frames = -1;
    for (const QByteArray& line : progress.split('\n')) {
        if (line.startsWith("frame="))
            frames = line.mid(6).trimmed().toInt();
    }
    return frames;
}

QStringList DecodeArguments(const QString& url, int seconds)
{
    return {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
        QStringLiteral("-progress"), QStringLiteral("pipe:1"), QStringLiteral("-rw_timeout"),
        QStringLiteral("15000000"), QStringLiteral("-i"), url, QStringLiteral("-t"),
        QString::number(seconds), QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
}

// The TCP port is listening (ffmpeg's server takes a single connection, so
// nothing may connect to find out).
bool Listening(uint16_t port)
{
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray want = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + " ";
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && (fields[1] + " ").endsWith(want) && fields[3] == "0A")
            return true;
    }
    return false;
}

class ProgramWebcastIntegration : public ProgramFixture {
protected:
    // The camera "yard" with a 1 kHz tone, its webcast on with both streams
    // and a key frame every second.
    bool AddWebcastCamera(const QString& folder)
    {
        if (!AddAlawCamera(QStringLiteral("yard"), folder, kRate,
                {QStringLiteral("--audio"), QString::number(8000 / kRate), QStringLiteral("--tone"),
                    QStringLiteral("1000"), QStringLiteral("--parts"), QStringLiteral("100000")}))
            return false;
        SetWebCam("wmstream", 1);
        SetWebCam("avselect", 2);
        SetWebCam("wm_keyframes", 1);
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
        return true;
    }
    void SetWebCam(const char* name, DWORD value)
    {
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\yard\\WebCam"), QString::fromLatin1(name), value);
    }
    void SetWebCamText(const char* name, const QString& value)
    {
        SetRegString(kRegistryRoot, QStringLiteral("Cameras\\yard\\WebCam"), value, QString::fromLatin1(name));
    }
};

TEST_F(ProgramWebcastIntegration, PlayersProbeAndDecodeTheServedStream)
{
    QTemporaryDir dir;
    ASSERT_TRUE(AddWebcastCamera(dir.path()));
    const uint16_t port = FreeLoopbackPort();
    SetWebCam("wmportnumber", port);
    Start();

    const QStringList expected {QStringLiteral("asf"), QStringLiteral("wmav2 8000 1"),
        QStringLiteral("wmv2 320x240")};
    const QString http = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    QStringList found;
    // The camera connects and the webcast starts with it.
    ASSERT_TRUE(WaitUntil(
        [&] {
            found = ProbeStreams(http);
            return found.size() == 3;
        },
        90000, 1000))
        << found.join(u',').toStdString();
    EXPECT_EQ(found, expected);
    // A Windows Media player's request: the same stream in chunk framing.
    EXPECT_EQ(ProbeStreams(QStringLiteral("mmsh://127.0.0.1:%1/").arg(port)), expected);

    // Four seconds of stream decode cleanly (the camera gives 10 a second;
    // a loaded machine may drop some on the way).
    const ToolRun decode = RunTool(QStringLiteral("ffmpeg"), DecodeArguments(http, 4));
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_TRUE(decode.errors.isEmpty()) << decode.errors.toStdString();
    EXPECT_GE(DecodedFrames(decode.out), 4 * kRate / 2) << decode.out.toStdString();

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramWebcastIntegration, FfmpegTakesThePushedStreamAndItsEndIsRetried)
{
    QTemporaryDir dir;
    ASSERT_TRUE(AddWebcastCamera(dir.path()));
    // ffmpeg as the publishing point: it takes one POST, decodes four
    // seconds of it and ends.
    const uint16_t port = FreeLoopbackPort();
    QProcess receiver;
    receiver.start(QStringLiteral("ffmpeg"),
        QStringList {QStringLiteral("-listen"), QStringLiteral("1")}
            + DecodeArguments(QStringLiteral("http://127.0.0.1:%1/pub").arg(port), 4));
    ASSERT_TRUE(WaitUntil([&] { return Listening(port); }, 20000));
    SetWebCam("push", 1);
    SetWebCamText("pushserver", QStringLiteral("127.0.0.1:%1/pub").arg(port));
    SetWebCamText("pushid", QStringLiteral("pushid"));
    SetWebCamText("pushpw", QStringLiteral("pushpw"));
    Start();

    ASSERT_TRUE(receiver.waitForFinished(90000));
    EXPECT_EQ(receiver.exitCode(), 0);
    const QByteArray errors = receiver.readAllStandardError();
    EXPECT_TRUE(errors.isEmpty()) << errors.toStdString();
    const QByteArray progress = receiver.readAllStandardOutput();
    EXPECT_GE(DecodedFrames(progress), 4 * kRate / 2) << progress.toStdString();

    // The receiver is gone: the broken transfer is logged, the next pass of
    // the keep-alive thread starts again and finds nobody to connect to.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const QString log = LogText();
            return log.contains(QStringLiteral("= PushStatus (0)"))
                && log.contains(QStringLiteral("= Push->Connect()"));
        },
        30000, 200))
        << LogText().right(2000).toStdString();

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::webcast_stream_cases
