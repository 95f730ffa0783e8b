// The real program run headless by the benchmarks, as a user sets it up: a
// data root of its own, Motion JPEG cameras served by the multipart camera
// peer of the tests (tests/peers/mjpeg_http_server.py) and stored as the
// camera dialogs store them, continuous recording into zkd clips, and the
// pictures each peer logged as sent.
#pragma once

#include "app/RegistryHelpers.h"
#include "bench/BenchSupport.h"
#include "platform/registry/Registry.h"
#include "recording/ZkdFormat.h"
#include "recording/ZkdReader.h"
#include "recording/ZkdSource.h"
#include "tests/support/TestPaths.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace zk::bench {

// Seconds on the clock the camera peers log with (Python's time.monotonic).
inline double Monotonic()
{
    return ClockCpuSeconds(CLOCK_MONOTONIC);
}

// Makes `root` the data root of the program runs to come and of this
// process's store writes.
inline void UseDataRoot(const QString& root)
{
    ::setenv("ZORVKELM_HOME", QFile::encodeName(root).constData(), 1);
    RegUseStore(root + QStringLiteral("/registry.db"));
}

struct MjpegPeerOptions {
    uint16_t port = 0;
    QSize size {1280, 720};
    int rate = 15;
    // Pictures encoded once at the start and sent over and over.
    int frames = 30;
    // The "number time" line of each picture sent (none when empty).
    QString sentLog;
    // Where the peer writes its pictures, one after the other (none when empty).
    QString save;
};

// Starts a counter-pattern camera peer on 127.0.0.1:port; it listens a moment
// later (WaitForListener).
inline std::unique_ptr<QProcess> StartMjpegPeer(const MjpegPeerOptions& o)
{
    QStringList args {zk::test::SourcePath(QStringLiteral("tests/peers/mjpeg_http_server.py")),
        QStringLiteral("--port"), QString::number(o.port), QStringLiteral("--size"),
        QStringLiteral("%1x%2").arg(o.size.width()).arg(o.size.height()), QStringLiteral("--rate"),
        QString::number(o.rate), QStringLiteral("--pattern"), QStringLiteral("counter"),
        QStringLiteral("--frames"), QString::number(o.frames)};
    if (!o.sentLog.isEmpty())
        args << QStringLiteral("--sent-log") << o.sentLog;
    if (!o.save.isEmpty())
        args << QStringLiteral("--save") << o.save;
    auto peer = std::make_unique<QProcess>();
    peer->setStandardOutputFile(QProcess::nullDevice());
    peer->start(zk::test::PeerPython(), args);
    return peer;
}

// The network camera `name` at the peer on `port`, `rate` pictures a second
// at the peer's picture size.
inline void StoreMjpegCamera(const QString& name, uint16_t port, int rate, QSize size)
{
    const QString key = QStringLiteral("Cameras\\") + name;
    SetRegDword(kRegistryRoot, key, QStringLiteral("type"), 4);
    SetRegString(kRegistryRoot, key, name, QStringLiteral("shortname"));
    SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_port"), port);
    SetRegString(kRegistryRoot, key, QStringLiteral("/video.mjpg"), QStringLiteral("ip_path"));
    SetRegDword(kRegistryRoot, key, QStringLiteral("ip_device"), 8);
    SetRegDword(kRegistryRoot, key, QStringLiteral("interval"), zk::DWORD(10000000 / rate));
    SetRegDword(kRegistryRoot, key, QStringLiteral("xres"), zk::DWORD(size.width()));
    SetRegDword(kRegistryRoot, key, QStringLiteral("yres"), zk::DWORD(size.height()));
}

// Camera `name` records continuously into zkd clips (in "New" under the data
// root, named "<name>.<time>.zkd"), and the program goes live at its start.
inline void StoreContinuousRecording(const QString& name)
{
    const QString clips = QStringLiteral("Cameras\\") + name + QStringLiteral("\\Clips");
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 1);
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
}

// Starts the program at `path` headless (no display, no forced mode) in the
// data root UseDataRoot chose, its error output into `errorFile`.
inline bool StartHeadless(QProcess& program, const QString& path, const QString& errorFile)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "ZORVKELM_SERVICE", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(env);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(errorFile);
    program.start(path, {});
    return program.waitForStarted(10000);
}

struct SentPicture {
    int number;
    double time; // Monotonic()
};

// The lines of two numbers of a peer's log, in order.
inline std::vector<std::pair<double, double>> ReadNumberPairs(const QString& path)
{
    std::vector<std::pair<double, double>> pairs;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return pairs;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            pairs.emplace_back(fields[0].toDouble(), fields[1].toDouble());
    }
    return pairs;
}

// A peer's sent log: running number and time per line.
inline std::vector<SentPicture> ReadSentLog(const QString& path)
{
    std::vector<SentPicture> sent;
    for (const auto& [number, time] : ReadNumberPairs(path))
        sent.push_back({int(number), time});
    return sent;
}

// What the program's own clip reader finds in a zkd clip: the picture size
// and the time of each video record (clip milliseconds), every record read in
// turn; `whole` is false when the reader refused the clip or had to
// resynchronise before its end.
struct ClipRecords {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> videoTimes;
    bool whole = false;
};

inline ClipRecords ReadClipRecords(const QString& path)
{
    ClipRecords out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QByteArray bytes = file.readAll();
    const std::span<const uint8_t> data(
        reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size()));
    const zkd::ZkdParseResult parsed = zkd::ParseZkdClip(data, int64_t(data.size()));
    if (!parsed.clip)
        return out;
    out.width = parsed.clip->Width();
    out.height = parsed.clip->AbsHeight();
    zkd::ZkdMemorySource source(data);
    zkd::ZkdRecordIterator it(*parsed.clip, source, parsed.clip->firstRecord);
    zkd::ZkdRecord record;
    zkd::ZkdRecordIterator::Step step;
    while ((step = it.Next(record)) == zkd::ZkdRecordIterator::Step::Record) {
        if (zkd::IsStreamVideo(record.header.flags))
            out.videoTimes.push_back(record.header.time);
    }
    out.whole = step == zkd::ZkdRecordIterator::Step::End && it.Position() == int64_t(data.size());
    return out;
}

// The zkd clips camera `name` recorded in the data root, oldest first.
inline QStringList CameraClips(const QString& root, const QString& name)
{
    const QDir folder(root + QStringLiteral("/New"));
    QStringList paths;
    for (const QString& clip : folder.entryList(
             {name + QStringLiteral(".*.zkd")}, QDir::Files, QDir::Time | QDir::Reversed))
        paths << folder.filePath(clip);
    return paths;
}

} // namespace zk::bench
