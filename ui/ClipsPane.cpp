/*
 * Runs a foldable pane that lists clips: it paints a header and a scrolled list, and turns mouse,
 * key, timer and menu input into selection changes, scrolling and commands. Create builds the
 * storage, backup and scan objects, and Relayout fits the controls to the pane's size, folded
 * state, row height and clip count. The entries, their focus and anchor belong to the scan, whose
 * thread works beside the pane, so painting, hit tests and selection touch them under the queue
 * mutex. Calls out to the frame go through the functions in m_host, which stay empty when the
 * parent is no CMainFrame.
 */
#include "ui/ClipsPane.h"

#include "app/ClipCommandPaths.h"
#include "app/RegistryHelpers.h"
#include "app/ZorvKelmApp.h"
#include "platform/paths/ClipAttributes.h"
#include "res/strings/StringTable.h"
#include "ui/DrawClipEntry.h"
#include "ui/MainFrame.h"
#include "ui/WaitCursor.h"
#include "ui/controls/BitmapResources.h"
#include "ui/controls/FontComboBox.h"
#include "ui/menus/MenuBuilder.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

using namespace zk::clipspane;

namespace {

// The playback commands of the clip viewer that the pane passes on while
// it has the keyboard focus.
bool IsViewerPlaybackCommand(unsigned id)
{
    // Both ends count: 58469 and 58472 pass, 58473 does not.
    return (id >= 58469 && id <= 58472) || id == 58902 || id == 58903;
}

QFont EmptyListFont()
{
    QFont font(QStringLiteral("Lucida Sans Console"));
    // The list replaces the single family given to the constructor: Qt takes the first one
    // installed, and the style hint steers the fallback when none is.
    font.setFamilies({QStringLiteral("Lucida Sans Console"), QStringLiteral("DejaVu Sans Mono"),
        QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(12);
    font.setWeight(QFont::Medium);
    return font;
}

} // namespace

CClipsPane::CClipsPane()
{
    setObjectName(QString::number(kControlId));
    // Qt does not clear the background before paintEvent, so PaintHeader and PaintList have to
    // fill what they cover themselves.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, mouseMoveEvent would come only while a button is held, and the prompt it
    // sends would not follow a plain hover.
    setMouseTracking(true);
    RegisterClipsPane(this);
}

CClipsPane::~CClipsPane()
{
    // The pane leaves the register first, before the objects it works with are taken down.
    UnregisterClipsPane(this);
    // The destructors stop and join their threads; the backup uses the storage manager.
    m_scan.reset();
    // The backup holds a raw pointer to the storage and the scan was built on the storage's queue
    // mutex, so m_storage has to go last.
    m_ftpBackup.reset();
    m_storage.reset();
}

ClipStorageFolders CClipsPane::ReadFolders()
{
    ClipStorageFolders folders;
    folders.newFolder = NewClipsFolder();
    folders.storageFolder = StorageClipsFolder();
    GetUncPath(folders.newFolder);
    GetUncPath(folders.storageFolder);
    // The fallback of 0 leaves the backup off when the registry holds no value.
    folders.ftpBackupOn
        = GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("ftpbackup"), 0) != 0;
    return folders;
}

void CClipsPane::ReadSettings()
{
    // The stored height is outside input and HitTest divides by it, so it goes through the clamp
    // before use.
    m_nStampHeight = unsigned(ClampItemHeight(GetRegDword(
        kRegistryRoot, QStringLiteral("Defaults"), QStringLiteral("StampHeight"), 100)));
    m_nSortFolder
        = GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("sortfolder"), 1);
    m_bMinimized
        = GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("minimized"), 0) != 0;
    m_scan->SetSortOrder(int(m_nSortFolder));
    m_scan->SetCameraFilter(
        int(GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("showcams"), 0)));
}

// Needs the parent to be set already. The lambdas capture the frame as a raw pointer, so none of
// them may run once the frame is gone.
void CClipsPane::FillHost()
{
    auto* frame = dynamic_cast<CMainFrame*>(parentWidget());
    if (!frame)
        return;
    m_host.showViewer = [frame](const std::optional<QString>& path) { frame->ShowViewer(path); };
    m_host.viewerPath = [frame]() -> std::optional<QString> {
        // No value means that no viewer is shown. ForwardToFrame and the Escape key test only for
        // that, not for what the path holds.
        if (!frame->ClipViewer().IsShown())
            return std::nullopt;
        return frame->ClipViewer().Path();
    };
    m_host.layOutFrame = [frame] { frame->ResizeFrame(); };
    m_host.sendFrameCommand = [frame](unsigned id) { frame->SendFrameCommand(id); };
    // Called on the scan thread; the layout window lives as long as the frame.
    ILayoutWnd* layout = &frame->Layout();
    m_host.matchesCamera
        = [layout](const QString& name) { return layout->MatchesSelectedCamera(name); };
}

void CClipsPane::CreateControls()
{
    // The rectangle here and the x of 0 for the buttons are provisional; Relayout, called at the
    // end of Create, sets the real places.
    m_scrollBar.Create(CSkinScrollBar::kVertical | CSkinScrollBar::kZoomButtons | 0x04,
        QRect(0, kListTop, kScrollBarWidth, 100), this, kScrollBarId);
    QObject::connect(
        &m_scrollBar, &CSkinScrollBar::Scrolled, this, [this](int code) { OnVScroll(code); });
    m_btnClose.Create(kCloseBitmap, 0, 4, this, kCmdClose);
    m_btnRestore.Create(kRestoreBitmap, 0, 4, this, kCmdRestore);
    m_btnStorage.Create(kStorageBitmap, 0, 33, this, kCmdViewStorage);
    m_btnSort.Create(
        m_nSortFolder == 0 ? kSortOldestBitmap : kSortNewestBitmap, 0, 33, this, kCmdSort);
    m_folderCombo = new CFontComboBox(this);
    m_folderCombo->setObjectName(QString::number(kCmdFolderCombo));
    m_folderCombo->setGeometry(8, 30, 236, m_folderCombo->sizeHint().height());
    // Qt emits activated only for a choice made by the user, so refilling the box in ApplyCombo
    // does not come back as a command.
    QObject::connect(m_folderCombo, &QComboBox::activated, this,
        [this] { OnCommand(kCmdFolderCombo, m_folderCombo); });
}

// A repeated call only reparents, shows and lays out the pane, because m_storage marks the
// one-time part as done. The functions in m_host then still point to the frame found the first
// time.
bool CClipsPane::Create(QWidget* parent)
{
    setParent(parent);
    setFocusPolicy(Qt::StrongFocus);
    if (!m_storage) {
        // Without an application object (a window test) nothing runs.
        CZorvKelmApp* app = ZkAppOrNull();
        const ClipStorageFolders folders = ReadFolders();
        ClipStorageServices services;
        services.index = app ? app->ClipIndex() : nullptr;
        // The storage and backup threads depend on consoleMode, the scan thread further down on
        // serviceMode, so one kind can run without the other.
        const bool run = app && !app->consoleMode;
        m_storage = std::make_unique<CClipStorage>(std::move(services), folders,
            run ? CClipStorage::Threads::Start : CClipStorage::Threads::None);
        ClipFtpBackupServices backup;
        backup.storage = m_storage.get();
        m_ftpBackup = std::make_unique<CClipFtpBackup>(std::move(backup),
            run ? CClipFtpBackup::Threads::Start : CClipFtpBackup::Threads::None);
        FillHost();
        FillCommandDefaults();
        ClipFolderScanServices scan;
        // Without a frame no name matches. FillHost has set m_host before the scan thread starts,
        // so that thread can read it without a lock.
        scan.matchesCamera = [this](const QString& name) {
            return m_host.matchesCamera && m_host.matchesCamera(name);
        };
        // The handle is captured by value, so the scan can ask for a timer without going through
        // the pane object. The timer then arrives in OnTimer.
        const zk::TimerHandle timers = Handle();
        scan.setTimer = [timers](unsigned id) { timers.SetTimer(id, zk::clipscan::kTimerMs); };
        scan.setCombo = [this](const zk::clipscan::FolderCombo& combo) {
            // The queued call moves the work to the pane's thread, where widgets must be used, and
            // carries its own copy of the combo. With the pane as context, Qt drops calls still
            // waiting when the pane is destroyed.
            QMetaObject::invokeMethod(
                this, [this, combo] { ApplyCombo(combo); }, Qt::QueuedConnection);
        };
        // The scan gets the storage's own queue mutex, so both work under a single lock.
        m_scan
            = std::make_unique<CClipFolderScan>(m_storage->QueueMutex(), std::move(scan), folders);
        // The order matters: ReadSettings dereferences m_scan, CreateControls picks the sort
        // bitmap from the setting just read, and the thread starts last, when sort order and
        // camera filter are in place.
        ReadSettings();
        CreateControls();
        if (app && !app->serviceMode)
            m_scan->StartThread();
    }
    show();
    Relayout();
    return true;
}

void CClipsPane::ApplyCombo(const zk::clipscan::FolderCombo& combo)
{
    if (!m_folderCombo)
        return;
    m_folderCombo->clear();
    m_folderCombo->addItems(combo.items);
    // Clearing and refilling the box changes its current index, so the selection is set after the
    // items.
    m_folderCombo->setCurrentIndex(combo.selected);
}

void CClipsPane::ReloadFolders()
{
    if (!m_storage)
        return;
    // The folders are read once and the same values go to both objects, so storage and scan cannot
    // disagree about them.
    const ClipStorageFolders folders = ReadFolders();
    m_storage->SetFolders(folders);
    m_scan->ReloadFolders(folders);
}

void CClipsPane::DropThumbnail(const QString& path)
{
    if (m_scan)
        m_scan->DropThumbnail(path);
}

// Asks the storage, backup and scan threads to stop and reports whether they have. On false the
// caller can ask again later; the entries are freed only when no thread can still be using them.
bool CClipsPane::ThreadsStopped()
{
    if (!m_storage)
        return true;
    m_storage->StopThreads();
    m_ftpBackup->StopThread();
    m_scan->StopThread();
    if (!m_storage->ThreadsStopped() || !m_ftpBackup->ThreadStopped() || !m_scan->ThreadStopped())
        return false;
    std::vector<CClipEntry*> gone;
    {
        std::lock_guard lock(m_storage->QueueMutex());
        // Swapping under the lock leaves an empty list for painting and hit tests at once, while
        // the deletes run after the lock is released.
        gone.swap(m_scan->entries);
        // Both are indexes into the entries just taken away, so they must be reset in the same
        // locked step; -1 stands for no entry.
        m_scan->focusIndex = m_scan->anchorIndex = -1;
    }
    for (CClipEntry* entry : gone)
        delete entry;
    return true;
}

// A request made before Create is dropped, here and in the four forwarding methods below, since
// there is no storage yet to take it.
void CClipsPane::QueueFileCommand(const QString& path, uint32_t commandId)
{
    if (m_storage)
        m_storage->QueueFileCommand(path, commandId);
}

void CClipsPane::RequestStoragePass(const QString& reason)
{
    if (m_storage)
        m_storage->RequestPass(reason);
}

void CClipsPane::QueueFtpBackup(const QString& path)
{
    if (m_storage)
        m_storage->QueueFtpBackup(path);
}

void CClipsPane::RemoveFtpBackup(const QString& path)
{
    if (m_storage)
        m_storage->RemoveFtpBackup(path);
}

void CClipsPane::RenameFtpBackup(const QString& oldPath, const QString& newPath)
{
    if (m_storage)
        m_storage->RenameFtpBackup(oldPath, newPath);
}

bool CClipsPane::IsInNewFolder(const QString& path)
{
    // Before Create there is no storage to ask, so the free function answers instead.
    return m_storage ? m_storage->IsInNewFolder(path) : IsInNewClipsFolder(path);
}

// --- layout and scrolling ---

int CClipsPane::VisibleCount()
{
    // Takes the queue mutex itself, so callers call it with the lock released.
    int n = 0;
    std::lock_guard lock(m_scan->QueueMutex());
    for (const CClipEntry* entry : m_scan->entries)
        n += entry->hidden ? 0 : 1;
    return n;
}

void CClipsPane::Relayout()
{
    if (!m_scan)
        return;
    const int n = VisibleCount();
    const Layout out = LayOut(size(), m_bMinimized, int(m_nStampHeight), n, m_nTopIndex);
    const auto place = [](CSkinButton& button, bool shown, QPoint at) {
        if (!button.IsWindow())
            return;
        button.move(at);
        button.setVisible(shown);
    };
    place(m_btnClose, out.closeShown, out.close);
    place(m_btnRestore, out.restoreShown, out.restore);
    place(m_btnStorage, out.storageShown, out.storage);
    place(m_btnSort, out.sortShown, out.sort);
    // The sort order may have changed since the button was made, so the bitmap is chosen again at
    // each layout.
    m_btnSort.SetBitmap(m_nSortFolder == 0 ? kSortOldestBitmap : kSortNewestBitmap);
    if (m_folderCombo)
        m_folderCombo->setVisible(!m_bMinimized);
    m_scrollBar.setGeometry(out.scrollBar);
    m_scrollBar.setVisible(!m_bMinimized && out.scrollBar.height() > 0);
    m_scrollBar.ZoomInButton().setEnabled(out.zoomInEnabled);
    m_scrollBar.ZoomOutButton().setEnabled(out.zoomOutEnabled);
    zk::SCROLLINFO info;
    info.cbSize = sizeof info;
    info.fMask = zk::SIF_RANGE | zk::SIF_PAGE;
    info.nMin = 0;
    // The range ends at the last row index, not at the count: 10 visible clips give 0 to 9. An
    // empty list also gives 0, not -1.
    info.nMax = std::max(0, n - 1);
    info.nPage = uint32_t(out.rows);
    const bool dragging = m_scrollBar.IsDragging();
    // Stored before EnsureCaretVisible runs below, because that scrolls from this value.
    m_nTopIndex = out.topIndex;
    // While the user drags the thumb its position is left alone; otherwise a relayout asked for by
    // the scan would pull it from under the mouse. The jump to the caret is held back for the same
    // reason.
    if (!dragging) {
        info.fMask |= zk::SIF_POS;
        info.nPos = m_nTopIndex;
    }
    m_scrollBar.SetScrollInfo(info);
    m_scrollBar.LineUpButton().setEnabled(out.scrollEnabled);
    m_scrollBar.LineDownButton().setEnabled(out.scrollEnabled);
    if (!dragging)
        EnsureCaretVisible();
    update();
}

void CClipsPane::resizeEvent(QResizeEvent*)
{
    Relayout();
}

void CClipsPane::SetTopIndex(int top)
{
    // The state of the line-down button, set by Relayout, serves as the flag for a list that can
    // scroll at all.
    if (!m_scrollBar.LineDownButton().isEnabled())
        return;
    // std::clamp needs an upper bound no lower than 0, so TopLimit must not return a negative
    // number, even for an empty list.
    top = std::clamp(top, 0, TopLimit(VisibleCount(), height(), int(m_nStampHeight)));
    if (top == m_nTopIndex)
        return;
    m_nTopIndex = top;
    update();
    if (!m_scrollBar.IsDragging()) {
        zk::SCROLLINFO info;
        info.cbSize = sizeof info;
        info.fMask = zk::SIF_POS;
        info.nPos = top;
        m_scrollBar.SetScrollInfo(info);
    }
}

void CClipsPane::EnsureCaretVisible()
{
    // The index is copied out and the lock dropped, because SetTopIndex takes the mutex again
    // through VisibleCount.
    int focus;
    {
        std::lock_guard lock(m_scan->QueueMutex());
        focus = m_scan->focusIndex;
    }
    // A click on a row or a caret key sets the flag and it stays set, so later relayouts keep the
    // focus in view until OnVScroll or a click off the rows clears it.
    if (!m_bEnsureVisiblePending || focus < 0)
        return;
    SetTopIndex(ScrollCaretIntoView(m_nTopIndex, focus, int(m_nStampHeight), height() - kListTop));
}

void CClipsPane::OnVScroll(int code)
{
    zk::SCROLLINFO info;
    info.cbSize = sizeof info;
    m_scrollBar.GetScrollInfo(info);
    const int min = 0;
    // The highest top row that still fills a page: nMax 9 and nPage 4 give 6, so rows 6 to 9 show.
    // With nMax 2 the sum is -1 and the limit becomes 0, which means no scrolling.
    const int max = std::max(min, info.nMax - int(info.nPage) + 1);
    int pos = m_nTopIndex;
    switch (code) {
    case zk::SB_LINEUP:
        if (pos > min)
            pos = std::max(0, pos - 1);
        break;
    case zk::SB_LINEDOWN:
        if (pos < max)
            ++pos;
        break;
    case zk::SB_PAGEUP:
        pos = std::max(min, pos - int(info.nPage));
        break;
    case zk::SB_PAGEDOWN:
        pos = std::min(max, pos + int(info.nPage));
        break;
    case zk::SB_TOP:
        pos = min;
        break;
    case zk::SB_BOTTOM:
        pos = max;
        break;
    case zk::SB_THUMBPOSITION:
    case zk::SB_THUMBTRACK:
        pos = m_scrollBar.TrackPosition();
        break;
    default:
        return;
    }
    m_bEnsureVisiblePending = false;
    if (pos != m_nTopIndex)
        SetTopIndex(pos);
}

void CClipsPane::OnTimer(unsigned id)
{
    // Both are one-shot requests of the scan thread.
    KillTimer(id);
    // A repaint keeps the geometry and scroll range; a relayout also counts the visible entries
    // again and ends in a repaint of its own.
    if (id == zk::clipscan::kRepaintTimerId)
        update();
    else if (id == zk::clipscan::kRelayoutTimerId)
        Relayout();
}

void CClipsPane::Zoom(bool in)
{
    const int height = in ? ZoomIn(int(m_nStampHeight)) : ZoomOut(int(m_nStampHeight));
    // When the zoom step returns the same height, the settings are not marked as changed.
    if (unsigned(height) != m_nStampHeight) {
        m_nStampHeight = unsigned(height);
        m_bSettingsChanged = true;
    }
    Relayout();
}

void CClipsPane::ToggleFolded()
{
    m_bMinimized = !m_bMinimized;
    m_bSettingsChanged = true;
    // The controls are first arranged for the present size. The frame is then asked to lay out,
    // and if that resizes the pane, resizeEvent brings it back to Relayout.
    Relayout();
    if (m_host.layOutFrame)
        m_host.layOutFrame();
}

// --- painting ---

void CClipsPane::PaintHeader(QPainter& painter)
{
    const QImage header = zk::LoadBitmapResource(kHeaderBitmap);
    const int w = width();
    if (!header.isNull()) {
        // The bitmap is drawn in three parts: the ends keep their width and the middle is
        // stretched. A 200-pixel bitmap has a middle of 88, which fills 148 pixels in a pane 260
        // wide. The minimums keep the ends inside a narrower bitmap, where the middle shrinks to
        // 0.
        const int left = std::min(92, header.width()), right = std::min(20, header.width());
        const int middle = header.width() - left - right;
        painter.drawImage(QRect(0, 0, left, kHeaderHeight), header, QRect(0, 0, left, 24));
        painter.drawImage(QRect(left, 0, std::max(0, w - left - right), kHeaderHeight), header,
            QRect(left, 0, std::max(1, middle), 24));
        painter.drawImage(QRect(w - right, 0, right, kHeaderHeight), header,
            QRect(header.width() - right, 0, right, 24));
    } else {
        // With no bitmap the strip still has to be filled, as Qt has not cleared it.
        painter.fillRect(QRect(0, 0, w, kHeaderHeight), QColor(0x22, 0x30, 0x3E));
    }
    if (m_bMinimized)
        return;
    const QRect band(0, kHeaderHeight, w, kListTop - kHeaderHeight);
    painter.fillRect(band, QColor(185, 185, 185));
    // Light lines at the top and left and dark ones at the bottom and right make the band look
    // raised.
    painter.setPen(QColor(0xF0, 0xF0, 0xF0));
    painter.drawLine(band.topLeft(), band.topRight());
    painter.drawLine(band.topLeft(), band.bottomLeft());
    painter.setPen(QColor(0x60, 0x60, 0x60));
    painter.drawLine(band.bottomLeft(), band.bottomRight());
    painter.drawLine(band.topRight(), band.bottomRight());
}

void CClipsPane::PaintList(QPainter& painter)
{
    const int listHeight = height() - kListTop;
    if (listHeight <= 0 || !m_scan)
        return;
    // The rows are drawn off screen and copied in one step, which avoids flicker. The width is at
    // least 1 because a QImage of width 0 is null and cannot be painted on.
    QImage list(std::max(1, width()), listHeight, QImage::Format_RGB32);
    list.fill(Qt::black);
    QPainter p(&list);
    ClipPaintContext context;
    // The paint context is gathered before the lock is taken, so the call to the frame does not
    // run under the queue mutex.
    if (m_host.viewerPath)
        context.viewerPath = m_host.viewerPath().value_or(QString());
    context.largestSize = m_scan->LargestClipSize();
    context.ftpBackup = m_scan->Folders().ftpBackupOn;
    const int h = int(m_nStampHeight);
    const int itemWidth = width() - kScrollBarWidth;
    {
        std::lock_guard lock(m_scan->QueueMutex());
        if (m_scan->entries.empty()) {
            p.setFont(EmptyListFont());
            p.setPen(Qt::white);
            p.drawText(QRect(10, 10, std::max(0, itemWidth - 10), 40), Qt::AlignLeft | Qt::AlignTop,
                zk::LoadString(kEmptyListText));
        }
        int row = 0;
        bool below = false;
        for (CClipEntry* entry : m_scan->entries) {
            if (entry->hidden) {
                entry->painted = false;
                continue;
            }
            // Only entries that are not hidden take up a row. With top index 3 and height 100, row
            // 5 starts at y 200, and row 2 spans -100 to -1 and is skipped.
            const QRect rect(0, (row++ - m_nTopIndex) * h, itemWidth, h);
            // Once one row starts below the list all later ones do too, so the flag stays set. The
            // loop still runs to the end, because the painted mark of those entries has to be
            // cleared.
            below = below || rect.top() >= listHeight;
            if (below || rect.bottom() < 0) {
                entry->painted = false;
                continue;
            }
            // Drawn with the mutex held, since the scan could otherwise change the list while the
            // entry is in use.
            DrawClipEntry(*entry, p, rect, context);
        }
    }
    // The painter has to finish with the image before the image is drawn to the pane.
    p.end();
    painter.drawImage(0, kListTop, list);
}

void CClipsPane::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    PaintHeader(painter);
    if (!m_bMinimized)
        PaintList(painter);
}

// --- caret and selection ---

int CClipsPane::HitTest(QPoint point)
{
    const int y = point.y() - kListTop;
    // Negative y is ruled out before the division below: -50 / 100 is 0 in C++, so a point just
    // above the list would hit its first row.
    if (y < 0 || point.x() < 0 || point.x() >= width() - kScrollBarWidth || !m_scan)
        return -1;
    const int h = int(m_nStampHeight);
    // Turns a point into a row and the row into an index into entries, which differ when some are
    // hidden. With top index 3, height 100 and y 250 the row is 5; if entry 0 is hidden, the
    // result is index 6.
    const int row = m_nTopIndex + y / h;
    std::lock_guard lock(m_scan->QueueMutex());
    int visible = 0;
    for (size_t i = 0; i < m_scan->entries.size(); ++i) {
        if (m_scan->entries[i]->hidden)
            continue;
        if (visible++ == row)
            return int(i);
    }
    return -1;
}

// The caller must hold the queue mutex. The copy has one selection flag per entry, hidden ones
// included, so Click and MoveCaret can work on plain data before PutCaret writes it back.
Caret CClipsPane::TakeCaret()
{
    Caret caret;
    caret.focus = m_scan->focusIndex;
    caret.anchor = m_scan->anchorIndex;
    caret.selected.reserve(m_scan->entries.size());
    for (const CClipEntry* entry : m_scan->entries)
        caret.selected.push_back(entry->selected);
    return caret;
}

// Must run under the same lock as the TakeCaret that made the copy: caret.selected is indexed
// without a check, so a list that grew in between would be read past its end.
void CClipsPane::PutCaret(const Caret& caret)
{
    m_scan->focusIndex = caret.focus;
    m_scan->anchorIndex = caret.anchor;
    for (size_t i = 0; i < m_scan->entries.size(); ++i) {
        m_scan->entries[i]->selected = caret.selected[i];
        // Set for each entry, so at most one has the mark, and none when the focus is -1.
        m_scan->entries[i]->focused = int(i) == caret.focus;
    }
}

void CClipsPane::SelectAll()
{
    ++m_nSelectAllCalls;
    if (m_scan) {
        std::lock_guard lock(m_scan->QueueMutex());
        // Hidden entries are marked too, though ContextMenuState leaves them out of its facts.
        // Focus and anchor stay as they are.
        for (CClipEntry* entry : m_scan->entries)
            entry->selected = true;
    }
    update();
}

void CClipsPane::mousePressEvent(QMouseEvent* event)
{
    const bool right = event->button() == Qt::RightButton;
    if ((event->button() != Qt::LeftButton && !right) || !m_scan)
        return QWidget::mousePressEvent(event);
    setFocus(Qt::MouseFocusReason);
    const Qt::KeyboardModifiers keys = event->modifiers();
    // HitTest takes the queue mutex itself, so it runs before the block below locks it.
    const int hit = HitTest(event->position().toPoint());
    {
        std::lock_guard lock(m_scan->QueueMutex());
        if (m_scan->entries.empty())
            return;
        Caret caret = TakeCaret();
        // The right button ignores Shift and Ctrl. A click off the rows is passed on as -1.
        Click(caret, hit, right ? Button::Right : Button::Left,
            !right && (keys & Qt::ShiftModifier), !right && (keys & Qt::ControlModifier));
        PutCaret(caret);
    }
    m_bEnsureVisiblePending = hit >= 0;
    update();
}

void CClipsPane::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
}

void CClipsPane::mouseDoubleClickEvent(QMouseEvent* event)
{
    // While the pane is folded, a double click with any button unfolds it; there are no rows to
    // open.
    if (m_bMinimized) {
        ToggleFolded();
        return;
    }
    if (event->button() == Qt::LeftButton)
        OpenCaretEntry();
}

void CClipsPane::OpenCaretEntry()
{
    // The path is copied out under the lock, so the entry itself is not needed once the scan can
    // change the list again.
    std::optional<QString> path;
    {
        std::lock_guard lock(m_scan->QueueMutex());
        const int f = m_scan->focusIndex;
        if (f >= 0 && f < int(m_scan->entries.size())) {
            // A clip still being recorded opens too: the viewer follows it.
            const CClipEntry* entry = m_scan->entries[size_t(f)];
            // An entry of size 0 leaves the path unset, so nothing is opened.
            if (entry->size != 0)
                path = entry->path;
        }
    }
    // The viewer opens only after the mutex is released.
    if (path && m_host.showViewer) {
        WaitCursor wait;
        m_host.showViewer(path);
        // PaintList passes the viewer's path to DrawClipEntry, so the rows are painted again after
        // the viewer has taken a new clip.
        update();
    }
}

void CClipsPane::mouseMoveEvent(QMouseEvent* event)
{
    zk::SendMessageString(m_bMinimized ? kFoldedPrompt : kOpenPrompt);
    QWidget::mouseMoveEvent(event);
}

void CClipsPane::wheelEvent(QWheelEvent* event)
{
    const int delta = event->angleDelta().y();
    // One event moves one row, however large its delta. A purely sideways scroll has a y of 0 and
    // moves nothing.
    if (delta != 0)
        OnVScroll(delta > 0 ? zk::SB_LINEUP : zk::SB_LINEDOWN);
    event->accept();
}

void CClipsPane::keyPressEvent(QKeyEvent* event)
{
    // While the viewer shows a clip, Home and End go to its first and last
    // frame (the viewer hands the focus to this pane).
    const int pressed = event->key();
    // With Shift held, or with no viewer shown, the keys fall through to the caret moves below.
    if ((pressed == Qt::Key_Home || pressed == Qt::Key_End)
        && !(event->modifiers() & Qt::ShiftModifier)
        && ForwardToFrame(pressed == Qt::Key_Home ? CClipViewerWnd::kGoToStart
                                                  : CClipViewerWnd::kGoToEnd))
        return;
    if (!m_scan)
        return;
    std::optional<CaretKey> move;
    switch (event->key()) {
    case Qt::Key_Up:
        move = CaretKey::Up;
        break;
    case Qt::Key_Down:
        move = CaretKey::Down;
        break;
    case Qt::Key_PageUp:
        move = CaretKey::PageUp;
        break;
    case Qt::Key_PageDown:
        move = CaretKey::PageDown;
        break;
    case Qt::Key_Home:
        move = CaretKey::Home;
        break;
    case Qt::Key_End:
        move = CaretKey::End;
        break;
    default:
        break;
    }
    const int key = event->key();
    bool open = false;
    {
        std::lock_guard lock(m_scan->QueueMutex());
        if (m_scan->entries.empty())
            return;
        // The mark is cleared everywhere and then set again for the caret: by PutCaret in the
        // first two branches, directly in the last.
        for (CClipEntry* entry : m_scan->entries)
            entry->focused = false;
        Caret caret = TakeCaret();
        if (move) {
            MoveCaret(caret, *move, event->modifiers() & Qt::ShiftModifier, Rows());
            PutCaret(caret);
        } else if ((key == Qt::Key_Return || key == Qt::Key_Enter) && caret.focus >= 0) {
            SelectCaret(caret);
            PutCaret(caret);
            open = true;
        } else if (caret.focus >= 0 && caret.focus < int(m_scan->entries.size())) {
            m_scan->entries[size_t(caret.focus)]->focused = true;
        }
    }
    // What follows runs with the mutex released, because EnsureCaretVisible and OpenCaretEntry
    // lock it themselves.
    if (move) {
        m_bEnsureVisiblePending = true;
        EnsureCaretVisible();
        update();
    } else if (open) {
        OpenCaretEntry();
        update();
    } else if (key == Qt::Key_Escape) {
        // The first test is for the function, the call after it for a viewer that is shown; only
        // then is showViewer called, with no path.
        if (m_host.viewerPath && m_host.viewerPath() && m_host.showViewer)
            m_host.showViewer(std::nullopt);
    } else if (key == Qt::Key_Delete) {
        // Read at each press, so a changed setting counts at once. The fallback of 0 picks
        // kCmdDestroy.
        const bool useBin
            = GetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("usebin"), 0) != 0;
        OnCommand(useBin ? kCmdRecycle : kCmdDestroy, this);
    } else {
        QWidget::keyPressEvent(event);
    }
}

// --- commands and the context menu ---

bool CClipsPane::ForwardToFrame(unsigned id)
{
    // While the forwarded command goes round the frame's routing, which asks
    // this pane first, the pane lets it pass.
    if (m_bForwarding || !m_host.sendFrameCommand || !m_host.viewerPath || !m_host.viewerPath())
        return false;
    // Without the flag, OnCommand and this method would call each other without end for a playback
    // command.
    m_bForwarding = true;
    m_host.sendFrameCommand(id);
    m_bForwarding = false;
    return true;
}

bool CClipsPane::OnCommand(unsigned id, QWidget*)
{
    switch (id) {
    case kCmdClose:
    case kCmdRestore:
        ToggleFolded();
        return true;
    case kCmdZoomIn:
    case kCmdZoomOut:
        Zoom(id == kCmdZoomIn);
        return true;
    case kCmdSelectAll:
        SelectAll();
        return true;
    case kCmdView:
        OpenCaretEntry();
        return true;
    default:
        break;
    }
    // These commands need the scan. The folder commands are tried only when RunFileCommand
    // declines the id.
    if (m_scan && (RunFileCommand(id) || RunFolderCommand(id)))
        return true;
    // The result is false when no viewer is shown or the command is already on its way round the
    // frame, so routing goes on past the pane.
    if (IsViewerPlaybackCommand(id))
        return ForwardToFrame(id);
    return false;
}

zk::menus::MenuItem CClipsPane::ContextMenuState()
{
    const zk::menus::MenuItem* menu = zk::menus::LoadMenu(zk::menus::kClipsMenu);
    // Copied because LoadMenu gives a const menu, while ApplyMenuFacts changes the popup for this
    // one use.
    zk::menus::MenuItem popup = menu->items.front();
    MenuFacts facts;
    {
        std::lock_guard lock(m_scan->QueueMutex());
        for (const CClipEntry* entry : m_scan->entries) {
            if (!entry->selected || entry->hidden)
                continue;
            // The first selected entry in list order supplies the attributes; later ones only add
            // to the count. Three selected clips give a count of 3 and the attributes of the
            // topmost.
            if (!facts.hasReference) {
                facts.hasReference = true;
                facts.referenceAttributes = entry->attributes;
            }
            ++facts.selectedCount;
            facts.snapshotSelected = facts.snapshotSelected || entry->isImage;
        }
    }
    const CClipFolderScan::View view = m_scan->CurrentView();
    facts.showStorage = view.showStorage;
    facts.sortOrder = m_scan->SortOrder();
    facts.cameraFilter = m_scan->CameraFilter();
    const QString folder
        = zk::clipscan::ShownFolder(m_scan->Folders(), view.showStorage, view.subFolder);
    const std::optional<uint32_t> word = zk::GetClipAttributes(folder);
    // A folder whose attributes cannot be had counts as not read-only.
    facts.folderReadOnly = word && (*word & zk::FILE_ATTRIBUTE_READONLY);
    ApplyMenuFacts(popup, facts);
    return popup;
}

std::unique_ptr<QMenu> CClipsPane::MakeContextMenu()
{
    std::unique_ptr<QMenu> menu = zk::menus::BuildMenu(ContextMenuState(), this);
    const auto hookUp = [](QMenu* each) {
        // The id of the command under the mouse doubles as the id of its prompt text.
        QObject::connect(each, &QMenu::hovered, each,
            [](QAction* action) { zk::SendMessageString(zk::menus::CommandOf(action)); });
    };
    hookUp(menu.get());
    // findChildren searches at every depth, so nested submenus send their prompts too.
    for (QMenu* sub : menu->findChildren<QMenu*>())
        hookUp(sub);
    // Puts the idle prompt back when the menu goes; otherwise the last hovered command's text
    // would stay.
    QObject::connect(menu.get(), &QMenu::aboutToHide, menu.get(),
        [] { zk::SendMessageString(zk::kIdlePromptId); });
    return menu;
}

void CClipsPane::contextMenuEvent(QContextMenuEvent* event)
{
    if (!m_scan || m_bMinimized)
        return;
    QPoint at = event->globalPos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        // From the keyboard: the menu opens where the mouse is, when it is
        // over the pane.
        at = QCursor::pos();
        if (!rect().contains(mapFromGlobal(at)))
            return;
    }
    std::unique_ptr<QMenu> menu = MakeContextMenu();
    // exec runs its own event loop until the menu closes, so timers and painting go on meanwhile;
    // the flag marks that span.
    m_bMenuOpen = true;
    QAction* chosen = menu->exec(at);
    m_bMenuOpen = false;
    // A dismissed menu returns null, which becomes id 0 and runs nothing. The chosen action is
    // read while the menu object is still alive.
    if (const unsigned id = chosen ? zk::menus::CommandOf(chosen) : 0)
        OnCommand(id, this);
}
