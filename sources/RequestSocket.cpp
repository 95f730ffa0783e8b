/*
 * Sends one stored request when the connection completes or a write notification arrives,
 * whichever comes first, then gathers replies until the peer closes. Both paths meet in
 * SendStored, which empties the store.
 */
#include "sources/RequestSocket.h"

#include "platform/text/Text.h"

#include <utility>

CRequestSocket::CRequestSocket(const QString& request, zk::Clock& clock)
    : zk::AsyncSocket(clock)
    , m_request(zk::ToAnsi(request))
{
}

CRequestSocket::~CRequestSocket() = default;

void CRequestSocket::SetRequest(const QString& request)
{
    SetRequestBytes(zk::ToAnsi(request));
}

void CRequestSocket::SetRequestBytes(const QByteArray& request)
{
    m_request = request;
    AsyncSelect(zk::FD_WRITE | zk::FD_CLOSE);
}

bool CRequestSocket::SendStored()
{
    if (m_request.isEmpty())
        return false;
    // Taking the bytes out before sending makes a second notification find nothing, so a request
    // goes out once.
    const QByteArray bytes = std::exchange(m_request, QByteArray());
    Send(bytes.constData(), int(bytes.size()));
    m_requestSent = true;
    if (m_sent) {
        // The handler may delete this socket: nothing of it is used after.
        auto sent = m_sent;
        sent();
    }
    return true;
}

void CRequestSocket::OnConnect(int error)
{
    if (error == 0)
        SendStored();
    zk::AsyncSocket::OnConnect(error);
}

void CRequestSocket::OnSend(int error)
{
    if (SendStored())
        AsyncSelect(zk::FD_CLOSE);
    zk::AsyncSocket::OnSend(error);
}

void CRequestSocket::OnReceive(int error)
{
    (void)error;
    char buffer[2048];
    const int n = Receive(buffer, int(sizeof buffer));
    if (n <= 0)
        return;
    m_received.append(buffer, n);
    // Only the oldest bytes go: 65,000 held plus 2,000 new gives 67,000, so 1,464 leave the front.
    if (m_received.size() > kKeptBytes)
        m_received.remove(0, m_received.size() - kKeptBytes);
}

void CRequestSocket::OnClose(int error)
{
    m_closed = true;
    zk::AsyncSocket::OnClose(error);
    // Runs last, when Closed() already returns true.
    if (m_closedHandler)
        m_closedHandler();
}
