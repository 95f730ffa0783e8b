#pragma once
// A camera and its thread's loop on the test clock: the hooks record what the
// loop hands to web clients, HLS, the webcast and motion, and waits move the
// clock instead of sleeping.
#include "camera/CamThread.h"
#include "tests/camera/CameraFixture.h"

#include <functional>
#include <memory>
#include <vector>

namespace zk::test {

struct FakeWebcast : IWebcastSink {
    bool Live() override { return true; }
    bool HasAudioStream() override { return true; }
    bool HasVideoStream() override { return true; }
    bool Writing() override { return true; }
    void WriteAudio(const uint8_t*, uint32_t, int64_t time) override { audioTimes.push_back(time); }
    void WriteVideo(const uint8_t*, uint32_t length, int64_t time) override
    {
        videoTimes.push_back(time);
        lastLength = length;
    }
    std::vector<int64_t> audioTimes, videoTimes;
    uint32_t lastLength = 0;
};

class CamThreadRound : public CameraFixture {
protected:
    CamThreadRound()
    {
        m_camera = MakeCamera(QStringLiteral("yard"), QStringLiteral("Yard"));
        Engine().run = true;
        m_hooks.waitNewData = [this](uint32_t ms, bool early) {
            if (early) {
                m_earlyWaits.push_back(ms);
                m_clock.Advance(ms);
            } else if (!m_camera->m_newDataEvent.Wait(0)) {
                // Nothing arrived: the idle wait runs out.
                m_clock.Advance(m_idleAdvance ? m_idleAdvance(ms) : ms);
            }
        };
        m_hooks.mainWindowShown = [this] { return m_shown; };
        m_hooks.ownDesktopWindow = [] { return false; };
        m_hooks.displayMode = [this] { return m_displayMode; };
        m_hooks.liveFrameIntervalMs = [] { return 0u; };
        m_hooks.displayReset = [] { return false; };
        m_hooks.audioEnabled = [this] { return m_audio; };
        m_hooks.postingEnabled = [this] { return m_posting; };
        m_hooks.processMotion = [this](uint8_t* pixels) {
            if (pixels)
                ++m_motionCalls;
            return false;
        };
        m_hooks.motionReading = [this] { return m_motion; };
        // Client 4 never wants a frame.
        m_hooks.wantsFrame = [](zk::live::ILiveClient* client) { return intptr_t(client) != 4; };
        m_hooks.pushFrame = [this](zk::live::ILiveClient* client, int scale, int quality,
                                const zk::live::FramePtr& frame) {
            m_pushes.push_back(
                {intptr_t(client), scale, quality, frame->Pixels()[0], frame->TimeMs(), frame});
            return intptr_t(client) % 2 == 1; // odd clients take the frame
        };
        m_hooks.hlsPushFrame = [this](CTsMuxer&, uint32_t, const uint8_t*) { ++m_hlsFrames; };
        m_hooks.nextHlsSegment = [this] {
            m_segmentRequestAtNext.push_back(Engine().hls.writer->newSegmentRequested.load());
        };
        m_hooks.webcast = &m_webcast;
    }

    CCameraEngine& Engine() { return *m_camera->Engine(); }
    FGCB& Ring() { return Engine().frameRing; }
    CameraStatus& Slot() { return *m_camera->Slot(); }
    void SetKey(const QString& sub, const char* name, DWORD value)
    {
        SetRegDword(
            kRegistryRoot, QStringLiteral("Cameras\\yard") + sub, QString::fromLatin1(name), value);
    }
    // A picture of the ring's size whose every byte is `value` (32-bit BGRX).
    void Push(uint8_t value)
    {
        std::vector<uint8_t> picture(size_t(Ring().Width()) * size_t(Ring().Height()) * 4, value);
        Ring().BufferCB(-1, picture.data(), long(picture.size()));
    }
    // A picture of the ring's size whose every pixel is blue, green, red.
    void PushPixel(uint8_t blue, uint8_t green, uint8_t red)
    {
        std::vector<uint8_t> picture(size_t(Ring().Width()) * size_t(Ring().Height()) * 4, 0);
        for (size_t i = 0; i < picture.size(); i += 4) {
            picture[i] = blue;
            picture[i + 1] = green;
            picture[i + 2] = red;
        }
        Ring().BufferCB(-1, picture.data(), long(picture.size()));
    }
    std::unique_ptr<CamThreadLoop> MakeLoop()
    {
        auto loop = std::make_unique<CamThreadLoop>(*m_camera, m_hooks);
        loop->Begin();
        return loop;
    }

    struct Push_ {
        intptr_t client;
        int scale, quality;
        uint8_t firstByte;
        uint32_t timeMs;
        zk::live::FramePtr frame;
    };
    // A client id the hooks above take in place of a connection.
    static zk::live::ILiveClient* Client(intptr_t id)
    {
        return reinterpret_cast<zk::live::ILiveClient*>(id);
    }

    CCameraWnd* m_camera = nullptr;
    CamThreadHooks m_hooks;
    std::function<uint32_t(uint32_t)> m_idleAdvance;
    std::vector<uint32_t> m_earlyWaits;
    std::vector<Push_> m_pushes;
    std::vector<bool> m_segmentRequestAtNext;
    FakeWebcast m_webcast;
    int m_motionCalls = 0;
    // What the detector reads out after each frame.
    CMotionDetector::Reading m_motion;
    int m_hlsFrames = 0;
    int m_displayMode = 0;
    bool m_shown = true;
    bool m_audio = false;
    bool m_posting = false;
};

} // namespace zk::test
