#include "dialogs/CMotionMaskDlg.h"

#include "camera/CameraWnd.h"
#include "camera/MotionMask.h"
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CameraPage.h"
#include "ui/MainFrame.h"
#include "ui/controls/BitmapResources.h"

#include <QButtonGroup>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

using zk::pages::Id;

QPoint PointOf(const QMouseEvent* event)
{
    return event->position().toPoint();
}

bool Erasing(const QMouseEvent* event)
{
    return event->modifiers().testFlag(Qt::ControlModifier);
}

} // namespace

MaskEditorSource MaskEditorSourceOf(CCameraWnd& camera)
{
    MaskEditorSource source;
    source.currentImage = [&camera] { return camera.GetCurrentImage(); };
    source.grid = camera.Engine()->motionDetector.GridSize();
    source.console = camera.Engine()->console;
    return source;
}

// ---------------------------------------------------------------------------
// CMotionMaskWnd

CMotionMaskWnd::CMotionMaskWnd(MaskEditorSource source, std::vector<uint8_t>& bits, QWidget* parent)
    : QWidget(parent)
    , m_source(std::move(source))
    , m_bits(bits)
{
    setObjectName(Id(kControlId));
    setAccessibleName(QStringLiteral("mask wnd"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    TakeFrame();
    RebuildFromBits();
    if (m_source.console) {
        Refresh();
    } else {
        connect(&m_timer, &QTimer::timeout, this, [this] { Refresh(); });
        m_timer.start(kRefreshMs);
    }
    QGuiApplication::restoreOverrideCursor();
    SetTool(kBrush);
}

void CMotionMaskWnd::SetTool(int tool)
{
    m_tool = tool == kRectangles ? kRectangles : kBrush;
    setCursor(zk::LoadCursorResource(m_tool == kBrush ? kBrushCursor : kRectangleCursor));
}

bool CMotionMaskWnd::TakeFrame()
{
    if (!m_source.currentImage)
        return false;
    const QImage frame = m_source.currentImage();
    if (frame.isNull() || frame.size() != m_source.grid)
        return false;
    m_camera = frame.convertToFormat(QImage::Format_RGB32);
    return !m_camera.isNull();
}

void CMotionMaskWnd::RebuildFromBits()
{
    if (m_source.grid.isEmpty())
        return;
    if (m_mask.size() != m_source.grid) {
        QImage mask(m_source.grid, QImage::Format_RGB32);
        if (mask.isNull())
            return;
        m_mask = std::move(mask);
    }
    if (m_camera.size() != m_source.grid) {
        m_camera = QImage(m_source.grid, QImage::Format_RGB32);
        m_camera.fill(zk::mask::kNoFramePixel);
    }
    // In place: a refresh every 500 ms allocates nothing once the images exist.
    zk::mask::RebuildImages(m_bits, m_camera, m_mask, m_display);
}

void CMotionMaskWnd::StoreMask()
{
    if (!m_mask.isNull())
        zk::mask::StoreMaskImage(m_mask, m_bits);
}

void CMotionMaskWnd::Refresh()
{
    StoreMask();
    if (TakeFrame()) {
        // The bytes were just made from the mask image: only the display is
        // made again, over the new frame.
        if (m_mask.size() == m_source.grid)
            zk::mask::RedrawDisplay(m_bits, m_camera, m_mask, m_display);
        else
            RebuildFromBits();
    }
    update();
}

void CMotionMaskWnd::Clear()
{
    if (m_mask.isNull())
        return;
    m_display = m_camera.copy();
    m_mask.fill(zk::mask::kActivePixel);
    update();
}

void CMotionMaskWnd::Invert()
{
    StoreMask();
    for (uint8_t& byte : m_bits)
        byte = uint8_t(~byte);
    RebuildFromBits();
    update();
}

void CMotionMaskWnd::ApplyCells(const QRect& cells, bool erase)
{
    if (cells.isEmpty() || m_mask.isNull())
        return;
    if (erase) {
        zk::mask::CopyCells(m_camera, m_display, cells);
        zk::mask::FillCells(m_mask, cells, zk::mask::kActivePixel);
    } else {
        zk::mask::FillCells(m_display, cells, zk::mask::kMaskedPixel);
        zk::mask::FillCells(m_mask, cells, zk::mask::kMaskedPixel);
    }
}

void CMotionMaskWnd::Stamp(QPoint p, bool erase)
{
    const auto scale = zk::mask::ScaleOf(m_source.grid, size());
    if (scale)
        ApplyCells(zk::mask::BrushCells(p, *scale, m_source.grid), erase);
}

void CMotionMaskWnd::StrokeTo(QPoint to, bool erase)
{
    for (const QPoint& p : zk::mask::StrokePoints(m_last, to))
        Stamp(p, erase);
    m_last = to;
    repaint();
}

void CMotionMaskWnd::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Qt grabs the mouse for the widget while the button is down.
    m_drawing = true;
    m_last = PointOf(event);
    if (m_tool == kRectangles) {
        m_dragging = true;
        m_start = m_current = m_last;
    }
    mouseMoveEvent(event);
}

void CMotionMaskWnd::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragging) {
        m_current = PointOf(event);
        repaint();
    } else if (m_drawing && m_tool == kBrush) {
        StrokeTo(PointOf(event), Erasing(event));
    }
}

void CMotionMaskWnd::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_drawing = false;
    if (!m_dragging)
        return;
    m_dragging = false;
    m_current = PointOf(event);
    if (const auto scale = zk::mask::ScaleOf(m_source.grid, size()))
        ApplyCells(
            zk::mask::RectangleCells(m_start, m_current, *scale, m_source.grid), Erasing(event));
    repaint();
}

void CMotionMaskWnd::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (m_display.isNull())
        painter.fillRect(rect(), Qt::black);
    else
        painter.drawImage(rect(), m_display);
    if (m_dragging) {
        QPen pen(QColor::fromRgba(kOutlineArgb));
        pen.setWidth(1);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRect(
            QPoint(std::min(m_start.x(), m_current.x()), std::min(m_start.y(), m_current.y())),
            QPoint(std::max(m_start.x(), m_current.x()), std::max(m_start.y(), m_current.y()))));
    }
}

// ---------------------------------------------------------------------------
// CMotionMaskDlg

CMotionMaskDlg::CMotionMaskDlg(CCameraWnd& camera, std::vector<uint8_t>& bits, QWidget* parent)
    : CMotionMaskDlg(MaskEditorSourceOf(camera), bits, parent)
{
}

CMotionMaskDlg::CMotionMaskDlg(MaskEditorSource source, std::vector<uint8_t>& bits, QWidget* parent)
    : QDialog(parent)
    , m_bits(bits)
    , m_original(bits)
    , m_grid(source.grid)
    , m_openHelp(OpenHelpTopic)
{
    setObjectName(QStringLiteral("137"));
    setWindowTitle(QStringLiteral("Edit motion mask"));
    setFont(CAppPropertySheet::DialogFont());

    m_frame = new QFrame(this);
    m_frame->setObjectName(Id(kFrameId));
    m_frame->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_frame->setLineWidth(1);
    m_frame->setStyleSheet(QStringLiteral("QFrame { color: black; }"));
    m_frame->setFixedSize(kAreaWidth + 2, kAreaHeight + 2);
    m_wnd = new CMotionMaskWnd(std::move(source), bits, m_frame);

    auto* clear = new QPushButton(QStringLiteral("Clear"), this);
    auto* invert = new QPushButton(QStringLiteral("Invert"), this);
    m_brush = new QRadioButton(QStringLiteral("Brush"), this);
    m_rectangles = new QRadioButton(QStringLiteral("Rectangles"), this);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    auto* help = new QPushButton(QStringLiteral("Help"), this);
    clear->setObjectName(Id(kClearId));
    invert->setObjectName(Id(kInvertId));
    m_brush->setObjectName(Id(kBrushId));
    m_rectangles->setObjectName(Id(kRectanglesId));
    ok->setObjectName(Id(1));
    cancel->setObjectName(Id(2));
    help->setObjectName(Id(kHelpId));
    for (QPushButton* button : {clear, invert, cancel, help})
        button->setAutoDefault(false);
    ok->setDefault(true);
    auto* tools = new QButtonGroup(this);
    tools->addButton(m_brush, CMotionMaskWnd::kBrush);
    tools->addButton(m_rectangles, CMotionMaskWnd::kRectangles);
    m_brush->setChecked(true);

    auto* toolbox = new QGroupBox(QStringLiteral("Toolbox"), this);
    auto* toolLayout = new QVBoxLayout(toolbox);
    toolLayout->addWidget(clear);
    toolLayout->addWidget(invert);
    toolLayout->addWidget(m_brush);
    toolLayout->addWidget(m_rectangles);
    auto* hint = new QLabel(
        QStringLiteral("Click and drag to mask areas of the image.  Hold Ctrl to erase."), this);
    hint->setWordWrap(true);
    auto* side = new QVBoxLayout;
    side->addWidget(toolbox);
    side->addWidget(hint);
    side->addStretch(1);
    side->addWidget(ok);
    side->addWidget(cancel);
    side->addWidget(help);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_frame);
    layout->addLayout(side);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(clear, &QPushButton::clicked, m_wnd, &CMotionMaskWnd::Clear);
    connect(invert, &QPushButton::clicked, m_wnd, &CMotionMaskWnd::Invert);
    connect(tools, &QButtonGroup::idClicked, this, [this] { OnTool(); });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this, [this] {
        if (m_openHelp)
            m_openHelp(QStringLiteral("::/motion.htm#mask"));
    });
    PlaceMaskWnd();
}

QRect CMotionMaskDlg::FitToAspect(const QRect& area, QSize grid)
{
    if (grid.isEmpty() || area.isEmpty())
        return QRect(area.topLeft(), QSize(0, 0));
    const int64_t gw = grid.width();
    const int64_t gh = grid.height();
    const int64_t cw = area.width();
    const int64_t ch = area.height();
    if (cw * gh > ch * gw) {
        const int width = int(ch * gw / gh);
        return QRect(area.left() + int(cw - width) / 2, area.top(), width, int(ch));
    }
    const int height = int(cw * gh / gw);
    return QRect(area.left(), area.top() + int(ch - height) / 2, int(cw), height);
}

void CMotionMaskDlg::PlaceMaskWnd()
{
    m_wnd->setGeometry(FitToAspect(m_frame->contentsRect(), m_grid));
}

void CMotionMaskDlg::OnTool()
{
    m_wnd->SetTool(
        m_rectangles->isChecked() ? CMotionMaskWnd::kRectangles : CMotionMaskWnd::kBrush);
}

void CMotionMaskDlg::accept()
{
    QDialog::accept();
    m_wnd->StoreMask();
    m_wnd->RefreshTimer().stop();
}

void CMotionMaskDlg::reject()
{
    QDialog::reject();
    m_wnd->RefreshTimer().stop();
    m_bits = m_original;
}
