#pragma once
// The capture graph of a local device (sources/CaptureGraph.h) as a camera's
// start reaches it: the camera's settings, log, status slot and frame ring
// are handed to the graph as its services.
//
// Threading: as ICaptureGraph; the graph's frames reach the camera's frame
// ring on the device's capture thread.

#include "camera/CameraStartParts.h"
#include "platform/media/ScreenCaptureDevice.h"
#include "sources/CaptureFrameConverter.h"
#include "sources/CaptureGraph.h"
#include "sources/DeviceAudio.h"

#include <QByteArray>

#include <memory>
#include <mutex>
#include <vector>

class DeviceCaptureGraph final : public ICaptureGraph {
public:
    // The devices the graph searches; empty: the V4L2 devices and, when a
    // display exists, the screen source.
    explicit DeviceCaptureGraph(
        std::vector<std::shared_ptr<zk::ICaptureDeviceProvider>> providers = {});
    ~DeviceCaptureGraph() override;

    zk::HRESULT Build(CCameraWnd& camera, bool acceptDeviceSize, QSize& frameSize) override;
    // The profile's stored proc amp pairs onto the open device.
    bool ApplyVideoProcAmp(CCameraWnd& camera, int profile) override;
    void Release(CCameraWnd& camera) override;
    bool HasCaptureFilter() const override;
    IAMCameraControl* CameraControl(zk::capture::CameraControlState& state) const override;

    CCaptureGraph* Graph() const { return m_graph.get(); }
    CCaptureGraph* DeviceGraph() const override { return m_graph.get(); }

    // The PulseAudio sources device audio is looked up among, and the sysfs
    // root of the lookup. Unset, as the program leaves it, the list is empty:
    // no source is found and a device's own audio does not start.
    std::function<std::vector<PulseSourceInfo>()> m_pulseSources;
    QString m_sysfsRoot = QStringLiteral("/sys");

private:
    std::vector<std::shared_ptr<zk::ICaptureDeviceProvider>> m_providers;
    std::unique_ptr<CCaptureGraph> m_graph;
};

// The stored options of the video filter `id` (a catalogue id), one REG_SZ
// per option under "<camera key>\VFilterOptions\<id>"; nothing for any
// other id.
zk::vfilters::Options ReadVideoFilterOptions(
    const QString& root, const QString& cameraKey, const QString& id);
// Stores the options (merged with those stored); false when `id` is no
// catalogue id or a value could not be written.
bool WriteVideoFilterOptions(const QString& root, const QString& cameraKey, const QString& id,
    const zk::vfilters::Options& options);

struct ProcAmpSettings;
// The camera's proc amp pairs: DWORDs below its camera key.
ProcAmpSettings CameraProcAmpSettings(CCameraWnd& camera);

// The screen source's settings under "SOFTWARE\Unreal\Live\UScreenCapture"
// ("Right", "Bottom", "FrameRate") as the start wrote them.
zk::ScreenCaptureSettings ReadScreenCaptureSettings();

class ILayoutWnd;
namespace zk {
class V4l2Device;
struct V4l2Format;
} // namespace zk

// The Video for Windows frame callback: the camera (from the end of the
// layout's list) whose device is `device` gets the frame: a raw one through
// its frame ring's BufferCB, a compressed one (MJPEG by TurboJPEG, others by
// libavcodec) decompressed straight into the ring's next slot and committed;
// with no slot due the frame is dropped. `decoder` is null for raw formats.
// Returns 0.
int VfwFrameCallback(ILayoutWnd* layout, const zk::V4l2Device* device,
    zk::capture::CaptureFrameConverter* decoder, const zk::V4l2Format& format, const uint8_t* data,
    uint32_t used);
// Registers VfwFrameCallback on the device, with a decompressor for a
// compressed `format`.
void ConnectVfwFrameCallback(
    ILayoutWnd* layout, zk::V4l2Device& device, const zk::V4l2Format& format);

// The PV card's frame callback: every camera with the registering camera's
// device path (ignoring case) and the picture's channel (the information
// block's first byte) gets the picture (width x height x 3 of the registering
// camera's frame), under the layout's camera-list semaphore (2000 ms; a frame
// that cannot have it is dropped). Returns 0.
int PvFrameCallback(
    ILayoutWnd* layout, uint8_t* picture, const uint8_t* information, CCameraWnd* camera);
