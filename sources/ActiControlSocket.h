#pragma once
// CActiControlSocket: the PTZ control connection of one camera make. After
// the connect it sends a 128-byte login, after the camera's first reply a
// 12-byte greeting, and from the next reply on the packets its creator
// queued. Replies are read and dropped.
//
// A failed connect leaves the socket closed: its queue is dropped and every
// later Queue fails, so the creator makes a new connection. The queue holds
// at most kQueueCap bytes (more is dropped).
//
// Threading: created, connected and run on its creator's thread (a camera's
// PTZ worker), which runs an event loop.

#include "platform/net/AsyncSocket.h"
#include "sources/PtzHeadFrames.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// The login: the user name at byte 0 (at most 31 bytes and a zero), 1 at
// byte 32, the password at byte 64 (at most 63 bytes and a zero), zeros
// elsewhere.
QByteArray ActiLoginPacket(const QString& user, const QString& password);
// "ACTi3" padded with zeros to 12 bytes.
QByteArray ActiGreetingPacket();

class CActiControlSocket : public zk::AsyncSocket, public IPtzActiSocket {
public:
    static constexpr int kMaxQueued = 64 * 1024;

    struct Camera {
        QString root;
        QString key;
        // A line of the camera's log.
        std::function<void(const QString&)> log;
    };

    explicit CActiControlSocket(Camera camera, zk::Clock& clock = zk::SystemClock());
    ~CActiControlSocket() override;

    bool Queue(const QByteArray& packet) override;

    bool IsClosed() const { return m_closed; }
    int Step() const { return m_step; }
    int QueuedPacketBytes() const { return int(m_queue.size()); }

protected:
    void OnConnect(int error) override;
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnClose(int error) override;

private:
    Camera m_camera;
    int m_step = 0;
    bool m_closed = true;
    // Set once a connect failed or the connection closed: nothing is queued
    // any more.
    bool m_failed = false;
    QByteArray m_queue;
};

// A control connection of `camera` to host:port (the factory of protocol
// 67); none when the socket could not be made.
std::shared_ptr<IPtzActiSocket> ConnectActiControl(
    IPtzCamera& camera, const QString& host, uint16_t port);
