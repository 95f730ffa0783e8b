#pragma once
// A raw HTTP/1.1 client on loopback for the web server's tests: it sends the
// request bytes as given and reads the answer byte for byte, so tests see
// exactly what the server wrote (heads, parts, the close).

#include <QByteArray>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zk::test {

class RawHttpClient {
public:
    // `receiveBuffer` > 0 sets the socket's receive buffer (a slow reader);
    // `timeoutMs` is each read's wait when a call names none; `from` (a
    // loopback address such as "127.0.0.7") is the client's own address.
    explicit RawHttpClient(
        int port, int receiveBuffer = 0, int timeoutMs = 8000, const char* from = nullptr)
        : m_timeoutMs(timeoutMs)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (from) {
            sockaddr_in local {};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawHttpClient() { Close(); }
    RawHttpClient(const RawHttpClient&) = delete;
    RawHttpClient& operator=(const RawHttpClient&) = delete;

    void Close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    bool Connected() const { return m_connected; }
    // Shuts the sending side: the request is all the client says.
    void ShutSending() const { ::shutdown(m_fd, SHUT_WR); }
    void Send(const QByteArray& bytes) const
    {
        (void)::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    // A GET with the head lines of `extra` (each ending in CRLF).
    void Get(const QByteArray& path, const QByteArray& extra = {}) const
    {
        Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n");
    }
    // Reads until `n` bytes are buffered; false on close or time-out.
    bool Fill(qsizetype n, int timeoutMs = -1)
    {
        const int wait = timeoutMs < 0 ? m_timeoutMs : timeoutMs;
        char buffer[65536];
        while (m_buffer.size() < n) {
            pollfd p {m_fd, POLLIN, 0};
            if (::poll(&p, 1, wait) <= 0)
                return false;
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                return false;
            m_buffer.append(buffer, got);
        }
        return true;
    }
    // Everything up to the close, whether or not it came.
    QByteArray All(int timeoutMs = -1)
    {
        while (Fill(m_buffer.size() + 1, timeoutMs)) { }
        return m_buffer;
    }
    // Everything up to the close (false when it did not come in time).
    bool ReadToClose(int timeoutMs = -1)
    {
        All(timeoutMs);
        pollfd p {m_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char c;
        return ::recv(m_fd, &c, 1, 0) == 0;
    }
    // The head (through the empty line), consumed.
    QByteArray Head(int timeoutMs = -1)
    {
        while (m_buffer.indexOf("\r\n\r\n") < 0) {
            if (!Fill(m_buffer.size() + 1, timeoutMs))
                return m_buffer;
        }
        const qsizetype end = m_buffer.indexOf("\r\n\r\n") + 4;
        const QByteArray head = m_buffer.left(end);
        m_buffer.remove(0, end);
        return head;
    }
    QByteArray Take(qsizetype n)
    {
        if (!Fill(n))
            return {};
        const QByteArray part = m_buffer.left(n);
        m_buffer.remove(0, n);
        return part;
    }
    // A little-endian 32-bit value (0 when the bytes did not come).
    uint32_t Le32()
    {
        const QByteArray b = Take(4);
        if (b.size() != 4)
            return 0;
        return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8
            | uint32_t(uint8_t(b[2])) << 16 | uint32_t(uint8_t(b[3])) << 24;
    }
    // One Motion JPEG part: its head lines, and the JPEG.
    bool Part(QByteArray& partHead, QByteArray& jpeg)
    {
        partHead = Head();
        const qsizetype at = partHead.indexOf("Content-Length: ");
        if (at < 0)
            return false;
        const qsizetype length
            = partHead.mid(at + 16, partHead.indexOf("\r\n", at) - at - 16).toLongLong();
        jpeg = Take(length);
        return jpeg.size() == length && length > 0;
    }
    QByteArray& Buffer() { return m_buffer; }

private:
    int m_fd = -1;
    bool m_connected = false;
    int m_timeoutMs;
    QByteArray m_buffer;
};

} // namespace zk::test
