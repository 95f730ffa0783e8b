#pragma once
// The clip viewer's geometry and small texts as pure functions: the shown
// size of a frame, the fit into the window, zoom and pan of the source
// rectangle, the trim marks on the seek slider, the snapshot name proposal
// and the duration text.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>

namespace zk::viewer {

// Trim mark words: the low 28 bits are the frame, the top 4 the mark's kind.
inline constexpr uint32_t kMarkFrameMask = 0x0FFFFFFF;
inline constexpr uint32_t kMarkKindMask = 0xF0000000;
inline constexpr uint32_t kEndMarkKind = 0x20000000;
inline constexpr int MarkKind(uint32_t mark)
{
    return int(mark >> 28);
}

// Zoom limits: at least a tenth of the frame; from 0.98 on the whole frame.
inline constexpr double kMinZoom = 0.1;
inline constexpr double kWholeFrameZoom = 0.98;

// The frame's shown size: one field of interlaced video (wider than 639,
// at most 288 high) doubles its height, a narrow tall frame (higher than
// 479, at most 320 wide) its width, and a square one becomes 4:3.
QSize DisplaySize(QSize frame);

// The area the picture may fill: the client less 5 left and right, 41 on
// top and 109 at the bottom.
QRect FitArea(QSize client);
// The largest rectangle of `display`'s aspect ratio inside `area`, centred.
QRect FitImage(const QRect& area, QSize display);

// Wheel steps of a delta: delta / 120, a smaller non-zero delta one step in
// its direction.
int WheelSteps(int delta);
// The zoom after `steps` wheel steps (negative: towards the user, showing
// less of the frame), clamped to 0.1 and snapped to 1.0 from 0.98.
double ZoomAfterSteps(double zoom, int steps);
// The source rectangle of `zoom` that keeps the frame point under `cursor`
// (in window pixels, inside `image`, which shows `source`) at the same
// relative place, moved back inside the frame.
QRect ZoomSource(QSize frame, const QRect& source, const QRect& image, QPoint cursor, double zoom);
// `source` moved by `by` frame pixels and kept inside the frame.
QRect PanSource(QSize frame, const QRect& source, QPoint by);

// The x of a trim mark below a seek slider at `sliderLeft`, `sliderWidth`
// wide, for a clip of `frames` frames.
int MarkX(int sliderLeft, int sliderWidth, uint32_t mark, int frames);
// The mark's new word while dragged from x0 to x: `pressPos` is the slider's
// position at the press, `width` the slider's width less 14. The frame is
// clamped to 0..frames; the kind bits stay.
uint32_t DragMark(uint32_t mark, int frames, int pressPos, int width, int x, int x0);

// The proposed snapshot of a clip: the path without its extension, "_<n>"
// and ".jpg", with the first n from 1 whose file does not exist.
QString SnapshotProposal(
    const QString& clipPath, const std::function<bool(const QString&)>& exists);

// The information line's duration: "Snapshot" for 0, else "05sec",
// "01m05sec", "01h01m05sec" or "1d01h01m05s".
QString DurationText(int64_t seconds);

// Duration in whole seconds of a length in 100 ns: rounded, at least 1.
int64_t DurationSeconds(int64_t lengthHns);

// The frame a print page shows: the largest rectangle of the frame's aspect
// ratio (corrected by the printer's horizontal and vertical dots per inch)
// inside `page`, centred.
QRect PrintRect(const QRect& page, QSize frame, int dpiX, int dpiY);

} // namespace zk::viewer
