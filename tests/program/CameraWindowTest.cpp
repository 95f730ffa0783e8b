// The real program on a desktop (Xvfb with a window manager), driven with
// real input through the camera's context menu: "&Open in desktop window"
// takes the camera out of the layout into a window of its own, the recording
// item starts a manual clip (the window's title says so) and stops it, and
// the window's close puts the camera back into the layout.
#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QThread>

namespace zk::test::camera_window_cases {
namespace {

const QString kName = QStringLiteral("cam");
const QString kKey = QStringLiteral("Cameras\\cam");
const QString kRecordingTitle = QStringLiteral("^Recording movie--click again to stop\\.$");

class ProgramCameraWindowIntegration : public ProgramFixture {
protected:
    QStringList Clips() const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({QStringLiteral("*.zkd")}, QDir::Files, QDir::Time | QDir::Reversed);
    }
    int SlotValue(const char* field)
    {
        return ReadStatusBlock(DataRoot(), {0})
            .value(QStringLiteral("slots"))
            .toObject()
            .value(QStringLiteral("0"))
            .toObject()
            .value(QString::fromLatin1(field))
            .toInt(-1);
    }
    DWORD Value(const char* name)
    {
        return GetRegDword(kRegistryRoot, kKey, QString::fromLatin1(name), 0xDEAD);
    }
    // Waits up to timeoutMs for the picture to show inside `area`, at least
    // `minSize` wide and high; the picture's box.
    QRect WaitForPicture(XvfbSession& x, const QRect& area, int minSize, int timeoutMs)
    {
        QRect box;
        WaitUntil(
            [&] {
                box = RedOverBlueIn(GrabScreen(x), area);
                return box.width() >= minSize && box.height() >= minSize;
            },
            timeoutMs, 300);
        return box;
    }
    // A right-click at `at`, then the menu's keys.
    void MenuKeys(XvfbSession& x, const QPoint& at, const QStringList& keys, const QString& shot)
    {
        x.Xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
        QThread::msleep(200);
        x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
        QThread::msleep(600);
        Screenshot(x, shot);
        for (const QString& key : keys) {
            x.Xdotool({QStringLiteral("key"), key});
            QThread::msleep(80);
        }
    }
};

// The recording item is the fourth item the keyboard reaches: the camera
// properties, the statistics, the snapshot (live audio is grey without
// audio), then the recording.
const QStringList kRecordingItem {QStringLiteral("Down"), QStringLiteral("Down"),
    QStringLiteral("Down"), QStringLiteral("Down"), QStringLiteral("Return")};

TEST_F(ProgramCameraWindowIntegration, ContextMenuOpensADesktopWindowThatRecordsAndCloses)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_TRUE(AddRedOverBlueCamera(kName));
    // Recording into zkd clips, but the signal stays red: only the manual
    // recording writes a clip. The clip is not opened in the viewer after
    // its stop, so the screen shows the camera alone.
    const QString clips = kKey + QStringLiteral("\\Clips");
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 1);
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("beginpaused"), 1);
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("vmovie"), 0);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment());
    const QByteArray frame = FindWindow(x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    const QRect main = x.WindowGeometry(frame);
    // The only camera fills the layout.
    const QRect tile = WaitForPicture(x, main, 400, 40000);
    ASSERT_TRUE(tile.isValid()) << "the camera's picture did not show";
    Screenshot(x, QStringLiteral("camera-window-program-1"));

    // ---- "&Open in desktop window": a window of its own. ----
    MenuKeys(x, tile.center(), {QStringLiteral("o")}, QStringLiteral("camera-window-program-2"));
    QByteArray window = FindWindow(x, QStringLiteral("^cam$"), 10000);
    ASSERT_FALSE(window.isEmpty()) << "no desktop window";
    EXPECT_TRUE(WaitUntil([&] { return Value("spawn") == 1; }, 5000));
    const QRect own = x.WindowGeometry(window);
    const QRect picture = WaitForPicture(x, own, 40, 10000);
    EXPECT_TRUE(picture.isValid()) << "no picture in the desktop window";
    // The layout no longer shows the camera: its picture is the window's only.
    QRect anywhere;
    EXPECT_TRUE(WaitUntil(
        [&] {
            anywhere = RedOverBlueIn(GrabScreen(x), main.united(own));
            return own.contains(anywhere);
        },
        10000))
        << anywhere.x() << "," << anywhere.y() << " " << anywhere.width() << "x"
        << anywhere.height();
    Screenshot(x, QStringLiteral("camera-window-program-3"));

    // ---- The recording item: a manual clip, the title says so. ----
    const QPoint inside = picture.isValid() ? picture.center() : own.center();
    MenuKeys(x, inside, kRecordingItem, QStringLiteral("camera-window-program-4"));
    EXPECT_TRUE(WaitUntil([&] { return SlotValue("manualRecording") == 1; }, 5000));
    EXPECT_FALSE(FindWindow(x, kRecordingTitle, 5000).isEmpty()) << "no recording title";
    ASSERT_TRUE(WaitUntil([&] { return !Clips().isEmpty(); }, 15000)) << "no clip";
    const QString clip = m_root.file(QStringLiteral("New/") + Clips().value(0));
    EXPECT_TRUE(WaitUntil([&] { return QFileInfo(clip).size() > 4096; }, 10000));
    Screenshot(x, QStringLiteral("camera-window-program-5"));

    // ---- The same item again stops it: the clip is closed and stays one. ----
    MenuKeys(x, inside, kRecordingItem, QStringLiteral("camera-window-program-6"));
    EXPECT_TRUE(WaitUntil([&] { return SlotValue("manualRecording") == 0; }, 5000));
    window = FindWindow(x, QStringLiteral("^cam$"), 5000);
    EXPECT_FALSE(window.isEmpty()) << "the title did not return";
    EXPECT_TRUE(WaitUntil([&] { return SlotValue("clipsRecorded") == 1; }, 10000));
    qint64 size = -1;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const qint64 before = QFileInfo(clip).size();
            QThread::msleep(700);
            size = QFileInfo(clip).size();
            return size == before;
        },
        6000, 0))
        << "the clip still grows";
    EXPECT_EQ(Clips().size(), 1) << Clips().join(u' ').toStdString();
    EXPECT_NE(GetRegDword(kRegistryRoot, kKey, QStringLiteral("enabled"), 1), 0u)
        << "another item ran";

    // ---- The window's close puts the camera back into the layout. ----
    ASSERT_FALSE(window.isEmpty());
    SendKeys(x, window, {QStringLiteral("alt+F4")});
    EXPECT_TRUE(
        WaitUntil([&] { return FindWindow(x, QStringLiteral("^cam$"), 0).isEmpty(); }, 10000));
    EXPECT_TRUE(WaitForPicture(x, main, 400, 10000).isValid()) << "not back in the layout";
    EXPECT_EQ(Value("spawn"), 1u);
    Screenshot(x, QStringLiteral("camera-window-program-7"));

    // The dispatcher's camera verbs through the hook the program installs:
    // this camera has neither live audio nor PTZ, so they change nothing, and
    // the camera goes on (the dispatcher runs every 500 ms).
    ASSERT_TRUE(PostCommand(u"audio:CAM"));
    ASSERT_TRUE(PostCommand(u"ptz:cam:58730:"));
    ASSERT_TRUE(PostCommand(u"ptz:cam:58686:(null)"));
    QThread::msleep(1200);
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > frames; }, 5000));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    // The clip: the camera's pictures, readable to its end.
    const RecordedClip read = ReadRecordedClip(clip);
    EXPECT_EQ(read.width, 320);
    EXPECT_GE(read.videoTimes.size(), 3u);
    EXPECT_EQ(Clips().size(), 1);
}

} // namespace
} // namespace zk::test::camera_window_cases
