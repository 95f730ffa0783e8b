// CSkinScrollBar: its parameter block, layout, thumb size, dragging and
// paging on the test clock, and the buttons' notifications.
#include "ui/controls/SkinScrollBar.h"

#include "tests/ui/controls/ControlsFixture.h"

namespace zk::test {
namespace {

// Style 0x45 bar of 19 x 271 pixels: track from y = 20 to 271 - 51 = 220.
constexpr int kHeight = 271;
constexpr unsigned kBarId = 58465;

class SkinScrollBarGui : public ::testing::Test {
protected:
    SkinScrollBarGui()
    {
        EXPECT_TRUE(m_bar.Create(0x45, QRect(300, 10, 19, kHeight), &m_owner, kBarId));
        QObject::connect(&m_bar, &CSkinScrollBar::Scrolled, [this](int code) { m_codes.push_back(code); });
    }

    void SetInfo(uint32_t mask, int min, int max, uint32_t page, int pos)
    {
        SCROLLINFO info;
        info.cbSize = sizeof(info);
        info.fMask = mask;
        info.nMin = min;
        info.nMax = max;
        info.nPage = page;
        info.nPos = pos;
        EXPECT_TRUE(m_bar.SetScrollInfo(info));
    }

    void Tick()
    {
        m_clock.Advance(CSkinScrollBar::kRepeatTimerMs);
        if (m_bar.RepeatTimerArmed())
            m_bar.OnTimer(CSkinScrollBar::kRepeatTimerId);
    }

    TestClock m_clock;
    RecordingOwner m_owner {m_clock};
    CSkinScrollBar m_bar;
    std::vector<int> m_codes;
};

TEST_F(SkinScrollBarGui, LaysOutArrowsZoomButtonsAndTrack)
{
    EXPECT_EQ(m_bar.objectName(), QStringLiteral("58465"));
    EXPECT_EQ(m_bar.LineUpButton().pos(), QPoint(0, 4));
    EXPECT_EQ(m_bar.ZoomInButton().pos(), QPoint(0, kHeight - 19));
    EXPECT_EQ(m_bar.ZoomOutButton().pos(), QPoint(0, kHeight - 35));
    EXPECT_EQ(m_bar.LineDownButton().pos(), QPoint(0, kHeight - 51));
    EXPECT_EQ(m_bar.TrackRect(), QRect(0, 20, 19, 200));
    EXPECT_EQ(m_bar.LineUpButton().objectName(), QStringLiteral("4096"));
    EXPECT_EQ(m_bar.ZoomInButton().objectName(), QStringLiteral("58452"));

    // Without zoom buttons the down arrow sits 3 pixels above the end.
    CSkinScrollBar plain;
    ASSERT_TRUE(plain.Create(0x05, QRect(0, 0, 19, 100), &m_owner, 1));
    EXPECT_EQ(plain.LineDownButton().pos(), QPoint(0, 100 - 19));
    EXPECT_EQ(plain.TrackRect(), QRect(0, 20, 19, 61));
    EXPECT_FALSE(plain.ZoomInButton().IsWindow());
}

TEST_F(SkinScrollBarGui, ScrollInfoOfTheWrongSizeIsRefusedAndPositionsAreClamped)
{
    SetInfo(SIF_ALL, 0, 99, 10, 40);
    SCROLLINFO bad;
    bad.cbSize = 24;
    bad.fMask = SIF_ALL;
    bad.nMax = 5;
    bad.nPos = 1;
    EXPECT_FALSE(m_bar.SetScrollInfo(bad));
    SCROLLINFO none;
    none.cbSize = sizeof(none);
    none.fMask = SIF_TRACKPOS;
    EXPECT_FALSE(m_bar.SetScrollInfo(none));

    SCROLLINFO out;
    ASSERT_TRUE(m_bar.GetScrollInfo(out));
    EXPECT_EQ(out.nMin, 0);
    EXPECT_EQ(out.nMax, 99);
    EXPECT_EQ(out.nPage, 10u);
    EXPECT_EQ(out.nPos, 40);
    EXPECT_EQ(out.nTrackPos, 40);

    struct Case {
        int min, max;
        uint32_t page;
        int pos;
        int expectMax, expectPos;
    };
    const Case cases[] = {
        {0, 99, 10, 500, 99, 90},   // clamped to maximum - page + 1
        {0, 99, 10, -5, 99, 0},     // clamped to the minimum
        {10, 3, 1, 7, 10, 10},      // maximum raised to the minimum
        {0, 5, 10, 3, 5, 0},        // page larger than the range
    };
    for (const Case& c : cases) {
        SetInfo(SIF_ALL, c.min, c.max, c.page, c.pos);
        ASSERT_TRUE(m_bar.GetScrollInfo(out));
        EXPECT_EQ(out.nMax, c.expectMax) << c.pos;
        EXPECT_EQ(out.nPos, c.expectPos) << c.pos;
        EXPECT_EQ(out.nTrackPos, c.expectPos) << c.pos;
    }
}

TEST_F(SkinScrollBarGui, ThumbIsAtLeast28PixelsAndAbsentWhenThePageExceedsTheRange)
{
    struct Case {
        int max;
        uint32_t page;
        int pos;
        QRect thumb;
    };
    const Case cases[] = {
        {99, 10, 0, QRect(0, 20, 19, 28)},    // 20 pixels raised to 28
        {99, 10, 90, QRect(0, 192, 19, 28)},  // at the end of the track
        {99, 50, 25, QRect(0, 70, 19, 100)},  // half the range: half the track
        {10, 10, 0, QRect(0, 20, 19, 182)},   // one page short of the range
        {9, 10, 0, QRect()},                  // the page covers the range: no thumb
        {5, 10, 0, QRect()},                  // page larger: no thumb
    };
    for (const Case& c : cases) {
        SetInfo(SIF_ALL, 0, c.max, c.page, c.pos);
        EXPECT_EQ(m_bar.ThumbRect(), c.thumb) << c.max << " " << c.page << " " << c.pos;
    }

    // A track shorter than 28 pixels caps the thumb at the track.
    CSkinScrollBar small;
    ASSERT_TRUE(small.Create(0x45, QRect(0, 0, 19, 80), &m_owner, 2));
    SCROLLINFO info;
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    info.nMax = 99;
    info.nPage = 10;
    ASSERT_TRUE(small.SetScrollInfo(info));
    EXPECT_EQ(small.ThumbRect(), QRect(0, 20, 19, 9));

    // Painting draws the thumb where the rectangle says.
    SetInfo(SIF_ALL, 0, 99, 10, 0);
    const QImage painted = m_bar.grab().toImage();
    EXPECT_NE(painted.pixelColor(5, 30), painted.pixelColor(5, 150));
}

TEST_F(SkinScrollBarGui, DraggingTheThumbTracksThenSetsThePosition)
{
    SetInfo(SIF_ALL, 0, 99, 10, 0);
    m_bar.OnLButtonDown({9, 30});
    EXPECT_TRUE(m_bar.IsDragging());
    EXPECT_EQ(m_bar.cursor().shape(), Qt::ClosedHandCursor);
    m_bar.OnMouseMove({9, 55});
    m_bar.OnMouseMove({9, 80});
    EXPECT_EQ(m_bar.TrackPosition(), 25);
    EXPECT_EQ(m_bar.Position(), 0);
    m_bar.OnMouseMove({9, 900});
    EXPECT_EQ(m_bar.TrackPosition(), 90);
    m_bar.OnLButtonUp({9, 900});
    EXPECT_EQ(m_bar.Position(), 90);
    EXPECT_EQ(m_bar.cursor().shape(), Qt::OpenHandCursor);
    EXPECT_EQ(m_codes, (std::vector<int> {SB_THUMBTRACK, SB_THUMBTRACK, SB_THUMBTRACK, SB_THUMBPOSITION}));
}

TEST_F(SkinScrollBarGui, PagingRepeatsOnTheTestClockUntilTheThumbReachesTheCursorAndEndsWithEndScroll)
{
    SetInfo(SIF_ALL, 0, 99, 10, 0);
    // The owner moves the position by a page per SB_PAGEDOWN, as a list does.
    QObject::connect(&m_bar, &CSkinScrollBar::Scrolled, [this](int code) {
        if (code == SB_PAGEDOWN)
            SetInfo(SIF_POS, 0, 0, 0, m_bar.Position() + 10);
    });
    m_bar.OnLButtonDown({9, 120});
    EXPECT_TRUE(m_bar.IsPagingForward());
    EXPECT_EQ(m_codes, (std::vector<int> {SB_PAGEDOWN}));
    for (int i = 0; i < 5; ++i)
        Tick();
    EXPECT_EQ(m_codes.size(), 1u);
    // Every 75 ms from 450 ms until the thumb lies under the cursor.
    for (int i = 0; i < 10; ++i)
        Tick();
    EXPECT_TRUE(m_bar.ThumbRect().contains(QPoint(9, 120)));
    const size_t pages = m_codes.size();
    EXPECT_EQ(m_bar.Position(), static_cast<int>(pages) * 10);
    EXPECT_GE(pages, 4u);
    m_bar.OnLButtonUp({9, 120});
    EXPECT_EQ(m_codes.back(), SB_ENDSCROLL);
    EXPECT_EQ(m_codes.size(), pages + 1);
    EXPECT_FALSE(m_bar.RepeatTimerArmed());
    EXPECT_FALSE(m_bar.IsPagingForward());

    // Backward from below: SB_PAGEUP.
    m_codes.clear();
    m_bar.OnLButtonDown({9, 21});
    m_bar.OnLButtonUp({9, 21});
    EXPECT_EQ(m_codes, (std::vector<int> {SB_PAGEUP, SB_ENDSCROLL}));
}

TEST_F(SkinScrollBarGui, ArrowsScrollAndZoomButtonsReachTheOwnerWithTheBar)
{
    m_bar.LineDownButton().OnLButtonDown({3, 3});
    m_bar.LineDownButton().OnLButtonUp({3, 3});
    m_bar.LineUpButton().OnLButtonDown({3, 3});
    m_bar.LineUpButton().OnLButtonUp({3, 3});
    EXPECT_EQ(m_codes, (std::vector<int> {SB_LINEDOWN, SB_LINEUP}));

    m_bar.ZoomOutButton().OnLButtonDown({3, 3});
    m_bar.ZoomOutButton().OnLButtonUp({3, 3});
    ASSERT_EQ(m_owner.commands.size(), 1u);
    EXPECT_EQ(m_owner.commands[0].id, 58451u);
    EXPECT_EQ(m_owner.commands[0].control, &m_bar);
}

} // namespace
} // namespace zk::test
