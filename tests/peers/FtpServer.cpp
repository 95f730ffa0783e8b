#include "tests/peers/FtpServer.h"

#include "tests/support/TestPaths.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace zk::test {

FtpServer::FtpServer(
    const QString& root, const QString& logPath, const std::vector<User>& users, int readLimit)
    : m_root(root)
    , m_log(logPath)
{
    QStringList args {SourcePath(QStringLiteral("tests/peers/ftp_server.py")),
        QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--root"), root,
        QStringLiteral("--log"), logPath};
    for (const User& u : users)
        args << QStringLiteral("--user") << u.name + u':' + u.password + u':' + u.permissions;
    if (readLimit > 0)
        args << QStringLiteral("--read-limit") << QString::number(readLimit);
    m_peer = std::make_unique<PeerProcess>(QStringLiteral("python3"), args);
}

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
