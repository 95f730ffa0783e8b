/*
 * Plays a recorded clip by passing it through a chain of threads. The reader turns file records
 * into timed queue entries and copies sound into a ring; the decoder takes each entry when a
 * speed-scaled clock reaches its time and publishes the picture, while the sound thread or a
 * caller of ReadAudio drains the ring. The queue and the ring share m_lock, and the published
 * picture has m_frameLock, so copying a picture does not hold up reading. Open comes first, then
 * Play; Seek stops the reader and decoder, and Play must be called again after it.
 */
#include "recording/ClipStream.h"

#include "platform/media/JpegEncoder.h"
#include "platform/media/PcmOutput.h"
#include "recording/ClipFrameReader.h"
#include "recording/ClipSource.h"
#include "recording/ClipSourceRules.h"
#include "recording/CodecLayer.h"
#include "recording/ZkdSource.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

using namespace zk;
using namespace zk::clipstream;

namespace zk::clipstream {

// Widening each factor before multiplying keeps high sample rates from overflowing 32 bits. The
// size is a whole number of sample blocks.
int64_t RingBytes(const zkd::WaveFormatEx& format)
{
    return int64_t(format.nBlockAlign) * int64_t(format.nSamplesPerSec) * kRingSeconds;
}

// True when the sound handed out is more than two tenths of a second behind the clock. At 44100 Hz
// with 4-byte blocks there are 176400 bytes per second, so at 1000 ms the limit is 176400 - 35280
// = 141120 bytes taken.
bool AudioTrails(int64_t audioTaken, double clockMs, const zkd::WaveFormatEx& format)
{
    const int64_t bytesPerSecond = int64_t(format.nSamplesPerSec) * format.nBlockAlign;
    const auto dueBytes = int64_t(std::floor(double(bytesPerSecond) * clockMs * 0.001));
    return audioTaken + 2 * (bytesPerSecond / 10) < dueBytes;
}

} // namespace zk::clipstream

namespace {

// Speeds within one percent of normal count as normal, so 1.005 still plays continuous sound while
// 1.5 makes it jump with the frames.
bool OffSpeed(double speed)
{
    return std::abs(speed - 1.0) > 0.01;
}

// Eight-bit PCM is unsigned with its midpoint at 0x80, whereas wider samples are signed and rest
// at zero. Filling an 8-bit buffer with zeros would give a click, not silence.
uint8_t SilenceByte(const zkd::WaveFormatEx& format)
{
    return format.wBitsPerSample == 8 ? 0x80 : 0;
}

} // namespace

CClipStream::CClipStream(Clock& clock, RecursiveMutex* codecLock)
    : m_clock(clock)
    , m_codecLock(codecLock ? *codecLock : CodecMutex())
{
}

CClipStream::~CClipStream()
{
    Close();
}

// Undoes whatever a partly completed Open has set up, so a failed Open leaves the same state as a
// closed stream.
HRESULT CClipStream::FailOpen(HRESULT result)
{
    Close();
    return result;
}

// The start and end fractions bound what is played, while startPosition is a file position within
// the clip. An end before the start is allowed and means that playback wraps past the end of the
// file. No playback thread runs yet when this returns; Play starts the reader and decoder.
HRESULT CClipStream::Open(const QString& path, int64_t startPosition, bool startAudio,
    double startFraction, double endFraction)
{
    Close();
    m_file = std::make_unique<zkd::ZkdFileSource>();
    if (const HRESULT hr = clip::OpenZkdFile(path, *m_file, m_clip); FAILED(hr))
        return FailOpen(hr);
    m_outputFormat = MakeRgb32Header(m_clip.Width(), m_clip.AbsHeight());
    if (const HRESULT hr = OpenDecoder(); FAILED(hr))
        return FailOpen(hr);

    // The length is fixed here. A file that is still being written may grow, but ReaderThread ends
    // the clip at this point, and positions and fractions stay on one scale.
    m_fileEnd = m_file->Length();
    m_rangeStart = clip::FractionPosition(m_clip.firstRecord, m_fileEnd, startFraction);
    m_rangeEnd = clip::FractionPosition(m_clip.firstRecord, m_fileEnd, endFraction);
    m_startPosition = std::clamp(startPosition, m_clip.firstRecord, m_fileEnd);
    m_readPosition = m_startPosition;
    m_clockMs = 0.0;
    // Zero means running, -1 means ended or stopped by Seek, and 1 means closed. The Close above
    // has just set 1, and AudioThread leaves its loop on a positive value, so this must come
    // before StartAudio.
    m_quit = 0;
    m_soundStarted = false;

    if (m_clip.hasAudio) {
        try {
            m_ring.assign(size_t(RingBytes(m_clip.audioFormat)), SilenceByte(m_clip.audioFormat));
        } catch (const std::bad_alloc&) {
            return FailOpen(E_OUTOFMEMORY);
        }
        m_ringRead = m_ringWrite = m_audioTaken = 0;
        // Without a sound server nothing would ever drain the ring and the
        // reader would wait for room: the clip then plays without sound.
        if (startAudio && !StartAudio())
            m_ring.clear();
    }
    // A failed search is not an error: m_readPosition then stays at the requested start and
    // reading begins there without preroll.
    KeyFrameSearch(m_startPosition);
    m_open = true;
    return S_OK;
}

HRESULT CClipStream::OpenDecoder()
{
    const auto id = clip::ZkdDecoderForFourCc(m_clip.videoFormat.biCompression);
    if (!id)
        return E_FAIL;
    m_decoder
        = codec::OpenVideoDecoder(m_clip.Width(), m_codecLock, *id, nullptr, 0, m_clip.AbsHeight());
    return m_decoder ? S_OK : E_FAIL;
}

// Returns false with nothing kept if the device cannot be opened. The device must be in m_pcm
// before the thread starts, because AudioThread uses it without checking for null.
bool CClipStream::StartAudio()
{
    const zkd::WaveFormatEx& f = m_clip.audioFormat;
    const PcmFormat format {f.nSamplesPerSec, f.nChannels, f.wBitsPerSample};
    auto pcm = std::make_unique<PcmOutput>();
    pcm->SetVolume(m_volume.load());
    if (!pcm->Open(
            format, kTargetFrames, kPeriodFrames, [this] { m_periodWanted.Set(); }, m_sink))
        return false;
    m_pcm = std::move(pcm);
    m_closingAudio = false;
    m_audio = std::thread([this] { AudioThread(); });
    return true;
}

// Splits the records found into the one to read on from, which is the last, and those to be
// decoded before it. For 100, 400, 700 the reader continues at 700 with 100 and 400 as preroll. An
// empty result changes neither member, so callers must decide what a failure means.
bool CClipStream::KeyFrameSearch(int64_t position)
{
    std::vector<int64_t> records = zkd::FindKeyFrame(
        m_clip, *m_file, position, zkd::SearchStart::Forward, zkd::SearchEnd::StopNearEnd);
    if (records.empty())
        return false;
    m_readPosition = records.back();
    records.pop_back();
    m_pendingPreroll = std::move(records);
    return true;
}

HRESULT CClipStream::Play(Event* frameEvent)
{
    // Threads that ran to the end of the clip are finished but still joinable, so Play is refused
    // until Seek has joined them and set m_quit back to zero.
    if (!m_open || !m_decoder || m_reader.joinable() || m_decoderThread.joinable())
        return E_FAIL;
    m_frameEvent = frameEvent;
    m_reader = std::thread([this] { ReaderThread(); });
    m_decoderThread = std::thread([this] { DecoderThread(); });
    return S_OK;
}

// m_quit must already be nonzero, or the joins would wait for threads that go on playing.
// Notifying under each mutex closes the gap between a thread's test of m_quit and its sleep. A
// thread cannot join itself, so Seek and Close must not be called from m_frameHook, which runs on
// the decoder thread.
void CClipStream::StopThreads()
{
    {
        std::lock_guard lock(m_wakeMutex);
        m_wake.notify_all();
    }
    {
        std::lock_guard lock(m_roomMutex);
        m_room.notify_all();
    }
    if (m_reader.joinable())
        m_reader.join();
    if (m_decoderThread.joinable())
        m_decoderThread.join();
}

void CClipStream::ClearQueue()
{
    SemaphoreGuard guard(m_lock, INFINITE);
    m_queue.clear();
}

void CClipStream::Seek(double fraction)
{
    if (!m_open)
        return;
    int running = 0;
    // Moves only from running to stopped, so an ended stream keeps its -1. The sound thread
    // carries on at -1 and writes silence until m_soundStarted is set again.
    m_quit.compare_exchange_strong(running, -1);
    StopThreads();
    const int64_t position = clip::FractionPosition(m_clip.firstRecord, m_fileEnd, fraction);
    m_startPosition = position;
    m_readPosition = position;
    m_pendingPreroll.clear();
    m_presentation.Reset();
    m_clockMs = 0.0;
    m_soundStarted = false;
    {
        SemaphoreGuard guard(m_lock, INFINITE);
        m_queue.clear();
        std::fill(m_ring.begin(), m_ring.end(), SilenceByte(m_clip.audioFormat));
        m_ringRead = m_ringWrite = m_audioTaken = 0;
    }
    // The decoder still holds reference pictures from the old position, which must not feed into
    // pictures at the new one. This is done after StopThreads, when no other thread is decoding
    // for this stream.
    avcodec_flush_buffers(m_decoder->context);
    m_quit = 0;
    KeyFrameSearch(position);
}

void CClipStream::Close()
{
    // Unlike the -1 of Seek, a positive value ends the sound thread as well. The order below
    // matters: threads are joined before the device, decoder and file they use are released.
    // Calling this on a stream that is already closed does no harm, and Open relies on that.
    m_quit = 1;
    StopThreads();
    if (m_audio.joinable()) {
        m_closingAudio = true;
        // Wakes the sound thread so that the join need not wait for its timeout.
        m_periodWanted.Set();
        m_audio.join();
    }
    m_pcm.reset();
    if (m_decoder)
        codec::CloseDecoder(m_codecLock, m_decoder);
    m_decoder = nullptr;
    sws_freeContext(m_converter);
    m_converter = nullptr;
    m_file.reset();
    ClearQueue();
    {
        SemaphoreGuard guard(m_lock, INFINITE);
        m_ring = {};
        m_ringRead = m_ringWrite = m_audioTaken = 0;
    }
    {
        std::lock_guard lock(m_frameLock);
        m_frame = {};
        m_hasFrame = false;
        av_frame_free(&m_planes);
        m_hasPlanes = false;
    }
    m_decodeBuffer = {};
    m_planar = false;
    m_pendingPreroll.clear();
    m_presentation.Reset();
    m_frameEvent = nullptr;
    m_flip = true;
    m_open = false;
}

// --- Reader ---

bool CClipStream::Enqueue(std::unique_ptr<Record> record)
{
    for (;;) {
        if (m_quit.load() != 0)
            return false;
        uint64_t taken = 0;
        {
            std::lock_guard lock(m_roomMutex);
            taken = m_recordsTaken;
        }
        {
            SemaphoreGuard guard(m_lock, kLockTimeoutMs);
            if (guard && m_queue.size() < kMaxQueuedRecords) {
                // Notes how far sound had been written when this record was queued, so the decoder
                // can move the ring's read index to match the picture. It is read under the same
                // lock that guards writes to the ring.
                record->ringWrite = m_ringWrite;
                m_queue.push_back(std::move(record));
                return true;
            }
        }
        // Full: sleep till the decoder takes a record (counted since before
        // the look, so a take in between is not missed).
        std::unique_lock lock(m_roomMutex);
        m_room.wait_for(lock, std::chrono::milliseconds(kReaderRoomWaitMs),
            [&] { return m_recordsTaken != taken || m_quit.load() != 0; });
    }
}

// A counter, not a flag, lets the reader see a take that happened before it began to wait. One
// call is enough for several records, since the reader only checks that the number has changed.
void CClipStream::RecordsTaken()
{
    {
        std::lock_guard lock(m_roomMutex);
        ++m_recordsTaken;
    }
    m_room.notify_one();
}

// Queues the records that the key frame search put before the read position, all with one
// presentation time so that they are decoded without waiting between them. Damaged, unreadable or
// one-byte records are skipped; false is returned only when the stream is stopping.
bool CClipStream::QueuePreroll(uint32_t time)
{
    std::vector<int64_t> positions = std::move(m_pendingPreroll);
    m_pendingPreroll.clear();
    zkd::ZkdRecordIterator reader(m_clip, *m_file, 0);
    for (const int64_t position : positions) {
        zkd::ZkdRecord record;
        if (zkd::CheckRecordAt(m_clip, *m_file, position, &record) != zkd::RecordCheck::Valid
            || record.header.length <= 1)
            continue;
        auto queued = std::make_unique<Record>();
        queued->payload.resize(record.header.length);
        if (!reader.ReadPayload(record, queued->payload))
            continue;
        queued->time = time;
        queued->flags = record.header.flags;
        queued->position = record.PayloadPosition();
        // Preroll pictures are decoded to build up references, but they raise no frame event and
        // do not start the sound.
        queued->preroll = true;
        if (!Enqueue(std::move(queued)))
            return false;
    }
    return true;
}

// Copies one block into the ring once it fits whole, polling because nothing signals when sound is
// drained. The ring must not be empty, and the block must be able to fit: ReaderThread ensures
// both.
bool CClipStream::WaitForRing(std::span<const uint8_t> payload)
{
    const auto length = int64_t(payload.size());
    for (;;) {
        if (m_quit.load() != 0)
            return false;
        {
            SemaphoreGuard guard(m_lock, kLockTimeoutMs);
            const auto ringLength = int64_t(m_ring.size());
            if (guard && RingFree(m_ringRead, m_ringWrite, ringLength) >= length) {
                // The block is split where the ring ends. With a ring of 1000, a write index of
                // 900 and 250 bytes, 100 go to the end, 150 to the start, and the index becomes
                // 150.
                const int64_t first = std::min(length, ringLength - m_ringWrite);
                std::memcpy(m_ring.data() + m_ringWrite, payload.data(), size_t(first));
                std::memcpy(m_ring.data(), payload.data() + first, size_t(length - first));
                m_ringWrite = (m_ringWrite + length) % ringLength;
                return true;
            }
        }
        zk::Sleep(kReaderRetryMs);
    }
}

// An unreadable payload is skipped and reading goes on; false comes back only when the stream is
// stopping.
bool CClipStream::ReadAudioRecord(zkd::ZkdRecordIterator& reader, const zkd::ZkdRecord& record)
{
    std::vector<uint8_t> payload(record.header.length);
    if (!reader.ReadPayload(record, payload))
        return true;
    return WaitForRing(payload);
}

bool CClipStream::ReadVideoRecord(
    zkd::ZkdRecordIterator& reader, const zkd::ZkdRecord& record, bool rebase)
{
    auto queued = std::make_unique<Record>();
    // The added flag marks the start of a new run for timing and for the sound jump, while the
    // queued flags remain those of the file.
    const uint32_t flags = record.header.flags | (rebase ? zkd::kFlagFirstOfRun : 0);
    queued->time = m_presentation.Next(record.header.time, flags);
    queued->flags = record.header.flags;
    queued->position = record.PayloadPosition();
    queued->firstOfRun = (flags & zkd::kFlagFirstOfRun) != 0;
    try {
        queued->payload.resize(record.header.length);
    } catch (const std::bad_alloc&) {
        return true;
    }
    if (!reader.ReadPayload(record, queued->payload))
        return true;
    return Enqueue(std::move(queued));
}

// The end travels through the queue as a marker behind the last records, so the decoder gets to
// those before it reports the end.
void CClipStream::EndReading(int64_t seekTo)
{
    m_readPosition = seekTo;
    auto marker = std::make_unique<Record>();
    marker->endMarker = true;
    marker->time = m_presentation.Current();
    Enqueue(std::move(marker));
}

void CClipStream::ReaderThread()
{
    if (m_quit.load() != 0 || !QueuePreroll(0))
        return;
    zkd::ZkdRecordIterator reader(m_clip, *m_file, m_readPosition);
    // With a start at 0.8 and an end at 0.2, playback runs from 0.8 to the file's end, then from
    // the first record to 0.2. The wrapped flag lets this happen only once, so a second end of
    // file finishes the clip.
    const bool wraps = m_rangeEnd < m_rangeStart;
    bool wrapped = false;
    bool rebase = false;
    const int64_t ringHalf = int64_t(m_ring.size()) / 2;
    while (m_quit.load() == 0) {
        zkd::ZkdRecord record;
        zkd::ZkdRecordIterator::Step step = reader.Next(record);
        // Records that start beyond the length taken at open were written
        // since: the clip ends where it ended then.
        if (step == zkd::ZkdRecordIterator::Step::Record && record.PayloadPosition() > m_fileEnd)
            step = zkd::ZkdRecordIterator::Step::End;
        if (step == zkd::ZkdRecordIterator::Step::End) {
            if (wraps && !wrapped) {
                // The clip's first record has an earlier time than the last
                // one played: its run continues the presentation times.
                wrapped = true;
                rebase = true;
                reader.Seek(m_clip.firstRecord);
                continue;
            }
            EndReading(wraps ? m_clip.firstRecord : m_rangeStart);
            return;
        }
        const bool audio = step == zkd::ZkdRecordIterator::Step::Record
            && !zkd::IsStreamVideo(record.header.flags);
        // An audio record may fill at most half the ring; a larger one
        // (damage, a false magic) would wait for room for ever.
        if (step == zkd::ZkdRecordIterator::Step::NoMagic
            || (audio && !m_ring.empty() && int64_t(record.header.length) > ringHalf)) {
            // Resynchronise at the next video record after the damage, from
            // its key frame; the search only ever moves forward.
            if (!KeyFrameSearch(audio ? record.position + 1 : reader.Position())) {
                EndReading(m_rangeStart);
                return;
            }
            // The current presentation time is used so the key frame's predecessors are decoded in
            // step with what was last queued, not held back or treated as long overdue.
            if (!QueuePreroll(m_presentation.Current()))
                return;
            reader.Seek(m_readPosition);
            continue;
        }
        if (!clipstream::InRange(record.PayloadPosition(), m_rangeStart, m_rangeEnd)) {
            EndReading(m_rangeStart);
            return;
        }
        bool goOn = true;
        if (audio)
            goOn = m_ring.empty() || ReadAudioRecord(reader, record);
        else
            goOn = ReadVideoRecord(reader, record, std::exchange(rebase, false));
        if (!goOn)
            return;
    }
}

// --- Decoder ---

void CClipStream::Pause(uint32_t ms)
{
    std::unique_lock lock(m_wakeMutex);
    m_clock.WaitFor(lock, m_wake, ms, [this] { return m_quit.load() != 0; });
}

// Replaces only a running state, so it cannot overwrite the 1 from Close, which the sound thread
// needs to see in order to finish.
void CClipStream::SetEnded()
{
    int running = 0;
    m_quit.compare_exchange_strong(running, -1);
}

void CClipStream::DecoderThread()
{
    uint64_t previousMs = m_clock.NowMs();
    while (m_quit.load() == 0 && DecoderRound(previousMs)) { }
}

// One step of playback: advances the clock, then either sleeps or takes and decodes the front
// record. Returns false once playback is to stop. If m_lock cannot be had in time, previousMs is
// left alone, so the elapsed time is counted in the next round.
bool CClipStream::DecoderRound(uint64_t& previousMs)
{
    std::unique_ptr<Record> record;
    uint32_t sleepMs = 0;
    {
        SemaphoreGuard guard(m_lock, kLockTimeoutMs);
        if (!guard)
            return true;
        const uint64_t now = m_clock.NowMs();
        const double speed = m_speed.load();
        // Elapsed real time is scaled by the speed: 40 ms at speed 2 moves the clock by 80 ms.
        const double clock = m_clockMs.load() + double(now - previousMs) * speed;
        m_clockMs = clock;
        previousMs = now;
        const auto clock32 = uint32_t(int64_t(clock));
        if (m_queue.empty()) {
            if (OffSpeed(speed))
                m_ringRead = m_ringWrite;
            sleepMs = kEmptyQueueSleepMs;
        } else if (m_queue.front()->time > clock32) {
            // The wait is in real time: the clock covers the distance in
            // 1 / speed of it.
            const double due
                = std::ceil(double(m_queue.front()->time - clock32) / std::max(speed, 0.001));
            // A record 80 ms ahead at speed 2 gives a sleep of 40 ms. The floor on the speed
            // avoids dividing by zero, and the upper limit makes a stopped or slow clock look at
            // the speed again soon.
            sleepMs = uint32_t(std::clamp(due, 1.0, double(kMaxDecoderSleepMs)));
        } else {
            record = std::move(m_queue.front());
            m_queue.pop_front();
            // Sound jumps to where it was when this frame was read.
            if (record->firstOfRun || OffSpeed(speed))
                m_ringRead = record->ringWrite;
            if (!record->preroll && !record->endMarker)
                m_soundStarted = true;
        }
    }
    if (!record) {
        // The sleep happens after m_lock is released, so the reader and the sound thread can work
        // meanwhile.
        Pause(sleepMs);
        return true;
    }
    RecordsTaken();
    if (record->endMarker) {
        SetEnded();
        return false;
    }
    Decode(*record);
    m_currentPosition = record->position;
    if (!record->preroll) {
        const double clock = m_clockMs.load();
        if (clock >= kCatchUpMs && double(record->time) < clock - kCatchUpMs)
            CatchUp();
        // The hook and the event fire for each non-preroll record, even if Decode kept the old
        // picture. Both come after Decode, so a new picture is already there to copy, and no
        // stream lock is held.
        if (m_frameHook)
            m_frameHook(record->position);
        if (m_frameEvent)
            m_frameEvent->Set();
    }
    return m_quit.load() == 0;
}

// Publishes a picture only if the decoder used the whole packet and gave an undamaged picture of
// the expected size; otherwise the last one stays. A picture is kept either as planes or as BGRA,
// and publishing one form turns the other off.
void CClipStream::Decode(const Record& record)
{
    // One-byte records hold no picture: the frame stays.
    if (record.payload.size() <= 1)
        return;
    int got = 0;
    const int length = int(record.payload.size());
    const int used = codec::DecodeVideoPacket(length, record.payload.data(), m_decoder, &got);
    if (used != length || !got)
        return;
    const AVFrame* picture = m_decoder->frame;
    // The output buffer is sized from the clip's header, so a picture of another size must not
    // reach the conversion.
    if (picture->width != m_outputFormat.biWidth || picture->height != m_outputFormat.biHeight
        || (picture->flags & AV_FRAME_FLAG_CORRUPT) || picture->decode_error_flags)
        return;
    if (m_planar
        && (picture->format == AV_PIX_FMT_YUV420P || picture->format == AV_PIX_FMT_YUVJ420P)) {
        // The decoder's own picture is kept (a reference, no copy): the
        // caller's copy takes it to JPEG levels as it copies.
        std::lock_guard lock(m_frameLock);
        if (!m_planes)
            m_planes = av_frame_alloc();
        av_frame_unref(m_planes);
        if (m_planes && av_frame_ref(m_planes, picture) == 0) {
            m_hasPlanes = true;
            ++m_pictures;
            m_hasFrame = false;
            return;
        }
    }
    // The BGRA buffers are made for the first picture converted (a caller
    // taking YUV may never need them).
    try {
        m_decodeBuffer.resize(m_outputFormat.biSizeImage);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (FAILED(clip::ConvertToBgra(&m_converter, picture, m_decodeBuffer.data(), m_flip)))
        return;
    std::lock_guard lock(m_frameLock);
    // Conversion runs outside the lock and only the swap is inside it, so copying callers wait
    // briefly. The swap also hands back the previous buffer for the next picture to reuse.
    m_frame.swap(m_decodeBuffer);
    m_hasFrame = true;
    ++m_pictures;
    m_hasPlanes = false;
}

// The buffer size must match exactly. When picture already equals the current count, this returns
// true without writing, so the caller has to pass the buffer that was filled last time.
bool CClipStream::PlanarCopy(uint8_t* out, size_t bytes, uint64_t& picture) const
{
    std::lock_guard lock(m_frameLock);
    if (!m_hasPlanes || !out || bytes != Yuv420Bytes(m_planes->width, m_planes->height))
        return false;
    if (picture == m_pictures)
        return true; // still the picture copied last
    if (FAILED(clip::CopyYuv420AtJpegLevels(m_planes, out)))
        return false;
    picture = m_pictures;
    return true;
}

// Drops late records, but only up to a key frame, since later pictures depend on those before
// them. With a limit of 1000 and times 800, 850, 900 (key), 950, 1040 (key), the first pass leaves
// 900 in front and the second leaves 1040. Without a key frame to reach, nothing is dropped.
void CClipStream::CatchUp()
{
    SemaphoreGuard guard(m_lock, kLockTimeoutMs);
    if (!guard)
        return;
    const double late = m_clockMs.load() - kCatchUpMs;
    bool dropped = false;
    for (;;) {
        size_t keyFrame = 0;
        // The search starts at 1 because a key frame already in front leaves nothing to drop, and
        // that is also what ends the outer loop.
        for (size_t i = 1; i < m_queue.size(); ++i) {
            const Record& r = *m_queue[i];
            if (!r.endMarker && (r.flags & zkd::kFlagKeyFrame)) {
                keyFrame = i;
                break;
            }
            if (!(double(r.time) < late))
                break;
        }
        if (keyFrame == 0)
            break;
        for (size_t i = 0; i < keyFrame; ++i) {
            // A dropped end marker must still end playback, as the decoder will not see it any
            // more.
            if (m_queue.front()->endMarker)
                SetEnded();
            m_queue.pop_front();
        }
        dropped = true;
    }
    // The lock is released before the reader is woken, so the reader does not wake just to wait
    // for it.
    guard.Release();
    if (dropped)
        RecordsTaken();
}

// --- Sound ---

void CClipStream::AudioThread()
{
    const size_t periodBytes = size_t(kPeriodFrames) * m_clip.audioFormat.nBlockAlign;
    std::vector<uint8_t> period;
    while (m_quit.load() <= 0 && !m_closingAudio.load()) {
        // The timeout lets the loop notice closing and volume changes even if the device asks for
        // nothing.
        m_periodWanted.Wait(100);
        m_pcm->SetVolume(m_volume.load());
        while (
            m_quit.load() <= 0 && !m_closingAudio.load() && m_pcm->WritableBytes() >= periodBytes) {
            period.assign(periodBytes, SilenceByte(m_clip.audioFormat));
            FillPeriod(period);
            if (!m_pcm->Write(period))
                break;
        }
    }
}

// Overwrites as much of the silent period as the ring can supply, and gives nothing until the
// first non-preroll picture is due.
void CClipStream::FillPeriod(std::vector<uint8_t>& period)
{
    if (!m_soundStarted.load())
        return;
    SemaphoreGuard guard(m_lock, kLockTimeoutMs);
    if (!guard || m_ring.empty())
        return;
    const auto ringLength = int64_t(m_ring.size());
    const zkd::WaveFormatEx& format = m_clip.audioFormat;
    // Sound that trails the clock is brought closer by skipping a tenth of a second per call,
    // which spreads the correction out. Skipped bytes count as taken, or the lag would never
    // shrink.
    if (AudioTrails(m_audioTaken, m_clockMs.load(), format)) {
        const int64_t tenth = int64_t(format.nSamplesPerSec) * format.nBlockAlign / 10;
        if (RingContiguous(m_ringRead, m_ringWrite, ringLength) >= tenth) {
            m_ringRead = (m_ringRead + tenth) % ringLength;
            m_audioTaken += tenth;
        }
    }
    size_t filled = 0;
    while (filled < period.size()) {
        const int64_t n = std::min<int64_t>(
            RingContiguous(m_ringRead, m_ringWrite, ringLength), int64_t(period.size() - filled));
        if (n <= 0)
            break;
        std::memcpy(period.data() + filled, m_ring.data() + m_ringRead, size_t(n));
        m_ringRead = (m_ringRead + n) % ringLength;
        m_audioTaken += n;
        filled += size_t(n);
    }
}

// Takes exactly length bytes or nothing. A null destination discards them while still advancing
// the ring.
bool CClipStream::ReadAudio(uint32_t length, uint8_t* destination)
{
    SemaphoreGuard guard(m_lock, kLockTimeoutMs);
    if (!guard || m_ring.empty() || length == 0)
        return false;
    const auto ringLength = int64_t(m_ring.size());
    // A block may run on past the ring's end to its start.
    const int64_t buffered = (m_ringWrite - m_ringRead + ringLength) % ringLength;
    if (buffered < int64_t(length))
        return false;
    if (destination) {
        const int64_t first = std::min<int64_t>(length, ringLength - m_ringRead);
        std::memcpy(destination, m_ring.data() + m_ringRead, size_t(first));
        std::memcpy(destination + first, m_ring.data(), size_t(length - first));
    }
    m_ringRead = (m_ringRead + length) % ringLength;
    m_audioTaken += length;
    return true;
}

// --- Settings and queries ---

bool CClipStream::SetSpeed(double speed)
{
    SemaphoreGuard guard(m_lock, kLockTimeoutMs);
    if (!guard)
        return false;
    m_speed = speed;
    return true;
}

void CClipStream::SetVolume(int32_t level)
{
    // AudioThread passes the level to the device the next time it wakes.
    m_volume = level;
}

// Follows the last record decoded, so after a Seek it still gives the old place until a new record
// has been decoded.
double CClipStream::Position() const
{
    return clip::PositionFraction(m_currentPosition.load(), m_clip.firstRecord, m_fileEnd);
}

size_t CClipStream::QueuedRecords() const
{
    SemaphoreGuard guard(m_lock, kLockTimeoutMs);
    // Zero may also mean that the lock was not available in time.
    return guard ? m_queue.size() : 0;
}

bool CClipStream::FrameCopy(std::vector<uint8_t>& out) const
{
    std::lock_guard lock(m_frameLock);
    if (!m_hasFrame)
        return false;
    out = m_frame;
    return true;
}

// Unlike PlanarCopy, an unchanged picture gives false here, so true means that new bytes were
// written. Without a picture counter the current frame is copied on each call.
bool CClipStream::FrameCopy(uint8_t* out, size_t bytes, uint64_t* picture) const
{
    std::lock_guard lock(m_frameLock);
    if (!m_hasFrame || !out || bytes != m_frame.size() || (picture && *picture == m_pictures))
        return false;
    std::memcpy(out, m_frame.data(), bytes);
    if (picture)
        *picture = m_pictures;
    return true;
}
