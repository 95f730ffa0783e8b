/*
 * Builds a short falling tone in memory, WAV header first and samples after, and stores it on disk
 * once. A file already at the path is kept whatever it holds, so a replaced sound survives.
 */
#include "app/ConnectTone.h"

#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <cstdint>
#include <numbers>

namespace {

constexpr int kRate = 22050;
// Multiplying first matters in whole numbers: 1984500 / 1000 gives 1984 samples, hence 3968 data
// bytes and a RIFF length of 4004.
constexpr int kSamples = kRate * 90 / 1000;

void AppendLe(QByteArray& out, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

} // namespace

QByteArray ConnectToneWav()
{
    const uint32_t dataBytes = kSamples * 2;
    QByteArray wav;
    wav.append("RIFF");
    AppendLe(wav, 36 + dataBytes, 4);
    wav.append("WAVEfmt ");
    AppendLe(wav, 16, 4);
    AppendLe(wav, 1, 2); // PCM
    AppendLe(wav, 1, 2); // mono
    AppendLe(wav, kRate, 4);
    AppendLe(wav, kRate * 2, 4);
    AppendLe(wav, 2, 2);
    AppendLe(wav, 16, 2);
    wav.append("data");
    AppendLe(wav, dataBytes, 4);
    double phase = 0;
    for (int i = 0; i < kSamples; ++i) {
        // The phase is summed step by step because the frequency changes with every sample; this
        // keeps the wave continuous.
        const double t = double(i) / kSamples;
        // From 1200 Hz down to 600 Hz, fading out.
        phase += 2 * std::numbers::pi * (1200.0 - 600.0 * t) / kRate;
        const double level = 0.6 * (1.0 - t) * (1.0 - t);
        AppendLe(wav, uint16_t(int16_t(std::lround(32767.0 * level * std::sin(phase)))), 2);
    }
    return wav;
}

bool WriteConnectTone(const QString& path)
{
    if (QFileInfo::exists(path))
        return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray wav = ConnectToneWav();
    return file.write(wav) == wav.size();
}
