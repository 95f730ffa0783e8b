#pragma once
// The objects a camera owns whose work belongs to other parts of the engine:
// declared here with the members the camera's lifecycle uses, filled in by
// the frame ring, audio queue, motion detector, clip writer, audio source and
// network connection code.

#include "app/WaveFormat.h"
#include "camera/FGCB.h"
#include "camera/MotionDetector.h"
#include "platform/errors/Errors.h"

#include <QPainter>
#include <QRect>

#include <atomic>
#include <cstdint>
#include <mutex>

class CCameraWnd;
class COverlayItem;

// The audio queue's start as the frame ring adopts it: the number of
// callbacks since the queue's reset (0: no audio yet) and the clock value
// (ms) of the first one.
struct AudioStreamStart {
    int32_t callbacks = 0;
    uint64_t startMs = 0;
};

// One block of the audio queue: 16-bit (or 8-bit) PCM in the queue's
// format, stamped in milliseconds since the stream start.
struct AudioBlock {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint64_t timeMs = 0;
};

// The camera's audio queue.
class AGCB {
public:
    CCameraWnd* m_pCamera = nullptr;
    void Reset() { }
    // Queues silence for the time no audio arrived.
    void FillSilence() { }
    // The oldest block when it is due: with `block` it stays queued (peek),
    // without it is removed. False when none is due.
    bool Pop(AudioBlock* block)
    {
        (void)block;
        return false;
    }
    // The queue's PCM format.
    WAVEFORMATEX Format() const { return {}; }
    // Read under the queue lock.
    AudioStreamStart StreamStart() const
    {
        std::lock_guard lock(m_lock);
        return {m_callbacks, m_streamStartMs};
    }

private:
    mutable std::mutex m_lock;
    int32_t m_callbacks = 0;
    uint64_t m_streamStartMs = 0;
};

// The crossbar chain in front of a local capture device.
#include "sources/CrossbarRouting.h"
// The camera control of a local device (PTZ protocol -1).
#include "sources/CameraControl.h"

// The clip writer.
#include "recording/MovieFile.h"

// Draws one overlay item into a frame.
class COverlayRenderer {
public:
    static void Draw(QPainter& painter, COverlayItem& item, const QRect& frame)
    {
        (void)painter, (void)item, (void)frame;
    }
};

class CAudioSource {
public:
    // Starts capturing from a local audio device into `queue`: the camera's
    // short name, "audio_path", "audio_name", "audio_input" and the gain.
    // No local capture exists yet: E_NOTIMPL.
    zk::HRESULT Start(const QString& shortName, const QString& path, const QString& name,
        const QString& input, double gain, AGCB& queue)
    {
        (void)shortName, (void)path, (void)name, (void)input, (void)gain, (void)queue;
        return zk::E_NOTIMPL;
    }
    void Stop() { }
};

// The video and audio network connection threads.
#include "sources/XServer.h"
class CAServer { };

// Live audio playback and the webcast writer.
struct LiveAudioState {
    bool playing = false;
};
struct WebcastState {
    bool running = false;
};

// The capture graph's media control (DirectShow's IMediaControl).
class IMediaControl {
public:
    virtual ~IMediaControl() = default;
    virtual long Pause() = 0;
    virtual long Run() = 0;
};
