#pragma once
// The program's bitmap and cursor resources, found by their numeric ids.
//
// Bitmaps are the PNG files res/images/<id>.png embedded in the program. On
// loading, every pixel of the transparent colour 0xFF00FF (magenta) becomes
// fully transparent, once per bitmap; painting then simply composes the image.
// Loaded bitmaps are cached by id.
//
// Tests replace bitmaps with synthetic images through OverrideBitmapResource;
// an override goes through the same magenta conversion.
//
// Threading: GUI thread only (QImage may be used elsewhere, the cache not).

#include <QCursor>
#include <QImage>
#include <QString>

namespace zk {

// Bitmap `id` in ARGB32 premultiplied form with magenta made transparent, or a
// null image when the program has no such bitmap.
QImage LoadBitmapResource(int id);

// Makes LoadBitmapResource(id) return `image` (after the magenta conversion)
// from now on; a null image makes the id missing. For tests.
void OverrideBitmapResource(int id, const QImage& image);
// Drops every override and the cache.
void ClearBitmapOverrides();

// A bitmap file (BMP, PNG, ...) at its own size with magenta made transparent,
// or a null image when it cannot be read.
QImage LoadBitmapFile(const QString& path);

// A copy of `image` in ARGB32 premultiplied form whose 0xFF00FF pixels are
// fully transparent. Images that already have an alpha channel keep it.
QImage MakeMagentaTransparent(const QImage& image);

// Cursor resources: 138 the motion mask brush and 171 its rectangles (drawn
// images cursor<id>.png, apart from the bitmaps of the same ids; hot spot
// (8, 8)), 142 closed hand (dragging), 143 open hand (can drag), 333 pointing
// hand (clickable). Any other id gives the arrow.
inline constexpr int kCursorMaskBrush = 138;
inline constexpr int kCursorMaskRectangles = 171;
inline constexpr int kCursorDragging = 142;
inline constexpr int kCursorCanDrag = 143;
inline constexpr int kCursorHand = 333;
QCursor LoadCursorResource(int id);

} // namespace zk
