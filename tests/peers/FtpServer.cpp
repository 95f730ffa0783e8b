/*
 * Runs a Python FTP server as a child process and reads back what it logged. The constructor only
 * builds the command line; Start launches it. The log file is the way back from the server:
 * Commands parses it afresh on each call, Wire filters that result, and Start polls it for
 * readiness when the port is fixed.
 */
#include "tests/peers/FtpServer.h"

#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace zk::test {

FtpServer::FtpServer(const QString& root, const QString& logPath, const std::vector<User>& users,
    int readLimit, uint16_t fixedPort, bool busy)
    : m_root(root)
    , m_log(logPath)
    , m_fixedPort(fixedPort)
{
    // PeerProcess fills in the placeholder on each attempt, so a retry on a new port reaches the
    // command line.
    const QString port = fixedPort ? QString::number(fixedPort) : QStringLiteral("{port}");
    QStringList args {SourcePath(QStringLiteral("tests/peers/ftp_server.py")),
        QStringLiteral("--port"), port, QStringLiteral("--root"), root, QStringLiteral("--log"),
        logPath};
    for (const User& u : users)
        args << QStringLiteral("--user") << u.name + u':' + u.password + u':' + u.permissions;
    if (readLimit > 0)
        args << QStringLiteral("--read-limit") << QString::number(readLimit);
    if (busy)
        args << QStringLiteral("--busy");
    // With a fixed port PeerProcess still picks a free port of its own, which is not the one the
    // server is given, so a connect check would probe the wrong port.
    m_peer = std::make_unique<PeerProcess>(QStringLiteral("python3"), args,
        fixedPort ? PeerProcess::Ready::Started : PeerProcess::Ready::TcpAccepts);
}

bool FtpServer::Start()
{
    if (!m_peer->start())
        return false;
    if (!m_fixedPort)
        return true;
    // Ready once it logs that it listens; gone when the port was not free.
    return WaitUntil([this] {
        const std::vector<FtpCommand> seen = Commands();
        return !m_peer->running() || std::any_of(seen.begin(), seen.end(), [](const FtpCommand& c) {
            return c.cmd == QLatin1String("READY");
        });
    }) && m_peer->running();
}

// A log that cannot be opened gives an empty list. A line that is not a JSON object still adds an
// entry, with conn 0 and empty strings.
std::vector<FtpCommand> FtpServer::Commands() const
{
    std::vector<FtpCommand> out;
    QFile file(m_log);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    while (!file.atEnd()) {
        const QJsonObject o = QJsonDocument::fromJson(file.readLine()).object();
        out.push_back({o.value(QLatin1String("conn")).toInt(),
            o.value(QLatin1String("cmd")).toString(), o.value(QLatin1String("arg")).toString()});
    }
    return out;
}

// Names match case-sensitively, and repeated commands are kept.
QStringList FtpServer::Wire(const QStringList& which) const
{
    QStringList out;
    for (const FtpCommand& c : Commands()) {
        if (which.contains(c.cmd))
            out << (c.arg.isEmpty() ? c.cmd : c.cmd + u' ' + c.arg);
    }
    return out;
}

} // namespace zk::test
