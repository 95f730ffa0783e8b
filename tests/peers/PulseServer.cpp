/*
 * Runs a private pulseaudio daemon with two null sinks and a pipe source, so that tests can
 * capture what a program plays and supply what it records. One parec per sink writes raw sound to
 * a file all the while, and a recording is the part of that file after a remembered offset. In the
 * other direction, fed samples are queued under a mutex and a thread writes them to the source's
 * fifo in real time, filling gaps with silence. The daemon has to answer before the readers start,
 * and the feeder comes last.
 */
#include "tests/peers/PulseServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace zk::test {

namespace {

// startReaders() uses the position in this list as the index into m_readers, so the two have to
// keep the same length.
const char* const kSinks[] = {"zk_a", "zk_b"};
// Two channels of two bytes each, matching the format parec is started with. The fed input is mono
// and has two bytes per frame instead.
constexpr qsizetype kFrameBytes = 4;

// Asks politely first, then kills after three seconds. The last wait reaps a killed process and
// returns at once if the process has already finished.
void EndProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000))
        process.kill();
    process.waitForFinished(3000);
}

// The first and last frame holding a sample louder than `threshold`; -1, -1
// for silence.
std::pair<qsizetype, qsizetype> LoudFrames(const QByteArray& pcm, int threshold)
{
    // Expects interleaved 16-bit stereo, hence i / 2 for the frame; either channel can make a
    // frame loud. With threshold 64, the samples 0, 0, 65, 0, 0, -100 give frames 1 and 2. A
    // sample equal to the threshold does not count.
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.constData());
    const qsizetype count = pcm.size() / 2;
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < count; ++i) {
        if (std::abs(int(samples[i])) > threshold) {
            if (first < 0)
                first = i / 2;
            last = i / 2;
        }
    }
    return {first, last};
}

} // namespace

// State shared between the feeding thread and its callers. The mutex guards only the queue; quit
// and frames are atomic and are read without it.
struct PulseServer::Feeder {
    int fd = -1;
    std::mutex mutex;
    QByteArray queued;
    std::atomic<bool> quit {false};
    std::atomic<qint64> frames {0};
    std::thread thread;
};

PulseServer::PulseServer() = default;

PulseServer::~PulseServer()
{
    // The thread has to be joined before the fifo is closed, or it could write to a closed
    // descriptor, or to another file that got the same number.
    if (m_feeder) {
        m_feeder->quit = true;
        if (m_feeder->thread.joinable())
            m_feeder->thread.join();
        if (m_feeder->fd >= 0)
            ::close(m_feeder->fd);
    }
    // The readers are clients of the daemon, so they end before it does.
    for (auto& reader : m_readers) {
        if (reader)
            EndProcess(*reader);
    }
    EndProcess(m_process);
    if (m_hadServer)
        ::setenv("PULSE_SERVER", m_oldServer.constData(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

bool PulseServer::start()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty() || QStandardPaths::findExecutable(QStringLiteral("parec")).isEmpty()) {
        m_error = QStringLiteral("pulseaudio or parec is not installed");
        return false;
    }
    const QString dir = m_dir.path();
    // The daemon gets the temporary folder as home, runtime and config folder, which keeps it away
    // from the user's own PulseAudio files and socket. PULSE_SERVER is taken out of its
    // environment for the same reason.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), dir);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // "-n" skips the default startup script, so only the modules named here are loaded. The idle
    // time of -1 keeps the daemon alive while no client is connected.
    m_process.start(program,
        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
            QStringLiteral("--disable-shm=yes"), QStringLiteral("--use-pid-file=no"),
            QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + dir + QStringLiteral("/native"),
            QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=zk_a"),
            QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=zk_b"),
            QStringLiteral("-L"), QStringLiteral("module-pipe-source source_name=zk_in file=") + dir
                + QStringLiteral("/zk_in.fifo format=s16le rate=8000 channels=1 source_properties=device.description=")
                + QString::fromLatin1(kInputDescription)});
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("pulseaudio did not start");
        return false;
    }
    // From here on PULSE_SERVER points the whole test process, and children such as pactl below,
    // at the private daemon. The old value is kept for the destructor.
    if (const char* old = std::getenv("PULSE_SERVER")) {
        m_hadServer = true;
        m_oldServer = old;
    }
    ::setenv("PULSE_SERVER", serverAddress().toUtf8().constData(), 1);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        QProcess pactl;
        // This call both makes zk_a the default sink and serves as the readiness check: it
        // succeeds only once the daemon answers and the sink exists. Until then it is repeated,
        // unless the daemon has exited.
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), QStringLiteral("zk_a")});
        if (pactl.waitForFinished(3000) && pactl.exitCode() == 0 && pactl.exitStatus() == QProcess::NormalExit)
            return startReaders() && startFeeder();
        if (m_process.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("pulseaudio did not come up: ") + QString::fromLocal8Bit(m_process.readAll());
    return false;
}

bool PulseServer::startFeeder()
{
    m_feeder = std::make_unique<Feeder>();
    // Opening a fifo for writing with O_NONBLOCK fails when nobody has it open for reading, so
    // this works only after the daemon has loaded the pipe source. The flag also keeps later
    // writes from hanging the thread when the pipe is full.
    m_feeder->fd = ::open(m_dir.filePath(QStringLiteral("zk_in.fifo")).toLocal8Bit().constData(),
        O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_feeder->fd < 0) {
        m_error = QStringLiteral("the pipe source's fifo cannot be opened");
        return false;
    }
    // Started last, because feederLoop() uses the descriptor from its first round on.
    m_feeder->thread = std::thread([this] { feederLoop(); });
    return true;
}

void PulseServer::feederLoop()
{
    // Writes what is due at 8000 frames a second, in 10 ms steps, a little
    // ahead so that the source never runs dry.
    constexpr qint64 kRate = 8000;
    // At 8000 frames a second, 400 frames are a lead of 50 ms.
    constexpr qint64 kAheadFrames = 400;
    const auto start = std::chrono::steady_clock::now();
    QByteArray pending;
    while (!m_feeder->quit.load()) {
        const qint64 elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start)
                                     .count();
        // The target is computed from the time since the start, not from the number of rounds, so
        // a late wake-up is made good in the next round. After 10 ms it is 80 + 400 = 480 frames;
        // if 400 are written, 80 more, or 160 bytes, are due.
        const qint64 due = elapsedMs * kRate / 1000 + kAheadFrames;
        // A plain load here and a store below are enough, since only this thread changes the
        // counter.
        qint64 frames = m_feeder->frames.load();
        // New data is taken only when the last block is completely written, which keeps the
        // samples in order.
        if (pending.isEmpty() && due > frames) {
            const qsizetype bytes = qsizetype(due - frames) * 2;
            std::lock_guard lock(m_feeder->mutex);
            // Copies, never shares: Qt's reference counts are not seen by
            // ThreadSanitizer, so a buffer shared with the feeding thread
            // reads as a race when either side frees it.
            pending = QByteArray(m_feeder->queued.constData(), std::min(bytes, m_feeder->queued.size()));
            m_feeder->queued.remove(0, pending.size());
            // What the queue cannot supply becomes silence: with 160 bytes due and 100 queued, 60
            // zero bytes follow. The source thus gets a steady stream even when nothing is fed.
            if (pending.size() < bytes)
                pending.append(QByteArray(bytes - pending.size(), '\0'));
        }
        while (!pending.isEmpty()) {
            const ssize_t n = ::write(m_feeder->fd, pending.constData(), size_t(pending.size()));
            // A full pipe ends up here too. The rest stays in pending and is tried again after the
            // sleep.
            if (n <= 0)
                break;
            pending.remove(0, qsizetype(n) / 2 * 2);
            frames += n / 2;
            m_feeder->frames = frames;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PulseServer::feed(const QByteArray& s16Mono8k)
{
    // Does nothing before the feeder exists. Otherwise it returns without waiting for the sound to
    // be written, and samples from several calls are played one after the other.
    if (!m_feeder)
        return;
    std::lock_guard lock(m_feeder->mutex);
    m_feeder->queued.append(s16Mono8k.constData(), s16Mono8k.size());
}

qint64 PulseServer::fedFrames() const
{
    // Counts the silence as well, so it works as a clock: 8000 more frames mean one more second
    // written to the fifo.
    return m_feeder ? m_feeder->frames.load() : 0;
}

QByteArray PulseServer::Tone(double hz, int ms, int amplitude)
{
    // Eight frames per millisecond: 100 ms give 800 frames, or 1600 bytes, in the format feed()
    // takes. The amplitude has to stay within 32767 to fit a sample.
    const int frames = ms * 8;
    QByteArray pcm(frames * 2, Qt::Uninitialized);
    auto* s = reinterpret_cast<int16_t*>(pcm.data());
    for (int i = 0; i < frames; ++i)
        s[i] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 8000.0)));
    return pcm;
}

QString PulseServer::recordingPath(const QString& sink) const
{
    return m_dir.filePath(sink + QStringLiteral(".raw"));
}

bool PulseServer::startReaders()
{
    for (size_t i = 0; i < std::size(kSinks); ++i) {
        const QString sink = QString::fromLatin1(kSinks[i]);
        m_readers[i] = std::make_unique<QProcess>();
        m_readers[i]->start(QStringLiteral("parec"),
            {QStringLiteral("--server=") + serverAddress(), QStringLiteral("-d"), sink + QStringLiteral(".monitor"),
                QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=44100"),
                QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20"), recordingPath(sink)});
        if (!m_readers[i]->waitForStarted(5000)) {
            m_error = QStringLiteral("parec did not start");
            return false;
        }
    }
    // The first data arrives once the sink's first two-second block is over;
    // from then on it comes every 20 ms.
    QElapsedTimer timer;
    timer.start();
    // Both files must have data before a test may begin; otherwise the opening of a sound could be
    // missing from its recording.
    while (timer.elapsed() < 5000) {
        bool flowing = true;
        for (const char* sink : kSinks)
            flowing = flowing && QFileInfo(recordingPath(QString::fromLatin1(sink))).size() > 0;
        if (flowing)
            return true;
        QThread::msleep(20);
    }
    m_error = QStringLiteral("the sink monitors deliver nothing");
    return false;
}

QByteArray PulseServer::recorded(const QString& sink) const
{
    QFile file(recordingPath(sink));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray data = file.readAll();
    // parec may be in the middle of a frame when the file is read. Cutting 10 bytes down to 8
    // keeps whole frames only.
    data.truncate(data.size() / kFrameBytes * kFrameBytes);
    return data;
}

// Starts no capture of its own, but marks where the sink's file ends now, rounded down to a whole
// frame: 1003 bytes give 1000. An offset inside a frame would mix up bytes and channels. The
// server is held by reference and has to outlive the recorder.
PulseServer::Recorder::Recorder(const PulseServer& server, const QString& sink)
    : m_server(server)
    , m_sink(sink)
    , m_start(QFileInfo(server.recordingPath(sink)).size() / kFrameBytes * kFrameBytes)
{
}

QByteArray PulseServer::Recorder::stop() const
{
    // The reader keeps running, so a later call returns a longer recording from the same start.
    return m_server.recorded(m_sink).mid(m_start);
}

int PulseServer::SoundMs(const QByteArray& pcm, int threshold)
{
    // Measures from the first loud frame to the last, pauses in between included. 4410 frames
    // apart is 100 ms, a single loud frame gives 0, and silence gives -1.
    const auto [first, last] = LoudFrames(pcm, threshold);
    return first < 0 ? -1 : int((last - first) * 1000 / 44100);
}

double PulseServer::LoudRms(const QByteArray& s16)
{
    // From the first frame above 64 to the last: the silence after the
    // sound, as long as the recording happened to go on, does not count.
    const auto [first, last] = LoudFrames(s16, 64);
    if (first < 0)
        return 0.0;
    const auto* s = reinterpret_cast<const int16_t*>(s16.constData());
    double sum = 0;
    // Runs over both channels of every frame in the range: frames 10 to 19 are samples 20 to 39,
    // and the sum is divided by the same 20.
    for (qsizetype i = first * 2; i < (last + 1) * 2; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double((last - first + 1) * 2));
}

int PulseServer::OnsetMs(const QByteArray& pcm, int threshold)
{
    // Counted from the start of the given data: a first loud frame at 22050 gives 500 ms. Silence
    // gives -1, which differs from 0 for sound right at the start.
    const qsizetype first = LoudFrames(pcm, threshold).first;
    return first < 0 ? -1 : int(first * 1000 / 44100);
}

} // namespace zk::test
