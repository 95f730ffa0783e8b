#pragma once
// The objects a camera owns whose work belongs to other parts of the engine:
// declared here with the members the camera's lifecycle uses, filled in by
// the frame ring, audio queue, motion detector, clip writer, audio source and
// network connection code.

#include <atomic>

class CCameraWnd;

// The camera's frame ring.
class FGCB {
public:
    CCameraWnd* m_pCamera = nullptr;
    std::atomic<bool> m_bStop {false};
    // Back to "no frames".
    void Reset() { }
};

// Per-channel frames of a shared capture card.
class CChannelGrabberCB {
public:
    CCameraWnd* m_pCamera = nullptr;
};

// The camera's audio queue.
class AGCB {
public:
    CCameraWnd* m_pCamera = nullptr;
    void Reset() { }
};

class CMotionDetector {
public:
    std::atomic<bool> m_bTriggered {false};
    bool IsTriggered() const { return m_bTriggered; }
    // The external trigger (DDE "trigger").
    void FireExternalTrigger() { }
    // The frame buffers of the last comparison.
    void ReleaseBuffers() { }
};

class CMovieFile { };

class CAudioSource {
public:
    void Stop() { }
};

// The video and audio network connection threads.
class CXServer { };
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
