#pragma once
// CMotionMaskDlg ("Edit motion mask") and its drawing window CMotionMaskWnd:
// the camera's live image at the detector grid's aspect with the masked cells
// black; the user masks with a square brush or rectangles and erases with
// Ctrl held. The editor works on a mask image built from the caller's bytes
// when it opens, so it draws, clears, inverts and stores whether or not a
// grid-sized frame has come (the display then shows the mask over
// mid-grey). Every refresh (500 ms; once in a console) stores the drawing
// into the bytes and takes the newest grid-sized frame; OK stores the drawing
// once more; Cancel puts back the bytes the dialog opened with. The layout of
// the bytes is camera/MotionMask.h.
//
// Threading: GUI thread only.

#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <vector>

class CCameraWnd;
class QFrame;
class QRadioButton;

// What the editor takes of the camera.
struct MaskEditorSource {
    // The camera's newest frame, upright; null when there is none.
    std::function<QImage()> currentImage;
    // The detector's grid (one cell per pixel of its frames).
    QSize grid;
    // In a console the editor refreshes once and starts no timer.
    bool console = false;
};
MaskEditorSource MaskEditorSourceOf(CCameraWnd& camera);

class CMotionMaskWnd : public QWidget {
public:
    static constexpr int kControlId = 58468;
    static constexpr int kRefreshMs = 500;
    static constexpr int kBrushCursor = 138;
    static constexpr int kRectangleCursor = 171;
    // The outline of a rectangle being dragged (half-transparent olive).
    static constexpr uint32_t kOutlineArgb = 0x80808000u;
    enum Tool { kBrush = 0, kRectangles = 1 };

    CMotionMaskWnd(MaskEditorSource source, std::vector<uint8_t>& bits, QWidget* parent);

    void SetTool(int tool);
    int Tool() const { return m_tool; }
    // A timer tick: stores the drawing into the bytes, then takes the newest
    // frame when it has the grid's size.
    void Refresh();
    // The mask image into the bytes.
    void StoreMask();
    // Nothing masked.
    void Clear();
    // Every cell's state reversed (strokes not yet stored included).
    void Invert();

    const QImage& CameraImage() const { return m_camera; }
    const QImage& DisplayImage() const { return m_display; }
    const QImage& MaskImage() const { return m_mask; }
    QTimer& RefreshTimer() { return m_timer; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // The camera image from the newest frame; false when there is none of
    // the grid's size.
    bool TakeFrame();
    void RebuildFromBits();
    void StrokeTo(QPoint to, bool erase);
    void Stamp(QPoint p, bool erase);
    void ApplyCells(const QRect& cells, bool erase);

    MaskEditorSource m_source;
    std::vector<uint8_t>& m_bits;
    QImage m_camera;
    QImage m_display;
    QImage m_mask;
    bool m_drawing = false;
    QPoint m_last;
    bool m_dragging = false;
    QPoint m_start;
    QPoint m_current;
    int m_tool = kBrush;
    QTimer m_timer;
};

class CMotionMaskDlg : public QDialog {
public:
    static constexpr int kFrameId = 1031;
    static constexpr int kClearId = 3;
    static constexpr int kInvertId = 4;
    static constexpr int kBrushId = 1037;
    static constexpr int kRectanglesId = 1038;
    static constexpr int kHelpId = 1248;
    // The drawing area inside the frame static.
    static constexpr int kAreaWidth = 640;
    static constexpr int kAreaHeight = 480;

    // The caller makes sure `bits` has the grid's length; it keeps the
    // drawing after OK and its first content after Cancel.
    CMotionMaskDlg(CCameraWnd& camera, std::vector<uint8_t>& bits, QWidget* parent = nullptr);
    CMotionMaskDlg(MaskEditorSource source, std::vector<uint8_t>& bits, QWidget* parent = nullptr);

    CMotionMaskWnd* MaskWnd() const { return m_wnd; }
    // Where Help goes; by default OpenHelpTopic.
    void SetHelpOpener(std::function<void(const QString& topic)> opener)
    {
        m_openHelp = std::move(opener);
    }

    void accept() override;
    void reject() override;

    // The largest rectangle of the grid's aspect inside `area`, centred.
    static QRect FitToAspect(const QRect& area, QSize grid);

private:
    void PlaceMaskWnd();
    void OnTool();

    std::vector<uint8_t>& m_bits;
    const std::vector<uint8_t> m_original;
    QSize m_grid;
    QFrame* m_frame = nullptr;
    CMotionMaskWnd* m_wnd = nullptr;
    QRadioButton* m_brush = nullptr;
    QRadioButton* m_rectangles = nullptr;
    std::function<void(const QString& topic)> m_openHelp;
};
