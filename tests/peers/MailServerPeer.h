#pragma once
// The aiosmtpd SMTP server (smtp_server.py) on loopback: its mode, the test CA
// that signed its certificate, and the messages it kept, with Python's email
// parser reading them back.

#include "tests/peers/PeerProcess.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace zk::test {

// One message as the server received it, and as Python's email parser reads
// it (see mail_summary.py for the fields of `parsed`).
struct ReceivedMail {
    QString mailFrom;
    QStringList rcptTos;
    bool tls = false;
    bool auth = false;
    QByteArray raw;
    QJsonObject parsed;
};

// One AUTH command the server saw.
struct MailLogin {
    bool tls = false; // it came over TLS
    bool accepted = false;
};

class MailServerPeer {
public:
    // `mode` is one of smtp_server.py's; with a user the server takes AUTH.
    explicit MailServerPeer(
        const QString& mode, const QString& user = {}, const QString& password = {});
    bool Start();
    void Stop() { m_peer->stop(); }
    QString Error() const { return m_peer->error() + m_peer->output(); }
    uint16_t Port() const { return m_peer->port(); }
    QString CaFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    // The messages kept so far, in order.
    std::vector<ReceivedMail> Messages() const;
    // The AUTH commands seen so far, in order.
    std::vector<MailLogin> Logins() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<PeerProcess> m_peer;
};

// Python's email parser's reading of raw message bytes.
QJsonObject ParseMail(const QByteArray& raw);

} // namespace zk::test
