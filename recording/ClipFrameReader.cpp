#include "recording/ClipFrameReader.h"
#include "platform/media/PackedScale.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zk::clip {

namespace {

constexpr int kIoBufferBytes = 65536;
constexpr AVRational kHns {1, 10000000};
// Later times are all past any clip's end (and keep the arithmetic in range).
constexpr int64_t kLatestHns = int64_t(1) << 52;
constexpr int kMaxSeekAttempts = 24;
// The duration scan stops after this many packets (a day at 48 a second).
constexpr int64_t kMaxScanPackets = int64_t(1) << 22;

Ratio ToRatio(AVRational r)
{
    return {r.num, r.den};
}

int32_t CustomFrameRate(const AVFormatContext* format, const AVStream* stream)
{
    const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "WM/CustomFrameRate", nullptr, 0);
    if (!tag)
        tag = av_dict_get(format->metadata, "WM/CustomFrameRate", nullptr, 0);
    if (!tag || !tag->value)
        return 0;
    bool ok = false;
    const int value = QString::fromUtf8(tag->value).trimmed().toInt(&ok);
    return ok ? value : 0;
}

// The stream tick that holds a time: rounded down, so a time inside a frame
// never lands on the next one, after half a 100-ns unit is added, so a frame
// time given in whole units (rounded) still lands on its own tick.
int64_t StreamTicksAt(int64_t timeHns, AVRational base)
{
    return av_rescale_rnd(
        2 * timeHns + 1, base.den, int64_t(2) * kHns.den * base.num, AV_ROUND_DOWN);
}

} // namespace

ClipFrameReader::~ClipFrameReader()
{
    Close(CodecMutex());
}

int ClipFrameReader::ReadCallback(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<ClipFrameReader*>(opaque);
    for (;;) {
        const ssize_t n = ::pread(self->m_fd, buffer, size_t(size), self->m_filePosition);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        if (n == 0)
            return AVERROR_EOF;
        self->m_filePosition += n;
        return int(n);
    }
}

int64_t ClipFrameReader::SeekCallback(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<ClipFrameReader*>(opaque);
    struct stat st { };
    if (::fstat(self->m_fd, &st) != 0)
        return AVERROR(errno);
    int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return st.st_size;
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = self->m_filePosition + offset;
        break;
    case SEEK_END:
        target = st.st_size + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (target < 0)
        return AVERROR(EINVAL);
    self->m_filePosition = target;
    return target;
}

bool ClipFrameReader::OpenFile(const QString& path)
{
    errno = 0;
    const QByteArray name = path.toUtf8();
    m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    struct stat st { };
    if (::fstat(m_fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
    if (!buffer)
        return false;
    m_io = avio_alloc_context(buffer, kIoBufferBytes, 0, this, &ClipFrameReader::ReadCallback,
        nullptr, &ClipFrameReader::SeekCallback);
    if (!m_io) {
        av_free(buffer);
        return false;
    }
    return true;
}

bool ClipFrameReader::ProbeStreams(const QString& path, QString* error)
{
    m_format = avformat_alloc_context();
    if (!m_format)
        return false;
    m_format->pb = m_io;
    m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The name is only a hint for probing: a clip with an unknown or wrong
    // extension is recognised by its contents.
    const QByteArray name = path.toUtf8();
    if (avformat_open_input(&m_format, name.constData(), nullptr, nullptr) < 0) {
        m_format = nullptr; // freed by the failed open
        *error = QStringLiteral("not a clip format that can be read");
        return false;
    }
    if (avformat_find_stream_info(m_format, nullptr) < 0) {
        *error = QStringLiteral("the clip's streams cannot be read");
        return false;
    }
    for (unsigned i = 0; i < m_format->nb_streams; ++i) {
        if (m_format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            m_facts.hasAudio = true;
    }
    m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    m_facts.hasVideo = m_stream >= 0;
    if (!m_facts.hasVideo && !m_facts.hasAudio) {
        *error = QStringLiteral("the clip has neither video nor audio");
        return false;
    }
    if (m_facts.hasVideo) {
        const AVCodecParameters* par = m_format->streams[m_stream]->codecpar;
        if (!IsClipFrameSize(par->width, par->height)) {
            *error = QStringLiteral("frame size %1 x %2 is outside 1..%3")
                         .arg(par->width)
                         .arg(par->height)
                         .arg(kMaxClipDimension);
            return false;
        }
    }
    return true;
}

void ClipFrameReader::ReadFacts()
{
    m_facts.durationHns = ContainerDurationHns();
    if (!m_facts.hasVideo)
        return;
    const AVStream* stream = m_format->streams[m_stream];
    const AVCodecParameters* par = stream->codecpar;
    m_facts.width = par->width;
    m_facts.height = par->height;
    m_facts.framesPerSecond
        = ChooseFrameRate(ToRatio(stream->avg_frame_rate), ToRatio(stream->r_frame_rate));
    m_facts.customFrameRate = CustomFrameRate(m_format, stream);
    m_facts.interlaced = par->field_order != AV_FIELD_PROGRESSIVE;
    const AVRational sar = stream->sample_aspect_ratio.num > 0 ? stream->sample_aspect_ratio
                                                               : par->sample_aspect_ratio;
    m_facts.displayRect = DisplayRect(par->width, par->height, ToRatio(sar));
    m_startPts = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    m_decodeOrderTimes = std::strcmp(m_format->iformat->name, "avi") == 0;
    const AVRational frame = av_inv_q(av_d2q(m_facts.framesPerSecond, 100000));
    m_frameTicks = std::max<int64_t>(1, av_rescale_q(1, frame, stream->time_base));
}

int64_t ClipFrameReader::ContainerDurationHns() const
{
    // A duration guessed from the bit rate is no duration: an interrupted
    // recording gets one from its header's placeholders. One too long to
    // count is unknown too: the tail scan measures the clip instead.
    if (m_format->duration == AV_NOPTS_VALUE
        || m_format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE)
        return 0;
    return DeclaredDurationHns(m_format->duration);
}

int64_t ClipFrameReader::ScanTailDurationHns(int64_t from)
{
    const int64_t size = avio_size(m_format->pb);
    if (size <= 0)
        return 0;
    m_lengthScanned = true;
    const int64_t start = std::max<int64_t>(0, size - kTailScanBytes);
    if (m_decodeOrderTimes) {
        // AVI times are packet counts: read from the start, which also gives
        // the demuxer the index that the killed writer never wrote (a byte
        // seek into the middle would number the packets from the wrong count
        // and spoil that index), or on from a packet that index holds.
        if (from == INT64_MIN || av_seek_frame(m_format, m_stream, from, AVSEEK_FLAG_BACKWARD) < 0)
            SeekToStart(false);
    } else if (av_seek_frame(m_format, -1, start, AVSEEK_FLAG_BYTE) < 0) {
        avio_seek(m_format->pb, start, SEEK_SET);
        avformat_flush(m_format);
    }
    const AVRational base = m_format->streams[m_stream]->time_base;
    int64_t end = AV_NOPTS_VALUE;
    for (int64_t packets = 0; packets < kMaxScanPackets && av_read_frame(m_format, m_packet) >= 0;
         ++packets) {
        if (m_packet->stream_index == m_stream) {
            const int64_t t = m_packet->pts != AV_NOPTS_VALUE ? m_packet->pts : m_packet->dts;
            if (t != AV_NOPTS_VALUE)
                end = std::max(end == AV_NOPTS_VALUE ? t : end,
                    t + (m_packet->duration > 0 ? m_packet->duration : m_frameTicks));
        }
        av_packet_unref(m_packet);
    }
    SeekToStart(false);
    if (end == AV_NOPTS_VALUE || end <= m_startPts)
        return 0;
    return av_rescale_q(end - m_startPts, base, kHns);
}

int64_t ClipFrameReader::RefreshDuration()
{
    if (!m_format || !m_facts.hasVideo || !m_lengthScanned)
        return m_facts.durationHns;
    const AVRational base = m_format->streams[m_stream]->time_base;
    const int64_t last = m_startPts + av_rescale_q(m_facts.durationHns, kHns, base) - m_frameTicks;
    m_facts.durationHns
        = std::max(m_facts.durationHns, ScanTailDurationHns(std::max(last, m_startPts)));
    return m_facts.durationHns;
}

bool ClipFrameReader::OpenDecoder(RecursiveMutex& codecLock)
{
    const AVStream* stream = m_format->streams[m_stream];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec)
        return false;
    RecursiveMutexGuard lock(codecLock);
    m_decoder = avcodec_alloc_context3(codec);
    if (!m_decoder || avcodec_parameters_to_context(m_decoder, stream->codecpar) < 0)
        return false;
    m_decoder->pkt_timebase = stream->time_base;
    m_decoder->thread_count = 1;
    return avcodec_open2(m_decoder, codec, nullptr) >= 0;
}

HRESULT ClipFrameReader::Open(const QString& path, RecursiveMutex& codecLock, QString* error)
{
    Close(codecLock);
    m_facts = {};
    m_packet = av_packet_alloc();
    m_held = av_frame_alloc();
    m_next = av_frame_alloc();
    m_first = av_frame_alloc();
    if (!m_packet || !m_held || !m_next || !m_first) {
        *error = QStringLiteral("out of memory");
        Close(codecLock);
        return E_OUTOFMEMORY;
    }
    if (!OpenFile(path)) {
        const int failure = errno != 0 ? errno : EINVAL;
        *error = QStringLiteral("cannot open the file (%1)")
                     .arg(QString::fromLocal8Bit(std::strerror(failure)));
        Close(codecLock);
        return TopBitError(Win32ErrorFromErrno(failure));
    }
    if (!ProbeStreams(path, error)) {
        Close(codecLock);
        return E_FAIL;
    }
    ReadFacts();
    if (m_facts.hasVideo) {
        m_facts.canDecode = OpenDecoder(codecLock);
        if (m_facts.canDecode) {
            FindFirstPicture();
        } else {
            RecursiveMutexGuard lock(codecLock);
            avcodec_free_context(&m_decoder);
        }
    }
    if (m_facts.hasVideo && m_facts.durationHns <= 0)
        m_facts.durationHns = ScanTailDurationHns();
    return S_OK;
}

void ClipFrameReader::Close(RecursiveMutex& codecLock)
{
    if (m_decoder) {
        RecursiveMutexGuard lock(codecLock);
        avcodec_free_context(&m_decoder);
    }
    if (m_format)
        avformat_close_input(&m_format);
    if (m_io) {
        av_freep(&m_io->buffer);
        avio_context_free(&m_io);
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_filePosition = 0;
    av_packet_free(&m_packet);
    av_frame_free(&m_held);
    av_frame_free(&m_next);
    av_frame_free(&m_first);
    sws_freeContext(m_converter);
    m_converter = nullptr;
    m_stream = -1;
    m_draining = false;
    m_waitForKey = false;
    m_keysMarked = false;
    m_lengthScanned = false;
}

bool ClipFrameReader::SeekToStart(bool byBytes)
{
    ResetSeekState();
    if (!byBytes && av_seek_frame(m_format, m_stream, m_startPts, AVSEEK_FLAG_BACKWARD) >= 0)
        return true;
    // The last resort takes whatever the file starts with.
    m_waitForKey = false;
    // Byte positions before the first packet are moved up to it by libavformat.
    return av_seek_frame(m_format, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

bool ClipFrameReader::Seek(int64_t streamTime)
{
    ResetSeekState();
    if (av_seek_frame(m_format, m_stream, streamTime, AVSEEK_FLAG_BACKWARD) >= 0)
        return true;
    return SeekToStart(false);
}

void ClipFrameReader::ResetSeekState()
{
    m_draining = false;
    m_firstDts = AV_NOPTS_VALUE;
    m_picturesSinceSeek = 0;
    m_waitForKey = true;
    if (m_decoder)
        avcodec_flush_buffers(m_decoder);
}

void ClipFrameReader::FindFirstPicture()
{
    // Straight after probing the demuxer still reads from the start, and
    // takes what is there: whether the container marks key frames is not
    // known yet.
    ResetSeekState();
    m_waitForKey = false;
    if (NextPicture(m_next)) {
        m_startPts = PictureTime(m_next, nullptr);
        av_frame_move_ref(m_first, m_next);
    }
    av_frame_unref(m_next);
    ResetSeekState();
}

bool ClipFrameReader::NextPicture(AVFrame* frame)
{
    for (;;) {
        const int received = avcodec_receive_frame(m_decoder, frame);
        if (received >= 0)
            return true;
        if (received != AVERROR(EAGAIN) || m_draining)
            return false;
        const int read = av_read_frame(m_format, m_packet);
        if (read < 0) {
            // The end (or a damaged tail): take what the decoder still holds.
            m_draining = true;
            avcodec_send_packet(m_decoder, nullptr);
            continue;
        }
        if (m_packet->stream_index == m_stream && !TakeAfterSeek(m_packet)) {
            av_packet_unref(m_packet);
            continue;
        }
        if (m_packet->stream_index == m_stream) {
            if (m_firstDts == AV_NOPTS_VALUE)
                m_firstDts = m_packet->dts != AV_NOPTS_VALUE ? m_packet->dts : m_packet->pts;
            avcodec_send_packet(m_decoder, m_packet);
        }
        av_packet_unref(m_packet);
    }
}

bool ClipFrameReader::TakeAfterSeek(const AVPacket* packet)
{
    if (packet->flags & AV_PKT_FLAG_KEY) {
        m_keysMarked = true;
        m_waitForKey = false;
    }
    return !(m_waitForKey && m_keysMarked);
}

int64_t ClipFrameReader::PictureTime(const AVFrame* frame, const FrameSpan* previous) const
{
    // AVI stores no presentation times: reordered pictures would get the
    // times of later packets. Its pictures follow each other at the frame rate
    // from the key frame the seek found.
    if (m_decodeOrderTimes && frame->pts == AV_NOPTS_VALUE && m_decoder->has_b_frames > 0
        && m_firstDts != AV_NOPTS_VALUE)
        return m_firstDts + m_picturesSinceSeek * m_frameTicks;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
        return frame->best_effort_timestamp;
    return previous ? previous->pts + previous->duration : m_startPts;
}

int64_t ClipFrameReader::PictureDuration(const AVFrame* frame) const
{
    return frame->pkt_duration > 0 ? frame->pkt_duration : m_frameTicks;
}

HRESULT ClipFrameReader::ReadFrameAtTime(int64_t timeHns, uint8_t* destination, bool bottomUp)
{
    if (!m_decoder || !destination)
        return E_FAIL;
    const AVRational base = m_format->streams[m_stream]->time_base;
    // Time 0 is the first picture, so a time before it gives that picture.
    const int64_t target
        = m_startPts + StreamTicksAt(std::clamp<int64_t>(timeHns, 0, kLatestHns), base);
    // Time 0 is the picture decoded while opening, unless it is damaged.
    if (m_first && m_first->buf[0]) {
        if (target == m_startPts && !(m_first->flags & AV_FRAME_FLAG_CORRUPT)
            && !m_first->decode_error_flags)
            return Convert(m_first, destination, bottomUp);
        av_frame_unref(m_first);
    }
    // Seeks in streams without an index (MPEG-PS/TS) may land after the time;
    // then seek again, further back each time, and in the end from the start.
    const int64_t second = std::max<int64_t>(1, av_rescale_q(1, AVRational {1, 1}, base));
    int64_t back = 0;
    for (int attempt = 0; attempt < kMaxSeekAttempts; ++attempt) {
        const int64_t seekTo = target - back;
        const bool fromStart = seekTo <= m_startPts;
        if (!(fromStart ? SeekToStart(attempt + 1 == kMaxSeekAttempts) : Seek(seekTo)))
            return E_FAIL;
        HRESULT result = E_FAIL;
        if (DecodeTo(target, destination, bottomUp, &result))
            return result;
        if (fromStart && back > 0 && attempt + 2 < kMaxSeekAttempts)
            attempt = kMaxSeekAttempts - 2; // one try from byte 0 is left
        back = std::min(back == 0 ? second : back * 2, target - m_startPts + 1);
    }
    return E_FAIL;
}

bool ClipFrameReader::DecodeTo(int64_t target, uint8_t* destination, bool bottomUp, HRESULT* result)
{
    bool holding = false;
    FrameSpan held;
    bool heldCorrupt = false;
    const auto answer = [&] {
        *result = heldCorrupt ? E_FAIL : Convert(m_held, destination, bottomUp);
        return true;
    };
    for (;;) {
        if (!NextPicture(m_next)) {
            // The end: the last picture holds the time only up to its end.
            if (!holding)
                return false; // nothing after the seek point: it landed too late
            const FrameSpan last[] = {held};
            if (FrameForTime(last, target) != 0) {
                *result = E_FAIL;
                return true;
            }
            return answer();
        }
        const FrameSpan span {
            PictureTime(m_next, holding ? &held : nullptr), PictureDuration(m_next)};
        ++m_picturesSinceSeek;
        if (!holding && span.pts > target)
            return false; // landed after the time
        if (holding) {
            if (span.pts <= held.pts)
                continue; // a leading picture of an open group after the seek
            const FrameSpan pair[] = {held, span};
            if (FrameForTime(pair, target) == 0)
                return answer();
        }
        av_frame_unref(m_held);
        av_frame_move_ref(m_held, m_next);
        held = span;
        heldCorrupt
            = (m_held->flags & AV_FRAME_FLAG_CORRUPT) != 0 || m_held->decode_error_flags != 0;
        holding = true;
        // Its own duration already ends before the time of the next picture.
        if (target < held.pts + held.duration)
            return answer();
    }
}

HRESULT ClipFrameReader::Convert(const AVFrame* frame, uint8_t* destination, bool bottomUp)
{
    if (frame->width != m_facts.width || frame->height != m_facts.height
        || frame->format == AV_PIX_FMT_NONE)
        return E_FAIL;
    return ConvertToBgra(&m_converter, frame, destination, bottomUp, m_outputWidth, m_outputHeight);
}

void ClipFrameReader::SetOutputSize(int width, int height)
{
    m_outputWidth = width;
    m_outputHeight = height;
}

HRESULT ConvertToBgra(SwsContext** converter, const AVFrame* picture, uint8_t* destination,
    bool bottomUp, int outputWidth, int outputHeight)
{
    const int inW = picture->width;
    const int inH = picture->height;
    const bool resized = outputWidth > 0 && outputHeight > 0;
    const int w = resized ? outputWidth : inW;
    const int h = resized ? outputHeight : inH;
    // Smaller pictures are averaged, so no detail aliases into them.
    const int flags
        = w < inW || h < inH ? SWS_AREA | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND : SWS_BICUBIC;
    *converter = sws_getCachedContext(*converter, inW, inH, AVPixelFormat(picture->format), w, h,
        AV_PIX_FMT_BGRA, flags, nullptr, nullptr, nullptr);
    if (!*converter)
        return E_FAIL;
    return zk::ScaleToPacked32(*converter, picture->data, picture->linesize, inH, destination, w, h, bottomUp) == h
        ? S_OK
        : E_FAIL;
}

namespace {

// Studio levels (luma 16-235, chroma 16-240 about 128) to JPEG levels:
// clamp((v * multiplier + offset) >> 10), rounded to the nearest level.
struct LevelMap {
    int multiplier;
    int offset;
};
constexpr LevelMap kLumaLevels {1192, -18560}; // (v - 16) * 255 / 219
constexpr LevelMap kChromaLevels {1166, -17664}; // 128 + (v - 128) * 255 / 224

// The same map in 16 bits: v * multiplier = v * 1024 + v * rest, so the
// level is v + ((v * rest + offset) >> 10). For both maps v * rest + offset
// lies inside a signed 16-bit value for every byte v, so the product may
// wrap in 16 bits and the sum still comes out right: every byte maps to
// exactly the level of the 32-bit form.
static_assert(255 * (kLumaLevels.multiplier - 1024) + kLumaLevels.offset <= 32767
    && kLumaLevels.offset >= -32768);
static_assert(255 * (kChromaLevels.multiplier - 1024) + kChromaLevels.offset <= 32767
    && kChromaLevels.offset >= -32768);

uint8_t MapLevel(uint8_t v, const LevelMap& levels)
{
    const int level = (int(v) * levels.multiplier + levels.offset) >> 10;
    return uint8_t(std::clamp(level, 0, 255));
}

void MapRow(const uint8_t* row, int width, uint8_t* out, const LevelMap& levels)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i rest = _mm_set1_epi16(int16_t(levels.multiplier - 1024));
    const __m128i offset = _mm_set1_epi16(int16_t(levels.offset));
    const auto map8 = [&](__m128i v) {
        const __m128i part = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(v, rest), offset), 10);
        return _mm_add_epi16(v, part);
    };
    for (; x + 16 <= width; x += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i low = map8(_mm_unpacklo_epi8(v, zero));
        const __m128i high = map8(_mm_unpackhi_epi8(v, zero));
        // Signed to unsigned saturation is the clamp to 0-255.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(low, high));
    }
#endif
    for (; x < width; ++x)
        out[x] = MapLevel(row[x], levels);
}

// Copies a plane row by row, mapped by `levels` unless it is null.
void CopyPlane(const uint8_t* source, int sourceStride, int width, int height, uint8_t* out,
    const LevelMap* levels)
{
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = source + ptrdiff_t(y) * sourceStride;
        if (levels)
            MapRow(row, width, out, *levels);
        else
            std::memcpy(out, row, size_t(width));
        out += width;
    }
}

} // namespace

HRESULT CopyYuv420AtJpegLevels(const AVFrame* picture, uint8_t* destination)
{
    const bool studio = picture->format == AV_PIX_FMT_YUV420P;
    if (!destination || (!studio && picture->format != AV_PIX_FMT_YUVJ420P) || picture->width <= 0
        || picture->height <= 0)
        return E_FAIL;
    const int w = picture->width;
    const int h = picture->height;
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    CopyPlane(picture->data[0], picture->linesize[0], w, h, destination, studio ? &kLumaLevels : nullptr);
    uint8_t* cb = destination + size_t(w) * size_t(h);
    uint8_t* cr = cb + size_t(cw) * size_t(ch);
    CopyPlane(picture->data[1], picture->linesize[1], cw, ch, cb, studio ? &kChromaLevels : nullptr);
    CopyPlane(picture->data[2], picture->linesize[2], cw, ch, cr, studio ? &kChromaLevels : nullptr);
    return S_OK;
}

} // namespace zk::clip
