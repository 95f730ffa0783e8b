// The sound alert on a private PulseAudio server, recorded from the default
// sink's monitor: the sound dialog's Test plays the shipped alarm through the
// program's test player (and a closed dialog does not cut it), and a sound
// alert switched on through the Alerts page and its dialog, stored by the
// sheet's OK, makes the alert thread of the camera's next start play the
// chosen file when the camera's slot says it is triggered.
#include "app/SharedStatusBlock.h"
#include "app/RegistryHelpers.h"
#include "app/ShippedSounds.h"
#include "dialogs/CAlertPhoneDlg.h"
#include "dialogs/CAlertSoundDlg.h"
#include "dialogs/CCamAlerts.h"
#include "dialogs/CCameraProps.h"
#include "platform/media/SoundPlayer.h"
#include "remote/AltThread.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/peers/PulseServer.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zk::test {
namespace {

// These tests drive the real alert dialogs and then check the result in recorded sound or in the
// registry. One PulseAudio server serves the whole suite, while each test gets its own data root
// with the shipped sound installed. The sound tests open a recorder on the sink before anything
// can play, keep the GUI running for a fixed time, then measure the recorded PCM. The phone dialog
// test records nothing and compares the list with the server's sinks.
const QString kAlerts = QStringLiteral("Cameras\\cam\\Alerts");
// The shipped alarm lasts two seconds.
constexpr int kAlarmMs = 2000;

class AlertSoundIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_pulse = std::make_unique<PulseServer>();
        s_pulse->start();
    }
    static void TearDownTestSuite() { s_pulse.reset(); }
    void SetUp() override
    {
        // A server that failed to start skips each test here, because the skip returns from SetUp
        // and gtest then leaves out the test body.
        if (!s_pulse->error().isEmpty())
            GTEST_SKIP() << s_pulse->error().toStdString();
        ASSERT_EQ(InstallShippedSounds(m_root.path()), 1);
    }

    // Lets the GUI run for `ms`.
    static void Spin(int ms)
    {
        // The steady clock keeps the wait independent of changes to the system time. Events are
        // handled about every 10 ms, so the wait can overrun slightly.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            QApplication::processEvents();
            QThread::msleep(10);
        }
    }

    static inline std::unique_ptr<PulseServer> s_pulse;
    TempDataRoot m_root;
};

TEST_F(AlertSoundIntegration, TestPlaysTheDefaultAlarmAndClosingTheDialogDoesNotCutIt)
{
    // The recorder must exist before the click, or the start of the alarm would be missing from
    // the measured length. The inner scope destroys the dialog straight after the click, while the
    // alarm has barely begun.
    PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
    {
        CAlertSoundDlg dialog(kAlerts, nullptr);
        EXPECT_EQ(dialog.findChild<QLineEdit*>(QString::number(CAlertSoundDlg::kPathId))->text(),
            m_root.file(QStringLiteral("Sounds/alarm.wav")));
        dialog.findChild<QPushButton*>(QString::number(CAlertSoundDlg::kTestId))->click();
    }
    // Waits 2800 ms in all, which leaves 800 ms for a slow start of playback. A length from 1750
    // to 2250 ms passes, so an alarm cut off with the dialog would fall short.
    Spin(kAlarmMs + 800);
    EXPECT_NEAR(PulseServer::SoundMs(recorder.stop()), kAlarmMs, 250);
}

TEST_F(AlertSoundIntegration, ASoundAlertSetOnThePagePlaysWhenTheCamerasAlertThreadSeesATrigger)
{
    // A one-second tone chosen in the dialog.
    const QString tone = m_root.file(QStringLiteral("Sounds/tone.wav"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("sine=frequency=440:sample_rate=44100:duration=1"), tone});
    ASSERT_TRUE(ffmpeg.waitForFinished(20000) && ffmpeg.exitCode() == 0);

    CameraSheetRequest request;
    request.keyName = request.newName = QStringLiteral("cam");
    request.shortName = QStringLiteral("cam");
    CCameraProps sheet(request);
    auto* page = static_cast<CCamAlerts*>(sheet.Page(CCameraProps::kAlertsPage));
    AlertDialogServices services;
    // Answers Browse with the tone directly, so no file chooser opens.
    services.pickFile = [&](QWidget*, const QString&, const QString&, const QString&,
                            const QString&) { return std::optional<QString>(tone); };
    page->SetDialogServices(services);
    sheet.CreateSheet();
    ASSERT_TRUE(sheet.SetActivePage(CCameraProps::kAlertsPage));
    // Set up before the click on Configure, since that click opens a modal dialog and returns only
    // once the dialog has closed.
    WhenModal([] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QPushButton*>(QString::number(CAlertSoundDlg::kBrowseId))->click();
        dialog->findChild<QCheckBox*>(QString::number(CAlertSoundDlg::kLoopId))->click();
        dialog->findChild<QPushButton*>(QStringLiteral("1"))->click();
    });
    page->findChild<QPushButton*>(QString::number(CCamAlerts::kSoundConfigureId))->click();
    WhenModal([&] { sheet.OkButton()->click(); });
    ASSERT_EQ(sheet.exec(), kSheetIdOk);

    // The camera's start reads the settings into its alert thread.
    CameraStatus slot {};
    StoreShared(slot.scheduleProfile, 1u);
    std::atomic<bool> running {true};
    AltThreadLink link;
    link.root = kRegistryRoot;
    link.name = QStringLiteral("cam");
    link.shortName = QStringLiteral("cam");
    link.slot = &slot;
    link.running = [&] { return running.load(); };
    link.paused = [] { return false; };
    link.repaint = [] {};
    PulseServer::Recorder recorder(*s_pulse, QStringLiteral("zk_a"));
    // The thread moves `link` out by reference, so this function must not use it afterwards.
    // `slot` and `running` are locals the thread still reads, so they must outlive the join.
    std::thread thread([&] { RunAltThread(std::move(link)); });
    // Half a second of quiet before the trigger. The onset check of at least 400 ms relies on it
    // to show that nothing sounded early.
    Spin(500);
    StoreShared(slot.triggered, uint8_t(1));
    // An EXPECT rather than an ASSERT, because returning here would destroy a joinable std::thread
    // and end the program.
    EXPECT_TRUE(WaitUntil([&] { return LoadShared(slot.soundsPlayed) == 1u; }, 5000));
    StoreShared(slot.triggered, uint8_t(0));
    // Long enough for the one-second tone to finish and for an unwanted second round to show: that
    // would measure near 2000 ms, outside the accepted 800 to 1200.
    Spin(1800);
    running = false;
    thread.join();
    const QByteArray pcm = recorder.stop();
    EXPECT_NEAR(PulseServer::SoundMs(pcm), 1000, 200);
    EXPECT_GE(PulseServer::OnsetMs(pcm), 400);
}

TEST_F(AlertSoundIntegration, ThePhoneDialogListsTheServersSinksAndStoresTheChosenPosition)
{
    const QStringList sinks = zk::EnumerateOutputDevices();
    ASSERT_EQ(sinks.size(), 2);
    // Stored before the dialog is built, so that it opens on the second sink and the later choice
    // of 0 is a real change.
    SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("phone_audiodevice"), 1);
    CAlertPhoneDlg dialog(kAlerts, nullptr);
    auto* list = dialog.findChild<QComboBox*>(QString::number(CAlertPhoneDlg::kAudioDeviceId));
    ASSERT_NE(list, nullptr);
    QStringList listed;
    for (int i = 0; i < list->count(); ++i)
        listed << list->itemText(i);
    EXPECT_EQ(listed, sinks);
    EXPECT_EQ(list->currentIndex(), 1);
    list->setCurrentIndex(0);
    dialog.findChild<QPushButton*>(QStringLiteral("1"))->click();
    // The 0xDEAD default tells a missing value apart from a stored 0.
    EXPECT_EQ(GetRegDword(kRegistryRoot, kAlerts, QStringLiteral("phone_audiodevice"), 0xDEAD), 0u);
}

} // namespace
} // namespace zk::test
