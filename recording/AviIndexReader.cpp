/*
 * Opens an AVI through libavformat, turns its index into a table with one slot per sample, and
 * decodes single pictures from it on request. Open fills the table and prepares the decoder;
 * ReadFrame maps the wanted frame to a sample that holds a picture, then either reuses the last
 * picture, decodes onward or restarts at a key frame. The position shared between reads is
 * m_nextOut, and a failure that loses it sets it to -1 so that the next read seeks again. Sample
 * numbers serve as time stamps throughout, for the index, for seeking and for packets.
 */
#include "recording/AviIndexReader.h"

#include "recording/ClipFrameReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <QFile>

#include <algorithm>

namespace zk::recording {

namespace {
// At this limit a BGRA picture takes 8192 * 8192 * 4 = 268435456 bytes, which still fits a 32-bit
// int.
constexpr int kMaxDimension = 8192;
// Every sample takes at least a chunk header in the movie list and an entry
// in the index: an index that counts more samples than the file could hold
// is damaged.
constexpr int64_t kMinSampleBytes = 8 + 16;
}

// A destructor can't be handed a lock, so it takes the one CodecMutex() returns.
AviIndexReader::~AviIndexReader()
{
    Close(CodecMutex());
}

// Closes any earlier clip first, so one object can open several in turn. Once the file is open,
// each failure goes through Close, which leaves no half-open state behind.
HRESULT AviIndexReader::Open(const QString& path, RecursiveMutex& codecLock)
{
    Close(codecLock);
    const QByteArray file = QFile::encodeName(path);
    if (avformat_open_input(&m_format, file.constData(), av_find_input_format("avi"), nullptr) < 0)
        return E_FAIL;
    m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    // Only the first five streams are searched for audio.
    for (unsigned i = 0; i < m_format->nb_streams && i < 5; ++i) {
        if (m_format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            m_hasAudio = true;
    }
    if (m_stream < 0) {
        Close(codecLock);
        return E_FAIL;
    }
    AVStream* st = m_format->streams[m_stream];
    const AVCodecParameters* par = st->codecpar;
    const int entries = avformat_index_get_entries_count(st);
    if (entries <= 0 || par->width <= 0 || par->width > kMaxDimension || par->height <= 0
        || par->height > kMaxDimension) {
        Close(codecLock);
        return E_FAIL;
    }
    if (!ReadSamples(st, entries)) {
        Close(codecLock);
        return E_FAIL;
    }
    m_width = par->width;
    m_height = par->height;
    // The time base is the length of one sample, so its inverse is the frame rate: 1/25 gives 25.
    m_framesPerSecond = st->time_base.num > 0 ? double(st->time_base.den) / st->time_base.num : 0;
    if (!(m_framesPerSecond > 0)) {
        Close(codecLock);
        return E_FAIL;
    }
    // In units of 100 ns: 250 samples at 25 per second give 10 s, or 100000000.
    m_durationHns = int64_t(double(m_samples.size()) / m_framesPerSecond * 1e7);

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    {
        RecursiveMutexGuard lock(codecLock);
        m_decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (m_decoder && avcodec_parameters_to_context(m_decoder, par) >= 0) {
            m_decoder->thread_count = 1;
            if (avcodec_open2(m_decoder, codec, nullptr) < 0)
                avcodec_free_context(&m_decoder);
        } else {
            avcodec_free_context(&m_decoder);
        }
    }
    m_frame = av_frame_alloc();
    m_shown = av_frame_alloc();
    m_packet = av_packet_alloc();
    if (!m_decoder || !m_frame || !m_shown || !m_packet) {
        Close(codecLock);
        return E_FAIL;
    }
    m_nextOut = -1;
    return S_OK;
}

// Index entries by sample: their time stamps are the sample numbers. Empty
// chunks (frames the writer had no picture for) get no entry but still count
// as time, so the clip runs to the last entry's sample.
bool AviIndexReader::ReadSamples(AVStream* st, int entries)
{
    // The first pass finds the highest sample number, which sizes the table; the second fills it.
    int64_t last = -1;
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e && e->timestamp >= 0 && e->size > 0)
            last = std::max(last, e->timestamp);
    }
    // A file of 2400 bytes has room for 100 samples, so a last sample of 100 or more is refused
    // before the table is allocated. An unknown file size counts as 0 and refuses the clip too.
    if (last < 0 || last >= std::max<int64_t>(avio_size(m_format->pb), 0) / kMinSampleBytes)
        return false;
    // Slots that no entry fills keep size 0, which marks them as empty for the picture searches.
    m_samples.assign(size_t(last + 1), {});
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e && e->timestamp >= 0 && e->timestamp <= last && e->size > 0)
            m_samples[size_t(e->timestamp)] = {e->size, (e->flags & AVINDEX_KEYFRAME) != 0};
    }
    return true;
}

// Can run after a partly finished Open or a second time, since the pointers are null when nothing
// is held. Only freeing the decoder needs the codec lock.
void AviIndexReader::Close(RecursiveMutex& codecLock)
{
    if (m_decoder) {
        RecursiveMutexGuard lock(codecLock);
        avcodec_free_context(&m_decoder);
    }
    av_frame_free(&m_frame);
    av_frame_free(&m_shown);
    av_packet_free(&m_packet);
    if (m_converter) {
        sws_freeContext(m_converter);
        m_converter = nullptr;
    }
    if (m_format)
        avformat_close_input(&m_format);
    m_stream = -1;
    m_samples.clear();
    m_hasAudio = false;
    m_nextOut = -1;
    m_shownSample = -1;
    m_draining = false;
}

// Needs n within the table. Empty samples at the start have no picture before them, so they take
// the first one after: with sizes 0, 0, 500, 0, both frame 0 and frame 3 give sample 2.
int32_t AviIndexReader::PictureSample(int32_t n) const
{
    for (int32_t s = n; s >= 0; --s) {
        if (m_samples[size_t(s)].size > 0)
            return s;
    }
    for (int32_t s = n + 1; s < FrameCount(); ++s) {
        if (m_samples[size_t(s)].size > 0)
            return s;
    }
    return n;
}

int32_t AviIndexReader::NextPicture(int32_t n) const
{
    // A negative n starts the search at sample 0.
    for (int32_t s = std::max(n + 1, 0); s < FrameCount(); ++s) {
        if (m_samples[size_t(s)].size > 0)
            return s;
    }
    return -1;
}

int32_t AviIndexReader::PreviousPicture(int32_t n) const
{
    if (n <= 0 || m_samples.empty())
        return -1;
    // The search starts below the picture that n shows, not below n itself. With pictures at 2 and
    // 5, frame 7 shows 5, so the answer is 2.
    for (int32_t s = PictureSample(std::min(n, FrameCount() - 1)) - 1; s >= 0; --s) {
        if (m_samples[size_t(s)].size > 0)
            return s;
    }
    return -1;
}

// Flushing drops pictures held from the old position and ends draining, after which the decoder
// accepts packets again. m_nextOut is set only once the seek succeeds, so a failed seek makes the
// next read restart.
bool AviIndexReader::Restart(int32_t key)
{
    avcodec_flush_buffers(m_decoder);
    av_frame_unref(m_shown);
    m_shownSample = -1;
    m_draining = false;
    m_sentSample = -1;
    m_nextOut = -1;
    if (av_seek_frame(m_format, m_stream, key, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    m_nextOut = key;
    return true;
}

// Packets of other streams are dropped. The packet returned stays in m_packet until the next call.
int AviIndexReader::ReadVideoPacket()
{
    for (;;) {
        av_packet_unref(m_packet);
        const int result = av_read_frame(m_format, m_packet);
        if (result == AVERROR_EOF)
            return 0;
        if (result < 0)
            return -1;
        if (m_packet->stream_index == m_stream)
            return 1;
    }
}

HRESULT AviIndexReader::ReadFrame(int32_t n, uint8_t* destination, bool bottomUp)
{
    if (!m_format || !destination || n < 0 || n >= FrameCount())
        return E_FAIL;
    // An empty sample shows the picture before it.
    n = PictureSample(n);
    // An unreferenced frame has format -1, so this also tells whether m_shown holds a picture.
    if (n == m_shownSample && m_shown->format >= 0)
        return Convert(m_shown, destination, bottomUp);
    // A read that does not follow the last one starts at the nearest key
    // frame at or before n that holds a picture; one a little ahead decodes
    // on to it.
    int32_t key = n;
    // Stops at sample 0 even when that is not marked as a key frame.
    while (key > 0 && !(m_samples[size_t(key)].key && m_samples[size_t(key)].size > 0))
        --key;
    // Restarts when the position is lost, when n lies behind it, or when a key frame lies ahead of
    // it. With m_nextOut 11, frame 14 with its key at 10 decodes on through 11 to 14, while frame
    // 40 with its key at 30 seeks and skips 11 to 29.
    if ((m_nextOut < 0 || n < m_nextOut || key > m_nextOut) && !Restart(key))
        return E_FAIL;
    for (;;) {
        const int received = avcodec_receive_frame(m_decoder, m_frame);
        if (received >= 0) {
            av_frame_unref(m_shown);
            av_frame_move_ref(m_shown, m_frame);
            // A decoder that holds nothing back gives the picture of the
            // packet just sent: a sample that gave none is never taken for
            // the next one's.
            int32_t out = m_nextOut;
            // If packet 7 gave no picture, the one from packet 8 is numbered 8, although m_nextOut
            // still says 7.
            if (m_decoder->has_b_frames == 0 && m_sentSample >= 0)
                out = m_sentSample;
            m_nextOut = out + 1;
            m_shownSample = out;
            if (out == n)
                return Convert(m_shown, destination, bottomUp);
            // The decoder went past n without giving its picture, so no later output can be the
            // one asked for.
            if (out > n)
                return E_FAIL;
            continue;
        }
        // EAGAIN means the decoder wants another packet; while draining there is none left to
        // give, so any failure ends the read.
        if (received != AVERROR(EAGAIN) || m_draining) {
            m_nextOut = -1;
            return E_FAIL;
        }
        const int read = ReadVideoPacket();
        if (read < 0) {
            m_nextOut = -1;
            return E_FAIL;
        }
        if (read == 0) {
            // A null packet tells the decoder that the input is over, and the loop then collects
            // the pictures it still holds back.
            m_draining = true;
            avcodec_send_packet(m_decoder, nullptr);
            continue;
        }
        if (m_packet->size == 0) {
            // An empty sample shows the picture before it (when the decoder
            // holds none back); in preroll it is skipped.
            if (m_decoder->has_b_frames == 0 && m_shown->format >= 0) {
                const int32_t out = m_packet->dts == AV_NOPTS_VALUE ? m_nextOut : int32_t(m_packet->dts);
                m_nextOut = out + 1;
                if (out == n)
                    return Convert(m_shown, destination, bottomUp);
            }
            continue;
        }
        ++m_decodeCalls;
        // Without a time stamp the sample is unknown, and the picture's number comes from
        // m_nextOut instead.
        m_sentSample = m_packet->dts == AV_NOPTS_VALUE ? -1 : int32_t(m_packet->dts);
        if (avcodec_send_packet(m_decoder, m_packet) < 0) {
            m_nextOut = -1;
            return E_FAIL;
        }
    }
}

HRESULT AviIndexReader::Convert(const AVFrame* picture, uint8_t* destination, bool bottomUp)
{
    // The caller sized the destination from Width and Height, so a picture of another size must
    // not be written. Damaged pictures are refused here too, before the destination is touched.
    if (picture->width != m_width || picture->height != m_height
        || (picture->flags & AV_FRAME_FLAG_CORRUPT) || picture->decode_error_flags)
        return E_FAIL;
    return zk::clip::ConvertToBgra(&m_converter, picture, destination, bottomUp);
}

} // namespace zk::recording
