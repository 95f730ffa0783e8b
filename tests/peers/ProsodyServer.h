#pragma once
// A private prosody XMPP server for tests: host "localhost" on a free
// 127.0.0.1 port, its own config, data folder and log, accounts stored in
// clear text (internal_plain), and a test CA made with openssl that signed
// the server's certificate. It may run as root (CI does).
//
// XmppReceiver is a python3-slixmpp account on that server that records every
// message it receives.

#include "tests/peers/PeerProcess.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QPair>
#include <QVector>

#include <memory>

namespace zk::test {

class ProsodyServer {
public:
    struct Options {
        // STARTTLS offered and required. Without it the server takes plain
        // authentication on an unencrypted stream.
        bool tls = true;
        // The DNS name the server certificate is made out to.
        QString certificateHost = QStringLiteral("localhost");
    };

    ProsodyServer();
    explicit ProsodyServer(Options options);
    ~ProsodyServer();

    // Adds an account "<user>@localhost" (before start()).
    void AddAccount(const QString& user, const QString& password);
    // Gives the account "<user>@localhost" a contact list of (address,
    // name) pairs, subscribed both ways (before start()).
    void SetRoster(const QString& user, const QVector<QPair<QString, QString>>& contacts);
    // False (with error()) when prosody or openssl is missing or the server
    // did not come up.
    bool start();
    void stop();
    bool running() const;
    pid_t pid() const { return m_process ? m_process->pid() : -1; }

    const QString& error() const { return m_error; }
    uint16_t port() const { return m_port; }
    // "127.0.0.1:<port>", the client's "server" setting.
    QString address() const;
    // The PEM file of the CA that signed the server certificate.
    QString caFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    // What prosody logged so far.
    QString log() const;

private:
    bool MakeCertificates();
    bool WriteConfig();

    Options m_options;
    QTemporaryDir m_dir;
    std::unique_ptr<PeerProcess> m_process;
    uint16_t m_port = 0;
    QString m_error;
};

class XmppReceiver {
public:
    struct Message {
        QString from; // bare address
        QString type;
        QString body;
    };

    ~XmppReceiver();
    // Signs in as "<user>@localhost" and waits until it is online.
    bool start(const ProsodyServer& server, const QString& user, const QString& password);
    QVector<Message> messages() const;
    const QString& error() const { return m_error; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_error;
};

} // namespace zk::test
