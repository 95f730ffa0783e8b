#pragma once
// The local files of a drop of links ("text/uri-list"); other links are left
// out.

#include <QMimeData>
#include <QStringList>
#include <QUrl>

inline QStringList DroppedLocalFiles(const QMimeData& data)
{
    QStringList paths;
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    return paths;
}
