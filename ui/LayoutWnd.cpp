/*
 * Runs the live camera window: it turns the camera list, registry settings and main-window state
 * into widget positions, and keeps selection, PTZ controls and painting in step with them. OnSize
 * is the hub: it gathers a LayoutInput, lets PlanLayout decide, then applies the returned plan to
 * the camera widgets, the header button and the PTZ strip. Adding a camera runs from a proposed
 * name through the camera sheet and the registry to the front of the list, and ends in a layout
 * pass, a group rebuild request and a selection. The list is guarded by a semaphore that
 * SortCameras and InsertNewCamera take themselves, so neither may be called with it already held.
 * The capture-card binding has its own reader/writer lock.
 */
#include "ui/LayoutWnd.h"

#include "app/CommandMailslot.h"
#include "app/NeighbourServices.h"
#include "remote/RemoteConnection.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "res/strings/StringTable.h"
#include "ui/CameraWidget.h"
#include "ui/LayoutCommandRules.h"
#include "ui/LayoutGeometry.h"
#include "ui/LoadCameraList.h"
#include "ui/MainFrame.h"
#include "ui/WaitCursor.h"
#include "ui/controls/BitmapResources.h"

#include <QComboBox>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <memory>

using namespace zk::layout;

namespace {

CameraNames NamesOf(const CCameraWnd* camera)
{
    return {camera->Name(), camera->ShortName()};
}

QString CamerasKey(const QString& name)
{
    return QStringLiteral("Cameras\\") + name;
}

// Null both when the camera has no view and when its view is of another kind; OnSize then leaves
// that camera unplaced.
QWidget* CameraWidgetOf(const CCameraWnd* camera)
{
    auto* view = dynamic_cast<CameraWidgetView*>(camera->View());
    return view ? view->Widget() : nullptr;
}

} // namespace

CLayoutWnd::CLayoutWnd(QWidget* parent, zk::Clock& clock)
    : QWidget(parent)
    , m_clock(clock)
    , m_cameraListSemaphore(true, clock)
    , m_peerHooks(DefaultPeerHooks())
{
    setObjectName(QStringLiteral("live"));
    setMouseTracking(true);
    m_cameras.reserve(64);
    m_groups.reserve(16);
    // Group 0 exists from construction on, before a camera is loaded or a rebuild has run.
    m_groups.push_back(new CCameraGroup(QStringLiteral("index"), clock));
    m_presetFont.setFamily(QStringLiteral("Lucida Sans Console"));
    m_presetFont.setPixelSize(12);
    m_presetFont.setWeight(QFont::Normal);
}

// Teardown runs connections, groups, card binding, cameras. The pending flag is also what
// ScheduleGroupRebuild tests, so a late request no longer arms the timer. The drawing lock is
// taken before the semaphore, the same order as elsewhere; reversing it could deadlock with a
// thread that holds the first and waits for the second.
CLayoutWnd::~CLayoutWnd()
{
    {
        // Camera threads still running skip their tiles and sweeps from here
        // on; one drawing or sweeping now is waited for.
        m_bRebuildPending = true;
        std::unique_lock drawing(m_drawingLock);
        zk::SemaphoreGuard guard(m_cameraListSemaphore);
        for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it)
            delete *it;
        m_connections.clear();
        for (auto it = m_groups.rbegin(); it != m_groups.rend(); ++it)
            delete *it;
        m_groups.clear();
    }
    {
        // Exclusive ownership waits for a CaptureCardImage call in progress, so the binding is not
        // closed under a running pull.
        std::unique_lock cards(m_cardLock);
        m_ds40xx.Close();
    }
    for (CCameraWnd* camera : m_cameras)
        delete camera;
}

bool CLayoutWnd::OnCreate()
{
    // Read before the cameras are loaded, because CreateCamera passes this flag on when it creates
    // a camera's window. A missing value counts as on.
    m_bCameraNames
        = GetRegDword(CameraAppRoot(), QStringLiteral("layout"), QStringLiteral("camnames"), 1)
        != 0;
    LoadCameraList(*this);
    CreateControls();
    {
        std::unique_lock cards(m_cardLock);
        m_ds40xx.Init();
    }
    return true;
}

bool CLayoutWnd::CaptureCardImage(int channel, uint8_t* buffer, uint32_t& size)
{
    // Shared, so several channels can be pulled at once; only Init and Close, which take the lock
    // exclusively, hold a pull back.
    std::shared_lock cards(m_cardLock);
    return m_ds40xx.GetImage(channel, buffer, &size);
}

// Creates the controls above the visible area, at negative y; the first layout pass moves them
// into place through OnSize and PlacePtzControls.
void CLayoutWnd::CreateControls()
{
    const auto& places = PtzControlPlaces();
    for (size_t i = 0; i < m_btnPtz.size(); ++i) {
        // The first entries of the place table belong to m_btnPtz index by index, so the table's
        // order must match the array. PlacePtzControls relies on the same pairing.
        const PtzControlPlace& place = places[i];
        m_btnPtz[i].Create(place.bitmap, 0, -60, this, place.id,
            place.pressAndRelease ? CSkinButton::kFireOnDown : 0);
    }
    m_btnHeader.Create(kHeaderButtonBitmap, 0, -20, this, kCmdHeaderButton);

    if (!m_presetCombo) {
        m_presetCombo = new QComboBox(this);
        m_presetCombo->setObjectName(QString::number(kPresetComboId));
        m_presetCombo->setFont(m_presetFont);
        m_presetCombo->setMaxVisibleItems(kComboSize.height() / 16);
        m_presetCombo->setGeometry(0, -60, kComboSize.width(), m_presetCombo->sizeHint().height());
        m_presetCombo->show();
        // The activated signal fires only when the user picks an entry, so UpdatePtzControls can
        // clear and refill the combo without sending a preset command.
        connect(m_presetCombo, &QComboBox::activated, this,
            [this] { OnCommand(kPresetComboId, m_presetCombo); });
    }

    m_factorSlider.Create(kSliderTrackBitmap, kSliderThumbBitmap, 0, this, kFactorSliderId);
    m_factorSlider.SetRange(1, 9);
    // The registry holds the factor from 0, the slider counts from 1: a stored 0 shows as position
    // 1, a stored 8 as position 9.
    const int factor
        = int(GetRegDword(CameraAppRoot(), QStringLiteral("layout"), QStringLiteral("factor"), 0));
    m_factorSlider.SetPos(factor + 1);
    m_factorSlider.SetCurrent(factor + 1);
    m_factorSlider.setGeometry(0, -60, kSliderSize.width(), kSliderSize.height());
}

// An installed host-state function replaces the defaults completely. Without one, whatever cannot
// be reached (a parent that is no CMainFrame, no application object) stays false.
CLayoutWnd::HostState CLayoutWnd::CurrentHostState() const
{
    if (m_hostState)
        return m_hostState();
    HostState host;
    if (auto* frame = dynamic_cast<CMainFrame*>(parentWidget())) {
        host.viewerShown = frame->ClipViewer().IsShown();
        host.panesMinimised = frame->ClipsPane().m_bMinimized;
    }
    if (CZorvKelmApp* app = ZkAppOrNull())
        host.vanilla = app->vanilla;
    return host;
}

void CLayoutWnd::resizeEvent(QResizeEvent*)
{
    OnSize(width(), height());
}

// One pass in three stages: collect the input, plan, apply. The plan refers to cameras by index,
// so m_cameras must keep its order from the moment the input is filled until the last placement is
// applied.
void CLayoutWnd::OnSize(int cx, int cy)
{
    if (cx == 0 && cy == 0) {
        cx = width();
        cy = height();
    }
    // Cleared ahead of the width check, so a pass that is given up for a narrow window leaves the
    // strip reported as not shown.
    m_bPtzShown = false;
    if (cx < kMinLayoutWidth)
        return;

    const QString root = CameraAppRoot();
    const HostState host = CurrentHostState();
    LayoutInput in;
    in.client = QSize(cx, cy);
    in.fullScreen = m_bFullScreen;
    in.viewerShown = host.viewerShown;
    in.vanilla = host.vanilla;
    in.panesMinimised = host.panesMinimised;
    // With no cameras the layout settings are not read and the input keeps its defaults for them;
    // the plan is still made, since the header button and strip need it.
    if (!m_cameras.empty()) {
        in.hideDisabled
            = GetRegDword(root, QStringLiteral("Options"), QStringLiteral("hidedisabled"), 0) != 0;
        in.liveCycle
            = GetRegDword(root, QStringLiteral("Options"), QStringLiteral("livecycle"), 1) != 0;
        in.factor = GetRegDword(root, QStringLiteral("layout"), QStringLiteral("factor"), 0);
        in.nup = GetRegDword(root, QStringLiteral("layout"), QStringLiteral("nup"), 0);
        // The grid places in "pos" order.
        SortCameras();
    }
    // Looked up after the sort, because with several selected cameras the result depends on list
    // order.
    CCameraWnd* selected = GetSelectedCamera();
    for (size_t i = 0; i < m_cameras.size(); ++i) {
        const CCameraWnd* camera = m_cameras[i];
        LayoutCamera entry;
        entry.display = camera->DisplaySize();
        entry.enabled = camera->m_bEnabled;
        entry.ptz = camera->m_bPtzEnabled;
        entry.desktopWindow = camera->m_bDesktopWindow;
        entry.running = camera->m_bRunning.load();
        // A camera without a slot is entered with index -1.
        entry.slotIndex = camera->Slot() ? camera->Slot()->slotIndex : -1;
        in.cameras.push_back(entry);
        if (camera == selected)
            in.selected = int(i);
    }

    const LayoutPlan plan = PlanLayout(in);
    m_bPtzShown = plan.ptzShown;
    for (size_t i = 0; i < m_cameras.size(); ++i) {
        CCameraWnd* camera = m_cameras[i];
        const CameraPlacement& place = plan.cameras[i];
        // The shown-alone flag is also the viewer-tile flag.
        if (place.shownAlone)
            camera->m_bShownAlone = *place.shownAlone;
        QWidget* widget = CameraWidgetOf(camera);
        if (!widget)
            continue;
        // An action that is neither Place nor Hide leaves the widget's geometry and visibility
        // untouched.
        if (place.action == CameraPlacement::Action::Place) {
            widget->setGeometry(place.rect);
            widget->show();
        } else if (place.action == CameraPlacement::Action::Hide) {
            widget->hide();
        }
    }
    // The shared block is written only when the plan names a camera; otherwise the previous
    // wantedCamera stays in it.
    if (plan.wantedCamera) {
        if (CZorvKelmApp* app = ZkAppOrNull(); app && app->m_pStatus)
            StoreShared(app->m_pStatus->wantedCamera, int32_t(*plan.wantedCamera));
    }

    if (m_btnHeader.IsWindow()) {
        m_btnHeader.move(plan.headerButton);
        m_btnHeader.setVisible(plan.headerButtonShown);
    }
    PlacePtzControls(plan.ptzShown, plan.ptzTop);
    for (CCameraWnd* camera : m_cameras) {
        if (!camera->m_bDesktopWindow && camera->View())
            camera->View()->Invalidate();
    }
    UpdatePtzControls();
    update();
}

// Walks the whole place table: indexes within m_btnPtz are buttons, and after them the combo is
// known by its id and the slider is what remains. A control not created yet is skipped, so a
// layout pass may come before CreateControls.
void CLayoutWnd::PlacePtzControls(bool shown, int stripTop)
{
    const int right = width();
    const auto& places = PtzControlPlaces();
    for (size_t i = 0; i < places.size(); ++i) {
        const PtzControlPlace& place = places[i];
        QWidget* control = nullptr;
        if (i < m_btnPtz.size())
            control = m_btnPtz[i].IsWindow() ? &m_btnPtz[i] : nullptr;
        else if (place.id == kPresetComboId)
            control = m_presetCombo;
        else
            control = &m_factorSlider;
        if (!control)
            continue;
        if (!shown) {
            control->hide();
            continue;
        }
        // For right-anchored entries x is the distance from the right edge: with a width of 800
        // and x of 120 the control's left side lands at 680. y counts from the top of the strip.
        control->move(place.fromRight ? right - place.x : place.x, stripTop + place.y);
        control->show();
    }
}

// Reorders the master list itself, hence the semaphore: another thread walking the list must not
// see it half sorted. GetSortedCameras gives the same order in a copy and leaves the list alone.
void CLayoutWnd::SortCameras()
{
    zk::SemaphoreGuard guard(m_cameraListSemaphore);
    InsertionSortByPos(m_cameras, [](const CCameraWnd* camera) { return camera->Pos(); });
}

void CLayoutWnd::GetSortedCameras(std::vector<CCameraWnd*>& sorted) const
{
    sorted.clear();
    sorted.reserve(std::max<size_t>(m_cameras.size(), 64));
    sorted = m_cameras;
    InsertionSortByPos(sorted, [](const CCameraWnd* camera) { return camera->Pos(); });
}

// Searches from the end, so the last selected camera in list order wins. A single camera counts as
// selected even when it is not marked; with two or more and none marked the result is null.
CCameraWnd* CLayoutWnd::GetSelectedCamera()
{
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it) {
        if ((*it)->IsSelected())
            return *it;
    }
    return m_cameras.size() == 1 ? m_cameras.front() : nullptr;
}

// Brings each camera that has a slot to the wanted state and reports a change once, after the
// loop, so the PTZ controls and clips pane are refreshed a single time and only if something
// changed. Cameras without a slot are passed over and can't become selected here.
CCameraWnd* CLayoutWnd::SelectCamera(CCameraWnd* camera)
{
    CCameraWnd* before = nullptr;
    bool changed = false;
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it) {
        CCameraWnd* each = *it;
        if (!each->Slot())
            continue;
        const bool wanted = each == camera;
        // Must precede SetSelected below, which would wipe the old state. The result may be the
        // very camera being selected, if it was selected already.
        if (each->IsSelected() && !before)
            before = each;
        if (each->IsSelected() != wanted) {
            each->SetSelected(wanted);
            changed = true;
        }
    }
    if (changed)
        OnSelectionChanged();
    // Runs even when no selection changed, as the full-screen arrangement depends on which camera
    // is selected.
    if (!camera && m_bFullScreen)
        OnSize(0, 0);
    return before;
}

// A name that matches nothing clears the selection and returns null. If several cameras match
// ignoring case, all of them become selected and the last in the list is returned.
CCameraWnd* CLayoutWnd::SelectCameraByName(const QString& name)
{
    CCameraWnd* matched = nullptr;
    bool changed = false;
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it) {
        CCameraWnd* each = *it;
        if (!each->Slot())
            continue;
        const bool wanted = each->Name().compare(name, Qt::CaseInsensitive) == 0;
        if (wanted && !matched)
            matched = each;
        if (each->IsSelected() != wanted) {
            each->SetSelected(wanted);
            changed = true;
        }
    }
    if (changed)
        OnSelectionChanged();
    return matched;
}

void CLayoutWnd::OnSelectionChanged()
{
    UpdatePtzControls();
    // The clips pane may show only the selected camera's clips.
    if (auto* frame = dynamic_cast<CMainFrame*>(parentWidget()))
        frame->ClipsPane().ReloadFolders();
}

bool CLayoutWnd::MatchesSelectedCamera(const QString& fileName)
{
    // A wait that timed out leaves the list alone: the GUI thread may be
    // deleting a camera from it.
    zk::SemaphoreGuard guard(m_cameraListSemaphore, kMatchWaitMs);
    if (!guard)
        return false;
    // The same rule as GetSelectedCamera, from the end with a lone camera counting as selected,
    // but applied under the semaphore because this runs off the GUI thread. The first camera that
    // qualifies decides the result; later ones are not tried.
    const bool only = m_cameras.size() == 1;
    for (auto it = m_cameras.rbegin(); it != m_cameras.rend(); ++it) {
        if (only || (*it)->IsSelected())
            return MatchesWholeWord(fileName, (*it)->ShortName());
    }
    return false;
}

void CLayoutWnd::UpdatePtzControls()
{
    CCameraWnd* selected = GetSelectedCamera();
    const bool ptz = selected && selected->m_bPtzEnabled;
    for (CSkinButton& button : m_btnPtz)
        button.setEnabled(ptz);
    if (!m_presetCombo)
        return;
    m_presetCombo->setEnabled(ptz);
    // Cleared before the PTZ test, so presets of the camera selected before do not linger when the
    // new one has no PTZ.
    m_presetCombo->clear();
    if (!ptz)
        return;
    const QString presets
        = GetRegString(CameraAppRoot(), CamerasKey(selected->Name()) + QStringLiteral("\\PTZ"),
            QStringLiteral("presets"), QString(), KeyOpen::ExistingOnly);
    for (const QString& entry : PresetEntries(presets))
        m_presetCombo->addItem(entry);
}

void CLayoutWnd::CheckCameraGraphs()
{
    for (CCameraWnd* camera : m_cameras)
        camera->CheckGraph();
}

bool CLayoutWnd::OnCommand(unsigned id, QWidget* control)
{
    return RunLayoutCommand(id, control);
}

// Counts up from 1 until both names are free with the same number. With short names Cam1 and Cam3
// in use the first candidate is 2, but a camera whose long name already carries 2 pushes it on to
// 4.
void CLayoutWnd::ProposeNames(QString& name, QString& shortName) const
{
    for (int i = 1;; ++i) {
        name = zk::LoadString(kIdsProposedName).replace(QStringLiteral("%d"), QString::number(i));
        shortName = zk::LoadString(kIdsProposedShortName)
                        .replace(QStringLiteral("%d"), QString::number(i));
        const bool taken
            = std::any_of(m_cameras.begin(), m_cameras.end(), [&](const CCameraWnd* c) {
                  return c->ShortName().compare(shortName, Qt::CaseInsensitive) == 0
                      || c->Name().compare(name, Qt::CaseInsensitive) == 0;
              });
        if (!taken)
            return;
    }
}

// While the sheet is open the new camera's settings live under the proposed name's key, and the
// camera itself is in no list. So each way out has to settle that key: cancelling deletes it,
// confirming keeps it or moves it to the chosen name. An import starts another round of the sheet.
void CLayoutWnd::OnAddCamera()
{
    std::unique_ptr<WaitCursor> cursor = std::make_unique<WaitCursor>();
    const QString root = CameraAppRoot();
    QString proposed;
    QString proposedShort;
    ProposeNames(proposed, proposedShort);

    for (;;) {
        CameraSheetRequest sheet;
        sheet.parent = this;
        sheet.keyName = proposed;
        sheet.newName = proposed;
        sheet.shortName = proposedShort;
        sheet.captureCardSdkOpen = m_ds40xx.IsOpen();
        SnapshotLayoutNames(*this, nullptr, &NamesOf, sheet, zk::INFINITE);
        // The wait cursor ends before the sheet opens; in later rounds the pointer is already
        // empty and this does nothing.
        cursor.reset();
        const int result = m_runSheet ? m_runSheet(sheet) : RunCameraSheet(sheet);

        if (result == kSheetImported) {
            // The same key when only the case differs: keep it.
            if (sheet.newName.compare(proposed, Qt::CaseInsensitive) != 0)
                DeleteCameraSettings(proposed, std::nullopt);
            // The imported name becomes the working key, so a cancel in the next round deletes the
            // imported settings and not the key that is already gone.
            proposed = sheet.newName;
            proposedShort = sheet.shortName;
            continue;
        }
        // An empty name is treated like a cancel.
        if (result != kSheetIdOk || sheet.newName.isEmpty()) {
            DeleteCameraSettings(proposed, std::nullopt);
            return;
        }

        // A key name never holds a "\" (it would name a subkey).
        QString name = sheet.newName;
        // For example "Yard\Gate" becomes "Yard/Gate".
        name.replace(u'\\', u'/');
        // Key names compare ignoring case: a change of case alone keeps the
        // key (copying it onto itself and deleting it would lose it).
        if (name.compare(proposed, Qt::CaseInsensitive) != 0) {
            const bool listed
                = std::any_of(m_cameras.begin(), m_cameras.end(), [&](const CCameraWnd* c) {
                      return c->Name().compare(name, Qt::CaseInsensitive) == 0;
                  });
            // Values left by an interrupted delete must not merge into the
            // new camera.
            if (!listed)
                DeleteCameraSettings(name, std::nullopt);
            zk::UniqueHKEY source(OpenAppSubKey(root, CamerasKey(proposed), KeyOpen::ExistingOnly));
            zk::UniqueHKEY cameras(OpenAppSubKey(root, QStringLiteral("Cameras")));
            // The old key is deleted only after the copy returned 0, so a failed copy does not
            // destroy the only set of settings. Its handle is closed first.
            if (source && cameras && CopyRegTree(source.get(), cameras.get(), name) == 0) {
                source.reset();
                DeleteCameraSettings(proposed, std::nullopt);
            }
        } else {
            // Returns to the spelling the key already has: with "My Camera 2" proposed, typing "my
            // camera 2" still gives "My Camera 2".
            name = proposed;
        }

        CZorvKelmApp* app = ZkAppOrNull();
        if (app && app->consoleMode) {
            const QString command = QStringLiteral("addcam:") + name;
            // Two bytes per UTF-16 unit plus the terminator: 508 units give 1018 and are posted,
            // 509 give 1020 and are not. The prefix takes 7 units, which leaves 501 for the name.
            // The wait below happens either way.
            if ((command.size() + 1) * 2 < kMaxAddCamBytes)
                PostCommand(command);
            app->Clock().Sleep(kAddCamWaitMs);
        }
        InsertNewCamera(name);
        return;
    }
}

// The hook sees the camera before its window exists. The unique_ptr frees the camera if the window
// can't be created; on success ownership passes to the caller, which must put it in a list or
// delete it.
CCameraWnd* CLayoutWnd::CreateCamera(const QString& name)
{
    auto camera = std::make_unique<CCameraWnd>(name);
    if (m_cameraCreated)
        m_cameraCreated(*camera);
    if (!CreateCameraWindow(*camera, this, QRect(), name, m_bCameraNames))
        return nullptr;
    return camera.release();
}

// If the window can't be created, the list and the stored positions stay as they are.
void CLayoutWnd::InsertNewCamera(const QString& name)
{
    CCameraWnd* added = CreateCamera(name);
    if (!added)
        return;
    {
        zk::SemaphoreGuard guard(m_cameraListSemaphore);
        // The newcomer goes first and the rest move up by one: cameras at 0 and 1 become 1 and 2.
        // Memory and registry are both renumbered, so the order holds for the next sort and for
        // the next start.
        m_cameras.insert(m_cameras.begin(), added);
        const QString root = CameraAppRoot();
        for (size_t i = 0; i < m_cameras.size(); ++i) {
            m_cameras[i]->SetPos(int(i));
            SetRegDword(
                root, CamerasKey(m_cameras[i]->Name()), QStringLiteral("pos"), zk::DWORD(i));
        }
    }
    // Outside the guard's block on purpose: OnSize calls SortCameras, which waits for the same
    // semaphore and would never get it while this thread holds it.
    OnSize(0, 0);
    ScheduleGroupRebuild();
    SelectCamera(added);
}

void CLayoutWnd::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton && m_cameras.empty()) {
        event->accept();
        return;
    }
    // A left press below the header that reaches the layout itself clears the selection; presses
    // within the header go to the base class.
    if (event->button() == Qt::LeftButton && event->position().y() >= kHeaderHeight) {
        SelectCamera(nullptr);
        return;
    }
    QWidget::mousePressEvent(event);
}

// Paints from top to bottom: header, black middle, PTZ strip. Header and strip backgrounds are
// composed once per width and then reused, while the strip's decorations are drawn on each paint.
void CLayoutWnd::PaintBackground(QPainter& painter)
{
    const int cx = width();
    const int cy = height();
    int top = 0;
    if (!m_bFullScreen) {
        const QImage header = zk::LoadBitmapResource(kHeaderBitmap);
        if (m_headerCache.width() != cx) {
            m_headerCache = QPixmap(std::max(cx, 1), kHeaderHeight);
            // Black is the fallback: if the bitmap can't be loaded, the header stays a plain black
            // bar.
            m_headerCache.fill(Qt::black);
            if (!header.isNull()) {
                QPainter p(&m_headerCache);
                const int hw = header.width();
                // Three pieces: the left 96 and right 24 pixels keep their size, and the part
                // between is stretched. At a width of 800 the middle runs from 96 to 776, 680
                // pixels wide. The max calls keep the rectangles from turning negative when the
                // window is narrower than both ends together.
                p.drawImage(QRect(96, 0, std::max(cx - 120, 0), kHeaderHeight), header,
                    QRect(96, 0, std::max(hw - 120, 1), kHeaderHeight));
                p.drawImage(QRect(0, 0, 96, kHeaderHeight), header, QRect(0, 0, 96, kHeaderHeight));
                p.drawImage(QRect(cx - 24, 0, 24, kHeaderHeight), header,
                    QRect(hw - 24, 0, 24, kHeaderHeight));
            }
        }
        painter.drawPixmap(0, 0, m_headerCache);
        top = kHeaderHeight;
    }
    const bool strip = m_bPtzShown && !m_bFullScreen;
    const int stripTop = cy - kPtzStripHeight;
    // Fills only what the other two parts leave free: from the header's lower edge, or 0 in full
    // screen, down to the strip, or to the bottom when there is none.
    painter.fillRect(QRect(0, top, cx, (strip ? stripTop : cy) - top), Qt::black);
    if (!strip)
        return;
    if (m_stripCache.width() != cx) {
        m_stripCache = QPixmap(std::max(cx, 1), kPtzStripHeight);
        m_stripCache.fill(Qt::black);
        const QImage skin = zk::LoadBitmapResource(kStripBitmap);
        if (!skin.isNull()) {
            QPainter p(&m_stripCache);
            p.drawImage(QRect(0, 0, 100, kPtzStripHeight), skin, QRect(0, 0, 100, kPtzStripHeight));
            // The left 100 pixels are drawn unscaled and everything right of them is stretched to
            // the remaining width.
            p.drawImage(QRect(100, 0, std::max(cx - 100, 0), kPtzStripHeight), skin,
                QRect(100, 0, std::max(skin.width() - 100, 1), kPtzStripHeight));
        }
    }
    painter.drawPixmap(0, stripTop, m_stripCache);
    for (const StripDecoration& decoration : StripDecorations()) {
        const QImage image = zk::LoadBitmapResource(decoration.bitmap);
        if (image.isNull())
            continue;
        // Vertical positions are measured up from the window's bottom edge, so the decorations
        // stay with the strip at any height.
        painter.drawImage(QPoint(decoration.fromRight ? cx - decoration.x : decoration.x,
                              cy - decoration.fromBottom),
            image);
    }
}

void CLayoutWnd::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    PaintBackground(painter);
    // The hint text is only for a layout without cameras.
    if (!m_cameras.empty())
        return;
    QFont font(QStringLiteral("Lucida Sans Console"));
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QRect text = rect().adjusted(10, 32, -10, -100);
    painter.drawText(
        text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, zk::LoadString(kIdsHint));
}

void CLayoutWnd::ScheduleGroupRebuild()
{
    // exchange returns the previous value, so of several requests, even from different threads,
    // only the first arms the timer. Requests made while the flag is set are covered by the
    // rebuild already due.
    if (!m_bRebuildPending.exchange(true))
        SetTimer(kGroupRebuildTimerId, kGroupRebuildMs);
}

void CLayoutWnd::OnTimer(unsigned id)
{
    if (id == kGroupRebuildTimerId)
        OnGroupRebuildTimer();
    else if (id == kCycleTimerId)
        OnCycleTimer();
}
