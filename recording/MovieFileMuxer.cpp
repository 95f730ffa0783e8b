// The clip writer's libavformat outputs: AVI (the "avi" muxer, AVI 1.0 kept
// below 1 GB by the caller's size rule) and H.264/AAC in any container
// libavformat knows by the extension (the e-mail clips' MP4). Both write
// through an I/O context of ours over the clip's locked descriptor, never
// through avio_open, so the clip index and the storage manager see the file
// as being written.
//
// AVI chunks go to the file in queue order (no interleaving), so a writer
// killed mid-clip leaves every chunk that reached the file readable; the
// header's sizes and the index are only written at the end.

#include "platform/errors/Errors.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/sync/Sync.h"
#include "recording/CodecLayer.h"
#include "recording/MovieFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using zk::recording::ClipQueueNode;
using namespace zk;

namespace {

// The muxer settings of the libavformat outputs.
constexpr int kAudioPreloadUs = 500000;
constexpr int kMaxDelayUs = 700000;
// Errors libavformat reports as AVERROR(errno) lie in this range.
constexpr int kLargestErrno = 4095;

AVCodecID AviVideoCodec(uint32_t fourcc)
{
    if (fourcc == zkd::FourCc("H264"))
        return AV_CODEC_ID_H264;
    if (fourcc == zkd::FourCc("MJPG"))
        return AV_CODEC_ID_MJPEG;
    if (fourcc == zkd::FourCc("XVID"))
        return AV_CODEC_ID_MPEG4;
    return AV_CODEC_ID_NONE;
}

HRESULT FailureOfErrno(int err)
{
    return TopBitError(Win32ErrorFromErrno(err));
}

} // namespace

int CMovieFile::AacBitrateValue(uint32_t samplesPerSec, uint32_t channels)
{
    if (samplesPerSec == 0)
        return 64;
    return 67108864u / samplesPerSec > channels * 6144u ? 32 : 64;
}

// --- The I/O context ---

int CMovieFile::IoWrite(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<CMovieFile*>(opaque);
    const uint8_t* data = buffer;
    size_t left = size_t(std::max(size, 0));
    while (left > 0) {
        const ssize_t n = self->m_writeSeam ? self->m_writeSeam(self->m_fd, data, left)
                                            : ::write(self->m_fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A short write is a failure: the muxer must not go on as if the
            // bytes were in the file.
            self->m_ioErrno = n < 0 ? errno : EIO;
            return AVERROR(self->m_ioErrno);
        }
        data += n;
        left -= size_t(n);
    }
    return size;
}

int64_t CMovieFile::IoSeek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<CMovieFile*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(self->m_fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    whence &= ~AVSEEK_FORCE;
    const int origin = whence == SEEK_CUR ? SEEK_CUR : whence == SEEK_END ? SEEK_END : SEEK_SET;
    const off_t position = ::lseek(self->m_fd, off_t(offset), origin);
    return position < 0 ? AVERROR(errno) : int64_t(position);
}

bool CMovieFile::OpenIoContext()
{
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer)
        return false;
    m_io = avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, IoWrite, IoSeek);
    if (!m_io) {
        av_free(buffer);
        return false;
    }
    m_io->max_packet_size = kIoBufferBytes;
    m_muxer->pb = m_io;
    m_muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
    m_ioErrno = 0;
    return true;
}

bool CMovieFile::OpenClipFileForMuxer()
{
    if (!CreateClipFile())
        return false;
    m_fileCreated.store(true);
    return true;
}

// --- MP4 and the other containers, opened by the caller ---

HRESULT CMovieFile::OpenMuxerClip(const QString& extension)
{
    const QByteArray name = extension.toUtf8();
    const QByteArray file = QFile::encodeName(m_path);
    const AVOutputFormat* format = av_guess_format(name.constData(), file.constData(), nullptr);
    if (!format || avformat_alloc_output_context2(&m_muxer, format, nullptr, file.constData()) < 0)
        return FailOpen(E_FAIL);
    if (!OpenClipFileForMuxer())
        return FailOpen(TopBitError(GetLastError()));
    if (!OpenIoContext())
        return FailOpen(E_FAIL);

    const int width = m_inputFormat->biWidth;
    const int height = std::abs(m_inputFormat->biHeight);
    // The frame rate mixes units (ten times the recording rate): the codec
    // layer's time-base floor of 1/30 s makes it harmless for the 1-second
    // e-mail clips, the only ones written here.
    m_videoEncoder = codec::OpenVideoEncoder(m_muxer, CodecMutex(), width, height,
        QStringLiteral("recording 0"), 0, 0, 10000000.0 / m_recordingIntervalUs);
    if (!m_videoEncoder)
        return FailOpen(E_FAIL);
    if (m_audioFormat) {
        const auto& a = *m_audioFormat;
        m_audioEncoder = codec::OpenAudioEncoder(m_muxer, CodecMutex(), codec::CodecId::Aac,
            int(a.nSamplesPerSec), a.wBitsPerSample, a.nChannels,
            AacBitrateValue(a.nSamplesPerSec, a.nChannels));
        if (!m_audioEncoder)
            return FailOpen(E_FAIL);
    }
    m_muxer->max_delay = kMaxDelayUs;
    m_muxer->audio_preload = kAudioPreloadUs;
    const int result = avformat_write_header(m_muxer, nullptr);
    if (!CheckMuxerResult(result, false, -1, 0))
        return FailOpen(E_FAIL); // the status keeps an I/O failure
    m_muxerHeaderWritten = true;
    return S_OK;
}

// --- AVI, created by the writer thread ---

bool CMovieFile::CreateAviClip()
{
    if (!OpenClipFileForMuxer()) {
        m_status.store(E_ACCESSDENIED);
        return false;
    }
    zk::SetClipAttributes(m_path, zk::FILE_ATTRIBUTE_NORMAL);
    const QByteArray file = QFile::encodeName(m_path);
    if (avformat_alloc_output_context2(&m_muxer, nullptr, "avi", file.constData()) < 0
        || !OpenIoContext()) {
        SetFailure(E_OUTOFMEMORY);
        return false;
    }
    // Payloads go from the queue's block straight to the file (the buffer
    // keeps the small header fields): no copy of the large frames.
    m_io->direct = 1;

    const uint32_t scale = m_headerIntervalUs;
    AVStream* video = avformat_new_stream(m_muxer, nullptr);
    if (video) {
        AVCodecParameters* p = video->codecpar;
        p->codec_type = AVMEDIA_TYPE_VIDEO;
        p->codec_id = AviVideoCodec(m_fourcc);
        p->codec_tag = m_fourcc;
        p->width = m_outputFormat.biWidth;
        p->height = std::abs(m_outputFormat.biHeight);
        p->bits_per_coded_sample = m_outputFormat.biBitCount;
        video->time_base = AVRational {int(scale), 1000000};
        video->avg_frame_rate = AVRational {1000000, int(scale)};
        m_aviVideoStream = video->index;
    }
    if (!video || scale == 0) {
        SetErrorText(QStringLiteral("CreateStream %1 %2 %3").arg(0).arg(0).arg(40));
        SetFailure(E_FAIL);
        return false;
    }
    if (m_audioFormat) {
        const auto& a = *m_audioFormat;
        AVStream* audio = avformat_new_stream(m_muxer, nullptr);
        if (!audio) {
            SetErrorText(QStringLiteral("Audio CreateStream %1 %2 %3")
                             .arg(0)
                             .arg(a.nBlockAlign)
                             .arg(a.nAvgBytesPerSec));
            SetFailure(E_FAIL);
            return false;
        }
        AVCodecParameters* p = audio->codecpar;
        p->codec_type = AVMEDIA_TYPE_AUDIO;
        p->codec_id = a.wBitsPerSample == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
        p->codec_tag = a.wFormatTag;
        p->sample_rate = int(a.nSamplesPerSec);
        av_channel_layout_default(&p->ch_layout, a.nChannels);
        p->block_align = a.nBlockAlign;
        p->bits_per_coded_sample = a.wBitsPerSample;
        p->bit_rate = int64_t(a.nAvgBytesPerSec) * 8;
        audio->time_base = AVRational {1, int(a.nSamplesPerSec)};
        m_aviAudioStream = audio->index;
    }
    const int result = avformat_write_header(m_muxer, nullptr);
    if (result < 0 && m_ioErrno == 0) {
        // The muxer refused the streams.
        SetErrorText(QStringLiteral("CreateStream %1 %2 %3")
                         .arg(result)
                         .arg(m_aviVideoStream)
                         .arg(m_outputFormat.biSize));
        SetFailure(TopBitError(AVUNERROR(result) <= kLargestErrno
                ? Win32ErrorFromErrno(AVUNERROR(result))
                : ERROR_INVALID_PARAMETER));
        return false;
    }
    if (!CheckMuxerResult(result, false, -1, 0))
        return false;
    m_muxerHeaderWritten = true;
    m_peers.AddClip(m_path); // the clip list shows the growing clip
    return true;
}

// --- Writer thread, per node ---

bool CMovieFile::CheckMuxerResult(int result, bool audio, int32_t position, int64_t size)
{
    const int ioError = m_io ? m_io->error : 0;
    if (result >= 0 && ioError >= 0 && m_ioErrno == 0)
        return true;
    HRESULT failure;
    if (m_ioErrno != 0)
        failure = FailureOfErrno(m_ioErrno);
    else {
        const int code = AVUNERROR(result < 0 ? result : ioError);
        failure = code > 0 && code <= kLargestErrno ? FailureOfErrno(code) : E_FAIL;
    }
    const int32_t before = m_status.load();
    if (before == 0 || before == 1) {
        SetErrorText(QStringLiteral("Write %1 %2 %3 %4")
                         .arg(failure)
                         .arg(audio ? 1 : 0)
                         .arg(position)
                         .arg(size));
    }
    SetFailure(failure);
    return false;
}

void CMovieFile::WriteMuxerPacket(int streamIndex, const uint8_t* payload, int64_t length, bool key,
    int64_t pts, int64_t dts, const ClipQueueNode* node)
{
    if (!m_muxerHeaderWritten || m_status.load() < 0 || length <= 0)
        return;
    AVPacket* packet = av_packet_alloc();
    if (!packet)
        return;
    // Not reference counted: the muxer copies what it keeps.
    packet->data = const_cast<uint8_t*>(payload);
    packet->size = int(length);
    packet->stream_index = streamIndex;
    packet->flags = key ? AV_PKT_FLAG_KEY : 0;
    packet->pts = pts;
    packet->dts = dts;
    // A WMV picture lasts a tick of its encoder: the clip's length then
    // reaches past its last picture's start, as the AVI's does.
    if (m_isWmv && m_videoEncoder && m_videoEncoder->stream
        && streamIndex == m_videoEncoder->stream->index)
        packet->duration
            = av_rescale_q(1, m_videoEncoder->context->time_base, m_videoEncoder->stream->time_base);
    // AVI: every chunk straight to the file in queue order; the others
    // interleave their streams.
    const int result = m_isAvi ? av_write_frame(m_muxer, packet)
                               : av_interleaved_write_frame(m_muxer, packet);
    av_packet_free(&packet);
    const bool audio = node ? node->audio != 0 : false;
    CheckMuxerResult(result, audio, node ? node->position : int32_t(pts), length);
}

void CMovieFile::WriteAviNode(
    const ClipQueueNode& node, uint32_t flags, const uint8_t* payload, int64_t length)
{
    m_aviBytes.fetch_add(uint64_t(std::max<int64_t>(length, 0)));
    if (node.audio) {
        if (m_aviAudioStream < 0)
            return;
        const int64_t samples = length / m_audioFormat->nBlockAlign;
        WriteMuxerPacket(
            m_aviAudioStream, payload, length, true, m_aviAudioPosition, m_aviAudioPosition, &node);
        m_aviAudioPosition += samples;
        return;
    }
    if (m_aviVideoStream < 0)
        return;
    int32_t relative = node.position - m_aviBase;
    if (!m_aviFirstWritten) {
        m_aviFirstWritten = true;
        m_aviBase = node.position;
        relative = 0;
    } else if (relative < m_aviNextFrame) {
        return; // a position already written
    }
    // Positions skipped since the last frame become empty chunks (the muxer
    // fills them), so every frame keeps its place in time.
    WriteMuxerPacket(m_aviVideoStream, payload, length, (flags & zkd::kFlagKeyFrame) != 0, relative,
        relative, &node);
    m_aviNextFrame = relative + 1;
}

void CMovieFile::WriteMuxerVideo(uint32_t flags, const uint8_t* payload, int64_t length)
{
    if (!m_videoEncoder || !m_videoEncoder->stream)
        return;
    const AVRational from = m_videoEncoder->context->time_base;
    const AVRational to = m_videoEncoder->stream->time_base;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    if (m_videoEncoder->packetPts != AV_NOPTS_VALUE)
        pts = av_rescale_q(m_videoEncoder->packetPts, from, to);
    if (m_videoEncoder->packetDts != AV_NOPTS_VALUE)
        dts = av_rescale_q(m_videoEncoder->packetDts, from, to);
    WriteMuxerPacket(m_videoEncoder->stream->index, payload, length,
        (flags & zkd::kFlagKeyFrame) != 0, pts, dts, nullptr);
}

void CMovieFile::WriteMuxerAudio(const uint8_t* bytes, int64_t length)
{
    if (!m_audioEncoder || !m_audioEncoder->stream)
        return;
    if (int64_t(m_gather.size()) + length > kAudioGatherBytes)
        return; // does not fit the gathering buffer: dropped
    m_gather.insert(m_gather.end(), bytes, bytes + length);
    const int frameBytes = m_audioEncoder->frameBytes;
    while (frameBytes > 0 && int(m_gather.size()) >= frameBytes) {
        int consumed = int(m_gather.size());
        const int out = codec::EncodeAudio(m_audioEncoder, 1, &consumed, m_gather.data());
        if (consumed <= 0)
            break;
        m_gather.erase(m_gather.begin(), m_gather.begin() + consumed);
        if (out > 0) {
            const int64_t pts = av_rescale_q(m_audioEncoder->packetPts,
                                    m_audioEncoder->context->time_base,
                                    m_audioEncoder->stream->time_base)
                + m_muxerAudioShift;
            WriteMuxerPacket(
                m_audioEncoder->stream->index, m_audioEncoder->outputBuffer, out, true, pts, pts,
                nullptr);
        }
    }
}

void CMovieFile::FlushAudioEncoder()
{
    if (!m_audioEncoder || !m_audioEncoder->stream)
        return;
    for (int out; (out = codec::FlushEncoder(m_audioEncoder)) > 0;) {
        const int64_t pts = av_rescale_q(m_audioEncoder->packetPts,
                                m_audioEncoder->context->time_base,
                                m_audioEncoder->stream->time_base)
            + m_muxerAudioShift;
        WriteMuxerPacket(
            m_audioEncoder->stream->index, m_audioEncoder->outputBuffer, out, true, pts, pts,
            nullptr);
    }
}

// --- Writer thread, at its end ---

void CMovieFile::PadAviAudio()
{
    if (m_aviVideoStream < 0 || m_aviAudioStream < 0 || !m_audioFormat)
        return;
    const auto& a = *m_audioFormat;
    const uint64_t target
        = uint64_t(m_recordingIntervalUs) * a.nSamplesPerSec * uint64_t(m_aviNextFrame) / 1000000;
    const uint32_t blockFrames = std::max<uint32_t>(a.nSamplesPerSec / 5, 1);
    const std::vector<uint8_t> silence(
        size_t(blockFrames) * a.nBlockAlign, a.wBitsPerSample == 8 ? 0x80 : 0);
    ClipQueueNode node;
    node.audio = 1;
    while (uint64_t(m_aviAudioPosition) < target && m_status.load() >= 0) {
        node.position = int32_t(m_aviAudioPosition);
        WriteMuxerPacket(m_aviAudioStream, silence.data(), int64_t(silence.size()), true,
            m_aviAudioPosition, m_aviAudioPosition, &node);
        m_aviAudioPosition += blockFrames;
    }
}

void CMovieFile::FinishMuxer()
{
    if (!m_muxer)
        return;
    if (m_muxerHeaderWritten) {
        if (m_status.load() == 1)
            FlushAudioEncoder(); // the video encoder was flushed with the queue
        PadAviAudio();
        // The trailer even after an abort or a failure: what reached the file
        // stays playable where the file still takes bytes.
        const int result = av_write_trailer(m_muxer);
        m_muxerHeaderWritten = false;
        CheckMuxerResult(result, false, -1, 0);
    }
    if (m_io)
        avio_flush(m_io);
}

void CMovieFile::FreeMuxer()
{
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_muxer) {
        m_muxer->pb = nullptr;
        avformat_free_context(m_muxer); // its streams and every metadata
        m_muxer = nullptr;
    }
    m_muxerHeaderWritten = false;
    m_aviVideoStream = m_aviAudioStream = -1;
}
