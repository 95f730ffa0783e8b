#pragma once
// DrawClipEntry: paints one clip list item (a CClipEntry) into its rectangle:
// a gradient background, the thumbnail in a 4:3 cell, and one, two or three
// lines of text by the item's height, with a size bar and state icons in the
// three-line form. The clips pane and the clip viewer fill the paint context.
//
// Threading: GUI thread (the state icons come from the bitmap cache).

#include <QString>

#include <cstdint>

class CClipEntry;
class QPainter;
class QRect;

// What the item's neighbours know: the clip the viewer shows, the largest
// clip of the shown folder (for the size bar) and whether FTP backup is on.
struct ClipPaintContext {
    QString viewerPath; // empty while the viewer shows no clip
    uint64_t largestSize = 0; // bytes; 0: no size bar
    bool ftpBackup = false;
};

// Paints `entry` into `rect` and sets its `painted`.
void DrawClipEntry(
    CClipEntry& entry, QPainter& painter, const QRect& rect, const ClipPaintContext& context);

namespace zk::clip {

enum class ItemLines {
    One, // start time and duration
    Two, // title; start time and duration
    Three, // title; start time; size bar, duration, size and icons
};

// The form of an item whose inner rectangle is `innerHeight` pixels high.
ItemLines ItemLinesForHeight(int innerHeight);

// `seconds` through a format with %D (days), %H (hours 0-23), %M (minutes
// 0-59) and %S (seconds 0-59); the last three as two digits.
QString FormatDuration(int64_t seconds, const QString& format);

// The three-line item's duration: "%Ssec" under a minute, "%Mm%Ssec" under
// an hour, "%Hh%Mm%Ssec" under a day, else "%Dd%Hh%Mm%Ss".
QString LongDurationText(int64_t seconds);

// A clip size: kilobytes as "999K" below 1,000 K, else FormatSize.
QString SizeText(uint64_t bytes);

} // namespace zk::clip
