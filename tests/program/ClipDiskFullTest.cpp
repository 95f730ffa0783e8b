// The real program recording continuously onto a small clip volume of its
// own (a tmpfs the test mounts; root only): the volume fills, the program
// pauses the recording and says so, finishes its open clips, frees space at
// once by its free-space rule (deleting clips, each named in the log) and
// records on by itself into new clips, again and again. Files on the volume
// outside the clip folders stay as they are. It frees a tenth of the volume,
// the oldest clips first: the newest stay.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace zk::test::clip_disk_full_cases {
namespace {

constexpr int kRate = 20;

// The tmpfs of `megabytes` mounted on `folder`, lazily unmounted however the
// test ends.
class SmallVolume {
public:
    SmallVolume(const QString& folder, int megabytes)
        : m_folder(folder)
    {
        QDir().mkpath(folder);
        QProcess mount;
        mount.start(QStandardPaths::findExecutable(QStringLiteral("mount")),
            {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                QStringLiteral("size=%1m,mode=0700").arg(megabytes), QStringLiteral("zk-clips"),
                folder});
        if (!mount.waitForFinished(20000) || mount.exitStatus() != QProcess::NormalExit
            || mount.exitCode() != 0)
            m_error
                = QString::fromUtf8(mount.readAllStandardError()).trimmed() + mount.errorString();
        else
            m_mounted = true;
    }
    ~SmallVolume()
    {
        if (m_mounted)
            QProcess::execute(QStandardPaths::findExecutable(QStringLiteral("umount")),
                {QStringLiteral("-l"), m_folder});
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool Mounted() const { return m_mounted; }
    const QString& Error() const { return m_error; }

private:
    QString m_folder;
    bool m_mounted = false;
    QString m_error;
};

// Each clip file under `folder` with its size.
QMap<QString, qint64> ClipsUnder(const QString& folder)
{
    QMap<QString, qint64> clips;
    QDirIterator it(folder, {QStringLiteral("*.avi")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        clips.insert(path, QFileInfo(path).size());
    }
    return clips;
}

// The clips with their sizes, for a failure's message.
std::string Listing(const QMap<QString, qint64>& clips)
{
    QString text;
    for (auto it = clips.begin(); it != clips.end(); ++it)
        text += QStringLiteral("%1 %2\n").arg(it.key()).arg(it.value());
    return text.toStdString();
}

// A finished AVI clip: its RIFF size was written at the close and spans the
// whole file.
bool FinishedAvi(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray head = file.read(12);
    if (head.size() < 12 || !head.startsWith("RIFF") || head.mid(8, 4) != "AVI ")
        return false;
    const auto* b = reinterpret_cast<const uchar*>(head.constData());
    const quint32 riff
        = quint32(b[4]) | quint32(b[5]) << 8 | quint32(b[6]) << 16 | quint32(b[7]) << 24;
    return qint64(riff) + 8 == file.size();
}

// The clips the log says the storage manager removed, each with the rule
// named.
QMap<QString, QString> RemovedClips(const QString& log)
{
    QMap<QString, QString> removed;
    static const QRegularExpression line(
        QStringLiteral("(?:Deleting|Recycling) (\\S+) by the (\\S+) rule: "));
    for (auto it = line.globalMatch(log); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        removed.insert(m.captured(1), m.captured(2));
    }
    return removed;
}

class ProgramClipDiskFullIntegration : public ProgramFixture {
protected:
    // Mounts the volume, or says why the case is skipped.
    std::unique_ptr<SmallVolume> Mount(int megabytes, std::string& skip)
    {
        if (::geteuid() != 0) {
            skip = "mounting the small clip volume (tmpfs) needs root";
            return nullptr;
        }
        auto volume
            = std::make_unique<SmallVolume>(m_root.file(QStringLiteral("ClipVolume")), megabytes);
        if (!volume->Mounted())
            skip = "mount -t tmpfs failed: " + volume->Error().toStdString();
        return volume;
    }
};

TEST_F(ProgramClipDiskFullIntegration, RecordingPausesFreesSpaceAndResumesByItself)
{
    std::string skip;
    const std::unique_ptr<SmallVolume> mount = Mount(12, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const QString volume = m_root.file(QStringLiteral("ClipVolume"));
    const QString newFolder = volume + QStringLiteral("/New");
    const QString storage = volume + QStringLiteral("/Storage");
    // A file of someone else's beside the clip folders, and a note in New.
    const QString other = volume + QStringLiteral("/other.bin");
    const QString note = newFolder + QStringLiteral("/note.txt");
    QDir().mkpath(newFolder);
    for (const auto& [path, bytes] : {std::pair {other, 1 << 20}, std::pair {note, 4096}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
    }

    SetRegString(kRegistryRoot, QStringLiteral("clips"), newFolder, QStringLiteral("path"));
    SetRegString(kRegistryRoot, QStringLiteral("clips"), storage, QStringLiteral("archive"));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    // Two cameras of noisy grey pictures into AVI clips of Motion JPEG at
    // the best quality: together they fill the volume in about 15 s.
    for (const QString& name : {QStringLiteral("yard"), QStringLiteral("gate")}) {
        MjpegCameraOptions options;
        options.size = QSize(640, 480);
        options.pattern = QStringLiteral("still");
        options.rate = kRate;
        PeerProcess* camera = StartMjpegCamera(options);
        ASSERT_TRUE(camera);
        AddNetworkCamera(name, camera->port(), kRate);
        RecordContinuously(name);
        const QString clips = QStringLiteral("Cameras\\") + name + QStringLiteral("\\Clips");
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), 0);
        SetRegString(kRegistryRoot, clips, QStringLiteral("MJPG"), QStringLiteral("vcodec"));
        SetRegDword(kRegistryRoot, clips, QStringLiteral("moviequality"), 100);
    }
    Start();

    // The first fill: the recording pauses with the free space it found.
    ASSERT_TRUE(
        WaitUntil([&] { return LogText().contains(QStringLiteral("Recording paused: ")); }, 45000))
        << Listing(ClipsUnder(volume)) << "log:\n"
        << LogText().toStdString();
    const QMap<QString, qint64> atPause = ClipsUnder(volume);
    // The storage manager frees space at once, and the recording resumes by
    // itself into new clips that grow.
    const auto resumed = [&] {
        const QString log = LogText();
        return log.contains(QStringLiteral("Freeing space at once: "))
            && log.contains(QStringLiteral("Recording resumed: "));
    };
    EXPECT_TRUE(WaitUntil(resumed, 20000)) << LogText().toStdString();
    QMap<QString, qint64> fresh;
    const auto freshClipsGrow = [&] {
        QMap<QString, qint64> now = ClipsUnder(newFolder);
        for (auto it = now.begin(); it != now.end(); ++it) {
            if (!atPause.contains(it.key()) && fresh.contains(it.key())
                && it.value() > fresh.value(it.key()))
                return true;
        }
        fresh = std::move(now);
        return false;
    };
    EXPECT_TRUE(WaitUntil(freshClipsGrow, 20000));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    const QString log = LogText();
    EXPECT_TRUE(log.contains(QStringLiteral("KB free in %1, 1024 KB needed").arg(newFolder)))
        << log.toStdString();
    // Deleted by the free-space rule although young and in small folders:
    // each deletion is named with its rule, the space found and the target
    // (a tenth of the volume).
    const QMap<QString, QString> removed = RemovedClips(log);
    EXPECT_FALSE(removed.isEmpty()) << log.toStdString();
    for (auto it = removed.begin(); it != removed.end(); ++it) {
        EXPECT_TRUE(it.key().startsWith(storage + u'/')) << it.key().toStdString();
        EXPECT_EQ(it.value(), QStringLiteral("free-space")) << it.key().toStdString();
    }
    EXPECT_TRUE(log.contains(QStringLiteral(" free on its volume, the target is 1.2 MB")))
        << log.toStdString();
    // The clips the program ended at its close are whole.
    const QMap<QString, qint64> left = ClipsUnder(newFolder);
    EXPECT_FALSE(left.isEmpty());
    for (auto it = left.begin(); it != left.end(); ++it)
        EXPECT_TRUE(FinishedAvi(it.key())) << it.key().toStdString();
    EXPECT_EQ(QFileInfo(other).size(), 1 << 20);
    EXPECT_EQ(QFileInfo(note).size(), 4096);
}

// A case of its own: it may take most of a test's time on a busy machine.
class ProgramClipSmallVolumeIntegration : public ProgramClipDiskFullIntegration { };

// Clips from one to two hours before on a 64 MB volume, 56 MB of it, and a
// camera added with the settings command recording continuously into 10 s
// clips: the first pass keeps every clip (more than a tenth of the volume is
// free). Once the first recorded clip is closed, another program's file
// leaves 2 MB free: the recording fills them and pauses, the oldest clips
// alone go, by the free-space rule, until a tenth is free, and the recording
// goes on. The newer earlier clips, every recorded clip and the other file
// stay.
TEST_F(ProgramClipSmallVolumeIntegration, SmallVolumeRecyclesTheOldestClipsAndKeepsTheNewest)
{
    std::string skip;
    const std::unique_ptr<SmallVolume> mount = Mount(64, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const QString volume = m_root.file(QStringLiteral("ClipVolume"));
    const QString newFolder = volume + QStringLiteral("/New");
    const QString storage = volume + QStringLiteral("/Storage");
    constexpr int kEarlier = 8;
    const auto earlier = [&](int i) { return QStringLiteral("yard/earlier-%1.zkd").arg(i); };
    for (int i = 0; i < kEarlier; ++i) {
        const QString path = newFolder + u'/' + earlier(i);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(7 << 20, char('a' + i))), 7 << 20);
        file.close();
        const timespec mtime {time(nullptr) - 7200 + i * 450, 0};
        const timespec times[2] = {mtime, mtime};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }

    MjpegCameraOptions options;
    options.size = QSize(1280, 720);
    options.pattern = QStringLiteral("still");
    options.rate = kRate;
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    const QString clips = QStringLiteral("Cameras\\yard\\Clips");
    for (const QStringList& args : {
             QStringList {QStringLiteral("camera"), QStringLiteral("add"), QStringLiteral("yard"),
                 QStringLiteral("--url"),
                 QStringLiteral("http://127.0.0.1:%1/video.mjpg").arg(camera->port())},
             QStringList {QStringLiteral("set"), QStringLiteral("clips"), QStringLiteral("path"),
                 QStringLiteral("--sz"), newFolder},
             QStringList {QStringLiteral("set"), QStringLiteral("clips"), QStringLiteral("archive"),
                 QStringLiteral("--sz"), storage},
             QStringList {QStringLiteral("set"), QStringLiteral("Options"),
                 QStringLiteral("LogEnable"), QStringLiteral("--dword"), QStringLiteral("1")},
             QStringList {QStringLiteral("set"), QStringLiteral("Options"),
                 QStringLiteral("gogreen"), QStringLiteral("--dword"), QStringLiteral("0")},
             QStringList {QStringLiteral("set"), clips, QStringLiteral("movietype"),
                 QStringLiteral("--dword"), QStringLiteral("1")},
             QStringList {QStringLiteral("set"), clips, QStringLiteral("moviegroup"),
                 QStringLiteral("--dword"), QStringLiteral("1")},
             QStringList {QStringLiteral("set"), clips, QStringLiteral("breaktime"),
                 QStringLiteral("--dword"), QStringLiteral("10")},
             // AVI clips of Motion JPEG at the best quality.
             QStringList {QStringLiteral("set"), clips, QStringLiteral("movieformat"),
                 QStringLiteral("--dword"), QStringLiteral("0")},
             QStringList {QStringLiteral("set"), clips, QStringLiteral("vcodec"),
                 QStringLiteral("--sz"), QStringLiteral("MJPG")},
             QStringList {QStringLiteral("set"), clips, QStringLiteral("moviequality"),
                 QStringLiteral("--dword"), QStringLiteral("100")},
         }) {
        const CommandRun run = Zkconfig(args);
        ASSERT_EQ(run.exitCode, 0)
            << args.join(u' ').toStdString() << ": " << run.errors.toStdString();
    }
    Start();

    // The first pass (a second after the start) is long done when the first
    // 10 s clip is closed and the next one open.
    ASSERT_TRUE(WaitUntil([&] { return ClipsUnder(newFolder).size() >= 2; }, 60000))
        << LogText().toStdString();
    struct statvfs vfs { };
    ASSERT_EQ(::statvfs(QFile::encodeName(volume).constData(), &vfs), 0);
    const qint64 otherBytes = qint64(vfs.f_bavail * vfs.f_frsize) - (qint64(2) << 20);
    ASSERT_GT(otherBytes, 0);
    const QString other = volume + QStringLiteral("/other.bin");
    {
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(QByteArray(otherBytes, 'x')), otherBytes);
    }
    ASSERT_TRUE(
        WaitUntil([&] { return LogText().contains(QStringLiteral("Recording paused: ")); }, 60000))
        << Listing(ClipsUnder(volume)) << "log:\n"
        << LogText().toStdString();
    const auto resumed = [&] {
        const QString log = LogText();
        return log.indexOf(QStringLiteral("Recording resumed: "))
            > log.indexOf(QStringLiteral("Recording paused: "));
    };
    EXPECT_TRUE(WaitUntil(resumed, 30000)) << LogText().toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    const QString log = LogText();
    // Nothing went before the volume filled; then the oldest earlier clips,
    // each by the free-space rule towards a tenth of the volume.
    const QMap<QString, QString> removed = RemovedClips(log);
    ASSERT_FALSE(removed.isEmpty()) << log.toStdString();
    EXPECT_GT(log.indexOf(QStringLiteral(" by the free-space rule: ")),
        log.indexOf(QStringLiteral("Recording paused: ")));
    EXPECT_TRUE(log.contains(QStringLiteral(" free on its volume, the target is 6.4 MB")))
        << log.toStdString();
    int gone = 0;
    while (gone < kEarlier && removed.contains(storage + u'/' + earlier(gone)))
        ++gone;
    EXPECT_EQ(gone, removed.size()) << log.toStdString();
    EXPECT_LT(gone, kEarlier / 2);
    for (auto it = removed.begin(); it != removed.end(); ++it)
        EXPECT_EQ(it.value(), QStringLiteral("free-space")) << it.key().toStdString();
    for (int i = 0; i < kEarlier; ++i) {
        const bool there = QFileInfo::exists(newFolder + u'/' + earlier(i))
            || QFileInfo::exists(storage + u'/' + earlier(i));
        EXPECT_EQ(there, i >= gone) << earlier(i).toStdString();
    }
    // Every clip the program recorded is there and whole.
    const QMap<QString, qint64> recorded = ClipsUnder(volume);
    EXPECT_GE(recorded.size(), 3);
    for (auto it = recorded.begin(); it != recorded.end(); ++it)
        EXPECT_TRUE(FinishedAvi(it.key())) << it.key().toStdString();
    EXPECT_EQ(QFileInfo(other).size(), otherBytes);
}

} // namespace
} // namespace zk::test::clip_disk_full_cases
