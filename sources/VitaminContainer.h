#pragma once
// CVitaminContainerDlg: the host of a camera maker's viewer control, which
// connects to the camera by itself and hands decoded frames and audio blocks
// back through events. The control is reached through IViewerControl
// (properties and methods by dispatch id); the program has no provider of
// such a control, so the connection thread reports the control missing for
// these models (sources/XServer.cpp). The container's own logic - what it
// puts before the connect, how it reads the events - is here.
//
// Threading: created and run on the connection thread; the control's events
// arrive on that thread.

#include "app/WaveFormat.h"
#include "sources/XServer.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

using ViewerValue = std::variant<QString, int32_t, bool>;

// A viewer control by dispatch id.
class IViewerControl {
public:
    virtual ~IViewerControl() = default;
    virtual void Put(int dispatchId, const ViewerValue& value) = 0;
    virtual std::optional<ViewerValue> Get(int dispatchId) = 0;
    // A method; its 32-bit result where it has one.
    virtual std::optional<int32_t> Invoke(int dispatchId) = 0;
};

inline constexpr int kViewerConnect = 50;
inline constexpr int kViewerStop = 51;
inline constexpr int kViewerAudioCoding = 6;

// The event data of the video and audio events: an array of two items, the
// first an array whose element 2 is the byte count, the second the bytes.
// None when the event's variant holds no array.
struct ViewerBlock {
    std::vector<int32_t> info;
    QByteArray data;
};

struct ViewerPut {
    int dispatchId;
    ViewerValue value;
    bool operator==(const ViewerPut&) const = default;
};

struct ViewerConnectSettings {
    int model = 0;
    QString user;
    QString password;
    QString host;
    int port = 80;
    bool audio = false;
};

// The property puts before the connect, in order.
std::vector<ViewerPut> ViewerPutSequence(const ViewerConnectSettings& s);
// The picture size of a 24-bit frame of `bytes` bytes among the sizes
// controls deliver; none when no size fits.
std::optional<QSize> ViewerFrameSizeGuess(int64_t bytes);

// The camera's frame ring and audio queue as the container reaches them.
struct ViewerTargets {
    std::function<bool()> live;
    std::function<void(uint8_t* data, long length)> video; // FGCB::BufferCB
    std::function<int32_t()> audioCallbacks; // blocks since the queue's reset
    // AGCB::Reset with the format; the camera keeps it as its audio format.
    std::function<void(const WAVEFORMATEX&)> resetAudio;
    std::function<void(uint8_t* data, long length)> audio; // AGCB::BufferCB
};

// The 8 kHz mono 16-bit PCM of the controls' audio.
WAVEFORMATEX ViewerAudioFormat();

class CVitaminContainerDlg final : public INetworkConnection {
public:
    CVitaminContainerDlg(
        IXServerCamera* camera, std::unique_ptr<IViewerControl> control, ViewerTargets targets);
    ~CVitaminContainerDlg() override;

    // The puts and the connect method. False (the camera's error set) when
    // the control refused the connect.
    bool Connect(const ViewerConnectSettings& s);
    // The stop method, once.
    void Close() override;

    // The control's events.
    void OnVideoFrame(bool flag, bool valid, const std::optional<ViewerBlock>& data);
    void OnAudioBlock(const std::optional<ViewerBlock>& data);
    void OnConnectionError(int32_t code);

private:
    bool Live() const { return m_targets.live && m_targets.live(); }

    IXServerCamera* m_camera;
    std::unique_ptr<IViewerControl> m_control;
    ViewerTargets m_targets;
    bool m_stopped = false;
};
