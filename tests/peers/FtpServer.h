#pragma once
// The pyftpdlib FTP server (ftp_server.py) on loopback, its root folder and
// the commands it recorded, in order.

#include "tests/peers/PeerProcess.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

namespace zk::test {

// One command as the server received it (the argument of PASS is never kept).
struct FtpCommand {
    int conn = 0;
    QString cmd;
    QString arg;

    bool operator==(const FtpCommand&) const = default;
};

class FtpServer {
public:
    struct User {
        QString name;
        QString password;
        QString permissions; // pyftpdlib's letters: "elr" read-only, "elradfmw" full
    };

    // Serves `root` to the users; a non-zero `readLimit` throttles uploads
    // to that many bytes per second. Without `fixedPort` the server takes a
    // free port; with one (the real FTP port for the whole program) Start
    // fails when that port cannot be had. A `busy` server answers every
    // connection with 421 and closes it.
    FtpServer(const QString& root, const QString& logPath, const std::vector<User>& users,
        int readLimit = 0, uint16_t fixedPort = 0, bool busy = false);
    bool Start();
    QString Error() const { return m_peer->error(); }
    uint16_t Port() const { return m_fixedPort ? m_fixedPort : m_peer->port(); }
    // SIGSTOP freezes the server, SIGCONT lets it go on; false once it has
    // ended.
    bool Signal(int signal) const { return m_peer->signal(signal); }
    const QString& Root() const { return m_root; }

    std::vector<FtpCommand> Commands() const;
    // "CMD arg" of the commands named in `which`, in order ("CMD" alone
    // without an argument).
    QStringList Wire(const QStringList& which) const;

private:
    QString m_root;
    QString m_log;
    uint16_t m_fixedPort = 0;
    std::unique_ptr<PeerProcess> m_peer;
};

} // namespace zk::test
