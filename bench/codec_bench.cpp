// Codec layer and zkd reader throughput, each against a reference on the same
// input measured in the same run:
// - x264 at the "recording" settings (720p, 1080p) against ffmpeg -threads 1
//   encoding the same BGRA frames with the same x264 options: frames per
//   CPU-second;
// - 1080p Motion JPEG, H.264 and MPEG-4 decoding against ffmpeg -threads 1
//   decoding the same file to null: frames per CPU-second;
// - the zkd record scan (headers and payloads) against plain pread of the
//   same cached file: MB/s.
// Prints each pair and its ratio.

#include "BenchSupport.h"

#include "platform/process/RunProgram.h"
#include "platform/sync/Sync.h"
#include "recording/CodecLayer.h"
#include "recording/ZkdReader.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

using namespace zk;

namespace {

using bench::ChildCpuSeconds;
using bench::Ffmpeg;

// CPU seconds of the whole process, at nanosecond resolution.
double SelfCpuSeconds()
{
    return bench::ClockCpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

// Takes the difference of the child counter, so the ffmpeg runs that made the input beforehand do
// not count. The figure covers the whole ffmpeg process, start-up and file reading included.
double FfmpegCpu(const QStringList& args)
{
    const double before = ChildCpuSeconds();
    Ffmpeg(args);
    return ChildCpuSeconds() - before;
}

// Reads the file byte by byte until the stream ends. A file that cannot be opened gives an empty
// vector, not an error.
std::vector<uint8_t> ReadAll(const QString& path)
{
    std::ifstream in(path.toStdString(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Both figures must be rates in the same unit, where more is better: 120 against 100 prints ratio
// 1.20, so above 1 means our side is faster.
void Report(const char* what, double ours, double reference, const char* unit)
{
    std::printf("%-28s ours %9.1f %s  reference %9.1f %s  ratio %.2f\n", what, ours, unit,
        reference, unit, ours / reference);
}

// Writes the test frames to a raw file once, so that both encoders get identical pixels. Our side
// encodes them from memory, while ffmpeg reads the file inside its measured run.
void BenchEncode(const QTemporaryDir& dir, int w, int h, int frames)
{
    const QString path = dir.filePath(QStringLiteral("frames.bgra"));
    const QString size = QStringLiteral("%1x%2").arg(w).arg(h);
    Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30", "-frames:v",
        QString::number(frames), "-pix_fmt", "bgra", "-f", "rawvideo", path});
    const auto bits = ReadAll(path);
    // The raw file has no headers, so frame i starts at i * frameBytes. At 1280x720 a frame is
    // 3,686,400 bytes and frame 2 starts at 7,372,800. The cast comes first so that the whole
    // product is computed as size_t.
    const size_t frameBytes = size_t(w) * h * 4;

    codec::EncoderInstance* e
        = codec::OpenVideoEncoder(nullptr, CodecMutex(), w, h, "recording", 0, 0, 30);
    if (!e)
        return;
    // The encoder is already open here and is closed after the second reading, so only conversion,
    // encoding and flushing are timed.
    const double start = SelfCpuSeconds();
    for (int i = 0; i < frames; ++i) {
        codec::ConvertToEncoderPicture(nullptr, e, bits.data() + size_t(i) * frameBytes);
        // The time stamp is in milliseconds at 30 frames per second, rounded down: frames 1, 2 and
        // 3 get 33, 66 and 100.
        codec::EncodeVideoFrame(nullptr, e, uint32_t(i * 1000 / 30));
    }
    // Drains pictures the encoder may still hold after the last input. This belongs inside the
    // timed span, because the rate below divides by all the frames put in.
    while (codec::FlushEncoder(e)) { }
    const double ours = SelfCpuSeconds() - start;
    codec::CloseEncoder(e, CodecMutex());

    // The same x264 settings through ffmpeg's own options.
    const double reference
        = FfmpegCpu(QStringList {"-threads", "1", "-f", "rawvideo", "-pix_fmt", "bgra", "-s", size,
                        "-r", "30", "-i", path, "-sws_flags", "bicubic", "-pix_fmt", "yuv420p"}
            + bench::RecordingX264Options() + QStringList {"-f", "null", "-"});
    Report(QStringLiteral("x264 encode %1p").arg(h).toUtf8().constData(), frames / ours,
        frames / reference, "fps/cpu-s");
}

// Encodes a test clip with ffmpeg, loads its packets into memory and then times the decoder alone.
// The reference run decodes the same file, so its CPU time also covers reading and demuxing.
void BenchDecode(const QTemporaryDir& dir, const char* name, codec::CodecId id,
    const QStringList& encode, const char* file, int frames)
{
    const QString path = dir.filePath(file);
    Ffmpeg(QStringList {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v",
               QString::number(frames)}
        + encode + QStringList {path});
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.toUtf8().constData(), nullptr, nullptr) < 0)
        return;
    // A raw stream such as d.h264 has no container header, so libavformat has to read some packets
    // before the stream parameters are filled in.
    avformat_find_stream_info(format, nullptr);
    std::vector<std::vector<uint8_t>> packets;
    const AVCodecParameters* p = format->streams[0]->codecpar;
    // The parameters belong to the format context, which is closed before the decoder opens, so
    // the extradata has to be copied. A size of 0 gives an empty vector.
    std::vector<uint8_t> extradata(p->extradata, p->extradata + p->extradata_size);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(format, packet) >= 0) {
        // The bytes are copied because the next line releases the packet's buffer, and the same
        // AVPacket is used for every read.
        packets.emplace_back(packet->data, packet->data + packet->size);
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&format);

    auto* d = codec::OpenVideoDecoder(
        1920, CodecMutex(), id, extradata.data(), int(extradata.size()), 1080);
    if (!d)
        return;
    const double start = SelfCpuSeconds();
    for (const auto& pk : packets) {
        int got = 0;
        codec::DecodeVideoPacket(int(pk.size()), pk.data(), d, &got);
    }
    const double ours = SelfCpuSeconds() - start;
    // Has to be read before CloseDecoder takes the decoder. Our rate uses this count, so a packet
    // that yields no picture adds nothing to it, while the reference rate uses the number of
    // frames requested.
    const int decoded = d->pictureCount;
    codec::CloseDecoder(CodecMutex(), d);
    const double reference = FfmpegCpu({"-threads", "1", "-i", path, "-f", "null", "-"});
    Report(QStringLiteral("%1 decode 1080p").arg(name).toUtf8().constData(), decoded / ours,
        frames / reference, "fps/cpu-s");
}

// Writes one clip file, then in each round times the record iterator and a plain pread loop over
// it. Unlike the codec figures, these are rates over wall time, and each side keeps its own best
// round.
void BenchZkdScan(const QTemporaryDir& dir)
{
    // About 128 MB: 2,600 records of 50 KB behind a 1080p H.264 header.
    const QString path = dir.filePath(QStringLiteral("scan.zkd"));
    {
        zkd::BitmapInfoHeader video {40, 1920, 1080, 1, 24, zkd::FourCc("H264"), 0, 0, 0, 0, 0};
        const auto block = zkd::EncodeBitmapInfoHeader(video);
        auto start = zkd::EncodeClipStart(33333, std::nullopt, block).value();
        // EncodeRecord takes a parsed clip, so the start just encoded is parsed back to get one.
        const auto clip = zkd::ParseZkdClip(start, int64_t(start.size())).clip.value();
        std::ofstream out(path.toStdString(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(start.data()), std::streamsize(start.size()));
        std::vector<uint8_t> payload(50000, 0x42);
        for (int i = 0; i < zk::bench::Scaled(2600, 300); ++i) {
            // Records 0, 30, 60 and so on pass 1, the others 0. With its 16 header bytes each
            // record takes 50,016 bytes, so 2,600 of them make 130,041,600.
            const auto h = zkd::EncodeRecord(clip, i % 30 ? 0 : 1, uint32_t(i * 33), 50000).value();
            out.write(reinterpret_cast<const char*>(h.data()), 16);
            out.write(
                reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
        }
    }
    // Shared by both loops: it takes one 50,000-byte payload at a time in the scan, and up to 1
    // MiB per pread in the reference.
    std::vector<uint8_t> buffer(1 << 20);
    double bestOurs = 0, bestReference = 0;
    for (int round = 0; round < zk::bench::Scaled(5, 1); ++round) {
        zkd::ZkdFileSource source;
        source.Open(path);
        std::vector<uint8_t> head(74);
        source.ReadAt(0, head);
        const auto clip = zkd::ParseZkdClip(head, source.Length()).clip.value();
        // Opening the source and parsing the clip start stay outside the timed span, as does
        // open() for the reference.
        auto t0 = std::chrono::steady_clock::now();
        zkd::ZkdRecordIterator it(clip, source, clip.firstRecord);
        zkd::ZkdRecord record;
        int64_t bytes = 0;
        // Any step other than Record ends the loop, so a scan that stops early counts only the
        // bytes it got through.
        while (it.Next(record) == zkd::ZkdRecordIterator::Step::Record) {
            it.ReadPayload(record, buffer);
            // Adds the header bytes to the payload, so that the total compares with pread's, which
            // differs only by the clip start before the first record.
            bytes += 16 + record.header.length;
        }
        const double ours = bytes / 1e6
            / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        const int fd = ::open(path.toUtf8().constData(), O_RDONLY);
        t0 = std::chrono::steady_clock::now();
        int64_t plain = 0;
        for (;;) {
            // The running total is also the read offset. End of file (0) and an error (-1) both
            // end the loop.
            const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), plain);
            if (n <= 0)
                break;
            plain += n;
        }
        const double reference = plain / 1e6
            / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ::close(fd);
        bestOurs = std::max(bestOurs, ours);
        bestReference = std::max(bestReference, reference);
    }
    Report("zkd record scan", bestOurs, bestReference, "MB/s");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Set before the first benchmark runs, so that code reading this variable from then on gets
    // the temporary folder, which is deleted on exit.
    qputenv("ZORVKELM_HOME", dir.path().toUtf8());
    BenchEncode(dir, 1280, 720, zk::bench::Scaled(90, 15));
    BenchEncode(dir, 1920, 1080, zk::bench::Scaled(60, 10));
    BenchDecode(dir, "mjpeg", codec::CodecId::Mjpeg, {"-c:v", "mjpeg", "-q:v", "4"}, "d.mkv",
        zk::bench::Scaled(60, 10));
    // With B-frames off, pictures are stored in display order. BenchDecode sends no flush after
    // the last packet.
    BenchDecode(dir, "h264", codec::CodecId::H264, {"-c:v", "libx264", "-bf", "0"}, "d.h264",
        zk::bench::Scaled(60, 10));
    BenchDecode(dir, "mpeg4", codec::CodecId::Mpeg4, {"-c:v", "mpeg4", "-q:v", "4"}, "e.mkv",
        zk::bench::Scaled(60, 10));
    BenchZkdScan(dir);
    return 0;
}
