// CLayoutWnd's camera groups and remote peers: the group rebuild (timer 2),
// the camera threads' tile drawing and connection sweep, the cross-trigger,
// the hidden-camera list and the peer register.
#include "ui/LayoutWnd.h"

#include "app/MessageLog.h"
#include "app/NeighbourServices.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/paths/Paths.h"
#include "remote/CameraGroupPlan.h"
#include "remote/ClipRoutes.h"
#include "remote/RequestRouting.h"
#include "remote/RemoteConnection.h"

#include <mutex>

using namespace zk::groups;

namespace {

// Collects what PlanGroups needs to know about one camera, from the registry and its status slot.
// A camera without a slot is passed on as such, with profile -1.
CameraFacts FactsOf(const CCameraWnd& camera)
{
    CameraFacts facts;
    const QString key = camera.Engine()->KeyPath();
    facts.group = GetRegString(
        kRegistryRoot, key, QStringLiteral("group"), QString(), KeyOpen::ExistingOnly);
    const CameraStatus* slot = camera.Slot();
    // The slot's profile is read as signed: a negative one keeps the camera
    // out of the composites.
    const int32_t profile = slot ? int32_t(LoadShared(slot->scheduleProfile)) : -1;
    const QString webCam = key + QStringLiteral("\\WebCam");
    facts.streamed = IsStreamed(slot != nullptr, profile,
        GetRegDword(kRegistryRoot, webCam, QStringLiteral("wmstream"), 0, KeyOpen::ExistingOnly),
        GetRegDword(kRegistryRoot, webCam, QStringLiteral("jpegstream"), 1, KeyOpen::ExistingOnly));
    // The old positions go into the plan, and RebuildGroups writes the new ones back to the same
    // fields.
    facts.oldIndex0 = camera.m_tiles.index0;
    facts.oldOwnIndex = camera.m_tiles.ownIndex;
    return facts;
}

// Before the camera has a display size the frame's own size stands in. The caller must pass a
// height above zero, which OnCameraFrame checks first.
double DisplayAspect(const CCameraWnd& camera, int width, int height)
{
    const QSize display = camera.DisplaySize();
    if (display.width() > 0 && display.height() > 0)
        return double(display.width()) / double(display.height());
    return double(width) / double(height);
}

} // namespace

// Takes the drawing lock exclusively and then the camera list semaphore. Both are needed because
// the rebuild deletes groups that camera threads draw into and walks the camera list.
void CLayoutWnd::OnGroupRebuildTimer()
{
    // A camera thread drawing a tile holds the drawing lock: try again at the
    // next tick, the timer stays armed.
    std::unique_lock drawing(m_drawingLock, std::try_to_lock);
    if (!drawing)
        return;
    {
        zk::SemaphoreGuard guard(m_cameraListSemaphore);
        KillTimer(kGroupRebuildTimerId);
        RebuildGroups();
        ++m_nRebuildCounter;
    }
    // Cleared only after a finished rebuild. Until then OnCameraFrame turns back at once, so
    // camera threads stop taking the lock this timer is trying to get.
    m_bRebuildPending = false;
}

// The caller must hold the drawing lock and the camera list semaphore. Camera indices in the plan
// refer to `sorted`, and `existing` indices to the old m_groups, so neither may be reordered
// before the plan has been applied.
void CLayoutWnd::RebuildGroups()
{
    std::vector<CCameraWnd*> sorted;
    GetSortedCameras(sorted);
    std::vector<CameraFacts> facts;
    facts.reserve(sorted.size());
    for (const CCameraWnd* camera : sorted)
        facts.push_back(FactsOf(*camera));
    std::vector<ExistingGroup> existing;
    for (const CCameraGroup* group : m_groups)
        existing.push_back({group->name, group->previousTileCount});

    const GroupPlan plan = PlanGroups(existing, facts);
    for (int removed : plan.removed) {
        m_groups[size_t(removed)]->DropSubscribers();
        // The deleted pointer stays in m_groups until the new list replaces it, so the old list
        // may be read below only through planned.existing.
        delete m_groups[size_t(removed)];
    }
    std::vector<CCameraGroup*> groups;
    for (const PlannedGroup& planned : plan.groups) {
        CCameraGroup* group = planned.existing >= 0 ? m_groups[size_t(planned.existing)]
                                                    : new CCameraGroup(planned.name, m_clock);
        group->enabled = true;
        group->changed = planned.changed;
        group->tileCount = planned.tileCount;
        group->members.clear();
        for (int member : planned.members)
            group->members.push_back(sorted[size_t(member)]);
        if (planned.action == CompositeAction::Remake) {
            // Recorded only when the composite is remade, so the next plan compares against the
            // size of the last composite made, not of the last rebuild.
            group->previousTileCount = planned.tileCount;
            group->MakeComposite(planned.grid);
        } else if (planned.action == CompositeAction::FillBlack) {
            group->FillBlack();
        }
        groups.push_back(group);
    }
    m_groups = std::move(groups);
    for (size_t c = 0; c < sorted.size(); ++c) {
        const CameraPlacement& placement = plan.cameras[c];
        CameraTiles& tiles = sorted[c]->m_tiles;
        tiles.index0 = placement.index0;
        tiles.ownIndex = placement.ownIndex;
        // ownGroup counts in the new list, so this has to come after the move into m_groups. Each
        // camera gets a fresh pointer or null, which leaves none pointing to a deleted group.
        tiles.ownGroup = placement.ownGroup >= 0 ? m_groups[size_t(placement.ownGroup)] : nullptr;
    }
}

void CLayoutWnd::OnCameraFrame(CCameraWnd& camera, const uint8_t* pixels, int width, int height)
{
    if (m_bRebuildPending.load())
        return;
    if (pixels && width > 0 && height > 0) {
        // A rebuild holding the lock skips this frame's tiles: camera threads
        // never wait for it.
        std::shared_lock drawing(m_drawingLock, std::try_to_lock);
        // The lock is shared, so several cameras can draw at once, each with the scalers in its
        // own m_tiles. It also keeps the groups alive while they are drawn into.
        if (drawing) {
            CameraTiles& tiles = camera.m_tiles;
            const double aspect = DisplayAspect(camera, width, height);
            CCameraGroup* all = m_groups.front();
            // index0 is the camera's place in the first group and ownIndex its place in its own
            // group; one frame may go to both. A group without subscribers costs no scaling.
            if (tiles.index0 >= 0 && all->SubscriberCount() > 0)
                all->DrawCameraTile(tiles.scaler0, pixels, width, height, aspect, tiles.index0);
            CCameraGroup* own = tiles.ownGroup;
            if (own && tiles.ownIndex >= 0 && own->SubscriberCount() > 0)
                own->DrawCameraTile(tiles.scalerOwn, pixels, width, height, aspect, tiles.ownIndex);
        }
    }
    SweepConnectionsIfDue();
}

void CLayoutWnd::SweepConnectionsIfDue()
{
    if (m_bRebuildPending.load())
        return;
    const uint32_t now = m_clock.NowMs32();
    if (zk::ElapsedMs(now, m_lastSweepMs.load()) <= zk::web::kPeerSweepMs)
        return;
    // Busy: a later frame sweeps; the spacing counts from the sweep that ran.
    zk::SemaphoreGuard guard(m_cameraListSemaphore, 0);
    // The time is tested again because another camera thread may have swept between the first test
    // and getting the semaphore.
    if (!guard || zk::ElapsedMs(now, m_lastSweepMs.load()) <= zk::web::kPeerSweepMs)
        return;
    m_lastSweepMs = now;
    const bool connected = zk::web::SweepPeers(m_connections, now);
    // Released before the hooks run, so that the status bar callback is not called with the camera
    // list locked. The block is written and the bar redrawn only when the connected state changes.
    guard.Release();
    SharedStatusBlock* block = m_peerHooks.statusBlock ? m_peerHooks.statusBlock() : nullptr;
    if (!block || (LoadShared(block->remoteActive) != 0) == connected)
        return;
    StoreShared(block->remoteActive, uint8_t(connected ? 1 : 0));
    if (m_peerHooks.invalidateStatusBar)
        m_peerHooks.invalidateStatusBar();
}

CRemoteConnection* CLayoutWnd::RegisterConnection(uint32_t address, const QString& object)
{
    bool isNew = false;
    CRemoteConnection* record
        = zk::web::RegisterPeer(m_connections, address, object, m_clock, isNew);
    // Only a new peer is announced; a known one just gets its record back. The result can be null,
    // so callers have to check it.
    if (record && isNew)
        zk::web::AnnouncePeer(m_peerHooks.announcer, *record);
    return record;
}

void CLayoutWnd::CrossTriggerGroup(CMotionDetector& detector, const QString& groups)
{
    zk::SemaphoreGuard guard(m_cameraListSemaphore);
    for (CCameraWnd* camera : m_cameras) {
        CMotionDetector& target = camera->Engine()->motionDetector;
        if (&target == &detector || !camera->m_bRunning.load())
            continue;
        const QString group = GetRegString(kRegistryRoot, camera->Engine()->KeyPath(),
            QStringLiteral("group"), QString(), KeyOpen::ExistingOnly)
                                  .toLower();
        // `groups` must be in lower case with a semicolon on both sides of each name. In
        // ";gatehouse;yard;" the group "Yard" is found as ";yard;", while "gate" does not match
        // part of "gatehouse".
        if (!group.isEmpty() && groups.contains(u';' + group + u';', Qt::CaseSensitive))
            target.Trigger();
    }
}

QString CLayoutWnd::GetUserCameraList(const QString& groups)
{
    zk::web::UserRights rights;
    rights.limitedToGroups = true;
    rights.allowedGroups = groups.toLower();
    return zk::web::GetUserCameraList(this, rights);
}

CLayoutWnd::PeerHooks CLayoutWnd::DefaultPeerHooks()
{
    PeerHooks hooks;
    hooks.announcer.log = [](const QString& source, const QString& text, int level) {
        LogMessage(source, text, level);
    };
    // The application is looked up on each call instead of being captured, so the hooks also work
    // while there is none: no user is found, and a null status block makes the sweep skip its
    // update.
    hooks.announcer.userOf = [](uint32_t address, QString& user) {
        CZorvKelmApp* app = ZkAppOrNull();
        return app && app->m_keyedTexts.GetKeyedText(address, user);
    };
    hooks.announcer.defaultSoundPath = zk::JoinPath(zk::DataRoot(), u"Sounds", u"pop.wav");
    // This is the address of m_connectSound, not a copy, so that object has to outlive the hooks.
    hooks.announcer.sound = &m_connectSound;
    hooks.statusBlock = []() -> SharedStatusBlock* {
        CZorvKelmApp* app = ZkAppOrNull();
        return app ? app->m_pStatus : nullptr;
    };
    hooks.invalidateStatusBar = [] {
        if (IMainFrame* frame = GetMainFrame())
            frame->InvalidateStatusBar();
    };
    return hooks;
}
