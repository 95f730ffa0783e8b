#pragma once
// The objects a camera owns whose work belongs to other parts of the engine:
// declared here with the members the camera's lifecycle uses, filled in by
// the frame ring, audio queue, motion detector, clip writer, audio source and
// network connection code.

#include "camera/FGCB.h"
#include "platform/errors/Errors.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class CCameraWnd;

// The audio queue's start as the frame ring adopts it: the number of
// callbacks since the queue's reset (0: no audio yet) and the clock value
// (ms) of the first one.
struct AudioStreamStart {
    int32_t callbacks = 0;
    uint64_t startMs = 0;
};

// The camera's audio queue.
class AGCB {
public:
    CCameraWnd* m_pCamera = nullptr;
    void Reset() { }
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
class CCrossbarRouting {
public:
    virtual ~CCrossbarRouting() = default;
    // Routes every crossbar of input `index`'s path. Without routings: E_POINTER.
    virtual zk::HRESULT SetInputIndex(int index)
    {
        (void)index;
        return zk::E_POINTER;
    }
};

class CMotionDetector {
public:
    std::atomic<bool> m_bTriggered {false};
    bool IsTriggered() const { return m_bTriggered; }
    // The external trigger (DDE "trigger").
    void FireExternalTrigger() { }
    // The frame buffers of the last comparison.
    void ReleaseBuffers() { }
    // Buffers for frames of the ring's format; false when they cannot be had.
    bool AllocateBuffers(const zk::BITMAPINFOHEADER& format)
    {
        (void)format;
        return true;
    }
    // The motion settings of the camera for a schedule profile.
    void LoadSettings(CCameraWnd& camera, int profile)
    {
        (void)camera;
        (void)profile;
    }
    // No detection for the next `ms` milliseconds.
    void HoldOff(uint32_t ms) { (void)ms; }
};

// The clip writer.
#include "recording/MovieFile.h"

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
