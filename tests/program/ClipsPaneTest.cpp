// The real program on a desktop (Xvfb) lists the clips of its New folder in
// the clips pane, and a clip its camera records joins them at the top.
#include "app/RegistryHelpers.h"
#include "platform/paths/ClipAttributes.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QThread>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>

namespace zk::test::clips_pane_cases {
namespace {

const QRgb kSnapshotColour = qRgb(0, 255, 0);

class ProgramClipsPaneIntegration : public ProgramFixture {
protected:
    // A green snapshot last written `ageSeconds` ago.
    void MakeSnapshot(const QString& name, int64_t ageSeconds)
    {
        const QString path = m_root.file(QStringLiteral("New/") + name);
        QDir().mkpath(QFileInfo(path).path());
        QImage picture(320, 240, QImage::Format_RGB32);
        picture.fill(kSnapshotColour);
        ASSERT_TRUE(picture.save(path, "JPG", 95));
        const timespec when {time(nullptr) - ageSeconds, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    }
    // The share and mean row of the snapshots' green on the screen.
    static ColourShare Green(XvfbSession& x)
    {
        const QImage screen = x.Grab();
        if (screen.isNull())
            return {};
        return FindColour(screen, kSnapshotColour);
    }
    // The middle of the snapshots' green on the screen; none when absent.
    static std::optional<QPoint> GreenAt(XvfbSession& x)
    {
        const QImage screen = x.Grab();
        if (screen.isNull())
            return std::nullopt;
        QRect box;
        for (int y = 0; y < screen.height(); y += 2)
            for (int x0 = 0; x0 < screen.width(); x0 += 2)
                if (qGreen(screen.pixel(x0, y)) > 200 && qRed(screen.pixel(x0, y)) < 60
                    && qBlue(screen.pixel(x0, y)) < 60)
                    box |= QRect(x0, y, 1, 1);
        if (box.width() < 20 || box.height() < 20)
            return std::nullopt;
        return box.center();
    }
    QStringList Recorded() const
    {
        return QDir(m_root.file(QStringLiteral("New"))).entryList({QStringLiteral("*.zkd")});
    }
};

TEST_F(ProgramClipsPaneIntegration, ClipsOfTheDataRootShowAndANewRecordingJoinsThemOnTop)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    MakeSnapshot(QStringLiteral("snap1.jpg"), 7200);
    MakeSnapshot(QStringLiteral("snap2.jpg"), 3600);
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QStringList env
        = QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment();

    // Without a camera: the two thumbnails in the pane.
    Start(env);
    ColourShare shown;
    EXPECT_TRUE(WaitUntil(
        [&] {
            shown = Green(x);
            return shown.share > 0.01;
        },
        40000, 500))
        << "green share " << shown.share;
    ProgramResult end = Terminate();
    ASSERT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    // A camera recording continuously: its clip, newest, goes on top and the
    // thumbnails move down by a row.
    MjpegCameraOptions options;
    options.pattern = QStringLiteral("counter");
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_TRUE(camera);
    AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
    RecordContinuously(QStringLiteral("cam"));
    Start(env);
    EXPECT_TRUE(WaitUntil([&] { return !Recorded().isEmpty(); }, 40000)) << "no clip";
    ColourShare after;
    EXPECT_TRUE(WaitUntil(
        [&] {
            after = Green(x);
            return after.share > 0.01 && after.meanRow > shown.meanRow + 60;
        },
        30000, 500))
        << "green at row " << after.meanRow << ", before at " << shown.meanRow;
    Screenshot(x, QStringLiteral("clips-pane"));
    end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// The pane's context menu on a clip, chosen with the mouse and its keys:
// Protect and Archive change the clip's word on disk.
TEST_F(ProgramClipsPaneIntegration, ProtectAndArchiveFromTheContextMenu)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    MakeSnapshot(QStringLiteral("snap1.jpg"), 3600);
    const QString clip = m_root.file(QStringLiteral("New/snap1.jpg"));
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment());
    std::optional<QPoint> at;
    ASSERT_TRUE(WaitUntil([&] { return (at = GreenAt(x)).has_value(); }, 40000, 500));
    const auto menuKey = [&](const QString& key) {
        x.Xdotool(
            {QStringLiteral("mousemove"), QString::number(at->x()), QString::number(at->y())});
        QThread::msleep(200);
        x.Xdotool({QStringLiteral("click"), QStringLiteral("1")});
        QThread::msleep(300);
        x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
        QThread::msleep(800);
        x.Xdotool({QStringLiteral("key"), key});
    };
    const auto word = [&] { return GetClipAttributes(clip).value_or(0); };
    menuKey(QStringLiteral("p"));
    EXPECT_TRUE(WaitUntil([&] { return (word() & FILE_ATTRIBUTE_READONLY) != 0; }, 20000, 200))
        << "word " << word();
    menuKey(QStringLiteral("a"));
    EXPECT_TRUE(WaitUntil([&] { return (word() & FILE_ATTRIBUTE_ARCHIVE) != 0; }, 20000, 200))
        << "word " << word();
    Screenshot(x, QStringLiteral("clips-pane-commands"));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // Only the word changed: the file is as writable as before.
    EXPECT_TRUE(QFileInfo(clip).permissions() & QFile::WriteOwner);
}

} // namespace
} // namespace zk::test::clips_pane_cases
