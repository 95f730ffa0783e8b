#pragma once
// CAServer: the thread of a network camera's separate audio connection. It
// owns one CAudioSocket, which sends the make's audio request and feeds the
// answer through an AudioStreamParser into the camera's audio queue.
//
// Threading: RunThread and everything it calls run on the connection thread.
// RequestReconnect and RequestQuit may be called from any thread; each wakes
// the thread at once. The reconnect flag is also set by the socket itself
// (a stream that asks for a new connection) and by the camera's watchdog.

#include "app/WaveFormat.h"
#include "platform/errors/Errors.h"
#include "platform/net/AsyncSocket.h"
#include "platform/threads/UiThreadLoop.h"
#include "sources/AudioStreamParser.h"
#include "sources/XServer.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// The camera timer that restarts the camera with a stream's audio format.
inline constexpr unsigned kAudioFormatRestartTimerId = 777;

// What the audio connection reaches of its camera.
struct AServerServices {
    // The registry root and the camera's key ("Cameras\<name>").
    QString root;
    QString keyPath;
    // The format of the camera's audio queue.
    WAVEFORMATEX queueFormat {};
    std::function<void(zk::HRESULT, const QString&)> setError;
    // The camera's thread-safe timer arming.
    std::function<void(unsigned id, unsigned ms)> armTimer;
    // Hands PCM to the camera's audio queue (AGCB::BufferCB).
    std::function<void(uint8_t* pcm, long length)> deliver;
    // The running video connection's path (the makes whose audio request
    // reuses it); none: such a make cannot connect.
    std::shared_ptr<PublishedVideoPath> videoPath;
    HostResolver resolve = ResolveIpv4;
    // The owner's stop request, looked at every turn of the thread.
    std::function<bool()> stopRequested;
    // How long a connect waits for the video connection's path.
    uint32_t videoPathWaitMs = 10000;
};

// The connection settings an audio request is made of.
struct AudioRequestInput {
    int model = 0;
    QString host;
    int port = 80;
    QString user;
    QString password;
    QString audioPath;
    QString videoPath; // the video connection's path (model 22)
};
// The request bytes of a model; none when the path would add header lines.
std::optional<QByteArray> BuildAudioRequest(const AudioRequestInput& input);
// Model 22's audio path from its video path.
QString AudioPathFromVideoPath(QString videoPath);

class CAServer;

class CAudioSocket final : public zk::AsyncSocket {
public:
    CAudioSocket(CAServer& server, int model, int audioFormat, int firstState, QByteArray request);
    ~CAudioSocket() override;

    int State() const { return m_parser ? m_parser->GetState() : m_state; }
    void Stop();

protected:
    void OnConnect(int error) override;
    void OnReceive(int error) override;
    void OnSend(int error) override;

private:
    void CarryOut(AudioParserOutput& out);

    CAServer& m_server;
    int m_model;
    int m_audioFormat;
    int m_state; // before the parser exists, and 0 once stopped
    QByteArray m_request;
    std::unique_ptr<AudioStreamParser> m_parser;
};

class CAServer {
public:
    CAServer() = default;
    explicit CAServer(AServerServices services);
    ~CAServer();
    CAServer(const CAServer&) = delete;
    CAServer& operator=(const CAServer&) = delete;

    void SetServices(AServerServices services);
    const AServerServices& Services() const { return m_services; }

    // The thread: first connect, the loop until quit, exit. 0.
    uint32_t RunThread();

    // Asks the connection thread to reconnect. Any thread.
    void RequestReconnect();
    bool ReconnectRequested() const { return m_reconnect.load(); }
    // Takes a pending request (the connection thread).
    bool TakeReconnect() { return m_reconnect.exchange(false); }
    // Waits at most `ms` for a request; true when one is pending.
    bool WaitForRequest(uint32_t ms)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(
            lock, std::chrono::milliseconds(ms), [this] { return m_reconnect.load(); });
    }
    // Ends the thread. Any thread.
    void RequestQuit();
    bool QuitRequested() const;

    // The connection thread's steps.
    bool InitInstance();
    bool OnIdle(int idleCount);
    uint32_t ExitInstance();
    void Connect();
    void CloseSocket();

    // Connects made so far (any thread).
    uint64_t Connects() const { return m_connects.load(); }
    // The socket's parser state (connection thread).
    int SocketState() const { return m_socket ? m_socket->State() : 0; }

private:
    friend class CAudioSocket;
    void SetError(zk::HRESULT code, const QString& text);

    AServerServices m_services;
    zk::UiThreadLoop m_loop;
    std::atomic<bool> m_quit {false};
    std::atomic<bool> m_reconnect {false};
    std::atomic<uint64_t> m_connects {0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::unique_ptr<CAudioSocket> m_socket;
};
