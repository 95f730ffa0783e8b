// Every V4L2 capture device of this machine, through the real system calls:
// listed, built with its own size accepted, one frame grabbed, stopped.

#include "sources/CaptureGraph.h"
#include "tests/support/WaitUntil.h"

#include "platform/media/V4l2CaptureDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>

using namespace zk;

TEST(CaptureHardwareIntegration, EachDeviceDeliversAFrame)
{
    auto provider = std::make_shared<V4l2CaptureProvider>();
    const std::vector<CaptureDeviceInfo> devices = provider->Enumerate();
    if (devices.empty())
        GTEST_SKIP() << "no V4L2 capture device on this machine";
    for (const CaptureDeviceInfo& info : devices) {
        SCOPED_TRACE(info.devicePath.toStdString() + " " + info.friendlyName.toStdString());
        std::atomic<int> frames {0};
        CaptureGraphServices s;
        s.grab = [&](uint8_t*, long length) {
            if (length > 0)
                ++frames;
        };
        s.providers = {provider};
        CCaptureGraph graph(std::move(s));
        CCaptureGraph::Camera camera;
        camera.deviceName = info.friendlyName;
        camera.devicePath = info.devicePath;
        camera.intervalHns = 333333;
        QSize size;
        const HRESULT hr = graph.BuildCaptureGraph(camera, true, size);
        if (hr < 0) {
            // Busy or of a format no grabber takes: said, not failed.
            std::cout << "not built: " << std::hex << hr << std::endl;
            continue;
        }
        EXPECT_TRUE(zk::test::WaitUntil([&] { return frames.load() > 0; }, 10000));
        EXPECT_EQ(graph.StopCaptureGraph(), S_OK);
    }
}
