#pragma once
// A private PulseAudio server for tests: its own runtime folder and socket,
// two null sinks "zk_a" (the default) and "zk_b", and a pipe source "zk_in"
// (8 kHz mono 16-bit, described as kInputDescription) that plays what the
// test feeds it, paced in real time, and silence otherwise. While it lives
// PULSE_SERVER points this process at it.
//
// A null sink nobody asks for a short latency renders silence two seconds
// ahead and cannot take that back for a stream that arrives meanwhile, so a
// sound would start up to two seconds late. The server therefore keeps one
// parec per sink monitor running with a 20 ms latency for its whole life,
// writing to a file, and start() returns once both sinks run at that pace.
// Recorder cuts a sink's recording from those files: it never misses the
// start of a sound and never loses data to a full pipe.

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

    static constexpr const char* kInputDescription = "ZkInput";
    // Queues 8 kHz mono s16 samples for "zk_in", after what is queued.
    void feed(const QByteArray& s16Mono8k);
    // A sine of `hz` for `ms` at `amplitude`.
    static QByteArray Tone(double hz, int ms, int amplitude = 8000);
    // Sample frames "zk_in" has been given so far (silence included).
    qint64 fedFrames() const;

    // What the monitor of `sink` ("zk_a" or "zk_b") has delivered so far, as
    // 44100 Hz stereo 16-bit; empty for another sink.
    QByteArray recorded(const QString& sink) const;

    // The monitor of `sink` from construction on. Its start lies at most the
    // readers' latency (some 20 to 40 ms) before the construction.
    class Recorder {
    public:
        Recorder(const PulseServer& server, const QString& sink);
        // What was recorded up to now.
        QByteArray stop() const;

    private:
        const PulseServer& m_server;
        QString m_sink;
        qsizetype m_start = 0;
    };

    // Milliseconds between the first and last sample louder than `threshold`,
    // or -1 for silence.
    static int SoundMs(const QByteArray& s16Stereo44100, int threshold = 64);
    // Milliseconds from the start to the first sample louder than
    // `threshold`, or -1 for silence.
    static int OnsetMs(const QByteArray& s16Stereo44100, int threshold = 64);
    // The RMS of s16 stereo frames from the first one above 64 to the last.
    static double LoudRms(const QByteArray& s16);

private:
    QString recordingPath(const QString& sink) const;
    bool startReaders();
    bool startFeeder();
    void feederLoop();

    QTemporaryDir m_dir;
    QProcess m_process;
    std::unique_ptr<QProcess> m_readers[2];
    QString m_error;
    QByteArray m_oldServer;
    bool m_hadServer = false;

    struct Feeder;
    std::unique_ptr<Feeder> m_feeder;
};

} // namespace zk::test
