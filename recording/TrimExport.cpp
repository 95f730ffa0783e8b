/*
 * Keeps a selected stretch of a recorded clip, or cuts it out, and writes the result as AVI or
 * WMV. Run chooses among three ways: ZkdExport goes through a .zkd clip's records and copies or
 * re-encodes them, AviRemux copies AVI packets, and FramesToWmv reads pictures and encodes them
 * again. They write to a hidden temporary that Run renames over the target on success and unlinks
 * otherwise. The AVI outputs share MuxerFile, which remembers the first write error; the WMV
 * outputs go through CMovieFile. The loops poll cancel, and a cancelled job returns false.
 */
#include "recording/TrimExport.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"
#include "platform/media/Bitmap.h"
#include "platform/sync/Sync.h"
#include "recording/ClipFrameReader.h"
#include "recording/ClipSource.h"
#include "recording/ClipSourceRules.h"
#include "recording/CodecLayer.h"
#include "recording/MovieFile.h"
#include "recording/WmProfile.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"
#include "res/strings/StringTable.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace zk;

namespace zk::trim {

namespace {

constexpr unsigned kCannotOpenSource = 58654;
constexpr unsigned kTrimError = 58655;
constexpr unsigned kCannotCreateAvi = 58669;
constexpr unsigned kSourceCorrupt = 58670;
constexpr unsigned kOutputTooLarge = 58671;
// The zkd reader's window when it walks the clip front to back.
constexpr size_t kSourceReadAheadBytes = size_t(1) << 20;
// Caps one block of silence, so a long gap costs several writes and not one large buffer: 40000
// frames of 16-bit mono are 80000 bytes.
constexpr int64_t kSilenceBlockFrames = 40000;
const QString kExportKey = QStringLiteral("Clips\\Export");

QString Hex(HRESULT code)
{
    return QStringLiteral("%1").arg(uint32_t(code), 8, 16, QChar(u'0'));
}

int64_t MulDiv64(int64_t number, int64_t numerator, int64_t denominator)
{
    // The product comes first and must fit 64 bits; the quotient drops its fraction. 100 frames of
    // 40000 us give 4000 ms. A zero denominator gives -1.
    return denominator == 0 ? -1 : number * numerator / denominator;
}

// An owned packet.
struct PacketRef {
    PacketRef() { packet = av_packet_alloc(); }
    ~PacketRef() { av_packet_free(&packet); }
    PacketRef(const PacketRef&) = delete;
    PacketRef& operator=(const PacketRef&) = delete;
    AVPacket* packet;
};

// A file libavformat writes through our descriptor, so that every write goes
// through one place (and the tests' seam).
class MuxerFile {
public:
    // The muxer's writes go out in pieces of `bufferBytes`: with a large
    // buffer, few system calls for a copy that is mostly payload bytes.
    MuxerFile(const TrimExportJob::WriteSeam& seam, int bufferBytes)
        : m_seam(seam)
        , m_bufferBytes(bufferBytes)
    {
    }
    // Early returns in the exports rely on this to release the muxer and the descriptor.
    ~MuxerFile() { Close(); }

    // A failure part way leaves what was already built in the members, for Close to release.
    bool Open(const QString& path)
    {
        // The temporary was just made empty: no O_TRUNC, which on ext4 would
        // also have the whole output written out to disk at close.
        m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        if (m_fd < 0)
            return false;
        if (avformat_alloc_output_context2(&m_muxer, nullptr, "avi", nullptr) < 0 || !m_muxer)
            return false;
        // The buffer must come from av_malloc, because libavformat may replace it while writing.
        // Once the context exists it holds the buffer; until then a failure has to free it here.
        auto* buffer = static_cast<uint8_t*>(av_malloc(size_t(m_bufferBytes)));
        if (!buffer)
            return false;
        m_io = avio_alloc_context(buffer, m_bufferBytes, 1, this, nullptr, &MuxerFile::Write,
            &MuxerFile::Seek);
        if (!m_io) {
            av_free(buffer);
            return false;
        }
        m_muxer->pb = m_io;
        m_muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
        // By default the muxer flushes its I/O context after every packet: a
        // system call per frame. The buffer goes out when full instead.
        m_muxer->flush_packets = 0;
        return true;
    }

    AVFormatContext* Muxer() const { return m_muxer; }
    // One packet reused for every write.
    AVPacket* Packet() { return m_packet.packet; }

    bool WriteHeader()
    {
        // Good is asked as well because a failed write can sit in the I/O context without the call
        // reporting it.
        m_headerWritten = avformat_write_header(m_muxer, nullptr) >= 0;
        return m_headerWritten && Good();
    }
    // av_write_frame does not reorder between streams, so packets land in the file in the order
    // the exports send them.
    bool WritePacket(AVPacket* packet) { return av_write_frame(m_muxer, packet) >= 0 && Good(); }
    bool Finish()
    {
        if (!m_headerWritten)
            return false;
        // Cleared first, so a second call returns false instead of writing another trailer.
        m_headerWritten = false;
        const bool written = av_write_trailer(m_muxer) >= 0;
        // The last bytes leave the buffer here, and Good must look after that or their write error
        // would be missed.
        avio_flush(m_io);
        return written && Good();
    }
    // The Win32 error of the failed write (top bit set), or E_FAIL.
    HRESULT Failure() const
    {
        return m_errno ? TopBitError(Win32ErrorFromErrno(m_errno)) : E_FAIL;
    }

    void Close()
    {
        if (m_muxer) {
            // The muxer lets go of the I/O context before it is freed; the context and its buffer
            // are released separately below. The buffer is taken from the context since it may no
            // longer be the one Open allocated. No trailer is written here.
            m_muxer->pb = nullptr;
            avformat_free_context(m_muxer);
            m_muxer = nullptr;
        }
        if (m_io) {
            av_freep(&m_io->buffer);
            avio_context_free(&m_io);
        }
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    bool Good() const { return m_errno == 0 && (!m_io || m_io->error >= 0); }

    static int Write(void* opaque, uint8_t* bytes, int size)
    {
        auto* self = static_cast<MuxerFile*>(opaque);
        // The first error sticks: later writes fail with it at once, so the reported cause is not
        // replaced by a follow-up.
        if (self->m_errno)
            return AVERROR(self->m_errno);
        int done = 0;
        while (done < size) {
            const size_t left = size_t(size - done);
            const ssize_t n = self->m_seam ? self->m_seam(self->m_fd, bytes + done, left)
                                           : ::write(self->m_fd, bytes + done, left);
            if (n < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes sets no errno; it is reported as a full disk, which also keeps
            // the loop from spinning.
            if (n <= 0) {
                self->m_errno = n < 0 ? errno : ENOSPC;
                return AVERROR(self->m_errno);
            }
            done += int(n);
        }
        return size;
    }
    static int64_t Seek(void* opaque, int64_t offset, int whence)
    {
        auto* self = static_cast<MuxerFile*>(opaque);
        // libavformat asks for the file's size this way and expects the position to stay
        // unchanged, so it is put back.
        if (whence == AVSEEK_SIZE) {
            const off_t here = ::lseek(self->m_fd, 0, SEEK_CUR);
            const off_t end = ::lseek(self->m_fd, 0, SEEK_END);
            ::lseek(self->m_fd, here, SEEK_SET);
            return end;
        }
        // lseek does not know FFmpeg's force bit, so it is masked out. The AVI muxer seeks back to
        // fill in sizes and counts once they are known.
        const off_t result = ::lseek(self->m_fd, offset, whence & ~AVSEEK_FORCE);
        return result < 0 ? AVERROR(errno) : result;
    }

    const TrimExportJob::WriteSeam& m_seam;
    const int m_bufferBytes;
    int m_fd = -1;
    AVFormatContext* m_muxer = nullptr;
    AVIOContext* m_io = nullptr;
    PacketRef m_packet;
    bool m_headerWritten = false;
    int m_errno = 0;
};

void KeepBytes(void*, uint8_t*) { }

// Writes bytes we own as one packet. The muxer is handed a reference to them
// (one that frees nothing), so it writes them without copying them into a
// buffer of its own first; av_write_frame lets go of it before returning.
bool WritePayload(MuxerFile& file, int stream, const uint8_t* bytes, int64_t length, int64_t pts,
    AVRational timeBase, int64_t duration, bool key)
{
    AVPacket* packet = file.Packet();
    if (!packet)
        return false;
    packet->buf = av_buffer_create(const_cast<uint8_t*>(bytes), size_t(length), &KeepBytes,
        nullptr, AV_BUFFER_FLAG_READONLY);
    if (!packet->buf)
        return false;
    // The stream's time base may have been changed when the header was written, so times are
    // converted here. Frame 5 at 40000 us is 0.2 s, which is 5 again in a base of 1/25.
    AVStream* st = file.Muxer()->streams[stream];
    packet->data = const_cast<uint8_t*>(bytes);
    packet->size = int(length);
    packet->stream_index = stream;
    packet->pts = av_rescale_q(pts, timeBase, st->time_base);
    packet->dts = packet->pts;
    packet->duration = av_rescale_q(duration, timeBase, st->time_base);
    packet->flags = key ? AV_PKT_FLAG_KEY : 0;
    const bool written = file.WritePacket(packet);
    // Runs after a failed write as well, so the shared packet is blank for the next call.
    av_packet_unref(packet);
    return written;
}

// Writes frames of the clip's audio format filled with silence: 0x80 for
// 8-bit PCM (its middle), 0 for 16-bit.
bool WriteSilence(MuxerFile& file, int stream, const zkd::WaveFormatEx& format, int64_t position,
    int64_t frames)
{
    const uint8_t fill = format.wBitsPerSample == 8 ? 0x80 : 0x00;
    std::vector<uint8_t> block;
    const AVRational timeBase {1, int(format.nSamplesPerSec)};
    while (frames > 0) {
        // 100000 frames go out as 40000, 40000 and 20000. The position moves along, so the blocks
        // join without a gap.
        const int64_t n = std::min(frames, kSilenceBlockFrames);
        block.assign(size_t(n) * format.nBlockAlign, fill);
        if (!WritePayload(file, stream, block.data(), int64_t(block.size()), position, timeBase,
                n, true))
            return false;
        position += n;
        frames -= n;
    }
    return true;
}

// The peers of the export writer: the temporary file is never a clip of the
// index or of the backup queue.
class ExportPeers final : public ClipWriterPeers {
public:
    void AddClip(const QString&) override { }
    IClipsPane* ClipsPane() override { return nullptr; }
};

// A 32-bit frame of width x height, both sides within clip::IsClipFrameSize
// (the callers refuse larger ones), so its byte size fits biSizeImage.
BITMAPINFOHEADER DibHeader(int width, int height)
{
    BITMAPINFOHEADER h = MakeRgb32Header(width, height);
    h.biSizeImage = uint32_t(int64_t(width) * int64_t(height) * 4);
    return h;
}

} // namespace

// The temporary beside the target.
struct TrimExportJob::Output {
    QString target;
    QString temporary;

    bool Create()
    {
        const QFileInfo info(target);
        // For /clips/a.avi the pattern is /clips/.a.avi.XXXXXX, whose last six characters mkostemp
        // replaces in this array. Staying in the target's directory keeps both names on one file
        // system, which rename needs.
        QByteArray name = QFile::encodeName(
            info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
        // mkostemp creates the file with access for its owner alone, and the mode is widened right
        // after. The descriptor is closed because the writers open the file again by name.
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        ::fchmod(fd, 0644);
        ::close(fd);
        temporary = QFile::decodeName(name);
        return true;
    }
    void Remove()
    {
        if (!temporary.isEmpty())
            ::unlink(QFile::encodeName(temporary).constData());
        temporary.clear();
    }
    bool Commit()
    {
        // rename replaces an existing target in one step. If it fails the name is kept, so that
        // Remove can still unlink the temporary.
        const bool moved = ::rename(QFile::encodeName(temporary).constData(),
                               QFile::encodeName(target).constData())
            == 0;
        if (moved)
            temporary.clear();
        return moved;
    }
};

TrimExportJob::TrimExportJob(TrimRequest request, MessageSink message)
    : m_request(std::move(request))
    , m_message(std::move(message))
{
}

void TrimExportJob::Message(const QString& text)
{
    if (m_message)
        m_message(text);
}

void TrimExportJob::SetProgress(int64_t done, int64_t total)
{
    if (total <= 0)
        return;
    // Clamped since a position can run past the end of the selection, which would give more than
    // 100.
    progress.store(int(std::clamp<int64_t>(done * 100 / total, 0, 100)));
}

int TrimExportJob::AudioOffsetMs() const
{
    // Read as signed, so a stored 0xFFFFFF38 means -200 ms.
    return int(int32_t(GetRegDword(m_request.registryRoot, kExportKey, QStringLiteral("wm_aoffset"), 0)));
}

bool TrimExportJob::Run()
{
    const QString kind = m_request.clipPath.right(4).toLower();
    const bool avi = m_request.format == TrimFormat::Avi;
    // Holds for an AVI target whose source is neither .zkd nor .avi; a WMV target is not refused
    // here for its source.
    if (kind != u".zkd" && !(kind == u".avi" && avi) && avi) {
        Message(QStringLiteral("Can't convert WMV to AVI."));
        return false;
    }
    Output output;
    output.target = m_request.outputPath;
    if (!output.Create()) {
        Message(avi ? LoadString(kCannotCreateAvi)
                    : QStringLiteral("WM Setup failed: %1").arg(Hex(TopBitError(GetLastError()))));
        return false;
    }
    bool ok = false;
    if (kind == u".zkd")
        ok = ZkdExport(output);
    else if (avi)
        ok = AviRemux(output);
    else
        ok = FramesToWmv(output);
    // A cancel that arrives after the last record still discards the result, up to this point.
    if (ok && cancel.load())
        ok = false;
    if (ok && !output.Commit()) {
        Message(LoadString(kTrimError).replace(QStringLiteral("%08x"), Hex(TopBitError(GetLastError()))));
        ok = false;
    }
    output.Remove();
    if (ok)
        progress.store(100);
    return ok;
}

// --- zkd clips, record by record ---

bool TrimExportJob::ZkdExport(Output& output)
{
    const bool avi = m_request.format == TrimFormat::Avi;
    zkd::ZkdFileSource source;
    if (source.Open(m_request.clipPath) != 0) {
        Message(LoadString(kCannotOpenSource));
        return false;
    }
    source.SetSequentialReadAhead(kSourceReadAheadBytes);
    std::vector<uint8_t> start(size_t(zkd::kFileHeaderBytes + zkd::kMaxFormatBytes));
    start.resize(source.ReadAt(0, start));
    const zkd::ZkdParseResult parsed = zkd::ParseZkdClip(start, source.Length());
    // A zero interval is refused because it is a divisor and a time base further down.
    if (!parsed.clip || parsed.clip->header.frameIntervalUs == 0) {
        Message(LoadString(kSourceCorrupt));
        return false;
    }
    const zkd::ZkdClipInfo& clip = *parsed.clip;
    const int64_t interval = clip.header.frameIntervalUs;
    const int64_t firstRecord = clip.firstRecord;
    const int64_t fileEnd = source.Length();
    const int64_t rangeBytes = fileEnd - firstRecord;
    // For .zkd clips the selection is given in ten-thousandths of the record area, not in frames:
    // with 1000000 bytes of records, first 2500 starts 250000 bytes in. These offsets need not
    // fall on a record; the key frame search below finds one.
    const int64_t startPos = firstRecord + int64_t(double(rangeBytes) * m_request.first * 0.0001);
    const int64_t endPos = firstRecord + int64_t(double(rangeBytes) * m_request.last * 0.0001);
    const bool cutOut = m_request.cutOut;

    if (avi) {
        // The estimate counts bytes of the source records, headers included: cutting 300 MB out of
        // 1000 leaves 700.
        int64_t bytes = cutOut ? rangeBytes - (endPos - startPos) : endPos - startPos;
        if (m_selectionBytesForTesting >= 0)
            bytes = m_selectionBytesForTesting;
        if (bytes > kMaxAviSelectionBytes) {
            Message(LoadString(kOutputTooLarge));
            return false;
        }
    }
    // The copy begins at a key frame, since the pictures after it need one to be decoded. Cut-out
    // mode searches from the first record, as the part before the selection is kept.
    std::vector<int64_t> keys = zkd::FindKeyFrame(clip, source, cutOut ? firstRecord : startPos,
        zkd::SearchStart::Forward, zkd::SearchEnd::Unbounded);
    if (keys.empty()) {
        Message(LoadString(kSourceCorrupt));
        return false;
    }

    const int width = clip.Width();
    const int height = clip.AbsHeight();
    if (!zk::clip::IsClipFrameSize(width, height)) {
        Message(LoadString(kSourceCorrupt));
        return false;
    }
    const bool hasAudio = clip.hasAudio;
    const zkd::WaveFormatEx& audio = clip.audioFormat;
    // What lies between the fixed headers and the first record is the codec's own data; both the
    // AVI stream and the decoder get it.
    const std::vector<uint8_t> formatExtra(start.begin() + zkd::kFileHeaderBytes
            + zkd::kWaveFormatBytes + zkd::kBitmapInfoHeaderBytes,
        start.begin() + firstRecord);

    // Outputs.
    MuxerFile file(m_writeSeam, m_writeBufferBytes);
    int videoStream = -1;
    int audioStream = -1;
    ExportPeers peers;
    CMovieFile wmv(peers);
    BITMAPINFOHEADER dibHeader = DibHeader(width, height);
    std::vector<uint8_t> dib;
    codec::DecoderInstance* decoder = nullptr;
    SwsContext* converter = nullptr;
    // Times of packets whose pictures have not come out yet. A decoder may hold pictures back, so
    // a picture takes the oldest time in the queue and not that of the packet just sent.
    std::deque<int64_t> pendingTimes;
    // Resets both pointers, so it can be called again. The decoder is a plain pointer: a return
    // between its opening and the end has to call this.
    const auto closeDecoder = [&] {
        if (decoder)
            codec::CloseDecoder(CodecMutex(), decoder);
        decoder = nullptr;
        if (converter)
            sws_freeContext(converter);
        converter = nullptr;
    };

    if (avi) {
        if (!file.Open(output.temporary)) {
            Message(LoadString(kCannotCreateAvi));
            return false;
        }
        AVStream* v = avformat_new_stream(file.Muxer(), nullptr);
        if (!v)
            return Message(LoadString(kCannotCreateAvi)), false;
        const uint32_t fourcc = clip.videoFormat.biCompression;
        v->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        v->codecpar->codec_id = av_codec_get_id(
            std::array<const AVCodecTag*, 1> {avformat_get_riff_video_tags()}.data(), fourcc);
        v->codecpar->codec_tag = fourcc;
        v->codecpar->width = width;
        v->codecpar->height = height;
        v->codecpar->bits_per_coded_sample = clip.videoFormat.biBitCount;
        if (!formatExtra.empty()) {
            // The stream's parameters are freed with FFmpeg's own allocator, so av_mallocz is
            // needed; FFmpeg also wants zeroed padding behind the data.
            v->codecpar->extradata = static_cast<uint8_t*>(
                av_mallocz(formatExtra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (v->codecpar->extradata) {
                std::memcpy(v->codecpar->extradata, formatExtra.data(), formatExtra.size());
                v->codecpar->extradata_size = int(formatExtra.size());
            }
        }
        // One tick is one frame, so the packets' times are plain frame numbers. 40000 us is a base
        // of 1/25 s.
        v->time_base = AVRational {int(interval), 1000000};
        v->avg_frame_rate = AVRational {1000000, int(interval)};
        v->r_frame_rate = v->avg_frame_rate;
        videoStream = v->index;
        if (hasAudio) {
            AVStream* a = avformat_new_stream(file.Muxer(), nullptr);
            if (!a)
                return Message(LoadString(kCannotCreateAvi)), false;
            a->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
            a->codecpar->codec_id
                = audio.wBitsPerSample == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
            a->codecpar->sample_rate = int(audio.nSamplesPerSec);
            av_channel_layout_default(&a->codecpar->ch_layout, audio.nChannels);
            a->codecpar->block_align = audio.nBlockAlign;
            a->codecpar->bit_rate = int64_t(audio.nAvgBytesPerSec) * 8;
            a->codecpar->bits_per_coded_sample = audio.wBitsPerSample;
            a->time_base = AVRational {1, int(audio.nSamplesPerSec)};
            audioStream = a->index;
        }
        if (!file.WriteHeader()) {
            Message(LoadString(kCannotCreateAvi));
            return false;
        }
    } else {
        try {
            dib.assign(dibHeader.biSizeImage, 0);
        } catch (const std::bad_alloc&) {
            return Message(QStringLiteral("WM Setup failed: %1").arg(Hex(E_OUTOFMEMORY))), false;
        }
        const auto id = zk::clip::ZkdDecoderForFourCc(clip.videoFormat.biCompression);
        if (id)
            decoder = codec::OpenVideoDecoder(width, CodecMutex(), *id,
                formatExtra.empty() ? nullptr : formatExtra.data(), int(formatExtra.size()), height);
        if (!decoder) {
            Message(QStringLiteral("Trim error: %1").arg(Hex(E_FAIL)));
            return false;
        }
        // Rounded to whole frames, at least 1: 66667 us gives 15, while 3000000 us gives 0 and is
        // raised to 1.
        const auto fps = int(1000000.0 / double(interval) + 0.5);
        const wm::WmProfile profile = wm::CreateExportProfile(
            m_request.registryRoot, hasAudio ? 2 : 1, double(std::max(fps, 1)), width, height);
        WAVEFORMATEX wave {};
        static_assert(sizeof(WAVEFORMATEX) == 18);
        std::memcpy(&wave, &audio, sizeof(wave));
        if (m_writeSeam)
            wmv.SetFileWriteSeamForTesting(m_writeSeam);
        // The same interval is passed twice, so OpenWmv does not treat the clip as a time lapse.
        const HRESULT hr = wmv.OpenWmv(output.temporary, &dibHeader, hasAudio ? &wave : nullptr,
            uint32_t(interval), AudioOffsetMs(), &profile, 0, uint32_t(interval));
        if (FAILED(hr)) {
            closeDecoder();
            Message(QStringLiteral("WM Setup failed: %1").arg(Hex(hr)));
            return false;
        }
    }

    HRESULT failure = S_OK;
    const auto addPicture = [&](uint32_t timeMs) {
        AVFrame* picture = decoder->frame;
        // dib was sized for the header's width and height; a picture of another size would not fit
        // it, so it ends the export.
        if (picture->width != width || picture->height != height
            || FAILED(zk::clip::ConvertToBgra(&converter, picture, dib.data(), true))) {
            failure = E_FAIL;
            return;
        }
        const HRESULT hr = wmv.AddVideoFrame(dib.data(), timeMs);
        if (FAILED(hr) || (wmv.Status() != 0 && wmv.Status() != 1))
            failure = FAILED(wmv.Status()) ? wmv.Status() : E_FAIL;
    };

    zkd::ZkdRecordIterator it(clip, source, keys.front());
    std::vector<uint8_t> payload(200000);
    // Set at the start and after a jump. Until the next video record clears it, audio is dropped,
    // so a section begins with its picture.
    bool resync = true;
    bool cutDone = false;
    int64_t lastFrame = -1;
    int64_t offsetMs = 0;
    uint32_t base = 0;
    int64_t audioPosition = 0;
    int64_t pendingSkip = 0;
    zkd::ZkdRecord record;
    while (!cancel.load() && SUCCEEDED(failure)) {
        // Any step but a record ends the copy without an error, and what was copied so far is
        // kept.
        if (it.Next(record) != zkd::ZkdRecordIterator::Step::Record)
            break;
        const int64_t position = record.position;
        if (cutOut && !cutDone && position >= startPos && position < endPos) {
            // Copying resumes at the key frame found from the end of the
            // selection, and never jumps again.
            cutDone = true;
            keys = zkd::FindKeyFrame(
                clip, source, endPos, zkd::SearchStart::Forward, zkd::SearchEnd::Unbounded);
            if (keys.empty())
                break;
            it.Seek(keys.front());
            resync = true;
            continue;
        }
        if (!cutOut && position >= endPos)
            break;
        const uint32_t length = record.header.length;
        // The AVI copy writes the payload straight from the reader's window;
        // the decoder gets a copy of its own.
        const uint8_t* data = nullptr;
        if (avi) {
            const auto view = source.View(record.PayloadPosition(), length);
            if (view.size() == length)
                data = view.data();
        }
        if (!data) {
            // Grows in steps of 16384: a record of 200001 bytes takes 212992.
            if (payload.size() < length)
                payload.resize((size_t(length) + 16383) / 16384 * 16384);
            if (!it.ReadPayload(record, std::span(payload).first(length)))
                break;
            data = payload.data();
        }
        const uint32_t flags = record.header.flags;
        if (flags & zkd::kFlagAudio) {
            if (resync || !hasAudio || audio.nBlockAlign == 0)
                continue;
            int64_t frames = length / audio.nBlockAlign;
            // When a new run starts with too much audio already written, the surplus is taken off
            // here, possibly over several records.
            const int64_t skipped = std::min(frames, pendingSkip);
            pendingSkip -= skipped;
            frames -= skipped;
            if (frames > 0) {
                const uint8_t* bytes = data + skipped * audio.nBlockAlign;
                const int64_t n = frames * audio.nBlockAlign;
                if (avi) {
                    if (!WritePayload(file, audioStream, bytes, n, audioPosition,
                            AVRational {1, int(audio.nSamplesPerSec)}, frames, true))
                        failure = file.Failure();
                } else {
                    const HRESULT hr = wmv.AddAudio(bytes, uint32_t(n));
                    if (FAILED(hr))
                        failure = FAILED(wmv.Status()) ? wmv.Status() : hr;
                }
                audioPosition += frames;
            }
        } else if (zkd::IsSearchVideo(flags)) {
            const uint32_t time = record.header.time;
            if (resync || (flags & zkd::kFlagFirstOfRun)) {
                base = time;
                // A new section takes up right after the last written frame, so the gap in the
                // recording disappears. With lastFrame 99 and 40000 us, offsetMs is 4000.
                offsetMs = MulDiv64(lastFrame + 1, interval, 1000);
                if (avi && hasAudio) {
                    // Audio in the AVI is placed by its sample count and has to match the new
                    // run's start. At 8000 Hz, 4000 ms are 32000 samples: with 31000 written, 1000
                    // are filled with silence; with 33000, the next 1000 are skipped.
                    const int64_t target = MulDiv64(audio.nSamplesPerSec, offsetMs, 1000);
                    if (audioPosition < target) {
                        if (!WriteSilence(file, audioStream, audio, audioPosition,
                                target - audioPosition))
                            failure = file.Failure();
                        audioPosition = target;
                    }
                    pendingSkip = audioPosition - target;
                }
                resync = false;
            }
            // A record at 10040 in a run starting at 10000, with an offset of 4000, is due at 4040
            // ms.
            const int64_t clipMs = int64_t(time) + offsetMs - int64_t(base);
            // The 5 ms absorb jitter in the recorded times: at 40000 us a picture due at 4036 ms
            // still counts as frame 101, not 100.
            int64_t frame = MulDiv64(clipMs + 5, 1000, interval);
            // Two pictures in one slot: the second moves to the next slot instead of being lost.
            if (frame == lastFrame)
                ++frame;
            if (avi) {
                // The AVI needs rising frame numbers, so a picture that falls behind the last one
                // is dropped.
                if (frame > lastFrame) {
                    if (!WritePayload(file, videoStream, data, length, frame,
                            AVRational {int(interval), 1000000}, 1,
                            (flags & zkd::kFlagKeyFrame) != 0))
                        failure = file.Failure();
                    lastFrame = frame;
                }
            } else {
                lastFrame = frame;
                int got = 0;
                const int used = codec::DecodeVideoPacket(int(length), data, decoder, &got);
                if (used < 0) {
                    failure = E_FAIL;
                } else {
                    pendingTimes.push_back(clipMs);
                    if (got) {
                        addPicture(uint32_t(pendingTimes.front()));
                        pendingTimes.pop_front();
                    }
                }
            }
        }
        if (cutOut)
            SetProgress(it.Position() - firstRecord, fileEnd - firstRecord);
        else
            SetProgress(it.Position() - startPos, endPos - startPos);
    }

    bool ok = SUCCEEDED(failure) && !cancel.load();
    if (avi) {
        if (ok && !file.Finish())
            failure = file.Failure();
        file.Close();
    } else {
        // Pictures the decoder still holds.
        if (ok && avcodec_send_packet(decoder->context, nullptr) >= 0) {
            // The null packet told the decoder that no more data follows; it now hands out its
            // remaining pictures in order.
            while (SUCCEEDED(failure) && !pendingTimes.empty()
                && avcodec_receive_frame(decoder->context, decoder->frame) >= 0) {
                addPicture(uint32_t(pendingTimes.front()));
                pendingTimes.pop_front();
            }
        }
        closeDecoder();
        wmv.Close(!ok || FAILED(failure));
        // Read again after closing, as the encoders' last packets and the trailer are written at
        // the end.
        if (SUCCEEDED(failure) && FAILED(wmv.Status()))
            failure = wmv.Status();
    }
    if (FAILED(failure)) {
        Message(QStringLiteral("Trim error: %1").arg(Hex(failure)));
        return false;
    }
    return !cancel.load();
}

// --- AVI to AVI, cut at key frames without re-encoding ---

bool TrimExportJob::AviRemux(Output& output)
{
    AVFormatContext* input = nullptr;
    const QByteArray path = QFile::encodeName(m_request.clipPath);
    if (avformat_open_input(&input, path.constData(), av_find_input_format("avi"), nullptr) < 0) {
        Message(LoadString(kCannotOpenSource));
        return false;
    }
    const auto fail = [&](HRESULT code) {
        avformat_close_input(&input);
        Message(LoadString(kTrimError).replace(QStringLiteral("%08x"), Hex(code)));
        return false;
    };
    // The first two streams; the range is taken from the video stream.
    const int streams = std::min<int>(int(input->nb_streams), 2);
    int video = -1;
    for (int i = 0; i < streams; ++i) {
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && video < 0)
            video = i;
    }
    if (video < 0)
        return fail(E_FAIL);
    // Here the selection is in frame numbers, the video stream's time stamps, and not in
    // ten-thousandths.
    const int64_t first = m_request.first;
    const int64_t last = m_request.last;
    const AVRational videoBase = input->streams[video]->time_base;

    // The key frames of the video, by frame number (the index's sample).
    std::vector<int64_t> keyFrames;
    for (int i = 0; i < avformat_index_get_entries_count(input->streams[video]); ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(input->streams[video], i);
        if (e && (e->flags & AVINDEX_KEYFRAME))
            keyFrames.push_back(e->timestamp);
    }
    const auto keyAtOrBefore = [&](int64_t n) {
        // Frame 0 is the answer when no key frame comes earlier. The early break relies on the
        // index being in rising order: with keys 0, 50 and 100, n = 70 gives 50.
        int64_t key = 0;
        for (const int64_t k : keyFrames) {
            if (k > n)
                break;
            key = k;
        }
        return key;
    };
    // Kept video frames: [keep0, keep1) and, in cut-out mode, [keep2, end).
    int64_t cutFrom;
    int64_t cutTo;
    if (m_request.cutOut) {
        cutFrom = first;
        // The removed part ends at a key frame so that the rest can be decoded. Cutting 60 to 120
        // with keys at 0, 50 and 100 removes 60 to 99. When the last key lies before first, no
        // video frame is removed.
        cutTo = std::max(keyAtOrBefore(last), first);
    } else {
        // Starts early for the same reason: first 70 is moved back to key frame 50. The last frame
        // is included.
        cutFrom = keyAtOrBefore(first);
        cutTo = last + 1;
    }
    const double cutFromSeconds = double(first) * av_q2d(videoBase);
    // In keep mode this is the time at which the last frame ends: last 99 at 25 frames a second
    // gives 4.0 s.
    const double cutToSeconds = double(m_request.cutOut ? last : last + 1) * av_q2d(videoBase);

    MuxerFile file(m_writeSeam, m_writeBufferBytes);
    if (!file.Open(output.temporary))
        return fail(TopBitError(GetLastError()));
    // -1 marks streams that are not copied; their packets are read and dropped.
    std::vector<int> map(input->nb_streams, -1);
    for (int i = 0; i < streams; ++i) {
        AVStream* in = input->streams[i];
        const AVMediaType type = in->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)
            continue;
        AVStream* out = avformat_new_stream(file.Muxer(), nullptr);
        // Copies the codec data as well, so the output does not depend on the input staying open.
        if (!out || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0)
            return fail(E_OUTOFMEMORY);
        out->time_base = in->time_base;
        out->avg_frame_rate = in->avg_frame_rate;
        out->r_frame_rate = in->r_frame_rate;
        map[size_t(i)] = out->index;
    }
    if (!file.WriteHeader()) {
        file.Close();
        return fail(E_FAIL);
    }
    const int64_t fileBytes = std::max<int64_t>(avio_size(input->pb), 1);
    // Audio keeps its own time stamps, moved back by what was cut before.
    std::vector<int64_t> firstKept(input->nb_streams, AV_NOPTS_VALUE);
    // For an audio stream, the stamps of the first dropped packet and of the first kept one after
    // it; their difference is what later stamps move back by.
    std::vector<int64_t> removedFrom(input->nb_streams, AV_NOPTS_VALUE);
    std::vector<int64_t> removedTo(input->nb_streams, AV_NOPTS_VALUE);
    PacketRef ref;
    HRESULT failure = ref.packet ? S_OK : E_OUTOFMEMORY;
    while (SUCCEEDED(failure) && !cancel.load()) {
        const int got = av_read_frame(input, ref.packet);
        if (got == AVERROR_EOF)
            break;
        if (got < 0) {
            failure = E_FAIL;
            break;
        }
        AVPacket* p = ref.packet;
        const int out = p->stream_index < int(map.size()) ? map[size_t(p->stream_index)] : -1;
        if (out >= 0 && p->dts != AV_NOPTS_VALUE) {
            AVStream* in = input->streams[p->stream_index];
            bool keep;
            int64_t shifted;
            if (p->stream_index == video) {
                const int64_t n = p->dts;
                keep = m_request.cutOut ? (n < cutFrom || n >= cutTo) : (n >= cutFrom && n < cutTo);
                // Closes the gap: with 60 to 99 removed frame 100 becomes 60, and when keeping
                // from 50 frame 50 becomes 0.
                shifted = m_request.cutOut ? (n < cutFrom ? n : n - (cutTo - cutFrom)) : n - cutFrom;
            } else {
                const double seconds = double(p->dts) * av_q2d(in->time_base);
                const auto i = size_t(p->stream_index);
                if (m_request.cutOut) {
                    keep = seconds < cutFromSeconds || seconds >= cutToSeconds;
                    if (!keep && removedFrom[i] == AV_NOPTS_VALUE)
                        removedFrom[i] = p->dts;
                    // With the first dropped packet at 480000 and the next kept one at 960000,
                    // later ones move back by 480000.
                    if (keep && removedFrom[i] != AV_NOPTS_VALUE && removedTo[i] == AV_NOPTS_VALUE)
                        removedTo[i] = p->dts;
                    shifted = removedTo[i] == AV_NOPTS_VALUE ? p->dts
                                                             : p->dts - (removedTo[i] - removedFrom[i]);
                } else {
                    keep = seconds >= cutFromSeconds && seconds < cutToSeconds;
                    if (keep && firstKept[i] == AV_NOPTS_VALUE)
                        firstKept[i] = p->dts;
                    // The first kept packet becomes time 0; the 0 for a dropped packet is not
                    // used.
                    shifted = keep ? p->dts - firstKept[i] : 0;
                }
            }
            if (keep) {
                AVStream* outStream = file.Muxer()->streams[out];
                p->stream_index = out;
                p->pts = p->dts = av_rescale_q(shifted, in->time_base, outStream->time_base);
                p->duration = av_rescale_q(p->duration, in->time_base, outStream->time_base);
                p->pos = -1;
                if (!file.WritePacket(p))
                    failure = file.Failure();
            }
        }
        av_packet_unref(ref.packet);
        SetProgress(avio_tell(input->pb), fileBytes);
    }
    avformat_close_input(&input);
    if (SUCCEEDED(failure) && !cancel.load() && !file.Finish())
        failure = file.Failure();
    file.Close();
    if (FAILED(failure)) {
        Message(LoadString(kTrimError).replace(QStringLiteral("%08x"), Hex(failure)));
        return false;
    }
    return !cancel.load();
}

// --- Any readable clip to WMV, frame by frame ---

bool TrimExportJob::FramesToWmv(Output& output)
{
    const auto fail = [&](HRESULT code) {
        Message(QStringLiteral("Trim error: %1").arg(Hex(code)));
        return false;
    };
    CMovieFile reader;
    HRESULT hr = reader.OpenRead(m_request.clipPath);
    if (FAILED(hr))
        return fail(hr);
    const double fps = reader.FramesPerSecond();
    if (!(fps > 0))
        return fail(E_FAIL);
    const int width = reader.ReadHeader().biWidth;
    const int height = std::abs(reader.ReadHeader().biHeight);
    if (!zk::clip::IsClipFrameSize(width, height))
        return fail(E_FAIL);
    BITMAPINFOHEADER dibHeader = DibHeader(width, height);
    std::vector<uint8_t> dib(dibHeader.biSizeImage, 0);
    // 25 frames a second give 40000 us; fractions are dropped, so 30 give 33333.
    const auto interval = uint32_t(int64_t(1000000.0 / fps));
    // One stream: the WMV made on this path carries no sound, and OpenWmv gets no audio format.
    const wm::WmProfile profile = wm::CreateExportProfile(
        m_request.registryRoot, 1, double(int(fps + 0.5)), width, height);
    ExportPeers peers;
    CMovieFile writer(peers);
    if (m_writeSeam)
        writer.SetFileWriteSeamForTesting(m_writeSeam);
    hr = writer.OpenWmv(
        output.temporary, &dibHeader, nullptr, interval, AudioOffsetMs(), &profile, 0, interval);
    if (FAILED(hr)) {
        Message(QStringLiteral("WM Setup failed: %1").arg(Hex(hr)));
        return false;
    }
    const int32_t count = reader.FrameCount();
    std::vector<int32_t> frames;
    // Cut-out mode leaves last out of the removed range, keep mode includes it: a selection of 10
    // to 20 removes frames 10 to 19, or keeps 10 to 20.
    if (m_request.cutOut) {
        for (int32_t n = 0; n < count; ++n) {
            if (n < m_request.first || n >= m_request.last)
                frames.push_back(n);
        }
    } else {
        for (int32_t n = std::max(m_request.first, 0); n <= std::min(m_request.last, count - 1); ++n)
            frames.push_back(n);
    }
    HRESULT failure = S_OK;
    int64_t written = 0;
    for (size_t k = 0; k < frames.size() && !cancel.load(); ++k) {
        // A frame that cannot be read is left out: never a stale picture.
        if (SUCCEEDED(reader.ReadFrame(frames[k], dib.data()))) {
            // The time comes from the place in the output list, which closes the gap of a cut:
            // entry 50 at 25 frames a second is 2000 ms. An unreadable frame still uses up its
            // place.
            hr = writer.AddVideoFrame(dib.data(), uint32_t(double(k) * 1000.0 / fps));
            if (FAILED(hr) || FAILED(writer.Status())) {
                failure = FAILED(writer.Status()) ? writer.Status() : hr;
                break;
            }
        }
        ++written;
        SetProgress(written, int64_t(frames.size()));
    }
    reader.Close(true);
    writer.Close(FAILED(failure) || cancel.load());
    // Closing can bring up a late failure here too, so the status is read once more.
    if (SUCCEEDED(failure) && FAILED(writer.Status()))
        failure = writer.Status();
    if (FAILED(failure))
        return fail(failure);
    return !cancel.load();
}

} // namespace zk::trim
