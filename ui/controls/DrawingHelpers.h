#pragma once
// Small drawing helpers shared by the windows and dialogs: COLORREF
// conversion, ShadeColor and DrawTransparentBitmap.

#include <QColor>
#include <QImage>

#include <cstdint>

class QPainter;

namespace zk {

// A Windows colour value: 0x00BBGGRR.
using COLORREF = uint32_t;

constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b)
{
    return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}

QColor ColorFromColorref(COLORREF colour);
COLORREF ColorrefFromColor(const QColor& colour);

// Darkens (level below 120) or lightens (above 120) a colour; 120 returns it
// unchanged. Each channel c becomes c * level / 120 when darkening and
// c + (255 - c) * (level - 120) / 120 when lightening, truncated; levels
// outside 0..240 are clamped to it.
COLORREF ShadeColor(int level, COLORREF colour);

// The transparent colour of DrawTransparentBitmap.
inline constexpr COLORREF kTransparentColour = 0xFF00FF;

// Draws `bitmap` with its top-left corner at (x, y): pixels of colour 0xFF00FF
// (or transparent pixels of a bitmap that has already been converted) leave
// the background visible.
void DrawTransparentBitmap(QPainter& painter, const QImage& bitmap, int x, int y);

// A sunken 2-pixel edge around `rect` (EDGE_SUNKEN, BF_RECT).
void DrawSunkenEdge(QPainter& painter, const QRect& rect);

} // namespace zk
