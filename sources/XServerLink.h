#pragma once
// A handle on a camera's network connection (its CXServer thread) that any
// thread may hold: it tells which of the connection's sockets exist, as the
// connection thread publishes them, and sends bytes on them. Every send is
// posted to the connection thread, which sends only while that socket
// exists, so a send that meets a reconnect goes out whole or not at all and
// never lands inside another request. The RTSP SET_PARAMETER send goes
// through the socket's IpCamRtspSender: the request's CSeq is taken on the
// connection thread.
//
// Threading: the queries and sends from any thread; Publish, PublishRtsp,
// Withdraw, WithdrawAll and SetConnected on the connection thread.

#include "platform/net/AsyncSocket.h"
#include "sources/IpCamSocket.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <mutex>

class XServerLink {
public:
    enum Socket { kMain, kRequest, kVeo, kSocketCount };

    bool Connected() const;
    bool HasSocket(Socket which) const;

    bool SendMain(const QByteArray& bytes) const { return Send(kMain, bytes); }
    bool SendRequest(const QByteArray& bytes) const { return Send(kRequest, bytes); }
    // The PTZ message with `value`, built on the connection thread (which
    // numbers the messages) by the Veo socket published there.
    bool SendVeoPtz(uint8_t value) const;
    bool SendRtspSetParameter(const QString& text) const;

    // The connection thread's side.
    void SetConnected(bool connected);
    void Publish(Socket which, zk::AsyncSocket& socket);
    void PublishRtsp(IpCamRtspSender sender);
    void Withdraw(Socket which);
    void WithdrawAll();

private:
    struct Slot {
        bool exists = false;
        zk::AsyncSocket::Poster poster;
        zk::AsyncSocket* socket = nullptr; // used only on the owner thread
    };
    bool Send(Socket which, const QByteArray& bytes) const;

    mutable std::mutex m_mutex;
    bool m_connected = false;
    std::array<Slot, kSocketCount> m_slots;
    bool m_rtsp = false;
    IpCamRtspSender m_rtspSender;
};
