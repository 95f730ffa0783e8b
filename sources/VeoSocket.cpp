/*
 * Logs in to a camera, requests a stream and turns the picture messages that follow into JPEG
 * images. A state number drives the exchange: 1 awaits the login answer, 2 the stream reply, 3
 * takes pictures, and 0 stops message handling. OnReceive gathers one whole message before
 * HandleMessage acts on it by state, and HandlePicture collects payloads behind a ready-made JPEG
 * header until the end message hands the image over. The packet builders keep no state; the socket
 * feeds them sequence bytes from one counter. The registration function creates, connects and
 * publishes the socket.
 */
#include "sources/VeoSocket.h"

#include "sources/MakerClientFields.h"
#include "sources/XServerLink.h"

#include <algorithm>

namespace {

constexpr zk::HRESULT kFailed = zk::HRESULT(0x80000000u);
// Compared with the fill, which includes the 399 header bytes: a picture needs at least 1650 bytes
// of its own to pass.
constexpr int kMinPictureBytes = 2048;
constexpr uint32_t kMaxIntervalUs = 1000000;
// Where the frame header of the fixed JPEG header holds height and width.
constexpr int kHeightAt = 159;
constexpr int kWidthAt = 161;

const char kJpegHeaderHex[]
    = "ffd8ffe000104a46494600010200004800480000ffdb00840008050607060508070607090808090d150e0d0c"
      "0c0d1a11120e15201a20201c1a1c1c20252f2720222f221c1c2b392b2f3333333933202739403933402f3333"
      "33010809090d0b0d170e0e1c33221c2233333333333333333333333333333333333333333333333333333333"
      "33333333333333333333333333333333333333333333ffc000110800f0014003012100021101031101ffc400"
      "d20000010501010101010100000000000000000102030405060708090a0b1000020103030204030505040400"
      "00017d01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a1617"
      "18191a25262728292a3435363738393a434445464748494a535455565758595a636465666768696a73747576"
      "7778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6"
      "c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffda000c03010002000300"
      "003f00";

QByteArray Message(int length, uint8_t command, uint8_t sequence)
{
    // The length written counts the 4 header bytes too. Zero filling means that bytes a builder
    // does not set go out as zeros.
    QByteArray m(length, '\0');
    PutBe16(m.data(), uint16_t(length));
    m[2] = char(command);
    m[3] = char(sequence);
    return m;
}

} // namespace

QByteArray VeoLoginPacket(uint8_t sequence, const QString& user, const QString& password)
{
    QByteArray m = Message(132, kVeoLogin, sequence);
    // The layout is 4 + 64 + 64 = 132 bytes. It holds only while each field is exactly 64 bytes
    // long, because replace would otherwise shift what follows and contradict the length already
    // written.
    m.replace(4, 64, AnsiField(user, 64, false));
    m.replace(68, 64, AnsiField(password, 64, false));
    return m;
}

QByteArray VeoStreamRequestPacket(uint8_t sequence, uint8_t sizeCode, uint32_t intervalUs)
{
    QByteArray m = Message(9, kVeoStreamRequest, sequence);
    m[4] = char(sizeCode);
    PutBe32(m.data() + 5, intervalUs);
    return m;
}

QByteArray VeoStreamStartPacket(uint8_t sequence, QByteArrayView reply)
{
    // Four header bytes, the four echoed ones, and three that stay zero.
    QByteArray m = Message(11, kVeoStreamStart, sequence);
    for (int i = 4; i < 8 && i < reply.size(); ++i)
        m[i] = reply[i];
    return m;
}

QByteArray VeoClosePacket(uint8_t sequence)
{
    return Message(4, kVeoClose, sequence);
}

QByteArray VeoPtzPacket(uint8_t sequence, uint8_t value)
{
    QByteArray m = Message(5, kVeoPtz, sequence);
    m[4] = char(value);
    return m;
}

std::optional<uint8_t> VeoSizeCode(QSize size)
{
    if (size == QSize(640, 480))
        return 2;
    if (size == QSize(320, 240))
        return 1;
    if (size == QSize(160, 120))
        return 0;
    return std::nullopt;
}

uint32_t VeoIntervalUs(uint32_t intervalHns)
{
    // Ten input units make one microsecond: a usable interval of 2000000 becomes 200000, and
    // anything from 10000000 up is held at one second.
    return std::min(UsableIntervalHns(intervalHns) / 10, kMaxIntervalUs);
}

QByteArray VeoJpegHeader(uint8_t heightHi, uint8_t heightLo, uint8_t widthHi, uint8_t widthLo)
{
    static const QByteArray fixed = QByteArray::fromHex(kJpegHeaderHex);
    // The hex text is decoded once. Writing to this copy detaches it, so the shared original keeps
    // its bytes for the next picture.
    QByteArray header = fixed;
    header[kHeightAt] = char(heightHi);
    header[kHeightAt + 1] = char(heightLo);
    header[kWidthAt] = char(widthHi);
    header[kWidthAt + 1] = char(widthLo);
    return header;
}

CVeoSocket::CVeoSocket(IXServerCamera* camera, std::shared_ptr<JpegHandOff> handOff,
    std::function<bool()> stop, zk::Clock& clock)
    : zk::AsyncSocket(clock)
    , m_camera(camera)
    , m_handOff(std::move(handOff))
    , m_stop(std::move(stop))
    , m_message(65536, '\0')
{
}

CVeoSocket::~CVeoSocket()
{
    // Closes without a farewell: only this class's Close sends the close message and waits for it.
    zk::AsyncSocket::Close();
}

void CVeoSocket::Close()
{
    // SendClose checks for state 3 itself, so the state may be cleared only after the message is
    // queued and has had its time to leave.
    if (Handle() >= 0 && m_state == 3) {
        SendClose();
        WaitQueueSent(kCloseWaitMs, m_stop);
    }
    m_state = 0;
    zk::AsyncSocket::Close();
}

void CVeoSocket::SendPacket(const QByteArray& packet)
{
    Send(packet.constData(), int(packet.size()));
}

void CVeoSocket::SendPtz(uint8_t value)
{
    SendPacket(VeoPtzPacket(NextSequence(), value));
}

void CVeoSocket::SendClose()
{
    if (m_state == 3)
        SendPacket(VeoClosePacket(NextSequence()));
}

bool CVeoSocket::BytesWaiting(unsigned long& count)
{
    return IOCtlReadable(count);
}

void CVeoSocket::Fail(const QString& text)
{
    if (m_camera)
        m_camera->SetError(kFailed, text);
    // State 0 ends the receive loop, but the socket itself stays open; callers that want it shut
    // do that themselves.
    m_state = 0;
}

void CVeoSocket::OnConnect(int error)
{
    if (error != 0) {
        Fail(zk::ConnectFailedText(PeerHost(), PeerPort(), error));
    } else {
        const MakerLogin login = m_camera
            ? ReadMakerLogin(m_camera->RegistryRoot(), m_camera->KeyPath())
            : MakerLogin {QStringLiteral("admin"), QString()};
        const QByteArray packet = VeoLoginPacket(NextSequence(), login.user, login.password);
        // Until the login is sent the state is 255, which the receive loop ignores. Only a send
        // that took bytes moves it to 1.
        if (Send(packet.constData(), int(packet.size())) > 0)
            m_state = 1;
        else
            Fail(QStringLiteral("SocketError: %1").arg(zk::WSAGetLastError()));
    }
    zk::AsyncSocket::OnConnect(error);
}

void CVeoSocket::OnReceive(int error)
{
    if (error != 0) {
        if (m_camera)
            m_camera->SetError(zk::HRESULT(uint32_t(error) | 0x80000000u),
                QStringLiteral("Veo OnReceive: %1").arg(error));
        ShutDown(2);
        m_state = 0;
        return;
    }
    // A message is gathered in the socket's own buffer: a peek at a message
    // still incomplete would leave the read notification armed on bytes
    // that cannot be taken yet, offering them again at once.
    for (int round = 0; round < 64 && m_state >= 1 && m_state <= 3; ++round) {
        // Asks first for the rest of the header, then for the rest of the body, and so never reads
        // into the next message. For a 132-byte message that is 4, then 128; if 100 of those
        // arrive, the next round asks for 28.
        const int wanted = m_have < kVeoHeaderBytes
            ? kVeoHeaderBytes - m_have
            : (uint8_t(m_message[0]) << 8 | uint8_t(m_message[1])) - m_have;
        const int n = Receive(m_message.data() + m_have, wanted);
        if (n == zk::SOCKET_ERROR) {
            // Would-block is the normal way out: m_message and m_have keep the partial message,
            // and the next notification carries on from there.
            if (zk::WSAGetLastError() != zk::WSAEWOULDBLOCK) {
                Fail(QStringLiteral("Socket error"));
                ShutDown(2);
            }
            return;
        }
        if (n == 0)
            return; // the end of the stream: the close notification follows
        m_have += n;
        if (m_have < kVeoHeaderBytes)
            continue;
        const int length = uint8_t(m_message[0]) << 8 | uint8_t(m_message[1]);
        // A length below 4 cannot cover its own header and would make the next wanted count zero
        // or negative, so the connection is given up.
        if (length < kVeoHeaderBytes) {
            if (m_camera)
                m_camera->SetError(kFailed, QStringLiteral("Veo: bad message length"));
            ShutDown(2);
            m_state = 0;
            m_have = 0;
            return;
        }
        if (m_have < length)
            continue;
        // Reset before the handler runs, so the next round starts a new header. The view passed on
        // points into m_message and holds only until the next receive.
        m_have = 0;
        HandleMessage(QByteArrayView(m_message).first(length));
    }
}

void CVeoSocket::HandleMessage(QByteArrayView message)
{
    const uint8_t command = uint8_t(message[2]);
    switch (m_state) {
    case 1: {
        if (command != kVeoAccepted) {
            Fail(QStringLiteral("Invalid user/password"));
            return;
        }
        const QSize size = m_camera ? m_camera->FrameSize() : QSize(320, 240);
        const std::optional<uint8_t> code = VeoSizeCode(size);
        // The protocol has no code for this size. The camera is asked to restart at 640 x 480, and
        // no stream request is sent on this connection.
        if (!code) {
            if (m_camera)
                m_camera->RequestSizeRestart(QSize(640, 480));
            m_state = 0;
            return;
        }
        const uint32_t interval = m_camera ? m_camera->IntervalHns() : 2000000;
        SendPacket(VeoStreamRequestPacket(NextSequence(), *code, VeoIntervalUs(interval)));
        m_state = 2;
        return;
    }
    case 2:
        if (command != kVeoAccepted) {
            Fail(QStringLiteral("Invalid stream request?"));
            return;
        }
        AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
        // The start message echoes bytes of this very reply, so it has to be built while the
        // message is still in the buffer.
        SendPacket(VeoStreamStartPacket(NextSequence(), message));
        m_state = 3;
        return;
    case 3:
        HandlePicture(message);
        AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
        return;
    default:
        return;
    }
}

void CVeoSocket::Append(QByteArrayView bytes)
{
    // A fill of 0 means no picture is open, so parts without a start are dropped. A part that does
    // not fit is dropped whole: at a fill of 131000, at most 72 bytes are taken.
    if (m_fill == 0 || bytes.size() > m_picture.size() - m_fill)
        return;
    std::copy(bytes.begin(), bytes.end(), m_picture.begin() + m_fill);
    m_fill += int(bytes.size());
}

void CVeoSocket::HandlePicture(QByteArrayView message)
{
    switch (uint8_t(message[2])) {
    case kVeoPictureStart: {
        m_picture.resize(kVeoPictureBytes);
        // A new start abandons an unfinished picture. If the message is too short to hold the size
        // bytes, the fill stays 0 and the parts that follow are ignored.
        m_fill = 0;
        if (message.size() < 26)
            return;
        const QByteArray header = VeoJpegHeader(
            uint8_t(message[22]), uint8_t(message[23]), uint8_t(message[24]), uint8_t(message[25]));
        std::copy(header.begin(), header.end(), m_picture.begin());
        // The scan data goes right behind the header; in a start message it begins at byte 26,
        // after the four size bytes.
        m_fill = kVeoJpegHeaderBytes;
        Append(message.sliced(26));
        return;
    }
    case kVeoPicturePart:
        if (message.size() > 8)
            Append(message.sliced(8));
        return;
    case kVeoPictureEnd: {
        if (message.size() > 8)
            Append(message.sliced(8));
        // The picture is closed whatever the checks say, so a repeated end message finds 0. The
        // size check must come first: it keeps fill - 2 from indexing before the array. FF D9 is
        // the JPEG end marker.
        const int fill = std::exchange(m_fill, 0);
        if (fill <= kMinPictureBytes || uint8_t(m_picture[fill - 2]) != 0xFF
            || uint8_t(m_picture[fill - 1]) != 0xD9)
            return;
        if (m_handOff && m_camera) {
            QSize size;
            if (m_handOff->Deliver(
                    QByteArrayView(m_picture).first(fill), {m_camera->FrameSize()}, size)
                == JpegHandOffResult::SizeChanged)
                m_camera->RequestSizeRestart(size);
        }
        return;
    }
    default:
        return;
    }
}

void RegisterVeoFamily(ConnectionFactory& factory)
{
    factory.Register(ConnectionFamily::Veo,
        [](const ConnectionRequest& r, zk::HRESULT& error) -> std::unique_ptr<INetworkConnection> {
            const XServerServices& services = r.server.Services();
            CXServer* server = &r.server;
            // The stop callback keeps a plain pointer to the server, which therefore has to
            // outlive the socket.
            auto socket = std::make_unique<CVeoSocket>(
                services.camera, services.handOff, [server] { return server->QuitRequested(); },
                *services.clock);
            if (!socket->Create()) {
                error = zk::HRESULT(zk::WSAGetLastError());
                return nullptr;
            }
            // Would-block only means that the connection is still being made; its outcome arrives
            // in OnConnect.
            if (!socket->Connect(zk::ToAnsi(r.plan.host).toStdString(), uint16_t(r.plan.port))
                && zk::WSAGetLastError() != zk::WSAEWOULDBLOCK) {
                error = zk::HRESULT(zk::WSAGetLastError());
                return nullptr;
            }
            // Published while still owned here; returning the unique_ptr moves the ownership, not
            // the object, so the address stays valid.
            r.server.Link()->Publish(XServerLink::kVeo, *socket);
            return socket;
        });
}
