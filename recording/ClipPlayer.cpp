#include "recording/ClipPlayer.h"
#include "platform/media/PackedScale.h"

#include "platform/media/PcmOutput.h"
#include "platform/media/SoundPlayer.h"
#include "platform/sync/Sync.h"
#include "recording/ClipPlayerRules.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace zk::clip {

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr AVRational kHns {1, 10000000};
// The sound is written this far ahead of the picture clock, which keeps the
// server's buffer filled without letting it grow.
constexpr int64_t kSoundLeadHns = 4000000;
// The most video packets read ahead for the sound.
constexpr size_t kMaxPendingPackets = 256;
// Frames later than this behind the clock are decoded but not converted, so
// a fast rate catches up.
constexpr int64_t kLateHns = 1000000;
// The sound leads the clock only while this much of it is still queued:
// nearer its end (or a gap in it) the clock goes on by itself.
constexpr int64_t kSoundQueuedHns = 200000;

} // namespace

struct ClipPlayer::Shared {
    ~Shared() { Release(); }

    void Release();
    HRESULT Open(const QString& path);
    bool OpenDecoder(int stream, AVCodecContext** context);
    int64_t ToHns(int64_t pts, int stream) const;
    void Seek(int64_t hns);
    bool SeekStartByBytes();
    void AfterSeek(int64_t hns);

    // The playing thread.
    void PlayRange(int64_t from, int64_t stop);
    // Whether a video packet read after a seek may go to the decoder: only
    // from a key frame at or before the start; one after it seeks earlier.
    // A null packet stands for the end of the file.
    bool TakeAfterSeek(const AVPacket* packet, int64_t from);
    bool SeekEarlier();
    bool Present(AVFrame* frame, int64_t from, int64_t stop);
    void PlaySound(AVFrame* frame, int64_t from);
    // Waits until `hns` is due on the clock; false when asked to quit.
    bool WaitUntilDue(int64_t hns);
    int64_t ClockHns() const;
    void Reanchor(int64_t position);
    // At normal speed with sound: the clock is set to the sound heard.
    void FollowSound();
    // Whether more sound should be read now to stay kSoundLeadHns ahead.
    bool SoundWanted() const;
    void OpenSound();

    // The file; touched by the owner only while no thread runs.
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    int videoStream = -1;
    int audioStream = -1;
    int64_t startOffsetHns = 0;
    int64_t frameHns = 333333;
    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    std::vector<uint8_t> picture;
    std::vector<uint8_t> samples;
    std::unique_ptr<PcmOutput> pcm;
    PlayerFacts facts;
    FrameSink sink;
    QString soundSink;

    // Positions; the owner's under ClipPlayer::m_control.
    int64_t startHns = 0;
    int64_t stopHns = 0;
    int64_t runFrom = 0;
    int64_t playFrom = 0; // the playing thread's start

    // After a seek, until the first key frame.
    bool awaitingKey = false;
    int64_t seekTarget = 0;
    int seekAttempts = 0;
    bool startByBytes = false; // the start was sought by bytes since PlayRange
    bool keysMarked = false; // a video packet read had the key flag

    std::atomic<int64_t> position {0};
    std::atomic<double> rate {1.0};
    std::atomic<int32_t> volume {-600};
    std::atomic<bool> soundPlaying {false};
    // The clip times of the first sound sample written and of the end of
    // the last one.
    bool soundWritten = false;
    int64_t soundOrigin = 0;
    int64_t soundEnd = 0;
    std::atomic<bool> quit {false};

    // The clock: anchored at the first frame of a run and again when the
    // rate changes.
    bool anchored = false;
    SteadyClock::time_point anchorTime;
    int64_t anchorPosition = 0;
    double anchorRate = 1.0;

    std::mutex mutex; // guards the flags below
    std::condition_variable changed;
    bool running = false;
    bool threadDone = true;
    bool completed = false;
    bool closed = false;
    bool detached = false;
    std::thread thread;
};

void ClipPlayer::Shared::Release()
{
    {
        RecursiveMutexGuard codecLock(CodecMutex());
        avcodec_free_context(&video);
        avcodec_free_context(&audio);
    }
    if (format)
        avformat_close_input(&format);
    sws_freeContext(scaler);
    scaler = nullptr;
    swr_free(&resampler);
    pcm.reset();
}

bool ClipPlayer::Shared::OpenDecoder(int stream, AVCodecContext** context)
{
    const AVCodecParameters* parameters = format->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec)
        return false;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (!c)
        return false;
#if defined(__SANITIZE_THREAD__)
    // libavcodec's frame threads pass picture buffers between themselves and
    // the caller through C11 atomics inside the library, which the thread
    // sanitizer cannot see: its build decodes on the player's own thread.
    c->thread_count = 1;
#else
    c->thread_count = 0;
    c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
#endif
    RecursiveMutexGuard codecLock(CodecMutex());
    if (avcodec_parameters_to_context(c, parameters) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return false;
    }
    *context = c;
    return true;
}

HRESULT ClipPlayer::Shared::Open(const QString& path)
{
    if (!QFileInfo(path).isFile())
        return kSoundFileMissing;
    const QByteArray name = path.toUtf8();
    if (avformat_open_input(&format, name.constData(), nullptr, nullptr) < 0)
        return kSoundUndecodable;
    if (avformat_find_stream_info(format, nullptr) < 0)
        return kSoundUndecodable;
    videoStream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoStream >= 0) {
        const AVCodecParameters* p = format->streams[videoStream]->codecpar;
        if (p->width <= 0 || p->height <= 0 || p->width > kMaxSide || p->height > kMaxSide)
            return kSoundUndecodable;
        if (OpenDecoder(videoStream, &video))
            facts.videoSize = QSize(p->width, p->height);
        else
            videoStream = -1;
    }
    audioStream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, videoStream, nullptr, 0);
    if (audioStream >= 0 && !OpenDecoder(audioStream, &audio))
        audioStream = -1;
    facts.decoderUsed = video != nullptr;
    facts.hasAudio = audio != nullptr;
    if (!video && !audio)
        return kSoundUndecodable;
    // Time 0 is the first picture's time (the sound keeps its place
    // against it), else the container's start.
    const AVStream* first = video ? format->streams[videoStream] : nullptr;
    if (first && first->start_time != AV_NOPTS_VALUE)
        startOffsetHns = av_rescale_q(first->start_time, first->time_base, kHns);
    else if (format->start_time != AV_NOPTS_VALUE)
        startOffsetHns = av_rescale_q(format->start_time, AV_TIME_BASE_Q, kHns);
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        facts.durationHns = av_rescale_q(format->duration, AV_TIME_BASE_Q, kHns);
    if (video) {
        const AVRational fps = av_guess_frame_rate(format, format->streams[videoStream], nullptr);
        if (fps.num > 0 && fps.den > 0)
            frameHns = av_rescale(10000000, fps.den, fps.num);
    }
    return S_OK;
}

int64_t ClipPlayer::Shared::ToHns(int64_t pts, int stream) const
{
    return av_rescale_q(pts, format->streams[stream]->time_base, kHns) - startOffsetHns;
}

void ClipPlayer::Shared::Seek(int64_t hns)
{
    const int64_t target = av_rescale_q(hns + startOffsetHns, kHns, AV_TIME_BASE_Q);
    const int64_t first = format->start_time == AV_NOPTS_VALUE ? 0 : format->start_time;
    if (av_seek_frame(format, -1, hns <= 0 ? first : target, AVSEEK_FLAG_BACKWARD) < 0)
        av_seek_frame(format, -1, first, AVSEEK_FLAG_BACKWARD);
    AfterSeek(hns);
}

bool ClipPlayer::Shared::SeekStartByBytes()
{
    if ((format->iformat->flags & AVFMT_NO_BYTE_SEEK)
        || av_seek_frame(format, -1, 0, AVSEEK_FLAG_BYTE) < 0)
        return false;
    AfterSeek(0);
    return true;
}

void ClipPlayer::Shared::AfterSeek(int64_t hns)
{
    if (video)
        avcodec_flush_buffers(video);
    if (audio)
        avcodec_flush_buffers(audio);
    seekTarget = hns;
    awaitingKey = video != nullptr;
}

bool ClipPlayer::Shared::TakeAfterSeek(const AVPacket* packet, int64_t from)
{
    if (packet && (packet->flags & AV_PKT_FLAG_KEY))
        keysMarked = true;
    if (!awaitingKey)
        return true;
    const int64_t stamp = !packet       ? AV_NOPTS_VALUE
        : packet->pts != AV_NOPTS_VALUE ? packet->pts
                                        : packet->dts;
    const bool late
        = !packet || (stamp != AV_NOPTS_VALUE && ToHns(stamp, videoStream) > from + frameHns / 2);
    if (late && SeekEarlier())
        return false;
    // Where the container marks key frames, decoding never starts between
    // them (the decoder would draw the moving parts on grey).
    if (packet && !(packet->flags & AV_PKT_FLAG_KEY) && (!late || keysMarked))
        return false;
    awaitingKey = false;
    return true;
}

bool ClipPlayer::Shared::SeekEarlier()
{
    constexpr int kMaxSeekAttempts = 12;
    // From the start a time seek of some demuxers (MPEG-TS) lands after the
    // first key frame: the start is then found by bytes. Others (ASF) must
    // not be seeked by bytes, which leaves their packet parser astray.
    if (seekTarget <= 0 && !startByBytes) {
        startByBytes = true;
        return SeekStartByBytes();
    }
    if (seekTarget <= 0 || seekAttempts >= kMaxSeekAttempts)
        return false;
    // The demuxer landed after the start, or in a group of pictures whose
    // key frame lies before it: go back further, twice as far each time.
    const int64_t back = int64_t(10000000) << seekAttempts++;
    Seek(std::max<int64_t>(seekTarget - back, 0));
    return true;
}

int64_t ClipPlayer::Shared::ClockHns() const
{
    const auto elapsed
        = std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - anchorTime);
    return anchorPosition + int64_t(double(elapsed.count()) * 10.0 * anchorRate);
}

void ClipPlayer::Shared::Reanchor(int64_t at)
{
    anchored = true;
    anchorTime = SteadyClock::now();
    anchorPosition = at;
    anchorRate = std::max(rate.load(), 0.001);
}

bool ClipPlayer::Shared::SoundWanted() const
{
    if (!pcm || !IsNormalRate(rate.load()))
        return false;
    // Before the first picture the clock stands at the start.
    return !soundWritten || soundEnd < (anchored ? ClockHns() : playFrom) + kSoundLeadHns;
}

void ClipPlayer::Shared::FollowSound()
{
    int64_t playedUs = 0;
    if (!soundWritten || !pcm || !IsNormalRate(rate.load()) || !pcm->PlayedUs(&playedUs)
        || playedUs <= 0)
        return;
    const int64_t heard = soundOrigin + playedUs * 10;
    if (heard < soundEnd - kSoundQueuedHns)
        Reanchor(heard);
}

bool ClipPlayer::Shared::WaitUntilDue(int64_t hns)
{
    if (!anchored)
        Reanchor(hns);
    else if (std::abs(rate.load() - anchorRate) > 1e-9)
        Reanchor(ClockHns());
    std::unique_lock lock(mutex);
    for (;;) {
        if (quit.load())
            return false;
        FollowSound();
        const int64_t wait = hns - ClockHns();
        if (wait <= 0)
            return true;
        const auto wall = std::chrono::microseconds(int64_t(double(wait) / 10.0 / anchorRate));
        changed.wait_for(lock,
            std::min<std::chrono::microseconds>(
                wall, std::chrono::milliseconds(soundWritten ? 10 : 50)));
    }
}

bool ClipPlayer::Shared::Present(AVFrame* frame, int64_t from, int64_t stop)
{
    const int64_t pts = frame->best_effort_timestamp;
    const int64_t at = pts == AV_NOPTS_VALUE ? position.load() + frameHns : ToHns(pts, videoStream);
    // Decoding began at the key frame before the start: nothing earlier
    // than the frame that holds the start is shown. Containers that keep
    // milliseconds round frame times, so half a frame decides.
    const int64_t half = frameHns / 2;
    if (at < from - half)
        return true;
    if (stop > 0 && at >= stop - half)
        return false;
    if (!WaitUntilDue(at))
        return false;
    const bool late = ClockHns() - at > kLateHns;
    position = std::max(at, from);
    if (late || !sink)
        return true;
    const QSize size = facts.videoSize;
    const int stride = size.width() * 4;
    picture.resize(size_t(stride) * size.height());
    scaler = sws_getCachedContext(scaler, frame->width, frame->height, AVPixelFormat(frame->format),
        size.width(), size.height(), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler)
        return true;
    if (zk::ScaleToPacked32(scaler, frame->data, frame->linesize, frame->height, picture.data(), size.width(),
            size.height(), false)
        > 0)
        sink(picture.data(), stride, size);
    return true;
}

void ClipPlayer::Shared::OpenSound()
{
    soundPlaying = false;
    soundWritten = false;
    soundOrigin = soundEnd = 0;
    if (!audio || !IsNormalRate(rate.load()))
        return;
    const int channels = std::clamp(audio->ch_layout.nb_channels, 1, 2);
    const uint32_t sampleRate = uint32_t(std::clamp(audio->sample_rate, 8000, 192000));
    AVChannelLayout outLayout;
    av_channel_layout_default(&outLayout, channels);
    swr_free(&resampler);
    if (swr_alloc_set_opts2(&resampler, &outLayout, AV_SAMPLE_FMT_S16, int(sampleRate),
            &audio->ch_layout, audio->sample_fmt, audio->sample_rate, 0, nullptr)
            < 0
        || swr_init(resampler) < 0) {
        swr_free(&resampler);
        return;
    }
    pcm = std::make_unique<PcmOutput>();
    const PcmFormat pcmFormat {sampleRate, uint16_t(channels), 16};
    if (!pcm->Open(pcmFormat, sampleRate / 2, sampleRate / 50, {}, soundSink)) {
        pcm.reset();
        return;
    }
    soundPlaying = true;
}

void ClipPlayer::Shared::PlaySound(AVFrame* frame, int64_t from)
{
    // Decoded and dropped at other rates, and until the picture's key
    // frame (the demuxer may still seek back before it).
    if (!pcm || !resampler || !IsNormalRate(rate.load()) || awaitingKey)
        return;
    const int64_t pts = frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        return;
    const int64_t at = ToHns(pts, audioStream);
    const int64_t length = av_rescale(frame->nb_samples, 10000000, std::max(frame->sample_rate, 1));
    if (at + length <= from)
        return;
    // The first picture starts the clock; without a picture the sound does.
    if ((anchored || !video) && !WaitUntilDue(at - kSoundLeadHns))
        return;
    const int channels = pcm->Format().channels;
    const int outSamples = swr_get_out_samples(resampler, frame->nb_samples);
    if (outSamples <= 0)
        return;
    samples.resize(size_t(outSamples) * channels * 2);
    uint8_t* out[1] = {samples.data()};
    const int converted = swr_convert(resampler, out, outSamples,
        const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted <= 0)
        return;
    pcm->SetVolume(volume.load());
    if (!pcm->Write(std::span<const uint8_t>(samples.data(), size_t(converted) * channels * 2)))
        return;
    if (!soundWritten)
        soundOrigin = at;
    soundWritten = true;
    soundEnd = std::max(soundEnd, at) + av_rescale(converted, 10000000, pcm->Format().rate);
}

void ClipPlayer::Shared::PlayRange(int64_t from, int64_t stop)
{
    anchored = false;
    position = from;
    playFrom = from;
    seekAttempts = 0;
    startByBytes = false;
    Seek(from);
    OpenSound();
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Video packets read ahead of their decoding, so that the sound, which
    // comes from the same file in the order of time, is written ahead.
    std::deque<AVPacket*> pending;
    bool more = packet && frame;
    const auto decode = [&](AVCodecContext* c, const AVPacket* p) {
        if (avcodec_send_packet(c, p) < 0 && p)
            return;
        while (more && avcodec_receive_frame(c, frame) >= 0) {
            if (c == video)
                more = Present(frame, from, stop);
            else
                PlaySound(frame, from);
            av_frame_unref(frame);
        }
    };
    bool atEnd = false;
    while (more && !quit.load()) {
        while (!atEnd && !quit.load() && pending.size() < kMaxPendingPackets
            && (pending.empty() || SoundWanted())) {
            if (av_read_frame(format, packet) < 0) {
                atEnd = true;
                break;
            }
            if (packet->stream_index == videoStream && TakeAfterSeek(packet, from)) {
                if (AVPacket* kept = av_packet_alloc()) {
                    av_packet_move_ref(kept, packet);
                    pending.push_back(kept);
                }
            } else if (audio && packet->stream_index == audioStream) {
                decode(audio, packet);
            }
            av_packet_unref(packet);
        }
        if (!pending.empty()) {
            AVPacket* next = pending.front();
            pending.pop_front();
            decode(video, next);
            av_packet_free(&next);
            continue;
        }
        if (!atEnd || quit.load())
            break;
        // The end of the file: a demuxer that seeked past the start
        // without a key frame reads again from further back.
        if (video && !TakeAfterSeek(nullptr, from)) {
            atEnd = false;
            continue;
        }
        for (AVCodecContext* c : {video, audio}) {
            if (c)
                decode(c, nullptr);
        }
        break;
    }
    const bool ended = !quit.load() && (atEnd || !more);
    for (AVPacket* p : pending)
        av_packet_free(&p);
    av_frame_free(&frame);
    av_packet_free(&packet);
    if (ended) {
        // The picture clock ends at the stop position (or the last frame):
        // let the last frame's time pass, then report completion.
        if (stop > 0)
            position = std::max(position.load(), std::min(stop, position.load() + frameHns));
        std::lock_guard lock(mutex);
        completed = true;
    }
    pcm.reset();
    soundPlaying = false;
}

ClipPlayer::ClipPlayer()
    : m_shared(std::make_shared<Shared>())
{
}

std::shared_ptr<ClipPlayer::Shared> ClipPlayer::Current() const
{
    std::lock_guard lock(m_pointer);
    return m_shared;
}

void ClipPlayer::Replace(std::shared_ptr<Shared> shared)
{
    const auto old = Current();
    shared->rate = old->rate.load();
    shared->volume = old->volume.load();
    shared->soundSink = old->soundSink;
    shared->sink = old->sink;
    std::lock_guard lock(m_pointer);
    m_shared = std::move(shared);
}

ClipPlayer::~ClipPlayer()
{
    Close();
}

HRESULT ClipPlayer::Open(const QString& path, int64_t startHns, int64_t stopHns)
{
    Close();
    std::lock_guard control(m_control);
    auto shared = std::make_shared<Shared>();
    const HRESULT hr = shared->Open(path);
    if (FAILED(hr))
        return hr;
    shared->startHns = shared->runFrom = std::max<int64_t>(startHns, 0);
    shared->stopHns = std::max<int64_t>(stopHns, 0);
    shared->position = shared->startHns;
    Replace(std::move(shared));
    return S_OK;
}

void ClipPlayer::Close()
{
    Stop();
    std::lock_guard control(m_control);
    const auto old = Current();
    {
        std::lock_guard lock(old->mutex);
        old->closed = true;
    }
    old->changed.notify_all();
    auto fresh = std::make_shared<Shared>();
    fresh->closed = true;
    Replace(std::move(fresh));
}

bool ClipPlayer::IsOpen() const
{
    return Current()->format != nullptr;
}

PlayerFacts ClipPlayer::Facts() const
{
    return Current()->facts;
}

void ClipPlayer::SetFrameSink(FrameSink sink)
{
    std::lock_guard control(m_control);
    Current()->sink = std::move(sink);
}

void ClipPlayer::SetSoundSink(const QString& sinkName)
{
    std::lock_guard control(m_control);
    Current()->soundSink = sinkName;
}

HRESULT ClipPlayer::Run()
{
    std::lock_guard control(m_control);
    const auto shared = Current();
    Shared& s = *shared;
    if (!s.format || s.detached)
        return E_FAIL;
    {
        std::lock_guard lock(s.mutex);
        if (s.running && !s.threadDone)
            return S_OK;
        s.running = true;
        s.threadDone = false;
        s.completed = false;
    }
    s.quit = false;
    if (s.thread.joinable())
        s.thread.join();
    const int64_t from = s.runFrom;
    const int64_t stop = s.stopHns;
    s.thread = std::thread([shared, from, stop] {
        shared->PlayRange(from, stop);
        {
            std::lock_guard lock(shared->mutex);
            shared->threadDone = true;
        }
        shared->changed.notify_all();
    });
    return S_OK;
}

HRESULT ClipPlayer::Stop()
{
    std::lock_guard control(m_control);
    const auto shared = Current();
    Shared& s = *shared;
    {
        std::unique_lock lock(s.mutex);
        if (!s.running)
            return S_OK;
        s.quit = true;
        s.changed.notify_all();
        s.changed.wait_for(
            lock, std::chrono::milliseconds(kStateWaitMs), [&] { return s.threadDone; });
        s.running = false;
        if (!s.threadDone) {
            // Stuck in the decoder or the sound server: it keeps the shared
            // state alive and ends on its own.
            s.detached = true;
            s.thread.detach();
            return E_FAIL;
        }
    }
    s.thread.join();
    bool completed = false;
    {
        std::lock_guard lock(s.mutex);
        completed = s.completed;
    }
    s.runFrom = completed ? s.stopHns : s.position.load();
    return S_OK;
}

bool ClipPlayer::IsRunning() const
{
    const auto shared = Current();
    std::lock_guard lock(shared->mutex);
    return shared->running && !shared->threadDone;
}

HRESULT ClipPlayer::SetPositions(int64_t startHns, int64_t stopHns)
{
    const bool wasRunning = IsRunning();
    if (wasRunning)
        Stop();
    {
        std::lock_guard control(m_control);
        const auto shared = Current();
        Shared& s = *shared;
        if (!s.format)
            return E_FAIL;
        s.startHns = s.runFrom = std::max<int64_t>(startHns, 0);
        if (stopHns >= 0)
            s.stopHns = stopHns;
        s.position = s.startHns;
        std::lock_guard lock(s.mutex);
        s.completed = false;
    }
    return wasRunning ? Run() : S_OK;
}

int64_t ClipPlayer::CurrentPosition() const
{
    return Current()->position.load();
}

bool ClipPlayer::WaitForEvent(uint32_t timeoutMs)
{
    const auto shared = Current();
    std::unique_lock lock(shared->mutex);
    shared->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
        [&] { return shared->completed || shared->closed; });
    if (!shared->completed)
        return false;
    shared->completed = false;
    return true;
}

void ClipPlayer::SetRate(double rate)
{
    const auto shared = Current();
    shared->rate = rate;
    shared->changed.notify_all();
}

double ClipPlayer::Rate() const
{
    return Current()->rate.load();
}

void ClipPlayer::SetVolume(int32_t level)
{
    Current()->volume = level;
}

bool ClipPlayer::SoundPlaying() const
{
    return Current()->soundPlaying.load();
}

} // namespace zk::clip
