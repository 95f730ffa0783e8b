// The camera's PTZ side: the engine's PTZ seams, the PTZ worker of a run and
// the window's PTZ commands.
#include "camera/CameraWnd.h"

#include "app/CommandMailslot.h"
#include "app/HttpClient.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "sources/PtzRunner.h"
#include "sources/XServer.h"
#include "sources/XServerLink.h"

namespace {

// The camera as its PTZ worker reaches it. It holds the engine, so a worker
// left running after a stop touches nothing freed.
class CameraPtzSide final : public IPtzCamera {
public:
    std::shared_ptr<CCameraEngine> engine;
    QString root;
    QString key;
    QSize frameSize;
    std::shared_ptr<IPtzHttp> http;
    // Stays null unless the protocol is kCameraControlProtocol. It comes from the capture graph,
    // so CCameraWnd::Stop ends the worker before it releases that graph.
    IAMCameraControl* control = nullptr;
    zk::capture::CameraControlState controlState;
    // Empty when the camera opened no video connection of its own, as for a camera that joined a
    // leader in OpenNetwork.
    std::shared_ptr<XServerLink> link;

    QString ShortName() const override { return engine->ShortName(); }
    QString RegistryRoot() const override { return root; }
    QString KeyPath() const override { return key; }
    QSize FrameSize() const override { return frameSize; }
    zk::Clock& Clock() override { return engine->clock; }
    IPtzHttp* Http() override { return http.get(); }
    PtzCameraControl CameraControl() override { return {control, &controlState}; }
    void HoldOff(uint32_t ms) override { engine->motionDetector.HoldOff(ms); }
    void ArmStopTimer(uint32_t ms) override { engine->ArmTimer(CCameraWnd::kPtzTimerId, ms); }
    void Log(const QString& text, int level) override
    {
        LogMessage(engine->ShortName(), text, level);
    }
    std::shared_ptr<XServerLink> Connection() override { return link; }
};

// Takes one copy of the worker and uses it for both the check and the post, so a StopPtz running
// meanwhile can neither swap nor free it in between.
void PostPtzCommand(CCameraEngine& engine, int command, const QString& text)
{
    const std::shared_ptr<PtzRunner> runner = engine.PtzWorker();
    PtzEntryState state;
    state.live = engine.live.load();
    state.console = engine.console;
    state.enabled = runner != nullptr;
    state.name = engine.Name();
    // A null text means that none was given, while an empty but non-null one counts as given.
    // OnPtzCommand and OnPtzCommandAlt differ in just this.
    const std::optional<QString> given
        = text.isNull() ? std::nullopt : std::optional<QString>(text);
    // The worker is used here without a null check, so PtzEntry must not return true while
    // state.enabled is false.
    if (PtzEntry(state, command, given, [](const QString& line) { PostCommand(line); }))
        runner->Post(command, PtzText(text));
}

} // namespace

// Returns a counted copy, so the caller's worker stays alive after the lock is gone even if
// another one is set.
std::shared_ptr<PtzRunner> CCameraEngine::PtzWorker() const
{
    std::lock_guard lock(m_ptzMutex);
    return m_ptzRunner;
}

void CCameraEngine::SetPtzWorker(std::shared_ptr<PtzRunner> runner)
{
    std::lock_guard lock(m_ptzMutex);
    m_ptzRunner = std::move(runner);
}

// The callbacks are stored in the engine they refer to, hence the plain reference: a shared_ptr
// would make the engine keep itself alive. They look the worker up at each call, so they go on
// working when StartPtz replaces it.
void CCameraWnd::InstallPtz()
{
    CCameraEngine& e = *m_engine;
    e.ptzCommand = [&e](int command, const QString& text) { PostPtzCommand(e, command, text); };
    e.ptzAutoStop = [&e] {
        if (const std::shared_ptr<PtzRunner> runner = e.PtzWorker())
            runner->PostAutoStop();
    };
}

// Needs an opened source: the frame size, the connection's link and the camera control are taken
// once here and are not refreshed while the worker runs.
void CCameraWnd::StartPtz()
{
    StopPtz();
    if (!m_bPtzEnabled || m_engine->console)
        return;
    auto side = std::make_shared<CameraPtzSide>();
    side->engine = m_engine;
    side->root = CameraAppRoot();
    side->key = m_engine->KeyPath();
    side->frameSize = FrameSize();
    if (m_videoConnection)
        side->link = m_videoConnection->Link();
    if (m_ptzClient)
        side->http = MakePtzHttp(m_ptzClient);
    if (m_nPtzProtocol == ptz::kCameraControlProtocol)
        side->control = m_captureGraph->CameraControl(side->controlState);
    m_engine->SetPtzWorker(std::make_shared<PtzRunner>(std::move(side), m_nPtzProtocol));
}

// The worker is unpublished before it is stopped, so commands that arrive during the wait find
// none. The local copy also keeps the old worker from being destroyed while SetPtzWorker holds the
// mutex.
void CCameraWnd::StopPtz()
{
    std::shared_ptr<PtzRunner> runner = m_engine->PtzWorker();
    m_engine->SetPtzWorker(nullptr);
    if (runner)
        runner->Stop(zk::WorkerThread::kDestroyJoinMs);
}

void CCameraWnd::OnPtzCommand(unsigned id)
{
    if (m_engine->ptzCommand)
        m_engine->ptzCommand(int(id), QStringLiteral(""));
}

// The alternative menu ids lie kAltOffset above the plain ones; subtracting it gives the same
// command, sent with a null text.
void CCameraWnd::OnPtzCommandAlt(unsigned id)
{
    if (m_engine->ptzCommand)
        m_engine->ptzCommand(int(id) - ptz::kAltOffset, QString());
}

void CCameraWnd::OnPtzPreset(unsigned id)
{
    const std::vector<QString> entries = PtzPresetEntries(
        GetRegString(CameraAppRoot(), m_engine->KeyPath() + QStringLiteral("\\PTZ"),
            QStringLiteral("presets"), QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n")));
    // The subtraction is unsigned: an id below kPresetMenuFirst wraps to a huge number and fails
    // the range check like one past the end.
    const size_t n = id - unsigned(ptz::kPresetMenuFirst);
    if (n >= entries.size() || !m_engine->ptzCommand)
        return;
    // An empty entry is still a text, not "no text".
    m_engine->ptzCommand(ptz::kPreset, entries[n].isNull() ? QStringLiteral("") : entries[n]);
}
