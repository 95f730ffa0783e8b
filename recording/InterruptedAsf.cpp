// Finishing a WMV (ASF) clip left by a killed writer: the frames whole in the
// file go once more through libavformat's "asf" muxer, the one the writer
// uses, into a scratch file beside the clip; its data packets, index and
// counts then replace the clip's, under the clip's own header.

#include "recording/InterruptedClip.h"
#include "recording/InterruptedClipIo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace zk::recording::detail {

using namespace io;

namespace {

using Guid = uint8_t[16];
const Guid kHeaderObject = {
    0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Guid kDataObject = {
    0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Guid kFileProperties = {
    0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

// The header object: GUID, size, object count and two reserved bytes.
constexpr int64_t kHeaderObjectHead = 30;
// A header larger than this is not our writer's.
constexpr int64_t kMaxHeaderBytes = 1 << 20;
// The data object's own header: GUID, size, file id, packet count, reserved.
constexpr uint64_t kDataObjectHead = 50;
// File properties fields, from the object's start.
constexpr size_t kFpFileSize = 40;
constexpr size_t kFpPackets = 56; // then play and send duration, preroll, flags
constexpr size_t kFpCountsEnd = 92;
constexpr size_t kFpMinPacket = 92;
constexpr size_t kFpBytes = 104;

struct AsfHead {
    std::vector<uint8_t> header; // the whole header object
    size_t fileProperties = 0; // its offset in `header`
    uint64_t dataSize = 0;
};

bool ReadHead(int fd, int64_t fileLength, AsfHead& head)
{
    uint8_t start[kHeaderObjectHead];
    if (!ReadAt(fd, 0, start, sizeof start) || std::memcmp(start, kHeaderObject, 16) != 0)
        return false;
    const uint64_t size = Le64(start + 16);
    if (size <= uint64_t(kHeaderObjectHead) || size > uint64_t(kMaxHeaderBytes)
        || int64_t(size + kDataObjectHead) > fileLength)
        return false;
    head.header.resize(size_t(size));
    if (!ReadAt(fd, 0, head.header.data(), head.header.size()))
        return false;
    for (size_t at = kHeaderObjectHead; at + 24 <= head.header.size();) {
        const uint64_t objectSize = Le64(head.header.data() + at + 16);
        if (objectSize < 24 || objectSize > head.header.size() - at)
            return false;
        if (std::memcmp(head.header.data() + at, kFileProperties, 16) == 0
            && objectSize >= kFpBytes)
            head.fileProperties = at;
        at += size_t(objectSize);
    }
    uint8_t data[kDataObjectHead];
    if (head.fileProperties == 0 || !ReadAt(fd, int64_t(size), data, sizeof data)
        || std::memcmp(data, kDataObject, 16) != 0)
        return false;
    head.dataSize = Le64(data + 16);
    return true;
}

// The clip as the demuxer sees it: up to the end of its last whole data
// packet. A frame whose end was cut off is then never handed out (the demuxer
// hands out a frame cut inside a packet as if it were whole).
struct WholePackets {
    int fd = -1;
    int64_t position = 0;
    int64_t end = 0;
};

int ReadWhole(void* opaque, uint8_t* buffer, int size)
{
    auto* view = static_cast<WholePackets*>(opaque);
    const int64_t n = std::min<int64_t>(size, view->end - view->position);
    if (n <= 0)
        return AVERROR_EOF;
    if (!ReadAt(view->fd, view->position, buffer, size_t(n)))
        return AVERROR(EIO);
    view->position += n;
    return int(n);
}

int64_t SeekWhole(void* opaque, int64_t offset, int whence)
{
    auto* view = static_cast<WholePackets*>(opaque);
    if (whence & AVSEEK_SIZE)
        return view->end;
    whence &= ~AVSEEK_FORCE;
    const int64_t base = whence == SEEK_CUR ? view->position : whence == SEEK_END ? view->end : 0;
    if (base + offset < 0)
        return AVERROR(EINVAL);
    view->position = base + offset;
    return view->position;
}

struct IoFree {
    void operator()(AVIOContext* io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// An input over `view`; its I/O context goes with it.
struct InputCloser {
    void operator()(AVFormatContext* c) const
    {
        std::unique_ptr<AVIOContext, IoFree> io(c->pb);
        avformat_close_input(&c);
    }
};

AVFormatContext* OpenWholePackets(WholePackets& view)
{
    constexpr int kBufferBytes = 65536;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
    if (!buffer)
        return nullptr;
    std::unique_ptr<AVIOContext, IoFree> io(
        avio_alloc_context(buffer, kBufferBytes, 0, &view, ReadWhole, nullptr, SeekWhole));
    if (!io) {
        av_free(buffer);
        return nullptr;
    }
    AVFormatContext* input = avformat_alloc_context();
    if (!input)
        return nullptr;
    input->pb = io.get();
    input->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&input, nullptr, av_find_input_format("asf"), nullptr) < 0)
        return nullptr; // freed the context
    io.release();
    return input;
}

struct OutputCloser {
    void operator()(AVFormatContext* c) const
    {
        if (c->pb)
            avio_closep(&c->pb);
        avformat_free_context(c);
    }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The frame rate the writer described its video at: the muxer gives each
// frame that long, so the clip's duration ends one frame after the last
// one. A WMV2 stream keeps it, whole frames a second, in the first five bits
// of its extra data (as its encoder's time base); none for other codecs.
AVRational WriterFrameRate(const AVCodecParameters& par)
{
    if (par.codec_id != AV_CODEC_ID_WMV2 || par.extradata_size < 4 || !par.extradata)
        return AVRational {0, 1};
    const int perSecond = par.extradata[0] >> 3;
    return perSecond > 0 ? AVRational {perSecond, 1} : AVRational {0, 1};
}

// The clip's whole frames through the "asf" muxer into `scratch`; false when
// the clip cannot be read or holds no whole video frame.
bool Remux(WholePackets& view, const QString& scratch, uint32_t packetSize)
{
    std::unique_ptr<AVFormatContext, InputCloser> source(OpenWholePackets(view));
    if (!source)
        return false;
    const QByteArray out = QFile::encodeName(scratch);
    AVFormatContext* output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, "asf", out.constData()) < 0)
        return false;
    std::unique_ptr<AVFormatContext, OutputCloser> sink(output);
    if (packetSize > 0)
        av_opt_set_int(output->priv_data, "packet_size", packetSize, 0);
    std::vector<int> streamMap(source->nb_streams, -1);
    for (unsigned i = 0; i < source->nb_streams; ++i) {
        const AVCodecParameters* par = source->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        AVStream* stream = avformat_new_stream(output, nullptr);
        if (!stream || avcodec_parameters_copy(stream->codecpar, par) < 0)
            return false;
        stream->time_base = AVRational {1, 1000};
        stream->r_frame_rate = stream->avg_frame_rate = WriterFrameRate(*par);
        streamMap[i] = stream->index;
    }
    if (output->nb_streams == 0 || avio_open(&output->pb, out.constData(), AVIO_FLAG_WRITE) < 0
        || avformat_write_header(output, nullptr) < 0)
        return false;
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (!packet)
        return false;
    int videoFrames = 0;
    // The demuxer hands out whole frames only: one cut off by the crash ends
    // the file.
    while (av_read_frame(source.get(), packet.get()) >= 0) {
        const int to
            = packet->stream_index >= 0 && unsigned(packet->stream_index) < streamMap.size()
            ? streamMap[size_t(packet->stream_index)]
            : -1;
        if (to >= 0 && packet->size > 0) {
            if (output->streams[to]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                ++videoFrames;
            packet->stream_index = to;
            packet->pos = -1;
            if (av_interleaved_write_frame(output, packet.get()) < 0)
                return false;
        }
        av_packet_unref(packet.get());
    }
    return videoFrames > 0 && av_write_trailer(output) >= 0 && output->pb->error >= 0;
}

// The scratch file's packets, index and counts under the clip's header.
bool TakeOver(int fd, const AsfHead& head, const QString& scratch)
{
    QFile file(scratch);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const int scratchFd = file.handle();
    const int64_t scratchLength = file.size();
    AsfHead made;
    if (!ReadHead(scratchFd, scratchLength, made))
        return false;
    const int64_t dataFrom = int64_t(made.header.size());
    std::vector<uint8_t> header = head.header;
    uint8_t* fp = header.data() + head.fileProperties;
    const uint8_t* madeFp = made.header.data() + made.fileProperties;
    std::memcpy(fp + kFpPackets, madeFp + kFpPackets, kFpCountsEnd - kFpPackets);
    const int64_t total = int64_t(header.size()) + scratchLength - dataFrom;
    PutLe64(fp + kFpFileSize, uint64_t(total));
    if (!WriteAt(fd, 0, header.data(), header.size()))
        return false;
    std::vector<uint8_t> buffer(size_t(1) << 20);
    for (int64_t at = dataFrom; at < scratchLength;) {
        const size_t n = size_t(std::min<int64_t>(int64_t(buffer.size()), scratchLength - at));
        if (!ReadAt(scratchFd, at, buffer.data(), n)
            || !WriteAt(fd, int64_t(header.size()) + (at - dataFrom), buffer.data(), n))
            return false;
        at += int64_t(n);
    }
    return ::ftruncate(fd, off_t(total)) == 0;
}

} // namespace

ClipFinish FinishInterruptedAsf(int fd, const QString& path)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        return ClipFinish::Damaged;
    AsfHead head;
    if (!ReadHead(fd, int64_t(st.st_size), head))
        return ClipFinish::Damaged;
    const uint8_t* fp = head.header.data() + head.fileProperties;
    // What the writer leaves until it closes the clip: no file size, no data
    // packets yet.
    if (Le64(fp + kFpFileSize) != 0 || head.dataSize != kDataObjectHead)
        return ClipFinish::Whole;
    const QFileInfo info(path);
    const QString scratch = info.absolutePath() + QStringLiteral("/.") + info.fileName()
        + QStringLiteral(".finishing");
    const uint32_t packetSize = Le32(fp + kFpMinPacket);
    if (packetSize == 0)
        return ClipFinish::Damaged;
    const int64_t packetsFrom = int64_t(head.header.size() + kDataObjectHead);
    WholePackets view;
    view.fd = fd;
    view.end = packetsFrom + (int64_t(st.st_size) - packetsFrom) / packetSize * packetSize;
    const bool done = Remux(view, scratch, packetSize) && TakeOver(fd, head, scratch);
    QFile::remove(scratch);
    return done ? ClipFinish::Finished : ClipFinish::Damaged;
}

} // namespace zk::recording::detail
