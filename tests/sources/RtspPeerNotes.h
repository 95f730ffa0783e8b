#pragma once
// The notes the RTSP tunnel peers (tests/peers/rtsp_tunnel_relay.py and
// rtsp_script_camera.py) append to their log: one JSON object a line, with
// its "kind" ("get", "post", "request", "cut").

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace zk::test {

inline std::vector<QJsonObject> PeerNotes(const QString& log, const QString& kind)
{
    std::vector<QJsonObject> notes;
    QFile f(log);
    if (!f.open(QIODevice::ReadOnly))
        return notes;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("kind")).toString() == kind)
            notes.push_back(o);
    }
    return notes;
}

// The requests' texts in the order the peer got them.
inline std::vector<QString> PeerRequests(const QString& log)
{
    std::vector<QString> texts;
    for (const QJsonObject& o : PeerNotes(log, QStringLiteral("request")))
        texts.push_back(o.value(QStringLiteral("text")).toString());
    return texts;
}

} // namespace zk::test
