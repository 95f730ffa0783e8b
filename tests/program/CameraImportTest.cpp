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

namespace zk::test::camera_import_cases {
namespace {

const QString kName = QStringLiteral("Porch");
const QString kKey = QStringLiteral("Cameras\\Porch");

class ProgramCameraImportIntegration : public ProgramFixture {
protected:
    void Keys(XvfbSession& x, const QByteArray& window, const QStringList& keys)
    {
        SendKeys(x, window, keys);
    }
    void Shot(XvfbSession& x, int step)
    {
        Screenshot(x, QStringLiteral("camera-import-xvfb-%1").arg(step));
    }
    uint32_t FramesOfSlot0() { return FramesOfSlot(DataRoot(), 0); }
};

TEST_F(ProgramCameraImportIntegration, RightClickImportAndOkAddTheCameraThatThenShows)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    PeerProcess camera = RedOverBlueShellCamera();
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
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    Shot(x, 1);

    // A right-click on the empty layout, left of the middle.
    RightClickLayout(x, frame);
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
} // namespace zk::test::camera_import_cases
