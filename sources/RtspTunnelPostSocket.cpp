/*
 * Requests wait in m_pending as plain bytes and are encoded only when the write event hands them
 * over. OnConnect sends the header, and OnSend then empties the queue from the front. A command
 * queued before the connection stands waits there until OnConnect finds it. After a failed connect
 * or a close, m_ended stops OnSend, and the unsent commands stay readable through Pending.
 */
#include "sources/RtspTunnelPostSocket.h"

#include "app/Base64.h"

#include <utility>

CRtspTunnelPostSocket::CRtspTunnelPostSocket(
    QByteArray header, QByteArray firstCommand, zk::Clock& clock)
    : zk::AsyncSocket(clock)
    , m_header(std::move(header))
{
    if (!firstCommand.isEmpty())
        m_pending.push_back(std::move(firstCommand));
}

CRtspTunnelPostSocket::~CRtspTunnelPostSocket()
{
    Close();
}

QByteArray CRtspTunnelPostSocket::Encode(const QByteArray& request)
{
    return Base64EncodeBytes(request);
}

bool CRtspTunnelPostSocket::Open(const std::string& host, uint16_t port)
{
    if (!Create())
        return false;
    // A non-blocking connect reports WSAEWOULDBLOCK while it is under way; OnConnect brings the
    // outcome.
    return Connect(host, port) || zk::WSAGetLastError() == zk::WSAEWOULDBLOCK;
}

void CRtspTunnelPostSocket::QueueCommand(const QByteArray& request)
{
    m_pending.push_back(request);
    if (m_connected)
        AskForWrite();
}

void CRtspTunnelPostSocket::AskForWrite()
{
    AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
}

void CRtspTunnelPostSocket::OnConnect(int error)
{
    if (error != 0) {
        m_ended = true;
        if (m_connectFailed)
            m_connectFailed(error);
        return;
    }
    m_connected = true;
    Send(m_header.constData(), int(m_header.size()));
    if (!m_pending.empty())
        AskForWrite();
}

void CRtspTunnelPostSocket::OnSend(int /*error*/)
{
    if (!m_connected || m_ended)
        return;
    // Send queues what the kernel refuses, in order: each request goes out
    // whole once handed over.
    while (!m_pending.empty()) {
        const QByteArray body = Encode(m_pending.front());
        // A request leaves the queue only once Send has taken it, so a failed one stays in front.
        if (Send(body.constData(), int(body.size())) == zk::SOCKET_ERROR)
            break;
        m_pending.pop_front();
    }
    // Write interest ends with the last request; QueueCommand turns it on again.
    AsyncSelect(
        m_pending.empty() ? zk::FD_READ | zk::FD_CLOSE : zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
}

void CRtspTunnelPostSocket::OnReceive(int /*error*/)
{
    // Servers answer nothing here but an error page before they close.
    char sink[4096];
    while (Receive(sink, int(sizeof sink)) > 0) { }
}

void CRtspTunnelPostSocket::OnClose(int /*error*/)
{
    m_ended = true;
    m_connected = false;
}
