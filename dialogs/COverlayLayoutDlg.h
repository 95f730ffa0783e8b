#pragma once
// COverlayLayoutDlg ("Text and Graphics Video Overlay") and its drawing
// window COverlayLayoutWnd: the camera's picture with the camera's overlay
// items drawn on it as the frames show them. The user adds text and picture
// items, moves and resizes one with the mouse, edits one with a right-click
// and deletes the selected one. The editor works on copies of the caller's
// items; after OK the caller takes the edited list, after Cancel the copies
// go with the editor.
//
// Threading: GUI thread only.

#include "camera/OverlayRecord.h"
#include "dialogs/COverlayDialogs.h"
#include "ui/controls/RectTracker.h"

#include <QDialog>
#include <QImage>
#include <QSize>
#include <QWidget>

#include <functional>
#include <vector>

class CCameraWnd;
class QFrame;

// What the editor takes of the camera.
struct OverlayEditorCamera {
    QSize frameSize;
    QSize displaySize;
};
OverlayEditorCamera OverlayEditorCameraOf(CCameraWnd* camera);

class COverlayLayoutWnd : public QWidget {
public:
    static constexpr int kControlId = 58468;

    // `background` is drawn under the items of `items` (index 0 in front).
    COverlayLayoutWnd(const QImage& background, OverlayList& items, QWidget* parent);

    // The first item (from the front) whose rectangle holds `point`, -1 when
    // none. The items' rectangles are taken from their positions first.
    int HitItem(QPoint point);
    // Deletes every selected item.
    void DeleteSelected();
    // The picture the window shows: the background with every item, at the
    // background's size. The picture is kept from paint to paint; only the
    // places the items covered last time are restored from the background.
    const QImage& Compose();
    const CRectDrag& Drag() const { return m_drag; }

    // A right-click selected item `index` (now at index 0).
    std::function<void(COverlayItem& item)> onEditItem;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Clears every selection, then selects the hit item and brings it to the
    // front; null when nothing is hit.
    COverlayItem* SelectAt(QPoint point);
    void ScaleItems();
    void RestoreDragged();

    QImage m_background;
    QImage m_canvas;
    std::vector<QRect> m_dirty;
    OverlayList& m_items;
    CRectDrag m_drag;
    COverlayItem* m_dragged = nullptr;
    int m_startPlace[4] = {};
};

class COverlayLayoutDlg : public QDialog {
public:
    static constexpr int kDialogId = 145;
    static constexpr int kAreaId = 1031;
    static constexpr int kDeleteId = 1021;
    static constexpr int kAddTextId = 1081;
    static constexpr int kAddImageId = 1083;
    static constexpr int kHelpId = 1248;
    static constexpr int kAreaWidth = 704;
    static constexpr int kAreaHeight = 528;

    // Copies `items`; pictures are loaded again from their files.
    COverlayLayoutDlg(OverlayEditorCamera camera, const QImage& background,
        const OverlayList& items, QWidget* parent = nullptr, OverlayDialogServices services = {});
    COverlayLayoutDlg(CCameraWnd* camera, const QImage& background, const OverlayList& items,
        QWidget* parent = nullptr);

    // Places the drawing window; DoModal runs it first.
    void OnInitDialog();
    int DoModal();

    void OnAddImage();
    void OnAddText();
    // "Delete": the Delete key to the drawing window.
    void OnDelete();
    // The property dialog of `item`.
    void EditItem(COverlayItem& item);

    COverlayLayoutWnd* LayoutWnd() const { return m_wnd; }
    OverlayList& Items() { return m_items; }
    // The edited list, leaving the editor's empty.
    OverlayList TakeItems() { return std::exchange(m_items, {}); }

    // Where the drawing window goes in `area` for a `background` picture.
    static QRect PlaceFor(const QRect& area, QSize background);

private:
    void EditText(COverlayItem& item);
    void EditPicture(COverlayItem& item);
    // Sizes `rect` for `item` by its bottom handle and takes its position.
    void Settle(COverlayItem& item, const QRect& rect);

    OverlayEditorCamera m_camera;
    QImage m_background;
    OverlayList m_items;
    OverlayDialogServices m_services;
    QFrame* m_area = nullptr;
    COverlayLayoutWnd* m_wnd = nullptr;
};
