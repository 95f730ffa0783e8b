/*
 * Loads a camera's weekly schedule from the registry, edits it in memory and stores it again on
 * OK. OnInitDialog fills the members and m_schedule, then pushes them into the controls. The
 * buttons go through ForChosenDays, which pulls the controls back into the members, changes
 * m_schedule day by day and redraws. DrawGrid also rebuilds m_runs, the list of coloured blocks
 * that the mouse handlers search, so the picture and the hit test stay in step only if each
 * schedule change is followed by a redraw.
 */
#include "dialogs/CCamTimer.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CProfileCombo.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "platform/registry/Registry.h"
#include "ui/controls/DrawingHelpers.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTimeEdit>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Id;
using zk::pages::Named;

namespace {

// A 3-D rectangle: the top and left edges in one colour, the bottom and
// right edges in the other.
void Draw3dRect(
    QPainter& painter, const QRect& rect, const QColor& topLeft, const QColor& bottomRight)
{
    // The top and left strips stop one pixel short, so the top right and bottom left corners take
    // the second colour. For a 10 by 10 rectangle at the origin the top strip covers x 0 to 8, and
    // column 9 belongs to the right edge.
    const int x = rect.x(), y = rect.y(), cx = rect.width(), cy = rect.height();
    painter.fillRect(QRect(x, y, cx - 1, 1), topLeft);
    painter.fillRect(QRect(x, y, 1, cy - 1), topLeft);
    painter.fillRect(QRect(x + cx - 1, y, 1, cy), bottomRight);
    painter.fillRect(QRect(x, y + cy - 1, cx, 1), bottomRight);
}

QColor Colour(zk::COLORREF colour)
{
    return zk::ColorFromColorref(colour);
}

// Each channel at three quarters.
zk::COLORREF DarkSide(zk::COLORREF colour)
{
    // Multiplying before dividing matters in integer arithmetic, because 48 / 64 alone would be 0.
    // A channel of 255 gives 12240 / 64 = 191.
    return zk::RGB((colour & 0xFF) * 48 / 64, ((colour >> 8) & 0xFF) * 48 / 64,
        ((colour >> 16) & 0xFF) * 48 / 64);
}

QTime TimeOf(int minutes)
{
    // QTime has no 24:00, so 1440 and above become 23:59 and negative values become 00:00, rather
    // than an invalid time.
    minutes = std::clamp(minutes, 0, kMinutesPerDay - 1);
    return QTime(minutes / 60, minutes % 60);
}

int MinutesOf(const QTime& time)
{
    return time.hour() * 60 + time.minute();
}

} // namespace

QString ScheduleTimeFormat(const QString& localeFormat)
{
    // "h:mm:ss" becomes "h:mm" and then "h:mm AP", while "HH:mm:ss" becomes "HH:mm" and gets no
    // suffix. The search for "a" ignores case, so a format with "AP", "ap" or "a" is not given a
    // second marker.
    QString format = localeFormat;
    format.remove(QStringLiteral(":ss"));
    if (!format.contains(u'H') && !format.contains(u'a', Qt::CaseInsensitive))
        format += QStringLiteral(" AP");
    return format;
}

CCamTimer::CCamTimer()
    : CCameraPage(kDialogId, QStringLiteral("Schedule"), QStringLiteral("::/Schedule.htm"))
{
    setObjectName(QStringLiteral("CCamTimer"));
}

QString CCamTimer::KeyPath() const
{
    return CameraSubkeyPath();
}

QString CCamTimer::FullKeyPath() const
{
    // KeyPath is relative to the camera root, as the DWORD helpers expect. The raw registry calls
    // start at the machine hive and need the application's part in front.
    return AppKeyPath(CameraAppRoot()) + u'\\' + KeyPath();
}

void CCamTimer::CreateControls()
{
    const auto button = [this](int id, const char* text) {
        auto* b = Named(new QPushButton(QString::fromUtf8(text), this), id);
        // Qt makes push buttons in a dialog auto-default, so Enter in another control could press
        // one of these and change the schedule.
        b->setAutoDefault(false);
        return b;
    };

    m_enableCheck = Named(new QCheckBox(QStringLiteral("Enable"), this), kEnableId);
    static const char* const kDays[8] = {"Sundays", "Mondays", "Tuesdays", "Wednesdays",
        "Thursdays", "Fridays", "Saturdays", "All days"};
    // The order is the meaning: DDX_Radio exchanges the checked position as m_day, so Sunday must
    // stay 0 and "All days" must stay at kAllDays, 7.
    for (int i = 0; i < 8; ++i)
        m_dayRadios.push_back(
            Named(new QRadioButton(QString::fromUtf8(kDays[i]), this), kDayRadioIds[i]));

    m_gridFrame = Named(new QWidget(this), kGridFrameId);
    m_gridFrame->setFixedSize(kGridWidth, kGridHeight);
    m_gridPicture = Named(new QLabel(m_gridFrame), kGridPictureId);
    // The label fills the frame from its origin at the picture's own size, so mouse positions in
    // the label are pixel positions in m_grid and need no conversion.
    m_gridPicture->setGeometry(0, 0, kGridWidth, kGridHeight);
    // Without tracking, the label would get move events only while a button is held, and the tips
    // would not follow a plain hover.
    m_gridPicture->setMouseTracking(true);
    m_gridPicture->installEventFilter(this);

    m_clearDayButton = button(kClearDayId, "Clear day");
    m_setDayButton = button(kSetDayId, "Set all day");
    m_fromEdit = Named(new QTimeEdit(this), kFromId);
    m_toEdit = Named(new QTimeEdit(this), kToId);
    m_profileCombo = Named(new CProfileCombo(this), kProfileId);
    m_profileCombo->setMinimumWidth(60);
    m_clearButton = button(kClearId, "Clear");
    m_setButton = button(kSetId, "Set");
    m_inactiveCheck = Named(
        new QCheckBox(QStringLiteral("Continue to display and stream video while inactive"), this),
        kInactiveVideoId);

    auto* group = new QGroupBox(
        QStringLiteral("When camera is active (may record and generate alerts)"), this);
    auto* grid = new QGridLayout(group);
    grid->addWidget(m_enableCheck, 0, 0);
    auto* hours = new QHBoxLayout;
    for (const char* text : {"00:00 (12a)", "06:00 (6a)", "12:00 (12p)", "18:00 (6p)"}) {
        hours->addWidget(Label(text));
        hours->addStretch(1);
    }
    grid->addLayout(hours, 0, 1);
    auto* days = new QVBoxLayout;
    for (QRadioButton* radio : m_dayRadios)
        days->addWidget(radio);
    grid->addLayout(days, 1, 0);
    grid->addWidget(m_gridFrame, 1, 1, Qt::AlignTop);
    grid->addWidget(Label("Select a day to modify, then use the controls below"), 2, 0, 1, 2);
    auto* dayRow = new QHBoxLayout;
    dayRow->addWidget(m_clearDayButton);
    dayRow->addWidget(m_setDayButton);
    dayRow->addStretch(1);
    grid->addLayout(dayRow, 3, 0, 1, 2);
    auto* rangeRow = new QHBoxLayout;
    rangeRow->addWidget(Label("From (start)"));
    rangeRow->addWidget(m_fromEdit);
    rangeRow->addWidget(Label("To (end)"));
    rangeRow->addWidget(m_toEdit);
    rangeRow->addWidget(Label("Motion profile"));
    rangeRow->addWidget(m_profileCombo);
    rangeRow->addWidget(m_clearButton);
    rangeRow->addWidget(m_setButton);
    rangeRow->addStretch(1);
    grid->addLayout(rangeRow, 4, 0, 1, 2);
    grid->addWidget(m_inactiveCheck, 5, 0, 1, 2);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addStretch(1);

    connect(m_enableCheck, &QCheckBox::clicked, this, [this] { OnEnable(); });
    // The activated signal comes from a user's choice and not from setCurrentIndex, so code that
    // moves the combo box must set m_profile itself.
    connect(m_profileCombo, &QComboBox::activated, this, [this] { OnProfileChange(); });
    connect(m_clearDayButton, &QPushButton::clicked, this, [this] { OnClearDay(); });
    connect(m_setDayButton, &QPushButton::clicked, this, [this] { OnSetDay(); });
    connect(m_clearButton, &QPushButton::clicked, this, [this] { OnClear(); });
    connect(m_setButton, &QPushButton::clicked, this, [this] { OnSet(); });
}

void CCamTimer::DoDataExchange(CDataExchange& dx)
{
    // A save overwrites m_day, m_from, m_to and both check values from the controls. Code that
    // assigns these members must therefore call UpdateData(false) before the next handler runs, or
    // its values are lost.
    DDX_Radio(dx, m_dayRadios, m_day);
    if (dx.m_bSaveAndValidate) {
        m_from = MinutesOf(m_fromEdit->time());
        m_to = MinutesOf(m_toEdit->time());
    } else {
        m_fromEdit->setTime(TimeOf(m_from));
        m_toEdit->setTime(TimeOf(m_to));
    }
    DDX_Check(dx, m_enableCheck, m_enabled);
    DDX_Check(dx, m_inactiveCheck, m_inactiveVideo);
}

bool CCamTimer::OnInitDialog()
{
    const QString key = KeyPath();
    m_enabled = int(GetRegDword(
        CameraAppRoot(), key, QStringLiteral("TimerEnabled"), 0, KeyOpen::ExistingOnly));
    m_inactiveVideo = int(GetRegDword(
        CameraAppRoot(), key, QStringLiteral("InactiveVideo"), 1, KeyOpen::ExistingOnly));

    // A missing or longer value leaves the default week.
    zk::HKEY handle = nullptr;
    if (zk::RegOpenKeyEx(zk::HKEY_LOCAL_MACHINE, FullKeyPath(), 0, zk::KEY_READ, &handle)
        == zk::ERROR_SUCCESS) {
        zk::UniqueHKEY holder(handle);
        // On input size is the buffer's capacity, on output the number of bytes read. A shorter
        // value replaces just the front of the default week, and the rest keeps its defaults.
        auto size = zk::DWORD(kScheduleBytes);
        std::vector<uint8_t> data(size_t(kScheduleBytes), 0);
        if (zk::RegQueryValueEx(handle, QStringLiteral("TimerData"), nullptr, data.data(), &size)
            == zk::ERROR_SUCCESS)
            std::copy_n(data.begin(), std::min<size_t>(size, data.size()), m_schedule.begin());
    }
    CAppPropertyPage::OnInitDialog();

    if (CCameraWnd* camera = Props()->Request().camera; camera && camera->Slot()) {
        // The slot's profile number preselects the combo box. Zero or anything outside 1 to 7
        // leaves m_profile at its initial 1.
        const auto current = int32_t(LoadShared(camera->Slot()->scheduleProfile));
        if (current > 0 && current <= 7)
            m_profile = current;
    }
    m_profileCombo->setCurrentIndex(m_profile - 1);

    QString format = QLocale().timeFormat(QLocale::ShortFormat);
    format = ScheduleTimeFormat(format);
    m_fromEdit->setDisplayFormat(format);
    m_toEdit->setDisplayFormat(format);
    // This must come before OnEnable, which starts by reading the controls back into the members
    // and would otherwise replace the loaded values with whatever the controls held.
    UpdateData(false);

    OnEnable();
    DrawGrid();
    return true;
}

void CCamTimer::OnEnable()
{
    // The check box has just changed, so m_enabled is stale until this read. Switching off greys
    // the editing controls but leaves the bytes in m_schedule as they are.
    UpdateData(true);
    const bool on = m_enabled != 0;
    for (QRadioButton* radio : m_dayRadios)
        radio->setEnabled(on);
    for (QWidget* control : std::initializer_list<QWidget*> {m_clearDayButton, m_setDayButton,
             m_setButton, m_clearButton, m_fromEdit, m_toEdit, m_inactiveCheck, m_profileCombo})
        control->setEnabled(on);
}

void CCamTimer::OnProfileChange()
{
    // The combo box counts from 0 and profiles from 1. With nothing selected the index is -1,
    // which gives 0 and is raised to 1.
    m_profile = std::clamp(m_profileCombo->currentIndex() + 1, 1, 7);
}

template <typename Act> void CCamTimer::ForChosenDays(Act act)
{
    // The actions read m_from and m_to through the captured page when they run, so the controls
    // have to be pulled in before the first call. A day outside 0 to 7 changes nothing.
    UpdateData(true);
    if (m_day == kAllDays) {
        for (int day = 0; day < 7; ++day)
            act(day);
    } else if (m_day >= 0 && m_day < 7) {
        act(m_day);
    }
    DrawGrid();
}

void CCamTimer::OnClearDay()
{
    ForChosenDays([this](int day) { ClearScheduleDay(m_schedule, day); });
}

void CCamTimer::OnSetDay()
{
    ForChosenDays([this](int day) { SetScheduleDay(m_schedule, day, m_profile); });
}

void CCamTimer::OnClear()
{
    // After a press on a block that runs to midnight, m_to is 0 and is passed on like that, so the
    // range functions must be given 0 as an end as well as ordinary minutes.
    ForChosenDays([this](int day) { ClearScheduleRange(m_schedule, day, m_from, m_to); });
}

void CCamTimer::OnSet()
{
    ForChosenDays([this](int day) { SetScheduleRange(m_schedule, day, m_from, m_to, m_profile); });
}

namespace {

// XORs `rgb` into the pixels of `rect` (clipped to the image) of a 32-bit
// picture, the alpha byte kept. Done by hand: the painter's XOR raster
// operation spreads a tall fill over Qt's own thread pool.
void XorRect(QImage& image, const QRect& rect, QRgb rgb)
{
    // Clipping keeps the row and column indexes inside the image, since scanLine and the raw
    // writes below would not stop at its edges. An empty intersection makes both loops run zero
    // times.
    const QRect area = rect.intersected(image.rect());
    const QRgb mask = rgb & 0x00FFFFFFu;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = area.left(); x <= area.right(); ++x)
            row[x] ^= mask;
    }
}

} // namespace

void CCamTimer::DrawGrid()
{
    const int width = kGridWidth;
    const int height = kGridHeight;
    const int usable = ScheduleGridWidth(width);
    // The image is allocated once and repainted in full on later calls. XorRect depends on its
    // 32-bit pixel format.
    if (m_grid.isNull())
        m_grid = QImage(width, height, QImage::Format_RGB32);
    QPainter painter(&m_grid);
    const QPalette colours = palette();
    const zk::COLORREF window = zk::ColorrefFromColor(colours.color(QPalette::Base));
    painter.fillRect(0, 0, width, height, Colour(zk::ShadeColor(100, window)));
    Draw3dRect(painter, QRect(0, 0, width, height), colours.color(QPalette::Midlight),
        colours.color(QPalette::Dark));

    // 06:00, 12:00 and 18:00.
    painter.end();
    // XorRect writes pixels directly, so the painter is ended around it and begun again
    // afterwards. These lines go in before the blocks, which then cover them. Multiplying first
    // limits rounding to one column: a usable width of 432 would put 06:00 at 432 * 6 / 24 + 1 =
    // 109.
    for (int k = 1; k <= 3; ++k)
        XorRect(m_grid, QRect(usable * 6 * k / 24 + 1, 1, 1, height - 3), 0x505050);
    painter.begin(&m_grid);

    m_runs = ScheduleRuns(m_schedule, width, height);
    for (const ScheduleRun& run : m_runs) {
        const zk::COLORREF colour = MotionProfileColour(run.profile);
        // A run's right and bottom are exclusive, but this QRect constructor includes both
        // corners. Left 10 and right 20 must fill columns 10 to 19.
        const QRect rect(QPoint(run.left, run.top), QPoint(run.right - 1, run.bottom - 1));
        painter.fillRect(rect, Colour(colour));
        Draw3dRect(painter, rect, Colour(zk::ShadeColor(150, colour)), Colour(DarkSide(colour)));
    }

    // Every two hours and between the days.
    painter.end();
    // These lines are drawn over the blocks so that they show on every colour. At k = 3, 6 and 9
    // they fall on the six-hour columns, where bare background ends up XORed with 0x505050 ^
    // 0x080808 = 0x585858.
    for (int k = 1; k <= 11; ++k)
        XorRect(m_grid, QRect(usable * 2 * k / 24 + 1, 1, 1, height - 3), 0x080808);
    // With a height of 170 the day boundaries fall at rows 24, 48, 72, 97, 121 and 145, so row
    // heights differ by a pixel.
    for (int k = 1; k <= 6; ++k)
        XorRect(m_grid, QRect(1, height * k / 7, width - 2, 1), 0x080808);
    m_gridPicture->setPixmap(QPixmap::fromImage(m_grid));
}

bool CCamTimer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_gridPicture) {
        if (event->type() == QEvent::MouseMove) {
            OnGridMove(static_cast<QMouseEvent*>(event)->position().toPoint());
        } else if (event->type() == QEvent::MouseButtonPress) {
            auto* press = static_cast<QMouseEvent*>(event);
            if (press->button() == Qt::LeftButton)
                OnGridPress(press->position().toPoint());
        }
    }
    // The events are observed and not consumed; the base class decides whether they go on to the
    // label.
    return CAppPropertyPage::eventFilter(watched, event);
}

void CCamTimer::OnGridMove(QPoint point)
{
    // A repeated event at the same point would show the same tip again.
    if (point == m_lastPoint)
        return;
    m_lastPoint = point;
    // While a button is held Qt keeps sending moves from outside the label, so the point has to be
    // checked before the runs are searched.
    const bool inGrid = QRect(0, 0, kGridWidth, kGridHeight).contains(point);
    const int hit = inGrid ? PickScheduleRun(m_runs, point.x(), point.y()) : -1;
    if (hit >= 0) {
        m_tipText = ScheduleRunTip(m_runs[size_t(hit)]);
        QToolTip::showText(m_gridPicture->mapToGlobal(point), m_tipText, m_gridPicture);
        m_tipShown = true;
    } else if (m_tipShown) {
        // QToolTip is shared by the whole application, so the page hides a tip only after it has
        // shown one itself.
        QToolTip::hideText();
        m_tipShown = false;
    }
}

void CCamTimer::OnGridPress(QPoint point)
{
    if (!QRect(0, 0, kGridWidth, kGridHeight).contains(point))
        return;
    const int hit = PickScheduleRun(m_runs, point.x(), point.y());
    if (hit < 0)
        return;
    const ScheduleRun& run = m_runs[size_t(hit)];
    m_from = run.start;
    // A run to midnight ends at 00:00.
    m_to = run.end % kMinutesPerDay;
    m_day = run.day;
    m_profile = run.profile;
    m_profileCombo->setCurrentIndex(m_profile - 1);
    // Pushes the picked day and times into the controls, so that the next Set or Clear, which
    // reads them first, works on this block.
    UpdateData(false);
}

void CCamTimer::OnOK()
{
    CAppPropertyPage::OnOK();
    // With no key name there is no camera key to write under, so nothing is stored.
    if (Props()->Request().keyName.isEmpty())
        return;
    const QString key = KeyPath();
    SetRegDword(CameraAppRoot(), key, QStringLiteral("TimerEnabled"), zk::DWORD(m_enabled));
    SetRegDword(CameraAppRoot(), key, QStringLiteral("InactiveVideo"), zk::DWORD(m_inactiveVideo));
    zk::HKEY handle = nullptr;
    // Creates the key when it does not exist yet. If this fails, the two values above are already
    // stored and the old week remains.
    if (zk::RegCreateKeyEx(zk::HKEY_LOCAL_MACHINE, FullKeyPath(), 0, zk::MAXIMUM_ALLOWED, &handle)
        != zk::ERROR_SUCCESS)
        return;
    zk::UniqueHKEY holder(handle);
    zk::RegSetValueEx(handle, QStringLiteral("TimerData"), zk::REG_BINARY, m_schedule.data(),
        zk::DWORD(m_schedule.size()));
}
