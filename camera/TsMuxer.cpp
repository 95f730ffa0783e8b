/*
 * Encodes a camera's frames and audio into one MPEG-TS segment held in memory. PushFrame and
 * PushAudio hand data to a worker thread, which encodes it and lets the muxer write through a
 * callback into the shared HlsSegment. The marks raise newSegmentRequested when a segment's length
 * is reached, and an HlsTimeline carried from one segment to the next keeps their timestamps
 * continuous. Open must succeed before anything is pushed; Finish asks the worker to drain and
 * stop, and Close waits for it and frees everything.
 */
#include "camera/TsMuxer.h"

#include "app/RegistryHelpers.h"
#include "recording/CodecLayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace zk::hls {

namespace {

constexpr int kIoBufferBytes = 65536;
// The muxer's largest demux-decode delay, in microseconds. (The "mpegts"
// muxer has no initial-delay option of its own to set beside it.)
constexpr int kMaxDelayUs = 700000;
const QString kEncoderSettings = QStringLiteral("streaming 0");

} // namespace

int AacBitrateValue(int sampleRate, int channels)
{
    if (sampleRate <= 0)
        return 64;
    int value = 64;
    // Halves the value until it fits the limit for the channel count. At 8000 Hz mono, 64 gives
    // 8388, above 6144, so 32 is returned; in stereo the limit is 12288 and 64 stays. The 64-bit
    // product keeps the multiplication from overflowing.
    while (value > 1 && int64_t(value) * 1048576 / sampleRate > int64_t(6144) * channels)
        value /= 2;
    return value;
}

int AudioSegmentBytes(const WAVEFORMATEX& format)
{
    // Computed in 64 bits; 2 channels of 16 bits at 44100 Hz make 176400 bytes a second.
    const int64_t perSecond
        = int64_t(format.nChannels) * format.wBitsPerSample * format.nSamplesPerSec / 8;
    return int(perSecond * kSegmentMs / 1000);
}

bool FrameMark::Reached(uint32_t timeMs)
{
    if (timeMs - m_start < kSegmentMs)
        return false;
    // The mark moves by one segment length, not to timeMs, so a late frame does not shift the
    // following boundaries.
    m_start += kSegmentMs;
    return true;
}

bool AudioMark::Add(int bytes)
{
    if (m_segmentBytes <= 0)
        return false;
    m_since += bytes;
    if (m_since < m_segmentBytes)
        return false;
    // The excess carries over: with segments of 1000 bytes, 900 counted and 300 added, the mark is
    // reached and 200 count towards the next one.
    m_since -= m_segmentBytes;
    return true;
}

double HlsSource::FramesPerSecond() const
{
    // An interval of 400000 gives 25, which is also the fallback when the interval is 0.
    return intervalHns > 0 ? 10000000.0 / intervalHns : 25.0;
}

HlsSource MakeHlsSource(QSize frameSize, uint32_t intervalHns, bool audioEnabled,
    const WAVEFORMATEX& audioFormat, const QString& keyPath)
{
    HlsSource source;
    source.frameSize = frameSize;
    source.intervalHns = intervalHns;
    // The format is checked as well as the switch, because the audio encoder is later opened with
    // these channel and rate values. An absent audio_webcast counts as on.
    source.audio = audioEnabled && audioFormat.nChannels > 0 && audioFormat.nSamplesPerSec > 0
        && GetRegDword(
               kRegistryRoot, keyPath, QStringLiteral("audio_webcast"), 1, KeyOpen::ExistingOnly)
            != 0;
    source.audioFormat = audioFormat;
    return source;
}

bool HlsSegment::Append(const uint8_t* bytes, int length)
{
    std::lock_guard lock(m_lock);
    // The total stays within the range of an int. Negative lengths are refused first, as
    // subtracting one from the maximum would overflow.
    if (m_finished || length < 0 || m_bytes.size() > std::numeric_limits<int>::max() - length)
        return false;
    m_bytes.append(reinterpret_cast<const char*>(bytes), length);
    return true;
}

void HlsSegment::Finish()
{
    std::lock_guard lock(m_lock);
    m_finished = true;
}

bool HlsSegment::Finished() const
{
    std::lock_guard lock(m_lock);
    return m_finished;
}

QByteArray HlsSegment::Read() const
{
    std::lock_guard lock(m_lock);
    if (m_finished)
        return m_bytes;
    // While the segment grows, its tail may be part of a packet, so the reader gets whole packets:
    // with 188-byte packets, 500 bytes held give 376.
    const qsizetype whole = m_bytes.size() - m_bytes.size() % kTsPacketBytes;
    return QByteArray(m_bytes.constData(), whole);
}

} // namespace zk::hls

using namespace zk::hls;
namespace codec = zk::codec;

CTsMuxer::CTsMuxer() = default;

CTsMuxer::~CTsMuxer()
{
    Close();
}

int CTsMuxer::Write(void* opaque, uint8_t* bytes, int length)
{
    auto* self = static_cast<CTsMuxer*>(opaque);
    // Once the segment is finished or full, Append refuses the bytes and the muxer sees a write
    // error.
    if (!self->m_segment || !self->m_segment->Append(bytes, length))
        return AVERROR(ENOMEM);
    return length;
}

zk::HRESULT CTsMuxer::Open(
    const HlsSource& source, std::shared_ptr<HlsSegment> segment, HlsTimeline* timeline)
{
    // Lets an object be opened again: the previous worker is joined and its segment finished
    // before any member is replaced.
    Close();
    m_source = source;
    m_segment = std::move(segment);
    m_timeline = timeline;
    if (avformat_alloc_output_context2(&m_format, nullptr, "mpegts", nullptr) < 0 || !m_format) {
        Close();
        return zk::E_FAIL;
    }
    m_video = codec::OpenVideoEncoder(m_format, zk::CodecMutex(), source.frameSize.width(),
        source.frameSize.height(), kEncoderSettings, 0, 0, source.FramesPerSecond());
    // The order matters: the encoders add their streams to m_format, and OpenMuxer then writes the
    // header that describes them. The worker starts last, when all it uses exists. On failure
    // Close also finishes the segment, so readers do not take it for one still growing.
    if (!m_video || (source.audio && !OpenAudio()) || !OpenMuxer() || !StartWorker()) {
        Close();
        return zk::E_FAIL;
    }
    return zk::S_OK;
}

bool CTsMuxer::OpenAudio()
{
    const WAVEFORMATEX& f = m_source.audioFormat;
    m_audioMark = AudioMark(AudioSegmentBytes(f));
    m_audio = codec::OpenAudioEncoder(m_format, zk::CodecMutex(), codec::CodecId::Aac,
        int(f.nSamplesPerSec), f.wBitsPerSample, f.nChannels,
        AacBitrateValue(int(f.nSamplesPerSec), f.nChannels));
    if (!m_audio)
        return false;
    m_audioBuffer = std::make_unique<uint8_t[]>(kAudioBufferBytes);
    m_audioFill = 0;
    return true;
}

bool CTsMuxer::OpenMuxer()
{
    m_format->max_delay = kMaxDelayUs;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer)
        return false;
    m_io = avio_alloc_context(buffer, kIoBufferBytes, 1, this, nullptr, &CTsMuxer::Write, nullptr);
    if (!m_io) {
        av_free(buffer);
        return false;
    }
    // The buffer now belongs to m_io and is released through it in FreeMuxer.
    m_io->max_packet_size = kIoBufferBytes;
    m_format->pb = m_io;
    // Tells libavformat that pb is the caller's, so it does not close it.
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_write_header(m_format, nullptr) < 0)
        return false;
    // Set once the header is written; a trailer without a header would be invalid.
    m_trailerDue = true;
    return true;
}

bool CTsMuxer::StartWorker()
{
    m_framesEncoded = 0;
    m_firstFrame = true;
    m_frameTaken = true;
    // Taken before any audio of this segment is pushed, so it is the number of bytes pushed in
    // earlier segments and gives this segment's audio its starting time.
    m_audioBase = m_timeline ? m_timeline->audioBytes : 0;
    m_worker = std::make_unique<zk::WorkerThread>("TsMuxerThread", [this] { return WorkerBody(); });
    m_running = true;
    // Set before the thread is resumed, because the worker clears inUse when it ends and a later
    // store here could undo that.
    inUse = true;
    const bool started = resumeWorker ? resumeWorker(*m_worker) : m_worker->Resume();
    if (!started) {
        m_running = false;
        inUse = false;
        m_worker.reset();
    }
    return started;
}

bool CTsMuxer::PushFrame(uint32_t frameTimeMs, const void* pixels)
{
    // There is room for one frame. Until the worker has taken it, a new frame is refused with
    // false and changes nothing, neither the time line nor the marks.
    if (!m_running.load() || !m_frameTaken.load(std::memory_order_acquire) || !m_video)
        return false;
    codec::ConvertToEncoderPicture(nullptr, m_video, static_cast<const uint8_t*>(pixels));
    m_pendingFrameTime = frameTimeMs;
    // The first frame of the whole run fixes time zero; later segments sharing the time line find
    // the origin set.
    if (m_timeline && !m_timeline->originSet) {
        m_timeline->originSet = true;
        m_timeline->originMs = frameTimeMs;
    }
    if (m_firstFrame) {
        m_firstFrame = false;
        m_frameMark.Start(frameTimeMs);
    }
    // The release store publishes the picture, its time and the origin written above; the worker's
    // acquire load in EncodePendingFrame pairs with it.
    m_frameTaken.store(false, std::memory_order_release);
    // With audio present the byte count in PushAudio decides where a segment ends, so the frame
    // clock is consulted for silent sources alone.
    if (!m_audio && m_frameMark.Reached(frameTimeMs))
        newSegmentRequested = true;
    m_event.Set();
    return true;
}

bool CTsMuxer::PushAudio(const void* bytes, int length)
{
    // Having nothing to queue is no failure; false is kept for a full buffer.
    if (!m_running.load() || !m_audio || length <= 0)
        return true;
    // Counted before the check for room, so a block that is dropped still advances the time line
    // and the segment mark.
    if (m_timeline)
        m_timeline->audioBytes += length;
    if (m_audioMark.Add(length))
        newSegmentRequested = true;
    bool queued = false;
    {
        std::lock_guard lock(m_audioLock);
        // A block goes in whole or not at all, so the samples in the buffer stay aligned.
        if (m_audioFill + length <= kAudioBufferBytes) {
            std::memcpy(m_audioBuffer.get() + m_audioFill, bytes, size_t(length));
            m_audioFill += length;
            queued = true;
        }
    }
    m_event.Set();
    return queued;
}

uint32_t CTsMuxer::WorkerBody()
{
    for (;;) {
        // One event serves both frames and audio, so each wake looks at both. Finish and Close set
        // it too, after clearing m_running, to end the wait.
        m_event.Wait(zk::INFINITE);
        if (!m_running.load())
            break;
        EncodePendingFrame();
        EncodeQueuedAudio();
    }
    // The frame that reached the segment's end belongs to it, and so do the
    // pictures and samples the encoders still hold.
    EncodePendingFrame();
    EncodeQueuedAudio();
    FlushEncoders();
    WriteTrailer();
    // Cleared last, when the trailer is written and the segment finished.
    inUse = false;
    return 0;
}

void CTsMuxer::EncodePendingFrame()
{
    if (m_frameTaken.load(std::memory_order_acquire))
        return;
    const uint32_t origin = m_timeline ? m_timeline->originMs : 0;
    const uint32_t timeMs = m_pendingFrameTime - origin;
    if (m_framesEncoded == 0) {
        // A later segment's encoder starts where the run's time line is, so
        // its first picture follows the previous segment's last.
        const AVRational tb = m_video->context->time_base;
        // Converts milliseconds to ticks of the encoder's time base: 4000 ms at 1/25 gives frame
        // 100.
        m_video->frameCounter = int32_t(std::llround(timeMs * 0.001 * tb.den / tb.num));
    }
    const int bytes = codec::EncodeVideoFrame(nullptr, m_video, timeMs);
    // The slot is freed after encoding, not before, because the next PushFrame overwrites the
    // encoder's picture.
    m_frameTaken.store(true, std::memory_order_release);
    // No bytes need not mean an error: the encoder may hold the picture back until later frames or
    // the flush.
    if (bytes > 0)
        WritePacket(m_video, bytes, 0);
    ++m_framesEncoded;
}

void CTsMuxer::EncodeQueuedAudio()
{
    if (!m_audio)
        return;
    const int blockAlign = std::max<int>(1, m_source.audioFormat.nBlockAlign);
    // The bound keeps a long audio queue from holding up the pending frame.
    for (int i = 0; i < kAudioBurst; ++i) {
        int available = 0;
        {
            std::lock_guard lock(m_audioLock);
            available = m_audioFill;
        }
        // A partial encoder frame stays queued until more samples arrive.
        if (available <= 0 || available < m_audio->frameBytes)
            return;
        // The front of the buffer is the worker's: the producer only appends.
        int consumed = m_audio->frameBytes > 0 ? m_audio->frameBytes : available;
        const int bytes = codec::EncodeAudio(m_audio, 1, &consumed, m_audioBuffer.get());
        if (consumed <= 0)
            return;
        {
            // The lock covers the move but not the encoding, so PushAudio is not blocked while the
            // encoder works. m_audioFill is read again here because the producer may have appended
            // in between.
            std::lock_guard lock(m_audioLock);
            std::memmove(m_audioBuffer.get(), m_audioBuffer.get() + consumed,
                size_t(m_audioFill - consumed));
            m_audioFill -= consumed;
        }
        if (bytes > 0)
            WritePacket(m_audio, bytes, m_audioBase / blockAlign);
    }
}

void CTsMuxer::FlushEncoders()
{
    if (!m_format)
        return;
    const int blockAlign = std::max<int>(1, m_source.audioFormat.nBlockAlign);
    // Repeats until the encoder returns nothing more. The offsets match those of normal encoding,
    // so the flushed packets continue the same time line.
    for (int bytes = 0; m_video && (bytes = codec::FlushEncoder(m_video)) > 0;)
        WritePacket(m_video, bytes, 0);
    for (int bytes = 0; m_audio && (bytes = codec::FlushEncoder(m_audio)) > 0;)
        WritePacket(m_audio, bytes, m_audioBase / blockAlign);
}

void CTsMuxer::WritePacket(codec::EncoderInstance* encoder, int bytes, int64_t ptsOffset)
{
    AVPacket* packet = av_packet_alloc();
    if (!packet)
        return;
    // The packet borrows the encoder's buffer and has no reference count, so
    // av_interleaved_write_frame copies the data and the buffer can be used again.
    packet->data = encoder->outputBuffer;
    packet->size = bytes;
    packet->stream_index = encoder->stream->index;
    const bool video = encoder == m_video;
    if (!video || encoder->keyFrame)
        packet->flags |= AV_PKT_FLAG_KEY;
    const AVRational from = encoder->context->time_base;
    const AVRational to = encoder->stream->time_base;
    // The stream's time base is read after the header was written, since the muxer may have
    // changed it. With 1/25 and 1/90000, a pts of 100 becomes 360000.
    packet->pts = av_rescale_q(encoder->packetPts + ptsOffset, from, to);
    packet->dts
        = av_rescale_q((video ? encoder->packetDts : encoder->packetPts) + ptsOffset, from, to);
    av_interleaved_write_frame(m_format, packet);
    av_packet_free(&packet);
}

void CTsMuxer::WriteTrailer()
{
    // Both the worker and Close come here; clearing the flag first keeps the trailer from being
    // written twice.
    if (m_trailerDue && m_format) {
        m_trailerDue = false;
        av_write_trailer(m_format);
        // Pushes the buffered rest through Write while the segment still accepts bytes; Finish
        // below ends that.
        if (m_io)
            avio_flush(m_io);
    }
    if (m_segment)
        m_segment->Finish();
}

void CTsMuxer::Finish()
{
    // Returns without waiting. The flag must be cleared before the event is set, or the worker
    // could wake, see it still true and wait again.
    m_running = false;
    m_event.Set();
}

void CTsMuxer::Close()
{
    if (m_worker) {
        m_running = false;
        m_event.Set();
        // The worker uses the encoders, the muxer and the segment, so nothing is freed until it
        // has ended.
        m_worker->Join(zk::INFINITE);
        m_worker.reset();
    }
    m_running = false;
    // Does the finishing when no worker ran, as after a failed Open. It has to precede
    // m_segment.reset(), since the flush writes into the segment.
    WriteTrailer();
    if (m_video)
        codec::CloseEncoder(m_video, zk::CodecMutex());
    if (m_audio)
        codec::CloseEncoder(m_audio, zk::CodecMutex());
    m_video = nullptr;
    m_audio = nullptr;
    // Comes after the encoders are closed, because their streams belong to the format context
    // freed here.
    FreeMuxer();
    m_audioBuffer.reset();
    m_audioFill = 0;
    m_segment.reset();
    m_timeline = nullptr;
    inUse = false;
}

void CTsMuxer::FreeMuxer()
{
    if (m_io) {
        // avio_context_free does not release the buffer. It is freed through m_io because
        // libavformat may have replaced the one allocated in OpenMuxer.
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_format) {
        // The I/O context is already gone, so the format context must not keep a pointer to it.
        m_format->pb = nullptr;
        avformat_free_context(m_format);
        m_format = nullptr;
    }
}
