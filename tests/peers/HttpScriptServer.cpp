/*
 * Runs a scripted Python HTTP server as a child process and turns its log into request records.
 * The constructor builds the command line, and the inline Start launches it. Requests then reads
 * the whole log again on each call, so a later call also sees what was logged in between.
 */
#include "tests/peers/HttpScriptServer.h"

#include "tests/support/TestPaths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zk::test {

// Header names are compared without regard to case, as HTTP has it. A repeated header gives each
// of its values in order, an absent one an empty list.
std::vector<QString> SeenRequest::Values(const QString& name) const
{
    std::vector<QString> out;
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            out.push_back(v);
    return out;
}

ScriptServer::ScriptServer(
    const QString& logPath, const QStringList& extraBinds, const QString& versionAnswer)
    : m_log(logPath)
{
    QStringList args {SourcePath(QStringLiteral("tests/peers/http_script_server.py")),
        QStringLiteral("--port"), QStringLiteral("{port}"), QStringLiteral("--log"), logPath,
        QStringLiteral("--bind"), QStringLiteral("127.0.0.1")};
    for (const QString& b : extraBinds)
        args << QStringLiteral("--bind") << b;
    if (!versionAnswer.isEmpty())
        args << QStringLiteral("--version-answer") << versionAnswer;
    m_peer = std::make_unique<PeerProcess>(QStringLiteral("python3"), args);
}

std::vector<SeenRequest> ScriptServer::Requests() const
{
    std::vector<SeenRequest> out;
    QFile file(m_log);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    while (!file.atEnd()) {
        const QJsonObject o = QJsonDocument::fromJson(file.readLine()).object();
        // Other events share the log. A line that does not parse has an empty event and is skipped
        // here too.
        if (o.value(QLatin1String("event")).toString() != QLatin1String("request"))
            continue;
        SeenRequest s;
        s.conn = o.value(QLatin1String("conn")).toInt();
        s.server = o.value(QLatin1String("server")).toString();
        s.method = o.value(QLatin1String("method")).toString();
        s.path = o.value(QLatin1String("path")).toString();
        // Each header is a [name, value] array, so order and repeats survive, which an object
        // keyed by name would lose.
        for (const QJsonValue h : o.value(QLatin1String("headers")).toArray())
            s.headers.emplace_back(h.toArray().at(0).toString(), h.toArray().at(1).toString());
        // Base64 lets a JSON string carry arbitrary bytes: "aGk=" becomes the two bytes "hi".
        s.body = QByteArray::fromBase64(o.value(QLatin1String("body")).toString().toLatin1());
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace zk::test
