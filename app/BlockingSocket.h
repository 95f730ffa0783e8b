#pragma once
// CBlockingSocket: a plain blocking TCP client over IPv4 with a connect
// time-out, a receive time-out and optional buffer sizes.
//
// Threading: one thread at a time uses an object.

#include <QString>

#include <netinet/in.h>

#include <cstdint>

class CBlockingSocket {
public:
    CBlockingSocket() = default;
    CBlockingSocket(const CBlockingSocket&) = delete;
    CBlockingSocket& operator=(const CBlockingSocket&) = delete;
    ~CBlockingSocket();

    // Closes any open socket and connects to `address` (dotted IPv4) within
    // `timeoutSeconds` (checked once a second). On success the socket is in
    // blocking mode with the buffer sizes set here applied.
    bool Connect(const QString& address, uint16_t port, int timeoutSeconds);

    // The received count (above 0); -2 when the receive time-out ran out;
    // -1 when the socket is closed, and (closing it) when the peer closed the
    // connection or the receive failed.
    int Receive(char* buffer, int size);
    // -1 when closed or when nothing becomes readable within timeoutMs (the
    // socket stays open then); otherwise as Receive.
    int ReceiveWait(char* buffer, int size, int timeoutMs);
    // True when the one send call took every byte.
    bool SendAll(const char* data, int count);

    // Buffer sizes: 0 leaves the system's; applied at once when open and at
    // every connect. The receive time-out applies at once.
    bool SetReceiveBufferSize(int bytes);
    bool SetSendBufferSize(int bytes);
    bool SetReceiveTimeout(int timeoutMs);
    bool SetBlocking(bool blocking);

    bool IsOpen() const { return m_socket >= 0; }
    // Shuts both directions down and closes; the handle becomes -1.
    void Close();

    int Handle() const { return m_socket; }
    // The text of the last failure.
    const char* ErrorText() const { return m_error; }

private:
    void SetError(const char* what, int error);

    int m_socket = -1;
    sockaddr_in m_address {};
    char m_error[256] = {};
    int m_receiveBufferSize = 0;
    int m_sendBufferSize = 0;
};
