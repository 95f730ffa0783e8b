/*
 * Creates the folders of a path from the top down, since mkdir needs the parent to exist.
 */
#include "app/DirectoryPath.h"

#include <QFile>

#include <sys/stat.h>

void CreateDirectoryPath(const QString& path)
{
    QString copy = path.left(260);
    copy.replace(u'\\', u'/');
    qsizetype pos = copy.indexOf(u'/');
    if (pos < 0)
        return;
    // Each round ends one component further: "c:\x\y" makes "c:/x", then "c:/x/y".
    while (pos < copy.size()) {
        while (pos < copy.size() && copy[pos] == u'/')
            ++pos;
        if (pos >= copy.size())
            break;
        while (pos < copy.size() && copy[pos] != u'/')
            ++pos;
        ::mkdir(QFile::encodeName(copy.left(pos)).constData(), 0700);
    }
}
