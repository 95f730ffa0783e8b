#pragma once
// CLoginStreamSocket: the client of cameras that greet with an ASCII number,
// take a 48-byte login and then send one JPEG per frame request ("0110"),
// each behind a 32-byte header. Pictures go through the connection's JPEG
// hand-off; failures through the camera's SetError, ending in state 0.
//
// Threading: created, connected and run on the connection thread.

#include "platform/net/AsyncSocket.h"
#include "sources/XServer.h"

#include <QByteArray>

#include <memory>

// The login: "0300", twelve zero bytes, the user name and the password in
// fields of 16 bytes each (zero-padded, unterminated when full).
QByteArray LoginStreamLoginPacket(const QString& user, const QString& password);
// The frame header's length field: the JPEG length when usable (1 to
// 150000), none otherwise.
std::optional<int> LoginStreamFrameLength(QByteArrayView header);

class CLoginStreamSocket : public zk::AsyncSocket, public INetworkConnection {
public:
    static constexpr int kHeaderBytes = 32;
    static constexpr int kMaxFrameBytes = 150000;

    CLoginStreamSocket(IXServerCamera* camera, std::shared_ptr<JpegHandOff> handOff,
        zk::Clock& clock = zk::SystemClock());
    ~CLoginStreamSocket() override;

    using zk::AsyncSocket::Send;
    void Close() override;

    int State() const { return m_state; }
    // Sends "0110" and waits for the next frame header (state 4).
    void RequestFrame();

protected:
    void OnConnect(int error) override;
    void OnReceive(int error) override;

private:
    // Reads towards the expected bytes of the current message; true once
    // it is complete. A socket error ends the connection.
    bool Gather();
    void Fail(const QString& text);
    void Expect(int bytes, int state);
    void FrameComplete();

    IXServerCamera* m_camera;
    std::shared_ptr<JpegHandOff> m_handOff;
    int m_state = 0;
    int m_received = 0;
    int m_expected = 0;
    QByteArray m_buffer;
};

// Builds CLoginStreamSocket for ConnectionFamily::LoginStream.
void RegisterLoginStreamFamily(ConnectionFactory& factory);
