// The clip storage manager, against plain tools in the same run:
// - a cross-volume store of a 1 GB clip (copy into a hidden temporary, sync,
//   times, attributes, rename, unlink) in MB/s against
//   `cp --preserve=timestamps` of the same file to the same volume: at least
//   0.9x. The volumes are the data folder's and /dev/shm when they differ;
//   otherwise the cross-volume route is forced on one file system;
// - how long the store decisions of a pass hold the clip index lock with
//   10,000 clips in New, all of them due (the longest VisitClips call).

#include "BenchSupport.h"

#include "platform/fd/BackgroundClose.h"
#include "platform/paths/FileOps.h"
#include "platform/sync/Sync.h"
#include "recording/ClipIndex.h"
#include "recording/ClipStorage.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk;
using zk::bench::Seconds;

namespace {

const uint64_t kClipBytes = zk::bench::Scaled(uint64_t(1) << 30, uint64_t(32) << 20);
const int kRounds = zk::bench::Scaled(5, 1);
const int kIndexClips = zk::bench::Scaled(10000, 1000);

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

// Forwards to the index and times each VisitClips call.
class TimedIndex final : public IClipIndex {
public:
    explicit TimedIndex(IClipIndex& inner)
        : m_inner(inner)
    {
    }
    bool AddClip(const QString& p, const std::optional<ClipScanFacts>& f) override
    {
        return m_inner.AddClip(p, f);
    }
    bool RemoveClip(const QString& p) override { return m_inner.RemoveClip(p); }
    bool RenameClip(const QString& a, const QString& b) override
    {
        return m_inner.RenameClip(a, b);
    }
    bool GetClipPath(size_t i, QString& p, FILETIME& t) override
    {
        return m_inner.GetClipPath(i, p, t);
    }
    void BeginClipScan() override { m_inner.BeginClipScan(); }
    void EndClipScan() override { m_inner.EndClipScan(); }
    void VisitClips(
        ClipIndexOrder order, const std::function<bool(const IndexedClipView&)>& visit) override
    {
        const auto begin = bench::Clock::now();
        m_inner.VisitClips(order, visit);
        longestMs = std::max(longestMs, Seconds(begin) * 1000.0);
    }
    size_t FindClipByName(const QString& p) const override { return m_inner.FindClipByName(p); }
    size_t FindClipByTime(FILETIME t) const override { return m_inner.FindClipByTime(t); }

    double longestMs = 0;

private:
    IClipIndex& m_inner;
};

bool StoreThroughput()
{
    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/clip-storage-XXXXXX"));
    const QString shm = QStringLiteral("/dev/shm");
    const bool secondVolume = DeviceOf(shm) != 0 && DeviceOf(shm) != DeviceOf(work.path());
    QTemporaryDir other(shm + QStringLiteral("/clip-storage-XXXXXX"));
    const QString targetRoot = secondVolume ? other.path() : work.path() + QStringLiteral("/other");
    QDir().mkpath(targetRoot);
    const QString source = work.path() + QStringLiteral("/a.zkd");
    if (!WriteClip(source, kClipBytes))
        return false;
    ::sync();
    if (!secondVolume)
        detail::SetFileOpsFaults({.forceCrossDevice = true});
    std::vector<double> ours;
    std::vector<double> cp;
    std::vector<double> freed; // the store and the source's blocks freed
    const QString target = targetRoot + QStringLiteral("/a.zkd");
    const QString cpTarget = targetRoot + QStringLiteral("/cp.zkd");
    for (int round = 0; round < kRounds; ++round) {
        // cp first, so both copies read a source that was last written the
        // same way (by the previous round's move back).
        auto begin = bench::Clock::now();
        const auto r = RunProgram(QStringLiteral("cp"),
            {QStringLiteral("--preserve=timestamps"), source, cpTarget},
            std::chrono::milliseconds(120000));
        cp.push_back(Seconds(begin));
        QFile::remove(cpTarget);
        if (!r.succeeded())
            return false;
        begin = bench::Clock::now();
        if (!MoveFileReplace(source, target))
            return false;
        ours.push_back(Seconds(begin));
        WaitForBackgroundCloses();
        freed.push_back(Seconds(begin));
        // And back, outside the timing, so the next round starts the same.
        detail::ClearFileOpsFaults();
        if (!MoveFileReplace(target, source))
            return false;
        if (!secondVolume)
            detail::SetFileOpsFaults({.forceCrossDevice = true});
    }
    detail::ClearFileOpsFaults();
    std::sort(ours.begin(), ours.end());
    std::sort(cp.begin(), cp.end());
    std::sort(freed.begin(), freed.end());
    const double mb = double(kClipBytes) / 1048576.0;
    const double oursMbs = mb / ours[kRounds / 2];
    const double cpMbs = mb / cp[kRounds / 2];
    std::printf("store 1 GB %s: %.0f MB/s, cp --preserve=timestamps %.0f MB/s, ratio %.2fx "
                "(target >= 0.9x)\n",
        secondVolume ? "to /dev/shm (second file system)" : "(cross-volume forced)", oursMbs, cpMbs,
        oursMbs / cpMbs);
    const double freedMbs = mb / freed[kRounds / 2];
    std::printf("  counting until the source's blocks are freed: %.0f MB/s, ratio %.2fx\n",
        freedMbs, freedMbs / cpMbs);
    return true;
}

bool IndexLockHold()
{
    QTemporaryDir work(QDir::currentPath() + QStringLiteral("/clip-storage-XXXXXX"));
    const QString newFolder = work.path() + QStringLiteral("/New");
    for (int cam = 0; cam < 10; ++cam) {
        const QString folder = newFolder + QStringLiteral("/cam%1").arg(cam);
        QDir().mkpath(folder);
        for (int i = 0; i < kIndexClips / 10; ++i) {
            const QByteArray name = QFile::encodeName(folder + QStringLiteral("/%1.zkd").arg(i));
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0)
                return false;
            ::close(fd);
            const timespec old[2]
                = {{time(nullptr) - 30 * 86400 + i, 0}, {time(nullptr) - 30 * 86400 + i, 0}};
            ::utimensat(AT_FDCWD, name.constData(), old, 0);
        }
    }
    Semaphore lock;
    ClipIndex index(lock, [newFolder] { return newFolder; });
    TimedIndex timed(index);
    ClipStorageServices services;
    services.index = &timed;
    services.clipPauseMs = 0;
    services.freeBytes = [](const QString&) { return std::optional<uint64_t>(); };
    services.log = [](const QString&, int) {};
    CClipStorage storage(std::move(services),
        {newFolder, work.path() + QStringLiteral("/Storage"), true}, CClipStorage::Threads::None);
    const auto begin = bench::Clock::now();
    storage.RunStoragePass(OleDateNow(), ClipStorageSettings {});
    const double passMs = Seconds(begin) * 1000.0;
    std::printf("store decisions over %d clips: index lock held at most %.1f ms per walk "
                "(%zu stores queued; whole pass %.0f ms)\n",
        kIndexClips, timed.longestMs, storage.FileCommands().size(), passMs);
    return storage.FileCommands().size() == size_t(kIndexClips);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool ok = StoreThroughput() && IndexLockHold();
    return ok ? 0 : 1;
}
