/*
 * Opens an ASF stream from a URL or a caller's byte source, decodes it with libavcodec and hands
 * pictures and PCM to a callback. The owner's methods just set flags in a shared State and signal
 * its condition variable; the work happens in Run, on the thread that Launch starts. Run opens the
 * input, reports the result, then sleeps until a start, stop or close request and goes through
 * OpenDecoders and Play for the one playback an object gives. Two mutexes split the shared state:
 * one covers commands and outputs, the other covers the interrupt check that libavformat makes
 * while it waits.
 */
#include "platform/media/WmReader.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cctype>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zk::wm {

namespace {

constexpr int kIoBufferBytes = 32 * 1024;
// The PCM one decoded audio frame may give at most (bytes); larger frames
// are cut (no WMA frame comes near it).
constexpr int kMaxPcmSamplesPerFrame = 1 << 16;

struct FormatCloser {
    void operator()(AVFormatContext* context) const
    {
        // The custom I/O context has to be fetched first: avformat_close_input frees the format
        // context and leaves a caller-supplied pb alone. The buffer is freed through io->buffer
        // because libavformat may have replaced the one it was given.
        AVIOContext* io = (context && (context->flags & AVFMT_FLAG_CUSTOM_IO)) ? context->pb : nullptr;
        avformat_close_input(&context);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct SwrFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

// Compares without regard to case, but only `text` is lowered, so `prefix` must be given in lower
// case.
bool StartsWith(const std::string& text, const char* prefix)
{
    const size_t n = std::char_traits<char>::length(prefix);
    if (text.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

} // namespace

std::vector<WmUrlAttempt> WmUrlAttempts(const std::string& url)
{
    const size_t colon = url.find("://");
    const std::string rest = colon == std::string::npos ? url : url.substr(colon + 3);
    if (StartsWith(url, "http://"))
        return {{"mmsh://" + rest}, {std::string()}};
    if (StartsWith(url, "mms://"))
        return {{"mmsh://" + rest}, {"mmst://" + rest}};
    return {{url}};
}

struct WmReader::State {
    explicit State(WmReaderOptions o)
        : options(std::move(o))
    {
    }

    WmReaderOptions options;
    // The callback, url, byUrl and opener are written before the thread starts and only read by it
    // afterwards, so they need no lock.
    std::shared_ptr<WmReaderCallback> callback;
    std::string url;
    bool byUrl = false;
    WmSourceOpener opener;

    // Guards the commands, the outputs and the selection.
    mutable std::mutex mutex;
    std::condition_variable_any cv;
    // Requests stay set until Run consumes them, so a Start made while the stream is still opening
    // is not lost. closeRequested is never cleared.
    bool startRequested = false;
    bool stopRequested = false;
    bool closeRequested = false;
    bool deselectAudio = false;
    std::vector<WmOutput> outputs;

    // Interrupts libavformat's waits. Set under interruptMutex, so that once
    // it is set the owner's `interrupted` is never called again.
    std::mutex interruptMutex;
    // Never cleared once set, so each later interrupt check answers true as well.
    bool abort = false;
    // The deadline counts only while this is true; playback is not bounded by it.
    std::atomic<bool> opening {false};
    uint64_t openDeadlineMs = 0;

    // Keeps the byte source alive for the demuxer, whose I/O context holds only a raw pointer to
    // it.
    std::shared_ptr<WmByteSource> source;
    std::thread thread;
    std::atomic<bool> ended {false};

    // Runs `options.interrupted` with interruptMutex held. That function must therefore not call
    // Stop or Close, since both take the same mutex in Abort; in turn, Abort waits until a running
    // call has returned.
    bool Interrupted()
    {
        std::lock_guard lock(interruptMutex);
        if (abort)
            return true;
        if (options.interrupted && options.interrupted())
            return true;
        return opening.load() && options.clock->NowMs() >= openDeadlineMs;
    }
    void Abort()
    {
        std::lock_guard lock(interruptMutex);
        abort = true;
    }
    bool Leaving()
    {
        std::lock_guard lock(mutex);
        return stopRequested || closeRequested;
    }
};

namespace {

using State = WmReader::State;

int InterruptCallback(void* opaque)
{
    return static_cast<State*>(opaque)->Interrupted() ? 1 : 0;
}

int ReadPacket(void* opaque, uint8_t* buffer, int size)
{
    auto* source = static_cast<WmByteSource*>(opaque);
    uint32_t read = 0;
    const HRESULT hr = source->Read(buffer, uint32_t(std::max(size, 0)), read);
    if (FAILED(hr))
        return AVERROR(EIO);
    // libavformat expects AVERROR_EOF at the end rather than a count of 0, which is how the source
    // reports it.
    if (read == 0)
        return AVERROR_EOF;
    return int(std::min<uint32_t>(read, uint32_t(size)));
}

int64_t SeekPacket(void* opaque, int64_t offset, int whence)
{
    auto* source = static_cast<WmByteSource*>(opaque);
    // A size query is answered with -1, meaning the size is not known. It must be caught before
    // the origin is worked out, as it is a request and not a position.
    if (whence & AVSEEK_SIZE)
        return -1;
    // AVSEEK_FORCE is a flag on top of the origin and is masked out before comparing; whatever is
    // neither SEEK_SET nor SEEK_CUR counts from the end.
    const int origin = (whence & ~AVSEEK_FORCE) == SEEK_SET ? 0
        : (whence & ~AVSEEK_FORCE) == SEEK_CUR              ? 1
                                                            : 2;
    uint64_t position = 0;
    if (FAILED(source->Seek(offset, origin, position)))
        return AVERROR(EIO);
    return int64_t(position);
}

// One opened stream: the demuxer, and the decoders once started.
struct Demuxer {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::vector<std::unique_ptr<AVCodecContext, CodecCloser>> decoders;
    std::vector<std::unique_ptr<SwrContext, SwrFree>> resamplers;
};

// Opens one input into `d.format`, over `source` if given and over `url` otherwise. With a source
// the format is fixed to "asf" up front; with a URL libavformat finds it out, and the name is
// checked afterwards.
HRESULT OpenFormat(State& s, Demuxer& d, const std::string& url,
    const std::shared_ptr<WmByteSource>& source)
{
    AVFormatContext* context = avformat_alloc_context();
    if (!context)
        return E_OUTOFMEMORY;
    context->interrupt_callback = {InterruptCallback, &s};
    const AVInputFormat* format = nullptr;
    if (source) {
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
        AVIOContext* io = buffer ? avio_alloc_context(buffer, kIoBufferBytes, 0, source.get(),
                                       ReadPacket, nullptr, SeekPacket)
                                 : nullptr;
        if (!io) {
            av_free(buffer);
            avformat_free_context(context);
            return E_OUTOFMEMORY;
        }
        // With 0 here libavformat does not treat the input as seekable, even though SeekPacket is
        // installed.
        io->seekable = source->Seekable() ? AVIO_SEEKABLE_NORMAL : 0;
        context->pb = io;
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
        format = av_find_input_format("asf");
    }
    AVDictionary* options = nullptr;
    // The value is in microseconds, so a single network read or write may stall for 12 seconds.
    av_dict_set(&options, "rw_timeout", "12000000", 0);
    // Remembered here because a failed avformat_open_input sets `context` to null, and pb could no
    // longer be reached through it.
    AVIOContext* io = context->pb;
    const int result = avformat_open_input(&context, source ? nullptr : url.c_str(), format, &options);
    av_dict_free(&options);
    if (result < 0) {
        // avformat_open_input frees the context, never the caller's I/O.
        if (io && source) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        return E_FAIL;
    }
    // Ownership passes before the format check, so a stream refused below is still closed by
    // FormatCloser.
    d.format.reset(context);
    if (std::strcmp(context->iformat->name, "asf") != 0)
        return E_FAIL;
    return S_OK;
}

HRESULT OpenInput(State& s, Demuxer& d)
{
    if (!s.byUrl) {
        std::shared_ptr<WmByteSource> source;
        HRESULT hr = s.opener ? s.opener(source) : E_FAIL;
        if (FAILED(hr))
            return hr;
        if (!source)
            return E_FAIL;
        s.source = source;
        return OpenFormat(s, d, {}, source);
    }
    HRESULT hr = E_FAIL;
    // Tries the addresses in order until one opens. If all fail, the caller gets the error of the
    // last attempt actually made; an empty entry without an opener is skipped and leaves `hr` as
    // it was.
    for (const WmUrlAttempt& attempt : WmUrlAttempts(s.url)) {
        if (s.Interrupted())
            return hr;
        if (attempt.url.empty()) {
            if (!s.opener)
                continue;
            std::shared_ptr<WmByteSource> source;
            hr = s.opener(source);
            if (FAILED(hr) || !source) {
                hr = FAILED(hr) ? hr : E_FAIL;
                continue;
            }
            s.source = source;
            hr = OpenFormat(s, d, {}, source);
        } else {
            hr = OpenFormat(s, d, attempt.url, nullptr);
        }
        if (SUCCEEDED(hr))
            return hr;
        // A refused stream may still sit in `d.format`. It has to go before the next attempt
        // replaces `s.source`, which its I/O context may point to.
        d.format.reset();
    }
    return hr;
}

// Streams that are neither video nor audio get an entry too, of type Other. This keeps an output's
// number equal to its stream index, which is what Deliver passes to the callback.
std::vector<WmOutput> OutputsOf(const AVFormatContext& format)
{
    std::vector<WmOutput> outputs;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVCodecParameters& p = *format.streams[i]->codecpar;
        WmOutput output;
        if (p.codec_type == AVMEDIA_TYPE_VIDEO) {
            output.type = WmOutputType::Video;
            output.width = p.width;
            output.height = p.height;
        } else if (p.codec_type == AVMEDIA_TYPE_AUDIO) {
            output.type = WmOutputType::Audio;
            output.sampleRate = p.sample_rate;
            output.channels = p.ch_layout.nb_channels;
        }
        outputs.push_back(output);
    }
    return outputs;
}

// Fills `decoders` and `resamplers` by stream index. A stream that is unwanted, or whose decoder
// or resampler cannot be set up, keeps a null decoder and is marked discarded, so the others still
// play.
bool OpenDecoders(Demuxer& d, bool deselectAudio)
{
    AVFormatContext& format = *d.format;
    d.decoders.resize(format.nb_streams);
    d.resamplers.resize(format.nb_streams);
    bool any = false;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        AVStream* stream = format.streams[i];
        const AVCodecParameters& p = *stream->codecpar;
        const bool video = p.codec_type == AVMEDIA_TYPE_VIDEO;
        const bool audio = p.codec_type == AVMEDIA_TYPE_AUDIO;
        if ((!video && !audio) || (audio && deselectAudio)) {
            stream->discard = AVDISCARD_ALL;
            continue;
        }
        const AVCodec* codec = avcodec_find_decoder(p.codec_id);
        std::unique_ptr<AVCodecContext, CodecCloser> context(
            codec ? avcodec_alloc_context3(codec) : nullptr);
        if (!context || avcodec_parameters_to_context(context.get(), &p) < 0) {
            stream->discard = AVDISCARD_ALL;
            continue;
        }
        // A single thread keeps the decoding on the reader thread.
        context->thread_count = 1;
        if (avcodec_open2(context.get(), codec, nullptr) < 0) {
            stream->discard = AVDISCARD_ALL;
            continue;
        }
        if (audio) {
            SwrContext* swr = nullptr;
            AVChannelLayout layout;
            // Output keeps the channel count and sample rate of the input; just the sample format
            // changes, to interleaved 16-bit, with the channels in the default order for that
            // count.
            av_channel_layout_default(&layout, context->ch_layout.nb_channels);
            if (swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, context->sample_rate,
                    &context->ch_layout, context->sample_fmt, context->sample_rate, 0, nullptr)
                    < 0
                || swr_init(swr) < 0) {
                swr_free(&swr);
                stream->discard = AVDISCARD_ALL;
                continue;
            }
            d.resamplers[i].reset(swr);
        }
        d.decoders[i] = std::move(context);
        any = true;
    }
    return any;
}

// Hands one decoded frame to the callback. Both the picture and the PCM buffer are on loan: Play
// unreferences the frame after this returns, and `pcm` is overwritten by later audio frames, so a
// callback that keeps either must take its own reference or copy.
void Deliver(State& s, Demuxer& d, int index, AVFrame* frame, std::vector<uint8_t>& pcm)
{
    AVCodecContext& context = *d.decoders[size_t(index)];
    if (context.codec_type == AVMEDIA_TYPE_VIDEO) {
        s.callback->OnVideo(index, frame);
        return;
    }
    SwrContext* swr = d.resamplers[size_t(index)].get();
    const int channels = context.ch_layout.nb_channels;
    if (!swr || channels <= 0 || frame->nb_samples <= 0 || frame->nb_samples > kMaxPcmSamplesPerFrame)
        return;
    // The extra 256 samples leave room for any the resampler still holds. For 2048 stereo samples
    // the buffer is (2048 + 256) * 2 * 2 = 9216 bytes, and if 2048 come out, 8192 bytes are
    // delivered.
    const int capacity = frame->nb_samples + 256;
    pcm.resize(size_t(capacity) * size_t(channels) * 2);
    uint8_t* out[1] = {pcm.data()};
    const int samples = swr_convert(swr, out, capacity,
        const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (samples > 0)
        s.callback->OnAudio(index, pcm.data(), size_t(samples) * size_t(channels) * 2);
}

// Waits until `dueMs` on the clock or until the owner asks to stop. False
// when it should stop.
bool PaceUntil(State& s, uint64_t dueMs)
{
    std::unique_lock lock(s.mutex);
    while (!(s.stopRequested || s.closeRequested)) {
        const uint64_t now = s.options.clock->NowMs();
        if (now >= dueMs)
            return true;
        // Waits at most 100 ms at a time and then reads the clock again, so the due time is judged
        // by the clock and not by the length of the wait. The limit also keeps the value within 32
        // bits.
        s.options.clock->WaitFor(lock, s.cv, uint32_t(std::min<uint64_t>(dueMs - now, 100)),
            [&s] { return s.stopRequested || s.closeRequested; });
    }
    return false;
}

// Delivers samples until the end of the stream or a stop. True at the end
// of the stream.
bool Play(State& s, Demuxer& d)
{
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame)
        return true;
    std::vector<uint8_t> pcm;
    bool haveFirst = false;
    int64_t firstMs = 0;
    uint64_t startMs = 0;
    while (!s.Leaving()) {
        const int read = av_read_frame(d.format.get(), packet.get());
        // Any read failure counts as the end of the stream, unless a stop or close is pending, in
        // which case the interrupted read must not be reported as Eof.
        if (read < 0)
            return !s.Leaving();
        const int index = packet->stream_index;
        // Packets of streams without a decoder are dropped here, before they can affect the
        // pacing.
        if (index < 0 || size_t(index) >= d.decoders.size() || !d.decoders[size_t(index)]) {
            av_packet_unref(packet.get());
            continue;
        }
        if (s.options.pace) {
            const AVStream* stream = d.format->streams[index];
            const int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (ts != AV_NOPTS_VALUE) {
                const int64_t ms = av_rescale_q(ts, stream->time_base, {1, 1000});
                // The first timed packet ties stream time to the clock for all streams together.
                // If it has 3000 ms and arrives at clock 50000, a packet at 3500 ms is due at
                // 50500. Packets with neither pts nor dts are decoded without waiting.
                if (!haveFirst) {
                    haveFirst = true;
                    firstMs = ms;
                    startMs = s.options.clock->NowMs();
                }
                // A late sample goes at once; one before the first waits for
                // nothing.
                if (ms > firstMs && !PaceUntil(s, startMs + uint64_t(ms - firstMs))) {
                    av_packet_unref(packet.get());
                    break;
                }
            }
        }
        AVCodecContext* context = d.decoders[size_t(index)].get();
        if (avcodec_send_packet(context, packet.get()) >= 0) {
            // One packet may give no frame or several. Taking frames until none is left makes room
            // in the decoder for the next packet; after a stop they are still taken but no longer
            // delivered.
            while (avcodec_receive_frame(context, frame.get()) >= 0) {
                if (!s.Leaving())
                    Deliver(s, d, index, frame.get(), pcm);
                av_frame_unref(frame.get());
            }
        }
        av_packet_unref(packet.get());
    }
    return false;
}

void Run(const std::shared_ptr<State>& state)
{
    State& s = *state;
    Demuxer d;
    // One deadline covers all the attempts together. With a bound of 12000 and a start at 5000 it
    // falls at 17000, so a first attempt that ends at 16000 leaves 1000 ms for the next. It is set
    // before `opening`, which makes it count.
    s.openDeadlineMs = s.options.clock->NowMs() + s.options.openBoundMs;
    s.opening = true;
    HRESULT hr = OpenInput(s, d);
    s.opening = false;
    if (SUCCEEDED(hr)) {
        // The outputs are stored before Opened is reported, so the owner can read them as soon as
        // it hears of it. The lock is released before the callback runs, as it is for the other
        // reports.
        std::lock_guard lock(s.mutex);
        s.outputs = OutputsOf(*d.format);
    }
    s.callback->OnStatus(WmStatus::Opened, hr);
    bool played = false;
    for (;;) {
        std::unique_lock lock(s.mutex);
        s.cv.wait(lock, [&s] { return s.startRequested || s.stopRequested || s.closeRequested; });
        // Checked first, so a close wins over a pending start or stop, and no Stopped is reported
        // then.
        if (s.closeRequested)
            break;
        // A start pending together with a stop is dropped, and only Stopped is reported. After a
        // failed open or an earlier playback, a start is consumed without any report.
        if (s.startRequested && !s.stopRequested && !played && SUCCEEDED(hr)) {
            s.startRequested = false;
            played = true;
            // Read once, under the lock; a later DeselectAudio changes nothing for this playback.
            const bool deselect = s.deselectAudio;
            lock.unlock();
            OpenDecoders(d, deselect);
            s.callback->OnStatus(WmStatus::Started, S_OK);
            if (Play(s, d))
                s.callback->OnStatus(WmStatus::Eof, S_OK);
            // After a stop during Play the request is still set, so the next round passes the wait
            // at once and reports Stopped.
            continue;
        }
        s.startRequested = false;
        if (s.stopRequested) {
            s.stopRequested = false;
            lock.unlock();
            s.callback->OnStatus(WmStatus::Stopped, S_OK);
        }
    }
    // The demuxer must be destroyed before the byte source is released, because its I/O context
    // uses the source by raw pointer.
    d = {};
    s.source.reset();
    // Set before the last report, so Ended is already true inside the Closed callback. From here
    // on the destructor joins, and so waits for that callback to return.
    s.ended = true;
    s.callback->OnStatus(WmStatus::Closed, S_OK);
}

} // namespace

WmReader::WmReader(WmReaderOptions options)
    : m_state(std::make_shared<State>(std::move(options)))
{
}

// Close only asks the thread to finish. The thread must then be joined or detached, since
// destroying a std::thread that is still joinable ends the program.
WmReader::~WmReader()
{
    Close();
    // A thread that has not ended keeps the state and finishes on its own.
    if (m_state->thread.joinable()) {
        if (m_state->ended.load())
            m_state->thread.join();
        else
            m_state->thread.detach();
    }
}

// The thread stays joinable after it has finished, so an object can be opened only once, even
// after Close. The lambda holds its own reference to the state, which lets a detached thread
// outlive the reader.
HRESULT WmReader::Launch(std::shared_ptr<WmReaderCallback> callback)
{
    if (m_state->thread.joinable() || !callback)
        return E_UNEXPECTED;
    m_state->callback = std::move(callback);
    std::shared_ptr<State> state = m_state;
    m_state->thread = std::thread([state] { Run(state); });
    return S_OK;
}

HRESULT WmReader::OpenUrl(
    const std::string& url, WmSourceOpener fallback, std::shared_ptr<WmReaderCallback> callback)
{
    if (m_state->thread.joinable())
        return E_UNEXPECTED;
    m_state->url = url;
    m_state->byUrl = true;
    m_state->opener = std::move(fallback);
    return Launch(std::move(callback));
}

HRESULT WmReader::OpenStream(WmSourceOpener opener, std::shared_ptr<WmReaderCallback> callback)
{
    if (m_state->thread.joinable())
        return E_UNEXPECTED;
    m_state->byUrl = false;
    m_state->opener = std::move(opener);
    return Launch(std::move(callback));
}

// Returns a copy, which is empty until the stream has been opened successfully.
std::vector<WmOutput> WmReader::Outputs() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->outputs;
}

void WmReader::DeselectAudio()
{
    std::lock_guard lock(m_state->mutex);
    m_state->deselectAudio = true;
}

HRESULT WmReader::Start()
{
    if (!m_state->thread.joinable())
        return E_UNEXPECTED;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->startRequested = true;
    }
    m_state->cv.notify_all();
    return S_OK;
}

// Both signals are needed: Abort breaks off a read that is blocked inside libavformat, while the
// flag and the notification wake a pacing wait or the idle loop in Run. Stopped is reported later,
// from the reader thread.
HRESULT WmReader::Stop()
{
    if (!m_state->thread.joinable())
        return E_UNEXPECTED;
    m_state->Abort();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stopRequested = true;
    }
    m_state->cv.notify_all();
    return S_OK;
}

// Returns without waiting for the thread; Closed or Ended tells when it is done. Calling it again,
// or before anything was opened, is harmless and gives S_OK.
HRESULT WmReader::Close()
{
    if (!m_state->thread.joinable())
        return S_OK;
    m_state->Abort();
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closeRequested = true;
    }
    m_state->cv.notify_all();
    return S_OK;
}

bool WmReader::Ended() const
{
    return m_state->ended.load();
}

} // namespace zk::wm
