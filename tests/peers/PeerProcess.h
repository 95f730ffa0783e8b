#pragma once
// Starts an outside program as a test peer on a free loopback port, waits until
// it answers and always stops it (its whole process group) when the object
// goes out of scope. "{port}" in the arguments is replaced by the chosen port.

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstdint>

namespace zk::test {

// A TCP port on 127.0.0.1 that was free a moment ago and that no other
// test process of the user was handed in the last minutes.
uint16_t FreeLoopbackPort();

class PeerProcess {
public:
    enum class Ready {
        TcpAccepts, // ready when <host>:<port> accepts a connection
        Started, // ready once the program runs (peers without a TCP port)
    };

    PeerProcess(QString program, QStringList args, Ready ready = Ready::TcpAccepts);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts the peer and waits up to `timeoutMs` for it to be ready. A peer
    // that exits early (say, because another process took the port) is tried
    // again on a new port, up to three times. On failure `error()` says why.
    bool start(int timeoutMs = 15000);
    // The loopback address the peer listens on, when not 127.0.0.1 (host
    // byte order); set before start().
    void setHost(uint32_t host) { m_host = host; }
    // The port the peer is to listen on, in place of a free one (a camera
    // that comes up where the program already looks for it); set before
    // start(), which then tries it once.
    void setPort(uint16_t port) { m_fixedPort = port; }
    void stop();

    bool running() const;
    // Whether the peer has exited (reaping it), and its exit code (-1 when
    // it was killed).
    bool ended(int* exitCode = nullptr);
    uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    // Sends `signal` to the peer (SIGSTOP freezes it, SIGCONT lets it go
    // on); false once it has ended and been reaped, when pid() is -1, which
    // kill() would take for every process this user may signal.
    bool signal(int signal) const;
    const QString& error() const { return m_error; }
    // What the peer wrote to its standard output and error so far.
    QString output() const;

private:
    bool startOnce(int timeoutMs);
    bool waitReady(int timeoutMs);
    bool reap(bool block);

    QString m_program;
    QStringList m_args;
    Ready m_ready;
    uint16_t m_port = 0;
    uint16_t m_fixedPort = 0;
    uint32_t m_host = 0x7f000001;
    pid_t m_pid = -1;
    QString m_logPath;
    QString m_error;
    int m_exitCode = -1;
};

} // namespace zk::test
