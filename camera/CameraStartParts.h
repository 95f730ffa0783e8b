#pragma once
// What a camera's start reaches in other parts of the engine, behind small
// interfaces: the capture graph of a local device, the camera's threads (the
// network connection threads among them), the V4L2 device and the hooks of
// the audio source, motion detector and PTZ client. The defaults are the
// program's own parts; tests give fakes.

#include "platform/errors/Errors.h"
#include "platform/media/Bitmap.h"
#include "platform/media/V4l2Device.h"
#include "platform/threads/Threads.h"
#include "sources/CameraControl.h"
#include "sources/CaptureFormats.h"

#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class CCameraWnd;
class CCaptureGraph;
struct CameraThreadToken;

// The capture graph of a local (DirectShow) device.
class ICaptureGraph {
public:
    virtual ~ICaptureGraph() = default;
    // One attempt to build the graph of the camera's device. Without
    // `acceptDeviceSize` it fails when the device does not deliver
    // `frameSize`; with it `frameSize` becomes the device's own size.
    virtual zk::HRESULT Build(CCameraWnd& camera, bool acceptDeviceSize, QSize& frameSize) = 0;
    // Applies the video proc amp values of a schedule profile to the capture
    // filter; true when values were applied.
    virtual bool ApplyVideoProcAmp(CCameraWnd& camera, int profile) = 0;
    // Stops the graph, removes everything downstream of the capture filters
    // and releases the graph.
    virtual void Release(CCameraWnd& camera) = 0;
    // The capture filter exists (a camera may share this device). Any thread.
    virtual bool HasCaptureFilter() const = 0;
    // The device's camera control (none without one) and, in `state`, its
    // ranges and values as the build read them.
    virtual IAMCameraControl* CameraControl(zk::capture::CameraControlState& state) const
    {
        (void)state;
        return nullptr;
    }
    // The graph of a local device, once built; none otherwise.
    virtual CCaptureGraph* DeviceGraph() const { return nullptr; }
};

// A graph that never builds: every build fails with E_NOTIMPL (tests put it
// in place of a device graph they have ended).
class AbsentCaptureGraph final : public ICaptureGraph {
public:
    zk::HRESULT Build(CCameraWnd&, bool, QSize&) override { return zk::E_NOTIMPL; }
    bool ApplyVideoProcAmp(CCameraWnd&, int) override { return false; }
    void Release(CCameraWnd&) override { }
    bool HasCaptureFilter() const override { return false; }
};

enum class ThreadPriority { Normal, AboveNormal };

// Makes the bodies of the camera's threads (CameraThreadIndex): the camera,
// pacing, posting, alert and webcast threads and the network video (CXServer)
// and audio (CAServer) connection threads.
class ICameraThreadFactory {
public:
    virtual ~ICameraThreadFactory() = default;
    // The body of thread `index`. It runs at `priority` (applied by the
    // caller's wrapper) and must return once the camera's run flag or its
    // token's quit flag is cleared, and at once when the token is no longer
    // live.
    virtual zk::WorkerThread::Body MakeBody(int index, CCameraWnd& camera, ThreadPriority priority,
        std::shared_ptr<CameraThreadToken> token)
        = 0;
};

// The program's threads: camera, pacing (CapThread), posting, alert,
// webcast and the network connection threads; a console runs its display
// thread in place of the camera thread and no posting, alert or webcast
// thread (those bodies return at once).
class DefaultCameraThreadFactory final : public ICameraThreadFactory {
public:
    zk::WorkerThread::Body MakeBody(int index, CCameraWnd& camera, ThreadPriority priority,
        std::shared_ptr<CameraThreadToken> token) override;
};

// The rest of the start's outside calls. Each has a default; tests replace
// single members.
struct CameraStartHooks {
    // CAudioSource::Start for a local audio device: short name, "audio_path",
    // "audio_name", "audio_input", gain. 0 or a failure code.
    std::function<zk::HRESULT(CCameraWnd& camera, const QString& shortName, const QString& path,
        const QString& name, const QString& input, double gain)>
        startAudioSource;
    // CMotionDetector::Allocate for the ring's format.
    std::function<zk::HRESULT(CCameraWnd& camera, const zk::BITMAPINFOHEADER& format)>
        allocateMotion;
    // CMotionDetector::LoadSettings for the camera and profile.
    std::function<void(CCameraWnd& camera, int profile)> loadMotionSettings;
    // CMotionDetector::HoldOff: no detection for `ms`.
    std::function<void(CCameraWnd& camera, uint32_t ms)> holdOffMotion;
    // Opens a session of the PTZ HTTP client; false switches PTZ off for the
    // run.
    std::function<bool(CCameraWnd& camera)> openPtzClient;
    // The system calls of the Video for Windows (V4L2) source.
    zk::V4l2Io v4l2 = zk::V4l2Io::System();
};

// Raises the calling thread above normal priority, best effort; a refusal is
// logged once per process.
void RaiseCurrentThreadPriority();
