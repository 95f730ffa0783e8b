#pragma once
// Draws overlay items into frames: pictures with their colour key and
// opacity, texts with macros, background and outline.
//
// Threading: Draw uses only its own painter objects; each thread draws its
// own items or copies of them.

#include "camera/OverlayItem.h"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QRect>
#include <QString>

// A COLORREF (0x00BBGGRR) as a colour.
QColor ColorFromColorref(uint32_t colorref, int alpha = 255);

// The item's font with a character height of `pixelHeight`.
QFont OverlayFont(const COverlayItem& item, int pixelHeight);
// The width of `text` drawn on one line in `font`.
int OverlayTextWidth(const QFont& font, const QString& text);

// The rectangle a text of `textWidth` pixels is drawn into: the tracker
// rectangle narrowed to the text by the alignment (255 left, 0 centre,
// 1 right), then widened by frame width / 64 left and right and by 1 at top
// and bottom.
TrackerRect OverlayTextRect(
    const TrackerRect& tracker, int textWidth, uint32_t alignment, int frameWidth);

class COverlayRenderer {
public:
    // Draws `item` into the frame `frame` of `painter`'s device.
    // `textOverride`, when given, replaces a text item's text. False when
    // nothing could be drawn (no font for a text).
    static bool Draw(
        const QString* textOverride, COverlayItem& item, QPainter& painter, const QRect& frame);
    static bool Draw(QPainter& painter, COverlayItem& item, const QRect& frame)
    {
        return Draw(nullptr, item, painter, frame);
    }
};
