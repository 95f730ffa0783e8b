// The real program killed (SIGKILL) while it records a camera into an AVI or
// WMV clip, then started again in the same data root: the clip it left is
// finished (ffprobe gives its frames a duration, the web server serves it
// and its thumbnail), and a clip that cannot be finished is left as it is
// with no thumbnail. While the clip is being written its thumbnail is asked
// for and answered with a status.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QThread>

namespace zk::test::interrupted_recording_cases {
namespace {

class ProgramInterruptedRecordingIntegration : public ProgramFixture {
protected:
    // A 10 fps camera recorded continuously in `movieFormat` (0 AVI, 2 WMV),
    // live from the start.
    void StartRecording(int movieFormat)
    {
        MjpegCameraOptions options;
        options.size = QSize(320, 240);
        options.pattern = QStringLiteral("counter");
        PeerProcess* camera = StartMjpegCamera(options);
        ASSERT_TRUE(camera);
        AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
        RecordContinuously(QStringLiteral("cam"));
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam\\Clips"),
            QStringLiteral("movieformat"), DWORD(movieFormat));
        Start();
        ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
    }
    QStringList Clips(const QString& pattern) const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({pattern}, QDir::Files, QDir::Time | QDir::Reversed);
    }
    QString ClipPath(const QString& name) const
    {
        return m_root.file(QStringLiteral("New/") + name);
    }
    // ffprobe's frame count and duration of the clip's video; a duration of
    // 0 when it gives none.
    struct Probe {
        int frames = 0;
        double seconds = 0;
    };
    static Probe ProbeClip(const QString& path)
    {
        const QList<QByteArray> fields = RunTool(QStringLiteral("ffprobe"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                QStringLiteral("-select_streams"), QStringLiteral("v:0"),
                QStringLiteral("-show_entries"), QStringLiteral("stream=nb_read_frames"),
                QStringLiteral("-show_entries"), QStringLiteral("format=duration"),
                QStringLiteral("-of"), QStringLiteral("default=nw=1:nk=1"), path})
                                             .split('\n');
        Probe probe;
        probe.frames = fields.value(0).trimmed().toInt();
        probe.seconds = fields.value(1).trimmed().toDouble(); // "N/A" gives 0
        return probe;
    }
    // Where an ASF file's data packets start: after its header object and
    // the data object's own 50 bytes.
    static qsizetype AsfDataStart(const QByteArray& head)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(head.constData());
        return head.size() < 24 ? 0 : qsizetype(p[16] | p[17] << 8 | p[18] << 16) + 50;
    }
    void Kill()
    {
        m_program->kill();
        ASSERT_TRUE(m_program->waitForFinished(10000));
        m_program.reset();
    }

    // Records into `pattern` clips, asks for the growing clip's thumbnail,
    // kills the program, starts it again and checks the clip it left.
    void KilledRecordingIsFinished(int movieFormat, const QString& pattern)
    {
        ASSERT_NO_FATAL_FAILURE(StartRecording(movieFormat));
        ASSERT_TRUE(WaitUntil([&] { return !Clips(pattern).isEmpty(); }, 40000)) << "no clip";
        const QString name = Clips(pattern).constLast();
        const QString path = ClipPath(name);
        // Its thumbnail, asked for from the clip's first moments while it
        // is being written: an answer each time, never a closed connection.
        QElapsedTimer asking;
        asking.start();
        int asked = 0;
        while (QFileInfo(path).size() < 40000 || asking.elapsed() < 6000) {
            const HttpAnswer thumb = Fetch(QStringLiteral("/thumbs/") + name, 20);
            ++asked;
            EXPECT_TRUE(thumb.status == 200 || thumb.status == 404 || thumb.status == 503)
                << "request " << asked << " at " << QFileInfo(path).size() << " bytes: status "
                << thumb.status;
            ASSERT_LT(asking.elapsed(), 60000) << QFileInfo(path).size() << " bytes";
            QThread::msleep(100);
        }
        ASSERT_NO_FATAL_FAILURE(Kill());
        const Probe left = ProbeClip(path);
        ASSERT_GT(left.frames, 20) << "the killed recording kept no frames";
        EXPECT_EQ(left.seconds, 0) << "the killed writer had finished the clip";
        // Beside it, a clip the crash cut right after its header: nothing to
        // finish.
        QFile source(path);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        const QByteArray head = source.read(movieFormat == 0 ? 12000 : 9000);
        const QString emptyName = QStringLiteral("empty") + pattern.mid(1);
        QFile empty(ClipPath(emptyName));
        ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
        empty.write(movieFormat == 0 ? head.left(head.indexOf("movi") + 4) + QByteArray(9000, 0)
                                     : head.left(AsfDataStart(head)) + QByteArray(9000, 0));
        empty.close();
        const QByteArray emptyBytes = [&] {
            QFile f(ClipPath(emptyName));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        // The same data root again: the clip is finished.
        Start();
        ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));
        // Asked for at once, finished or not yet: an answer.
        const HttpAnswer early = Fetch(QStringLiteral("/thumbs/") + name, 60);
        EXPECT_TRUE(early.status == 200 || early.status == 404 || early.status == 503)
            << "status " << early.status << " after " << early.seconds << " s";
        Probe finished;
        EXPECT_TRUE(WaitUntil(
            [&] {
                finished = ProbeClip(path);
                return finished.seconds > 0;
            },
            30000))
            << "the clip was not finished";
        EXPECT_GE(finished.frames, left.frames - 1);
        EXPECT_NEAR(finished.seconds, finished.frames * 0.1, 0.5);

        // Served as a file and as a thumbnail.
        HttpAnswer answer = Fetch(QStringLiteral("/clips/") + name);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body.size(), QFileInfo(path).size());
        answer = Fetch(QStringLiteral("/thumbs/") + name);
        ASSERT_EQ(answer.status, 200);
        QImage thumbnail;
        EXPECT_TRUE(thumbnail.loadFromData(answer.body, "JPG"));
        EXPECT_EQ(thumbnail.height(), 100);

        // The clip without a frame is damaged: no thumbnail, untouched.
        EXPECT_EQ(Fetch(QStringLiteral("/thumbs/") + emptyName).status, 404);
        QFile emptyAfter(ClipPath(emptyName));
        ASSERT_TRUE(emptyAfter.open(QIODevice::ReadOnly));
        EXPECT_TRUE(emptyAfter.readAll() == emptyBytes);

        const ProgramResult end = Terminate();
        EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    }
};

TEST_F(ProgramInterruptedRecordingIntegration, KilledAviRecordingIsFinishedAtTheNextStart)
{
    KilledRecordingIsFinished(0, QStringLiteral("*.avi"));
}

TEST_F(ProgramInterruptedRecordingIntegration, KilledWmvRecordingIsFinishedAtTheNextStart)
{
    KilledRecordingIsFinished(2, QStringLiteral("*.wmv"));
}

} // namespace
} // namespace zk::test::interrupted_recording_cases
