// The real program on a desktop (Xvfb with a window manager) and a private
// PulseAudio server whose pipe input is fed a tone: a camera set to capture
// that input by its description, with the sound trigger on, has its sheet
// opened on the "Audio" page with real input; the page shows the input with
// the level meter running, and the sheet's OK stores the input's source name
// beside its description. The restarted camera plays the input live.
#include "app/RegistryHelpers.h"
#include "tests/peers/PulseServer.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QThread>

namespace zk::test::audio_page_cases {
namespace {

const QString kKey = QStringLiteral("Cameras\\yard");

class ProgramAudioPageIntegration : public ProgramFixture { };

TEST_F(ProgramAudioPageIntegration, TheAudioPageStoresTheInputAndTheRestartedCameraPlaysIt)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    PulseServer pulse;
    if (!pulse.start())
        GTEST_SKIP() << pulse.error().toStdString();
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("yard")));
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio"), 1);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_type"), 1);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_trigger"), 1);
    SetRegString(kRegistryRoot, kKey, QString::fromLatin1(PulseServer::kInputDescription),
        QStringLiteral("audio_name"));

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 40000)) << "no picture";

    // The context menu's "&Camera properties...", then the "Audio" page.
    const QByteArray sheet = OpenCameraSheetPage(x, frame, QStringLiteral("^yard$"), 2);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    pulse.feed(PulseServer::Tone(440, 1500, 12000));
    QThread::msleep(1000);
    Screenshot(x, QStringLiteral("audio-page-xvfb"));
    EXPECT_EQ(
        GetRegString(kRegistryRoot, kKey, QStringLiteral("audio_path"), QStringLiteral("<none>")),
        QStringLiteral("<none>"));
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_playlive"), 1);
    SendKeys(x, sheet, {QStringLiteral("Return")});
    ASSERT_TRUE(
        WaitUntil([&] { return FindWindow(x, QStringLiteral("^yard$"), 0).isEmpty(); }, 10000))
        << "the sheet stayed open";
    EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QStringLiteral("audio_path"), {}),
        QStringLiteral("zk_in"));
    EXPECT_EQ(GetRegString(kRegistryRoot, kKey, QStringLiteral("audio_name"), {}),
        QString::fromLatin1(PulseServer::kInputDescription));
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_type"), 7), 1u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_samplerate"), 7), 8000u);
    EXPECT_EQ(GetRegDword(kRegistryRoot, kKey, QStringLiteral("audio_trigger"), 7), 1u);

    // The restarted camera captures the input: the tone reaches the output.
    PulseServer::Recorder recorder(pulse, QStringLiteral("zk_a"));
    bool heard = false;
    for (int second = 0; second < 40 && !heard; ++second) {
        pulse.feed(PulseServer::Tone(440, 1000, 12000));
        QThread::msleep(1000);
        heard = PulseServer::SoundMs(recorder.stop(), 1000) > 500;
    }
    EXPECT_TRUE(heard) << "no tone on the output";
    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::audio_page_cases
