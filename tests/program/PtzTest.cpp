// PTZ commands in the real program: a network camera with PTZ switched on in
// the store, its PTZ requests sent to another loopback address through
// "useport"/"altip", and commands given through the program's command
// mailslot (the dispatcher's "ptz" route). The protocol without requests
// sends nothing, the camera streams on, and the camera's PTZ worker ends
// with the program; a web-command protocol's requests reach the camera with
// the credentials encoded; a head on a local serial port gets its frames.
#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zk::test::ptz_cases {
namespace {

class ProgramPtzIntegration : public ProgramFixture {
protected:
    // The camera "cam" (320 x 240 at 10 a second) with a network PTZ head of
    // `protocol` at `head`'s port; true when the camera came up.
    bool AddPtzCamera(const ScriptServer& head, int protocol)
    {
        PeerProcess* camera = StartMjpegCamera({QSize(320, 240), 10});
        if (!camera)
            return false;
        AddNetworkCamera(QStringLiteral("cam"), camera->port(), 10);
        const QString ptz = QStringLiteral("Cameras\\cam\\PTZ");
        SetRegDword(kRegistryRoot, ptz, QStringLiteral("enabled"), 1);
        SetRegDword(kRegistryRoot, ptz, QStringLiteral("type"), 1);
        SetRegDword(kRegistryRoot, ptz, QStringLiteral("protocol"), DWORD(protocol));
        SetRegDword(kRegistryRoot, ptz, QStringLiteral("useport"), 1);
        SetRegString(kRegistryRoot, ptz, QStringLiteral("127.0.0.1:%1").arg(head.Port()),
            QStringLiteral("altip"));
        return true;
    }
    // Starts the program; true once the camera shows pictures.
    bool StartShowingPictures()
    {
        Start();
        return WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 5; }, 60000);
    }
};

TEST_F(ProgramPtzIntegration, CommandsReachTheCameraWorkerAndEndWithTheProgram)
{
    QTemporaryDir dir;
    ScriptServer ptzPeer(dir.filePath(QStringLiteral("ptz.log")));
    ASSERT_TRUE(ptzPeer.Start()) << ptzPeer.Error().toStdString();
    ASSERT_TRUE(AddPtzCamera(ptzPeer, 62));
    ASSERT_TRUE(StartShowingPictures()) << "no pictures";

    // Menu-style, press-and-release, preset and stop commands.
    for (const char16_t* command : {u"ptz:cam:58686:", u"ptz:cam:58800:(null)",
             u"ptz:cam:58800:(null)", u"ptz:cam:58722:Gate", u"ptz:cam:58690:/stop"})
        ASSERT_TRUE(PostCommand(command));
    QThread::msleep(2000); // the dispatcher runs every 500 ms
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > frames; }, 10000));
    EXPECT_TRUE(ptzPeer.Requests().empty());

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_FALSE(end.errorOutput.contains(QStringLiteral("ptz thread")));
}

// A web-command camera (protocol 49 puts the user and password in its
// query): a pan, a preset and the automatic stop reach the camera's web
// port, the credentials percent-encoded, and the password stays out of the
// program's output and of every file but the settings store.
TEST_F(ProgramPtzIntegration, WebCommandsReachTheCameraWithEncodedCredentials)
{
    QTemporaryDir dir;
    ScriptServer ptzPeer(dir.filePath(QStringLiteral("ptz.log")));
    ASSERT_TRUE(ptzPeer.Start()) << ptzPeer.Error().toStdString();
    ASSERT_TRUE(AddPtzCamera(ptzPeer, 49));
    const QString password = QStringLiteral("p#+%w \u00e9");
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("u&s er"),
        QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\cam"), password, QStringLiteral("ippw"));
    ASSERT_TRUE(StartShowingPictures()) << "no pictures";

    const QString base
        = QStringLiteral("/cgi-bin/encoder?USER=u%26s%20er&PWD=p%23%2B%25w%20%C3%A9&");
    ASSERT_TRUE(PostCommand(u"ptz:cam:58722:4"));
    ASSERT_TRUE(PostCommand(u"ptz:cam:58686:"));
    // The pan's automatic stop follows after 500 ms.
    std::vector<SeenRequest> seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = ptzPeer.Requests();
            return seen.size() >= 3;
        },
        30000))
        << seen.size();
    EXPECT_EQ(seen[0].path, base + QStringLiteral("PTZ_PRESET_GO=4"));
    EXPECT_EQ(seen[1].path, base + QStringLiteral("MOVE=LEFT,5"));
    EXPECT_EQ(seen[2].path, base + QStringLiteral("MOVE=STOP,5,5"));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    EXPECT_FALSE(end.errorOutput.contains(password));
    EXPECT_FALSE(end.errorOutput.contains(QStringLiteral("p%23%2B%25w")));
    QDirIterator files(DataRoot(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (QFileInfo(path).fileName().startsWith(QStringLiteral("registry.db")))
            continue;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        const QByteArray bytes = f.readAll();
        EXPECT_FALSE(bytes.contains(password.toUtf8())) << path.toStdString();
        EXPECT_FALSE(bytes.contains("p%23%2B%25w")) << path.toStdString();
    }
}

// The way the PTZ help tells a web user to move a camera: the "/cam/"
// address with the command's number, here pan left (0), answered Ok, and the
// pan with its automatic stop reaches the camera.
TEST_F(ProgramPtzIntegration, CamAddressMovesTheCameraOverTheWeb)
{
    QTemporaryDir dir;
    ScriptServer ptzPeer(dir.filePath(QStringLiteral("ptz.log")));
    ASSERT_TRUE(ptzPeer.Start()) << ptzPeer.Error().toStdString();
    ASSERT_TRUE(AddPtzCamera(ptzPeer, 49));
    ASSERT_TRUE(StartShowingPictures()) << "no pictures";
    ASSERT_TRUE(WaitUntil([this] { return WebServerUp(); }, 30000));

    const HttpAnswer moved = Fetch(QStringLiteral("/cam/CAM/pos=0"));
    EXPECT_EQ(moved.status, 200);
    EXPECT_TRUE(moved.body.contains("Ok")) << moved.body.constData();
    EXPECT_EQ(Fetch(QStringLiteral("/cam/cam/pos=24")).status, 400);
    std::vector<SeenRequest> seen;
    ASSERT_TRUE(WaitUntil(
        [&] {
            seen = ptzPeer.Requests();
            return seen.size() >= 2;
        },
        30000))
        << seen.size();
    EXPECT_TRUE(seen[0].path.endsWith(QStringLiteral("MOVE=LEFT,5"))) << seen[0].path.toStdString();
    EXPECT_TRUE(seen[1].path.endsWith(QStringLiteral("MOVE=STOP,5,5")))
        << seen[1].path.toStdString();
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// A socat pty pair: the program opens one end, the test reads the other.
struct PtyPair {
    QProcess socat;
    QString near;
    int far = -1;

    ~PtyPair()
    {
        if (far >= 0)
            ::close(far);
        socat.terminate();
        socat.waitForFinished(10000);
    }
    bool Start(const QString& a, const QString& b)
    {
        near = a;
        socat.start(QStringLiteral("socat"),
            {QStringLiteral("pty,raw,echo=0,link=") + a,
                QStringLiteral("pty,raw,echo=0,link=") + b});
        if (!socat.waitForStarted(10000)
            || !WaitUntil([&] { return QFileInfo::exists(a) && QFileInfo::exists(b); }, 10000))
            return false;
        far = ::open(QFile::encodeName(b).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        return far >= 0;
    }
    QByteArray Read(int bytes)
    {
        QByteArray got;
        WaitUntil(
            [&] {
                char buffer[64];
                const ssize_t n = ::read(far, buffer, sizeof buffer);
                if (n > 0)
                    got.append(buffer, n);
                return got.size() >= bytes;
            },
            20000);
        return got;
    }
};

// Heads on local serial ports, each set as the PTZ page stores it: "cam"'s
// port is COM3, which "SerialPorts" maps to one end of a socat pty pair;
// "cam2"'s is the device path itself (/dev/pts/<n>), as the page keeps a USB
// adapter with no COM name. The test reads the frames at the other ends.
TEST_F(ProgramPtzIntegration, SerialHeadFramesLeaveOnTheMappedPort)
{
    QTemporaryDir dir;
    PtyPair mapped;
    ASSERT_TRUE(
        mapped.Start(dir.filePath(QStringLiteral("ttyA")), dir.filePath(QStringLiteral("ttyB"))));
    PtyPair byPath;
    ASSERT_TRUE(
        byPath.Start(dir.filePath(QStringLiteral("ttyC")), dir.filePath(QStringLiteral("ttyD"))));
    const QString device = QFileInfo(byPath.near).symLinkTarget();
    ASSERT_TRUE(device.startsWith(QStringLiteral("/dev/"))) << device.toStdString();

    SetRegString(kRegistryRoot, QStringLiteral("SerialPorts"), mapped.near, QStringLiteral("COM3"));
    for (const auto& [name, port] : {std::pair {QStringLiteral("cam"), QStringLiteral("COM3")},
             std::pair {QStringLiteral("cam2"), device}}) {
        PeerProcess* camera = StartMjpegCamera({QSize(320, 240), 10});
        ASSERT_TRUE(camera);
        AddNetworkCamera(name, camera->port(), 10);
        const QString ptz = QStringLiteral("Cameras\\") + name + QStringLiteral("\\PTZ");
        SetRegDword(kRegistryRoot, ptz, QStringLiteral("enabled"), 1);
        SetRegDword(kRegistryRoot, ptz, QStringLiteral("type"), 2); // a head on a local port
        SetRegString(kRegistryRoot, ptz, port, QStringLiteral("comport"));
        SetRegString(kRegistryRoot, ptz, QStringLiteral("4800,8,N,1"), QStringLiteral("baudrate"));
        SetRegDword(kRegistryRoot, ptz, QStringLiteral("lid"), 3);
    }
    Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return FramesOfSlot(DataRoot(), 0) > 5 && FramesOfSlot(DataRoot(), 1) > 5; }, 60000))
        << "no pictures";

    // Pelco-D: address 3, left at speed 0x24, sum of bytes 1-5.
    const char expected[] = {char(0xFF), 3, 0, 4, 0x24, 0, char((3 + 4 + 0x24) % 256)};
    ASSERT_TRUE(PostCommand(u"ptz:cam:58686:"));
    EXPECT_EQ(mapped.Read(7), QByteArray(expected, 7));
    ASSERT_TRUE(PostCommand(u"ptz:cam2:58686:"));
    EXPECT_EQ(byPath.Read(7), QByteArray(expected, 7));
    if (::geteuid() == 0) {
        // The port is held exclusively; root may still look at its settings.
        QProcess stty;
        stty.start(
            QStringLiteral("stty"), {QStringLiteral("-F"), mapped.near, QStringLiteral("-a")});
        ASSERT_TRUE(stty.waitForFinished(10000));
        const QString settings = QString::fromLocal8Bit(stty.readAllStandardOutput());
        EXPECT_TRUE(settings.contains(QStringLiteral("speed 4800 baud"))) << settings.toStdString();
        EXPECT_TRUE(settings.contains(QStringLiteral("-crtscts"))) << settings.toStdString();
    }

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::ptz_cases
