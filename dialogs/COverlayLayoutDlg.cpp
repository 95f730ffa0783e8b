/*
 * Lets the user arrange overlay items on a camera picture. The dialog edits its own copies, and
 * the drawing window holds a reference to that same list, so an add, edit, drag or delete shows at
 * the next paint. Each item has a stored position (m_left to m_bottom) and a rectangle m_rect in
 * window pixels; whoever changes m_rect must write it back with RectToPerMille, because painting
 * and hit testing recompute it from the stored position. List order is stacking order, with index
 * 0 in front.
 */
#include "dialogs/COverlayLayoutDlg.h"

#include "camera/CameraWnd.h"
#include "camera/OverlayRenderer.h"
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CameraPage.h"
#include "dialogs/OverlayEditorRules.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using zk::pages::Id;

// Right and bottom of a TrackerRect are exclusive: left 10 and right 30 give a width of 20.
QRect ToQRect(const TrackerRect& r)
{
    return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

TrackerRect ToTracker(const QRect& r)
{
    // Adds the width instead of calling QRect::right(), which is left + width - 1 and would lose a
    // pixel on every round trip.
    return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

// Where drawing `item` into a frame `frameWidth` wide may have painted: its
// tracker rectangle, and for a text the text's rectangle and its rendered
// picture, with a margin for smoothing.
QRect DrawnArea(const COverlayItem& item, int frameWidth)
{
    // Compose calls this after drawing the item, so the rectangle and the text layer are read as
    // that draw left them.
    QRect area(item.m_rcLeft, item.m_rcTop, item.m_rcRight - item.m_rcLeft,
        item.m_rcBottom - item.m_rcTop);
    if (!item.HasPicture()) {
        TrackerRect tracker {item.m_rcLeft, item.m_rcTop, item.m_rcRight, item.m_rcBottom};
        // A half-height text uses the upper half of its rectangle: top 100 and bottom 160 become
        // 100 and 130.
        if (item.m_halfHeight)
            tracker.bottom = tracker.top + (tracker.bottom - tracker.top) / 2;
        const QRect text = ToQRect(
            OverlayTextRect(tracker, item.m_textLayer.textWidth, item.m_alignment, frameWidth));
        // The text may reach outside the tracker rectangle, so the areas are united. The layer's
        // bounds count from the text's corner and are moved there first.
        area |= text;
        if (!item.m_textLayer.image.isNull())
            area |= item.m_textLayer.bounds.translated(text.topLeft());
    }
    return area.adjusted(-2, -2, 2, 2);
}

} // namespace

OverlayEditorCamera OverlayEditorCameraOf(CCameraWnd* camera)
{
    // Without a camera both sizes stay invalid (-1 by -1), so OnAddText finds neither taller and
    // leaves half height off.
    OverlayEditorCamera taken;
    if (camera) {
        taken.frameSize = camera->FrameSize();
        taken.displaySize = camera->DisplaySize();
    }
    return taken;
}

// ---------------------------------------------------------------------------
// COverlayLayoutWnd

COverlayLayoutWnd::COverlayLayoutWnd(const QImage& background, OverlayList& items, QWidget* parent)
    : QWidget(parent)
    , m_background(
          background.isNull() ? QImage() : background.convertToFormat(QImage::Format_RGB32))
    , m_items(items)
{
    setObjectName(Id(kControlId));
    setAccessibleName(QStringLiteral("mask wnd"));
    // paintEvent covers the whole window in either branch, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Escape and Delete reach keyPressEvent only while this window has the focus.
    setFocusPolicy(Qt::ClickFocus);
    // Moves must arrive with no button down too, for the cursor shape over a selected item.
    setMouseTracking(true);
    // Lets the dragged item correct the rectangle a drag proposes. With no m_dragged the rectangle
    // passes unchanged, so m_dragged has to stay set until the drag has ended.
    m_drag.adjust = [this](int handle, QRect& rect) {
        if (!m_dragged)
            return;
        TrackerRect r = ToTracker(rect);
        m_dragged->AdjustRect(handle, r);
        rect = ToQRect(r);
    };
}

void COverlayLayoutWnd::ScaleItems()
{
    for (auto& item : m_items)
        item->ScaleToRect(rect());
}

int COverlayLayoutWnd::HitItem(QPoint point)
{
    ScaleItems();
    for (size_t i = 0; i < m_items.size(); ++i) {
        // Runs from front to back, so where items overlap the topmost one wins.
        if (CRectDrag::HitTest(m_items[i]->m_rect, point) != CRectDrag::hitNothing)
            return int(i);
    }
    return -1;
}

COverlayItem* COverlayLayoutWnd::SelectAt(QPoint point)
{
    // Cleared before the hit test, so a click on empty ground deselects everything and at most one
    // item ends up selected.
    for (auto& item : m_items)
        item->m_selected = false;
    const int hit = HitItem(point);
    if (hit < 0)
        return nullptr;
    // Raises the hit item and keeps the order of the others: hit 2 in A B C D gives C A B D. Only
    // the list's pointers move, so references to the items stay valid.
    std::rotate(m_items.begin(), m_items.begin() + hit, m_items.begin() + hit + 1);
    m_items.front()->m_selected = true;
    return m_items.front().get();
}

void COverlayLayoutWnd::DeleteSelected()
{
    // Deleting during a drag would leave m_dragged pointing to a destroyed item.
    if (m_dragged)
        return;
    std::erase_if(m_items, [](const auto& item) { return item->m_selected; });
    update();
}

const QImage& COverlayLayoutWnd::Compose()
{
    // Without a background the items are still drawn, on a small black 4 by 3 canvas that
    // paintEvent stretches.
    const QSize size = m_background.isNull() ? QSize(4, 3) : m_background.size();
    const QRect frame(QPoint(0, 0), size);
    // True on the first call as well. A new QImage has undefined pixels, so the whole frame is
    // marked for restoring.
    if (m_canvas.size() != size) {
        m_canvas = QImage(size, QImage::Format_RGB32);
        // When the allocation fails the null image goes back to paintEvent, which fills with
        // black; the next call tries again.
        if (m_canvas.isNull())
            return m_canvas;
        m_dirty = {frame};
    }
    QPainter painter(&m_canvas);
    // Source mode replaces the pixels, wiping what the items left there; the items themselves are
    // blended with SourceOver further down.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect& dirty : m_dirty) {
        // A drawn area can reach past the frame through its margin or an item at the edge.
        const QRect r = dirty.intersected(frame);
        if (r.isEmpty())
            continue;
        if (m_background.isNull())
            painter.fillRect(r, Qt::black);
        else
            painter.drawImage(r.topLeft(), m_background, r);
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // From here the list collects the areas of this pass, which the next Compose restores.
    m_dirty.clear();
    // Drawn from back to front, so index 0 lands on top.
    for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
        COverlayItem& item = **it;
        COverlayRenderer::Draw(painter, item, frame);
        m_dirty.push_back(DrawnArea(item, size.width()));
        // Leaves m_rect in window pixels; mouseMoveEvent tests against it without rescaling.
        item.ScaleToRect(rect());
    }
    return m_canvas;
}

void COverlayLayoutWnd::paintEvent(QPaintEvent*)
{
    const QImage& picture = Compose();
    QPainter painter(this);
    if (picture.isNull())
        painter.fillRect(rect(), Qt::black);
    else
        painter.drawImage(rect(), picture);
}

void COverlayLayoutWnd::mousePressEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    // A second button pressed during a drag is ignored, since it could reorder the list or open a
    // dialog in mid-drag.
    if (m_dragged)
        return;
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        if (COverlayItem* item = SelectAt(point)) {
            // SelectAt has just rescaled m_rect to the window. If the drag does not begin, the
            // item is merely selected.
            if (m_drag.Begin(item->m_rect, point)) {
                m_dragged = item;
                // Keeps the stored position and not the pixel rectangle, so Escape restores it
                // without rounding.
                m_startPlace[0] = item->m_left;
                m_startPlace[1] = item->m_top;
                m_startPlace[2] = item->m_right;
                m_startPlace[3] = item->m_bottom;
                setCursor(CRectDrag::CursorFor(m_drag.Handle()));
            }
        }
        update();
    } else if (event->button() == Qt::RightButton) {
        setFocus(Qt::MouseFocusReason);
        // onEditItem returns only after its modal dialog closes. This request is served while the
        // dialog runs and shows the new selection and order; the one after the call shows the
        // edit.
        update();
        if (COverlayItem* item = SelectAt(point); item && onEditItem)
            onEditItem(*item);
        update();
    }
}

void COverlayLayoutWnd::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint point = event->position().toPoint();
    if (m_dragged) {
        m_dragged->m_rect = m_drag.Move(point);
        // Needed on every move: the next Compose derives m_rect from the stored position and would
        // otherwise put the item back.
        m_dragged->RectToPerMille(rect());
        update();
        return;
    }
    // Only a selected item changes the cursor; elsewhere hitNothing is passed on, which resets it.
    int hit = CRectDrag::hitNothing;
    for (const auto& item : m_items) {
        if (item->m_selected) {
            hit = CRectDrag::HitTest(item->m_rect, point);
            if (hit != CRectDrag::hitNothing)
                break;
        }
    }
    setCursor(CRectDrag::CursorFor(hit));
}

void COverlayLayoutWnd::mouseReleaseEvent(QMouseEvent* event)
{
    if (!m_dragged || event->button() != Qt::LeftButton)
        return;
    m_dragged->m_rect = m_drag.End(event->position().toPoint());
    m_dragged->RectToPerMille(rect());
    // Cleared last, because the adjust hook does nothing without m_dragged.
    m_dragged = nullptr;
    update();
}

void COverlayLayoutWnd::RestoreDragged()
{
    // Needs a drag in progress, since m_dragged is used unchecked; keyPressEvent makes sure of it.
    m_drag.Cancel();
    m_dragged->m_left = m_startPlace[0];
    m_dragged->m_top = m_startPlace[1];
    m_dragged->m_right = m_startPlace[2];
    m_dragged->m_bottom = m_startPlace[3];
    m_dragged->ScaleToRect(rect());
    m_dragged = nullptr;
    update();
}

void COverlayLayoutWnd::keyPressEvent(QKeyEvent* event)
{
    // Consumed here during a drag; passed on, the key would reach the dialog and cancel it.
    if (event->key() == Qt::Key_Escape && m_dragged) {
        RestoreDragged();
        return;
    }
    if (event->key() == Qt::Key_Delete) {
        DeleteSelected();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------------------
// COverlayLayoutDlg

COverlayLayoutDlg::COverlayLayoutDlg(
    CCameraWnd* camera, const QImage& background, const OverlayList& items, QWidget* parent)
    : COverlayLayoutDlg(OverlayEditorCameraOf(camera), background, items, parent)
{
}

COverlayLayoutDlg::COverlayLayoutDlg(OverlayEditorCamera camera, const QImage& background,
    const OverlayList& items, QWidget* parent, OverlayDialogServices services)
    : QDialog(parent)
    , m_camera(camera)
    , m_background(background)
    , m_services(std::move(services))
{
    setObjectName(Id(kDialogId));
    setWindowTitle(QStringLiteral("Text and Graphics Video Overlay"));
    setFont(CAppPropertySheet::DialogFont());

    for (const auto& item : items) {
        auto copy = std::make_unique<COverlayItem>(*item);
        copy->m_selected = false;
        // For a picture item m_text is the file path. Loading it again gives the copy its own
        // picture and sets its file time.
        if (item->HasPicture())
            copy->m_pImage = zk::overlay::LoadPictureCopy(copy->m_text, &copy->m_fileTime);
        m_items.push_back(std::move(copy));
    }

    m_area = new QFrame(this);
    m_area->setObjectName(Id(kAreaId));
    m_area->setFixedSize(kAreaWidth, kAreaHeight);
    // The window keeps a reference to m_items, so the list object must stay in place; TakeItems
    // only swaps out its contents.
    m_wnd = new COverlayLayoutWnd(m_background, m_items, m_area);
    m_wnd->onEditItem = [this](COverlayItem& item) { EditItem(item); };

    auto button = [this](const QString& text, int id) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(Id(id));
        // Buttons in a QDialog are auto-default, so Enter would press the focused one; this way it
        // goes to OK.
        b->setAutoDefault(false);
        return b;
    };
    auto* addText = button(QStringLiteral("Add text/time..."), kAddTextId);
    auto* addImage = button(QStringLiteral("Add image..."), kAddImageId);
    auto* remove = button(QStringLiteral("Delete"), kDeleteId);
    auto* ok = button(QStringLiteral("OK"), 1);
    auto* cancel = button(QStringLiteral("Cancel"), 2);
    auto* help = button(QStringLiteral("Help"), kHelpId);
    ok->setDefault(true);
    auto* hint1 = new QLabel(QStringLiteral("Click an object to move or to select it."), this);
    auto* hint2 = new QLabel(QStringLiteral("Right-click an object to edit its properties."), this);
    hint1->setWordWrap(true);
    hint2->setWordWrap(true);
    auto* side = new QVBoxLayout;
    side->addWidget(addText);
    side->addWidget(addImage);
    side->addWidget(remove);
    side->addWidget(hint1);
    side->addWidget(hint2);
    side->addStretch(1);
    side->addWidget(ok);
    side->addWidget(cancel);
    side->addWidget(help);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_area);
    layout->addLayout(side);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(addText, &QPushButton::clicked, this, [this] { OnAddText(); });
    connect(addImage, &QPushButton::clicked, this, [this] { OnAddImage(); });
    connect(remove, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(help, &QPushButton::clicked, this,
        [this] { m_services.WithDefaults().help(QStringLiteral("::/video.htm#overlay")); });
    OnInitDialog();
}

QRect COverlayLayoutDlg::PlaceFor(const QRect& area, QSize background)
{
    return zk::overlay::FitCentred(area, zk::overlay::DisplayAspect(background));
}

void COverlayLayoutDlg::OnInitDialog()
{
    // The area is 4:3 (704 by 528), so a picture of that display shape fills it and others are
    // centred.
    m_wnd->setGeometry(PlaceFor(QRect(0, 0, kAreaWidth, kAreaHeight), m_background.size()));
}

int COverlayLayoutDlg::DoModal()
{
    OnInitDialog();
    return exec();
}

void COverlayLayoutDlg::OnDelete()
{
    // Sent straight to the window, so it works whatever has the focus and takes the same path as
    // the real key, including the refusal during a drag.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(m_wnd, &press);
}

void COverlayLayoutDlg::Settle(COverlayItem& item, const QRect& rect)
{
    // Callers fill in the item's text, font or picture first, then pass the wanted place and
    // height, often with width 0. The adjusted rectangle goes into both m_rect and the stored
    // position.
    TrackerRect r = ToTracker(rect);
    item.AdjustRect(6, r);
    item.m_rect = ToQRect(r);
    item.RectToPerMille(m_wnd->rect());
}

void COverlayLayoutDlg::OnAddImage()
{
    CGraphicOverlayDlg dialog(this, m_services);
    if (dialog.DoModal() != QDialog::Accepted)
        return;
    auto item = std::make_unique<COverlayItem>();
    // Picture items reuse the text fields: m_text is the path, m_backColour the key colour,
    // m_outline the constrain flag and m_alignment the colour key flag.
    item->m_text = dialog.m_path;
    item->m_opacity = dialog.m_opacity;
    item->m_backColour = dialog.m_keyColour;
    item->m_outline = uint32_t(dialog.m_constrain);
    item->m_alignment = uint32_t(dialog.m_useKey);
    item->m_fileTime = dialog.m_fileTime;
    item->m_pImage = dialog.TakePicture();
    const QRect client = m_wnd->rect();
    const QPoint centre(client.width() / 2, client.height() / 2);
    // Starts 100 pixels high about the middle: in a window 528 high, from 214 to 314.
    Settle(*item, QRect(centre.x(), centre.y() - 50, 0, 100));
    m_items.insert(m_items.begin(), std::move(item));
    m_wnd->update();
}

void COverlayLayoutDlg::OnAddText()
{
    CTextOverlayDlg dialog(this, m_services);
    if (dialog.DoModal() != QDialog::Accepted)
        return;
    auto item = std::make_unique<COverlayItem>();
    item->m_font = dialog.m_font.face;
    item->m_text = dialog.m_text;
    item->m_colour = dialog.m_textColour;
    item->m_weight = dialog.m_font.weight;
    item->m_outline = uint32_t(dialog.m_outline);
    item->m_opacity = dialog.m_opacity;
    item->m_backColour = dialog.m_backColour;
    // List index 0, 1, 2 means alignment -1, 0, 1, kept as an unsigned byte: index 0 is stored as
    // 255.
    item->m_alignment = uint32_t(uint8_t(int8_t(dialog.m_alignment - 1)));
    // Set when the picture is shown taller than its frame, for example 240 lines displayed as 480.
    item->m_halfHeight = m_camera.displaySize.height() > m_camera.frameSize.height();
    const QRect client = m_wnd->rect();
    // A font height can be negative, as EditText passes it; the rectangle needs its size. A height
    // of 28 in a window 528 high starts at 250.
    const int height = std::abs(dialog.m_font.height);
    Settle(*item, QRect(client.width() / 2, (client.height() - height) / 2, 0, height));
    m_items.insert(m_items.begin(), std::move(item));
    m_wnd->update();
}

void COverlayLayoutDlg::EditItem(COverlayItem& item)
{
    if (item.HasPicture())
        EditPicture(item);
    else
        EditText(item);
    m_wnd->update();
}

void COverlayLayoutDlg::EditPicture(COverlayItem& item)
{
    CGraphicOverlayDlg dialog(this, m_services);
    dialog.m_path = item.m_text;
    dialog.m_opacity = item.m_opacity;
    dialog.m_keyColour = item.m_backColour;
    dialog.m_constrain = int(item.m_outline);
    dialog.m_useKey = item.ColourKeyOn() ? 1 : 0;
    if (dialog.DoModal() != QDialog::Accepted)
        return;
    item.m_text = dialog.m_path;
    item.m_opacity = dialog.m_opacity;
    item.m_backColour = dialog.m_keyColour;
    item.m_outline = uint32_t(dialog.m_constrain);
    item.m_alignment = uint32_t(dialog.m_useKey);
    // If the dialog holds no picture after OK, the item keeps its present picture and file time.
    if (dialog.HasPicture()) {
        item.m_pImage = dialog.TakePicture();
        item.m_fileTime = dialog.m_fileTime;
    }
    // Settle starts from m_rect, so that is first brought up to date from the stored position,
    // then sized again for the new picture or constrain flag.
    item.ScaleToRect(m_wnd->rect());
    Settle(item, item.m_rect);
}

void COverlayLayoutDlg::EditText(COverlayItem& item)
{
    item.ScaleToRect(m_wnd->rect());
    // Taken before the dialog runs: its height becomes the font height (40 pixels give -40), and
    // its centre and top place the edited text.
    const QRect old = item.m_rect;
    CTextOverlayDlg dialog(this, m_services);
    dialog.m_text = item.m_text;
    dialog.m_textColour = item.m_colour;
    dialog.m_backColour = item.m_backColour;
    dialog.m_opacity = item.m_opacity;
    dialog.m_outline = int(item.m_outline);
    dialog.m_font.weight = item.m_weight;
    dialog.m_font.face = item.m_font;
    dialog.m_font.height = -old.height();
    // Reverses the stored byte: 255 becomes -1 and then list index 0.
    dialog.m_alignment = int(int8_t(uint8_t(item.m_alignment & 0xFF))) + 1;
    dialog.m_halfHeight = item.m_halfHeight;
    if (dialog.DoModal() != QDialog::Accepted)
        return;
    item.m_text = dialog.m_text;
    item.m_colour = dialog.m_textColour;
    item.m_backColour = dialog.m_backColour;
    item.m_opacity = dialog.m_opacity;
    item.m_outline = uint32_t(dialog.m_outline);
    item.m_weight = dialog.m_font.weight;
    item.m_font = dialog.m_font.face;
    item.m_alignment = uint32_t(uint8_t(int8_t(dialog.m_alignment - 1)));
    // Left 100 and width 60 give 130. The width starts at 0 there, as the new text or font may
    // need another.
    const int centre = old.left() + old.width() / 2;
    Settle(item, QRect(centre, old.top(), 0, std::abs(dialog.m_font.height)));
}
