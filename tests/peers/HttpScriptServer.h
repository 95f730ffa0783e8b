#pragma once
// The scripted HTTP/1.1 server (http_script_server.py) on loopback and the
// requests it recorded: request line, headers and body of each, in order.

#include "tests/peers/PeerProcess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zk::test {

// One request as the server recorded it.
struct SeenRequest {
    int conn = 0;
    QString server;
    QString method;
    QString path;
    std::vector<std::pair<QString, QString>> headers;
    QByteArray body;

    std::vector<QString> Values(const QString& name) const;
};

// The scripted server, bound to 127.0.0.1 and any further loopback addresses.
class ScriptServer {
public:
    // `versionAnswer`: the file whose bytes answer "/version2.asp".
    explicit ScriptServer(const QString& logPath, const QStringList& extraBinds = {},
        const QString& versionAnswer = {});
    bool Start() { return m_peer->start(); }
    QString Error() const { return m_peer->error(); }
    uint16_t Port() const { return m_peer->port(); }
    std::vector<SeenRequest> Requests() const;

private:
    QString m_log;
    std::unique_ptr<PeerProcess> m_peer;
};

} // namespace zk::test
