#pragma once
// A blocking loopback client for the web server tests: connects to a port on
// 127.0.0.1, sends raw bytes and reads the answer as it comes.

#include <QByteArray>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace zk::test {

class LoopbackClient {
public:
    explicit LoopbackClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackClient() { ::close(m_fd); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return m_connected; }
    void Send(const QByteArray& bytes) const
    {
        (void)::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    // Bytes received and not read yet.
    int Unread() const
    {
        int count = 0;
        return ::ioctl(m_fd, FIONREAD, &count) == 0 ? count : 0;
    }
    // Everything until the server closes, or `quietMs` without a byte
    // (`closed` tells which).
    QByteArray Read(int quietMs = 5000, bool* closed = nullptr) const
    {
        QByteArray all;
        char buffer[65536];
        for (;;) {
            pollfd p {m_fd, POLLIN, 0};
            if (::poll(&p, 1, quietMs) <= 0) {
                if (closed)
                    *closed = false;
                return all;
            }
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (closed)
                    *closed = true;
                return all;
            }
            all.append(buffer, n);
        }
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// What follows the head of an HTTP answer; empty without a blank line.
inline QByteArray AnswerBody(const QByteArray& answer)
{
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

} // namespace zk::test
