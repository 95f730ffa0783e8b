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
