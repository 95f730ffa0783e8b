#pragma once
// The capture graph of a local device (sources/CaptureGraph.h) as a camera's
// start reaches it: the camera's settings, log, status slot and frame ring
// are handed to the graph as its services.
//
// Threading: as ICaptureGraph; the graph's frames reach the camera's frame
// ring on the device's capture thread.

#include "camera/CameraStartParts.h"
#include "platform/media/ScreenCaptureDevice.h"
#include "sources/CaptureGraph.h"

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
    bool ApplyVideoProcAmp(CCameraWnd&, int) override { return false; }
    void Release(CCameraWnd& camera) override;
    bool HasCaptureFilter() const override;

    CCaptureGraph* Graph() const { return m_graph.get(); }

private:
    std::vector<std::shared_ptr<zk::ICaptureDeviceProvider>> m_providers;
    std::unique_ptr<CCaptureGraph> m_graph;
};

// The screen source's settings under "SOFTWARE\Unreal\Live\UScreenCapture"
// ("Right", "Bottom", "FrameRate") as the start wrote them.
zk::ScreenCaptureSettings ReadScreenCaptureSettings();
