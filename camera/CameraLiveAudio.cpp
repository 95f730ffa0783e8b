// The camera window's live audio: the toggle, its start and stop, and the
// selection following of "autoaudio".

#include "app/CommandMailslot.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"

namespace {

bool AutoAudio()
{
    return GetRegDword(CameraAppRoot(), QStringLiteral("Options"), QStringLiteral("autoaudio"), 0)
        != 0;
}

} // namespace

bool CCameraWnd::LiveAudioPlaying() const
{
    const CameraStatus* slot = Slot();
    return slot && LoadShared(slot->liveAudio) != 0;
}

zk::HRESULT CCameraWnd::StartLiveAudio()
{
    CCameraEngine& e = *m_engine;
    if (!e.run.load() || !m_bAudioEnabled || !e.audioQueue.Active()
        || m_audioFormat.nBlockAlign == 0)
        return zk::E_FAIL;
    // The engine owns the player: the thread only looks at it.
    std::weak_ptr<CCameraEngine> engine = m_engine;
    return e.liveAudio.Start(
        m_audioFormat,
        [engine] {
            const std::shared_ptr<CCameraEngine> e = engine.lock();
            return e && e->run.load();
        },
        m_liveAudioSink);
}

void CCameraWnd::StopLiveAudio()
{
    m_engine->liveAudioWait = CCameraEngine::LiveAudioWait::None;
    if (CameraStatus* slot = Slot())
        StoreShared(slot->liveAudio, uint8_t(0));
    m_engine->liveAudio.Stop();
}

void CCameraWnd::OnPlayLiveAudio()
{
    if (m_commandHooks.playLiveAudio) {
        m_commandHooks.playLiveAudio();
        return;
    }
    CameraStatus* slot = Slot();
    if (!slot)
        return;
    const bool playing = LoadShared(slot->liveAudio) != 0;
    // The user's choice replaces a start's request still waiting for audio.
    m_engine->liveAudioWait = CCameraEngine::LiveAudioWait::None;
    if (m_engine->console) {
        // The owning instance toggles; PostCommand leaves a name too long
        // for the mailslot unsent.
        PostCommand(QStringLiteral("audio:%1").arg(Name()));
    } else if (playing) {
        StopLiveAudio();
    } else if (StartLiveAudio() >= 0) {
        StoreShared(slot->liveAudio, uint8_t(1));
    }
    SetRegDword(CameraAppRoot(), m_engine->KeyPath(), QStringLiteral("audio_playlive"),
        zk::DWORD(LoadShared(slot->liveAudio) != 0 ? 1 : 0));
}

void CCameraWnd::PlayStoredLiveAudio()
{
    const QString root = CameraAppRoot();
    const auto stored = [&root](const QString& key, const char* name) {
        return GetRegDword(root, key, QString::fromLatin1(name), 0, KeyOpen::ExistingOnly) != 0;
    };
    // "autoaudio" plays the selected camera only, whatever it stored.
    const bool wanted = stored(QStringLiteral("Options"), "autoaudio")
        ? IsSelected()
        : stored(m_engine->KeyPath(), "audio_playlive");
    if (wanted)
        RequestLiveAudio();
}

void CCameraWnd::RequestLiveAudio()
{
    CameraStatus* slot = Slot();
    if (!slot || LoadShared(slot->liveAudio) != 0)
        return;
    CCameraEngine& e = *m_engine;
    if (e.console) {
        // Only the owning instance plays; its toggle finds the playback off.
        PostCommand(QStringLiteral("audio:%1").arg(Name()));
        return;
    }
    if (StartLiveAudio() >= 0) {
        e.liveAudioWait = CCameraEngine::LiveAudioWait::None;
        StoreShared(slot->liveAudio, uint8_t(1));
        return;
    }
    // Stopping (the next start asks again), or no sound: its start said why.
    if (!e.run.load() || !m_bAudioEnabled)
        return;
    if (!e.audioQueue.Active()) {
        e.liveAudioWait = CCameraEngine::LiveAudioWait::ForAudio;
        return;
    }
    e.liveAudioWait = CCameraEngine::LiveAudioWait::None;
    LogMessage(ShortName(), QStringLiteral("Live audio: the sound output could not be opened"), 1);
}

void CCameraWnd::RetryLiveAudio()
{
    KillTimer(kLiveAudioTimerId);
    auto armed = CCameraEngine::LiveAudioWait::Armed;
    // A stop or a toggle since the timer was armed dropped the request.
    if (m_engine->liveAudioWait.compare_exchange_strong(armed, CCameraEngine::LiveAudioWait::None))
        RequestLiveAudio();
}

void CCameraWnd::FollowAutoAudio(bool wanted)
{
    if (AutoAudio() && LiveAudioPlaying() != wanted)
        OnPlayLiveAudio();
}
