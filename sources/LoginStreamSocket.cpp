/*
 * Runs the login and picture exchange as a state machine driven by OnReceive. State 1 gathers the
 * greeting and sends the login, 2 reads the answer, 4 a frame header and 5 the JPEG behind it; 4
 * and 5 then alternate. Expect sets up each message and Gather fills it, both working on the one
 * m_buffer. State 0 ignores whatever still arrives.
 */
#include "sources/LoginStreamSocket.h"

#include "sources/MakerClientFields.h"

namespace {
constexpr zk::HRESULT kFailed = zk::HRESULT(0x80000000u);
constexpr int kGreetingBytes = 4;
constexpr int kServerBusy = 120;
} // namespace

QByteArray LoginStreamLoginPacket(const QString& user, const QString& password)
{
    // 4 + 12 + 16 + 16 bytes make the 48 of the login.
    QByteArray packet("0300", 4);
    packet.append(12, '\0');
    packet.append(AnsiField(user, 16, false));
    packet.append(AnsiField(password, 16, false));
    return packet;
}

std::optional<int> LoginStreamFrameLength(QByteArrayView header)
{
    if (header.size() < CLoginStreamSocket::kHeaderBytes)
        return std::nullopt;
    // Bytes 24 to 31 hold the length: "00012345" gives 12345, "00150001" is refused as too long,
    // and text without digits reads as 0 and is refused too.
    const int length = AsciiNumber(header.sliced(24, 8));
    if (length < 1 || length > CLoginStreamSocket::kMaxFrameBytes)
        return std::nullopt;
    return length;
}

CLoginStreamSocket::CLoginStreamSocket(
    IXServerCamera* camera, std::shared_ptr<JpegHandOff> handOff, zk::Clock& clock)
    : zk::AsyncSocket(clock)
    , m_camera(camera)
    , m_handOff(std::move(handOff))
{
}

CLoginStreamSocket::~CLoginStreamSocket()
{
    zk::AsyncSocket::Close();
}

void CLoginStreamSocket::Close()
{
    m_state = 0;
    zk::AsyncSocket::Close();
}

// Reports and stops the state machine but leaves the socket open; Gather shuts it down itself
// after a socket error.
void CLoginStreamSocket::Fail(const QString& text)
{
    if (m_camera)
        m_camera->SetError(kFailed, text);
    m_state = 0;
}

void CLoginStreamSocket::Expect(int bytes, int state)
{
    // The buffer is exactly one message long, so Gather cannot read into the next message; those
    // bytes wait in the socket.
    m_buffer.resize(bytes);
    m_expected = bytes;
    m_received = 0;
    m_state = state;
}

void CLoginStreamSocket::OnConnect(int error)
{
    if (error != 0) {
        Fail(zk::ConnectFailedText(PeerHost(), PeerPort(), error));
    } else {
        // The greeting may come in pieces: it is gathered like every message.
        Expect(kGreetingBytes, 1);
    }
    zk::AsyncSocket::OnConnect(error);
}

void CLoginStreamSocket::RequestFrame()
{
    // Expect reuses m_buffer, so the picture in it must be finished with before this is called.
    Send("0110", 4);
    Expect(kHeaderBytes, 4);
}

bool CLoginStreamSocket::Gather()
{
    // Asks only for what is missing: if 20 bytes of a 32-byte header came first, the next call
    // asks for 12 at offset 20.
    const int n = Receive(m_buffer.data() + m_received, m_expected - m_received);
    if (n == zk::SOCKET_ERROR) {
        // Nothing waiting is no failure; the bytes gathered so far stay for the next call.
        if (zk::WSAGetLastError() == zk::WSAEWOULDBLOCK)
            return false;
        Fail(zk::ConnectionLostText(PeerHost(), PeerPort(), zk::WSAGetLastError()));
        ShutDown(2);
        return false;
    }
    // 0 is the end of the stream: the close notification follows.
    m_received += n;
    return m_received == m_expected;
}

void CLoginStreamSocket::OnReceive(int error)
{
    if (error != 0) {
        // The top bit marks the code as a failure: 10054 becomes 0x80002746.
        if (m_camera)
            m_camera->SetError(zk::HRESULT(uint32_t(error) | 0x80000000u),
                zk::ConnectionLostText(PeerHost(), PeerPort(), error));
        ShutDown(2);
        m_state = 0;
        return;
    }
    switch (m_state) {
    case 1: {
        if (!Gather())
            return;
        if (AsciiNumber(m_buffer) == kServerBusy) {
            Fail(QStringLiteral("Server busy"));
            return;
        }
        // Read at every greeting, so a changed login takes effect with the next connection.
        const MakerLogin login = m_camera
            ? ReadMakerLogin(m_camera->RegistryRoot(), m_camera->KeyPath())
            : MakerLogin {QStringLiteral("admin"), QString()};
        const QByteArray packet = LoginStreamLoginPacket(login.user, login.password);
        const int sent = Send(packet.constData(), int(packet.size()));
        if (sent > 0) {
            Expect(kGreetingBytes, 2);
        } else {
            Fail(QStringLiteral("Send error: %1 %2").arg(sent).arg(zk::WSAGetLastError()));
        }
        return;
    }
    case 2: {
        if (!Gather())
            return;
        // Only 301 leads on to pictures; the other answers end in state 0, each with its own text.
        switch (AsciiNumber(m_buffer)) {
        case 301:
            RequestFrame();
            return;
        case 302:
            Fail(QStringLiteral("ID/PW incorrect"));
            return;
        case 9000:
            Fail(QStringLiteral("Invalid message"));
            return;
        default:
            Fail(QStringLiteral("Auth failed"));
            return;
        }
    }
    case 4: {
        if (!Gather())
            return;
        // The slice keeps the status apart from the length right after it; otherwise atoi would
        // run on through both as one number.
        if (AsciiNumber(QByteArrayView(m_buffer).sliced(20, 4)) == kServerBusy) {
            Fail(QStringLiteral("Server busy"));
            return;
        }
        const std::optional<int> length = LoginStreamFrameLength(m_buffer);
        if (!length) {
            Fail(QStringLiteral("Frame size out of bounds"));
            return;
        }
        // The checked length also bounds the buffer, at 150000 bytes.
        Expect(*length, 5);
        return;
    }
    case 5:
        if (Gather())
            FrameComplete();
        return;
    default:
        return;
    }
}

// Hands over m_buffer itself, which is why the next request comes after Deliver: it shrinks the
// buffer to header size. An unreadable picture is passed over and the next one requested.
void CLoginStreamSocket::FrameComplete()
{
    if (m_handOff && m_camera) {
        QSize size;
        if (m_handOff->Deliver(m_buffer, {m_camera->FrameSize()}, size)
            == JpegHandOffResult::SizeChanged) {
            m_camera->RequestSizeRestart(size);
            m_state = 0;
        }
    }
    RequestFrame();
}

void RegisterLoginStreamFamily(ConnectionFactory& factory)
{
    factory.Register(ConnectionFamily::LoginStream,
        [](const ConnectionRequest& r, zk::HRESULT& error) -> std::unique_ptr<INetworkConnection> {
            const XServerServices& services = r.server.Services();
            auto socket = std::make_unique<CLoginStreamSocket>(
                services.camera, services.handOff, *services.clock);
            if (!socket->Create()) {
                if (services.camera)
                    services.camera->SetError(kFailed, QStringLiteral("Could not create socket"));
                return nullptr;
            }
            // A connect that would block is still under way, and its outcome arrives in OnConnect.
            // Other errors go back through `error`, whereas a failed Create is reported to the
            // camera.
            if (!socket->Connect(zk::ToAnsi(r.plan.host).toStdString(), uint16_t(r.plan.port))
                && zk::WSAGetLastError() != zk::WSAEWOULDBLOCK) {
                error = zk::HRESULT(zk::WSAGetLastError());
                return nullptr;
            }
            return socket;
        });
}
