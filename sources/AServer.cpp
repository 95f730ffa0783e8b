/*
 * Runs a camera's audio connection on a thread of its own. CAServer::Connect reads the settings
 * from the registry, turns them into one HTTP request and hands that to a new CAudioSocket, which
 * sends it once connected. Received bytes go straight into the parser's buffer; what the parser
 * makes of them comes back as PCM blocks and actions, which CarryOut passes to the camera's
 * callbacks. A reconnect is only flagged by whoever wants it and is carried out at the loop's next
 * idle turn. The socket and the services have no lock, so they belong to the connection thread
 * while it runs.
 */
#include "sources/AServer.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "sources/ConnectionPlan.h"

#include <sys/socket.h>

namespace {

// Top bit of an HRESULT, which marks a failure. Or-ed onto a socket error it keeps the error
// number readable: error 5 becomes 0x80000005.
constexpr uint32_t kFailed = 0x80000000u;

bool AddsLines(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n');
}

// Base64 text cut at its first "=".
QByteArray Base64Unpadded(const QString& text)
{
    // For example "admin" encodes to "YWRtaW4=" and comes back as "YWRtaW4".
    QByteArray encoded = Base64Encode(text).toUtf8();
    const qsizetype pad = encoded.indexOf('=');
    if (pad >= 0)
        encoded.truncate(pad);
    return encoded;
}

} // namespace

QString AudioPathFromVideoPath(QString videoPath)
{
    // Both replacements act on every occurrence, and text holding neither pattern comes back
    // unchanged. For example "/a0S&0&1&1&0&20000" becomes "/a1S&1&1&1&0&60000".
    videoPath.replace(QStringLiteral("0S"), QStringLiteral("1S"));
    videoPath.replace(QStringLiteral("&0&1&1&0&20000"), QStringLiteral("&1&1&1&0&60000"));
    return videoPath;
}

std::optional<QByteArray> BuildAudioRequest(const AudioRequestInput& in)
{
    const QByteArray credentials
        = Base64Encode(in.user + QStringLiteral(":") + in.password).toUtf8();
    switch (in.model) {
    case 19:
        return "GET /cgi-bin/getaudio.cgi HTTP/1.1\r\nAuthorization: Basic " + credentials
            + "\r\nCache-Control: no-cache\r\n\r\n";
    case 22: {
        // Connect leaves the path empty when the video connection gave none in time. The request
        // line would then have no target, so no request is built.
        if (in.videoPath.isEmpty() || AddsLines(in.videoPath))
            return std::nullopt;
        return "GET " + AudioPathFromVideoPath(in.videoPath).toUtf8()
            + " HTTP/1.1\r\nAuthorization: Basic " + credentials
            + "\r\nCache-Control: no-cache\r\n\r\n";
    }
    case 33:
    case 249:
        return "GET /GetAudioData.cgi?Format=Pcm HTTP/1.1\r\nAuthorization: Basic " + credentials
            + "\r\nCache-Control: no-cache\r\n\r\n";
    // This model takes the login in the request line, as two Base64 fields, and gets no
    // Authorization header.
    case 67:
        return "GET /__live.wav?null&&" + Base64Unpadded(in.user) + "&"
            + Base64Unpadded(in.password) + " HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n";
    default:
        break;
    }
    // These two settings go into the request as plain text, where a line break would end the
    // header line and begin another.
    if (AddsLines(in.audioPath) || AddsLines(in.host))
        return std::nullopt;
    return "GET " + in.audioPath.toUtf8() + " HTTP/1.1\r\nHost: " + in.host.toUtf8() + ":"
        + QByteArray::number(in.port)
        + "\r\nAccept: */*\r\nUser-Agent: VA Zavivi Vizero\r\nAuthorization: Basic " + credentials
        + "\r\nCache-Control: no-cache\r\nConnection: Keep-Alive\r\n\r\n";
}

// ---------------------------------------------------------------------------

CAudioSocket::CAudioSocket(
    CAServer& server, int model, int audioFormat, int firstState, QByteArray request)
    : m_server(server)
    , m_model(model)
    , m_audioFormat(audioFormat)
    , m_state(firstState)
    , m_request(std::move(request))
{
}

CAudioSocket::~CAudioSocket()
{
    // Closing here, while m_parser still exists, matters because the base class is destroyed only
    // after this class's members are gone.
    Stop();
    Close();
}

void CAudioSocket::Stop()
{
    // The stop is recorded in both places: m_state keeps a connect that completes later from
    // sending the request, and the parser's state makes OnReceive discard what still arrives.
    m_state = 0;
    if (m_parser)
        m_parser->SetState(AudioStreamParser::kStopped);
}

void CAudioSocket::OnConnect(int error)
{
    if (error != 0) {
        m_server.SetError(zk::HRESULT(uint32_t(error) | kFailed),
            QStringLiteral("Audio: ") + zk::ConnectFailedText(PeerHost(), PeerPort(), error));
        Stop();
        return;
    }
    // Stopped before the connect completed, so neither a parser nor a request is wanted any more.
    if (m_state == 0)
        return;
    try {
        // Each successful connect gets a fresh parser, so no half-read data of an earlier stream
        // carries over.
        m_parser = std::make_unique<AudioStreamParser>(
            m_model, m_audioFormat, m_server.m_services.queueFormat, m_state);
    } catch (const std::bad_alloc&) {
        m_server.SetError(zk::HRESULT(kFailed), QStringLiteral("Out of memory"));
        Stop();
        return;
    }
    Send(m_request.constData(), int(m_request.size()));
}

void CAudioSocket::OnReceive(int error)
{
    if (error != 0) {
        m_server.SetError(zk::HRESULT(uint32_t(error) | kFailed),
            QStringLiteral("Audio: ") + zk::ConnectionLostText(PeerHost(), PeerPort(), error));
        Stop();
        return;
    }
    if (!m_parser || m_parser->GetState() == AudioStreamParser::kStopped) {
        // Data after a stop is read and ignored until the next connect.
        char scratch[4096];
        Receive(scratch, sizeof scratch);
        return;
    }
    // The parser lends its own buffer, so nothing is copied. Room limits the read, and Commit must
    // follow to tell the parser how many bytes were written.
    const int read = Receive(m_parser->WritePointer(), int(m_parser->Room()));
    if (read == zk::SOCKET_ERROR) {
        // Nothing to read at the moment is no failure; the stream goes on with the next
        // notification.
        if (zk::WSAGetLastError() == zk::WSAEWOULDBLOCK)
            return;
        // Has to be read before Stop, which overwrites it with kStopped.
        const int state = m_parser->GetState();
        m_server.SetError(zk::HRESULT(kFailed), QStringLiteral("Audio socket error"));
        if (state == AudioStreamParser::kDollarFrames
            || state == AudioStreamParser::kInterleavedRtp)
            ShutDown(2);
        Stop();
        return;
    }
    if (read <= 0)
        return; // the orderly close follows
    // The parser only fills this list. Its effects are carried out after Commit has returned, so
    // no callback runs in the middle of parsing.
    AudioParserOutput out;
    m_parser->Commit(size_t(read), out);
    CarryOut(out);
}

void CAudioSocket::OnSend(int)
{
    // In this state the whole request is sent again at each write notification, which is why
    // m_request is kept after the first send.
    if (m_parser && m_parser->GetState() == AudioStreamParser::kResendParts)
        Send(m_request.constData(), int(m_request.size()));
}

void CAudioSocket::CarryOut(AudioParserOutput& out)
{
    // Sound goes first, so PCM decoded ahead of an error or a reconnect in the same read still
    // reaches the queue. The pointers handed out lead into `out`, which lives until OnReceive
    // returns.
    const AServerServices& services = m_server.m_services;
    for (QByteArray& pcm : out.deliveries) {
        if (services.deliver)
            services.deliver(reinterpret_cast<uint8_t*>(pcm.data()), long(pcm.size()));
    }
    for (const AudioParserAction& action : out.actions) {
        switch (action.kind) {
        case AudioParserAction::Reconnect:
            // Sets a flag only. Connecting from here would destroy this socket while its own
            // callback is still running.
            m_server.RequestReconnect();
            break;
        case AudioParserAction::WriteFormat:
            // All three values are written before the timer is armed, so the restart it triggers
            // finds the complete format.
            SetRegDword(services.root, services.keyPath, QStringLiteral("audio_samplerate"),
                action.sampleRate);
            SetRegDword(services.root, services.keyPath, QStringLiteral("audio_bits"), action.bits);
            SetRegDword(
                services.root, services.keyPath, QStringLiteral("audio_channels"), action.channels);
            if (services.armTimer)
                services.armTimer(kAudioFormatRestartTimerId, 250);
            break;
        case AudioParserAction::Error:
            m_server.SetError(zk::HRESULT(action.code), action.text);
            break;
        case AudioParserAction::AskNotifications:
            AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
            break;
        }
    }
}

// ---------------------------------------------------------------------------

CAServer::CAServer(AServerServices services)
    : m_services(std::move(services))
{
}

CAServer::~CAServer()
{
    // CloseSocket takes no lock, so RunThread must have returned before the object is destroyed.
    CloseSocket();
}

void CAServer::SetServices(AServerServices services)
{
    // The thread and the socket's callbacks read m_services without a lock, so this has to happen
    // before RunThread starts.
    m_services = std::move(services);
}

uint32_t CAServer::RunThread()
{
    zk::UiThreadLoop::Handlers handlers;
    handlers.initInstance = [this] { return InitInstance(); };
    handlers.onIdle = [this](int idleCount) {
        // The owner's stopRequested wakes nobody; it is polled here, ahead of any reconnect, so a
        // stopping thread does not connect again.
        if (QuitRequested()) {
            m_loop.Quit();
            return false;
        }
        return OnIdle(idleCount);
    };
    handlers.onMessage = [](int) {};
    handlers.exitInstance = [this] { return ExitInstance(); };
    if (QuitRequested())
        m_loop.Quit();
    return m_loop.Run(handlers);
}

void CAServer::RequestReconnect()
{
    {
        // The flag is atomic, yet it is set under the mutex: otherwise it could change between
        // WaitForRequest's check and its sleep, and the notification would be lost. Several
        // requests made before the thread takes one result in a single reconnect.
        std::lock_guard lock(m_mutex);
        m_reconnect.store(true);
    }
    m_wake.notify_all();
    m_loop.Wake();
}

void CAServer::RequestQuit()
{
    {
        std::lock_guard lock(m_mutex);
        // Set before the loop is told to quit, so that a Connect waiting for the video path sees
        // it too.
        m_quit.store(true);
    }
    m_wake.notify_all();
    m_loop.Quit();
}

bool CAServer::QuitRequested() const
{
    return m_quit.load() || (m_services.stopRequested && m_services.stopRequested());
}

void CAServer::SetError(zk::HRESULT code, const QString& text)
{
    if (m_services.setError)
        m_services.setError(code, text);
}

bool CAServer::InitInstance()
{
    // A failed connect does not end the thread; the loop keeps running, and a later
    // RequestReconnect can try again.
    Connect();
    return true;
}

bool CAServer::OnIdle(int)
{
    // The flag is cleared before connecting, so a request that arrives during Connect stays
    // pending and leads to another one.
    if (!TakeReconnect())
        return false;
    Connect();
    return true;
}

uint32_t CAServer::ExitInstance()
{
    CloseSocket();
    return 0;
}

void CAServer::CloseSocket()
{
    if (m_socket) {
        m_socket->Stop();
        m_socket->Close();
        m_socket.reset();
    }
}

void CAServer::Connect()
{
    // The old socket goes first, so a connect that fails below leaves no earlier stream running.
    CloseSocket();
    // Counts attempts, including those that fail further down.
    m_connects.fetch_add(1);
    const QString& root = m_services.root;
    const QString& key = m_services.keyPath;
    // Settings are read anew at each connect, so a changed value takes effect with the next
    // reconnect.
    const auto text = [&](const char* name, const QString& fallback) {
        return GetRegString(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    const auto number = [&](const char* name, uint32_t fallback) {
        return GetRegDword(root, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    AudioRequestInput in;
    in.host = text("ip", QString()).trimmed();
    in.port = int(number("ip_port", 80));
    in.model = int(number("ip_device", 0));
    in.user = text("ipid", QStringLiteral("admin"));
    in.password = text("ippw", QString());
    in.audioPath = text("ip_apath", QString());
    const int audioFormat = int(number("ip_aformat", 1));
    // A host that begins with a digit is taken as an address already. If resolving fails the name
    // stays as it is; if it succeeds, the address also appears in the request's Host header.
    if (!in.host.isEmpty() && !in.host[0].isDigit() && ResolvesHostName(in.model)
        && m_services.resolve) {
        if (std::optional<QString> dotted = m_services.resolve(in.host))
            in.host = *dotted;
    }
    if (in.model == 22) {
        std::optional<QString> path;
        // Blocks this thread for up to videoPathWaitMs. The quit check is passed along so that a
        // stop need not sit out the whole wait.
        if (m_services.videoPath)
            path = m_services.videoPath->Wait(
                m_services.videoPathWaitMs, [this] { return QuitRequested(); });
        in.videoPath = path.value_or(QString());
    }
    const std::optional<QByteArray> request = BuildAudioRequest(in);
    if (!request) {
        SetError(zk::HRESULT(kFailed), QStringLiteral("Audio Failed to connect"));
        return;
    }
    const int firstState = AudioStreamParser::FirstState(in.model, in.audioPath);
    m_socket = std::make_unique<CAudioSocket>(*this, in.model, audioFormat, firstState, *request);
    if (!m_socket->Create(0, SOCK_STREAM, zk::FD_ALL_EVENTS)) {
        SetError(zk::HRESULT(uint32_t(zk::WSAGetLastError()) | kFailed),
            QStringLiteral("Audio Failed to connect"));
        m_socket.reset();
        return;
    }
    if (!m_socket->Connect(in.host.toStdString(), uint16_t(in.port))) {
        const int error = zk::WSAGetLastError();
        // WSAEWOULDBLOCK is the normal answer of a non-blocking connect, whose outcome arrives in
        // OnConnect. After other errors the stopped socket stays in place until the next
        // CloseSocket.
        if (error != zk::WSAEWOULDBLOCK) {
            SetError(zk::HRESULT(uint32_t(error) | kFailed),
                QStringLiteral("Audio: ") + zk::ConnectFailedText(in.host, in.port, error));
            m_socket->Stop();
        }
    }
}
