#pragma once
// Helpers of the audio codec tests: ffmpeg as the reference peer (files in
// a temporary folder, raw output read back), test signals and SNR.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zk::test {

// Runs ffmpeg on `input` (written to a file whose path replaces "IN" in
// `args`) and returns what it wrote to standard output.
inline QByteArray RunFfmpeg(const QByteArray& input, const QStringList& args)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("in.raw"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(input) != input.size())
        return {};
    file.close();
    QStringList full {
        QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error")};
    for (const QString& a : args)
        full << (a == QStringLiteral("IN") ? path : a);
    full << QStringLiteral("-");
    QProcess p;
    p.start(QStringLiteral("ffmpeg"), full);
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return {};
    return p.readAllStandardOutput();
}

inline std::vector<int16_t> ToSamples(const QByteArray& bytes)
{
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto lo = uint8_t(bytes[qsizetype(2 * i)]);
        const auto hi = uint8_t(bytes[qsizetype(2 * i + 1)]);
        samples[i] = int16_t(lo | (hi << 8));
    }
    return samples;
}

inline QByteArray ToBytes(const std::vector<int16_t>& samples)
{
    QByteArray bytes;
    bytes.reserve(qsizetype(samples.size() * 2));
    for (int16_t s : samples) {
        bytes.append(char(s & 0xFF));
        bytes.append(char((uint16_t(s) >> 8) & 0xFF));
    }
    return bytes;
}

// 8 kHz: a logarithmic sweep from 100 Hz to 3.5 kHz plus white noise, peak
// about -6 dBFS.
inline std::vector<int16_t> SweepWithNoise(double seconds)
{
    const size_t n = size_t(seconds * 8000);
    std::mt19937 random(49);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<int16_t> out(n);
    const double k = std::log(3500.0 / 100.0) / seconds;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / 8000;
        const double phase = 2 * M_PI * 100.0 * (std::exp(k * t) - 1) / k;
        out[i] = int16_t(std::lround(16384 * (0.85 * std::sin(phase) + 0.15 * noise(random))));
    }
    return out;
}

inline std::vector<int16_t> Sine(double hz, double seconds, double amplitude)
{
    std::vector<int16_t> out(size_t(seconds * 8000));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000)));
    return out;
}

// 8 kHz: a sine of `amplitude` plus white noise of `noise` peak.
inline std::vector<int16_t> SineWithNoise(double hz, double seconds, double amplitude, double noise)
{
    std::mt19937 random(50);
    std::uniform_real_distribution<double> uniform(-noise, noise);
    std::vector<int16_t> out(size_t(seconds * 8000));
    for (size_t i = 0; i < out.size(); ++i) {
        const double v = amplitude * std::sin(2 * M_PI * hz * double(i) / 8000) + uniform(random);
        out[i] = int16_t(std::lround(std::clamp(v, -32768.0, 32767.0)));
    }
    return out;
}

// Signal-to-noise ratio (dB) of `test` against `reference`, from sample
// `skip` on (past the coders' adaptation).
inline double SnrDb(
    const std::vector<int16_t>& reference, const std::vector<int16_t>& test, size_t skip = 800)
{
    double signal = 0;
    double noise = 0;
    const size_t n = std::min(reference.size(), test.size());
    for (size_t i = skip; i < n; ++i) {
        const double r = reference[i];
        const double d = r - double(test[i]);
        signal += r * r;
        noise += d * d;
    }
    return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

} // namespace zk::test
