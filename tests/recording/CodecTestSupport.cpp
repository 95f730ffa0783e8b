/*
 * Runs the ffmpeg tools and builds, reads and splits media bytes for the codec tests. Failures of
 * the tools, of the JPEG encoder or of opening a clip are recorded as non-fatal gtest failures, so
 * the helpers still return a value and the calling test runs on. The byte, NAL unit and sample
 * helpers are plain conversions that keep no state between calls.
 */
#include "tests/recording/CodecTestSupport.h"

#include "platform/process/RunProgram.h"
#include "tests/support/FfmpegFixtures.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <QBuffer>
#include <QImage>

#include <cmath>
#include <fstream>
#include <iterator>

namespace zk::test {

bool RunFfmpeg(const QStringList& args)
{
    return MakeFfmpegFixture(args, [&] {
        const auto result = RunProgram(QStringLiteral("ffmpeg"),
            QStringList {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args,
            std::chrono::seconds(60));
        EXPECT_TRUE(result.succeeded()) << result.errorOutput.constData();
        return result.succeeded();
    });
}

// Returns whatever ffprobe printed even when it failed, so a caller that parses the output must
// cope with an empty or partial result.
QByteArray RunFfprobe(const QStringList& args)
{
    const auto result = RunProgram(QStringLiteral("ffprobe"),
        QStringList {"-hide_banner", "-loglevel", "error"} + args, std::chrono::seconds(60));
    EXPECT_TRUE(result.succeeded()) << result.errorOutput.constData();
    return result.output;
}

std::vector<uint8_t> ReadBytes(const QString& path)
{
    // One read of the whole file: a byte-at-a-time stream iterator costs
    // seconds per hundred megabytes in the sanitized build.
    std::ifstream in(path.toStdString(), std::ios::binary | std::ios::ate);
    // A file that cannot be opened gives an empty vector without failing the test, just as an
    // empty file does.
    if (!in)
        return {};
    // The stream was opened at its end, so its position is the file size.
    std::vector<uint8_t> bytes(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // Drops the zero-filled tail if fewer bytes were read than the size promised.
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

void WriteBytes(const QString& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> JpegClaiming(int width, int height)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::gray);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPG", 50));
    std::vector<uint8_t> out(bytes.begin(), bytes.end());
    const char sof[] = "\xFF\xC0";
    // The literal also holds a terminating zero, hence the explicit length of 2.
    const qsizetype at = bytes.indexOf(QByteArray(sof, 2));
    EXPECT_GT(at, 0);
    if (at > 0) {
        // After the two marker bytes come a two-byte length and one precision byte, so height
        // starts at offset 5 and width at 7, high byte first: a width of 1920 (0x0780) is stored
        // as 07 80.
        out[size_t(at) + 5] = uint8_t(height >> 8);
        out[size_t(at) + 6] = uint8_t(height);
        out[size_t(at) + 7] = uint8_t(width >> 8);
        out[size_t(at) + 8] = uint8_t(width);
    }
    return out;
}

DemuxedStream Demux(const QString& path, MediaKind kind)
{
    DemuxedStream out;
    AVFormatContext* format = nullptr;
    // On failure libavformat frees the context itself, so there is nothing to close here.
    if (avformat_open_input(&format, path.toUtf8().constData(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path.toStdString();
        return out;
    }
    avformat_find_stream_info(format, nullptr);
    const int index = av_find_best_stream(format,
        kind == MediaKind::Video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        ADD_FAILURE() << "no such stream in " << path.toStdString();
        avformat_close_input(&format);
        return out;
    }
    const AVCodecParameters* p = format->streams[index]->codecpar;
    // Copied because closing the input frees the codec parameters.
    out.extradata.assign(p->extradata, p->extradata + p->extradata_size);
    out.width = p->width;
    out.height = p->height;
    out.sampleRate = p->sample_rate;
    out.channels = p->ch_layout.nb_channels;
    out.blockAlign = p->block_align;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index)
            out.packets.emplace_back(packet->data, packet->data + packet->size);
        // Packets of other streams must be released too, as the next read reuses the same packet.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);
    return out;
}

std::vector<std::vector<uint8_t>> SplitAnnexB(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero before the three-byte code belongs to a four-byte one: in 00 00 00 01 the
            // match is at 1 and the unit starts at 0.
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::vector<uint8_t>> nals;
    for (size_t k = 0; k < starts.size(); ++k) {
        // A unit ends where the next start code begins, the last at the end of the data; bytes
        // before the first code are dropped.
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        nals.emplace_back(s.begin() + std::ptrdiff_t(starts[k]), s.begin() + std::ptrdiff_t(end));
    }
    return nals;
}

std::vector<int16_t> Tone(int sampleRate, int channels, double hz, double seconds, double amplitude)
{
    const size_t frames = size_t(sampleRate * seconds);
    std::vector<int16_t> out(frames * size_t(channels));
    for (size_t i = 0; i < frames; ++i) {
        // The amplitude must stay within 32767 for the rounded value to fit a sample.
        const auto v
            = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / sampleRate)));
        for (int c = 0; c < channels; ++c)
            out[i * size_t(channels) + size_t(c)] = v;
    }
    return out;
}

std::vector<int16_t> AsSamples(const std::vector<uint8_t>& bytes)
{
    // Pairs are read low byte first, so 34 12 becomes 0x1234; an odd last byte is ignored.
    std::vector<int16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return out;
}

} // namespace zk::test
