#include "tests/peers/PulseServer.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QThread>

#include <cstdlib>

namespace zk::test {

PulseServer::PulseServer() = default;

PulseServer::~PulseServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }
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
            return true;
        if (m_process.state() == QProcess::NotRunning)
            break;
        QThread::msleep(50);
    }
    m_error = QStringLiteral("pulseaudio did not come up: ") + QString::fromLocal8Bit(m_process.readAll());
    return false;
}

PulseServer::Recorder::Recorder(const PulseServer& server, const QString& sink)
{
    m_process.start(QStringLiteral("parec"),
        {QStringLiteral("--server=") + server.serverAddress(), QStringLiteral("-d"), sink + QStringLiteral(".monitor"),
            QStringLiteral("--raw"), QStringLiteral("--format=s16le"), QStringLiteral("--rate=44100"),
            QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20")});
    m_process.waitForStarted(5000);
    // parec is ready once its stream exists; give it a moment to connect.
    QThread::msleep(150);
}

PulseServer::Recorder::~Recorder()
{
    stop();
}

QByteArray PulseServer::Recorder::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return {};
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    m_process.waitForFinished(3000);
    return m_process.readAllStandardOutput();
}

int PulseServer::SoundMs(const QByteArray& pcm, int threshold)
{
    const auto* samples = reinterpret_cast<const int16_t*>(pcm.constData());
    const qsizetype count = pcm.size() / 2;
    qsizetype first = -1;
    qsizetype last = -1;
    for (qsizetype i = 0; i < count; ++i) {
        if (std::abs(int(samples[i])) > threshold) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    if (first < 0)
        return -1;
    return int((last / 2 - first / 2) * 1000 / 44100);
}

} // namespace zk::test
