#pragma once
// The Windows Media connection of a network camera: CWmNetworkSource opens
// an ASF stream with the Windows Media reader (platform/media/WmReader.h),
// writes the stream's picture size and audio format to the camera when they
// differ, and hands decoded pictures to the frame ring and 16-bit PCM to the
// audio queue. CReadStream is the byte source for every code but 5: an HTTP
// response or a local file, read forward.
//
// Threading: Open, Start and Stop run on the connection thread; samples and
// status reports come on the reader's thread. Once Stop has returned nothing
// reaches the camera any more.

#include "app/HttpClient.h"
#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/media/WmReader.h"
#include "sources/XServer.h"

#include <QSize>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// What a wait that ran out returns.
inline constexpr zk::HRESULT kWaitTimeoutResult = zk::HRESULT(0x80070102u);
// What an open ended by the thread's quit or reconnect returns (E_ABORT).
inline constexpr zk::HRESULT kWmOpenAborted = zk::HRESULT(0x80004004u);
inline constexpr uint32_t kWmOpenWaitMs = 12000;
inline constexpr uint32_t kWmStopWaitMs = 2000;
inline constexpr int kWmReaderOpensUrlModel = 5;

// The URL of the code whose reader opens the address itself: "http://" in
// front unless the host has "://" after its first character.
QString WmModel5Url(const QString& host, int port, const QString& path);

// ---------------------------------------------------------------------------

inline constexpr int STATFLAG_NONAME = 1;
inline constexpr int STGTY_STREAM = 2;
// The size an HTTP stream reports: it has no end known in advance.
inline constexpr uint64_t kHttpStreamSize = 0x7FFFFFFF;

struct ReadStreamStat {
    int type = 0;
    uint64_t size = 0;
};

// A read-only stream over an HTTP response or a local regular file.
class CReadStream final : public zk::wm::WmByteSource {
public:
    CReadStream();
    ~CReadStream() override;
    CReadStream(const CReadStream&) = delete;
    CReadStream& operator=(const CReadStream&) = delete;

    // With a host: GET `path` there (a status other than 200 comes back with
    // the top bit set). Without: `path` as a local file; anything but a
    // regular file gives E_FAIL.
    zk::HRESULT Open(const QString& path, const QString& host, int port, const QString& user,
        const QString& password);

    zk::HRESULT Read(void* buffer, uint32_t count, uint32_t& bytesRead) override;
    // HTTP: origin 0 or 1, forward only (the bytes are read and dropped; a
    // target behind the position leaves it); origin 2 E_INVALIDARG.
    zk::HRESULT Seek(int64_t distance, int origin, uint64_t& position) override;
    bool Seekable() const override { return m_fd >= 0; }
    zk::HRESULT Stat(ReadStreamStat& stat, int flag) const;

    // What a read-only stream does not do.
    zk::HRESULT Write() const { return zk::E_NOTIMPL; }
    zk::HRESULT SetSize() const { return zk::E_NOTIMPL; }
    zk::HRESULT CopyTo() const { return zk::E_NOTIMPL; }
    zk::HRESULT Commit() const { return zk::E_NOTIMPL; }
    zk::HRESULT Revert() const { return zk::E_NOTIMPL; }
    zk::HRESULT LockRegion() const { return zk::E_NOTIMPL; }
    zk::HRESULT UnlockRegion() const { return zk::E_NOTIMPL; }
    zk::HRESULT Clone() const { return zk::E_NOTIMPL; }

private:
    std::unique_ptr<CHttpClient> m_http;
    std::unique_ptr<CHttpFile> m_response;
    uint64_t m_position = 0;
    int m_fd = -1;
};

// ---------------------------------------------------------------------------

struct WmAudioFormat {
    int channels = 1;
    int bits = 16;
    int rate = 8000;
    bool operator==(const WmAudioFormat&) const = default;
};

// The camera's side of an opened stream.
struct WmCameraFormat {
    QSize size;
    bool audioOn = false;
    int audioType = -1;
    WmAudioFormat audio;
};

// What the opened stream's outputs ask of the camera.
struct WmOpenedPlan {
    zk::HRESULT result = zk::S_OK; // E_FAIL: a size or format no camera takes
    int videoOutput = -1;
    int audioOutput = -1;
    QSize videoSize; // the video output's header
    bool deliverAudio = false;
    bool deselectAudio = false;
    std::optional<QSize> writeSize; // "xres", "yres"
    std::optional<WmAudioFormat> writeAudio; // "audio_channels", "audio_bits", "audio_samplerate"
    // Timer 777 at timerMs (a restart with the stream's values).
    bool armRestart = false;
    unsigned timerMs = 250;
};
WmOpenedPlan PlanOpenedStream(
    const std::vector<zk::wm::WmOutput>& outputs, const WmCameraFormat& camera);

// ---------------------------------------------------------------------------

struct WmSourceServices {
    IXServerCamera* camera = nullptr;
    zk::Clock* clock = &zk::SystemClock();
    DecodedPictureTarget pictures;
    std::shared_ptr<JpegHandOff> audio; // DeliverAudio
    // The connection thread's quit or reconnect: ends the open wait at once.
    std::function<bool()> interrupted;
    // Set while samples flow.
    std::atomic<bool>* reading = nullptr;
    bool pace = true;
};

class CWmNetworkSource final : public INetworkConnection {
public:
    explicit CWmNetworkSource(WmSourceServices services);
    ~CWmNetworkSource() override;
    CWmNetworkSource(const CWmNetworkSource&) = delete;
    CWmNetworkSource& operator=(const CWmNetworkSource&) = delete;

    // Opens the stream and waits at most 12000 ms (on the services' clock)
    // for it: kWaitTimeoutResult when that passes, E_ABORT when the thread
    // is asked to quit or reconnect (kWmOpenAborted), the reader's failure, or E_FAIL for a
    // picture size or audio format no camera takes.
    zk::HRESULT Open(const QString& path, const QString& host, int port, const QString& user,
        const QString& password);
    zk::HRESULT Start();
    // Ends delivery and the reader (each step waits at most 2000 ms:
    // kWaitTimeoutResult). Nothing reaches the camera after it returns.
    zk::HRESULT Stop();
    void Close() override { Stop(); }

    const WmOpenedPlan& Opened() const { return m_opened; }

    struct Sink;

private:
    enum class WaitFor { Open, Stop };
    zk::HRESULT WaitEvent(WaitFor kind);
    void ApplyOpened(const WmOpenedPlan& plan);

    WmSourceServices m_services;
    std::shared_ptr<Sink> m_sink;
    std::unique_ptr<zk::wm::WmReader> m_reader;
    WmOpenedPlan m_opened;
    int m_model = 0;
    uint64_t m_openDeadlineMs = 0; // on the services' clock
};

void RegisterWmFamily(ConnectionFactory& factory);
