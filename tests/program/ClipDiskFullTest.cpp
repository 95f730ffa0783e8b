// The real program recording two cameras continuously onto a small clip
// volume of its own (a tmpfs the test mounts; root only): the volume fills,
// the program pauses the recording and says so, finishes its open clips,
// frees space at once by its free-space rule (deleting clips, each named in
// the log) and records on by itself into new clips, again and again. Files on
// the volume outside the clip folders stay as they are.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

namespace zk::test::clip_disk_full_cases {
namespace {

constexpr int kVolumeMb = 12;
constexpr int kRate = 20;

// The tmpfs mounted on `folder`, lazily unmounted however the test ends.
class SmallVolume {
public:
    explicit SmallVolume(const QString& folder)
        : m_folder(folder)
    {
        QDir().mkpath(folder);
        QProcess mount;
        mount.start(QStandardPaths::findExecutable(QStringLiteral("mount")),
            {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                QStringLiteral("size=%1m,mode=0700").arg(kVolumeMb), QStringLiteral("zk-clips"),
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

class ProgramClipDiskFullIntegration : public ProgramFixture { };

TEST_F(ProgramClipDiskFullIntegration, RecordingPausesFreesSpaceAndResumesByItself)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting the small clip volume (tmpfs) needs root";
    const QString volume = m_root.file(QStringLiteral("ClipVolume"));
    SmallVolume mount(volume);
    if (!mount.Mounted())
        GTEST_SKIP() << "mount -t tmpfs failed: " << mount.Error().toStdString();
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
    for (const QString name : {QStringLiteral("yard"), QStringLiteral("gate")}) {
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
    // each deletion is named with the space found.
    EXPECT_TRUE(log.contains(QStringLiteral("MB free, 1024 MB needed): deleting %1/").arg(storage)))
        << log.toStdString();
    // The clips the program ended at its close are whole.
    const QMap<QString, qint64> left = ClipsUnder(newFolder);
    EXPECT_FALSE(left.isEmpty());
    for (auto it = left.begin(); it != left.end(); ++it)
        EXPECT_TRUE(FinishedAvi(it.key())) << it.key().toStdString();
    EXPECT_EQ(QFileInfo(other).size(), 1 << 20);
    EXPECT_EQ(QFileInfo(note).size(), 4096);
}

} // namespace
} // namespace zk::test::clip_disk_full_cases
