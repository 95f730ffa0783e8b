// The camera window's commands, double-click, keys and desktop window (the
// engine half; the widget carries out what it asks through ICameraView).
#include "camera/CameraCommands.h"

#include "app/CommandMailslot.h"
#include "app/MainFrameAccess.h"
#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraHost.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace zk::camcmd {

// Turns menu commands, double-clicks, Escape, drops and window moves into changes to one camera.
// The free functions at the top decide from plain values and touch no state; the CCameraWnd
// methods gather registry values, shared status and member flags, ask them, and carry out the
// answer. OnCommand is the main entry, and several input handlers feed back into it. The desktop
// window rests on m_bDesktopWindow, m_bShownAlone and m_bMaximized, which decide what is saved and
// what a second call undoes. Deletes and renames are left to timers, and with console set, resets
// and recording are posted as text commands.
QRect FitDesktopRect(const StoredRect& stored, const QRect& work)
{
    const int64_t workLeft = work.left();
    const int64_t workTop = work.top();
    // The floor of 1 keeps the upper bound of the clamps below from dropping under their lower
    // bound, which std::clamp does not allow.
    const int64_t workWidth = std::max<int64_t>(work.width(), 1);
    const int64_t workHeight = std::max<int64_t>(work.height(), 1);
    int64_t width = stored.width;
    int64_t height = stored.height;
    // The outer max wins when the window is wider than the work area. With a work area of 0 and
    // width 1920, a stored left of 1800 and width 320 give 1600; a width of 3000 gives a limit of
    // -1080, so the left edge becomes 0 and the width is cut to 1920 below.
    const int64_t left
        = std::max(workLeft, std::min<int64_t>(stored.left, workLeft + workWidth - width));
    const int64_t top
        = std::max(workTop, std::min<int64_t>(stored.top, workTop + workHeight - height));
    width = std::clamp<int64_t>(width, 1, workWidth);
    height = std::clamp<int64_t>(height, 1, workHeight);
    return QRect(int(left), int(top), int(width), int(height));
}

// Only the two confirming results lead to any action. Deletion excludes everything else, and a
// camera rename excludes the reset and restart, but a folder rename can go with either a camera
// rename or a restart.
SheetActions SheetResultActions(const SheetInputs& in)
{
    SheetActions actions;
    if (in.result != kSheetIdOk && in.result != kSheetImported)
        return actions;
    // Tested before the names are compared, as an empty new name would otherwise count as a
    // rename.
    if (in.newName.isEmpty()) {
        actions.deleteCamera = true;
        return actions;
    }
    actions.renameFolder = in.newShortName != in.oldShortName;
    // The comparison uses the name as typed; backslashes are replaced only in the pending name, so
    // "Yard\Gate" is passed on as "Yard/Gate".
    if (in.newName != in.oldName) {
        actions.renameCamera = true;
        actions.pendingName = in.newName;
        actions.pendingName.replace(u'\\', u'/');
    } else if (in.console) {
        // With console set the reset is always posted, and the local restart is added only if the
        // camera is not started here.
        actions.postReset = true;
        actions.localRestart = !in.started;
        actions.clearDisplayError = !in.started;
    } else {
        actions.localRestart = true;
    }
    return actions;
}

// Inside a desktop window values 0 and 1 act alike: value 1 there maximises or restores, or goes
// back to the layout if the camera is shown alone. Values above 3 do nothing.
DoubleClick DoubleClickChoice(uint32_t value, bool desktopWindow, bool shownAlone)
{
    switch (value) {
    case 0:
    case 1:
        if (!desktopWindow)
            return value == 0 ? DoubleClick::ShowAloneHere : DoubleClick::ShowAloneSaved;
        return shownAlone ? DoubleClick::ReturnToLayout : DoubleClick::ToggleMaximise;
    case 2:
        // Also returned when the camera already has a desktop window; command 32792 is a toggle,
        // so the double-click then closes it.
        return DoubleClick::DesktopWindow;
    case 3:
        return DoubleClick::Properties;
    default:
        return DoubleClick::None;
    }
}

DoubleClick DoubleClickAt(
    uint32_t value, bool insideVideo, bool desktopWindow, bool shownAlone, bool fullScreen)
{
    if (fullScreen)
        return DoubleClick::LeaveFullScreen;
    // With value 3, a double-click on the border does nothing even in a desktop window, while
    // value 0 there still toggles the maximised state.
    if (!insideVideo && !(desktopWindow && value <= 1))
        return DoubleClick::None;
    return DoubleClickChoice(value, desktopWindow, shownAlone);
}

} // namespace zk::camcmd

namespace {

using namespace zk::camcmd;

constexpr unsigned kRequestDelayMs = 250;
constexpr unsigned kTopmostDelayMs = 4000;
constexpr unsigned kIdsDeleteCamera = 58583;
constexpr unsigned kIdsRecordingTitle = 58665;
constexpr unsigned kCmdStats = 58489;
constexpr unsigned kCmdSourceDialog = 32776;
constexpr unsigned kCmdFormatDialog = 32777;
constexpr unsigned kDeviceSourcePage = 58624;
constexpr unsigned kDeviceFormatPage = 58623;
// Together with kClipWaitMs this bounds the wait for a clip at 10 x 100 ms, about one second.
constexpr int kClipWaitRounds = 10;
constexpr uint32_t kClipWaitMs = 100;
constexpr uint32_t kDropListWaitMs = 5000;

QString Metrics(const QString& key)
{
    return key + QStringLiteral("\\WindowMetrics");
}

QString Options()
{
    return QStringLiteral("Options");
}

// Gives null with console set, so the callers leave the shared wantedWhileMinimised flag alone in
// that case.
CameraStatus* SlotIfOwned(CCameraWnd& camera)
{
    return camera.Engine()->console ? nullptr : camera.Slot();
}

// The shared status block's wanted camera.
int32_t* WantedCamera()
{
    SharedStatusBlock* status = CameraStatusBlock();
    return status ? &status->wantedCamera : nullptr;
}

} // namespace

QString CCameraWnd::DataFolder(const QString& shortName)
{
    return zk::JoinPath(zk::JoinPath(zk::DataRoot(), QStringLiteral("Cameras")), shortName);
}

// True means the id belongs here, even if nothing happened because the frame, view or hook was
// absent. False is returned only for ids that no range or case covers.
bool CCameraWnd::OnCommand(unsigned id)
{
    IMainFrame* frame = CameraMainFrame();
    // The gap at 32876 is deliberate to keep: that id has no case below either and is reported as
    // not handled.
    if ((id >= 32868 && id <= 32875) || (id >= 32877 && id <= 32879)) {
        if (frame)
            frame->PostFrameCommand(id);
        return true;
    }
    if (id >= 58686 && id <= 58721) {
        OnPtzCommand(id);
        return true;
    }
    if (id >= 58800 && id <= 58806) {
        OnPtzCommandAlt(id);
        return true;
    }
    if (id >= 58725 && id <= 58740) {
        OnPtzPreset(id);
        return true;
    }
    if (id >= 58623 && id <= 58638) {
        if (m_commandHooks.deviceProperties)
            m_commandHooks.deviceProperties(id);
        else
            OnDeviceProperties(id);
        return true;
    }
    switch (id) {
    case 32774: {
        if (frame)
            frame->OpenWebPageNone();
        CameraSheetRequest request;
        // The restart worker waits while the sheet is open.
        m_engine->busy = true;
        const int result = OnCameraProperties(request);
        // Cleared before the result is applied, so a restart requested by ApplySheetResult is not
        // held back by the sheet that asked for it.
        m_engine->busy = false;
        ApplySheetResult(result, request);
        return true;
    }
    case 32820:
        OnPlayLiveAudio();
        return true;
    case 32801:
        if (frame) {
            frame->SendFrameCommand(kCmdStats);
            frame->ShowStatusPage(1);
        }
        return true;
    case 32798:
        OnEnabled();
        return true;
    case 58491:
        OnReset();
        return true;
    case 32795: {
        // The name is put in by plain text replacement, not by a format call, so percent signs in
        // a camera name do no harm.
        const QString text = zk::LoadString(kIdsDeleteCamera).replace(QStringLiteral("%s"), Name());
        // The camera is not deleted inside its own command handler; the timer starts that later.
        // Without a frame nobody can be asked, so nothing is deleted.
        if (frame && frame->AskYesNo(text))
            m_engine->ArmTimer(kDeleteTimerId, kRequestDelayMs);
        return true;
    }
    case 32773:
        if (frame)
            frame->PostFrameCommand(id);
        return true;
    case 58485:
        if (m_view)
            m_view->Minimise();
        return true;
    case 58486:
        OnMaximize();
        return true;
    case kZoomOutCommand:
        OnZoomOut();
        return true;
    case 32792:
        OnOpenInDesktopWindow();
        return true;
    case 1104:
        OnKeepOnTop();
        return true;
    case 32819:
    case 32828:
    case 32830:
    case 32794:
        if (frame)
            frame->Layout().OnLayoutCommand(id);
        return true;
    case 58473:
        if (m_commandHooks.saveSnapshot)
            m_commandHooks.saveSnapshot();
        else
            SaveSnapshot();
        return true;
    case 58500:
        ToggleRecording(true);
        return true;
    case kCmdSourceDialog:
    case kCmdFormatDialog:
        // V4L2 has no driver dialogs: the device's own pages stand in.
        if (m_commandHooks.deviceProperties)
            m_commandHooks.deviceProperties(
                id == kCmdSourceDialog ? kDeviceSourcePage : kDeviceFormatPage);
        else
            OnDeviceProperties(id == kCmdSourceDialog ? kDeviceSourcePage : kDeviceFormatPage);
        // Armed only after the page call has returned, and whether or not anything was changed
        // there.
        m_engine->ArmTimer(kRestartTimerId, kRequestDelayMs);
        if (frame)
            frame->ResizeFrame();
        return true;
    default:
        return false;
    }
}

// The shared manualRecording flag is the state being toggled. With console set this instance only
// posts the request and leaves the flag, the title and the viewer alone.
void CCameraWnd::ToggleRecording(bool openAfterStop)
{
    if (m_engine->console) {
        PostCommand(QStringLiteral("video:%1").arg(Name()));
        return;
    }
    CameraStatus* slot = Slot();
    if (!slot)
        return;
    if (LoadShared(slot->manualRecording) == 0) {
        StoreShared(slot->manualRecording, uint8_t(1));
        if (m_bDesktopWindow && m_view)
            m_view->SetTitle(zk::LoadString(kIdsRecordingTitle));
        else
            InvalidateBorder();
        return;
    }
    // Read before the flag goes to 0, so the path is still known if the clip closes once recording
    // stops.
    ManualClip clip = m_commandHooks.manualClip ? m_commandHooks.manualClip() : ManualClip {};
    const QString path = clip.open ? clip.path : QString();
    StoreShared(slot->manualRecording, uint8_t(0));
    if (m_bDesktopWindow && m_view)
        m_view->SetTitle(Name());
    else
        InvalidateBorder();
    ICameraHost* host = CameraHost();
    const bool service = host && host->ServiceMode();
    if (!openAfterStop || path.isEmpty() || service
        || GetRegDword(CameraAppRoot(), QStringLiteral("clips"), QStringLiteral("vmovie"), 1) == 0)
        return;
    // Blocks the caller while the clip is still open and not zkd, asking the hook again after each
    // pause.
    for (int round = 0; round < kClipWaitRounds && clip.open && !clip.zkd; ++round) {
        m_engine->clock.Sleep(kClipWaitMs);
        clip = m_commandHooks.manualClip();
    }
    // If the clip is still open and not zkd after the last round, the viewer is not shown.
    if (!clip.open || clip.zkd) {
        if (IMainFrame* frame = CameraMainFrame())
            frame->ShowViewer(path);
    }
}

// Takes the old names and the running state first, then follows SheetResultActions in a fixed
// order: delete, folder, camera name, reset and restart. Delete and camera rename end the method
// early.
void CCameraWnd::ApplySheetResult(int result, const CameraSheetRequest& request)
{
    SheetInputs in;
    in.result = result;
    in.oldName = Name();
    in.newName = request.newName;
    in.oldShortName = ShortName();
    in.newShortName = request.shortName;
    in.console = m_engine->console;
    in.started = m_bRunning;
    const SheetActions actions = SheetResultActions(in);
    if (actions.deleteCamera) {
        m_engine->ArmTimer(kDeleteTimerId, kRequestDelayMs);
        return;
    }
    // A failed folder rename is only logged, and the steps after it still run.
    if (actions.renameFolder) {
        const QString cameras = zk::JoinPath(zk::DataRoot(), QStringLiteral("Cameras"));
        const std::optional<QString> from = zk::PathInsideFolder(cameras, in.oldShortName);
        const std::optional<QString> to = zk::PathInsideFolder(cameras, in.newShortName);
        QString error;
        // The first failing test gives the message. exists() follows links and is false for a
        // dangling one, hence the extra link test on the target. A source folder that does not
        // exist is no error, as there is nothing to move.
        if (!from || !to)
            error = QStringLiteral("outside the folder");
        else if (QFileInfo::exists(*to) || QFileInfo(*to).isSymLink())
            error = QStringLiteral("it exists");
        else if (QFileInfo::exists(*from) && !QDir().rename(*from, *to))
            error = QStringLiteral("rename failed");
        if (!error.isEmpty()) {
            // A record holds 99 characters: the folders by their names in
            // the cameras folder.
            LogMessage(in.newShortName,
                QStringLiteral("Cannot rename folder Cameras/%1 to Cameras/%2: %3")
                    .arg(in.oldShortName, in.newShortName, error),
                1);
        }
    }
    if (actions.renameCamera) {
        SetNewName(actions.pendingName);
        m_engine->ArmTimer(kRenameTimerId, kRequestDelayMs);
        return;
    }
    if (actions.postReset)
        PostCommand(QStringLiteral("reset:%1").arg(Name()));
    // Done before the restart request, so the old error does not outlast it.
    if (actions.clearDisplayError)
        m_engine->displayError = 0;
    if (actions.localRestart)
        StopRequest(kRestartTimerId);
}

// Follows the same rule as a confirmed sheet with an unchanged name: with console set the reset is
// posted, and a camera already running here needs no more than that.
void CCameraWnd::OnReset()
{
    m_engine->showErrors
        = GetRegDword(CameraAppRoot(), Options(), QStringLiteral("showcxnerrors"), 1);
    if (m_engine->console) {
        PostCommand(QStringLiteral("reset:%1").arg(Name()));
        if (m_bRunning)
            return;
        m_engine->displayError = 0;
    }
    StopRequest(kRestartTimerId);
}

void CCameraWnd::OnEnabled()
{
    const QString root = CameraAppRoot();
    // This is the new state, the opposite of the stored one. A missing value counts as 1, so the
    // first toggle on a fresh key disables the camera.
    const bool enabled = GetRegDword(root, m_engine->KeyPath(), QStringLiteral("enabled"), 1) == 0;
    SetRegDword(root, m_engine->KeyPath(), QStringLiteral("enabled"), enabled ? 1 : 0);
    m_bEnabled = enabled;
    m_engine->showErrors = GetRegDword(root, Options(), QStringLiteral("showcxnerrors"), 1);
    if (m_engine->console) {
        PostCommand(QStringLiteral("reset:%1").arg(Name()));
        // After a disable the posted reset is enough; an enable goes on to the local request as
        // well. Without console both directions reach it.
        if (!enabled)
            return;
    }
    StopRequest(kResetTimerId);
}

void CCameraWnd::DoDoubleClickAction()
{
    const uint32_t value
        = GetRegDword(CameraAppRoot(), Options(), QStringLiteral("doubleclick"), 0);
    switch (DoubleClickChoice(value, m_bDesktopWindow, m_bShownAlone)) {
    case DoubleClick::ShowAloneHere:
    case DoubleClick::ShowAloneSaved:
        // Set before the window opens, because OnOpenInDesktopWindow reads it to open maximised
        // and to leave "spawn" unwritten.
        m_bShownAlone = true;
        // Only value 0 marks this camera as wanted, and that mark makes OnOpenInDesktopWindow
        // start from the current place instead of the saved one.
        if (value == 0) {
            if (int32_t* wanted = WantedCamera(); wanted && Slot())
                StoreShared(*wanted, LoadShared(Slot()->slotIndex));
        }
        OnOpenInDesktopWindow();
        return;
    case DoubleClick::ReturnToLayout:
        // OnClose clears shown alone and the wanted camera.
        OnOpenInDesktopWindow();
        return;
    case DoubleClick::ToggleMaximise:
        OnMaximize();
        return;
    case DoubleClick::DesktopWindow:
        OnCommand(32792);
        return;
    case DoubleClick::Properties:
        OnCommand(32774);
        return;
    default:
        return;
    }
}

// Works as a toggle: an existing desktop window is closed, otherwise one is built from the stored
// metrics and the current flags.
void CCameraWnd::OnOpenInDesktopWindow()
{
    const QString root = CameraAppRoot();
    const QString key = m_engine->KeyPath();
    if (m_bDesktopWindow) {
        // Remembered first because OnClose clears the flag. Closing a window shown alone must
        // leave "spawn" as it was, since opening it did not write it.
        const bool alone = m_bShownAlone;
        OnClose();
        if (!alone)
            SetRegDword(root, key, QStringLiteral("spawn"), 0);
        return;
    }
    StoredRect stored;
    // The cast brings back negative positions: a stored 4294967286 becomes -10, a place left of
    // the primary screen.
    stored.left = int32_t(GetRegDword(root, Metrics(key), QStringLiteral("Left"), 0));
    stored.top = int32_t(GetRegDword(root, Metrics(key), QStringLiteral("Top"), 0));
    stored.width = GetRegDword(root, Metrics(key), QStringLiteral("Width"), 320);
    stored.height = GetRegDword(root, Metrics(key), QStringLiteral("Height"), 240);
    const int32_t* wanted = WantedCamera();
    if (m_bShownAlone && wanted && Slot() && LoadShared(*wanted) == LoadShared(Slot()->slotIndex)
        && m_view) {
        const QRect now = m_view->WindowRect();
        stored = {now.left(), now.top(), uint32_t(std::max(now.width(), 1)),
            uint32_t(std::max(now.height(), 1))};
    }
    uint32_t topmost = GetRegDword(root, Metrics(key), QStringLiteral("alwaysontop"), 0);
    // A stored 0 for the camera does not override the general option; either value being nonzero
    // puts the window on top.
    if (topmost == 0)
        topmost = GetRegDword(root, Options(), QStringLiteral("alwaysontop"), 0);

    // QRect takes int, so the unsigned sizes are capped at 1048576 here; 4294967295 would
    // otherwise turn into -1. The full stored values still go to FitDesktopRect.
    const QRect probe(stored.left, stored.top, int(std::min<uint32_t>(stored.width, 1u << 20)),
        int(std::min<uint32_t>(stored.height, 1u << 20)));
    const QRect work = m_view ? m_view->WorkAreaNear(probe) : probe;
    ICameraView::DesktopWindowSpec spec;
    spec.rect = FitDesktopRect(stored, work);
    spec.title = Name();
    spec.topmost = topmost != 0;
    spec.maximised = m_bMaximized || m_bShownAlone;

    // The flags change before the view is asked to build the window, so handlers reached from that
    // call already see a desktop window.
    m_bViewerTile = false;
    m_bDesktopWindow = true;
    if (CameraStatus* slot = SlotIfOwned(*this))
        StoreShared(slot->wantedWhileMinimised, uint8_t(1));
    if (!m_bShownAlone)
        SetRegDword(root, key, QStringLiteral("spawn"), 1);
    if (m_view)
        m_view->ShowAsDesktopWindow(spec);
    if (IMainFrame* frame = CameraMainFrame())
        frame->Layout().SendSize();
    // OnClose stops this timer again.
    if (!spec.topmost)
        m_engine->ArmTimer(kTopmostTimerId, kTopmostDelayMs);
}

// Undoes OnOpenInDesktopWindow except for "spawn", which the caller handles. Without a desktop
// window it does nothing, so a repeated call is harmless.
void CCameraWnd::OnClose()
{
    if (!m_bDesktopWindow)
        return;
    // Cleared before the view moves back, so OnDesktopMoved and OnDesktopResized ignore the change
    // and the saved metrics survive.
    m_bDesktopWindow = false;
    if (CameraStatus* slot = SlotIfOwned(*this))
        StoreShared(slot->wantedWhileMinimised, uint8_t(0));
    if (m_bShownAlone) {
        m_bShownAlone = false;
        int32_t* wanted = WantedCamera();
        // The wanted camera is reset only while it is still this one; a choice made for another
        // camera in the meantime stays.
        if (wanted && Slot() && LoadShared(*wanted) == LoadShared(Slot()->slotIndex))
            StoreShared(*wanted, kAllCamerasWanted);
    }
    KillTimer(kTopmostTimerId);
    if (m_view)
        m_view->ReturnToLayout();
    if (IMainFrame* frame = CameraMainFrame()) {
        frame->Layout().SendSize();
        frame->Layout().TakeFocus();
    }
}

void CCameraWnd::OnMaximize()
{
    // A window shown alone was opened maximised without m_bMaximized being set, so it counts as
    // maximised and the first call restores it.
    const bool restore = m_bMaximized || m_bShownAlone;
    // When maximising, the flag is up before the view resizes, so OnDesktopResized does not store
    // the maximised size as the normal one.
    m_bMaximized = !restore;
    if (m_view)
        m_view->SetMaximised(!restore);
    SetRegDword(
        CameraAppRoot(), Metrics(m_engine->KeyPath()), QStringLiteral("maximize"), restore ? 0 : 1);
}

void CCameraWnd::OnKeepOnTop()
{
    // Asks the window itself, not the registry. Without a view the window counts as not topmost,
    // so 1 is stored.
    const bool topmost = !(m_view && m_view->IsTopmost());
    if (m_view)
        m_view->SetTopmost(topmost);
    SetRegDword(CameraAppRoot(), Metrics(m_engine->KeyPath()), QStringLiteral("alwaysontop"),
        topmost ? 1 : 0);
}

// One press can do two things: first it ends shown alone or, failing that, restores a maximised
// desktop window, and then it leaves full screen if the layout is in it.
void CCameraWnd::OnEscape()
{
    if (m_bDesktopWindow) {
        if (m_bShownAlone)
            OnOpenInDesktopWindow();
        else if (m_bMaximized)
            OnMaximize();
    }
    IMainFrame* frame = CameraMainFrame();
    if (frame && frame->Layout().IsFullScreen())
        frame->Layout().OnLayoutCommand(32819);
}

// True only if the order changed. A missing frame or target, a drop on itself or a timeout leaves
// everything as it was.
bool CCameraWnd::DropOn(CCameraWnd* target, bool swap)
{
    IMainFrame* frame = CameraMainFrame();
    if (!frame || !target || target == this)
        return false;
    ILayoutWnd& layout = frame->Layout();
    {
        // Guards the list, the positions and their stored values as one change; the inner block
        // ends before the layout is called, so the semaphore is free by then.
        zk::SemaphoreGuard guard(layout.CameraListSemaphore(), kDropListWaitMs);
        if (!guard)
            return false;
        std::vector<CCameraWnd*>& cameras = layout.CameraList();
        // A camera deleted meanwhile is no longer listed: nothing moves.
        if (!DropReorder(cameras, this, target, swap))
            return false;
        const QString root = CameraAppRoot();
        zk::RegBatch batch;
        // An insert shifts the cameras in between, so every position is written again. Dropping A
        // on C in A B C D gives B C A D, with positions 0 to 3 in that order.
        for (size_t i = 0; i < cameras.size(); ++i) {
            cameras[i]->SetPos(int(i));
            SetRegDword(root, cameras[i]->Engine()->KeyPath(), QStringLiteral("pos"), zk::DWORD(i));
        }
        batch.Commit();
    }
    layout.SelectCamera(this);
    layout.SendSize();
    return true;
}

// Saves the place of a normal desktop window only. A maximised or shown-alone place would
// overwrite the one to return to, and nothing is stored once a present host is no longer running.
void CCameraWnd::OnDesktopMoved(const QRect& rect)
{
    ICameraHost* host = CameraHost();
    if (!m_bDesktopWindow || m_bMaximized || m_bShownAlone || (host && !host->Running()))
        return;
    const QString metrics = Metrics(m_engine->KeyPath());
    SetRegDword(CameraAppRoot(), metrics, QStringLiteral("Left"), zk::DWORD(rect.left()));
    SetRegDword(CameraAppRoot(), metrics, QStringLiteral("Top"), zk::DWORD(rect.top()));
}

// Stores the size under the same conditions as OnDesktopMoved, and leaves the saved position to
// that method.
void CCameraWnd::OnDesktopResized(const QRect& rect)
{
    ICameraHost* host = CameraHost();
    if (!m_bDesktopWindow || m_bMaximized || m_bShownAlone || (host && !host->Running()))
        return;
    const QString metrics = Metrics(m_engine->KeyPath());
    SetRegDword(CameraAppRoot(), metrics, QStringLiteral("Width"), zk::DWORD(rect.width()));
    SetRegDword(CameraAppRoot(), metrics, QStringLiteral("Height"), zk::DWORD(rect.height()));
}

// Brings the layout's selection in line with the desktop window being activated; a camera already
// selected is not selected again.
void CCameraWnd::OnActivate()
{
    if (!m_bDesktopWindow || IsSelected())
        return;
    if (IMainFrame* frame = CameraMainFrame())
        frame->Layout().SelectCamera(this);
}
