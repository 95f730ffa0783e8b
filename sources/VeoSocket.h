#pragma once
// CVeoSocket: the client of cameras that speak in messages behind a 4-byte
// header (length, command, sequence): a login, a stream request and start,
// then pictures in start, part and end messages. The pictures are baseline
// JPEG scan data without a header: the socket puts a fixed 399-byte header
// with the picture's size in front of them and hands the JPEG to the
// connection's hand-off.
//
// Threading: created, connected and run on the connection thread; other
// threads reach SendPtz through the connection's XServerLink.

#include "platform/net/AsyncSocket.h"
#include "sources/XServer.h"

#include <QByteArray>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

inline constexpr int kVeoHeaderBytes = 4;
inline constexpr int kVeoJpegHeaderBytes = 399;
inline constexpr int kVeoPictureBytes = 131072;

enum VeoCommand : uint8_t {
    kVeoLogin = 0,
    kVeoStreamStart = 1,
    kVeoClose = 2,
    kVeoStreamRequest = 20,
    kVeoPtz = 21,
    kVeoAccepted = 4,
    kVeoPictureStart = 0,
    kVeoPicturePart = 1,
    kVeoPictureEnd = 2,
};

// The messages the client sends, with the sequence byte given.
QByteArray VeoLoginPacket(uint8_t sequence, const QString& user, const QString& password);
QByteArray VeoStreamRequestPacket(uint8_t sequence, uint8_t sizeCode, uint32_t intervalUs);
// Echoes bytes 4-7 of the stream reply (zeros where the reply is shorter).
QByteArray VeoStreamStartPacket(uint8_t sequence, QByteArrayView reply);
QByteArray VeoClosePacket(uint8_t sequence);
QByteArray VeoPtzPacket(uint8_t sequence, uint8_t value);

// The picture size code of a camera size: 160 x 120 gives 0, 320 x 240 1,
// 640 x 480 2; none for any other size.
std::optional<uint8_t> VeoSizeCode(QSize size);
// The frame interval the stream request carries, in microseconds (at most
// one second).
uint32_t VeoIntervalUs(uint32_t intervalHns);
// The fixed JPEG header with the picture's height and width bytes (as they
// came, big-endian) in its frame header.
QByteArray VeoJpegHeader(uint8_t heightHi, uint8_t heightLo, uint8_t widthHi, uint8_t widthLo);

class CVeoSocket : public zk::AsyncSocket, public INetworkConnection {
public:
    // How long the close message may take to leave at Close.
    static constexpr uint32_t kCloseWaitMs = 500;

    // `stop` (may be empty) ends the close wait early: the connection
    // thread's quit.
    CVeoSocket(IXServerCamera* camera, std::shared_ptr<JpegHandOff> handOff,
        std::function<bool()> stop = {}, zk::Clock& clock = zk::SystemClock());
    ~CVeoSocket() override;

    using zk::AsyncSocket::Send;
    // Sends the close message in state 3, lets it leave (at most
    // kCloseWaitMs) and closes.
    void Close() override;

    uint8_t State() const { return m_state; }
    void SendPtz(uint8_t value);
    void SendClose();
    bool BytesWaiting(unsigned long& count);

protected:
    void OnConnect(int error) override;
    void OnReceive(int error) override;

private:
    uint8_t NextSequence() { return m_sequence++; }
    void SendPacket(const QByteArray& packet);
    void Fail(const QString& text);
    void HandleMessage(QByteArrayView message);
    void HandlePicture(QByteArrayView message);
    void Append(QByteArrayView bytes);

    IXServerCamera* m_camera;
    std::shared_ptr<JpegHandOff> m_handOff;
    std::function<bool()> m_stop;
    uint8_t m_state = 255;
    uint8_t m_sequence = 0;
    // The message being read: its header first, then the rest.
    QByteArray m_message;
    int m_have = 0;
    int m_fill = 0;
    QByteArray m_picture;
};

// Builds CVeoSocket for ConnectionFamily::Veo and publishes it on the
// connection's link.
void RegisterVeoFamily(ConnectionFactory& factory);
