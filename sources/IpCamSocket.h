#pragma once
// CIpCamSocket: the socket client of most network camera makes. One object is
// one connection of the camera's video thread (CXServer), which builds it,
// fills in host, port and the model's texts, creates and connects it; after
// that the notification handlers run on that thread: OnConnect sends the
// model's first request and sets the initial protocol state, OnReceive reads
// through the receive state registered for the current state, OnSend sends
// keep-alive and follow-up requests, OnClose releases everything.
//
// Receive states register per protocol family (RegisterReceiveState); a state
// without a handler reads nothing.

#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"
#include "platform/media/ByteBuffer.h"
#include "platform/net/AsyncSocket.h"
#include "platform/text/Text.h"
#include "sources/G726.h"
#include "sources/RequestSocket.h"
#include "sources/RtspTunnelPostSocket.h"
#include "sources/XServer.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QSize>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class BitReader;
class CIpCamSocket;

// The media a connection opens for its camera: decoders of the codec layer
// and the frame callback's scaler.
class IIpCamMedia {
public:
    virtual ~IIpCamMedia() = default;
    // Opens the video decoder (8 Motion JPEG, 13 MPEG-4 part 2, 28 H.264) at
    // the size, with the stream's configuration as extradata (copied).
    virtual bool OpenVideoDecoder(
        int codecId, int width, int height, QByteArrayView extradata = {})
        = 0;
    virtual bool OpenAudioDecoder(
        int codecId, int sampleRate, int channels, QByteArrayView extradata = {})
        = 0;
    // FGCB::CreateScaler.
    virtual bool CreateScaler(int pixelFormat) = 0;
    // Decodes one compressed frame with the open video decoder; a picture
    // that comes out goes to FGCB::PutDecodedPicture unless `accept` (given
    // its size) refuses it. True when a picture was handed over.
    virtual bool DecodeVideo(
        const uint8_t* bytes, int length, const std::function<bool(QSize)>& accept = {})
    {
        (void)bytes;
        (void)length;
        (void)accept;
        return false;
    }
    // Decodes one audio packet into 16-bit PCM at `pcm`, never more than
    // `room` bytes at a time: each filled stretch goes to `chunk` before the
    // decoder goes on. False on a decoding error.
    virtual bool DecodeAudioPacket(const uint8_t* bytes, int length, uint8_t* pcm, int room,
        const std::function<void(int bytes)>& chunk)
    {
        (void)bytes;
        (void)length;
        (void)pcm;
        (void)room;
        (void)chunk;
        return false;
    }
    // The rate and channels of the PCM the audio decoder gives (0 before it
    // decoded anything).
    virtual QSize AudioOutputFormat() const { return {}; }
    // Opens an audio decoder of a block codec (Microsoft ADPCM) whose packets
    // are whole blocks of `blockAlign` bytes.
    virtual bool OpenBlockAudioDecoder(int codecId, int sampleRate, int channels, int blockAlign)
    {
        (void)codecId;
        (void)sampleRate;
        (void)channels;
        (void)blockAlign;
        return false;
    }
    virtual void CloseDecoders() = 0;
};
// Decoders through the codec layer; the scaler and the pictures go to the
// camera's frame ring through `pictures`.
std::unique_ptr<IIpCamMedia> MakeCodecLayerMedia(DecodedPictureTarget pictures = {});

// What the socket reaches besides its camera.
struct IpCamServices {
    IXServerCamera* camera = nullptr;
    zk::Clock* clock = &zk::SystemClock();
    std::shared_ptr<IIpCamMedia> media;
    // Where the JPEG receive states hand their pictures (none: dropped).
    std::shared_ptr<JpegHandOff> handOff;
    // The connection's handle, where the request socket is published while
    // it exists (none: not published).
    std::shared_ptr<XServerLink> link;
    // The connection's other objects, where a protocol gives its companions
    // their host, port and session and connects them (none: no companions).
    std::shared_ptr<ConnectionCompanions> companions;
    // Hands the connection thread the request its next connection sends
    // first and asks it to reconnect (the thread's own CXServer; none: no
    // reconnect). Called on that thread.
    std::function<void(const QString& pendingRequest)> reconnect;
};

// Sends SET_PARAMETER requests from any thread: the text is posted to the
// socket's thread, which sends it if the socket still exists.
class IpCamRtspSender {
public:
    IpCamRtspSender() = default;
    bool Send(const QString& text) const;

private:
    friend class CIpCamSocket;
    zk::AsyncSocket::Poster m_poster;
    CIpCamSocket* m_target = nullptr; // used only on the owner thread
};

class CIpCamSocket : public zk::AsyncSocket, public INetworkConnection {
public:
    static constexpr int kReceiveBufferBytes = 1536000;
    static constexpr int kAssemblyBufferBytes = 512000;
    static constexpr int kAudioBufferBytes = 256000;
    static constexpr int kMoAudioBufferBytes = 384000;
    static constexpr int kMaxRead = 65536;
    // How long model 314 waits for its request socket's request to go out.
    static constexpr uint32_t kRequestSocketWaitMs = 2000;

    // A receive state's reader; it reads through ReadInto.
    using ReceiveState = std::function<void(CIpCamSocket&)>;
    static void RegisterReceiveState(int state, ReceiveState handler);
    static bool HasReceiveState(int state);

    CIpCamSocket(IpCamServices services, int model, const QString& boundary, const QString& path,
        const QString& credentials, const QString& params, const QString& startMarker);
    CIpCamSocket(IpCamServices services, const QString& host, int model);
    ~CIpCamSocket() override;

    // INetworkConnection.
    using zk::AsyncSocket::Send;
    void Send(QByteArrayView bytes) override;
    void Close() override;
    bool Ended() const override { return m_closed; }

    void Reset();
    // The owner thread's send of a SET_PARAMETER request.
    void SendRtspSetParameter(const QString& text);
    // A handle for other threads (only after Create).
    IpCamRtspSender RtspSender() const;

    // Reads into the receive buffer at `fill`, at most `maxRead` bytes and
    // never into the last byte. 0 when nothing was read (a full buffer reads
    // nothing and is not offered again until room is made); -1 after a read
    // error (reported, socket shut down, state 0).
    int ReadInto(int fill, int maxRead = kMaxRead);
    // Keep-alive pacing of the streaming states.
    void PaceKeepAlive(uint32_t intervalMs);
    void SetError(uint32_t code, const QString& text);
    uint32_t Now() const;
    // Sends an RTSP request of the exchange as 8-bit text: on this
    // connection, or queued on the tunnel's POST connection while one exists.
    void SendRequest(const QString& text) { SendRequestBytes(zk::ToAnsi(text)); }
    void SendRequestBytes(const QByteArray& bytes);
    // Opens the tunnel's POST connection to this connection's host and port
    // with its header and first request. When it cannot be created or its
    // connect fails: "Failed to connect", this connection shut down, state 0
    // (false when that happened at once).
    bool OpenTunnelPost(const QByteArray& header, const QByteArray& firstCommand);
    CRtspTunnelPostSocket* TunnelPost() const { return m_post.get(); }
    // The camera's settings (its key, or a subkey of it).
    QString ReadText(const char* name, const QString& fallback, const QString& subKey = {}) const;
    int ReadNumber(const char* name, int fallback, const QString& subKey = {}) const;
    // Reads an MPEG-4 video object layer header; when its size is usable and
    // differs from the camera's, stores it ("xres", "yres"), asks for the
    // restart (timer 777), shuts the socket down, sets state 0 and returns
    // true.
    bool ParseMpeg4VolSize(BitReader& bits);
    // Opens the request socket to host and port with bytes that go out once
    // it is connected (published on the connection's handle).
    void StartRequestSocketBytes(const QByteArray& request, const QString& host, int port);
    const IpCamServices& Services() const { return m_services; }

    // Fixed RTCP keep-alive images (t = the millisecond tick).
    static QByteArray RtcpKeepAlive174(uint32_t t);
    static QByteArray RtcpKeepAlive270(uint32_t t, bool audio);

    // Fields set by CXServer after construction.
    QString m_host;
    int m_port = 0;
    QString m_pendingRequest;
    QString m_sessionText;

    // Connection state.
    bool m_audioOn = false;
    int m_audioChannel = 2;
    int m_videoChannel = 0;
    QString m_audioControl, m_videoControl;
    QString m_realm, m_qop, m_nonce, m_opaque, m_digestHa1, m_digestHa2;
    int m_state = 0;
    bool m_closed = false;
    // A companion whose connect the main connection's protocol started.
    bool m_connectStarted = false;
    uint32_t m_connectionId = 0;
    int m_frameLength = 0;
    int m_fillA = 0;
    int m_fillB = 0;
    // Sized without zero-filling: only the pages a stream writes are resident.
    zk::ByteBuffer m_receive;
    zk::ByteBuffer m_assembly;
    zk::ByteBuffer m_audio;
    uint32_t m_lastTick = 0;
    bool m_keepAliveDue = false; // the pacing asked for the write event
    // A one-request-per-picture state asked for the write event: the next
    // OnSend sends its request (the write event of the connect sends none).
    bool m_requestDue = false;
    std::vector<uint32_t> m_arrivalTimes;
    int m_cseq = 1;
    int m_model = 0;
    int m_device = 0;
    int m_audioFormat = 1;
    QString m_boundary, m_path, m_credentials, m_session, m_params, m_startMarker;
    QString m_savedRequest;
    std::unique_ptr<CRequestSocket> m_requestSocket;
    // The tunnel's POST connection (RTSP over HTTP).
    std::unique_ptr<CRtspTunnelPostSocket> m_post;
    // Active once G726InitForRate set it up for the stream's rate.
    G726State m_g726 {};
    bool m_videoDecoder = false;
    bool m_audioDecoder = false;
    // What a receive family keeps across reads (its own type); dropped by Reset.
    std::shared_ptr<void> m_receiveExtra;
    // What the RTSP states keep across the exchange and the stream; dropped
    // by Reset.
    std::shared_ptr<void> m_rtsp;
    // Guards the receive buffer for families that fill it from elsewhere.
    std::timed_mutex m_bufferLock;

protected:
    void OnConnect(int error) override;
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnClose(int error) override;

private:
    struct Credentials;
    void ContinueConnect();
    void SendFirstRequest(const Credentials& c);
    void SendBytes(const QByteArray& bytes);
    void SendText(const QString& text) { SendBytes(zk::ToAnsi(text)); }
    bool OpenH264();
    void StartRequestSocket(
        const QString& request, const QString& host, int port, const QByteArray* bytes = nullptr);
    void TunnelFailed();

    IpCamServices m_services;
    QTimer* m_waitTimer = nullptr;
    uint64_t m_waitDeadline = 0;
    bool m_waiting = false;
};

// Registers the families whose connections are CIpCamSocket objects.
void RegisterIpCamFamilies(ConnectionFactory& factory);
