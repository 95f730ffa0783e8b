// The copy of the clips pane's copy dialog (CopyFileWithProgress: a hidden
// temporary beside the target, steps with a progress call, sync, last-write
// time, rename) on a 1 GB clip, within one file system and to a second one
// (/dev/shm when it is one), against `cp --preserve=timestamps` followed by
// `sync` of the same file to the same folder in the same run: at least 0.9x
// in MB/s (the copy syncs its file, so cp is timed with the sync it lacks).

#include "BenchSupport.h"

#include "platform/paths/FileOps.h"
#include "platform/process/RunProgram.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

using namespace zk;
using zk::bench::Seconds;

namespace {

const uint64_t kClipBytes = zk::bench::Scaled(uint64_t(1) << 30, uint64_t(32) << 20);
const int kRounds = zk::bench::Scaled(5, 1);

dev_t DeviceOf(const QString& path)
{
    struct stat st { };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

bool WriteClip(const QString& path, uint64_t bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 7919) >> 3);
    for (uint64_t done = 0; done < bytes; done += uint64_t(block.size()))
        file.write(block);
    return file.flush();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The copy and cp+sync into `folder`, alternating; false on any failure.
bool CopyThroughput(const QString& source, const QString& folder, const char* what)
{
    std::vector<double> ours, cp, cpAlone;
    const QString target = folder + QStringLiteral("/a.zkd");
    const QString cpTarget = folder + QStringLiteral("/cp.zkd");
    uint64_t steps = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto begin = bench::Clock::now();
        const auto copied = RunProgram(QStringLiteral("cp"),
            {QStringLiteral("--preserve=timestamps"), source, cpTarget},
            std::chrono::milliseconds(120000));
        cpAlone.push_back(Seconds(begin));
        const auto synced
            = RunProgram(QStringLiteral("sync"), {cpTarget}, std::chrono::milliseconds(120000));
        cp.push_back(Seconds(begin));
        QFile::remove(cpTarget);
        if (!copied.succeeded() || !synced.succeeded())
            return false;
        begin = bench::Clock::now();
        if (!CopyFileWithProgress(source, target, [&steps](uint64_t, uint64_t) {
                ++steps;
                return true;
            }))
            return false;
        ours.push_back(Seconds(begin));
        QFile::remove(target);
    }
    const double mb = double(kClipBytes) / 1048576.0;
    const double oursMbs = mb / Median(ours), cpMbs = mb / Median(cp);
    const double cpAloneMbs = mb / Median(cpAlone);
    std::printf("copy 1 GB %s: %.0f MB/s (%llu progress calls a copy), cp + sync %.0f MB/s, "
                "ratio %.2fx (target >= 0.9x)\n",
        what, oursMbs, static_cast<unsigned long long>(steps / kRounds), cpMbs, oursMbs / cpMbs);
    std::printf("  cp alone (its data left in the page cache unsynced) %.0f MB/s, ratio %.2fx\n",
        cpAloneMbs, oursMbs / cpAloneMbs);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/clip-copy-XXXXXX"));
    const QString source = work.path() + QStringLiteral("/source.zkd");
    if (!WriteClip(source, kClipBytes))
        return 1;
    const QString same = work.path() + QStringLiteral("/out");
    QDir().mkpath(same);
    bool ok = CopyThroughput(source, same, "within one file system");
    const QString shm = QStringLiteral("/dev/shm");
    if (DeviceOf(shm) != 0 && DeviceOf(shm) != DeviceOf(work.path())) {
        QTemporaryDir other(shm + QStringLiteral("/clip-copy-XXXXXX"));
        ok = ok && CopyThroughput(source, other.path(), "to /dev/shm (second file system)");
    } else {
        std::printf("no second file system: /dev/shm is on the data folder's\n");
    }
    return ok ? 0 : 1;
}
