#pragma once
// A camera's webcast: one Windows Media encoding (wmv2 video, wmav2 audio in
// ASF) shared by every client, and the sink that serves it on a port.
//
// WebcastWriter: the camera thread hands frames and PCM in (never waiting: a
// frame that finds the one pending slot taken is skipped); scaling,
// conversion, encoding and muxing run on the writer's worker thread, which
// appends the header and data packets to a WebcastStream.
//
// WebcastServer: a listener on the camera's port with a thread of its own.
// Each admitted client gets the header, then the packets from one holding the
// start of a key frame on. A plain request gets ASF over HTTP
// ("video/x-ms-asf"); a Windows Media player's request ("Pragma:
// xPlayStrm=1") the chunk framing ("application/x-mms-framed"); an "NSPlayer"
// request without it the header chunk alone. A client more than kMaxLagMs of
// stream behind the newest packet is closed.
//
// WebcastKeeper: one pass of the webcast's keep-alive thread over an
// IWebcastControl, so its transitions run on a test clock.

#include "camera/WebcastRules.h"
#include "recording/WmProfile.h"

#include <QSize>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The webcast writer as the camera thread's loop feeds it.
class IWebcastSink {
public:
    virtual ~IWebcastSink() = default;
    // Clients or a publishing point, and a writer.
    virtual bool Live() = 0;
    virtual bool HasAudioStream() = 0;
    virtual bool HasVideoStream() = 0;
    // Under the webcast semaphore: the writer is writing.
    virtual bool Writing() = 0;
    // A sample of the data's size from the writer, filled and written.
    virtual void WriteAudio(const uint8_t* data, uint32_t length, int64_t time100ns) = 0;
    virtual void WriteVideo(const uint8_t* data, uint32_t length, int64_t time100ns) = 0;
};

namespace zk::webcast {

// The encoded stream, shared by the writer and the server.
class WebcastStream {
public:
    struct Packet {
        uint64_t sequence = 0;
        int64_t timeMs = 0;
        bool start = false; // a client may join here
        std::shared_ptr<const std::string> bytes;
        // What a client joining here is sent in place of `bytes` (the same
        // bytes when nothing before the key frame is left out).
        std::shared_ptr<const std::string> join;
    };
    // Packets kept for joining and slow clients (stream time).
    static constexpr int64_t kKeepMs = 8000;

    // A new encoding: every client of the old one is dropped.
    void Reset(std::string header);
    // `join`: the packet as a client joining at it is sent; empty when no
    // client may join here.
    void Append(std::string bytes, int64_t timeMs, std::string join = {});
    // Called (under the stream's lock, so it must not wait) after each
    // append and reset: the server's or the push's wake-up.
    void SetNotify(std::function<void()> notify);

    uint64_t Generation() const;
    std::shared_ptr<const std::string> Header(uint64_t* generation = nullptr) const;
    // The packets from `sequence` on (at most `max`); `oldest` is the first
    // kept sequence, `newestMs` the newest packet's time.
    std::vector<Packet> From(
        uint64_t sequence, size_t max, uint64_t* oldest = nullptr, int64_t* newestMs = nullptr) const;
    // The newest packet where a client may join, or UINT64_MAX.
    uint64_t LatestStart() const;
    uint64_t NextSequence() const;

private:
    mutable std::mutex m_mutex;
    uint64_t m_generation = 0;
    std::shared_ptr<const std::string> m_header;
    std::deque<Packet> m_packets;
    uint64_t m_next = 0;
    std::function<void()> m_notify;
};

struct WriterConfig {
    bool video = true;
    QSize source; // the camera's frame (32-bit bottom-up rows)
    QSize size; // streamed
    double framesPerSecond = 15.0;
    zk::wm::WmProfile profile;
    bool audio = false;
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 16;
};

class WebcastWriter {
public:
    explicit WebcastWriter(WriterConfig config, std::shared_ptr<WebcastStream> stream);
    ~WebcastWriter();
    WebcastWriter(const WebcastWriter&) = delete;
    WebcastWriter& operator=(const WebcastWriter&) = delete;

    // Opens the encoders and the muxer, puts the header out and starts the
    // worker. False when an encoder or the muxer does not open (`step`: the
    // step that failed).
    bool Begin(const char** step = nullptr);
    // Stops the worker and closes the encoding.
    void End();
    bool Writing() const { return m_writing.load(); }
    bool HasVideo() const { return m_config.video; }
    bool HasAudio() const { return m_config.audio; }

    // Camera thread: never waits for the worker.
    void WriteVideo(const uint8_t* data, uint32_t length, int64_t time100ns);
    void WriteAudio(const uint8_t* data, uint32_t length, int64_t time100ns);

    // Frames taken, skipped (slot busy) and encoded so far.
    uint64_t FramesTaken() const { return m_taken.load(); }
    uint64_t FramesSkipped() const { return m_skipped.load(); }

private:
    struct Encoding;
    void Work();

    WriterConfig m_config;
    std::shared_ptr<WebcastStream> m_stream;
    std::unique_ptr<Encoding> m_encoding;
    std::thread m_worker;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false;
    // The one pending frame (its buffer swapped with the worker's).
    std::vector<uint8_t> m_pending;
    int64_t m_pendingTime = -1;
    std::deque<std::pair<std::vector<uint8_t>, int64_t>> m_pcm;
    size_t m_pcmBytes = 0;
    std::atomic<bool> m_writing {false};
    std::atomic<uint64_t> m_taken {0};
    std::atomic<uint64_t> m_skipped {0};
};

class WebcastServer {
public:
    static constexpr int64_t kMaxLagMs = 5000;
    static constexpr int kRequestTimeoutMs = 5000;

    WebcastServer(std::shared_ptr<WebcastStream> stream, int clientLimit,
        std::vector<AddressRule> rules, bool limitAddresses);
    ~WebcastServer();
    WebcastServer(const WebcastServer&) = delete;
    WebcastServer& operator=(const WebcastServer&) = delete;

    // Listens on `port` (0: one the system picks, written back). An HRESULT:
    // the socket error as the network layer maps it.
    int32_t Open(int& port, const std::string& address = {});
    // Ends every client and the listener.
    void Close();
    // The connected clients' addresses (first octet in the lowest byte).
    std::vector<uint32_t> Clients() const;
    // Clients closed for falling behind.
    uint64_t SlowClientsClosed() const { return m_slowClosed.load(); }

private:
    struct Client;
    void Run();
    void Accept();
    void ServeRequest(Client& c);
    void Feed(Client& c);
    void Flush(Client& c);
    void Wake();

    std::shared_ptr<WebcastStream> m_stream;
    int m_limit;
    std::vector<AddressRule> m_rules;
    bool m_limitAddresses;
    int m_listen = -1;
    int m_wakeFds[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_quit {false};
    std::vector<std::unique_ptr<Client>> m_clients; // server thread
    mutable std::mutex m_listMutex;
    std::vector<uint32_t> m_addresses;
    std::atomic<uint64_t> m_slowClosed {0};
};

// The push sink: the stream POSTed, chunked, to a publishing point through
// libcurl, with Basic credentials. A transfer that breaks reports its
// HRESULT once through `onError` (from the transfer's thread).
class WebcastPush {
public:
    static constexpr int kConnectTimeoutMs = 10000;
    WebcastPush(std::shared_ptr<WebcastStream> stream, std::function<void(int32_t)> onError);
    ~WebcastPush();
    WebcastPush(const WebcastPush&) = delete;
    WebcastPush& operator=(const WebcastPush&) = delete;
    // Connects to `url` ("http://" put in front when it has no "://") and
    // starts the transfer. An HRESULT; negative when the server cannot be
    // reached.
    int32_t Connect(const QString& url, const QString& user, const QString& password);
    void Disconnect();
    // The URL as it is used.
    static QString FullUrl(const QString& url);

private:
    void Run();
    size_t Read(char* buffer, size_t room);

    std::shared_ptr<WebcastStream> m_stream;
    std::function<void(int32_t)> m_onError;
    std::string m_url, m_user, m_password;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_quit {false};
    uint64_t m_generation = 0;
    uint64_t m_next = 0;
    bool m_headerSent = false;
    bool m_joined = false;
    std::string m_out;
    size_t m_outAt = 0;
    int m_connectState = 0; // 0 connecting, 1 connected, -1 failed
    int32_t m_connectResult = 0;
};

// What the keep-alive thread works on.
class IWebcastControl {
public:
    virtual ~IWebcastControl() = default;
    virtual int32_t StartResult() = 0;
    // CCameraWnd::StartWebcast; the result is stored by the keeper.
    virtual int32_t Start() = 0;
    virtual void SetStartResult(int32_t result) = 0;
    // Pull: the connected clients' addresses; none for push.
    virtual bool HasNetworkSink() = 0;
    virtual std::vector<uint32_t> Clients() = 0;
    virtual void SetClientCount(uint32_t count) = 0;
    // Under the camera-list semaphore: the peer's record, touched now.
    virtual void RegisterClient(uint32_t address) = 0;
    virtual bool Writing() = 0;
    virtual void BeginWriting() = 0;
    // Clears the writing flag, ends writing and begins again.
    virtual void RestartWriting() = 0;
};

class WebcastKeeper {
public:
    static constexpr uint32_t kPassMs = 1500;
    static constexpr int kRetryPasses = 40;
    void Pass(IWebcastControl& control);
    int Countdown() const { return m_countdown; }

private:
    int m_countdown = 0;
    uint32_t m_lastCount = 0;
};

} // namespace zk::webcast
