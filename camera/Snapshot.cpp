/*
 * Decides when snapshots are due and writes them as JPEG files. The timing functions are pure
 * arithmetic on times the caller passes in, so the caller keeps the grid point and the last motion
 * time. WriteSnapshotFile encodes first, writes a temporary file, links it to a free name, and
 * then sets attributes, queues the backup and announces the clip, in that order.
 * ReadSnapshotTarget and ReadSnapshotQuality supply the settings from the registry store.
 */
#include "camera/Snapshot.h"

#include "app/ClipsPaneAccess.h"
#include "app/DirectoryPath.h"
#include "app/ExpandMacros.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "camera/ClipRecorder.h"
#include "platform/paths/ClipAttributes.h"
#include "platform/paths/Paths.h"
#include "recording/MovieFile.h"
#include "res/strings/StringTable.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

// "c:\ZorvKelm\New"
constexpr unsigned kIdsClipsFolder = 58643;

// A temporary file in a folder, removed unless it was linked and let go.
class TempFile {
public:
    explicit TempFile(const QString& folder)
    {
        // The temporary file lies in the target folder because a hard link cannot cross file
        // systems.
        m_name = QFile::encodeName(folder + QStringLiteral("/.snapshot-XXXXXX"));
        // mkostemp replaces the X characters in m_name itself, so Name() gives the real name
        // afterwards.
        m_fd = ::mkostemp(m_name.data(), O_CLOEXEC);
        m_created = m_fd >= 0;
    }
    ~TempFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // This also runs after a successful link. The link gave the file a second name, so
        // removing this one leaves the snapshot in place.
        if (m_created)
            ::unlink(m_name.constData());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    bool Open() const { return m_fd >= 0; }
    // The whole buffer, then the descriptor closed; false on any short write.
    bool WriteAndClose(const std::vector<uint8_t>& data)
    {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(m_fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero counts as a failure too; retrying it could loop forever.
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        // The clip writer's mode: the owner writes, others of the data
        // root's group may read.
        ::fchmod(m_fd, 0644);
        // The member is cleared before closing so that the destructor does not close the same
        // number again, which by then may belong to another file. The result of close counts
        // because some write errors are first reported there.
        const int fd = m_fd;
        m_fd = -1;
        return ::close(fd) == 0;
    }
    const QByteArray& Name() const { return m_name; }

private:
    QByteArray m_name;
    int m_fd = -1;
    bool m_created = false;
};

// Links `temp` to the first free name of `base`; the name, or nothing.
std::optional<QString> LinkToFreeName(const QByteArray& temp, const QString& base)
{
    for (int n = 1; n <= kMaxClipNameSuffix; ++n) {
        const QString path = NumberedClipPath(base, n, QStringLiteral(".jpg"));
        // link fails when the name exists, so testing and claiming a name are one step and two
        // writers cannot both get it.
        if (::link(temp.constData(), QFile::encodeName(path).constData()) == 0)
            return path;
        // Another error, such as a missing permission, would recur with the next number, so the
        // search stops.
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

uint64_t PeriodicSnapshotIntervalMs(uint32_t snapMin)
{
    // A setting of 5 gives 30000 ms. Widening before the multiplication keeps large settings from
    // overflowing 32 bits.
    return uint64_t(std::max<uint32_t>(snapMin, 1)) * 6000;
}

uint64_t MotionSnapshotIntervalMs(uint32_t snapSec)
{
    return uint64_t(std::max<uint32_t>(snapSec, 1)) * 100;
}

bool PeriodicSnapshotDue(uint64_t nowMs, uint64_t gridMs, uint32_t snapMin)
{
    // The first test guards the unsigned subtraction, which would wrap to a huge value if the
    // clock were behind the grid point.
    return nowMs >= gridMs && nowMs - gridMs >= PeriodicSnapshotIntervalMs(snapMin);
}

bool MotionSnapshotDue(uint64_t nowMs, int64_t lastMotionMs, uint32_t snapSec, bool triggered)
{
    // Signed arithmetic allows a negative last time: with now 600, last -500 and a setting of 10,
    // 1100 >= 1000 holds and the snapshot is due.
    return triggered && int64_t(nowMs) - lastMotionMs >= int64_t(MotionSnapshotIntervalMs(snapSec));
}

uint64_t NextSnapshotGridMs(uint64_t nowMs, uint64_t gridMs, uint32_t snapMin)
{
    const uint64_t interval = PeriodicSnapshotIntervalMs(snapMin);
    if (nowMs < gridMs)
        return gridMs;
    // The division drops the part interval. With grid 1000, interval 30000 and now 95000, three
    // intervals fit and the result is 91000, so the next snapshot is due at 121000.
    return gridMs + (nowMs - gridMs) / interval * interval;
}

std::optional<QString> WriteSnapshotFile(zk::JpegEncoder& encoder, const SnapshotFrame& frame,
    const SnapshotTarget& target, ClipWriterPeers& peers,
    const std::function<void(const QString& path)>& beforeIndex)
{
    const ClipPath base = ClipBasePath(target.folder, target.expandedName);
    if (base.error != 0)
        return std::nullopt;
    const QString folder = QFileInfo(base.path).path();
    // The result is not looked at here; if the folder is still absent, opening the temporary file
    // fails below.
    CreateDirectoryPath(folder + u'/');

    std::vector<uint8_t> jpeg;
    const QSize size
        = target.displaySize.isEmpty() ? QSize(frame.width, frame.height) : target.displaySize;
    if (!encoder.Encode(frame.pixels, frame.width, frame.height, size.width(), size.height(),
            target.quality, jpeg)) {
        return std::nullopt;
    }
    // Encoding came first, so a failed encode never touches the disk. From here on the destructor
    // removes the temporary name on every return.
    TempFile temp(folder);
    if (!temp.Open() || !temp.WriteAndClose(jpeg))
        return std::nullopt;
    const std::optional<QString> path = LinkToFreeName(temp.Name(), base.path);
    if (!path)
        return std::nullopt;

    // Both flags give 0x21. With neither, the explicit normal attribute is passed instead of 0.
    uint32_t attributes = 0;
    if (target.protect)
        attributes |= zk::FILE_ATTRIBUTE_READONLY;
    if (target.archive)
        attributes |= zk::FILE_ATTRIBUTE_ARCHIVE;
    zk::SetClipAttributes(*path, attributes ? attributes : zk::FILE_ATTRIBUTE_NORMAL);
    if (target.archive) {
        // Without a clips pane the backup is not queued, yet the snapshot still counts as written.
        if (IClipsPane* pane = peers.ClipsPane())
            pane->QueueFtpBackup(*path);
    }
    if (beforeIndex)
        beforeIndex(*path);
    peers.AddClip(*path);
    return path;
}

SnapshotTarget ReadSnapshotTarget(const QString& keyPath, const QString& fileTemplate,
    QSize displaySize, int quality, int64_t epochSeconds)
{
    const QString root = CameraAppRoot();
    const QString clips = keyPath + QStringLiteral("\\Clips");
    SnapshotTarget t;
    t.folder = zk::MapWindowsPath(GetRegString(
        root, QStringLiteral("clips"), QStringLiteral("path"), zk::LoadString(kIdsClipsFolder)));
    t.expandedName = fileTemplate;
    ExpandMacros(t.expandedName, epochSeconds);
    t.displaySize = displaySize;
    t.quality = quality;
    // The folder is shared by all cameras, while these two flags come from the camera's own Clips
    // key; an absent value reads as off.
    t.protect = GetRegDword(root, clips, QStringLiteral("protect"), 0, KeyOpen::ExistingOnly) != 0;
    t.archive = GetRegDword(root, clips, QStringLiteral("archive"), 0, KeyOpen::ExistingOnly) != 0;
    return t;
}

int ReadSnapshotQuality(const QString& keyPath)
{
    return int(GetRegDword(CameraAppRoot(), keyPath + QStringLiteral("\\Clips"),
        QStringLiteral("snapquality"), 50, KeyOpen::ExistingOnly));
}
