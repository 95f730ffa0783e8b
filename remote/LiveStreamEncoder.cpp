/*
 * Turns the pictures and PCM that a producer thread pushes into one bounded byte buffer, which the
 * connection's thread empties with Drain. The producer only fills frame slots and the PCM buffer
 * and sets an event; a single worker encodes from both and appends the result. m_outputLock guards
 * the output and the PCM fill, while an atomic copy of the output's size lets the producer judge
 * the backlog without that lock. A slow reader first causes frames to be skipped before encoding,
 * and only when the buffer is really full are coded pictures lost, after which the stream resumes
 * at a key frame. Start resets all state before it sets m_running, and Stop joins the worker
 * before it frees what the worker uses.
 */
#include "remote/LiveStreamEncoder.h"

#include "platform/registry/Registry.h"
#include "recording/CodecLayer.h"

#include <QString>

#include <algorithm>
#include <cstring>

namespace zk::web {

namespace {

// The first character lands in the lowest byte, so a little-endian store writes the four in
// reading order: "H264" gives 0x34363248. The casts to uint8_t keep a negative char from spreading
// its sign bits over the others.
constexpr uint32_t FourCc(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16
        | uint32_t(uint8_t(d)) << 24;
}

constexpr uint32_t kH264FourCc = FourCc('H', '2', '6', '4');

// The sign of biHeight counts too, so a switch between bottom-up and top-down rows is a change of
// size.
bool SameSize(const BITMAPINFOHEADER& a, const BITMAPINFOHEADER& b)
{
    return a.biWidth == b.biWidth && a.biHeight == b.biHeight && a.biBitCount == b.biBitCount;
}

// Bytes of one whole sample over all channels.
size_t BlockAlign(const WAVEFORMATEX& format)
{
    const size_t derived = size_t(format.nChannels) * (format.wBitsPerSample / 8u);
    // The format's own nBlockAlign wins; without it, 2 channels of 16 bits give 4. The floor of 1
    // keeps AudioStep from treating an empty buffer as enough to encode.
    return std::max<size_t>(1, format.nBlockAlign ? format.nBlockAlign : derived);
}

// The mu-law encoder of the codec layer.
class MulawEncoder final : public ILiveAudioEncoder {
public:
    explicit MulawEncoder(codec::EncoderInstance* instance)
        : m_instance(instance)
    {
    }
    ~MulawEncoder() override { codec::CloseEncoder(m_instance, CodecMutex()); }
    MulawEncoder(const MulawEncoder&) = delete;
    MulawEncoder& operator=(const MulawEncoder&) = delete;

    int FrameBytes() const override { return m_instance->frameBytes; }
    int Encode(const uint8_t* pcm, int available, int& consumed) override
    {
        // The count goes in as the bytes on offer, and EncodeAudio gets its address to report
        // through.
        consumed = available;
        return codec::EncodeAudio(m_instance, 1, &consumed, pcm);
    }
    const uint8_t* Output() const override { return m_instance->outputBuffer; }

private:
    codec::EncoderInstance* m_instance;
};

constexpr int kMulawKbitValue = 32;

} // namespace

std::unique_ptr<ILiveAudioEncoder> OpenMulawEncoder(const WAVEFORMATEX& format)
{
    codec::EncoderInstance* instance
        = codec::OpenAudioEncoder(nullptr, CodecMutex(), codec::CodecId::PcmMulaw,
            int(format.nSamplesPerSec), format.wBitsPerSample, format.nChannels, kMulawKbitValue);
    if (!instance)
        return nullptr;
    return std::make_unique<MulawEncoder>(instance);
}

std::vector<uint8_t> OwnStreamHeader(const BITMAPINFOHEADER& video, const WAVEFORMATEX* audio)
{
    BITMAPINFOHEADER picture = video;
    picture.biCompression = kH264FourCc;
    // One byte has to hold this length: 40 for the picture alone, 40 + 18 = 58 with sound, which
    // makes 46 or 64 bytes with the 6 in front.
    const size_t formats = sizeof picture + (audio ? sizeof(WAVEFORMATEX) : 0);
    std::vector<uint8_t> header;
    header.reserve(6 + formats);
    for (const char c : {'z', 'o', 'r', 'v'})
        header.push_back(uint8_t(c));
    header.push_back(uint8_t(audio ? 2 : 1));
    header.push_back(uint8_t(formats));
    const auto* p = reinterpret_cast<const uint8_t*>(&picture);
    header.insert(header.end(), p, p + sizeof picture);
    if (audio) {
        WAVEFORMATEX sound = *audio;
        // Only the tag changes; rate, channels and sample width still describe the PCM source.
        sound.wFormatTag = CLiveStreamEncoder::kMulawTag;
        const auto* a = reinterpret_cast<const uint8_t*>(&sound);
        header.insert(header.end(), a, a + sizeof sound);
    }
    return header;
}

CLiveStreamEncoder::CLiveStreamEncoder(Clock& clock)
    : m_clock(clock)
{
}

CLiveStreamEncoder::~CLiveStreamEncoder()
{
    Stop();
}

HRESULT CLiveStreamEncoder::Start(const BITMAPINFOHEADER& format, double framesPerSecond,
    int streamType, const WAVEFORMATEX* audio)
{
    Stop();
    m_streamType = streamType;
    m_format = format;
    if (format.biBitCount != 32 || format.biWidth <= 0 || format.biHeight <= 0)
        return E_FAIL;
    m_video = codec::OpenVideoEncoder(nullptr, CodecMutex(), format.biWidth, format.biHeight,
        QStringLiteral("streaming 0"), 0, 0, framesPerSecond);
    if (!m_video) {
        Stop();
        return E_FAIL;
    }
    if (audio)
        OpenAudio(*audio);
    {
        std::lock_guard lock(m_outputLock);
        // Each later append is checked against kOutputBytes first, so the vector never has to grow
        // while the stream runs.
        m_output.reserve(kOutputBytes);
        m_output.clear();
        m_outputFill = 0;
        m_drainWake = false;
        m_pcmFill = 0;
        if (streamType == kOwnStream) {
            // The header names the audio only when packets of it will come.
            const std::vector<uint8_t> header
                = OwnStreamHeader(format, m_audio ? &m_audioFormat : nullptr);
            AppendLocked(header.data(), header.size());
        }
    }
    m_frames.Clear(true);
    m_droppedOutputs = 0;
    m_codedPictures = 0;
    m_sizeChanged = false;
    m_haveOrigin = false;
    m_pendingValues.clear();
    m_needKey = false;
    // A worker that was already awake can leave without using up the signal of the last Stop; it
    // is cleared here so that the new worker does not start with an empty round.
    m_wake.Reset();
    m_running = true;
    m_worker = std::make_unique<WorkerThread>("LiveEncoderThread", [this] { return WorkerBody(); });
    if (!m_worker->Resume()) {
        Stop();
        return E_FAIL;
    }
    return S_OK;
}

bool CLiveStreamEncoder::PushFrame(std::shared_ptr<const uint8_t> pixels,
    const BITMAPINFOHEADER& format, uint32_t timeMs, uint16_t value)
{
    if (!m_running.load() || m_sizeChanged.load() || !pixels)
        return false;
    if (!SameSize(format, m_format)) {
        // The stream was announced with the old size: end it, the client
        // reconnects and gets the new one.
        // A waiting Drain sees the flag within one step; the producer does
        // not take the output lock.
        m_sizeChanged = true;
        m_outputChanged.notify_all();
        return false;
    }
    if (!m_frames.HasRoom())
        return false;
    bool taken = false;
    // Skipping here, before the encoder, costs just this picture: later ones refer only to
    // pictures the encoder has seen. The relaxed read may be slightly stale, which a threshold far
    // below kOutputBytes tolerates.
    if (m_outputFill.load(std::memory_order_relaxed) <= kSkipAboveBytes)
        taken = m_frames.Put(Slot {std::move(pixels), timeMs, value});
    m_wake.Set();
    return taken;
}

void CLiveStreamEncoder::OpenAudio(const WAVEFORMATEX& format)
{
    m_audio = m_audioFactory ? m_audioFactory(format) : OpenMulawEncoder(format);
    if (!m_audio)
        return;
    m_audioFormat = format;
    m_pcm = std::make_unique<uint8_t[]>(kAudioBytes);
    // Set last, since PushAudio takes it as the sign that m_pcm exists.
    m_audioOpen = true;
}

bool CLiveStreamEncoder::PushAudio(const uint8_t* pcm, uint32_t length)
{
    if (!m_running.load() || !m_audioOpen.load() || !pcm || length == 0)
        return true;
    {
        std::lock_guard lock(m_outputLock);
        // A client that falls behind gets neither frames nor audio until it
        // has caught up.
        if (m_output.size() > kSkipAboveBytes || m_output.size() + length > kOutputBytes)
            return true;
        // A block is taken whole or not at all: with 260000 bytes waiting, 4096 more would make
        // 264096, above 262144, and is refused.
        if (m_pcmFill + length > kAudioBytes)
            return false;
        std::memcpy(m_pcm.get() + m_pcmFill, pcm, length);
        m_pcmFill += length;
    }
    m_wake.Set();
    return true;
}

size_t CLiveStreamEncoder::AudioQueued()
{
    std::lock_guard lock(m_outputLock);
    return m_pcmFill;
}

// Makes the same tests as PushFrame, without a lock. The answer is a snapshot: the worker may add
// output before the frame arrives, so PushFrame tests again.
bool CLiveStreamEncoder::WantsFrame() const
{
    return m_running.load() && !m_sizeChanged.load() && m_frames.HasRoom()
        && m_outputFill.load(std::memory_order_relaxed) <= kSkipAboveBytes;
}

uint32_t CLiveStreamEncoder::WorkerBody()
{
    for (;;) {
        // Several signals can merge into one wake-up, so each round must empty the frame slots and
        // then the PCM, not handle one item.
        m_wake.Wait(INFINITE);
        if (!m_running.load())
            break;
        ++m_wakes;
        while (m_running.load()) {
            Slot* slot = m_frames.Front();
            if (!slot)
                break;
            EncodeSlot(*slot);
            // The slot is released only now because EncodeSlot works on it in place.
            m_frames.Pop();
        }
        if (m_audio && m_codedPictures.load() >= 2)
            AudioStep();
    }
    return 0;
}

void CLiveStreamEncoder::AudioStep()
{
    ++m_audioSteps;
    // Without a fixed frame size a whole sample is the least the encoder
    // takes; an emptier buffer ends the step.
    const int frameBytes = m_audio->FrameBytes();
    const size_t least = frameBytes > 0 ? size_t(frameBytes) : BlockAlign(m_audioFormat);
    while (m_running.load()) {
        size_t waiting = 0;
        {
            std::lock_guard lock(m_outputLock);
            waiting = m_pcmFill;
        }
        if (waiting < least)
            return;
        // The bytes before the fill are the worker's until it removes them.
        int consumed = 0;
        // Encoding runs without the lock, so neither the producer nor Drain waits for it; the
        // producer writes only behind the fill meanwhile.
        const int n = m_audio->Encode(
            m_pcm.get(), int(std::min<size_t>(waiting, kAudioChunkBytes)), consumed);
        // Without progress the same bytes would be offered forever.
        if (consumed <= 0)
            return;
        std::lock_guard lock(m_outputLock);
        // The fill may have grown during encoding, so the consumed bytes are subtracted from its
        // present value: 20000 waiting, 4096 added and 16384 consumed leave 7712. The PCM goes
        // even when its packet finds no room below; mu-law codes each sample by itself, so that
        // leaves a gap but needs no recovery as video does.
        m_pcmFill -= size_t(consumed);
        std::memmove(m_pcm.get(), m_pcm.get() + consumed, m_pcmFill);
        if (n <= 0 || m_output.size() + size_t(n) + sizeof(OwnStreamPacket) > kOutputBytes)
            continue;
        if (m_streamType == kOwnStream) {
            const OwnStreamPacket head {1, 0, 0, uint32_t(n)};
            AppendLocked(&head, sizeof head);
        }
        AppendLocked(m_audio->Output(), size_t(n));
        m_outputChanged.notify_all();
    }
}

void CLiveStreamEncoder::EncodeSlot(Slot& slot)
{
    if (!m_haveOrigin) {
        m_haveOrigin = true;
        // Times handed to the encoder count from the first frame. The unsigned 32-bit difference
        // stays right when the millisecond counter wraps.
        m_originMs = slot.timeMs;
    }
    codec::ConvertToEncoderPicture(nullptr, m_video, slot.pixels.get());
    if (m_needKey)
        m_video->forceKeyFrame = true;
    // A picture may come out of the encoder a call later than it went in:
    // each packet carries the value of the oldest picture still inside.
    m_pendingValues.push_back(slot.value);
    // Bounds the queue when the encoder keeps taking pictures and returns none.
    if (m_pendingValues.size() > kMaxPendingValues)
        m_pendingValues.pop_front();
    const int n = codec::EncodeVideoFrame(nullptr, m_video, slot.timeMs - m_originMs);
    // The value stays queued for a later packet. If pictures with values 10 and 11 go in and only
    // the second call yields output, that packet carries 10 and 11 remains.
    if (n <= 0)
        return;
    if (++m_codedPictures == 2 && m_audio) {
        // Audio from before the second picture is dropped: the stream's
        // sound starts with its pictures.
        std::lock_guard lock(m_outputLock);
        m_pcmFill = 0;
    }
    const uint16_t value = m_pendingValues.front();
    // Removed before the key-frame test, so a discarded picture uses up its value too; otherwise
    // all later packets would carry values that are too old.
    m_pendingValues.pop_front();
    const bool key = m_video->keyFrame;
    if (m_needKey && !key)
        return; // it refers to a picture the client never got
    if (AppendVideo(m_video->outputBuffer, size_t(n), key, value)) {
        m_needKey = false;
        return;
    }
    // Without the lost picture the following ones would decode corrupt until
    // the next key frame, which may be a whole group away.
    ++m_droppedOutputs;
    m_needKey = true;
}

bool CLiveStreamEncoder::AppendVideo(const uint8_t* bytes, size_t count, bool key, uint16_t value)
{
    std::lock_guard lock(m_outputLock);
    // Checked before anything is written, so a packet head never stands without its payload. The
    // slack of 32 covers the 8-byte head.
    if (m_output.size() + count + kPacketSlackBytes > kOutputBytes)
        return false;
    if (m_streamType == kOwnStream) {
        const OwnStreamPacket head {0, uint8_t(key ? 1 : 0), value, uint32_t(count)};
        AppendLocked(&head, sizeof head);
    }
    AppendLocked(bytes, count);
    m_outputChanged.notify_all();
    return true;
}

// The caller holds m_outputLock and has made sure of the room. Each append goes through here so
// that m_outputFill follows the real size.
void CLiveStreamEncoder::AppendLocked(const void* bytes, size_t count)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    m_output.insert(m_output.end(), p, p + count);
    m_outputFill.store(m_output.size(), std::memory_order_relaxed);
}

bool SteppedWait(Clock& clock, std::unique_lock<std::mutex>& lock,
    std::condition_variable_any& changed, uint32_t timeoutMs, uint32_t stepMs,
    const std::function<bool()>& ready, const std::function<bool()>& ended,
    const std::function<bool()>& keepWaiting)
{
    // A wait holds no store connection: the server's connection threads
    // share a few, and one held through a wait keeps the others waiting.
    zk::RegReleaseThreadConnection();
    const uint64_t start = clock.NowMs();
    for (;;) {
        // Asked before `ended`, so bytes that are already there win over a stop.
        if (ready())
            return true;
        if (ended())
            return false;
        if (keepWaiting) {
            // The callback may take long, and the worker needs this lock to append.
            lock.unlock();
            const bool keep = keepWaiting();
            lock.lock();
            if (!keep)
                return false;
        }
        const uint64_t waited = clock.NowMs() - start;
        if (waited >= timeoutMs)
            return false;
        // The last step is cut to the time left: after 9980 of 10000 ms, a step of 50 becomes 20.
        const uint32_t step = uint32_t(std::min<uint64_t>(stepMs, timeoutMs - waited));
        clock.WaitFor(lock, changed, step, [&] { return ready() || ended(); });
    }
}

bool CLiveStreamEncoder::Drain(QByteArray& out, const std::function<bool()>& keepWaiting)
{
    std::unique_lock lock(m_outputLock);
    // What was made before a stop or a size change still goes out.
    const bool ready = SteppedWait(
        m_clock, lock, m_outputChanged, kDrainWaitMs, kDrainStepMs,
        [this] { return !m_output.empty(); },
        [this] { return !m_running.load() || m_sizeChanged.load() || m_drainWake; }, keepWaiting);
    if (!ready) {
        // Only a Drain that returns nothing uses up the wake. One that arrives while bytes wait
        // stays set and ends the next wait on an empty buffer.
        m_drainWake = false;
        out.clear();
        return false;
    }
    out = QByteArray(reinterpret_cast<const char*>(m_output.data()), qsizetype(m_output.size()));
    // clear() keeps the capacity reserved by Start.
    m_output.clear();
    m_outputFill.store(0, std::memory_order_relaxed);
    return true;
}

void CLiveStreamEncoder::WakeDrain()
{
    std::lock_guard lock(m_outputLock);
    // Set under the lock, so it cannot slip in between a waiter's test and its sleep.
    m_drainWake = true;
    m_outputChanged.notify_all();
}

void CLiveStreamEncoder::Stop()
{
    // Cleared before the event is set, so the woken worker sees it and leaves. The join must come
    // before the frees below, as the worker uses the encoders and the PCM buffer without a lock.
    m_running = false;
    if (m_worker) {
        m_wake.Set();
        m_worker->Join(INFINITE);
        m_worker.reset();
    }
    m_frames.Clear(false);
    m_audioOpen = false;
    if (m_audio) {
        // MulawEncoder's destructor passes this same mutex to CloseEncoder while it is held here,
        // which relies on its being recursive.
        RecursiveMutexGuard codecLock(CodecMutex());
        m_audio.reset();
    }
    if (m_video) {
        codec::CloseEncoder(m_video, CodecMutex());
        m_video = nullptr;
    }
    std::lock_guard lock(m_outputLock);
    // The swap gives the memory back, which clear() would not.
    std::vector<uint8_t>().swap(m_output);
    m_outputFill = 0;
    m_pcm.reset();
    m_pcmFill = 0;
    m_outputChanged.notify_all();
}

} // namespace zk::web
