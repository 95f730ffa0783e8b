/*
 * Shows the live state of the cameras, the remote connections and the message log as three list
 * pages. The camera page reads the shared status slots while painting and rebuilds its rows only
 * when groups or cameras changed. The other two copy their records in-process or, in console mode,
 * post a command and let a StatusPipeRead thread collect the answer from a named pipe. That thread
 * then sets a timer on the page, whose OnAnswer takes the bytes and fills the list. The layout's
 * lists are read under its camera list semaphore.
 */
#include "ui/StatusPages.h"

#include "app/CommandMailslot.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/StatusPipes.h"
#include "app/ZorvKelmApp.h"
#include "camera/CameraWnd.h"
#include "platform/ipc/NamedPipe.h"
#include "platform/paths/Paths.h"
#include "platform/sync/Sync.h"
#include "res/strings/StringTable.h"
#include "ui/LayoutWnd.h"
#include "ui/WaitCursor.h"
#include "ui/controls/BitmapResources.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTableView>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <utility>

using namespace zk::status;

namespace {

constexpr unsigned kElapsedFormat = 58573;
constexpr unsigned kOtherCameras = 59001;
constexpr unsigned kLogFileTitle = 58924;
constexpr int kMessagesBitmap = 195;
const QColor kGreyText(128, 128, 128);
const QColor kRedText(200, 0, 0);
const QColor kGroupBackground(110, 141, 153);

QString Options()
{
    return QStringLiteral("Options");
}

// Builds the read-only table shared by the Cameras and Connections pages. The model is set before
// the widths because a width can only be given to a column the header already has; `widths` must
// hold `count` entries.
QTableView* MakeList(QWidget* parent, QAbstractItemModel* model, const int* widths, int count)
{
    auto* list = new QTableView(parent);
    list->setObjectName(QStringLiteral("1229"));
    list->setModel(model);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setShowGrid(false);
    list->setWordWrap(false);
    list->verticalHeader()->hide();
    // Rows follow the font: a font 13 pixels high gives rows of 17.
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 4);
    list->horizontalHeader()->setHighlightSections(false);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    for (int i = 0; i < count; ++i)
        list->setColumnWidth(i, widths[i]);
    return list;
}

// Grey 3-D frame of the focused row, drawn piecewise by its cells.
void DrawFocusFrame(QPainter& p, const QRect& cell, bool first, bool last)
{
    p.setPen(QColor(160, 160, 160));
    p.drawLine(cell.topLeft(), cell.topRight());
    // Only the first cell draws the left edge and only the last the right one, so the pieces of a
    // row join into one box without lines between the columns.
    if (first)
        p.drawLine(cell.topLeft(), cell.bottomLeft());
    p.setPen(QColor(96, 96, 96));
    p.drawLine(cell.bottomLeft(), cell.bottomRight());
    if (last)
        p.drawLine(cell.topRight(), cell.bottomRight());
}

bool AnyAlertActive(const CameraStatus& slot)
{
    for (int i = 0; i < kAlertIndicatorCount; ++i) {
        if (LoadShared(slot.alertActivity[i]))
            return true;
    }
    return false;
}

uint32_t AlertSum(const CameraStatus& slot)
{
    // The Alerts figure adds up five kinds of action: two emails and one sound show as 3. The
    // counters are loaded one after another, so the sum may mix two moments.
    return LoadShared(slot.smsSent) + LoadShared(slot.programsRun) + LoadShared(slot.soundsPlayed)
        + LoadShared(slot.callsMade) + LoadShared(slot.emailsSent);
}

} // namespace

// ============================================================ StatusPipeRead

StatusPipeRead::StatusPipeRead(zk::TimerHandle owner, unsigned timerId, zk::Clock& clock,
    QString pipeName, std::function<bool(const QByteArray&)> enough)
{
    // Started in the body, when the members exist, because Run uses the mutex at once. The thread
    // owns its copies of the name, the handle and `enough`, but holds the clock by reference, so
    // the clock must outlive this object. The lambda is mutable because it moves its captures on.
    m_thread = std::thread([this, owner = std::move(owner), timerId, &clock,
                               name = std::move(pipeName), enough = std::move(enough)]() mutable {
        Run(std::move(owner), timerId, clock, std::move(name), std::move(enough));
    });
}

StatusPipeRead::~StatusPipeRead()
{
    {
        // The flag is set under the mutex, so the thread cannot miss it between testing it and
        // going to sleep. The join then guarantees that the thread no longer uses this object's
        // members when they are destroyed; a thread in the read loop looks at the flag between
        // reads.
        std::lock_guard lock(m_mutex);
        m_cancel = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

bool StatusPipeRead::Finished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished;
}

QByteArray StatusPipeRead::Take()
{
    std::lock_guard lock(m_mutex);
    // Hands the bytes over once; a second call gets an empty array. Callers ask Finished first,
    // since before that the answer is empty as well.
    return std::exchange(m_answer, QByteArray());
}

// Runs on the thread: tries to connect up to kAttempts times, then reads until `enough` is
// satisfied, the pipe ends or fails, or the sender stalls. Whatever has arrived by then becomes
// the answer, even if it is empty or cut short, so the owner is woken after a failure too.
void StatusPipeRead::Run(zk::TimerHandle owner, unsigned timerId, zk::Clock& clock,
    QString pipeName, std::function<bool(const QByteArray&)> enough)
{
    const auto cancelled = [this] {
        std::lock_guard lock(m_mutex);
        return m_cancel;
    };
    zk::NamedPipeClient client;
    for (int attempt = 0; attempt < kAttempts && !cancelled(); ++attempt) {
        if (client.Connect(pipeName, clock, 1, 0))
            break;
        std::unique_lock lock(m_mutex);
        // The pause between two attempts, ended early when the destructor sets m_cancel and
        // notifies.
        clock.WaitFor(lock, m_wake, kStepMs, [this] { return m_cancel; });
    }
    QByteArray bytes;
    if (client.isOpen()) {
        char buffer[4096];
        int stalledMs = 0;
        // `enough` is also asked before the first read, so it must cope with an empty array. It
        // sees the whole of the bytes so far, not just the latest piece.
        while (!cancelled() && !enough(bytes)) {
            const ssize_t got = client.ReadWithin(buffer, sizeof buffer, 100);
            if (got < 0 && errno == ETIMEDOUT) {
                // Only timeouts in a row count, since arriving data sets the sum back to 0. With a
                // limit of 250, the third timeout in a row would bring it to 300 and end the read.
                stalledMs += 100;
                if (stalledMs >= kStallMs)
                    break;
                continue;
            }
            // Zero is the end of the pipe and a negative count another error; both keep the bytes
            // already read.
            if (got <= 0)
                break;
            stalledMs = 0;
            bytes.append(buffer, qsizetype(got));
        }
        client.Close();
    }
    {
        // Answer and flag change under one lock, so whoever sees Finished also finds the answer
        // complete. After a cancel no timer is set, because the owner is already dropping this
        // read.
        std::lock_guard lock(m_mutex);
        m_answer = std::move(bytes);
        m_finished = true;
        if (m_cancel)
            return;
    }
    // Set last: OnAnswer gives up when the read is not finished, so a timer set any earlier could
    // fire in vain and leave the answer lying.
    owner.SetTimer(timerId, 0);
}

namespace {

bool PostTo(const StatusSources& sources, QStringView command)
{
    // A postCommand in the sources takes the place of the program's own PostCommand. A false
    // result tells the caller that no answer is to be waited for.
    return sources.postCommand ? sources.postCommand(command) : PostCommand(command);
}

} // namespace

// ================================================================= Cameras

namespace {

// The order is that of the columns on screen and the index into the widths and titles below. A new
// column needs an entry in both and a case in CameraCell, and kCameraColumns must stay last
// because it is the count.
enum CameraColumn {
    kName,
    kElapsed,
    kFrames,
    kMotion,
    kAlerts,
    kPosted,
    kClips,
    kWebcast,
    kWatchdog,
    kCameraColumns
};
const int kCameraWidths[kCameraColumns] = {130, 80, 110, 60, 55, 55, 55, 55, 70};
// A cell's text stands this far inside the cell on the left and the right.
constexpr int kCellTextLeft = 2;
constexpr int kCellTextRight = 4;
const char* const kCameraTitles[kCameraColumns]
    = {"Name", "Elapsed", "Frames", "Motion", "Alerts", "Posted", "Clips", "Webcast", "Watchdog"};

// Gives the text of one cell to both the model and the delegate. The name was fixed when the row
// was built, while the other cells are read from the slot at each call, so a repaint alone brings
// new figures. Group rows and cameras without a slot have nothing but a name.
QString CameraCell(const StatusCameraRow& row, int column)
{
    if (column == kName)
        return row.text;
    if (row.isGroup || !row.slot)
        return {};
    const CameraStatus& slot = *row.slot;
    // A camera with an error shows no figures: the error text takes the Elapsed cell and the cells
    // after it stay empty, which leaves room for the delegate to run the text across them.
    if (LoadShared(slot.errorCode) != 0) {
        if (column == kElapsed)
            return ReadStatusText(slot.errorText);
        return {};
    }
    switch (column) {
    case kElapsed: {
        const int64_t created = LoadShared(slot.creationTime);
        // A camera created at second 1000 and looked at in second 1090 hands 90 to FormatSpan.
        return FormatSpan(int64_t(std::time(nullptr)) - created, zk::LoadString(kElapsedFormat));
    }
    case kFrames:
        return QString::asprintf("%.2f fps", SlotFramesPerSecond(slot));
    case kMotion:
        return QString::number(LoadShared(slot.motionTriggers));
    case kAlerts:
        return QString::number(AlertSum(slot));
    case kPosted:
        return QString::number(LoadShared(slot.imagesPosted));
    case kClips:
        return QString::number(LoadShared(slot.clipsRecorded));
    case kWebcast:
        return QString::number(LoadShared(slot.webFramesSent));
    case kWatchdog:
        return QString::number(LoadShared(slot.watchdogEvents));
    default:
        return {};
    }
}

// Tells which figures stand for something going on right now. The cell's text is a running total,
// while the flag tested here drops back when the activity ends; columns without such a flag are
// never highlighted.
bool CameraCellHighlighted(const CameraStatus& slot, int column)
{
    switch (column) {
    case kMotion:
        return LoadShared(slot.triggered) != 0;
    case kAlerts:
        return AnyAlertActive(slot);
    case kPosted:
        return LoadShared(slot.postingActivity) != 0;
    case kClips:
        return LoadShared(slot.recording) != 0;
    default:
        return false;
    }
}

// Paints the cells from the model's rows instead of asking data() for each, so that a text can
// cross cell borders. Slot values are loaded during the paint, which is why a plain repaint is
// enough to refresh the list.
class CamerasDelegate : public QStyledItemDelegate {
public:
    CamerasDelegate(StatusCamerasModel& model, QTableView& view)
        : QStyledItemDelegate(&view)
        , m_model(model)
        , m_view(view)
    {
    }

    void paint(
        QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // A negative row turns into a huge number here, so the one comparison below covers both
        // ends.
        const size_t r = size_t(index.row());
        if (r >= m_model.Rows().size())
            return;
        const StatusCameraRow& row = m_model.Rows()[r];
        const int column = index.column();
        const QRect cell = option.rect;
        p->save();
        // Needed by the texts that run across cells: each cell draws the whole text and the clip
        // keeps only its own part.
        p->setClipRect(cell);
        p->setFont(m_view.font());
        const QRect text = cell.adjusted(kCellTextLeft, 2, -kCellTextRight, 0);
        if (row.isGroup) {
            p->fillRect(cell, kGroupBackground);
            p->setPen(Qt::white);
            // The name may run on into the next cells: each draws its part.
            const int left = m_view.columnViewportPosition(kName);
            // Measured from the Name column and not from this cell, so the text lands on the same
            // pixels whichever cell draws it. With Name at 0 and 130 wide, the Elapsed cell shows
            // what falls on pixels 130 to 209.
            const QRect across(
                left + 2, cell.top() + 2, m_view.viewport()->width(), cell.height() - 2);
            p->drawText(across, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, row.text);
        } else {
            p->fillRect(cell, Qt::white);
            const CameraStatus* slot = row.slot;
            // Grey stands for a camera without a slot, red for an error or no frame processed yet,
            // black for the rest.
            QColor ink = Qt::black;
            if (!slot)
                ink = kGreyText;
            else if (LoadShared(slot->errorCode) != 0 || LoadShared(slot->framesProcessed) == 0)
                ink = kRedText;
            p->setPen(ink);
            if (column == kName) {
                p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, row.text);
            } else if (slot && LoadShared(slot->errorCode) != 0) {
                // The error text starts in the Elapsed cell and runs on,
                // 300 pixels past it; each cell draws its part.
                const int left = m_view.columnViewportPosition(kElapsed);
                // For an Elapsed column 80 wide the text gets 80 + 300 - 6 = 374 pixels, however
                // wide the columns after it are.
                const QRect across(left + 2, cell.top() + 2, m_view.columnWidth(kElapsed) + 300 - 6,
                    cell.height() - 2);
                p->drawText(across, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    ReadStatusText(slot->errorText));
            } else if (slot) {
                // White on black replaces the ink chosen above, so an active cell looks the same
                // in a red row.
                if (CameraCellHighlighted(*slot, column)) {
                    p->fillRect(cell, Qt::black);
                    p->setPen(Qt::white);
                }
                p->drawText(text, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                    CameraCell(row, column));
            }
        }
        // Drawn last, so that neither the background nor the text covers it. It marks the current
        // row only while the list has the keyboard focus.
        if (m_view.hasFocus() && m_view.currentIndex().row() == index.row())
            DrawFocusFrame(
                *p, cell.adjusted(0, 0, -1, -1), column == 0, column == kCameraColumns - 1);
        p->restore();
    }

private:
    StatusCamerasModel& m_model;
    QTableView& m_view;
};

// Right and double clicks of the Cameras list.
class CamerasClicks : public QObject {
public:
    CamerasClicks(CStatusCameras& page)
        : QObject(&page)
        , m_page(page)
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter sits on the viewport, so the event's position is already in the coordinates
        // indexAt expects. The press is swallowed even beside the rows, so a right click never
        // moves the selection.
        if (event->type() == QEvent::MouseButtonPress
            && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
            const QModelIndex index
                = m_page.List()->indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
            if (index.isValid())
                m_page.OnRightClickRow(index.row());
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    CStatusCameras& m_page;
};

} // namespace

int StatusCamerasModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so a valid parent, which is a cell, gets 0.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int StatusCamerasModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kCameraColumns;
}

QVariant StatusCamerasModel::data(const QModelIndex& index, int role) const
{
    // Only the text is given out; colours, alignment and the focus frame are the delegate's work.
    if (role != Qt::DisplayRole || !index.isValid() || size_t(index.row()) >= m_rows.size())
        return {};
    return CameraCell(m_rows[size_t(index.row())], index.column());
}

QVariant StatusCamerasModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section >= 0 && section < kCameraColumns) {
        if (role == Qt::DisplayRole)
            return QString::fromLatin1(kCameraTitles[section]);
        // Matches the cells below: the name on the left, figures on the right.
        if (role == Qt::TextAlignmentRole)
            return int((section == kName ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    }
    return {};
}

void StatusCamerasModel::Reset(std::vector<StatusCameraRow> rows)
{
    // The rows may only change between these two calls. A reset makes the view forget its
    // selection and current row, so it is kept for real changes of the list.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void StatusCamerasModel::RedrawRows(int first, int last)
{
    // No row changes here; the signal makes the view paint again, and painting loads the slots
    // afresh. Both row numbers must exist.
    emit dataChanged(index(first, 0), index(last, kCameraColumns - 1));
}

CStatusCameras::CStatusCameras(StatusSources& sources, QWidget* parent)
    : QWidget(parent)
    , m_sources(sources)
    , m_list(MakeList(this, &m_model, kCameraWidths, kCameraColumns))
    , m_timers([this](unsigned id) {
        if (id == kRefreshTimer)
            Refresh();
    })
{
    setObjectName(QStringLiteral("450"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_list);
    m_list->setItemDelegate(new CamerasDelegate(m_model, *m_list));
    // An item view receives its mouse events on the viewport, so a filter on the list itself would
    // not see the clicks.
    m_list->viewport()->installEventFilter(new CamerasClicks(*this));
    QObject::connect(m_list, &QAbstractItemView::doubleClicked, this,
        [this](const QModelIndex& index) { OnDoubleClickRow(index.row()); });
}

CStatusCameras::~CStatusCameras()
{
    m_timers.KillTimer(kRefreshTimer);
}

void CStatusCameras::OnSetActive()
{
    // The timer runs only while the page is the active one. The direct Refresh spares the user a
    // wait of one full period.
    m_timers.SetTimer(kRefreshTimer, kRefreshMs);
    Refresh();
}

void CStatusCameras::OnKillActive()
{
    m_timers.KillTimer(kRefreshTimer);
}

namespace {

// Whether the slot's camera name is `name`, read in place.
bool SlotNameIs(const CameraStatus& slot, const QString& name)
{
    // Compares unit by unit without building a string from the slot. A name that fills the slot's
    // array leaves no room for the closing zero and so cannot match.
    const qsizetype size = name.size();
    if (size >= qsizetype(std::size(slot.name)))
        return false;
    const QChar* chars = name.constData();
    for (qsizetype i = 0; i < size; ++i) {
        if (LoadShared(slot.name[i]) != chars[i].unicode())
            return false;
    }
    // The zero must come right after the last character: for the name "Cam" and a slot holding
    // "Cam 2" the three letters agree, but a space follows and the answer is false.
    return LoadShared(slot.name[size]) == 0;
}

// What tells a camera's row apart: its window, slot, order, own group and
// name (a camera made in place of another may get its address and slot).
QString CameraKeyName(const CCameraWnd* camera)
{
    // CameraKeyNameIs must pick its source by the same rule. If one used the slot and the other
    // the window, the two could differ for good and each Refresh would rebuild the list.
    const CameraStatus* slot = camera->Slot();
    return slot ? ReadStatusText(slot->name) : camera->Name();
}

bool CameraKeyNameIs(const CCameraWnd* camera, const QString& name)
{
    const CameraStatus* slot = camera->Slot();
    return slot ? SlotNameIs(*slot, name) : camera->Name() == name;
}

} // namespace

bool CStatusCameras::SameAsBuilt() const
{
    // The semaphore is held. The same groups with the same members, the same
    // cameras with the same slots, names, order and own groups.
    CLayoutWnd& layout = *m_sources.layout;
    // Walks m_keys in the order Rebuild wrote them: each group followed by its members, then the
    // cameras of the list. A change to either walk must be made in the other as well.
    size_t k = 0;
    const auto same = [&](const void* object, const void* slot, int pos, const void* group) {
        if (k >= m_keys.size())
            return false;
        // Moves on before comparing, so after a success the key just looked at is m_keys[k - 1];
        // the name tests below rely on that.
        const Key& key = m_keys[k++];
        return key.object == object && key.slot == slot && key.pos == pos && key.group == group;
    };
    const auto sameCamera = [&](const CCameraWnd* camera, const void* group) {
        return same(camera, camera->Slot(), camera->Pos(), group)
            && CameraKeyNameIs(camera, m_keys[k - 1].name);
    };
    const std::vector<CCameraGroup*>& groups = layout.GroupList();
    // Starts at 1 as Rebuild does; the first group gets no key and no heading of its own.
    for (size_t g = 1; g < groups.size(); ++g) {
        const CCameraGroup* group = groups[g];
        if (!same(group, nullptr, int(group->members.size()), nullptr)
            || m_keys[k - 1].name != group->name)
            return false;
        // Members are cameras of the list, whose slots and names are looked
        // at below: here the same windows in the same order suffice.
        for (const CCameraWnd* member : group->members) {
            if (k >= m_keys.size() || m_keys[k++].object != member)
                return false;
        }
    }
    for (const CCameraWnd* camera : layout.CameraList()) {
        if (!sameCamera(camera, camera->m_tiles.ownGroup))
            return false;
    }
    // Catches what was removed at the end: with five keys and the last camera gone, the walk
    // agrees four times and stops at 4, which is not 5.
    return k == m_keys.size();
}

// Writes the keys and the rows from the same state of the layout, so the next SameAsBuilt compares
// with what is on screen. The caller must hold the camera list semaphore throughout.
void CStatusCameras::Rebuild()
{
    CLayoutWnd& layout = *m_sources.layout;
    m_keys.clear();
    const auto rowCamera = [](const CCameraWnd* camera) {
        return RowCamera {camera->Name(), camera->ShortName(), camera->Slot(),
            camera->m_tiles.ownGroup != nullptr};
    };
    std::vector<RowGroup> groups;
    const std::vector<CCameraGroup*>& groupList = layout.GroupList();
    for (size_t g = 1; g < groupList.size(); ++g) {
        const CCameraGroup* group = groupList[g];
        // The member count takes the place of the position, so a group that gained or lost a
        // camera differs at its own key already. A group of two cameras writes three keys.
        m_keys.push_back({group, nullptr, int(group->members.size()), nullptr, group->name});
        RowGroup rowGroup {group->name, {}};
        for (const CCameraWnd* member : group->members) {
            m_keys.push_back(
                {member, member->Slot(), member->Pos(), nullptr, CameraKeyName(member)});
            rowGroup.members.push_back(rowCamera(member));
        }
        groups.push_back(std::move(rowGroup));
    }
    for (const CCameraWnd* camera : layout.CameraList())
        m_keys.push_back({camera, camera->Slot(), camera->Pos(), camera->m_tiles.ownGroup,
            CameraKeyName(camera)});
    layout.GetSortedCameras(m_sorted);
    std::vector<RowCamera> sorted;
    sorted.reserve(m_sorted.size());
    for (const CCameraWnd* camera : m_sorted)
        sorted.push_back(rowCamera(camera));
    // Lets Refresh notice an added or removed camera by one comparison, before it walks the keys.
    m_cameraCount = int(layout.CameraList().size());
    m_model.Reset(BuildCameraRows(groups, sorted, zk::LoadString(kOtherCameras)));
    FitNameColumn();
    ++m_rebuilds;
}

void CStatusCameras::FitNameColumn()
{
    const QFontMetrics metrics(m_list->font());
    int width = 0;
    for (const StatusCameraRow& row : m_model.Rows()) {
        // Group names are left out because they run on into the next cells and need no room in
        // this column.
        if (!row.isGroup)
            width = std::max(width, metrics.horizontalAdvance(row.text));
    }
    // The margins the delegate leaves are added: a widest name of 140 pixels asks for 146, so a
    // column of 130 grows, while one of 200 stays.
    width += kCellTextLeft + kCellTextRight;
    // Only ever wider: a width the user dragged larger stays.
    if (m_list->columnWidth(kName) < width)
        m_list->setColumnWidth(kName, width);
}

void CStatusCameras::Refresh()
{
    if (!m_sources.layout)
        return;
    // Held until the end, so that the comparison, the rebuild and the choice of rows see one and
    // the same state of the layout.
    zk::SemaphoreGuard guard(m_sources.layout->CameraListSemaphore());
    const bool same = int(m_sources.layout->CameraList().size()) == m_cameraCount && SameAsBuilt();
    m_lastRebuilt = !same;
    if (!same) {
        Rebuild();
        // The reset inside Rebuild already makes the view paint everything.
        return;
    }
    // The rows with a slot. The view repaints its whole viewport for any
    // change of more than one cell, so one change from the first to the last
    // such row shows the same as one per run of them, at a fraction of the
    // cost under the semaphore; the group rows between are drawn unchanged.
    const std::vector<StatusCameraRow>& rows = m_model.Rows();
    // For a group, a camera with a slot, one without and another with a slot, rows 1 to 3 are
    // redrawn. If no row has a slot, `first` passes `last` and nothing is.
    int first = 0;
    int last = int(rows.size()) - 1;
    while (first <= last && !rows[size_t(first)].slot)
        ++first;
    while (last >= first && !rows[size_t(last)].slot)
        --last;
    if (first <= last)
        m_model.RedrawRows(first, last);
}

// Looks the camera up by the row's text and not by a pointer kept from the last rebuild, since
// that camera may be gone by now. Gives null for a group row, a row out of range or a text no
// camera has any more.
CCameraWnd* CStatusCameras::CameraOfRow(int row) const
{
    const std::vector<StatusCameraRow>& rows = const_cast<StatusCamerasModel&>(m_model).Rows();
    if (!m_sources.layout || row < 0 || size_t(row) >= rows.size() || rows[size_t(row)].isGroup)
        return nullptr;
    const QString& text = rows[size_t(row)].text;
    zk::SemaphoreGuard guard(m_sources.layout->CameraListSemaphore());
    const std::vector<CCameraWnd*>& cameras = m_sources.layout->CameraList();
    // Searched from the end, so of two cameras with the same text the later one is taken.
    for (auto it = cameras.rbegin(); it != cameras.rend(); ++it) {
        // Must give the same form as the row's text, for example "Door (D1)". Both names go into
        // one arg() call, which keeps a "%2" inside a camera name from being filled in.
        const QString name = QStringLiteral("%1 (%2)").arg((*it)->Name(), (*it)->ShortName());
        if (name.compare(text, Qt::CaseInsensitive) == 0)
            return *it;
    }
    return nullptr;
}

void CStatusCameras::OnDoubleClickRow(int row)
{
    if (CCameraWnd* camera = CameraOfRow(row))
        camera->DoDoubleClickAction();
}

void CStatusCameras::OnRightClickRow(int row)
{
    if (CCameraWnd* camera = CameraOfRow(row))
        camera->OnCommand(32774);
}

// ============================================================= Connections

namespace {

// As with the camera columns, the order indexes the widths and titles below, and the last entry is
// the count.
enum ConnectionColumn {
    kIp,
    kUser,
    kKbps,
    kFps,
    kElapsedCx,
    kLastConnected,
    kVisits,
    kPrevious,
    kUnits,
    kObject,
    kConnectionColumns
};
const int kConnectionWidths[kConnectionColumns] = {70, 60, 40, 40, 70, 150, 30, 60, 50, 80};
const char* const kConnectionTitles[kConnectionColumns]
    = {"IP", "User", "Kbps", "fps", "elapsed", "last connected", "#", "time", "frames", "object"};

// Asked for cells and header alike, so a title always stands over its column's text.
bool LeftAligned(int column)
{
    return column == kIp || column == kUser || column == kObject;
}

QString ConnectionCell(const ConnectionRecord& record, int column)
{
    switch (column) {
    case kIp: {
        const uint32_t a = record.address;
        // The first part of the address is in the lowest byte: 0x0100007F is shown as 127.0.0.1.
        return QString::asprintf("%d.%d.%d.%d", int(a & 0xFF), int(a >> 8 & 0xFF),
            int(a >> 16 & 0xFF), int(a >> 24 & 0xFF));
    }
    case kUser:
        return FieldText(record.user, 63);
    case kKbps:
        // A rate of 0 leaves the cell empty, here and in the fps column, while counts such as the
        // visits do show a 0.
        return record.kbps != 0 ? QString::number(record.kbps) : QString();
    case kFps:
        return record.framesPerSecond != 0 ? QString::asprintf("%.2f", record.framesPerSecond)
                                           : QString();
    case kElapsedCx:
        return FormatSpan(record.secondsConnected, zk::LoadString(kElapsedFormat));
    case kLastConnected:
        return FormatLocaleDateTime(OleDateToDateTime(record.connectTime));
    case kVisits:
        return QString::number(record.visits);
    case kPrevious:
        return FormatSpan(record.previousSeconds, zk::LoadString(kElapsedFormat));
    case kUnits:
        return QString::number(record.units);
    case kObject:
        return FieldText(record.object, 63);
    default:
        return {};
    }
}

// Draws from the records the model holds. These are copies, unlike the camera slots, so the
// figures change only when Update brings a new list.
class ConnectionsDelegate : public QStyledItemDelegate {
public:
    ConnectionsDelegate(StatusConnectionsModel& model, QTableView& view)
        : QStyledItemDelegate(&view)
        , m_model(model)
        , m_view(view)
    {
    }
    void paint(
        QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const size_t r = size_t(index.row());
        if (r >= m_model.records.size())
            return;
        const ConnectionRecord& record = m_model.records[r];
        p->save();
        p->setClipRect(option.rect);
        p->fillRect(option.rect, Qt::white);
        p->setFont(m_view.font());
        // Connections no longer active stay in the list in grey.
        p->setPen(record.active ? QColor(Qt::black) : kGreyText);
        p->drawText(option.rect.adjusted(2, 2, -4, 0),
            (LeftAligned(index.column()) ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter
                | Qt::TextSingleLine,
            ConnectionCell(record, index.column()));
        if (m_view.hasFocus() && m_view.currentIndex().row() == index.row())
            DrawFocusFrame(*p, option.rect.adjusted(0, 0, -1, -1), index.column() == 0,
                index.column() == kConnectionColumns - 1);
        p->restore();
    }

private:
    StatusConnectionsModel& m_model;
    QTableView& m_view;
};

} // namespace

int StatusConnectionsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(records.size());
}

int StatusConnectionsModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kConnectionColumns;
}

QVariant StatusConnectionsModel::data(const QModelIndex& index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || size_t(index.row()) >= records.size())
        return {};
    return ConnectionCell(records[size_t(index.row())], index.column());
}

QVariant StatusConnectionsModel::headerData(
    int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && section >= 0 && section < kConnectionColumns) {
        if (role == Qt::DisplayRole)
            return QString::fromLatin1(kConnectionTitles[section]);
        if (role == Qt::TextAlignmentRole)
            return int((LeftAligned(section) ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    }
    return {};
}

void StatusConnectionsModel::RedrawRows(int first, int last)
{
    // Update passes -1 as the last row when there is nothing to redraw, be it an empty list or no
    // leading rows.
    if (last >= first)
        emit dataChanged(index(first, 0), index(last, kConnectionColumns - 1));
}

CStatusConnections::CStatusConnections(StatusSources& sources, QWidget* parent)
    : QWidget(parent)
    , m_sources(sources)
    , m_list(MakeList(this, &m_model, kConnectionWidths, kConnectionColumns))
    , m_timers([this](unsigned id) {
        // Two timers share this handler: the refresh timer, which this page sets while active, and
        // the answer timer, which the reading thread sets once it has finished.
        if (id == kRefreshTimer)
            Refresh();
        else if (id == kAnswerTimer)
            OnAnswer();
    })
{
    setObjectName(QStringLiteral("449"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_list);
    m_list->setItemDelegate(new ConnectionsDelegate(m_model, *m_list));
}

CStatusConnections::~CStatusConnections()
{
    // Must come first: dropping the read joins its thread, so the answer timer cannot be set again
    // after it is killed below.
    m_read.reset();
    m_timers.KillTimer(kRefreshTimer);
    m_timers.KillTimer(kAnswerTimer);
}

void CStatusConnections::OnSetActive()
{
    m_timers.SetTimer(kRefreshTimer, kRefreshMs);
    Refresh();
}

void CStatusConnections::OnKillActive()
{
    // A read under way is left alone; its answer still arrives through the answer timer and is
    // shown.
    m_timers.KillTimer(kRefreshTimer);
}

zk::status::ConnectionsUpdate CStatusConnections::Update(std::vector<ConnectionRecord> records)
{
    // Decided while the new records are still in `records`, since the moves below empty it.
    const ConnectionsUpdate update = ChooseConnectionsUpdate(m_addresses, m_activeCount, records);
    if (update.kind == ConnectionsUpdate::Reset) {
        m_model.records = std::move(records);
        m_model.ResetRows();
    } else {
        m_model.records = std::move(records);
        if (update.kind == ConnectionsUpdate::RedrawAll)
            m_model.RedrawRows(0, int(m_model.records.size()) - 1);
        else
            m_model.RedrawRows(0, update.leadingRows - 1);
    }
    return update;
}

void CStatusConnections::Refresh()
{
    // Without the console the connections are in this process and are turned into records
    // directly. The guard's block ends before Update, so the semaphore is not held while the view
    // changes.
    if (!m_sources.console) {
        WaitCursor wait;
        std::vector<ConnectionRecord> records;
        if (m_sources.layout) {
            zk::SemaphoreGuard guard(m_sources.layout->CameraListSemaphore());
            for (const CRemoteConnection* connection : m_sources.layout->ConnectionList()) {
                if (connection && m_sources.connectionFacts)
                    records.push_back(MakeConnectionRecord(m_sources.connectionFacts(*connection)));
            }
        }
        Update(std::move(records));
        return;
    }
    // A read still under way keeps its turn.
    if (m_read && !m_read->Finished())
        return;
    // Drops a finished read whose timer has not fired yet; the new request replaces its answer.
    m_read.reset();
    if (!PostTo(m_sources, u"clist")) {
        // With nobody to answer, the list is emptied instead of showing old connections.
        Update({});
        return;
    }
    // Kept in a member because the wait outlasts this call; OnAnswer takes it away.
    m_waitCursor = std::make_unique<WaitCursor>();
    m_read = std::make_unique<StatusPipeRead>(m_timers.Handle(), kAnswerTimer, *m_sources.clock,
        kConnectionListPipeName, [](const QByteArray& bytes) {
            // Complete at the closing record or at the most records shown.
            const size_t whole = size_t(bytes.size()) / sizeof(ConnectionRecord);
            // Tests the first byte of each whole record, where anything but 0 marks the closing
            // one. With records of 100 bytes, 250 bytes hold two whole ones, and bytes 0 and 100
            // are looked at.
            for (size_t i = 0; i < whole; ++i) {
                if (bytes[qsizetype(i * sizeof(ConnectionRecord))] != 0)
                    return true;
            }
            return whole >= kMaxConnectionRecords;
        });
}

void CStatusConnections::OnAnswer()
{
    m_timers.KillTimer(kAnswerTimer);
    // A timer left from a read that Refresh has since replaced ends up here and is ignored until
    // the new read finishes.
    if (!m_read || !m_read->Finished())
        return;
    const QByteArray bytes = m_read->Take();
    m_read.reset();
    m_waitCursor.reset();
    Update(ParseConnectionRecords(bytes));
    if (onAnswer)
        onAnswer();
}

// ================================================================ Messages

CStatusMessages::CStatusMessages(StatusSources& sources, QWidget* parent)
    : QWidget(parent)
    , m_sources(sources)
    , m_list(new QTreeWidget(this))
    , m_check(new QCheckBox(QStringLiteral("Log to file:"), this))
    , m_path(new QLineEdit(this))
    , m_timers([this](unsigned id) {
        if (id == kAnswerTimer)
            OnAnswer();
    })
{
    setObjectName(QStringLiteral("188"));
    m_list->setObjectName(QStringLiteral("1111"));
    m_check->setObjectName(QStringLiteral("1061"));
    m_path->setObjectName(QStringLiteral("1102"));
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setObjectName(QStringLiteral("1013"));
    auto* refresh = new QPushButton(QStringLiteral("Refresh"), this);
    refresh->setObjectName(QStringLiteral("1117"));
    auto* clear = new QPushButton(QStringLiteral("Clear"), this);
    clear->setObjectName(QStringLiteral("1116"));

    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setHeaderLabels(
        {QString(), QStringLiteral("Time"), QStringLiteral("Object"), QStringLiteral("Message")});
    const int widths[] = {20, 140, 70, 260};
    for (int i = 0; i < 4; ++i)
        m_list->setColumnWidth(i, widths[i]);
    m_list->setIconSize(QSize(16, 16));
    const QImage strip = zk::LoadBitmapResource(kMessagesBitmap);
    // Cuts the strip into squares of 16 pixels and leaves an incomplete rest: a strip 70 wide
    // gives four icons. Without the picture there are none, and the rows simply show no icon.
    for (int x = 0; x + 16 <= strip.width(); x += 16)
        m_icons.push_back(QIcon(QPixmap::fromImage(strip.copy(x, 0, 16, 16))));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(m_list);
    auto* row = new QHBoxLayout;
    row->addWidget(m_check);
    row->addWidget(m_path, 1);
    row->addWidget(browse);
    row->addWidget(refresh);
    row->addWidget(clear);
    layout->addLayout(row);

    m_check->setChecked(GetRegDword(kRegistryRoot, Options(), QStringLiteral("LogEnable"), 0) != 0);
    m_path->setText(LogFilePath());
    // The clicked signal comes from the user only, so setting the box from the registry above
    // writes nothing back.
    QObject::connect(m_check, &QCheckBox::clicked, this, [this](bool on) { OnLogToFile(on); });
    QObject::connect(browse, &QPushButton::clicked, this, [this] { OnBrowseLogPath(); });
    QObject::connect(refresh, &QPushButton::clicked, this, [this] { Fill(); });
    QObject::connect(clear, &QPushButton::clicked, this, [this] { OnClear(); });
    Fill();
}

CStatusMessages::~CStatusMessages()
{
    // The read goes first here too, so its thread has ended before the timer is killed.
    m_read.reset();
    m_timers.KillTimer(kAnswerTimer);
}

void CStatusMessages::AddRecords(const std::vector<LogRecord>& records)
{
    QList<QTreeWidgetItem*> items;
    for (const LogRecord& record : records) {
        auto* item = new QTreeWidgetItem;
        // The level is the icon's index. It is tested for a negative value before the cast, and a
        // level without an icon leaves the column blank.
        if (record.level >= 0 && size_t(record.level) < m_icons.size())
            item->setIcon(0, m_icons[size_t(record.level)]);
        item->setData(0, Qt::UserRole, record.level);
        item->setText(1, FieldText(record.time, 40));
        item->setText(2, FieldText(record.source, 40));
        item->setText(3, FieldText(record.text, 100));
        items.push_back(item);
    }
    // One insertion for the whole batch; the tree takes ownership of the items.
    m_list->addTopLevelItems(items);
    // The icon, time and object columns as wide as their widest text (the
    // message takes the rest).
    for (int column = 0; column < 3; ++column)
        m_list->resizeColumnToContents(column);
}

void CStatusMessages::Fill()
{
    // Stays true when neither source below can tell, so the log is then asked for anyway.
    bool hasRecords = true;
    if (m_sources.logHasRecords) {
        hasRecords = m_sources.logHasRecords();
    } else if (CZorvKelmApp* app = ZkAppOrNull(); app && app->m_pStatus) {
        hasRecords = LoadShared(app->m_pStatus->logCount) != 0;
    }
    // Leaves only when there is nothing to fetch and nothing on screen. If old rows are still
    // shown, the code goes on so that they are cleared.
    if (!hasRecords && m_list->topLevelItemCount() == 0)
        return;
    m_list->clear();
    if (!m_sources.console) {
        WaitCursor wait;
        std::vector<LogRecord> records
            = m_sources.copyLogRecords ? m_sources.copyLogRecords() : CopyLogRecords();
        // The surplus is cut from the end, so the records that come first in the copy are kept.
        if (records.size() > kMaxMessageRecords)
            records.resize(kMaxMessageRecords);
        AddRecords(records);
        return;
    }
    // The list is already empty at this point; the answer of the running read will fill it.
    if (m_read && !m_read->Finished())
        return;
    m_read.reset();
    if (!PostTo(m_sources, u"mlist"))
        return;
    m_waitCursor = std::make_unique<WaitCursor>();
    m_read = std::make_unique<StatusPipeRead>(m_timers.Handle(), kAnswerTimer, *m_sources.clock,
        kMessageListPipeName, [](const QByteArray& bytes) {
            const size_t whole = size_t(bytes.size()) / sizeof(LogRecord);
            if (whole >= kMaxMessageRecords)
                return true;
            // The last whole record says whether more follow.
            if (whole == 0)
                return false;
            LogRecord record;
            // Copied out because a position inside the byte array need not be aligned for a
            // LogRecord. With records of 200 bytes and 450 received, the second one is copied,
            // from offset 200.
            std::memcpy(
                &record, bytes.constData() + (whole - 1) * sizeof(LogRecord), sizeof record);
            return record.next == 0;
        });
}

void CStatusMessages::OnAnswer()
{
    m_timers.KillTimer(kAnswerTimer);
    if (!m_read || !m_read->Finished())
        return;
    const QByteArray bytes = m_read->Take();
    m_read.reset();
    m_waitCursor.reset();
    // AddRecords appends, so the list has to be emptied before it.
    m_list->clear();
    AddRecords(ParseLogRecords(bytes));
    if (onAnswer)
        onAnswer();
}

void CStatusMessages::OnClear()
{
    m_list->clear();
    if (m_sources.console) {
        // The log belongs to the other side of the pipe here, so the command is posted and no
        // answer awaited.
        PostTo(m_sources, u"mreset");
        return;
    }
    if (m_sources.clearLog)
        m_sources.clearLog();
    else
        ClearLog();
    m_list->clear();
}

void CStatusMessages::OnLogToFile(bool checked)
{
    SetRegDword(kRegistryRoot, Options(), QStringLiteral("LogEnable"), checked ? 1 : 0);
    // Comes after the write, so that the reload can find the new value; the path below is handled
    // in the same order.
    ReloadLogSettings();
}

void CStatusMessages::OnBrowseLogPath()
{
    const QString folder = m_sources.logFolder.isEmpty() ? zk::DataRoot() : m_sources.logFolder;
    const QString name = m_path->text().left(260);
    QString chosen;
    // A savePath in the sources replaces the dialog. Either way an empty result means that nothing
    // was chosen, and both the path and the registry stay as they are.
    if (m_sources.savePath) {
        chosen = m_sources.savePath(this, folder, name);
    } else {
        QFileDialog dialog(
            this, zk::LoadString(kLogFileTitle), folder, QStringLiteral("Text files (*.txt)"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        dialog.selectFile(name);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            chosen = dialog.selectedFiles().constFirst();
    }
    if (chosen.isEmpty())
        return;
    m_path->setText(chosen);
    // SetRegString takes the text before the value's name, the other way round from SetRegDword
    // above; swapped, both being strings, it would still compile.
    SetRegString(kRegistryRoot, Options(), chosen, QStringLiteral("LogPath"));
    ReloadLogSettings();
}
