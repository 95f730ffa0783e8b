// Recording through camera drops and stalls: the real program headless in a
// data root of its own with 16 Motion JPEG cameras (320 x 240, 10 fps;
// pictures encoded once by ffmpeg and sent over and over by the multipart
// camera peers of the tests), every camera recording continuously into zkd
// clips, for 10 minutes. Half the cameras are dropped: once a minute each
// one's peer is killed and, 2 s later, started again on the same port; the
// cameras take their turns spread over the minute. The other half stall:
// their peer (faulty_mjpeg_camera.py) stops sending 55 s into each
// connection and holds it open until the program closes it, so a stall
// comes about once a minute. Reports for each camera the seconds its clips
// hold (the video records the program's own clip reader finds, one frame
// interval each) against the wall time from the first picture its peer sent
// to the program's end, less its outages: a dropped peer's time away (from
// the kill until it listened again), a stalled connection's time held open
// silent (until the program gave it up); target >= 95 % for every camera,
// with the minimum and the median. For the stalling cameras also the share
// of the whole wall time, where the stalls count as lost. Where the time
// went: the pictures the peers sent in the same time (what the
// reconnections lost), how long the program took to have pictures again
// once a peer listened or a stalled connection was given up, how long a
// stalled connection was held, and the clips' gaps.
//
//   camera_drops [--cameras N] [--stalling N] [--seconds S] [--period S]
//                [--down S] [--rate FPS] [--size WxH] [--keep] [--program PATH]
//
// --keep leaves the data root (clips, the program's log, the peers' sent
// logs) in place and prints its path.
#include "app/RegistryHelpers.h"
#include "bench/BenchProgram.h"
#include "bench/BenchSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

using zk::bench::Monotonic;

struct Options {
    int cameras = zk::bench::Scaled(16, 4);
    int stalling = -1; // cameras that stall in place of being dropped; -1: half
    int seconds = zk::bench::Scaled(600, 40);
    double period = zk::bench::Scaled(60.0, 36.0); // between two drops of a camera
    double down = 2; // seconds a peer stays killed
    int rate = 10;
    int width = 320;
    int height = 240;
    int frames = 30; // pictures each peer sends over and over
    bool keep = false;
    QString program;
};

Options ParseOptions(const QStringList& args)
{
    Options o;
    o.program = QCoreApplication::applicationDirPath() + QStringLiteral("/../ZorvKelm");
    for (int i = 1; i < args.size(); ++i) {
        const QString& name = args[i];
        if (name == u"--keep") {
            o.keep = true;
            continue;
        }
        if (i + 1 >= args.size())
            break;
        const QString& value = args[++i];
        if (name == u"--cameras")
            o.cameras = value.toInt();
        else if (name == u"--stalling")
            o.stalling = value.toInt();
        else if (name == u"--seconds")
            o.seconds = value.toInt();
        else if (name == u"--period")
            o.period = value.toDouble();
        else if (name == u"--down")
            o.down = value.toDouble();
        else if (name == u"--rate")
            o.rate = value.toInt();
        else if (name == u"--program")
            o.program = value;
        else if (name == u"--size") {
            o.width = value.section(u'x', 0, 0).toInt();
            o.height = value.section(u'x', 1, 1).toInt();
        }
    }
    if (o.stalling < 0)
        o.stalling = o.cameras / 2;
    return o;
}

struct Outage {
    double killed = 0;
    double listening = 0; // the new peer accepts again
};

// One camera and its peer, killed and started again on a schedule.
struct Camera {
    enum class State { Up, Down, Starting };

    QString name;
    bool stalls = false; // stalls with its connection held, never dropped
    uint16_t port = 0;
    std::unique_ptr<QProcess> peer;
    int incarnations = 0; // peers started so far; each has a sent log of its own
    State state = State::Up;
    double nextDrop = 0;
    std::vector<Outage> outages;
};

QString SentLog(const QString& root, const Camera& camera, int incarnation)
{
    return root + QStringLiteral("/peers/%1.%2.txt").arg(camera.name).arg(incarnation);
}

QString HeldLog(const QString& root, const Camera& camera)
{
    return root + QStringLiteral("/peers/%1.held.txt").arg(camera.name);
}

// A peer that stalls `period` less 5 s (the program's stall time) into each
// connection, so a stall comes about once a period.
std::unique_ptr<QProcess> StartStallingPeer(const Options& o, const QString& root, Camera& camera)
{
    const QStringList args {
        zk::test::SourcePath(QStringLiteral("tests/peers/faulty_mjpeg_camera.py")),
        QStringLiteral("--port"), QString::number(camera.port), QStringLiteral("--fault"),
        QStringLiteral("stall"), QStringLiteral("--every-connection"), QStringLiteral("--after"),
        QString::number(std::max(1.0, o.period - 5)), QStringLiteral("--size"),
        QStringLiteral("%1x%2").arg(o.width).arg(o.height), QStringLiteral("--rate"),
        QString::number(o.rate), QStringLiteral("--sent-log"),
        SentLog(root, camera, camera.incarnations++), QStringLiteral("--held-log"),
        HeldLog(root, camera)};
    auto peer = std::make_unique<QProcess>();
    peer->setStandardOutputFile(QProcess::nullDevice());
    peer->start(zk::test::PeerPython(), args);
    return peer;
}

void StartPeer(const Options& o, const QString& root, Camera& camera)
{
    if (camera.stalls) {
        camera.peer = StartStallingPeer(o, root, camera);
        return;
    }
    zk::bench::MjpegPeerOptions peer;
    peer.port = camera.port;
    peer.size = QSize(o.width, o.height);
    peer.rate = o.rate;
    peer.frames = o.frames;
    peer.sentLog = SentLog(root, camera, camera.incarnations++);
    camera.peer = zk::bench::StartMjpegPeer(peer);
}

// One step of a camera's schedule at `now`: kills the peer when its drop is
// due (and it would be back before `end`), starts it again `down` seconds
// later and notes when it listens.
void Step(const Options& o, const QString& root, Camera& camera, double now, double end)
{
    if (camera.stalls)
        return;
    switch (camera.state) {
    case Camera::State::Up:
        if (now >= camera.nextDrop && camera.nextDrop + o.down + 3 <= end) {
            camera.outages.push_back({Monotonic(), 0});
            camera.peer->kill();
            camera.peer->waitForFinished(5000);
            camera.state = Camera::State::Down;
            camera.nextDrop += o.period;
        }
        break;
    case Camera::State::Down:
        if (now >= camera.outages.back().killed + o.down) {
            StartPeer(o, root, camera);
            camera.state = Camera::State::Starting;
        }
        break;
    case Camera::State::Starting:
        if (zk::bench::Accepts(camera.port, nullptr)) {
            camera.outages.back().listening = Monotonic();
            camera.state = Camera::State::Up;
        }
        break;
    }
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A stalling peer's held connections: when each went silent and when the
// program closed it.
std::vector<Outage> ReadHeldLog(const QString& path)
{
    std::vector<Outage> held;
    for (const auto& [silent, closed] : zk::bench::ReadNumberPairs(path))
        held.push_back({silent, closed});
    return held;
}

// What one camera's clips and peers show after the run.
struct Figures {
    double expected = 0; // wall seconds from its first picture to the end, less its outages
    double away = 0; // seconds its peer was away
    double recorded = 0; // seconds its clips hold
    double sent = 0; // seconds of pictures its peers sent before the end
    int clips = 0;
    int wholeClips = 0;
    int gaps = 0; // gaps of more than half a second between records of a clip
    double gapSeconds = 0;
    std::vector<double> reconnects; // a listening peer's first picture sent, after it listened
    std::vector<double> held; // seconds each stalled connection was held silent
    double wall = 0; // wall seconds from its first picture to the end
};

// A stalling camera's held connections as outages, and the first picture
// sent after each was given up.
void MeasureStalls(const Camera& camera, const QString& root,
    const std::vector<zk::bench::SentPicture>& sent, double end, Figures& f)
{
    for (const Outage& held : ReadHeldLog(HeldLog(root, camera))) {
        f.held.push_back(held.listening - held.killed);
        f.away += std::min(held.listening, end) - std::min(held.killed, end);
        const auto next = std::find_if(sent.begin(), sent.end(),
            [&](const zk::bench::SentPicture& s) { return s.time >= held.listening; });
        if (next != sent.end() && next->time < end)
            f.reconnects.push_back(next->time - held.listening);
    }
}

Figures Measure(const Options& o, const QString& root, const Camera& camera, double end)
{
    Figures f;
    double first = -1;
    int64_t sent = 0;
    for (int k = 0; k < camera.incarnations; ++k) {
        const std::vector<zk::bench::SentPicture> log
            = zk::bench::ReadSentLog(SentLog(root, camera, k));
        for (const zk::bench::SentPicture& s : log)
            sent += s.time < end ? 1 : 0;
        if (log.empty())
            continue;
        if (camera.stalls)
            MeasureStalls(camera, root, log, end, f);
        if (k == 0)
            first = log.front().time;
        else if (size_t(k - 1) < camera.outages.size()
            && camera.outages[size_t(k - 1)].listening > 0)
            f.reconnects.push_back(log.front().time - camera.outages[size_t(k - 1)].listening);
    }
    for (const Outage& outage : camera.outages)
        f.away += (outage.listening > 0 ? outage.listening : end) - outage.killed;
    f.wall = first >= 0 ? end - first : 0;
    f.expected = first >= 0 ? f.wall - f.away : 0;
    f.sent = double(sent) / o.rate;

    int64_t records = 0;
    for (const QString& path : zk::bench::CameraClips(root, camera.name)) {
        const zk::bench::ClipRecords clip = zk::bench::ReadClipRecords(path);
        ++f.clips;
        f.wholeClips += clip.whole ? 1 : 0;
        records += int64_t(clip.videoTimes.size());
        for (size_t i = 1; i < clip.videoTimes.size(); ++i) {
            const uint32_t gap = clip.videoTimes[i] - clip.videoTimes[i - 1];
            if (gap > 500) {
                ++f.gaps;
                f.gapSeconds += gap / 1000.0;
            }
        }
    }
    f.recorded = double(records) / o.rate;
    return f;
}

// Waits up to `seconds` for every camera to have a clip.
bool AllRecording(const QString& root, const std::vector<Camera>& cameras, double seconds)
{
    const double until = Monotonic() + seconds;
    for (const Camera& camera : cameras) {
        while (zk::bench::CameraClips(root, camera.name).isEmpty()) {
            if (Monotonic() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const Options o = ParseOptions(app.arguments());
    QTemporaryDir temporary;
    temporary.setAutoRemove(!o.keep);
    if (!temporary.isValid() || !QFile::exists(o.program) || o.cameras < 1 || o.rate < 1
        || o.period <= o.down) {
        std::fprintf(stderr, "needs a temporary folder, the program at %s and sane options\n",
            qPrintable(o.program));
        return 1;
    }
    const QString root = temporary.path();
    QDir(root).mkpath(QStringLiteral("peers"));
    zk::bench::UseDataRoot(root);
    SetRegDword(
        kRegistryRoot, QStringLiteral("server"), QStringLiteral("port"), zk::bench::FreePort());
    // The message log, for a look at a camera that fell short (--keep).
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);

    std::vector<Camera> cameras(size_t(o.cameras));
    for (int i = 0; i < o.cameras; ++i) {
        Camera& camera = cameras[size_t(i)];
        camera.name = QStringLiteral("cam%1").arg(i);
        // Every other camera stalls, as many as asked for.
        camera.stalls = i % 2 == 1 && i / 2 < o.stalling;
        camera.port = zk::bench::FreePort();
        StartPeer(o, root, camera);
        zk::bench::StoreMjpegCamera(camera.name, camera.port, o.rate, QSize(o.width, o.height));
        zk::bench::StoreContinuousRecording(camera.name);
    }
    for (const Camera& camera : cameras) {
        for (int i = 0; i < 100 && !zk::bench::Accepts(camera.port, nullptr); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    QProcess program;
    const double started = Monotonic();
    if (!zk::bench::StartHeadless(program, o.program, root + QStringLiteral("/program.err"))) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    if (!AllRecording(root, cameras, 60)) {
        std::fprintf(stderr, "not every camera recorded within 60 s of the start\n");
        return 1;
    }
    const double begin = Monotonic();
    std::printf("%d cameras recording %.1f s after the start; %d s with drops of %.0f s every "
                "%.0f s, %d of them stalling about once in that time in place of the drops\n",
        o.cameras, begin - started, o.seconds, o.down, o.period, o.stalling);

    // The drops: each camera's first one at its turn within the first period,
    // the turns spread over all but the period's last 10 s.
    const double spread = std::max(0.0, o.period - 10);
    for (int i = 0; i < o.cameras; ++i)
        cameras[size_t(i)].nextDrop = begin + 5 + spread * i / o.cameras;
    const double end = begin + o.seconds;
    for (double now = begin; now < end; now = Monotonic()) {
        for (Camera& camera : cameras)
            Step(o, root, camera, now, end);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double ended = Monotonic();
    ::kill(pid_t(program.processId()), SIGTERM);
    // A program that does not end records on: its clips would hold more
    // than the window, and the run fails.
    const bool finished
        = program.waitForFinished(60000) && program.exitStatus() == QProcess::NormalExit;
    if (!finished) {
        std::fprintf(stderr, "the program did not end by itself within 60 s of SIGTERM\n");
        program.kill();
        program.waitForFinished(5000);
    }
    for (Camera& camera : cameras) {
        camera.peer->kill();
        camera.peer->waitForFinished(5000);
    }

    std::vector<double> shares;
    std::vector<double> reconnects;
    std::vector<double> stallReconnects;
    std::vector<double> held;
    std::vector<double> stallWallShares; // a stalling camera's clips against its whole wall time
    double recordedAll = 0, sentAll = 0, expectedAll = 0;
    int clips = 0, wholeClips = 0;
    for (const Camera& camera : cameras) {
        const Figures f = Measure(o, root, camera, ended);
        const double share = f.expected > 0 ? f.recorded / f.expected : 0;
        shares.push_back(share);
        std::vector<double>& after = camera.stalls ? stallReconnects : reconnects;
        after.insert(after.end(), f.reconnects.begin(), f.reconnects.end());
        held.insert(held.end(), f.held.begin(), f.held.end());
        if (camera.stalls)
            stallWallShares.push_back(f.wall > 0 ? f.recorded / f.wall : 0);
        recordedAll += f.recorded;
        sentAll += f.sent;
        expectedAll += f.expected;
        clips += f.clips;
        wholeClips += f.wholeClips;
        std::printf("%-5s %2zu %s, away %5.1f s; wall less outages %6.1f s: clips hold %6.1f s "
                    "(%5.1f %%), peers sent %6.1f s (%5.1f %%); %d clip(s), %d gap(s) > 0.5 s "
                    "of %.1f s\n",
            qPrintable(camera.name), camera.stalls ? f.held.size() : camera.outages.size(),
            camera.stalls ? "stalls" : "drops ", f.away, f.expected, f.recorded, share * 100,
            f.sent, f.expected > 0 ? f.sent / f.expected * 100 : 0.0, f.clips, f.gaps,
            f.gapSeconds);
    }
    const double minimum = *std::min_element(shares.begin(), shares.end());
    std::sort(reconnects.begin(), reconnects.end());
    std::printf("after a peer listened again, its first picture sent: median %.2f s, max %.2f s "
                "over %zu drops\n",
        Median(reconnects), reconnects.empty() ? 0.0 : reconnects.back(), reconnects.size());
    if (!held.empty()) {
        std::sort(held.begin(), held.end());
        std::sort(stallReconnects.begin(), stallReconnects.end());
        std::printf("a stalled connection held silent until the program gave it up: median %.2f s, "
                    "max %.2f s over %zu stalls; its peer's next picture sent after that: median "
                    "%.2f s, max %.2f s\n",
            Median(held), held.back(), held.size(), Median(stallReconnects),
            stallReconnects.empty() ? 0.0 : stallReconnects.back());
        std::printf("stalling cameras, recorded / wall time with the stalls counted as lost: min "
                    "%.1f %%, median %.1f %% over %zu cameras\n",
            *std::min_element(stallWallShares.begin(), stallWallShares.end()) * 100,
            Median(stallWallShares) * 100, stallWallShares.size());
    }
    std::printf("all cameras: clips hold %.1f s, peers sent %.1f s, wall less outages %.1f s; "
                "%d clips, %d read whole\n",
        recordedAll, sentAll, expectedAll, clips, wholeClips);
    std::printf("recorded / (wall - outages): min %.1f %%, median %.1f %% over %d cameras "
                "(target >= 95 %% for every camera)\n",
        minimum * 100, Median(shares) * 100, o.cameras);
    if (o.keep)
        std::printf("data root kept: %s\n", qPrintable(root));
    if (!finished)
        return 1;
    return zk::bench::TargetsMet(minimum >= 0.95 && wholeClips == clips);
}
