/*
 * Runs a throwaway prosody and a scripted XMPP client against it, with all their files in
 * temporary folders. Accounts and rosters are written straight into the server's data folder as
 * Lua files, so they belong there before it starts. Starting makes a new CA and server
 * certificate, writes a config for a freshly picked port, launches prosody and polls until that
 * port accepts a connection. The receiver reads port and CA file from a server that is already up,
 * and passes messages back through a file with one JSON object per line. A failed start returns
 * false and leaves the reason in m_error.
 */
#include "tests/peers/ProsodyServer.h"

#include "tests/support/TestPaths.h"
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zk::test {

namespace {

// Probes by making a real TCP connection to loopback and closing it at once. It only proves that
// something listens on the port, so start() also watches that its own process is still running.
bool Accepts(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// True only when the file opened and took the whole content; an existing file is replaced, which
// lets start() rewrite the config for each attempt.
bool WriteFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// Runs openssl with `args` in `dir`; the error text on failure.
QString OpenSsl(const QString& dir, const QStringList& args)
{
    // An empty result means success, and MakeCertificates() chains its steps on that. A missing
    // program, a run longer than 20 seconds, a crash and a non-zero exit code all end in the same
    // error text. The channels are merged because openssl explains its failures on stderr.
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("openssl"), args);
    if (!process.waitForFinished(20000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0)
        return QStringLiteral("openssl %1 failed: %2")
            .arg(args.join(u' '), QString::fromLocal8Bit(process.readAll()));
    return QString();
}

// A Lua string literal.
QString Lua(const QString& text)
{
    // Backslashes are doubled first; the other way round, the backslash put before a quote would
    // itself be doubled and the string would end early. For example a"b\c becomes "a\"b\\c" with
    // its outer quotes.
    QString quoted = text;
    quoted.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    return u'"' + quoted + u'"';
}

} // namespace

ProsodyServer::ProsodyServer()
    : ProsodyServer(Options {})
{
}

ProsodyServer::ProsodyServer(Options options)
    : m_options(std::move(options))
{
    // The folder is made here, not in start(), because AddAccount() writes into it before the
    // server runs and WriteFile() creates no folders.
    QDir(m_dir.path()).mkpath(QStringLiteral("data/localhost/accounts"));
}

ProsodyServer::~ProsodyServer()
{
    // Ends the server while its data folder still exists; m_dir removes the folder only
    // afterwards, when the members are destroyed.
    stop();
}

void ProsodyServer::AddAccount(const QString& user, const QString& password)
{
    // The file is a Lua chunk returning a table, with the password in clear text to match the
    // "internal_plain" authentication set in WriteConfig(). A second call for the same user
    // replaces the password.
    WriteFile(m_dir.filePath(QStringLiteral("data/localhost/accounts/%1.dat").arg(user)),
        QStringLiteral("return {\n\t[\"password\"] = %1;\n};\n").arg(Lua(password)).toUtf8());
}

void ProsodyServer::SetRoster(const QString& user, const QVector<QPair<QString, QString>>& contacts)
{
    // Each call rewrites the whole roster file, so contacts from an earlier call for this user are
    // gone. The entry under the key false holds the roster's own data, here its version, and not a
    // contact.
    QDir().mkpath(m_dir.filePath(QStringLiteral("data/localhost/roster")));
    QString lua = QStringLiteral("return {\n\t[false] = { [\"version\"] = 1; };\n");
    // Both values go into one arg() call, which substitutes them in a single pass. With two
    // chained calls, a "%2" inside an address would be taken for the place of the name.
    for (const auto& [address, name] : contacts)
        lua += QStringLiteral("\t[%1] = { [\"subscription\"] = \"both\"; [\"name\"] = %2; [\"groups\"] = {}; };\n")
                   .arg(Lua(address), Lua(name));
    lua += QStringLiteral("};\n");
    WriteFile(m_dir.filePath(QStringLiteral("data/localhost/roster/%1.dat").arg(user)), lua.toUtf8());
}

QString ProsodyServer::address() const
{
    return QStringLiteral("127.0.0.1:%1").arg(m_port);
}

QString ProsodyServer::log() const
{
    // Gives an empty string while prosody has not created its log yet. The file lies in m_dir, so
    // it can still be read after stop().
    QFile file(m_dir.filePath(QStringLiteral("prosody.log")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool ProsodyServer::MakeCertificates()
{
    // OpenSsl() runs in this folder, which is why the steps below use bare file names. Each step
    // needs the files of the one before: CA key and certificate, then server key and request, then
    // the signed certificate.
    const QString dir = m_dir.path();
    // "-nodes" leaves the private keys without a passphrase; otherwise openssl would ask for one,
    // and nobody is there to answer.
    const QStringList key
        = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // The host name goes into an extension file because TLS clients match it against
    // subjectAltName, and "x509 -req" takes its extensions from the file named by "-extfile". The
    // first openssl call also clears an old m_error when it succeeds, which the two checks below
    // depend on.
    if (!WriteFile(m_dir.filePath(QStringLiteral("server.ext")),
            QStringLiteral("subjectAltName=DNS:%1\nbasicConstraints=CA:FALSE\n")
                .arg(m_options.certificateHost)
                .toUtf8()))
        m_error = QStringLiteral("cannot write the certificate extensions");
    else
        m_error = OpenSsl(dir,
            QStringList {QStringLiteral("req"), QStringLiteral("-x509")} + key
                + QStringList {QStringLiteral("-keyout"), QStringLiteral("ca.key"),
                    QStringLiteral("-out"), QStringLiteral("ca.pem"), QStringLiteral("-days"),
                    QStringLiteral("2"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=ZorvKelm Test CA")});
    if (m_error.isEmpty())
        m_error = OpenSsl(dir,
            QStringList {QStringLiteral("req")} + key
                + QStringList {QStringLiteral("-keyout"), QStringLiteral("server.key"),
                    QStringLiteral("-out"), QStringLiteral("server.csr"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=") + m_options.certificateHost});
    if (m_error.isEmpty())
        m_error = OpenSsl(dir,
            {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.pem"),
                QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-out"),
                QStringLiteral("server.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                QStringLiteral("-extfile"), QStringLiteral("server.ext")});
    return m_error.isEmpty();
}

bool ProsodyServer::WriteConfig()
{
    const QString dir = m_dir.path();
    // The first arg() call fills %1 to %4 with quoted paths; the second fills the lowest number
    // left, %5, with the port. The empty port lists keep prosody from opening its other default
    // ports, which could clash with another server on the machine.
    QString config
        = QStringLiteral(
            "run_as_root = true\n"
            "pidfile = %1\n"
            "data_path = %2\n"
            "certificates = %3\n"
            "log = { { levels = { min = \"debug\" }, to = \"file\", filename = %4 } }\n"
            "interfaces = { \"127.0.0.1\" }\n"
            "c2s_ports = { %5 }\n"
            "c2s_direct_tls_ports = {}\n"
            "s2s_ports = {}\n"
            "modules_disabled = { \"s2s\", \"offline\" }\n"
            "authentication = \"internal_plain\"\n")
              .arg(Lua(dir + QStringLiteral("/prosody.pid")), Lua(dir + QStringLiteral("/data")),
                  Lua(dir), Lua(dir + QStringLiteral("/prosody.log")))
              .arg(m_port);
    // The VirtualHost line comes after the global options in both branches, since prosody applies
    // whatever follows it to that host alone. A new global option therefore has to go above it.
    if (m_options.tls) {
        config += QStringLiteral(
            "modules_enabled = { \"roster\", \"saslauth\", \"tls\", \"disco\", \"ping\" }\n"
            "c2s_require_encryption = true\n"
            "VirtualHost \"localhost\"\n"
            "  ssl = { certificate = %1, key = %2 }\n")
                      .arg(Lua(dir + QStringLiteral("/server.pem")),
                          Lua(dir + QStringLiteral("/server.key")));
    } else {
        config += QStringLiteral(
            "modules_enabled = { \"roster\", \"saslauth\", \"disco\", \"ping\" }\n"
            "c2s_require_encryption = false\n"
            "allow_unencrypted_plain_auth = true\n"
            "VirtualHost \"localhost\"\n");
    }
    return WriteFile(m_dir.filePath(QStringLiteral("prosody.cfg.lua")), config.toUtf8());
}

bool ProsodyServer::start()
{
    if (QStandardPaths::findExecutable(QStringLiteral("prosody")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        m_error = QStringLiteral("prosody or openssl is not installed");
        return false;
    }
    if (!m_dir.isValid() || !MakeCertificates())
        return false;
    // The port is picked before prosody binds it, so another program can take it in between. Each
    // attempt therefore picks a new port and writes the config again, while the certificates,
    // which do not depend on the port, are kept.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = FreeLoopbackPort();
        if (m_port == 0 || !WriteConfig()) {
            m_error = QStringLiteral("no free port or the config cannot be written");
            return false;
        }
        m_process = std::make_unique<PeerProcess>(QStringLiteral("prosody"),
            QStringList {QStringLiteral("-F"), QStringLiteral("--config"),
                m_dir.filePath(QStringLiteral("prosody.cfg.lua"))},
            PeerProcess::Ready::Started);
        if (!m_process->start()) {
            m_error = m_process->error();
            continue;
        }
        QElapsedTimer timer;
        timer.start();
        // Ends early when prosody exits, so a refused config does not cost the full 15 seconds.
        // The check after the loop tells success from the other two ways out.
        while (timer.elapsed() < 15000 && m_process->running() && !Accepts(m_port))
            QThread::msleep(20);
        if (Accepts(m_port))
            return true;
        // Output has to be collected before reset(), which destroys the process object holding it.
        m_error = QStringLiteral("prosody did not come up: ") + m_process->output() + log();
        m_process.reset();
    }
    return false;
}

void ProsodyServer::stop()
{
    // Destroying the PeerProcess is what stops the server. Accounts and rosters stay in m_dir, so
    // start() can follow again, but with a new port and a new CA in the same ca.pem.
    m_process.reset();
}

bool ProsodyServer::running() const
{
    return m_process && m_process->running();
}

XmppReceiver::~XmppReceiver()
{
    // Waits after the kill so that the script is gone before m_dir, where it writes its messages,
    // is removed.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

bool XmppReceiver::start(const ProsodyServer& server, const QString& user, const QString& password)
{
    // The system interpreter: slixmpp is a Debian package, which another
    // python3 earlier in PATH may not see.
    m_process.start(QStringLiteral("/usr/bin/python3"),
        {SourcePath(QStringLiteral("tests/peers/xmpp_receiver.py")), QStringLiteral("--port"),
            QString::number(server.port()), QStringLiteral("--jid"),
            user + QStringLiteral("@localhost"), QStringLiteral("--password"), password,
            QStringLiteral("--ca"), server.caFile(), QStringLiteral("--out"),
            m_dir.filePath(QStringLiteral("messages.jsonl"))});
    QElapsedTimer timer;
    timer.start();
    QByteArray output;
    while (timer.elapsed() < 15000 && m_process.state() != QProcess::NotRunning) {
        m_process.waitForReadyRead(100);
        // Output is collected over all rounds because one read may end inside the marker, for
        // example "REA" and then "DY\n". The text gathered so far also goes into the error
        // message.
        output += m_process.readAllStandardOutput();
        if (output.contains("READY\n"))
            return true;
    }
    m_error = QStringLiteral("the receiver did not come online: ") + QString::fromUtf8(output)
        + QString::fromUtf8(m_process.readAllStandardError());
    return false;
}

QVector<XmppReceiver::Message> XmppReceiver::messages() const
{
    QVector<Message> messages;
    QFile file(m_dir.filePath(QStringLiteral("messages.jsonl")));
    if (!file.open(QIODevice::ReadOnly))
        return messages;
    // The receiver may be writing while this reads. An empty or half-written line parses to an
    // empty object and is skipped; once complete, it shows up in a later call.
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject record = QJsonDocument::fromJson(line).object();
        if (!record.isEmpty())
            messages.push_back({record.value(QStringLiteral("from")).toString(),
                record.value(QStringLiteral("type")).toString(),
                record.value(QStringLiteral("body")).toString()});
    }
    return messages;
}

} // namespace zk::test
