/*
 * Keeps a control connection to a camera and sends it queued command packets. The login goes out
 * on connecting, the greeting after the camera has answered, and commands only after a further
 * answer. m_step counts these stages, and OnSend decides by it what may be written. Commands
 * handed to Queue earlier wait in one buffer, which a failure or a close empties.
 */
#include "sources/ActiControlSocket.h"

#include "sources/MakerClientFields.h"
#include "sources/PtzCommand.h"

QByteArray ActiLoginPacket(const QString& user, const QString& password)
{
    QByteArray packet(128, '\0');
    // The layout is 32 bytes of user name, a 1 at offset 32 and the password from offset 64.
    // AnsiField must return exactly the length asked for, or replace would shift everything behind
    // it.
    packet.replace(0, 32, AnsiField(user, 32, true));
    packet[32] = 1;
    packet.replace(64, 64, AnsiField(password, 64, true));
    return packet;
}

QByteArray ActiGreetingPacket()
{
    QByteArray packet("ACTi3", 5);
    packet.append(7, '\0');
    return packet;
}

CActiControlSocket::CActiControlSocket(Camera camera, zk::Clock& clock)
    : zk::AsyncSocket(clock)
    , m_camera(std::move(camera))
{
}

CActiControlSocket::~CActiControlSocket()
{
    Close();
}

bool CActiControlSocket::Queue(const QByteArray& packet)
{
    // False means the connection has failed. True does not promise delivery, since a packet that
    // would overfill the queue is dropped whole, never cut.
    if (m_failed)
        return false;
    if (packet.isEmpty())
        return true;
    if (m_queue.size() + packet.size() > kMaxQueued)
        return true; // the camera is not taking commands: this one is dropped
    m_queue.append(packet);
    // Asks for a write notification, so that OnSend picks the packet up.
    if (!m_closed)
        AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
    return true;
}

void CActiControlSocket::OnConnect(int error)
{
    if (error != 0) {
        // Never the login: only the error.
        if (m_camera.log)
            m_camera.log(QStringLiteral("ACTi control: OnConnect: %1").arg(error));
        m_failed = true;
        m_queue.clear();
        zk::AsyncSocket::OnConnect(error);
        return;
    }
    m_closed = false;
    const MakerLogin login = ReadMakerLogin(m_camera.root, m_camera.key);
    const QByteArray packet = ActiLoginPacket(login.user, login.password);
    Send(packet.constData(), int(packet.size()));
    ++m_step;
    // Leaves out FD_WRITE, because nothing more is to be sent until the camera answers; OnReceive
    // asks for it again.
    AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
    zk::AsyncSocket::OnConnect(error);
}

void CActiControlSocket::OnReceive(int error)
{
    if (error != 0)
        return;
    // The answer's content is not examined; its arrival alone moves the exchange on.
    char discard[1024];
    Receive(discard, sizeof discard);
    ++m_step;
    AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
}

void CActiControlSocket::OnSend(int error)
{
    // The greeting raises the step from 2 to 3, and the next receive makes it 4, which opens the
    // way for the queue.
    if (m_step == 2) {
        const QByteArray greeting = ActiGreetingPacket();
        Send(greeting.constData(), int(greeting.size()));
        ++m_step;
    } else if (m_step > 3 && !m_queue.isEmpty()) {
        Send(m_queue.constData(), int(m_queue.size()));
        m_queue.clear();
    }
    zk::AsyncSocket::OnSend(error);
}

void CActiControlSocket::OnClose(int error)
{
    m_closed = true;
    m_failed = true;
    m_queue.clear();
    zk::AsyncSocket::OnClose(error);
}

std::shared_ptr<IPtzActiSocket> ConnectActiControl(
    IPtzCamera& camera, const QString& host, uint16_t port)
{
    // The log callback keeps this plain pointer, so the camera must outlive the socket.
    IPtzCamera* owner = &camera;
    auto socket = std::make_shared<CActiControlSocket>(
        CActiControlSocket::Camera {camera.RegistryRoot(), camera.KeyPath(),
            [owner](const QString& text) { owner->Log(text, 1); }},
        camera.Clock());
    if (!socket->Create())
        return nullptr;
    // A connect still in progress counts as success here; its result comes through OnConnect.
    if (!socket->Connect(zk::ToAnsi(host).toStdString(), port)
        && zk::WSAGetLastError() != zk::WSAEWOULDBLOCK)
        return nullptr;
    return socket;
}
