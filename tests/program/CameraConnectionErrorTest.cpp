// Cameras that cannot connect, as a user sets them up by mistake or meets
// them on a bad day: one whose camera is not up yet (a closed port on
// loopback), one with no address and one whose name does not resolve (a name
// under "invalid", which never leaves the machine). Each shows why on its
// tile and in the message list within the connection time-out, the headless
// program says so on its standard error with where its web server listens,
// and the camera that comes up later shows its pictures by itself: the
// program goes on trying, saying so once, and says once that it is back. On
// the desktop the tile shows the reason in place of the picture. However the
// program ends, its settings store is left whole, with no log beside it.
#include "app/RegistryHelpers.h"
#include "platform/registry/Registry.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace zk::test::camera_connection_error_cases {
namespace {

// What a failing camera's tile and message say, in words a user reads.
struct FailingCamera {
    const char* name;
    const char* address;
    const char* reason; // a part of the tile's and the message's text
};

// The connection time-out of a camera's socket and HTTP client is 10 s; the
// error shows within it, with room for a sanitized start.
constexpr int kErrorShownMs = 20000;

class ProgramCameraErrorIntegration : public ProgramFixture {
protected:
    // A network camera at `address` on `port`, written as the camera dialog
    // writes it.
    void AddCameraAt(const QString& name, const QString& address, uint16_t port)
    {
        AddNetworkCamera(name, port, 10);
        SetRegString(
            kRegistryRoot, QStringLiteral("Cameras\\") + name, address, QStringLiteral("ip"));
    }

    // The camera slot of the status block named `name` (what its tile shows).
    QJsonObject SlotOf(const QString& name) const
    {
        const QJsonObject block = ReadStatusBlock(DataRoot(), {0, 1, 2, 3, 4});
        const QJsonObject cameraSlots = block.value(QStringLiteral("slots")).toObject();
        for (const QString& key : cameraSlots.keys()) {
            const QJsonObject slot = cameraSlots.value(key).toObject();
            if (slot.value(QStringLiteral("inUse")).toInt() != 0
                && slot.value(QStringLiteral("name")).toString() == name)
                return slot;
        }
        return {};
    }

    QString TileError(const QString& name) const
    {
        const QJsonObject slot = SlotOf(name);
        if (slot.value(QStringLiteral("errorCode")).toDouble() == 0)
            return {};
        return slot.value(QStringLiteral("errorText")).toString();
    }

    // The message list as a user's script reads it through the status pipe.
    QJsonArray Messages() const
    {
        QProcess client;
        client.start(QStandardPaths::findExecutable(QStringLiteral("python3")),
            {SourcePath(QStringLiteral("tests/app/command_client.py")), QStringLiteral("mlist"),
                m_root.file(QStringLiteral("ipc"))});
        if (!client.waitForFinished(30000) || client.exitCode() != 0) {
            ADD_FAILURE() << "client failed: " << client.readAllStandardError().toStdString();
            return {};
        }
        return QJsonDocument::fromJson(client.readAllStandardOutput()).array();
    }

    static bool HasError(const QJsonArray& messages, const QString& source, const QString& reason)
    {
        for (const QJsonValue& value : messages) {
            const QJsonObject r = value.toObject();
            if (r["source"].toString() == source && r["level"].toInt() == 2
                && r["text"].toString().contains(reason, Qt::CaseInsensitive))
                return true;
        }
        return false;
    }

    // Every failing camera shows its reason on its tile and has an error
    // message, within kErrorShownMs of `since`.
    void ExpectErrorsShown(const std::vector<FailingCamera>& cameras, const QElapsedTimer& since)
    {
        for (const FailingCamera& c : cameras) {
            const QString name = QString::fromLatin1(c.name);
            const QString reason = QString::fromLatin1(c.reason);
            const int left = int(std::max<qint64>(kErrorShownMs - since.elapsed(), 1000));
            EXPECT_TRUE(WaitUntil(
                [&] { return TileError(name).contains(reason, Qt::CaseInsensitive); }, left))
                << c.name << ": the tile says \"" << TileError(name).toStdString() << "\"";
        }
        const QJsonArray messages = Messages();
        for (const FailingCamera& c : cameras)
            EXPECT_TRUE(HasError(messages, QString::fromLatin1(c.name), QString::fromLatin1(c.reason)))
                << c.name << ": " << QJsonDocument(messages).toJson().toStdString();
    }

    // The camera "late" is written for a closed port; this brings a camera
    // up there.
    PeerProcess* BringUpLateCamera()
    {
        MjpegCameraOptions options;
        options.size = QSize(320, 240);
        options.pattern = QStringLiteral("red-over-blue");
        options.port = m_latePort;
        return StartMjpegCamera(options);
    }

    const std::vector<FailingCamera> m_failing {
        {"late", "127.0.0.1", "refused"},
        {"blank", "", "no address"},
        {"nowhere", "camera.zk-test.invalid", "not resolved"},
    };
    uint16_t m_latePort = FreeLoopbackPort();

    void AddFailingCameras()
    {
        for (const FailingCamera& c : m_failing)
            AddCameraAt(QString::fromLatin1(c.name), QString::fromLatin1(c.address), m_latePort);
    }

    // The test lets go of the store it wrote, so the program's connections
    // are the only ones left on it.
    static void LetGoOfStore() { RegUseStore(RegStorePath()); }

    // After the program's end: its store's log is not left with frames in
    // it, and its index is gone with the last connection.
    void ExpectStoreClosed() const
    {
        const QString store = m_root.registryPath();
        const QFileInfo wal(store + QStringLiteral("-wal"));
        EXPECT_TRUE(!wal.exists() || wal.size() == 0) << wal.size() << " bytes left in the log";
        EXPECT_FALSE(QFileInfo::exists(store + QStringLiteral("-shm")));
    }

    // The reason's text on the tile, as seen on the screen: the box of the
    // light pixels inside the tile's picture area, empty unless that area is
    // black around them (a text, not a picture).
    static QRect StatusInk(const QImage& screen, const QRect& area)
    {
        QRect ink;
        int64_t black = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x) {
                const int grey = qGray(screen.pixel(x, y));
                if (grey > 128)
                    ink |= QRect(x, y, 1, 1);
                else if (grey < 16)
                    ++black;
            }
        return black > int64_t(area.width()) * area.height() * 9 / 10 ? ink : QRect();
    }

    // The only camera ("late") fills the layout of `window`, left of the
    // clips pane; its tile shows the reason in words where the picture would
    // be, within `timeoutMs`: a line of text on black, far wider than
    // "Initializing". The band looked at lies between the tile's name strip
    // and its foot.
    void ExpectTileShowsText(XvfbSession& x, const QByteArray& window, int timeoutMs) const
    {
        const QRect tile
            = ClientArea(x, window).intersected(QRect(20, 0, 920, 1024)).adjusted(0, 250, 0, -250);
        QRect ink;
        EXPECT_TRUE(WaitUntil(
            [&] {
                ink = StatusInk(GrabScreen(x), tile);
                return ink.width() > 200;
            },
            timeoutMs))
            << "status text " << ink.width() << " x " << ink.height() << " wide; the slot says \""
            << TileError(QStringLiteral("late")).toStdString() << "\"";
    }
};

TEST_F(ProgramCameraErrorIntegration, HeadlessStartSaysWhatFailsAndWhereItServes)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("good")));
    AddFailingCameras();
    LetGoOfStore();
    QElapsedTimer since;
    since.start();
    Start();
    ExpectErrorsShown(m_failing, since);
    EXPECT_TRUE(TileError(QStringLiteral("good")).isEmpty());

    // The camera comes up, nobody touches the program: the next try finds it
    // (the pause between tries is a second at first, at most 30 s), its
    // pictures are served and its error is gone.
    ASSERT_NE(BringUpLateCamera(), nullptr);
    EXPECT_FALSE(ServedPicture(QStringLiteral("late"), QSize(320, 240), 45000).isNull());
    EXPECT_TRUE(WaitUntil([&] { return TileError(QStringLiteral("late")).isEmpty(); }, 10000))
        << TileError(QStringLiteral("late")).toStdString();
    // Every try failed the same way: one message for the failure, one for
    // the return.
    const QJsonArray messages = Messages();
    const auto count = [&](const QString& text) {
        int n = 0;
        for (const QJsonValue& value : messages) {
            const QJsonObject r = value.toObject();
            n += r["source"].toString() == u"late" && r["text"].toString().contains(text);
        }
        return n;
    };
    EXPECT_EQ(count(QStringLiteral("refused")), 1) << QJsonDocument(messages).toJson().toStdString();
    EXPECT_EQ(count(QStringLiteral("Connected again")), 1)
        << QJsonDocument(messages).toJson().toStdString();

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0);
    const QString& out = end.errorOutput;
    // Where the pages are, the data root, each camera's start, the failure
    // with its camera's name, and the end.
    EXPECT_TRUE(out.contains(QStringLiteral("Started on port %1").arg(WebPort()))) << out.toStdString();
    EXPECT_TRUE(out.contains(DataRoot())) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("good"))) << out.toStdString();
    EXPECT_TRUE(out.contains(
        QStringLiteral("error late: Cannot connect to 127.0.0.1:%1: connection refused")
            .arg(m_latePort)))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral(
        "error nowhere: Cannot connect to camera.zk-test.invalid:%1: name not resolved")
                                 .arg(m_latePort)))
        << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("error blank: Cannot connect: no address is set")))
        << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("OnConnect"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("App: Stopped"))) << out.toStdString();
    // The web server's threads served pictures and were still waiting for
    // more as the program ended.
    ExpectStoreClosed();
}

TEST_F(ProgramCameraErrorIntegration, DesktopTileShowsTheReasonThenThePicture)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    AddCameraAt(QStringLiteral("late"), QStringLiteral("127.0.0.1"), m_latePort);
    LetGoOfStore();
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    QElapsedTimer since;
    since.start();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ExpectErrorsShown({m_failing.front()}, since);

    ExpectTileShowsText(x, frame, 10000);
    Screenshot(x, QStringLiteral("camera-connection-error-tile"));
    // The words the tile shows: where it tried and why, no bare code.
    EXPECT_EQ(TileError(QStringLiteral("late")),
        QStringLiteral("Cannot connect to 127.0.0.1:%1: connection refused").arg(m_latePort));

    ASSERT_NE(BringUpLateCamera(), nullptr);
    EXPECT_TRUE(ScreenShowsRedOverBlue(x, 0.05, 60000));
    EXPECT_TRUE(TileError(QStringLiteral("late")).isEmpty())
        << TileError(QStringLiteral("late")).toStdString();
    Screenshot(x, QStringLiteral("camera-connection-error-picture"));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    ExpectStoreClosed();
}

// The service owns the camera; a user's start on the desktop becomes its
// console, whose tile reads the camera's state from the status block the
// service writes: the reason in words while the camera cannot connect, then
// the pictures the service hands over once it can.
TEST_F(ProgramCameraErrorIntegration, ConsoleOfTheServiceShowsTheReasonThenThePicture)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    AddCameraAt(QStringLiteral("late"), QStringLiteral("127.0.0.1"), m_latePort);
    // What the service wrapper's start writes: the service owns the cameras.
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("service"), 1);
    LetGoOfStore();
    QElapsedTimer since;
    since.start();
    Start();
    ExpectErrorsShown({m_failing.front()}, since);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    std::unique_ptr<QProcess> console = StartProgram(ProgramEnvironment(DataRoot(),
        QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment()));
    const QByteArray frame = FindWindow(x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty()) << "no console window; "
                                  << console->readAllStandardError().toStdString();
    EXPECT_TRUE(WaitUntil(
        [&] {
            return ReadStatusBlock(DataRoot())
                       .value(QStringLiteral("header"))
                       .toObject()
                       .value(QStringLiteral("consoleAttached"))
                       .toInt()
                != 0;
        },
        20000))
        << "the console never attached";

    ExpectTileShowsText(x, frame, 20000);
    Screenshot(x, QStringLiteral("console-connection-error-tile"));

    ASSERT_NE(BringUpLateCamera(), nullptr);
    EXPECT_TRUE(ScreenShowsRedOverBlue(x, 0.05, 60000));
    EXPECT_TRUE(TileError(QStringLiteral("late")).isEmpty())
        << TileError(QStringLiteral("late")).toStdString();
    Screenshot(x, QStringLiteral("console-connection-error-picture"));

    const ProgramResult consoleEnd = TerminateProgram(*console);
    EXPECT_EQ(consoleEnd.exitCode, 0) << consoleEnd.errorOutput.toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    ExpectStoreClosed();
}

} // namespace
} // namespace zk::test::camera_connection_error_cases
