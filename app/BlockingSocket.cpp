/*
 * Runs a TCP connection over one descriptor, where -1 means closed. Connect switches the socket to
 * non-blocking mode to bound the wait, then back to blocking for Receive and SendAll. Buffer sizes
 * live in the object and are applied again at each connect, while the receive time-out is set on
 * the open socket only and has to be set again after a new connect.
 */
#include "app/BlockingSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Returns the ready event bits (above 0), 0 on time-out or -1 on failure. A signal restarts the
// wait with the full time-out.
int PollOnce(int fd, short events, int timeoutMs)
{
    pollfd p {fd, events, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? p.revents : n;
}

} // namespace

CBlockingSocket::~CBlockingSocket()
{
    Close();
}

void CBlockingSocket::SetError(const char* what, int error)
{
    std::snprintf(m_error, sizeof m_error, "%s: %s", what, std::strerror(error));
}

bool CBlockingSocket::Connect(const QString& address, uint16_t port, int timeoutSeconds)
{
    Close();
    m_address = {};
    m_address.sin_family = AF_INET;
    m_address.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.toLatin1().constData(), &m_address.sin_addr) != 1) {
        SetError("address", EINVAL);
        return false;
    }
    m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        SetError("socket", errno);
        return false;
    }
    // Lets closing wait up to one second for unsent data.
    const linger lingerOn {1, 1};
    ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &lingerOn, sizeof lingerOn);
    if (!SetBlocking(false)) {
        Close();
        return false;
    }
    bool connected
        = ::connect(m_socket, reinterpret_cast<const sockaddr*>(&m_address), sizeof m_address) == 0;
    // On a non-blocking socket EINPROGRESS means that the connection is still being set up; other
    // errors are final.
    if (!connected && errno != EINPROGRESS) {
        SetError("connect", errno);
        Close();
        return false;
    }
    // One check a second, as many as the time-out has seconds (at least one).
    for (int check = 0; !connected && (check < timeoutSeconds || check == 0); ++check) {
        // A time-out of 5 allows five waits of 1000 ms; 0 or less gives a single check without
        // waiting.
        const int events = PollOnce(m_socket, POLLOUT, timeoutSeconds > 0 ? 1000 : 0);
        if (events < 0) {
            SetError("poll", errno);
            break;
        }
        if (events == 0)
            continue;
        // A refused connection also ends the wait, so being ready is not yet success; SO_ERROR
        // tells the outcome.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0) {
            SetError("connect", error);
            break;
        }
        connected = true;
    }
    if (!connected) {
        if (!m_error[0])
            SetError("connect", ETIMEDOUT);
        Close();
        return false;
    }
    if (!SetBlocking(true)) {
        Close();
        return false;
    }
    SetReceiveBufferSize(m_receiveBufferSize);
    SetSendBufferSize(m_sendBufferSize);
    m_error[0] = 0;
    return true;
}

int CBlockingSocket::Receive(char* buffer, int size)
{
    if (m_socket < 0)
        return -1;
    if (size <= 0)
        return 0;
    ssize_t n;
    do {
        n = ::recv(m_socket, buffer, size_t(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        return int(n);
    // No data within the receive time-out, or none ready in non-blocking mode; the socket stays
    // open.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -2;
    // A result of 0 is the peer's orderly close, reported as a reset. The text is set before
    // Close, whose system calls may change errno.
    SetError("recv", n == 0 ? ECONNRESET : errno);
    Close();
    return -1;
}

int CBlockingSocket::ReceiveWait(char* buffer, int size, int timeoutMs)
{
    if (m_socket < 0)
        return -1;
    // A negative time-out becomes 0, because poll would take it as an endless wait.
    if (PollOnce(m_socket, POLLIN, timeoutMs < 0 ? 0 : timeoutMs) <= 0)
        return -1;
    return Receive(buffer, size);
}

bool CBlockingSocket::SendAll(const char* data, int count)
{
    if (m_socket < 0 || count < 0)
        return false;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a send on a broken connection into an error instead of a SIGPIPE,
        // which would end the process by default.
        n = ::send(m_socket, data, size_t(count), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        SetError("send", errno);
    return n == count;
}

bool CBlockingSocket::SetReceiveBufferSize(int bytes)
{
    // Remembered even without a socket, so a size set before Connect takes effect there.
    m_receiveBufferSize = bytes;
    if (m_socket < 0 || bytes <= 0)
        return true;
    return ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool CBlockingSocket::SetSendBufferSize(int bytes)
{
    m_sendBufferSize = bytes;
    if (m_socket < 0 || bytes <= 0)
        return true;
    return ::setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool CBlockingSocket::SetReceiveTimeout(int timeoutMs)
{
    if (m_socket < 0)
        return false;
    // A zero timeval means no time-out, so 0 or a negative value makes Receive wait without limit;
    // 1500 ms becomes 1 s and 500000 µs.
    timeval tv {};
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
    }
    return ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

bool CBlockingSocket::SetBlocking(bool blocking)
{
    if (m_socket < 0)
        return false;
    const int flags = ::fcntl(m_socket, F_GETFL);
    // Only O_NONBLOCK changes; the other status flags are kept.
    if (flags < 0
        || ::fcntl(m_socket, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0) {
        SetError("fcntl", errno);
        return false;
    }
    return true;
}

void CBlockingSocket::Close()
{
    // Repeated calls do nothing, which lets the destructor and Connect call this in any state.
    if (m_socket < 0)
        return;
    ::shutdown(m_socket, SHUT_RDWR);
    ::close(m_socket);
    m_socket = -1;
}
