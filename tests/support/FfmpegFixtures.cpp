#include "tests/support/FfmpegFixtures.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>

namespace zk::test {

namespace {

// A cached output's name: the arguments (the output by its file name only,
// which chooses its format) and the ffmpeg that made it.
QString CacheName(const QStringList& args)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const QFileInfo ffmpeg(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")));
    hash.addData(ffmpeg.absoluteFilePath().toUtf8());
    hash.addData(QByteArray::number(ffmpeg.size()));
    hash.addData(QByteArray::number(ffmpeg.lastModified().toMSecsSinceEpoch()));
    hash.addData(QByteArrayLiteral("zk-fixture-1"));
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        hash.addData(QByteArray(1, '\0'));
        hash.addData(args[i].toUtf8());
    }
    const QString output = QFileInfo(args.last()).fileName();
    return QString::fromLatin1(hash.result().toHex()) + QLatin1Char('-') + output;
}

// The user's cache, shared by every build tree and clone of the sources:
// ZK_FIXTURE_CACHE names the folder, or "off"; scripts/test removes the
// outputs no run has used for a month.
QString CacheFolder()
{
    const QString chosen = qEnvironmentVariable("ZK_FIXTURE_CACHE");
    if (chosen == QLatin1String("off"))
        return {};
    if (!chosen.isEmpty())
        return chosen;
    const QString home = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return home.isEmpty() ? QString() : home + QStringLiteral("/zorvkelm/ffmpeg-fixtures");
}

// Copies `from` to `to` through a new file beside `to`, so that a reader of
// `to` never sees part of it.
bool CopyWhole(const QString& from, const QString& to)
{
    const QString part
        = to + QStringLiteral(".part-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!QFile::copy(from, part))
        return false;
    if (::rename(QFile::encodeName(part).constData(), QFile::encodeName(to).constData()) != 0) {
        QFile::remove(part);
        return false;
    }
    return true;
}

} // namespace

bool FfmpegOutputFollowsFromArguments(const QStringList& args)
{
    if (args.isEmpty() || !QDir::isAbsolutePath(args.last()))
        return false;
    bool anyInput = false;
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        const QString& a = args[i];
        if (a.startsWith(QLatin1Char('/')) || a.contains(QLatin1String("movie="))
            || a.contains(QLatin1String("filename=")))
            return false; // reads a file
        if (a == QLatin1String("-i")) {
            if (i < 2 || args[i - 2] != QLatin1String("-f")
                || args[i - 1] != QLatin1String("lavfi"))
                return false;
            anyInput = true;
        }
    }
    return anyInput;
}

bool MakeFfmpegFixture(const QStringList& args, const std::function<bool()>& make)
{
    const QString folder = CacheFolder();
    if (folder.isEmpty() || !FfmpegOutputFollowsFromArguments(args))
        return make();
    const QString cached = folder + QLatin1Char('/') + CacheName(args);
    const QString output = args.last();
    if (QFileInfo(cached).size() > 0) {
        QFile::remove(output);
        if (QFile::copy(cached, output)) {
            // Its time is its last use, which the cache's pruning goes by.
            ::utimensat(AT_FDCWD, QFile::encodeName(cached).constData(), nullptr, 0);
            return true;
        }
    }
    if (!make())
        return false;
    if (QFileInfo(output).size() > 0 && QDir().mkpath(folder))
        CopyWhole(output, cached); // a cache that cannot be written only costs time
    return true;
}

} // namespace zk::test
