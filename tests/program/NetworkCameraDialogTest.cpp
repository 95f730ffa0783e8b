// The real program on a desktop (Xvfb with a window manager), driven with
// real input: a right-click on the empty layout opens the camera sheet, the
// user names the camera, opens "Configure..." on the Video page, picks
// "MJPEG stream", types the address of a Motion JPEG camera and a login,
// and confirms both. The store holds what was typed, the camera's picture
// shows, and the password is found nowhere but in the store.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>

namespace zk::test::network_camera_dialog_cases {
namespace {

const QString kKey = QStringLiteral("Cameras\\Gate");
const QString kPassword = QStringLiteral("p&ss #1");
// From the sheet's OK to the picture on the tile. The camera starts 5 s after
// its window at the stored 640 x 480 and restarts once at its stream's
// 320 x 240 (timer 777 and the restart worker, about 1.1 s); each look at
// the screen runs a screenshot tool. The picture shows within 10 s even on a
// loaded machine (picture_after_ok_ms records it); the bound leaves room for
// a run beside other suites on few cores.
constexpr int kPictureBoundMs = 40000;

// The files under `root` that hold `secret` (as UTF-8 or UTF-16), the
// settings store excepted.
QStringList FilesHolding(const QString& root, const QString& secret)
{
    const QByteArray utf8 = secret.toUtf8();
    const QByteArray utf16(
        reinterpret_cast<const char*>(secret.utf16()), int(secret.size() * sizeof(char16_t)));
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().startsWith(QStringLiteral("registry.db")))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        if (bytes.contains(utf8) || bytes.contains(utf16))
            found << path;
    }
    return found;
}

class ProgramNetworkCameraDialogIntegration : public ProgramFixture { };

TEST_F(ProgramNetworkCameraDialogIntegration, AddingAnMjpegCameraThroughConfigureShowsItsPicture)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    PeerProcess camera = RedOverBlueShellCamera();
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";

    // A right-click on the empty layout opens the sheet of a new camera: the
    // name and short name, then the "Video" tab and "Configure...".
    const QByteArray sheet
        = OpenNewCameraVideoPage(x, frame, QStringLiteral("Gate"), QStringLiteral("gate"));
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    Screenshot(x, QStringLiteral("ipcam-xvfb-1-video-page"));
    SendKeys(x, sheet, {QStringLiteral("alt+f")});
    const QByteArray dialog
        = FindWindow(x, QStringLiteral("^Network IP camera configuration$"), 15000);
    ASSERT_FALSE(dialog.isEmpty()) << "no network camera dialog";

    // "MJPEG stream" is the entry after "JPEG requests", the new camera's.
    SendKeys(x, dialog, {QStringLiteral("Down")});
    SendKeys(x, dialog, {QStringLiteral("alt+n")});
    TypeText(x, dialog, QStringLiteral("127.0.0.1:%1").arg(camera.port()));
    SendKeys(x, dialog, {QStringLiteral("alt+i"), QStringLiteral("ctrl+a")});
    TypeText(x, dialog, QStringLiteral("view"));
    SendKeys(x, dialog, {QStringLiteral("alt+p")});
    TypeText(x, dialog, kPassword);
    Screenshot(x, QStringLiteral("ipcam-xvfb-2-dialog"));
    SendKeys(x, dialog, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil(
        [&] {
            return FindWindow(x, QStringLiteral("^Network IP camera configuration$"), 0).isEmpty();
        },
        10000))
        << "the dialog stayed open";
    Screenshot(x, QStringLiteral("ipcam-xvfb-3-link"));
    QElapsedTimer sinceOk;
    sinceOk.start();
    SendKeys(x, sheet, {QStringLiteral("Return")});
    // The sheet is titled by the name typed.
    ASSERT_TRUE(
        WaitUntil([&] { return FindWindow(x, QStringLiteral("^Gate$"), 0).isEmpty(); }, 10000))
        << "the sheet stayed open";

    // The store right after OK.
    const struct {
        const char* value;
        DWORD expected;
    } dwords[] = {{"type", 4}, {"ip_port", camera.port()}, {"ip_port2", 554}, {"ip_device", 1},
        {"interval", 2000000}, {"enabled", 1}};
    const struct {
        const char* value;
        QString expected;
    } texts[] = {{"ip", QStringLiteral("127.0.0.1")}, {"ip_path", QStringLiteral("/GetData.cgi")},
        {"ip_params", QString()}, {"ipid", QStringLiteral("view")}, {"ippw", kPassword},
        {"shortname", QStringLiteral("gate")}};
    // The program copies the sheet's key to the camera's name, value by value,
    // once the sheet has closed.
    WaitUntil(
        [&] {
            return std::all_of(std::begin(dwords), std::end(dwords), [](const auto& d) {
                return GetRegDword(kRegistryRoot, kKey, QString::fromLatin1(d.value), 0xDEAD)
                    != 0xDEAD;
            }) && std::all_of(std::begin(texts), std::end(texts), [](const auto& t) {
                return GetRegString(kRegistryRoot, kKey, QString::fromLatin1(t.value),
                           QStringLiteral("<none>"))
                    != QStringLiteral("<none>");
            });
        },
        10000);
    for (const auto& d : dwords)
        EXPECT_EQ(
            GetRegDword(kRegistryRoot, kKey, QString::fromLatin1(d.value), 0xDEAD), d.expected)
            << d.value;
    for (const auto& t : texts)
        EXPECT_EQ(GetRegString(
                      kRegistryRoot, kKey, QString::fromLatin1(t.value), QStringLiteral("<none>")),
            t.expected)
            << t.value;

    EXPECT_TRUE(ScreenShowsRedOverBlue(
        x, 0.02, int(std::max<qint64>(0, kPictureBoundMs - sinceOk.elapsed()))));
    RecordProperty("picture_after_ok_ms", int(sinceOk.elapsed()));
    Screenshot(x, QStringLiteral("ipcam-xvfb-4-picture"));
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > frames; }, 5000)) << frames;
    EXPECT_TRUE(WaitUntil(
        [&] {
            return GetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), 0) == 320
                && GetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), 0) == 240;
        },
        5000));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_FALSE(end.errorOutput.contains(kPassword));
    EXPECT_EQ(FilesHolding(DataRoot(), kPassword), QStringList());
}

// A port no camera can have, typed after the address: OK shows a message
// box over the dialog, which stays open with the address as typed; the port
// mended, OK closes it and the store holds that port.
TEST_F(ProgramNetworkCameraDialogIntegration, PortOutOfRangeIsRefusedWithAMessage)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    const QByteArray sheet
        = OpenNewCameraVideoPage(x, frame, QStringLiteral("Gate"), QStringLiteral("gate"));
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    SendKeys(x, sheet, {QStringLiteral("alt+f")});
    const QString title = QStringLiteral("^Network IP camera configuration$");
    const QByteArray dialog = FindWindow(x, title, 15000);
    ASSERT_FALSE(dialog.isEmpty()) << "no network camera dialog";
    SendKeys(x, dialog, {QStringLiteral("Down"), QStringLiteral("alt+n")});
    TypeText(x, dialog, QStringLiteral("127.0.0.1:99999"));
    SendKeys(x, dialog, {QStringLiteral("Return")});

    // The message box: a window of its own, titled as the program, active.
    QByteArray box;
    const bool boxShown = WaitUntil(
        [&] {
            box = x.Xdotool({QStringLiteral("getactivewindow")}).value_or(QByteArray()).trimmed();
            return !box.isEmpty() && box != dialog && box != sheet && box != frame
                && x.Xdotool({QStringLiteral("getwindowname"), QString::fromLatin1(box)})
                       .value_or(QByteArray())
                       .trimmed()
                == "Zorv Kelm";
        },
        15000, 200);
    Screenshot(x, QStringLiteral("ipcam-port-refused"));
    ASSERT_TRUE(boxShown) << "no message box";
    SendKeys(x, box, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil(
        [&] {
            return x.FindWindow(QStringLiteral("^Zorv Kelm$")) == frame
                && !x.FindWindow(title).isEmpty();
        },
        10000));
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_port"), 0xDEAD), 0xDEADu);

    SendKeys(x, dialog, {QStringLiteral("alt+n"), QStringLiteral("ctrl+a")});
    TypeText(x, dialog, QStringLiteral("127.0.0.1:8081"));
    SendKeys(x, dialog, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil([&] { return x.FindWindow(title).isEmpty(); }, 10000))
        << "the dialog stayed open";
    SendKeys(x, sheet, {QStringLiteral("Return")});
    EXPECT_TRUE(WaitUntil(
        [&] { return GetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_port"), 0) == 8081; },
        10000));
    EXPECT_EQ(Terminate().exitCode, 0);
}

} // namespace
} // namespace zk::test::network_camera_dialog_cases
