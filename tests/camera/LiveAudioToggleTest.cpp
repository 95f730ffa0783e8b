// The camera's live audio toggle, its flag and "audio_playlive", the console
// form, the selection following of "autoaudio", and the camera thread's
// appends beside the GUI's toggling, on a private PulseAudio server.

#include "app/CommandMailslot.h"
#include "platform/ipc/Mailslot.h"
#include "tests/camera/CamThreadFixture.h"
#include "tests/peers/PulseServerSuite.h"

#include <atomic>
#include <thread>

namespace zk::test {
namespace {

WAVEFORMATEX Mono8k()
{
    WAVEFORMATEX f {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = 8000;
    f.wBitsPerSample = 16;
    return WithDerivedSizes(f);
}

class LiveAudioToggle : public zk::test::PulseServerSuiteOf<CamThreadRound> {
protected:
    void SetUp() override
    {
        PulseServerSuiteOf::SetUp();
        if (IsSkipped())
            return;
        WithAudio(*m_camera);
    }
    void TearDown() override
    {
        for (CCameraWnd* camera : m_frame.layout.cameras)
            camera->StopLiveAudio();
    }
    // Running with 8 kHz mono audio, playing on zk_a.
    static void WithAudio(CCameraWnd& camera)
    {
        const WAVEFORMATEX f = Mono8k();
        camera.SetAudio(true, f);
        camera.Engine()->audioQueue.Reset(&f);
        camera.Engine()->run = true;
        camera.m_liveAudioSink = QStringLiteral("zk_a");
    }
    DWORD PlayLive(const QString& camera = QStringLiteral("yard"))
    {
        return GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\") + camera,
            QStringLiteral("audio_playlive"), 7);
    }
};

TEST_F(LiveAudioToggle, TogglesThePlaybackAndWritesTheFlag)
{
    m_camera->OnPlayLiveAudio();
    EXPECT_TRUE(m_camera->LiveAudioPlaying());
    EXPECT_TRUE(Engine().liveAudio.Started());
    EXPECT_EQ(LoadShared(Slot().liveAudio), 1);
    EXPECT_EQ(PlayLive(), 1u);
    m_camera->OnPlayLiveAudio();
    EXPECT_FALSE(m_camera->LiveAudioPlaying());
    EXPECT_FALSE(Engine().liveAudio.Started());
    EXPECT_EQ(PlayLive(), 0u);
}

TEST_F(LiveAudioToggle, WithoutAudioOrNotRunningNothingStarts)
{
    const struct {
        const char* name;
        std::function<void(CCameraWnd&)> change;
    } cases[] = {
        {"not running", [](CCameraWnd& c) { c.Engine()->run = false; }},
        {"no audio", [](CCameraWnd& c) { c.SetAudio(false, {}); }},
        {"inactive queue", [](CCameraWnd& c) { c.Engine()->audioQueue.Reset(); }},
    };
    for (const auto& c : cases) {
        WithAudio(*m_camera);
        c.change(*m_camera);
        EXPECT_EQ(m_camera->StartLiveAudio(), E_FAIL) << c.name;
        m_camera->OnPlayLiveAudio();
        EXPECT_FALSE(m_camera->LiveAudioPlaying()) << c.name;
        EXPECT_FALSE(Engine().liveAudio.Started()) << c.name;
        EXPECT_EQ(PlayLive(), 0u) << c.name;
    }
}

TEST_F(LiveAudioToggle, ConsolePostsTheCommandAndPlaysNothing)
{
    MailslotCreateResult created = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(created.status, MailslotCreateStatus::Created);
    Engine().console = true;
    // The owner plays already: the console's toggle changes nothing here.
    StoreShared(Slot().liveAudio, uint8_t(1));
    m_camera->OnPlayLiveAudio();
    const std::optional<QByteArray> message = created.mailslot.Read();
    ASSERT_TRUE(message);
    const MailslotCommand command = ParseMailslotCommand(*message);
    EXPECT_EQ(command.verb, QStringLiteral("audio"));
    EXPECT_EQ(command.argument, QStringLiteral("yard"));
    EXPECT_FALSE(Engine().liveAudio.Started());
    EXPECT_EQ(LoadShared(Slot().liveAudio), 1);
    EXPECT_EQ(PlayLive(), 1u);
    StoreShared(Slot().liveAudio, uint8_t(0));
}

TEST_F(LiveAudioToggle, AutoAudioFollowsTheSelection)
{
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("autoaudio"), 1);
    CCameraWnd* other = MakeCamera(QStringLiteral("porch"), QStringLiteral("Porch"));
    WithAudio(*other);
    other->m_liveAudioSink = QStringLiteral("zk_b");
    ASSERT_TRUE(other->Slot());

    m_camera->SetSelected(true);
    EXPECT_TRUE(m_camera->LiveAudioPlaying());
    // Selecting the other camera: the first stops, the second plays.
    m_camera->SetSelected(false);
    other->SetSelected(true);
    EXPECT_FALSE(m_camera->LiveAudioPlaying());
    EXPECT_TRUE(other->LiveAudioPlaying());
    EXPECT_TRUE(other->Engine()->liveAudio.Started());
    other->FollowAutoAudio(false);
    EXPECT_FALSE(other->LiveAudioPlaying());

    // Without "autoaudio" the selection leaves the playback alone.
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("autoaudio"), 0);
    m_camera->SetSelected(true);
    EXPECT_FALSE(m_camera->LiveAudioPlaying());
}

// The start asks for the playback "on" as stored: "autoaudio" plays the
// selected camera only, else "audio_playlive" decides; a second start while
// playing keeps the playback, and the stored value is never written, also
// when a restart requested meanwhile has cleared the run flag.
TEST_F(LiveAudioToggle, TheStartFollowsTheStoredChoiceAndNeverWritesIt)
{
    const struct {
        const char* name;
        DWORD playLive, autoAudio;
        bool selected, running, plays;
    } cases[] = {
        {"stored on", 1, 0, false, true, true},
        {"stored off", 0, 0, true, true, false},
        {"autoaudio, selected", 0, 1, true, true, true},
        {"autoaudio, not selected", 1, 1, false, true, false},
        {"stored on, restart requested", 1, 0, false, false, false},
    };
    for (const auto& c : cases) {
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\yard"),
            QStringLiteral("audio_playlive"), c.playLive);
        SetRegDword(
            kRegistryRoot, QStringLiteral("Options"), QStringLiteral("autoaudio"), c.autoAudio);
        // Set behind the selection's own following of "autoaudio".
        StoreShared(Slot().selected, uint8_t(c.selected ? 1 : 0));
        Engine().run = c.running;
        for (int start = 0; start < 2; ++start) {
            m_camera->PlayStoredLiveAudio();
            EXPECT_EQ(m_camera->LiveAudioPlaying(), c.plays) << c.name << " start " << start;
            EXPECT_EQ(Engine().liveAudio.Started(), c.plays) << c.name << " start " << start;
            EXPECT_EQ(PlayLive(), c.playLive) << c.name << " start " << start;
        }
        m_camera->StopLiveAudio();
    }
}

// Audio not ready at the start: the stored choice stays, and the camera
// thread's first round with an active queue has the window start the
// playback. A toggle meanwhile drops the waiting request.
TEST_F(LiveAudioToggle, AStartBeforeTheAudioIsReadyPlaysOnceItIs)
{
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\yard"), QStringLiteral("audio_playlive"), 1);
    const WAVEFORMATEX f = Mono8k();
    m_audio = true;
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();

    Engine().audioQueue.Reset();
    m_camera->PlayStoredLiveAudio();
    EXPECT_FALSE(m_camera->LiveAudioPlaying());
    EXPECT_EQ(PlayLive(), 1u);
    ASSERT_TRUE(loop->Round());
    EXPECT_EQ(ArmCount(CCameraWnd::kLiveAudioTimerId), 0);

    Engine().audioQueue.Reset(&f);
    ASSERT_TRUE(loop->Round());
    ASSERT_TRUE(loop->Round());
    EXPECT_EQ(ArmCount(CCameraWnd::kLiveAudioTimerId), 1);
    m_camera->OnTimer(CCameraWnd::kLiveAudioTimerId);
    EXPECT_TRUE(m_camera->LiveAudioPlaying());
    EXPECT_TRUE(Engine().liveAudio.Started());
    EXPECT_EQ(PlayLive(), 1u);

    // Waiting again, the user turns the playback on and off before the timer.
    m_camera->StopLiveAudio();
    Engine().audioQueue.Reset();
    m_camera->PlayStoredLiveAudio();
    Engine().audioQueue.Reset(&f);
    ASSERT_TRUE(loop->Round());
    EXPECT_EQ(ArmCount(CCameraWnd::kLiveAudioTimerId), 2);
    m_camera->OnPlayLiveAudio();
    m_camera->OnPlayLiveAudio();
    m_camera->OnTimer(CCameraWnd::kLiveAudioTimerId);
    EXPECT_FALSE(m_camera->LiveAudioPlaying());
    EXPECT_EQ(PlayLive(), 0u);
    loop->End();
}

// A sound output that does not open is logged once and leaves the stored
// choice; the camera thread arms no retry.
TEST_F(LiveAudioToggle, AnOutputThatDoesNotOpenIsLoggedOnce)
{
    SetRegDword(
        kRegistryRoot, QStringLiteral("Cameras\\yard"), QStringLiteral("audio_playlive"), 1);
    m_camera->m_liveAudioSink = QStringLiteral("zk_no_such_sink");
    m_audio = true;
    ASSERT_TRUE(Ring().Reset(16, 8, 2000000, 0));
    auto loop = MakeLoop();
    ClearLog();
    m_camera->PlayStoredLiveAudio();
    ASSERT_TRUE(loop->Round());
    EXPECT_EQ(ArmCount(CCameraWnd::kLiveAudioTimerId), 0);
    EXPECT_FALSE(m_camera->LiveAudioPlaying());
    EXPECT_EQ(PlayLive(), 1u);
    int logged = 0;
    for (const LogRecord& record : CopyLogRecords())
        logged += QString::fromUtf16(record.text)
            == QStringLiteral("Live audio: the sound output could not be opened");
    EXPECT_EQ(logged, 1);
}

TEST_F(LiveAudioToggle, AppendsWhileTheGuiToggles)
{
    std::atomic<bool> quit {false};
    std::atomic<int> taken {0};
    std::thread camthread([&] {
        std::vector<uint8_t> block(1600, 1);
        while (!quit.load()) {
            if (LoadShared(Slot().liveAudio) && Engine().liveAudio.Append(block))
                taken.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    for (int i = 0; i < 10; ++i) {
        m_camera->OnPlayLiveAudio();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    quit = true;
    camthread.join();
    EXPECT_GT(taken.load(), 0);
    EXPECT_FALSE(m_camera->LiveAudioPlaying());
}

} // namespace
} // namespace zk::test
