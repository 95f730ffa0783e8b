#pragma once
// Plays a video file (anything libavformat recognises by its content) with
// its sound: frames go, converted to 32-bit top-down BGRX, to a frame sink;
// the sound goes to a PCM output on the sound server, scaled by the volume.
//
// The owner opens the file with a start and a stop position (100 ns from the
// clip's start; stop 0 plays to the end), runs and stops it, moves the
// positions, reads the position of the last frame shown and waits for the
// completion event at the stop position or the file's end. Playback starts
// frame-accurately: decoding begins at the key frame before the start and
// nothing earlier is shown.
//
// Pacing: a monotonic clock scaled by the rate. The sound is played only at
// normal speed, and then leads: the clock is set to the sound heard while
// it plays. At other rates it is decoded and dropped. A file without
// sound, or a machine without a sound server, plays silently.
//
// Threading: one playing thread per run. Every member may be called from any
// thread; Stop waits at most kStateWaitMs for the thread and otherwise leaves
// it detached, holding what it uses (the player then refuses to run again).
// The frame sink is called on the playing thread.

#include "platform/errors/Errors.h"

#include <QSize>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace zk::clip {

struct PlayerFacts {
    QSize videoSize; // empty without a picture
    int64_t durationHns = 0;
    bool decoderUsed = false; // a video decoder opened
    bool hasAudio = false; // a sound decoder opened
};

class ClipPlayer {
public:
    using FrameSink = std::function<void(const uint8_t* bits, int stride, QSize size)>;

    static constexpr uint32_t kStateWaitMs = 1000;
    // The largest picture side taken.
    static constexpr int kMaxSide = 16384;

    ClipPlayer();
    ~ClipPlayer();
    ClipPlayer(const ClipPlayer&) = delete;
    ClipPlayer& operator=(const ClipPlayer&) = delete;

    // S_OK; 0x80070002 when the file does not exist; 0x80040265 when nothing
    // in it can be decoded or the picture is too large.
    HRESULT Open(const QString& path, int64_t startHns, int64_t stopHns);
    void Close();
    bool IsOpen() const;
    PlayerFacts Facts() const;

    // Set before Run.
    void SetFrameSink(FrameSink sink);
    // The sound server's sink to play on (empty: the default one).
    void SetSoundSink(const QString& sinkName);

    HRESULT Run();
    HRESULT Stop();
    bool IsRunning() const;
    // A stop position of 0 plays to the end; below 0 keeps the current one.
    // A running player plays on from the new start.
    HRESULT SetPositions(int64_t startHns, int64_t stopHns);
    // The position of the last frame shown (the start before any).
    int64_t CurrentPosition() const;
    // Waits up to `timeoutMs` for the completion event and takes it; false
    // on time-out and at once after Close.
    bool WaitForEvent(uint32_t timeoutMs);

    void SetRate(double rate);
    double Rate() const;
    void SetVolume(int32_t level);
    // Whether the sound currently goes to the speakers.
    bool SoundPlaying() const;

    struct Shared; // the state the playing thread shares

private:
    std::shared_ptr<Shared> Current() const;
    void Replace(std::shared_ptr<Shared> shared);

    // Serialises Open, Close, Run, Stop and SetPositions; before m_pointer.
    std::mutex m_control;
    mutable std::mutex m_pointer; // guards m_shared (the pointer)
    std::shared_ptr<Shared> m_shared;
};

} // namespace zk::clip
