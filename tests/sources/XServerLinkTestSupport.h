#pragma once
// A fake camera that records what each connection sent, and a connection
// thread that owns a main socket to it and publishes it on a connection
// handle, as a camera's network video connection does.

#include "platform/net/AsyncSocket.h"
#include "platform/threads/UiThreadLoop.h"
#include "sources/XServerLink.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zk::test {

// A fake camera: accepts connections one after another on loopback and keeps
// every byte each of them sent.
class RecordingServer {
public:
    RecordingServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        ::listen(m_listen, 16);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RecordingServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
        // The clients have gone by now: each reader has seen its end.
        for (std::thread& reader : m_readers)
            reader.join();
    }
    uint16_t Port() const { return m_port; }
    // Deep copies: a shared QByteArray block would be freed or reallocated by
    // the reader thread's next append after Qt's own atomic count, which the
    // race detector does not see.
    std::vector<QByteArray> Streams()
    {
        std::lock_guard lock(m_mutex);
        std::vector<QByteArray> copies;
        for (const QByteArray& stream : m_streams)
            copies.emplace_back(stream.constData(), stream.size());
        return copies;
    }

private:
    void Serve()
    {
        for (;;) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard lock(m_mutex);
            // Streams in the order the connections were accepted, whenever
            // their readers get to run.
            const size_t index = m_streams.size();
            m_streams.emplace_back();
            m_readers.emplace_back([this, fd, index] {
                char buffer[65536];
                for (;;) {
                    const ssize_t n = ::read(fd, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    std::lock_guard lock(m_mutex);
                    m_streams[index].append(buffer, qsizetype(n));
                }
                ::close(fd);
            });
        }
    }
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_readers; // under m_mutex
    std::mutex m_mutex;
    std::vector<QByteArray> m_streams;
};

class ConnectingSocket final : public zk::AsyncSocket {
public:
    std::function<void()> connected;

protected:
    void OnConnect(int error) override
    {
        if (error == 0 && connected)
            connected();
    }
};

// The connection thread: owns a socket, publishes it once connected (as the
// main socket unless told otherwise) and, on message 1, withdraws it,
// closes it and connects a new one.
class ConnectionThread {
public:
    ConnectionThread(
        XServerLink& link, uint16_t port, XServerLink::Socket which = XServerLink::kMain)
        : m_link(link)
        , m_port(port)
        , m_which(which)
    {
        m_thread = std::thread([this] {
            zk::UiThreadLoop::Handlers h;
            h.initInstance = [this] {
                Connect();
                return true;
            };
            h.onMessage = [this](int) { Connect(); };
            h.exitInstance = [this] {
                m_link.WithdrawAll();
                m_socket.reset();
                return 0u;
            };
            m_loop.Run(h);
        });
    }
    ~ConnectionThread()
    {
        m_loop.Quit();
        m_thread.join();
    }
    void Reconnect() { m_loop.PostThreadMessage(1); }
    int Connects() const { return m_connects.load(); }

private:
    void Connect()
    {
        m_link.Withdraw(m_which);
        m_link.SetConnected(false);
        m_socket.reset();
        m_socket = std::make_unique<ConnectingSocket>();
        ConnectingSocket* socket = m_socket.get();
        socket->connected = [this, socket] {
            m_link.SetConnected(true);
            m_link.Publish(m_which, *socket);
        };
        ++m_connects;
        socket->Create();
        socket->Connect("127.0.0.1", m_port);
    }
    XServerLink& m_link;
    uint16_t m_port;
    XServerLink::Socket m_which;
    zk::UiThreadLoop m_loop;
    std::unique_ptr<ConnectingSocket> m_socket;
    std::atomic<int> m_connects {0};
    std::thread m_thread;
};

} // namespace zk::test
