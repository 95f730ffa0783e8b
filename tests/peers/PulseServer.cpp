#include "tests/peers/PulseServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <cmath>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace zk::test {

namespace {

const char* const kSinks[] = {"zk_a", "zk_b"};
constexpr qsizetype kFrameBytes = 4;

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

PulseServer::PulseServer() = default;

PulseServer::~PulseServer()
{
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
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), dir);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir);
    environment.remove(QStringLiteral("PULSE_SERVER"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(program,
        {QStringLiteral("-n"), QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
            QStringLiteral("--disable-shm=yes"), QStringLiteral("--use-pid-file=no"),
            QStringLiteral("-L"), QStringLiteral("module-native-protocol-unix auth-anonymous=1 socket=") + dir + QStringLiteral("/native"),
            QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=zk_a"),
            QStringLiteral("-L"), QStringLiteral("module-null-sink sink_name=zk_b")});
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("pulseaudio did not start");
        return false;
    }
    if (const char* old = std::getenv("PULSE_SERVER")) {
        m_hadServer = true;
        m_oldServer = old;
    }
    ::setenv("PULSE_SERVER", serverAddress().toUtf8().constData(), 1);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        QProcess pactl;
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), QStringLiteral("zk_a")});
        if (pactl.waitForFinished(3000) && pactl.exitCode() == 0 && pactl.exitStatus() == QProcess::NormalExit)
            return startReaders();
        if (m_process.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("pulseaudio did not come up: ") + QString::fromLocal8Bit(m_process.readAll());
    return false;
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
    data.truncate(data.size() / kFrameBytes * kFrameBytes);
    return data;
}

PulseServer::Recorder::Recorder(const PulseServer& server, const QString& sink)
    : m_server(server)
    , m_sink(sink)
    , m_start(QFileInfo(server.recordingPath(sink)).size() / kFrameBytes * kFrameBytes)
{
}

QByteArray PulseServer::Recorder::stop() const
{
    return m_server.recorded(m_sink).mid(m_start);
}

int PulseServer::SoundMs(const QByteArray& pcm, int threshold)
{
    const auto [first, last] = LoudFrames(pcm, threshold);
    return first < 0 ? -1 : int((last - first) * 1000 / 44100);
}

double PulseServer::LoudRms(const QByteArray& s16)
{
    const auto* s = reinterpret_cast<const int16_t*>(s16.constData());
    const size_t n = size_t(s16.size()) / 2;
    double sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        if (std::abs(s[i]) > 64 || count > 0) {
            sum += double(s[i]) * s[i];
            ++count;
        }
    }
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

int PulseServer::OnsetMs(const QByteArray& pcm, int threshold)
{
    const qsizetype first = LoudFrames(pcm, threshold).first;
    return first < 0 ? -1 : int(first * 1000 / 44100);
}

} // namespace zk::test
