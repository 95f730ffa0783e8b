#pragma once
// A camera as the PTZ dispatcher sees it, with what it was asked to do
// recorded, a scripted HTTP side, and a protocol of the tests' own.

#include "app/RegistryHelpers.h"
#include "sources/CameraControl.h"
#include "sources/PtzCommand.h"
#include "sources/XServerLink.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace zk::test {

inline const QString kPtzCameraKey = QStringLiteral("Cameras\\Cam");
inline const QString kPtzKey = QStringLiteral("Cameras\\Cam\\PTZ");

// Answers each Connect and Request from a script (default: success).
class FakePtzHttp final : public IPtzHttp {
public:
    struct Connect {
        QString host;
        uint16_t port;
        QString user;
        QString password;
    };
    std::deque<zk::HRESULT> connectResults;
    std::deque<zk::HRESULT> requestResults;
    std::vector<Connect> connects;
    std::vector<QString> paths;

    zk::HRESULT Connect(
        const QString& host, uint16_t port, const QString& user, const QString& password) override
    {
        connects.push_back({host, port, user, password});
        return Next(connectResults);
    }
    zk::HRESULT Request(const QString& path, const QString&, const QString&) override
    {
        paths.push_back(path);
        return Next(requestResults);
    }

private:
    static zk::HRESULT Next(std::deque<zk::HRESULT>& results)
    {
        if (results.empty())
            return 0;
        const zk::HRESULT r = results.front();
        results.pop_front();
        return r;
    }
};

class FakePtzCamera final : public IPtzCamera {
public:
    explicit FakePtzCamera(zk::Clock& clock, std::shared_ptr<IPtzHttp> http = {})
        : m_clock(clock)
        , m_http(std::move(http))
    {
    }
    QString ShortName() const override { return QStringLiteral("cam"); }
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return kPtzCameraKey; }
    QSize FrameSize() const override { return QSize(640, 480); }
    zk::Clock& Clock() override { return m_clock; }
    IPtzHttp* Http() override { return m_http.get(); }
    PtzCameraControl CameraControl() override { return {control, &controlState}; }
    void HoldOff(uint32_t ms) override
    {
        std::lock_guard lock(m_mutex);
        m_holdOffs.push_back(ms);
    }
    void ArmStopTimer(uint32_t ms) override
    {
        std::lock_guard lock(m_mutex);
        m_timers.push_back(ms);
    }
    void Log(const QString& text, int level) override
    {
        std::lock_guard lock(m_mutex);
        m_logs.emplace_back(text, level);
    }

    std::shared_ptr<XServerLink> Connection() override { return connection; }

    std::vector<uint32_t> HoldOffs() const
    {
        std::lock_guard lock(m_mutex);
        return m_holdOffs;
    }
    std::vector<uint32_t> Timers() const
    {
        std::lock_guard lock(m_mutex);
        return m_timers;
    }
    std::vector<std::pair<QString, int>> Logs() const
    {
        std::lock_guard lock(m_mutex);
        return m_logs;
    }

    IAMCameraControl* control = nullptr;
    zk::capture::CameraControlState controlState;
    std::shared_ptr<XServerLink> connection;

private:
    zk::Clock& m_clock;
    std::shared_ptr<IPtzHttp> m_http;
    mutable std::mutex m_mutex;
    std::vector<uint32_t> m_holdOffs;
    std::vector<uint32_t> m_timers;
    std::vector<std::pair<QString, int>> m_logs;
};

// The tests' protocol. A preset (58722) requests its text as the path; a
// stop (58690 with a text) requests the text and clears the stop text; any
// other command requests "/echo?cmd=<id>&x=<pad x>&y=<pad y>". All but the
// stop leave "/echo?stop=1" as the stop text and a delay of 1500 ms.
inline constexpr int kTestProtocol = 7;
inline constexpr uint32_t kTestDelayMs = 1500;
inline const QString kTestStopText = QStringLiteral("/echo?stop=1");

inline PtzProtocol TestProtocol()
{
    PtzProtocol p;
    p.build = [](const PtzCall& call, PtzState& state, PtzRequest& request) {
        if (call.command == ptz::kMove && call.text) {
            request.path = *call.text;
            state.stopText.clear();
            return;
        }
        if (call.command == ptz::kPreset && call.text)
            request.path = *call.text;
        else
            request.path = QStringLiteral("/echo?cmd=%1&x=%2&y=%3")
                               .arg(call.command)
                               .arg(call.pad.x())
                               .arg(call.pad.y());
        state.stopText = kTestStopText;
        request.delayMs = kTestDelayMs;
    };
    return p;
}

} // namespace zk::test
