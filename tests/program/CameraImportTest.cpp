// The real program on a desktop (Xvfb with a window manager), driven with
// real input: a right-click on the empty layout opens the camera sheet,
// "&Import settings..." takes a camera file exported earlier, OK on the sheet
// that reopens on the imported name adds the camera, and its picture shows.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QThread>

namespace zk::test {
namespace {

const QString kName = QStringLiteral("Porch");
const QString kKey = QStringLiteral("Cameras\\Porch");

class ProgramCameraImportIntegration : public ProgramFixture {
protected:
    // The first visible window whose name matches `pattern`.
    QByteArray FindWindow(XvfbSession& x, const QString& pattern, int timeoutMs)
    {
        QByteArray window;
        WaitUntil(
            [&] {
                window = x.Xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                       QStringLiteral("--name"), pattern})
                             .value_or(QByteArray())
                             .split('\n')
                             .value(0);
                return !window.isEmpty();
            },
            timeoutMs, 200);
        return window;
    }
    QRect Geometry(XvfbSession& x, const QByteArray& window)
    {
        QRect g;
        const QByteArray shell
            = x.Xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"),
                            QString::fromLatin1(window)})
                  .value_or(QByteArray());
        for (const QByteArray& line : shell.split('\n')) {
            const QList<QByteArray> pair = line.split('=');
            if (pair.size() != 2)
                continue;
            const int value = pair[1].toInt();
            if (pair[0] == "X")
                g.moveLeft(value);
            else if (pair[0] == "Y")
                g.moveTop(value);
            else if (pair[0] == "WIDTH")
                g.setWidth(value);
            else if (pair[0] == "HEIGHT")
                g.setHeight(value);
        }
        return g;
    }
    // Keys into the window, activated first.
    void Keys(XvfbSession& x, const QByteArray& window, const QStringList& keys)
    {
        x.Xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"),
            QString::fromLatin1(window)});
        QThread::msleep(200);
        x.Xdotool(QStringList {QStringLiteral("key"), QStringLiteral("--clearmodifiers")} + keys);
    }
    void Shot(XvfbSession& x, int step)
    {
        const QString folder = BuildPath(QStringLiteral("test-output"));
        QDir().mkpath(folder);
        x.Run(QStringLiteral("import"),
            {QStringLiteral("-window"), QStringLiteral("root"),
                folder + QStringLiteral("/camera-import-xvfb-%1.png").arg(step)},
            15000);
    }
    uint32_t FramesOfSlot0()
    {
        const QJsonObject block = ReadStatusBlock(DataRoot(), {0});
        return uint32_t(block.value(QStringLiteral("slots"))
                            .toObject()
                            .value(QStringLiteral("0"))
                            .toObject()
                            .value(QStringLiteral("framesProcessed"))
                            .toDouble());
    }
};

TEST_F(ProgramCameraImportIntegration, RightClickImportAndOkAddTheCameraThatThenShows)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    PeerProcess camera(QStringLiteral("sh"),
        {SourcePath(QStringLiteral("tests/peers/mjpeg_camera.sh")), QStringLiteral("{port}"),
            QStringLiteral("markers"), QStringLiteral("320x240"), QStringLiteral("10"),
            QStringLiteral("red-over-blue")});
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();

    // The camera file, exported earlier from another installation.
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("type"), 4);
    SetRegString(kRegistryRoot, kKey, QStringLiteral("127.0.0.1"), QStringLiteral("ip"));
    SetRegString(kRegistryRoot, kKey, QStringLiteral("/"), QStringLiteral("ip_path"));
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_port"), camera.port());
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_device"), 144);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 320);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 240);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("interval"), 1000000);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("pos"), 7);
    SetRegString(kRegistryRoot, kKey, QStringLiteral("porch"), QStringLiteral("shortname"));
    const QString file = m_root.file(QStringLiteral("exports/Porch.reg"));
    ASSERT_TRUE(QDir().mkpath(m_root.file(QStringLiteral("exports"))));
    {
        UniqueHKEY key(OpenAppSubKey(kRegistryRoot, kKey, KeyOpen::ExistingOnly));
        ASSERT_EQ(RegSaveKey(key.get(), file), ERROR_SUCCESS);
    }
    {
        UniqueHKEY cameras(OpenAppSubKey(kRegistryRoot, QStringLiteral("Cameras")));
        ASSERT_EQ(RegDeleteTree(cameras.get(), kName), ERROR_SUCCESS);
    }

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment());
    const QByteArray frame = FindWindow(x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    QThread::msleep(1500);
    Shot(x, 1);

    // A right-click on the empty layout, left of the middle.
    const QRect main = Geometry(x, frame);
    x.Xdotool({QStringLiteral("mousemove"), QString::number(main.x() + main.width() / 3),
        QString::number(main.y() + main.height() / 2)});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
    QByteArray sheet = FindWindow(x, QStringLiteral("^New camera$"), 15000);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    Shot(x, 2);

    // "&Import settings..." and the camera file.
    Keys(x, sheet, {QStringLiteral("alt+i")});
    const QByteArray picker = FindWindow(x, QStringLiteral("^Import camera settings"), 15000);
    ASSERT_FALSE(picker.isEmpty()) << "no file dialog";
    Shot(x, 3);
    x.Xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(picker)});
    x.Xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    x.Xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), file});
    x.Xdotool({QStringLiteral("key"), QStringLiteral("Return")});

    // The sheet opens again on the imported camera; OK adds it.
    ASSERT_TRUE(WaitUntil(
        [&] { return FindWindow(x, QStringLiteral("^Import camera settings"), 0).isEmpty(); },
        15000));
    sheet = FindWindow(x, QStringLiteral("^New camera$"), 15000);
    ASSERT_FALSE(sheet.isEmpty()) << "the sheet did not reopen";
    EXPECT_TRUE(WaitUntil(
        [&] {
            return GetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_port"), 0) == camera.port();
        },
        5000));
    Shot(x, 4);
    Keys(x, sheet, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil(
        [&] { return FindWindow(x, QStringLiteral("^New camera$"), 0).isEmpty(); }, 10000))
        << "the sheet stayed open";

    // Within 10 s (the camera starts 5 s after its window) the picture shows.
    EXPECT_TRUE(ScreenShowsRedOverBlue(x, 0.02, 10000));
    Shot(x, 5);
    const uint32_t frames = FramesOfSlot0();
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot0() > frames; }, 5000)) << frames;

    // The store: the imported values, first in the list, the short name.
    const struct {
        const char* value;
        DWORD expected;
    } dwords[] = {{"ip_port", camera.port()}, {"ip_device", 144}, {"type", 4}, {"pos", 0}};
    for (const auto& d : dwords)
        EXPECT_EQ(
            GetRegDword(kRegistryRoot, kKey, QString::fromLatin1(d.value), 0xDEAD), d.expected)
            << d.value;
    EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QStringLiteral("shortname"), {}),
        QStringLiteral("porch"));
    EXPECT_EQ(
        GetRegString(kRegistryRoot, kKey, QStringLiteral("ip"), {}), QStringLiteral("127.0.0.1"));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test
