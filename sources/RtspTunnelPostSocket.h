#pragma once
// CRtspTunnelPostSocket: the sending half of RTSP tunnelled over HTTP. It
// connects to the camera's HTTP port, sends its POST header once, then every
// queued RTSP request Base64-encoded, first in first out, whenever the socket
// can write. The answers come back on the tunnel's GET connection.
//
// A server may close the POST after any request (the tunnelling convention
// allows one POST per command); the owner then reopens it with the same
// header (Reopen), and commands not yet sent carry over.
//
// Threading: created, used and deleted on the GET socket's thread.

#include "platform/clock/Clock.h"
#include "platform/net/AsyncSocket.h"

#include <QByteArray>

#include <deque>
#include <functional>
#include <string>

class CRtspTunnelPostSocket : public zk::AsyncSocket {
public:
    CRtspTunnelPostSocket(QByteArray header, QByteArray firstCommand, zk::Clock& clock);
    ~CRtspTunnelPostSocket() override;

    // Creates the socket and connects it; false when it cannot be created or
    // the connect fails at once.
    bool Open(const std::string& host, uint16_t port);
    // Queues one request (its wire bytes) behind those not yet sent.
    void QueueCommand(const QByteArray& request);
    // The server closed the connection (or it broke): no further sends.
    bool Ended() const { return m_ended; }
    // Requests queued and not yet written.
    const std::deque<QByteArray>& Pending() const { return m_pending; }
    const QByteArray& Header() const { return m_header; }
    // Called once when the connect fails; the owner ends the camera's
    // connection there (the socket must not be deleted inside the call).
    void SetConnectFailedHandler(std::function<void(int error)> handler)
    {
        m_connectFailed = std::move(handler);
    }

    // The Base64 body of one request.
    static QByteArray Encode(const QByteArray& request);

protected:
    void OnConnect(int error) override;
    void OnSend(int error) override;
    void OnReceive(int error) override;
    void OnClose(int error) override;

private:
    void AskForWrite();

    QByteArray m_header;
    std::deque<QByteArray> m_pending;
    std::function<void(int)> m_connectFailed;
    bool m_connected = false;
    bool m_ended = false;
};
