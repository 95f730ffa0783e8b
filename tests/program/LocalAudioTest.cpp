// A camera whose sound comes from a local audio input, played live: the real
// program on a private PulseAudio server, the input fed a tone, the output
// recorded from the default sink's monitor. A second camera names an input
// that does not exist: its start logs the failure and runs without sound.

#include "app/RegistryHelpers.h"
#include "tests/peers/PulseServer.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QThread>

namespace zk::test::local_audio_cases {
namespace {

class ProgramLocalAudioIntegration : public ProgramFixture { };

TEST_F(ProgramLocalAudioIntegration, InputToneIsPlayedLiveAndAnUnknownInputIsLogged)
{
    PulseServer pulse;
    if (!pulse.start())
        GTEST_SKIP() << pulse.error().toStdString();
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1);
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("yard")));
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("porch")));
    for (const char* name : {"yard", "porch"}) {
        const QString key = QStringLiteral("Cameras\\") + QString::fromLatin1(name);
        SetRegDword(kRegistryRoot, key, QStringLiteral("audio"), 1);
        SetRegDword(kRegistryRoot, key, QStringLiteral("audio_type"), 1);
    }
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\yard"),
        QString::fromLatin1(PulseServer::kInputDescription), QStringLiteral("audio_name"));
    SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\yard"), QStringLiteral("audio_playlive"), 1);
    SetRegString(kRegistryRoot, QStringLiteral("Cameras\\porch"), QStringLiteral("No Such Input"),
        QStringLiteral("audio_name"));

    PulseServer::Recorder recorder(pulse, QStringLiteral("zk_a"));
    Start();
    // The tone runs until the output carries it.
    bool heard = false;
    for (int second = 0; second < 60 && !heard; ++second) {
        pulse.feed(PulseServer::Tone(440, 1000, 12000));
        QThread::msleep(1000);
        heard = PulseServer::SoundMs(recorder.stop(), 1000) > 500;
    }
    EXPECT_TRUE(heard) << "no tone on the output; the log:\n"
                       << LogText().right(2000).toStdString();
    EXPECT_TRUE(WaitUntil(
        [&] { return LogText().contains(QStringLiteral("Audio: 80004005")); }, 30000))
        << LogText().right(2000).toStdString();
    EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\yard"),
                  QStringLiteral("audio_playlive"), 7),
        1u);
    Terminate();
}

} // namespace
} // namespace zk::test::local_audio_cases
