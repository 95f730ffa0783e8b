// The clip playback source's random access, each against a bare loop doing
// the same reads in the same process:
// - ReadFrameAtTime at random times of a 1080p H.264 MP4 with key frames every
//   30 and every 300 pictures, against libavformat seek (backward to the key
//   frame), libavcodec decode forward to the picture holding the time and
//   sws_scale to BGRA: ms per read;
// - SeekFraction at random fractions of a 1080p H.264 zkd, against decoding
//   the same records (key frame to target) from memory with the same decoder
//   and converting the last picture: ms per read.
// Prints each pair and its ratio (target: at most 1.1 and 1.2).

#include "BenchSupport.h"
#include "BenchZkd.h"

#include "platform/sync/Sync.h"
#include "recording/ClipSource.h"
#include "recording/ZkdFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

using namespace zk;
using zk::bench::WriteZkd;
using zk::bench::ZkdClip;

namespace {

constexpr int kW = 1920;
constexpr int kH = 1080;
constexpr int kFps = 30;
// 600 pictures at 30 per second make 20 seconds, which gives two groups of pictures when key
// frames are 300 apart.
const int kFrames = zk::bench::Scaled(600, 60);

// The -y option overwrites without asking and -nostdin keeps ffmpeg off the terminal, so a run
// cannot stop to wait for an answer. What ffmpeg wrote to its error output is passed on if it
// fails.
bool Ffmpeg(const QStringList& args)
{
    const auto result = RunProgram(QStringLiteral("ffmpeg"),
        QStringList {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args,
        std::chrono::minutes(10));
    if (!result.succeeded())
        std::fprintf(stderr, "ffmpeg: %s\n", result.errorOutput.constData());
    return result.succeeded();
}

// Everything the test clips share. The list ends among the output options, so a caller appends its
// own key frame distance and then the output path, which ffmpeg expects after the options that
// apply to it.
QStringList Source()
{
    return {"-f", "lavfi", "-i",
        QStringLiteral("testsrc2=size=%1x%2:rate=%3").arg(kW).arg(kH).arg(kFps), "-frames:v",
        QString::number(kFrames), "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
}

// The bare loop: one demuxer and decoder, seek and decode forward per read.
class BareReader {
public:
    explicit BareReader(const QString& path)
    {
        avformat_open_input(&m_format, path.toUtf8().constData(), nullptr, nullptr);
        avformat_find_stream_info(m_format, nullptr);
        m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVStream* st = m_format->streams[m_stream];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        m_decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(m_decoder, st->codecpar);
        // One decoding thread, the same as in BareRecordDecoder.
        m_decoder->thread_count = 1;
        avcodec_open2(m_decoder, codec, nullptr);
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        // A stream need not begin at time 0. Its start is kept in its own time base, or 0 if
        // unknown, and Read adds it to each requested time.
        m_start = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
    }
    ~BareReader()
    {
        // The scaler exists only once a picture has been converted; freeing a null one does
        // nothing.
        sws_freeContext(m_sws);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_decoder);
        avformat_close_input(&m_format);
    }

    bool Read(int64_t timeHns, uint8_t* out)
    {
        const AVRational base = m_format->streams[m_stream]->time_base;
        // The time comes in units of 100 ns and is turned into the stream's ticks. At a time base
        // of 1/15360, 5000000 (half a second) becomes 7680 ticks after the start.
        const int64_t target = m_start + av_rescale_q(timeHns, {1, 10000000}, base);
        av_seek_frame(m_format, m_stream, target, AVSEEK_FLAG_BACKWARD);
        // After a seek the decoder still holds pictures from the old place. Without the flush they
        // could come out first and be taken for the one wanted.
        avcodec_flush_buffers(m_decoder);
        for (;;) {
            while (avcodec_receive_frame(m_decoder, m_frame) >= 0) {
                // The picture holding the time is the first whose end lies after it. With pictures
                // of 512 ticks, target 511 takes the first and target 512 the second, since an end
                // equal to the target does not count.
                if (m_frame->best_effort_timestamp + m_frame->pkt_duration > target)
                    return Convert(out);
            }
            if (av_read_frame(m_format, m_packet) < 0)
                return false;
            if (m_packet->stream_index == m_stream)
                avcodec_send_packet(m_decoder, m_packet);
            // The packet is emptied whichever stream it came from, ready for the next read.
            av_packet_unref(m_packet);
        }
    }

private:
    bool Convert(uint8_t* out)
    {
        // The scaler is kept from read to read and made anew only if the picture format changes,
        // so its setup does not burden every read.
        m_sws = sws_getCachedContext(m_sws, kW, kH, AVPixelFormat(m_frame->format), kW, kH,
            AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
        // Starting at the last row with a negative stride writes the picture bottom-up. The last
        // row begins at 1079 x 7680 = 8,286,720 bytes.
        uint8_t* planes[4] = {out + size_t(kH - 1) * kW * 4, nullptr, nullptr, nullptr};
        int strides[4] = {-kW * 4, 0, 0, 0};
        return sws_scale(m_sws, m_frame->data, m_frame->linesize, 0, kH, planes, strides) == kH;
    }

    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_decoder = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    SwsContext* m_sws = nullptr;
    int m_stream = -1;
    int64_t m_start = 0;
};

void CompareTimeReads(const QString& path, int gop, int reads)
{
    // Seeding with the key frame distance gives the same times on each run, so results can be
    // compared between runs.
    std::mt19937 random {uint32_t(gop)};
    std::vector<int64_t> times;
    // Each time lies in the middle of a picture, away from rounding at its edges. Picture 3 gives
    // 1000000 + 166666 = 1166666, between 1000000 and 1333333. The remainder by kFrames - 1 leaves
    // out the last picture.
    for (int i = 0; i < reads; ++i)
        times.push_back(int64_t(random() % (kFrames - 1)) * 10000000 / kFps + 5000000 / kFps);
    std::vector<uint8_t> picture(size_t(kW) * kH * 4);
    // Both readers are opened once, before the clocks start, so the figures are for reads alone.
    CClipSource source;
    BareReader bare(path);
    if (source.Open(path) != S_OK) {
        std::printf("cannot open %s\n", qPrintable(path));
        return;
    }
    // Each read timed on both sides in turn, so a busy moment of the machine
    // falls on both; per read the faster of five rounds counts.
    std::vector<double> ownBest(times.size(), 1e9);
    std::vector<double> referenceBest(times.size(), 1e9);
    for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < times.size(); ++i) {
            auto begin = bench::Clock::now();
            source.ReadFrameAtTime(picture.data(), times[i]);
            ownBest[i] = std::min(ownBest[i], bench::Seconds(begin));
            begin = bench::Clock::now();
            bare.Read(times[i], picture.data());
            referenceBest[i] = std::min(referenceBest[i], bench::Seconds(begin));
        }
    }
    double own = 0;
    double reference = 0;
    // The best time of each read is summed, so one disturbed read does not spoil a whole round.
    for (size_t i = 0; i < times.size(); ++i) {
        own += ownBest[i];
        reference += referenceBest[i];
    }
    std::printf(
        "ReadFrameAtTime, 1080p H.264 MP4, gop %d: %.1f ms/read; bare seek+decode+sws: %.1f "
        "ms/read; ratio %.3f\n",
        gop, own * 1000 / reads, reference * 1000 / reads, own / reference);
}

// The same records decoded from memory: key frame to target, the last
// picture converted.
class BareRecordDecoder {
public:
    BareRecordDecoder()
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        m_decoder = avcodec_alloc_context3(codec);
        m_decoder->thread_count = 1;
        // Allows a packet to end inside a picture, where the decoder would otherwise expect whole
        // pictures.
        m_decoder->flags2 |= AV_CODEC_FLAG2_CHUNKS;
        avcodec_open2(m_decoder, codec, nullptr);
        m_packet = av_packet_alloc();
        m_frame = av_frame_alloc();
        m_last = av_frame_alloc();
    }
    ~BareRecordDecoder()
    {
        av_frame_free(&m_last);
        sws_freeContext(m_sws);
        av_frame_free(&m_frame);
        av_packet_free(&m_packet);
        avcodec_free_context(&m_decoder);
    }
    void Decode(const ZkdClip& clip, size_t target, uint8_t* out)
    {
        // Decoding has to begin at the key frame at or before the target. With keys at 0, 30 and
        // 60, target 47 starts at 30 and takes 18 packets.
        size_t key = target;
        while (key > 0 && !clip.keys[key])
            --key;
        // Clears the last call's pictures and also ends the draining it finished with; a drained
        // decoder takes no new packets until it is flushed.
        avcodec_flush_buffers(m_decoder);
        for (size_t i = key; i <= target; ++i) {
            av_new_packet(m_packet, int(clip.packets[i].size()));
            std::copy(clip.packets[i].begin(), clip.packets[i].end(), m_packet->data);
            avcodec_send_packet(m_decoder, m_packet);
            // The decoder keeps its own reference to the data, so the packet can be released at
            // once.
            av_packet_unref(m_packet);
            Receive();
        }
        // Draining brings out pictures the decoder still holds, so that the last one kept is the
        // target's and not an earlier one.
        avcodec_send_packet(m_decoder, nullptr);
        Receive();
        m_sws = sws_getCachedContext(m_sws, kW, kH, AVPixelFormat(m_last->format), kW, kH,
            AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
        // The same bottom-up layout as in BareReader::Convert.
        uint8_t* planes[4] = {out + size_t(kH - 1) * kW * 4, nullptr, nullptr, nullptr};
        int strides[4] = {-kW * 4, 0, 0, 0};
        sws_scale(m_sws, m_last->data, m_last->linesize, 0, kH, planes, strides);
    }

private:
    // Keeps the last picture: a failed receive empties the frame it is given.
    void Receive()
    {
        while (avcodec_receive_frame(m_decoder, m_frame) >= 0) {
            // av_frame_move_ref overwrites its destination without freeing it, so the older
            // picture must be let go first or its buffers would leak.
            av_frame_unref(m_last);
            av_frame_move_ref(m_last, m_frame);
        }
    }

    AVCodecContext* m_decoder = nullptr;
    AVPacket* m_packet = nullptr;
    AVFrame* m_frame = nullptr;
    AVFrame* m_last = nullptr;
    SwsContext* m_sws = nullptr;
};

void CompareFractionReads(const QString& zkdPath, const ZkdClip& clip, int reads)
{
    std::mt19937 random(99);
    std::vector<double> fractions;
    // Fractions run from 0 to 0.9999 in steps of 0.0001; the very end, 1.0, is not asked for.
    for (int i = 0; i < reads; ++i)
        fractions.push_back(double(random() % 10000) / 10000.0);
    std::vector<uint8_t> picture(size_t(kW) * kH * 4);
    CClipSource source;
    if (source.Open(zkdPath) != S_OK) {
        std::printf("cannot open %s\n", qPrintable(zkdPath));
        return;
    }
    // The record each fraction reads, by its position.
    std::vector<int64_t> positions;
    // Rebuilds where each record starts, taking one record per packet in order with 16 bytes ahead
    // of each payload. After a first packet of 1000 bytes the second record starts 1016 bytes on.
    int64_t at = source.FirstRecord();
    for (const auto& p : clip.packets) {
        positions.push_back(at);
        at += 16 + int64_t(p.size());
    }
    std::vector<size_t> targets;
    // An untimed pass that learns which record each fraction lands on, so the bare decoder can be
    // given the same target. A position that matches a record's start yields that record's index.
    for (const double f : fractions) {
        source.SeekFraction(picture.data(), f);
        targets.push_back(
            size_t(std::lower_bound(positions.begin(), positions.end(), source.CurrentPosition())
                - positions.begin()));
    }
    BareRecordDecoder bare;
    std::vector<double> ownBest(fractions.size(), 1e9);
    std::vector<double> referenceBest(fractions.size(), 1e9);
    for (int round = 0; round < 5; ++round) {
        for (size_t i = 0; i < fractions.size(); ++i) {
            auto begin = bench::Clock::now();
            // Both sides run in turn for each fraction, and the fastest of five rounds counts, as
            // in CompareTimeReads.
            source.SeekFraction(picture.data(), fractions[i]);
            ownBest[i] = std::min(ownBest[i], bench::Seconds(begin));
            begin = bench::Clock::now();
            bare.Decode(clip, targets[i], picture.data());
            referenceBest[i] = std::min(referenceBest[i], bench::Seconds(begin));
        }
    }
    double own = 0;
    double reference = 0;
    for (size_t i = 0; i < fractions.size(); ++i) {
        own += ownBest[i];
        reference += referenceBest[i];
    }
    std::printf("SeekFraction, 1080p H.264 zkd, gop 30: %.1f ms/read; bare decode from memory: "
                "%.1f ms/read; ratio %.3f\n",
        own * 1000 / reads, reference * 1000 / reads, own / reference);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    QTemporaryDir dir;
    const QString gop30 = dir.filePath(QStringLiteral("gop30.mp4"));
    const QString gop300 = dir.filePath(QStringLiteral("gop300.mp4"));
    const QString h264 = dir.filePath(QStringLiteral("gop30.h264"));
    // All three files are needed. The raw stream has no B pictures, so pictures come out in the
    // order of their packets and the last one decoded is the target's.
    if (!Ffmpeg(Source() + QStringList {"-g", "30", gop30})
        || !Ffmpeg(Source() + QStringList {"-g", "300", gop300})
        || !Ffmpeg(Source()
            + QStringList {"-g", "30", "-bf", "0", "-profile:v", "baseline", "-f", "h264", h264}))
        return 1;
    CompareTimeReads(gop30, 30, zk::bench::Scaled(40, 4));
    // Fewer reads here, since with key frames 300 apart a single read may have to decode up to 300
    // pictures.
    CompareTimeReads(gop300, 300, zk::bench::Scaled(10, 2));
    const QString zkdPath = dir.filePath(QStringLiteral("gop30.zkd"));
    // Writes the zkd and hands back its packets and key frame marks, which the bare decoder works
    // from without touching the file.
    const ZkdClip clip = WriteZkd(h264, zkdPath, kW, kH, kFps);
    CompareFractionReads(zkdPath, clip, zk::bench::Scaled(40, 4));
    return 0;
}
