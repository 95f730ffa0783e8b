#pragma once
// CRequestSocket: a companion command connection that sends one stored
// request once it can and keeps the last replies.

#include "platform/net/AsyncSocket.h"

#include <QByteArray>
#include <QString>

#include <functional>

class CRequestSocket : public zk::AsyncSocket {
public:
    // Only the last kKeptBytes of the replies are kept.
    static constexpr qsizetype kKeptBytes = 64 * 1024;

    explicit CRequestSocket(const QString& request, zk::Clock& clock = zk::SystemClock());
    ~CRequestSocket() override;

    // Stores the text and asks for write and close notifications.
    void SetRequest(const QString& request);
    // The same with bytes that go out as they stand.
    void SetRequestBytes(const QByteArray& request);
    // Stores bytes for the connect to send, asking for nothing.
    void StoreRequestBytes(const QByteArray& request) { m_request = request; }
    // Runs (on the owner thread) once the stored request went out.
    void SetSentHandler(std::function<void()> handler) { m_sent = std::move(handler); }
    // Runs (on the owner thread) when the peer closed the connection.
    void SetClosedHandler(std::function<void()> handler) { m_closedHandler = std::move(handler); }

    bool RequestSent() const { return m_requestSent; }
    bool Closed() const { return m_closed; }
    const QByteArray& Received() const { return m_received; }

protected:
    void OnConnect(int error) override;
    void OnSend(int error) override;
    void OnReceive(int error) override;
    void OnClose(int error) override;

private:
    bool SendStored();

    QByteArray m_request; // in the ANSI code page
    bool m_closed = false;
    bool m_requestSent = false;
    QByteArray m_received;
    std::function<void()> m_sent;
    std::function<void()> m_closedHandler;
};
