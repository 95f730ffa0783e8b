/*
 * Finds the build and source folders from the running test program and joins relative paths onto
 * them. The first request for either root runs the search: up from the program's own folder to the
 * nearest CMakeCache.txt, then through that file for the source folder. Later requests share the
 * stored result. A root that is not found stays empty, so a path joined onto it starts at "/".
 */
#include "tests/support/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace zk::test {

namespace {

struct Roots {
    QString build;
    QString source;
};

Roots FindRoots()
{
    Roots roots;
    // The program itself, not argv[0]: children and hand runs start it from
    // anywhere.
    QDir dir = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).dir();
    while (!dir.exists(QStringLiteral("CMakeCache.txt"))) {
        // At the top of the file system cdUp() fails, which ends the climb.
        if (!dir.cdUp()) {
            std::fprintf(stderr, "TestPaths: no CMakeCache.txt above the test program\n");
            return roots;
        }
    }
    roots.build = dir.absolutePath();
    QFile cache(dir.filePath(QStringLiteral("CMakeCache.txt")));
    if (!cache.open(QIODevice::ReadOnly | QIODevice::Text))
        return roots;
    static const QByteArray kHome = QByteArrayLiteral("CMAKE_HOME_DIRECTORY:INTERNAL=");
    while (!cache.atEnd()) {
        // trimmed() drops the newline readLine() keeps, so an entry ending in "INTERNAL=/src/zk"
        // gives "/src/zk".
        const QByteArray line = cache.readLine().trimmed();
        if (line.startsWith(kHome)) {
            roots.source = QString::fromUtf8(line.mid(kHome.size()));
            break;
        }
    }
    if (roots.source.isEmpty())
        std::fprintf(stderr, "TestPaths: CMakeCache.txt names no source folder\n");
    return roots;
}

const Roots& TheRoots()
{
    static const Roots roots = FindRoots();
    return roots;
}

} // namespace

QString BuildRoot()
{
    return TheRoots().build;
}

QString SourceRoot()
{
    return TheRoots().source;
}

QString SourcePath(const QString& relative)
{
    return SourceRoot() + u'/' + relative;
}

QString BuildPath(const QString& relative)
{
    return BuildRoot() + u'/' + relative;
}

QString PeerPython()
{
    const QString debian = QStringLiteral("/usr/bin/python3");
    return QFileInfo(debian).isExecutable() ? debian : QStringLiteral("python3");
}

} // namespace zk::test
