// The real program watching two real cameras (the ffmpeg Motion JPEG peer)
// with a short watchdog: both peers are killed mid-stream. The camera with a
// one-second time-out and two retries reconnects once, then is reset, and
// goes on being reset while the peer is gone; the camera with many retries
// keeps reconnecting and its live image shows "No signal". New peers (on new ports, written into
// the store as a user would) bring both pictures back. Grey pictures are a
// lost signal for a camera with "monochrome" set, and only for it; a dark
// navy scene is not, while a flat grey screen is.
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonObject>

namespace zk::test::watchdog_cases {
namespace {

class ProgramWatchdogIntegration : public ProgramFixture {
protected:
    void AddWatchedCamera(const QString& name, uint16_t port, uint32_t retries, uint32_t timeoutS)
    {
        AddNetworkCamera(name, port, 10);
        const QString key = QStringLiteral("Cameras\\") + name + QStringLiteral("\\Watchdog");
        SetRegDword(kRegistryRoot, key, QStringLiteral("timeout"), timeoutS);
        SetRegDword(kRegistryRoot, key, QStringLiteral("retries"), retries);
    }
    // Lines of the log naming `source` and `text`.
    int LogLines(const QString& source, const QString& text) const
    {
        int count = 0;
        for (const QString& line : LogText().split(u'\n'))
            count += line.contains(source) && line.contains(text);
        return count;
    }
    uint32_t Frames(int slot) const { return FramesOfSlot(DataRoot(), slot); }
    // The frame counter of the camera shown as `name`, whichever its slot.
    uint32_t FramesOf(const QString& name, int cameras) const
    {
        QList<int> indexes;
        for (int i = 0; i < cameras; ++i)
            indexes << i;
        const QJsonObject all
            = ReadStatusBlock(DataRoot(), indexes).value(QStringLiteral("slots")).toObject();
        for (const QJsonValue& entry : all) {
            const QJsonObject camera = entry.toObject();
            if (camera.value(QStringLiteral("name")).toString() == name)
                return uint32_t(camera.value(QStringLiteral("framesProcessed")).toDouble());
        }
        return 0;
    }
    // The camera's live image is mostly the notice's grey with white text.
    bool ShowsNoSignal(const QString& name) const
    {
        const HttpAnswer answer = Fetch(QStringLiteral("/image/%1.jpg").arg(name), 5);
        if (answer.status != 200)
            return false;
        const QImage image = QImage::fromData(answer.body, "JPEG");
        if (image.isNull())
            return false;
        const ColourShare grey = FindColour(image, qRgb(0x40, 0x40, 0x40), 12);
        const ColourShare white = FindColour(image, qRgb(0xFF, 0xFF, 0xFF), 40);
        return grey.share > 0.85 && white.share > 0.003 && white.meanRow > image.height() / 4.0
            && white.meanRow < image.height() / 2.0;
    }
};

TEST_F(ProgramWatchdogIntegration, LostCamerasReconnectResetShowNoSignalAndComeBack)
{
    MjpegCameraOptions options;
    options.size = QSize(320, 240);
    options.pattern = QStringLiteral("red-over-blue");
    PeerProcess* quick = StartMjpegCamera(options);
    PeerProcess* patient = StartMjpegCamera(options);
    ASSERT_TRUE(quick && patient);
    AddWatchedCamera(QStringLiteral("quick"), quick->port(), 2, 1);
    AddWatchedCamera(QStringLiteral("patient"), patient->port(), 100000, 3);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return Frames(0) > 20 && Frames(1) > 20; }, 60000))
        << Frames(0) << " " << Frames(1);

    // The cameras stop sending.
    quick->stop();
    patient->stop();
    const QString networkReset = QStringLiteral("Watchdog timeout: network reset");
    const QString cameraReset = QStringLiteral("Watchdog timeout: camera reset");
    EXPECT_TRUE(
        WaitUntil([&] { return LogLines(QStringLiteral("quick"), cameraReset) >= 2; }, 60000))
        << LogText().toStdString();
    EXPECT_GE(LogLines(QStringLiteral("quick"), networkReset), 1);
    EXPECT_TRUE(WaitUntil([&] { return ShowsNoSignal(QStringLiteral("patient")); }, 30000));
    EXPECT_GE(LogLines(QStringLiteral("patient"), networkReset), 1);
    EXPECT_EQ(LogLines(QStringLiteral("patient"), cameraReset), 0);
    // The reconnect came before the reset.
    const QString log = LogText();
    const qsizetype firstReconnect = log.indexOf(networkReset);
    ASSERT_GE(firstReconnect, 0);
    EXPECT_LT(firstReconnect, log.lastIndexOf(cameraReset));

    // New peers: both pictures return and the frames count again.
    ASSERT_TRUE(quick->start());
    ASSERT_TRUE(patient->start());
    const auto setPort = [](const QString& name, uint16_t port) {
        SetRegDword(
            kRegistryRoot, QStringLiteral("Cameras\\") + name, QStringLiteral("ip_port"), port);
    };
    setPort(QStringLiteral("quick"), quick->port());
    setPort(QStringLiteral("patient"), patient->port());
    EXPECT_TRUE(WaitUntil([&] { return Frames(0) > 20 && Frames(1) > 20; }, 90000))
        << Frames(0) << " " << Frames(1) << LogText().right(4000).toStdString();
    EXPECT_TRUE(WaitUntil(
        [&] {
            const HttpAnswer answer = Fetch(QStringLiteral("/image/patient.jpg"), 5);
            const QImage image = QImage::fromData(answer.body, "JPEG");
            return !image.isNull() && FindColour(image, qRgb(255, 0, 0), 60).share > 0.3;
        },
        30000));
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// Three cameras with a watchdog time-out of 2 s that keep sending: grey
// pictures with "monochrome" set are a lost signal (the camera is
// reconnected again and again); grey pictures without it, and pictures with
// colour with it, are a signal.
TEST_F(ProgramWatchdogIntegration, GreyPicturesAreALostSignalOnlyWithMonochromeSet)
{
    MjpegCameraOptions grey;
    grey.size = QSize(320, 240);
    grey.pattern = QStringLiteral("grey");
    MjpegCameraOptions colour = grey;
    colour.pattern = QStringLiteral("bars");
    PeerProcess* greyWatched = StartMjpegCamera(grey);
    PeerProcess* greyPlain = StartMjpegCamera(grey);
    PeerProcess* colourWatched = StartMjpegCamera(colour);
    ASSERT_TRUE(greyWatched && greyPlain && colourWatched);
    const struct {
        const char* name;
        PeerProcess* peer;
        uint32_t monochrome;
    } cameras[] = {{"greywatched", greyWatched, 1}, {"greyplain", greyPlain, 0},
        {"colourwatched", colourWatched, 1}};
    for (const auto& camera : cameras) {
        const QString name = QString::fromLatin1(camera.name);
        AddWatchedCamera(name, camera.peer->port(), 100000, 2);
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + name + QStringLiteral("\\Watchdog"),
            QStringLiteral("monochrome"), camera.monochrome);
    }
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    Start();

    const QString networkReset = QStringLiteral("Watchdog timeout: network reset");
    EXPECT_TRUE(WaitUntil(
        [&] { return LogLines(QStringLiteral("greywatched"), networkReset) >= 2; }, 60000))
        << LogText().toStdString();
    // The other two went on receiving all that time without a time-out.
    EXPECT_GT(FramesOf(QStringLiteral("greyplain"), 3), 20u);
    EXPECT_GT(FramesOf(QStringLiteral("colourwatched"), 3), 20u);
    EXPECT_EQ(LogLines(QStringLiteral("greyplain"), QStringLiteral("Watchdog timeout")), 0);
    EXPECT_EQ(LogLines(QStringLiteral("colourwatched"), QStringLiteral("Watchdog timeout")), 0);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

// Two cameras with "monochrome" set and a watchdog time-out of 1 s, both
// sending all the time: one a dark navy scene (9, 12, 29, its brightness
// varying from place to place and picture to picture), as a colour camera
// sees a street at night, the other a flat grey screen, as a capture card
// shows with no input. While the grey camera is reconnected time-out after
// time-out, the navy camera goes on receiving without a single time-out.
TEST_F(ProgramWatchdogIntegration, DarkColourPicturesAreNoLostSignalWithMonochromeSet)
{
    MjpegCameraOptions navy;
    navy.size = QSize(320, 240);
    navy.pattern = QStringLiteral("scene");
    navy.colour = QStringLiteral("090C1D");
    navy.extra = {QStringLiteral("--frames"), QStringLiteral("20")};
    MjpegCameraOptions grey = navy;
    grey.pattern = QStringLiteral("flat");
    grey.colour = QStringLiteral("808080");
    PeerProcess* navyPeer = StartMjpegCamera(navy);
    PeerProcess* greyPeer = StartMjpegCamera(grey);
    ASSERT_TRUE(navyPeer && greyPeer);
    for (const auto& [name, peer] : {std::pair {QStringLiteral("navy"), navyPeer},
             std::pair {QStringLiteral("flatgrey"), greyPeer}}) {
        AddWatchedCamera(name, peer->port(), 100000, 1);
        SetRegDword(kRegistryRoot,
            QStringLiteral("Cameras\\") + name + QStringLiteral("\\Watchdog"),
            QStringLiteral("monochrome"), 1);
    }
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    Start();

    // Each reconnect of the grey camera is at least one time-out of 1 s in
    // which the navy camera was watched the same way.
    const QString networkReset = QStringLiteral("Watchdog timeout: network reset");
    EXPECT_TRUE(
        WaitUntil([&] { return LogLines(QStringLiteral("flatgrey"), networkReset) >= 4; }, 60000))
        << LogText().toStdString();
    const uint32_t navyFrames = FramesOf(QStringLiteral("navy"), 2);
    EXPECT_GT(navyFrames, 20u);
    EXPECT_EQ(LogLines(QStringLiteral("navy"), QStringLiteral("Watchdog timeout")), 0)
        << LogText().toStdString();
    // And the navy camera is still receiving now.
    EXPECT_TRUE(
        WaitUntil([&] { return FramesOf(QStringLiteral("navy"), 2) > navyFrames + 10; }, 30000));
    EXPECT_EQ(LogLines(QStringLiteral("navy"), QStringLiteral("Watchdog timeout")), 0);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::watchdog_cases
