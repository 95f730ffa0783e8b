#pragma once
// A private PulseAudio server for tests: its own runtime folder and socket,
// two null sinks "zk_a" (the default) and "zk_b". While it lives PULSE_SERVER
// points this process at it. Recorder captures a sink's monitor with parec.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace zk::test {

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    // False (with error()) when pulseaudio is missing or did not come up.
    bool start();
    const QString& error() const { return m_error; }
    QString serverAddress() const { return QStringLiteral("unix:") + m_dir.path() + QStringLiteral("/native"); }

    // Records the monitor of `sink` as 44100 Hz stereo 16-bit.
    class Recorder {
    public:
        Recorder(const PulseServer& server, const QString& sink);
        ~Recorder();
        // Stops and returns what was recorded.
        QByteArray stop();

    private:
        QProcess m_process;
    };

    // Milliseconds between the first and last sample louder than `threshold`,
    // or -1 for silence.
    static int SoundMs(const QByteArray& s16Stereo44100, int threshold = 64);

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_error;
    QByteArray m_oldServer;
    bool m_hadServer = false;
};

} // namespace zk::test
