// The clip viewer's geometry and texts as tables.
#include "ui/ClipViewerGeometry.h"

#include <gtest/gtest.h>

#include <QSet>

#include <cmath>

namespace zk::viewer {
namespace {

TEST(ClipViewerGeometry, ShownSizeAndFit)
{
    const struct {
        QSize frame;
        QSize shown;
    } sizes[] = {
        {{720, 240}, {720, 480}}, // one field
        {{720, 288}, {720, 576}},
        {{639, 240}, {639, 240}},
        {{320, 480}, {640, 480}}, // narrow and tall
        {{321, 480}, {321, 480}},
        {{480, 480}, {640, 480}}, // square
        {{320, 240}, {320, 240}},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.frame.width());
        EXPECT_EQ(DisplaySize(c.frame), c.shown);
    }
    // The client less 5 left and right, 41 on top and 109 at the bottom.
    EXPECT_EQ(FitArea({430, 390}), QRect(5, 41, 420, 240));
    const struct {
        QRect area;
        QSize display;
        QRect image;
    } fits[] = {
        {{5, 41, 420, 240}, {320, 240}, {55, 41, 320, 240}}, // height limits, centred
        {{5, 41, 320, 400}, {320, 240}, {5, 121, 320, 240}}, // width limits
        {{5, 41, 640, 480}, {720, 480}, {5, 68, 640, 426}},
        {{5, 41, 0, 100}, {320, 240}, {5, 41, 0, 0}},
    };
    for (const auto& c : fits) {
        SCOPED_TRACE(c.area.width());
        EXPECT_EQ(FitImage(c.area, c.display), c.image);
    }
}

TEST(ClipViewerGeometry, ZoomSteps)
{
    const struct {
        int delta;
        int steps;
    } deltas[] = {{120, 1}, {-120, -1}, {240, 2}, {30, 1}, {-1, -1}, {0, 0}, {-360, -3}};
    for (const auto& c : deltas)
        EXPECT_EQ(WheelSteps(c.delta), c.steps) << c.delta;

    // Five steps towards the user show 0.9^5 of the frame.
    double zoom = 1.0;
    for (int i = 0; i < 5; ++i)
        zoom = ZoomAfterSteps(zoom, -1);
    EXPECT_NEAR(zoom, 0.59049, 1e-9);
    // Further steps stop at a tenth.
    for (int i = 0; i < 30; ++i)
        zoom = ZoomAfterSteps(zoom, -1);
    EXPECT_DOUBLE_EQ(zoom, kMinZoom);
    // Away from the user: 0.9 * ... until 0.98 and more snaps to the whole frame.
    EXPECT_NEAR(ZoomAfterSteps(0.81, 1), 0.9, 1e-12);
    EXPECT_DOUBLE_EQ(ZoomAfterSteps(0.9, 1), 1.0);
    EXPECT_DOUBLE_EQ(ZoomAfterSteps(0.885, 1), 1.0); // 0.9833
    EXPECT_DOUBLE_EQ(ZoomAfterSteps(1.0, 3), 1.0);
}

TEST(ClipViewerGeometry, ZoomKeepsThePointUnderTheCursorAndPanClamps)
{
    const QSize frame(320, 240);
    const QRect whole(0, 0, 320, 240);
    const QRect image(50, 41, 640, 480); // shown twice the frame size
    const struct {
        QPoint cursor;
        double zoom;
        QRect source;
    } cases[] = {
        {{50 + 320, 41 + 240}, 0.5, {80, 60, 160, 120}}, // centre stays the centre
        {{50, 41}, 0.5, {0, 0, 160, 120}}, // top-left corner stays
        {{50 + 639, 41 + 479}, 0.5, {160, 120, 160, 120}}, // bottom-right corner
        {{50 + 160, 41 + 120}, 0.5, {40, 30, 160, 120}}, // frame (80, 60) stays at 1/4
        {{50 + 320, 41 + 240}, 0.1, {144, 108, 32, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cursor.x());
        const QRect source = ZoomSource(frame, whole, image, c.cursor, c.zoom);
        EXPECT_EQ(source, c.source);
        EXPECT_TRUE(whole.contains(source));
        // The frame point under the cursor is the same before and after.
        const double before = (c.cursor.x() - image.left()) * 320.0 / 640;
        const double after
            = source.left() + double(c.cursor.x() - image.left()) / image.width() * source.width();
        EXPECT_NEAR(before, after, 1.0);
    }
    // Zooming again from a zoomed source keeps the point too, inside the frame.
    const QRect first = ZoomSource(frame, whole, image, {50, 41}, 0.5);
    const QRect second = ZoomSource(frame, first, image, {50, 41}, 0.25);
    EXPECT_EQ(second, QRect(0, 0, 80, 60));

    const struct {
        QPoint by;
        QRect source;
    } pans[] = {
        {{10, 5}, {90, 65, 160, 120}}, {{-500, 0}, {0, 60, 160, 120}}, // past the left edge
        {{500, 500}, {160, 120, 160, 120}}, // past the bottom-right
    };
    for (const auto& c : pans)
        EXPECT_EQ(PanSource(frame, QRect(80, 60, 160, 120), c.by), c.source) << c.by.x();
}

TEST(ClipViewerGeometry, TrimMarks)
{
    const int left = 5, width = 415, frames = 10000;
    const uint32_t end = uint32_t(frames) | kEndMarkKind;
    // x = left + (width - 15) * frame / frames + 2
    EXPECT_EQ(MarkX(left, width, 0, frames), 7);
    EXPECT_EQ(MarkX(left, width, 5000, frames), 207);
    EXPECT_EQ(MarkX(left, width, end, frames), 407);
    EXPECT_EQ(MarkKind(end), 2);
    EXPECT_EQ(end, 0x20000000u + 10000u);

    // A drag that maps back to its frame: moving the start mark from 0 by
    // the x of frame 2500 lands on frame 2500; the kind bits stay.
    const int w = width - 14;
    const struct {
        uint32_t mark;
        int pressPos, x0, x;
        uint32_t result;
    } drags[] = {
        {0, 0, 7, 7 + 100, 2494}, // 10000 * 100 / 401, rounded
        {0, 0, 7, 7 + 401, 10000},
        {0, 0, 7, 7 - 50, 0}, // clamped
        {end, 10000, 407, 407 + 50, end}, // clamped at the end
        {end, 10000, 407, 407 - 401, kEndMarkKind | 0},
        // The press position goes through whole slider pixels first.
        {end, 5000, 207, 207, kEndMarkKind | 4988},
    };
    for (const auto& c : drags) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(DragMark(c.mark, frames, c.pressPos, w, c.x, c.x0), c.result);
    }
    // Every frame a drag lands on draws its mark under the mouse.
    for (int dx : {0, 13, 100, 250, 400}) {
        const uint32_t moved = DragMark(0, frames, 0, w, 7 + dx, 7);
        EXPECT_NEAR(MarkX(left, width, moved, frames), 7 + dx, 2) << dx;
    }
}

TEST(ClipViewerGeometry, SnapshotProposalAndDuration)
{
    QSet<QString> existing;
    const auto exists = [&existing](const QString& p) { return existing.contains(p); };
    EXPECT_EQ(SnapshotProposal("/clips/a.zkd", exists), "/clips/a_1.jpg");
    existing.insert("/clips/a_1.jpg");
    EXPECT_EQ(SnapshotProposal("/clips/a.zkd", exists), "/clips/a_2.jpg");
    EXPECT_EQ(SnapshotProposal("/clips/cam.1.avi", exists), "/clips/cam.1_1.jpg");

    const struct {
        int64_t seconds;
        const char* text;
    } durations[] = {
        {0, "Snapshot"},
        {5, "05sec"},
        {59, "59sec"},
        {65, "01m05sec"},
        {3599, "59m59sec"},
        {3705, "01h01m45sec"},
        {86399, "23h59m59sec"},
        {90061, "1d01h01m01s"},
    };
    for (const auto& c : durations)
        EXPECT_EQ(DurationText(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
    EXPECT_EQ(DurationSeconds(0), 1);
    EXPECT_EQ(DurationSeconds(14999999), 1);
    EXPECT_EQ(DurationSeconds(15000000), 2);
}

TEST(ClipViewerGeometry, PrintKeepsTheAspectRatio)
{
    // A 320 x 240 frame on a portrait page fills its width, centred.
    EXPECT_EQ(PrintRect({0, 0, 600, 800}, {320, 240}, 300, 300), QRect(0, 175, 600, 450));
    // Twice the vertical density: the frame takes twice the dots in height.
    EXPECT_EQ(PrintRect({0, 0, 600, 800}, {320, 240}, 300, 600), QRect(33, 0, 533, 800));
}

} // namespace
} // namespace zk::viewer
