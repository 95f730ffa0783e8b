// CBitmapSlider: thumb placement, clicking and dragging with every value sent
// to the owner, one NM_CLICK at the end, and sliders too short to drag.
#include "ui/controls/BitmapSlider.h"

#include "tests/ui/controls/ControlsFixture.h"

namespace zk::test {
namespace {

// Drives a slider by calling its mouse handlers directly and compares two logs: the value read at
// each command, and the codes it notifies. The fixture sets the track and thumb bitmaps before
// Create is given their ids; CreateSlider then sets size and range. During a drag the current
// value moves and goes to the owner, while the stored position waits for the release.
constexpr int kTrackId = 9200;
constexpr int kThumbId = 9201;
constexpr unsigned kSliderId = 1017;

class BitmapSliderGui : public ::testing::Test {
protected:
    BitmapSliderGui()
    {
        m_bitmaps.Set(kTrackId, Filled(20, 13, Qt::gray));
        // The image is opaque with one magenta corner pixel. The paint check expects the gray
        // track there, so magenta has to act as see-through.
        QImage thumb = Filled(13, 13, Qt::white);
        thumb.setPixelColor(0, 0, Qt::magenta);
        m_bitmaps.Set(kThumbId, thumb);
        // Reads the slider during the command, so the current value must already be updated when
        // the owner is called; a late update would log the previous value.
        m_owner.onCommand = [this](unsigned) { m_values.push_back(m_slider.GetCurrent()); };
    }

    // A horizontal slider 214 pixels long: 200 pixels of drag travel, 0..100.
    void CreateSlider(int length, unsigned style = 0)
    {
        ASSERT_TRUE(m_slider.Create(kTrackId, kThumbId, style, &m_owner, kSliderId));
        QObject::connect(&m_slider, &CBitmapSlider::Notified, [this](int code) { m_notes.push_back(code); });
        m_slider.setGeometry(style ? QRect(0, 0, 13, length) : QRect(0, 0, length, 13));
        m_slider.SetRange(0, 100);
    }

    BitmapOverrides m_bitmaps;
    TestClock m_clock;
    RecordingOwner m_owner {m_clock};
    CBitmapSlider m_slider;
    std::vector<int> m_values;
    std::vector<int> m_notes;
};

TEST_F(BitmapSliderGui, ThumbFollowsTheCurrentValue)
{
    CreateSlider(214);
    EXPECT_EQ(m_slider.objectName(), QStringLiteral("1017"));
    // U = 214 - 2 - 13 = 199.
    struct Case {
        int value;
        QRect thumb;
    };
    // The left edge is 1 + U x value / 100 with the fraction dropped: 50 gives 1 + 99 = 100, and
    // 100 gives 1 + 199 = 200.
    for (const Case& c : {Case {0, QRect(1, 0, 13, 13)}, Case {50, QRect(100, 0, 13, 13)},
             Case {100, QRect(200, 0, 13, 13)}}) {
        m_slider.SetCurrent(c.value);
        m_slider.UpdateThumbRect();
        EXPECT_EQ(m_slider.ThumbRect(), c.thumb) << c.value;
    }
    // The thumb is drawn transparently over the track.
    m_slider.SetCurrent(0);
    const QImage painted = m_slider.grab().toImage();
    EXPECT_EQ(painted.pixelColor(5, 5), QColor(Qt::white));
    EXPECT_EQ(painted.pixelColor(1, 0), QColor(Qt::gray));
    // The track bitmap is 20 pixels wide, so gray at x = 100 shows that it covers the slider
    // beyond its own width.
    EXPECT_EQ(painted.pixelColor(100, 5), QColor(Qt::gray));

    // Vertical: the value grows upward.
    CBitmapSlider vertical;
    ASSERT_TRUE(vertical.Create(kTrackId, kThumbId, CBitmapSlider::kVertical, &m_owner, 1018));
    vertical.setGeometry(0, 0, 13, 214);
    vertical.SetRange(0, 100);
    // The top edge starts at 198 for value 0 and moves up by the same 199 pixels, which ends at -1
    // for value 100.
    vertical.SetCurrent(100);
    vertical.UpdateThumbRect();
    EXPECT_EQ(vertical.ThumbRect(), QRect(0, -1, 13, 13));
    vertical.SetCurrent(0);
    vertical.UpdateThumbRect();
    EXPECT_EQ(vertical.ThumbRect(), QRect(0, 198, 13, 13));
}

TEST_F(BitmapSliderGui, ClickAndDragSendEveryValueThenOneClick)
{
    CreateSlider(214);
    m_slider.OnMouseMove({150, 6});
    EXPECT_EQ(m_owner.prompts, (std::vector<unsigned> {kSliderId}));
    m_slider.OnLButtonDown({150, 6});
    EXPECT_TRUE(m_slider.IsDragging());
    EXPECT_EQ(m_slider.cursor().shape(), Qt::ClosedHandCursor);
    // Half a value per pixel: 10 pixels on from 150 take 72 to 77. The next move changes y alone
    // and sends nothing, and x = 900 is held at the maximum of 100.
    m_slider.OnMouseMove({160, 6});
    m_slider.OnMouseMove({160, 9});
    m_slider.OnMouseMove({900, 6});
    EXPECT_TRUE(m_notes.empty());
    // In mid-drag the stored position is still 0 while the tooltip already shows the current
    // value; the release commits it.
    EXPECT_EQ(m_slider.GetPos(), 0);
    EXPECT_EQ(m_slider.ToolTipText(), QStringLiteral("100"));
    m_slider.OnLButtonUp({900, 6});
    EXPECT_EQ(m_values, (std::vector<int> {72, 77, 100}));
    EXPECT_EQ(m_notes, (std::vector<int> {NM_CLICK}));
    EXPECT_EQ(m_slider.GetPos(), 100);
    for (const auto& c : m_owner.commands) {
        EXPECT_EQ(c.id, kSliderId);
        EXPECT_EQ(c.control, &m_slider);
    }
    m_slider.OnMouseLeave();
    EXPECT_EQ(m_owner.prompts.back(), kIdlePromptId);

    // A double-click jumps and commits at once.
    m_values.clear();
    m_slider.OnLButtonDblClk({50, 6});
    EXPECT_EQ(m_slider.GetPos(), m_slider.GetCurrent());
    EXPECT_EQ(m_values.size(), 1u);
    // One click is left from the drag above and one comes from the double-click, since m_notes was
    // not cleared.
    EXPECT_EQ(m_notes.size(), 2u);
}

TEST_F(BitmapSliderGui, ASliderTooShortToDragKeepsItsValue)
{
    // L = 10 - 14 is not positive: drag steps are ignored, no division by it.
    CreateSlider(10);
    m_slider.SetPos(40);
    m_slider.SetCurrent(40);
    m_slider.OnLButtonDown({8, 6});
    m_slider.OnMouseMove({2, 6});
    m_slider.OnLButtonUp({2, 6});
    EXPECT_TRUE(m_values.empty());
    EXPECT_EQ(m_slider.GetCurrent(), 40);
    EXPECT_EQ(m_slider.GetPos(), 40);

    // An empty range has no thumb and nothing to drag.
    m_slider.setGeometry(0, 0, 214, 13);
    m_slider.SetRange(5, 5);
    m_slider.OnLButtonDown({100, 6});
    EXPECT_FALSE(m_slider.IsDragging());
}

} // namespace
} // namespace zk::test
