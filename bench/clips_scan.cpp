// The clips pane's folder scan with 10,000 sparse clip files in its folder,
// against a bare loop over the same folder in the same run: readdir, then one
// statx and one getxattr per file.
// - the first scan (every entry new): at most 2x the bare loop;
// - a rescan that finds nothing changed: at most 1x;
// - a refresh of 40 painted entries (their attributes and status; their
//   thumbnails fail at once, as sparse files hold no picture).

#include "BenchSupport.h"

#include "platform/paths/ClipAttributes.h"
#include "recording/ClipFolderScan.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace zk;

namespace {

const int kClips = zk::bench::Scaled(10000, 1000);
const int kRounds = zk::bench::Scaled(7, 1);
constexpr int kPainted = 40;

bool MakeClips(const QString& folder)
{
    for (int i = 0; i < kClips; ++i) {
        const QByteArray path = QFile::encodeName(
            folder + QStringLiteral("/cam%1 %2.zkd").arg(i % 8).arg(i, 5, 10, QChar(u'0')));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::ftruncate(fd, off_t(64) << 20) != 0)
            return false;
        ::close(fd);
    }
    return true;
}

// readdir + statx + getxattr of every entry.
size_t BareLoop(const QByteArray& folder)
{
    size_t files = 0;
    DIR* dir = ::opendir(folder.constData());
    if (!dir)
        return 0;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] == '.')
            continue;
        struct statx st { };
        if (::statx(
                dirfd(dir), item->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st)
            != 0)
            continue;
        const QByteArray path = folder + '/' + item->d_name;
        uint8_t word[4];
        (void)::getxattr(path.constData(), kClipAttributesXattr, word, sizeof word);
        ++files;
    }
    ::closedir(dir);
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    const QString folder = root.filePath(QStringLiteral("New"));
    QDir().mkpath(folder);
    QDir().mkpath(root.filePath(QStringLiteral("Storage")));
    if (!MakeClips(folder)) {
        std::fprintf(stderr, "cannot make the clips\n");
        return 1;
    }
    const QByteArray encoded = QFile::encodeName(folder);
    BareLoop(encoded); // warms the caches

    RecursiveMutex mutex;
    const ClipStorageFolders folders {folder, root.filePath(QStringLiteral("Storage")), false};
    const double bare = bench::MedianNs(kRounds, [&] { BareLoop(encoded); });
    const double first = bench::MedianNs(kRounds, [&] {
        CClipFolderScan scan(mutex, {}, folders);
        scan.Begin();
        scan.Rescan();
    });
    CClipFolderScan scan(mutex, {}, folders);
    scan.Begin();
    scan.Rescan();
    size_t listed;
    {
        std::lock_guard lock(mutex);
        listed = scan.entries.size();
        for (int i = 0; i < kPainted && i < int(listed); ++i)
            scan.entries[size_t(i)]->painted = true;
    }
    const double again = bench::MedianNs(kRounds, [&] { scan.Rescan(); });
    scan.Refresh(); // the first refresh tries the thumbnails once
    const double refresh = bench::MedianNs(kRounds, [&] { scan.Refresh(); });

    std::printf("clips listed: %zu of %d\n", listed, kClips);
    std::printf("bare readdir+statx+getxattr: %.2f ms\n", bare / 1e6);
    std::printf(
        "first scan:   %.2f ms = %.2fx the bare loop (limit 2x)\n", first / 1e6, first / bare);
    std::printf("rescan, nothing changed: %.2f ms = %.2fx the bare loop (limit 1x)\n", again / 1e6,
        again / bare);
    std::printf("refresh of %d painted entries: %.3f ms\n", kPainted, refresh / 1e6);
    if (listed != size_t(kClips))
        return 1;
    return zk::bench::TargetsMet(first <= 2 * bare && again <= bare);
}
