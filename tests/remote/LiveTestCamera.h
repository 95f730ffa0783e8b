#pragma once
// A camera for the live stream tests and the fan-out benchmark: a real
// CCameraWnd listed in a small layout, whose real camera thread takes frames
// from a producer thread that feeds the frame ring at a fixed rate. Each
// frame shows its counter as 16 blocks along the top (yellow for a set bit,
// black for a clear one, most significant first) over grey stripes, a colour
// ramp and red, green and blue bars, so a decoded picture tells which frame
// it was.

#include "app/MainFrameAccess.h"
#include "app/NeighbourServices.h"
#include "camera/CamThread.h"
#include "camera/CameraWnd.h"
#include "remote/RemoteConnection.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TestLoops.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zk::test {

// The layout of the test camera; it owns the connection records the web
// server enters.
class LiveTestLayout final : public FakeLayout {
public:
    LiveTestLayout()
    {
        registerConnection = [this](uint32_t address, const QString& object) {
            return RegisterRemoteConnection(connections, address, object);
        };
    }
    ~LiveTestLayout() override
    {
        for (CRemoteConnection* record : connections)
            delete record;
    }
};

// The counter picture.
struct CounterPicture {
    static constexpr int kBits = 16;
    static constexpr int kBlock = 40;

    // Paints frame `counter` into bottom-up BGRX rows; with `counterOnly`
    // just the block band (the rest is already painted).
    static void Paint(uint8_t* pixels, int width, int height, uint32_t counter, bool counterOnly = false)
    {
        PaintCounterPicture(pixels, width, height, counter, counterOnly, kBits, kBlock);
    }

    // The counter of a decoded upright RGB picture (3 bytes a pixel), scaled
    // to any size; none when a block is neither clearly set nor clear.
    static std::optional<uint32_t> Read(const std::vector<uint8_t>& rgb, int width, int height, int sourceWidth = 640,
        int sourceHeight = 480)
    {
        uint32_t counter = 0;
        for (int bit = 0; bit < kBits; ++bit) {
            const int x = (bit * kBlock + kBlock / 2) * width / sourceWidth;
            const int y = (kBlock / 2) * height / sourceHeight;
            const uint8_t* p = rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
            const int level = (p[0] + p[1]) / 2;
            if (level > 160)
                counter |= 1u << (kBits - 1 - bit);
            else if (level > 90)
                return std::nullopt;
        }
        return counter;
    }
};

// Decodes a JPEG into upright RGB; false when it does not decode.
inline bool DecodeJpeg(const uint8_t* data, size_t size, std::vector<uint8_t>& rgb, int& width, int& height)
{
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    bool ok = tjDecompressHeader3(handle, data, (unsigned long)size, &width, &height, &subsampling, &colourspace) == 0;
    if (ok) {
        rgb.resize(size_t(width) * size_t(height) * 3);
        ok = tjDecompress2(handle, data, (unsigned long)size, rgb.data(), width, 0, height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(handle);
    return ok;
}

class LiveTestCamera {
public:
    explicit LiveTestCamera(const QString& shortName, int fps = 25)
        : m_fps(fps)
    {
        m_camera = std::make_unique<CCameraWnd>(shortName);
        Engine().SetShortName(shortName);
        layout.cameras.push_back(m_camera.get());
    }
    ~LiveTestCamera()
    {
        Stop();
        layout.cameras.clear();
    }

    CCameraWnd& Camera() { return *m_camera; }
    CCameraEngine& Engine() { return *m_camera->Engine(); }

    // Starts the ring at width x height, the camera thread and the producer.
    bool Start(int width, int height)
    {
        Stop();
        CCameraEngine& e = Engine();
        if (!e.frameRing.Reset(width, height, uint32_t(10000000 / m_fps), 0))
            return false;
        m_width = width;
        m_height = height;
        e.run = true;
        e.live = true;
        m_producing = true;
        m_camThread = std::thread([this] {
            CamThreadHooks hooks;
            hooks.processMotion = [](const uint8_t*) { return false; };
            hooks.mainWindowShown = [] { return false; };
            hooks.audioEnabled = [] { return false; };
            // The frame goes to the layout just before the web clients and
            // the posting check comes just after them: the time between is
            // the hand-off.
            hooks.layoutFrame = [this](const FrameView&) { m_handOffStart = Now(); };
            hooks.postingEnabled = [this] {
                if (m_handOffStart != 0) {
                    const int64_t ns = Now() - m_handOffStart;
                    m_handOffStart = 0;
                    m_handOffNs += ns;
                    m_handOffs += 1;
                    if (ns > m_handOffMaxNs)
                        m_handOffMaxNs = ns;
                }
                return false;
            };
            hooks.invalidateVideo = [] {};
            CamThreadLoop loop(*m_camera, hooks);
            loop.Run(nullptr);
        });
        m_producer = std::thread([this] { Produce(); });
        return true;
    }

    // What the camera stop does for the web clients: the active flag clears,
    // the frame input stops, the video clients are dropped; then the threads
    // end.
    void Stop()
    {
        CCameraEngine& e = Engine();
        e.run = false;
        e.live = false;
        e.frameRing.m_bStop = true;
        m_producing = false;
        m_camera->m_newDataEvent.Set();
        m_camera->DropVideoClients();
        if (m_producer.joinable())
            m_producer.join();
        if (m_camThread.joinable())
            m_camThread.join();
    }

    // The counter of the last frame handed to the ring.
    uint32_t Counter() const { return m_counter.load(); }
    // Frames handed to the ring since the start.
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    static int64_t Now()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    void Produce()
    {
        std::vector<uint8_t> picture(size_t(m_width) * size_t(m_height) * 4);
        auto due = std::chrono::steady_clock::now();
        const auto period = std::chrono::microseconds(1000000 / m_fps);
        CounterPicture::Paint(picture.data(), m_width, m_height, 0);
        while (m_producing.load()) {
            const uint32_t counter = m_counter.load() + 1;
            CounterPicture::Paint(picture.data(), m_width, m_height, counter, true);
            m_counter = counter;
            Engine().frameRing.BufferCB(-1, picture.data(), long(picture.size()));
            due += period;
            std::this_thread::sleep_until(due);
        }
    }

    std::unique_ptr<CCameraWnd> m_camera;
    const int m_fps;
    int m_width = 0;
    int m_height = 0;
    std::atomic<bool> m_producing {false};
    std::atomic<uint32_t> m_counter {0};
    std::thread m_camThread;
    std::thread m_producer;

    int64_t m_handOffStart = 0; // camera thread only

public:
    LiveTestLayout layout;
    // Hand-off times of the frames so far (ns): sum, count and longest.
    std::atomic<int64_t> m_handOffNs {0};
    std::atomic<int64_t> m_handOffs {0};
    std::atomic<int64_t> m_handOffMaxNs {0};
};

} // namespace zk::test
