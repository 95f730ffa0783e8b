// The program's own framed live stream with sound: a Motion JPEG camera peer
// with A-law sound in its stream, the real program, and a client reading
// "/video/<camera>/2?audio=1" whose H.264 and mu-law decode with ffprobe and
// ffmpeg.

#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <cstring>
#include <numbers>

namespace zk::test::live_audio_stream_cases {
namespace {

constexpr double kToneHz = 1000;
constexpr int kRate = 10;

QByteArray RunTool(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(60000);
    return process.readAllStandardOutput().trimmed();
}

// The strongest frequency of `samples` at 8000 Hz between 300 and 1600 Hz,
// in 2 Hz steps (Goertzel).
double PeakHz(const std::vector<int16_t>& samples)
{
    double best = 0, bestHz = 0;
    for (double hz = 300; hz <= 1600; hz += 2) {
        const double k = 2 * std::cos(2 * std::numbers::pi * hz / 8000);
        double s1 = 0, s2 = 0;
        for (const int16_t sample : samples) {
            const double s0 = sample + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        if (power > best)
            best = power, bestHz = hz;
    }
    return bestHz;
}

class ProgramLiveAudioStreamIntegration : public ProgramFixture { };

TEST_F(ProgramLiveAudioStreamIntegration, FramedStreamCarriesDecodableVideoAndTheCamerasSound)
{
    QTemporaryDir dir;
    // A Motion JPEG camera with sound in its stream (device 28), sound on;
    // "audio_webcast" is left at its default.
    ASSERT_TRUE(AddAlawCamera(QStringLiteral("yard"), dir.path(), kRate,
        {QStringLiteral("--audio"), QString::number(8000 / kRate), QStringLiteral("--tone"),
            QString::number(kToneHz), QStringLiteral("--parts"), QStringLiteral("100000")}));
    Start();
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    // The camera starts some seconds after its window: ask until a stream
    // with both formats comes.
    const QString stream = m_root.file(QStringLiteral("yard.zorv"));
    bool withAudio = false;
    for (int attempt = 0; attempt < 10 && !withAudio; ++attempt) {
        QFile::remove(stream);
        RunTool(QStringLiteral("curl"),
            {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10"),
                QStringLiteral("-o"), stream, Url(QStringLiteral("/video/yard/2?audio=1"))});
        QFile file(stream);
        withAudio = file.open(QIODevice::ReadOnly) && file.read(5) == QByteArray("zorv\x02", 5)
            && file.size() > 20000;
        if (!withAudio)
            QThread::msleep(2000);
    }
    ASSERT_TRUE(withAudio) << "no framed stream with audio";

    const QJsonObject parsed = QJsonDocument::fromJson(
        RunTool(QStringLiteral("python3"),
            {SourcePath(QStringLiteral("tests/remote/zorv_stream.py")), stream,
                stream + QStringLiteral(".h264"), stream + QStringLiteral(".mulaw")}))
                                   .object();
    const QJsonObject audio = parsed[QStringLiteral("audio")].toObject();
    EXPECT_EQ(audio[QStringLiteral("tag")].toInt(), 7);
    EXPECT_EQ(audio[QStringLiteral("rate")].toInt(), 8000);
    EXPECT_EQ(audio[QStringLiteral("channels")].toInt(), 1);
    EXPECT_EQ(parsed[QStringLiteral("firstKey")].toInt(), 1);
    EXPECT_TRUE(parsed[QStringLiteral("audioClean")].toBool());
    EXPECT_GE(parsed[QStringLiteral("videoBeforeAudio")].toInt(), 2);
    const int pictures = parsed[QStringLiteral("videoPackets")].toInt();
    EXPECT_GE(pictures, 30) << "ten seconds at ten pictures a second";

    EXPECT_EQ(RunTool(QStringLiteral("ffprobe"),
                  {"-v", "error", "-f", "h264", "-count_frames", "-select_streams", "v:0",
                      "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0",
                      stream + QStringLiteral(".h264")}),
        QStringLiteral("320,240,%1").arg(pictures).toLatin1());

    const QString raw = m_root.file(QStringLiteral("yard.s16"));
    RunTool(QStringLiteral("ffmpeg"),
        {"-v", "error", "-y", "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i",
            stream + QStringLiteral(".mulaw"), "-f", "s16le", raw});
    QFile pcm(raw);
    ASSERT_TRUE(pcm.open(QIODevice::ReadOnly));
    const QByteArray bytes = pcm.readAll();
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    // Several seconds of the camera's sound, its tone within 2 %.
    EXPECT_GE(samples.size(), 8000u * 5);
    samples.resize(std::min<size_t>(samples.size(), 16000));
    EXPECT_NEAR(PeakHz(samples), kToneHz, kToneHz * 0.02);

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::live_audio_stream_cases
