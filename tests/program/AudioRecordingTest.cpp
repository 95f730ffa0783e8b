// The real program recording a network camera that sends sound inside its
// Motion JPEG stream (A-law after each picture, as device 28 does): the
// clip it writes holds the sound as 8 kHz 16-bit PCM records beside the
// pictures, and the sound is the camera's tone, at its level, unbroken.
// The same holds for a camera whose sound comes over a connection of its own
// to the camera's address and port.
#include "app/RegistryHelpers.h"
#include "recording/ZkdFormat.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <numbers>

namespace zk::test::audio_recording_cases {
namespace {

constexpr double kToneHz = 1000;
constexpr int kToneLevel = 8000;
constexpr int kRate = 10;
// One block of sound per picture: 8,000 samples a second.
constexpr int kAlawPerPart = 8000 / kRate;

struct ClipSound {
    zk::zkd::WaveFormatEx format {};
    bool hasAudio = false;
    std::vector<int16_t> samples;
    std::vector<uint32_t> recordStarts; // sample frames before each record
    std::vector<uint32_t> recordFrames; // sample frames in each record
    int pictures = 0;
};

ClipSound ReadClipSound(const QString& path)
{
    ClipSound out;
    const ClipFile file = ReadClipFile(path);
    if (!file.clip)
        return out;
    const QByteArray& bytes = file.bytes;
    out.format = file.clip->audioFormat;
    out.hasAudio = file.clip->hasAudio;
    zk::zkd::ZkdMemorySource source(file.Data());
    zk::zkd::ZkdRecordIterator it(*file.clip, source, file.clip->firstRecord);
    zk::zkd::ZkdRecord record;
    while (it.Next(record) == zk::zkd::ZkdRecordIterator::Step::Record) {
        if (!(record.header.flags & zk::zkd::kFlagAudio)) {
            ++out.pictures;
            continue;
        }
        out.recordStarts.push_back(record.header.time);
        out.recordFrames.push_back(record.header.length / 2);
        const auto* pcm
            = reinterpret_cast<const int16_t*>(bytes.constData() + record.PayloadPosition());
        out.samples.insert(out.samples.end(), pcm, pcm + record.header.length / 2);
    }
    return out;
}

// The root-mean-square level of a stretch, and the share of its energy at
// `hz` (Goertzel over the stretch).
struct Stretch {
    double rms = 0;
    double toneShare = 0;
};

Stretch Measure(const int16_t* samples, size_t count, double hz, double rate)
{
    Stretch s;
    if (count == 0)
        return s;
    const double w = 2 * std::numbers::pi * hz / rate;
    const double coefficient = 2 * std::cos(w);
    double q1 = 0, q2 = 0, energy = 0;
    for (size_t i = 0; i < count; ++i) {
        const double v = samples[i];
        energy += v * v;
        const double q0 = coefficient * q1 - q2 + v;
        q2 = q1;
        q1 = q0;
    }
    const double power = q1 * q1 + q2 * q2 - coefficient * q1 * q2;
    s.rms = std::sqrt(energy / double(count));
    // A pure tone of whole cycles puts energy x count / 2 into its bin.
    s.toneShare = energy > 0 ? power / (energy * double(count) / 2) : 0;
    return s;
}

class ProgramAudioRecordingIntegration : public ProgramFixture {
protected:
    QStringList Clips() const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({QStringLiteral("*.zkd")}, QDir::Files, QDir::Time | QDir::Reversed);
    }
};

TEST_F(ProgramAudioRecordingIntegration, SoundInTheStreamIsRecordedWithThePictures)
{
    QTemporaryDir dir;
    // A Motion JPEG camera with sound in its stream (device 28) as the
    // camera dialogs store it, sound on, recording continuously into zkd
    // clips from the start.
    ASSERT_TRUE(AddAlawCamera(QStringLiteral("yard"), dir.path(), kRate,
        {QStringLiteral("--audio"), QString::number(kAlawPerPart), QStringLiteral("--tone"),
            QString::number(kToneHz), QStringLiteral("--level"), QString::number(kToneLevel),
            QStringLiteral("--parts"), QStringLiteral("100000")}));
    const QString key = QStringLiteral("Cameras\\yard");
    SetRegDword(kRegistryRoot, key + QStringLiteral("\\Clips"), QStringLiteral("movietype"), 1);
    SetRegDword(kRegistryRoot, key + QStringLiteral("\\Clips"), QStringLiteral("movieformat"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();

    ASSERT_TRUE(WaitUntil([&] { return !Clips().isEmpty(); }, 40000)) << "no clip";
    QThread::msleep(8000);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    const QStringList names = Clips();
    ASSERT_EQ(names.size(), 1) << names.join(u' ').toStdString();
    const ClipSound clip = ReadClipSound(m_root.file(QStringLiteral("New/") + names[0]));
    ASSERT_TRUE(clip.hasAudio);
    EXPECT_EQ(clip.format.wFormatTag, 1);
    EXPECT_EQ(clip.format.nChannels, 1);
    EXPECT_EQ(clip.format.nSamplesPerSec, 8000u);
    EXPECT_EQ(clip.format.wBitsPerSample, 16);
    // About eight seconds of pictures and of sound (the sound is written
    // from the clip's first picture on; pictures may be dropped on a loaded
    // machine, sound is not).
    ASSERT_GE(clip.pictures, 20);
    const double soundSeconds = double(clip.samples.size()) / 8000;
    EXPECT_GE(soundSeconds, 6.0);
    EXPECT_LE(soundSeconds, 14.0);
    // Each record follows the one before it, sample for sample.
    ASSERT_FALSE(clip.recordStarts.empty());
    uint32_t frames = clip.recordStarts.front();
    for (size_t i = 0; i < clip.recordStarts.size(); ++i) {
        EXPECT_EQ(clip.recordStarts[i], frames) << "record " << i;
        frames += clip.recordFrames[i];
    }
    // The sound, 100 ms at a time: the camera's tone at its level (A-law
    // keeps it within 0.1 dB), nothing else in it. A stretch the queue filled
    // with silence would have no level.
    const size_t stretch = 800;
    const double expectedRms = kToneLevel / std::sqrt(2.0);
    int tone = 0, stretches = 0;
    for (size_t at = 0; at + stretch <= clip.samples.size(); at += stretch) {
        const Stretch s = Measure(clip.samples.data() + at, stretch, kToneHz, 8000);
        ++stretches;
        if (std::abs(s.rms - expectedRms) < expectedRms * 0.05 && s.toneShare > 0.97)
            ++tone;
    }
    ASSERT_GT(stretches, 0);
    EXPECT_GE(tone, stretches - 2) << tone << " of " << stretches << " stretches hold the tone";
}

TEST_F(ProgramAudioRecordingIntegration, SoundFromTheSeparateAudioConnectionIsRecorded)
{
    // One fake camera on one port: Motion JPEG, and for its audio request a
    // raw HTTP/1.0 header, then its tone as 8 kHz 16-bit PCM in real time
    // (two minutes of it).
    QTemporaryDir dir;
    const QString jpeg = dir.filePath(QStringLiteral("picture.jpg"));
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(Qt::blue);
    QPainter(&picture).fillRect(0, 0, 320, 120, Qt::red);
    ASSERT_TRUE(picture.save(jpeg, "JPG", 90));
    QByteArray reply("HTTP/1.0 200 OK\r\nContent-Type: audio/basic\r\n\r\n");
    std::vector<int16_t> samples(8000 * 120);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(
            std::lround(kToneLevel * std::sin(2 * std::numbers::pi * kToneHz * double(i) / 8000)));
    reply.append(reinterpret_cast<const char*>(samples.data()), qsizetype(samples.size() * 2));
    const QString replyPath = dir.filePath(QStringLiteral("reply.bin"));
    const QString logPath = dir.filePath(QStringLiteral("requests.log"));
    {
        QFile file(replyPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(reply);
    }
    auto peer = std::make_unique<PeerProcess>(QStringLiteral("python3"),
        QStringList {SourcePath(QStringLiteral("tests/peers/audio_camera.py")),
            QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--log"), logPath,
            QStringLiteral("--reply"), replyPath, QStringLiteral("--rate"), QStringLiteral("16000"),
            QStringLiteral("--jpeg"), jpeg, QStringLiteral("--audio-path"),
            QStringLiteral("/audio.pcm"), QStringLiteral("--fps"), QString::number(kRate)});
    ASSERT_TRUE(peer->start()) << peer->error().toStdString();
    const uint16_t port = peer->port();
    m_cameras.push_back(std::move(peer));

    // A generic network camera as the camera dialogs store it, with an audio
    // path, 16-bit PCM, sound on, recording continuously into zkd clips.
    AddNetworkCamera(QStringLiteral("yard"), port, kRate);
    const QString key = QStringLiteral("Cameras\\yard");
    SetRegString(kRegistryRoot, key, QStringLiteral("/audio.pcm"), QStringLiteral("ip_apath"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_aformat"), 1);
    SetRegDword(kRegistryRoot, key, QStringLiteral("audio"), 1);
    SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), 320);
    SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), 240);
    SetRegDword(kRegistryRoot, key + QStringLiteral("\\Clips"), QStringLiteral("movietype"), 1);
    SetRegDword(kRegistryRoot, key + QStringLiteral("\\Clips"), QStringLiteral("movieformat"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();

    // The audio request reaches the camera's own address and port.
    const auto audioRequested = [&] {
        QFile file(logPath);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QString request = QJsonDocument::fromJson(line)
                                        .object()
                                        .value(QStringLiteral("request"))
                                        .toString();
            if (request.startsWith(QStringLiteral("GET /audio.pcm HTTP/1.1\r\n")))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(audioRequested, 40000)) << "no audio request";
    ASSERT_TRUE(WaitUntil([&] { return !Clips().isEmpty(); }, 40000))
        << "no clip; requests: " << [&] {
               QFile file(logPath);
               return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
           }();
    // Some seconds of recording.
    QThread::msleep(6000);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    const QStringList names = Clips();
    ASSERT_FALSE(names.isEmpty());
    const ClipSound clip = ReadClipSound(m_root.file(QStringLiteral("New/") + names.back()));
    ASSERT_TRUE(clip.hasAudio);
    EXPECT_EQ(clip.format.nSamplesPerSec, 8000u);
    EXPECT_EQ(clip.format.wBitsPerSample, 16);
    EXPECT_EQ(clip.format.nChannels, 1);
    // The camera's tone at its level in at least two
    // seconds of the clip (the first stretches may come before the audio
    // connection's first bytes).
    const size_t stretch = 800;
    const double expectedRms = kToneLevel / std::sqrt(2.0);
    int tone = 0, stretches = 0;
    for (size_t at = 0; at + stretch <= clip.samples.size(); at += stretch) {
        const Stretch s = Measure(clip.samples.data() + at, stretch, kToneHz, 8000);
        ++stretches;
        if (std::abs(s.rms - expectedRms) < expectedRms * 0.05 && s.toneShare > 0.97)
            ++tone;
    }
    EXPECT_GE(tone, 20) << tone << " of " << stretches << " stretches hold the tone";
}

} // namespace
} // namespace zk::test::audio_recording_cases
