#pragma once
// One overlay item of a camera: a text or image placed in thousandths of the
// frame, and the tracker rectangle it occupies in a given frame rectangle.

#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <memory>

// The tracker part: a plain rectangle and its style.
struct CRectTracker {
    static constexpr unsigned resizeInside = 0x0008;
    QRect m_rect;
    unsigned m_nStyle = resizeInside;
};

class COverlayItem : public CRectTracker {
public:
    COverlayItem();
    ~COverlayItem();

    // Sets the tracker rectangle from the item's thousandths within `frame`
    // (left, top, right and bottom as Windows rectangles keep them) and the
    // aspect (width over height; 0 when the height is 0 or less).
    void ScaleToRect(const QRect& frame);

    // Place in thousandths of the frame.
    int m_left = 0;
    int m_top = 0;
    int m_right = 0;
    int m_bottom = 0;
    int m_type = 0; // 0 text, 1 image
    QString m_text;
    QString m_font;
    int m_weight = 400;
    uint32_t m_colour = 0; // COLORREF 0x00BBGGRR
    int m_outline = 0;
    uint64_t m_fileTime = 0;
    int m_opacity = 100;
    bool m_selected = false;
    bool m_halfHeight = false;
    std::unique_ptr<QImage> m_pImage;
    double m_aspect = 0.0;
    // The tracker rectangle as left, top, right, bottom.
    int m_rcLeft = 0, m_rcTop = 0, m_rcRight = 0, m_rcBottom = 0;
};
