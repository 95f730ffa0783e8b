#pragma once
// Plays one sound file on the default PulseAudio sink or a named one, and lets
// its owner poll for the end of playback, rewind and run again. It never loops
// by itself.
//
// The file is decoded with FFmpeg (wav, mp3, aif, wma, ...) to 16-bit samples:
// its first half second in Play, the rest on the player's decoding thread
// while it plays, so a long file starts as quickly as a short one. A
// PulseAudio stream on the player's own threaded main loop plays them. When
// the last sample has been played (the stream ran dry after it, or drained),
// event code 1 is queued once for WaitEvent.
//
// Threading: a player belongs to one thread; the PulseAudio thread and the
// decoding thread only touch it under the main loop's lock, and the samples
// also under their own mutex (taken after the main loop's lock). Stop ends
// the decoding thread before anything else.

#include "platform/errors/Errors.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace zk {

class SoundFileDecoder;

// Results of Play besides S_OK: E_FAIL (no sound server, unknown sink or
// index), these two, or the result of Run.
inline constexpr HRESULT kSoundFileMissing = static_cast<HRESULT>(0x80070002u);
inline constexpr HRESULT kSoundUndecodable = static_cast<HRESULT>(0x80040265u);
// The event code of a finished playback.
inline constexpr long kSoundComplete = 1;

// The names of the sound server's sinks in index order; empty without a
// server.
QStringList EnumerateOutputDevices();

class CSoundPlayer {
public:
    CSoundPlayer();
    virtual ~CSoundPlayer();
    CSoundPlayer(const CSoundPlayer&) = delete;
    CSoundPlayer& operator=(const CSoundPlayer&) = delete;

    // Stops any previous sound and plays `path` on the sink at `device` in
    // EnumerateOutputDevices() order, or on the default sink for -1.
    HRESULT Play(int device, const QString& path);
    // The same with a sink name; empty for the default sink.
    HRESULT Play(const QString& sinkName, const QString& path);
    // Stops and releases everything; the player is empty afterwards. 0.
    HRESULT Stop();
    // Back to the start of the file; 0 without a sound.
    HRESULT Rewind();
    // Plays from the current position; 0 without a sound.
    HRESULT Run();
    // Waits up to `timeoutMs` for one event; true with its code.
    bool WaitEvent(uint32_t timeoutMs, long* code);

    bool IsEmpty() const { return m_stream == nullptr; }
    const QString& Path() const { return m_path; }
    int DurationMs() const { return m_durationMs; }
    int Running() const { return m_running; }

private:
    static void OnWrite(pa_stream* stream, size_t bytes, void* self);
    static void OnDrained(pa_stream* stream, int success, void* self);
    void Feed(size_t bytes); // main loop lock held
    void DecodeRest(); // the decoding thread
    void OnEnd(); // main loop thread
    void QueueEvent(long code);

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    QString m_path;
    int m_running = 0;
    int m_durationMs = 0;
    int64_t m_duration100ns = 0;

    std::unique_ptr<SoundFileDecoder> m_decoder; // while the decoding thread runs
    std::thread m_decodeThread;
    std::atomic<bool> m_stopDecoding {false};
    std::mutex m_samplesMutex; // m_samples and m_decoded
    std::vector<int16_t> m_samples; // interleaved
    bool m_decoded = true; // m_samples holds the whole file
    int m_rate = 0;
    int m_channels = 0;
    size_t m_position = 0; // bytes of m_samples already written
    bool m_draining = false;
    bool m_ended = false;
    uint64_t m_generation = 0;
    uint64_t m_drainGeneration = 0;
    bool m_corked = true;

    std::mutex m_eventMutex;
    std::condition_variable m_eventCv;
    std::deque<long> m_events;
};

} // namespace zk
