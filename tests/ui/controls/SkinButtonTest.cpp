// CSkinButton: firing, auto-repeat on the test clock, latching, hover prompts
// and the frame painted in each state.
#include "ui/controls/SkinButton.h"

#include "tests/ui/controls/ControlsFixture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTemporaryDir>

namespace zk::test {
namespace {

// Hovers, presses and releases skin buttons by calling their handlers, then checks the commands
// and prompts the owner recorded and the colour painted. The strip has four one-colour frames, so
// a single pixel tells which frame is drawn. Time passes through Tick, which moves the test clock
// and then plays the part of the repeat timer. One test sends Qt events instead, to show that they
// lead to the same handlers. The hover count is shared between buttons, so the hover test compares
// it with a starting value.
constexpr int kStripId = 9100;
const QColor kFrameColours[4] = {Qt::red, Qt::green, Qt::blue, Qt::yellow};

class SkinButtonGui : public ::testing::Test {
protected:
    SkinButtonGui() { m_bitmaps.Set(kStripId, FourFrameStrip(19, 16, kFrameColours)); }

    // One tick of the repeat timer, 75 ms after the previous one, delivered
    // while the button has it armed.
    void Tick(CSkinButton& button)
    {
        // The clock moves first, so a command fired by this tick is stamped with the new time. The
        // armed check stands in for a stopped timer, which would deliver nothing.
        m_clock.Advance(CSkinButton::kRepeatTimerMs);
        if (button.RepeatTimerArmed())
            button.OnTimer(CSkinButton::kRepeatTimerId);
    }

    static QColor Painted(CSkinButton& button)
    {
        return button.grab().toImage().pixelColor(button.width() / 2, button.height() / 2);
    }

    BitmapOverrides m_bitmaps;
    TestClock m_clock;
    // Holds a reference to the clock, so the clock is declared before it. The tests' buttons are
    // its children but also local variables: they are destroyed first and leave its child list, so
    // it does not try to delete them.
    RecordingOwner m_owner {m_clock};
};

TEST_F(SkinButtonGui, CreateSizesTheButtonToOneFrameAndNamesItByItsCommand)
{
    CSkinButton button;
    ASSERT_TRUE(button.Create(kStripId, 30, 8, &m_owner, 58476));
    EXPECT_EQ(button.geometry(), QRect(30, 8, 19, 16));
    EXPECT_EQ(button.objectName(), QStringLiteral("58476"));
    EXPECT_EQ(m_owner.findChild<CSkinButton*>(QStringLiteral("58476")), &button);

    // Re-created under another id, as the maximise button is.
    button.DestroyWindow();
    EXPECT_EQ(m_owner.findChild<CSkinButton*>(QStringLiteral("58476")), nullptr);
    ASSERT_TRUE(button.Create(kStripId, 30, 8, &m_owner, 58484));
    EXPECT_EQ(m_owner.findChild<CSkinButton*>(QStringLiteral("58484")), &button);

    // No override is set for id 9199, and a failed Create leaves no window behind.
    CSkinButton missing;
    EXPECT_FALSE(missing.Create(9199, 0, 0, &m_owner, 1));
    EXPECT_FALSE(missing.IsWindow());
}

TEST_F(SkinButtonGui, RepeatFiresAtOnceThenAfter450MsAndEvery75MsWhileTheCursorIsInside)
{
    CSkinButton button;
    ASSERT_TRUE(button.Create(kStripId, 10, 10, &m_owner, 4096, CSkinButton::kAutoRepeat));
    button.OnMouseMove({5, 5});
    button.OnLButtonDown({5, 5});
    // Eight ticks of 75 ms reach 600. The press fires at 0, the ticks at 75 to 375 send nothing,
    // and the sixth, at 450, gives the first repeat.
    while (m_clock.NowMs() < 600)
        Tick(button);
    EXPECT_EQ(m_owner.CommandTimes(), (std::vector<uint64_t> {0, 450, 525, 600}));

    // Dragged off the button: the repeat pauses without being released.
    button.OnMouseMove({40, 5});
    Tick(button);
    Tick(button);
    EXPECT_EQ(m_owner.commands.size(), 4u);
    EXPECT_TRUE(button.IsPressed());
    button.OnMouseMove({5, 5});
    Tick(button);
    // The ticks at 675 and 750 passed outside the button; the next one, at 825, fires without a
    // new 450 ms wait.
    EXPECT_EQ(m_owner.CommandTimes().back(), 825u);

    // Releasing stops the timer and does not fire again.
    button.OnLButtonUp({5, 5});
    EXPECT_FALSE(button.RepeatTimerArmed());
    Tick(button);
    EXPECT_EQ(m_owner.commands.size(), 5u);
    for (const auto& c : m_owner.commands) {
        EXPECT_EQ(c.id, 4096u);
        EXPECT_EQ(c.control, &button);
    }
}

TEST_F(SkinButtonGui, APlainButtonFiresOnceOnReleaseWhereverTheCursorIs)
{
    CSkinButton button;
    ASSERT_TRUE(button.Create(kStripId, 10, 10, &m_owner, 58485));
    button.OnMouseMove({5, 5});
    button.OnLButtonDown({5, 5});
    EXPECT_TRUE(m_owner.commands.empty());
    EXPECT_EQ(button.FrameIndex(), CSkinButton::kFramePressed);
    button.OnMouseMove({-30, 5});
    // Leaving the button ends IsDown and the pressed look, but the press itself stays open, so the
    // release outside still sends the command.
    EXPECT_FALSE(button.IsDown());
    EXPECT_EQ(button.FrameIndex(), CSkinButton::kFrameNormal);
    button.OnLButtonUp({-30, 5});
    ASSERT_EQ(m_owner.commands.size(), 1u);
    EXPECT_EQ(m_owner.commands[0].id, 58485u);
    // A second release without a press does nothing.
    button.OnLButtonUp({5, 5});
    EXPECT_EQ(m_owner.commands.size(), 1u);

    // The press position is kept in percent of the button's size.
    button.OnLButtonDown({19 / 2, 12});
    // Integer division drops the fraction: x = 9 gives 9 x 100 / 19 = 47, and y = 12 gives 12 x
    // 100 / 16 = 75.
    EXPECT_EQ(CSkinButton::LastPressPercent(), QPoint(47, 75));
    button.OnLButtonUp({19 / 2, 12});
}

TEST_F(SkinButtonGui, QtMouseEventsReachTheHandlers)
{
    CSkinButton button;
    ASSERT_TRUE(button.Create(kStripId, 10, 10, &m_owner, 58489));
    auto send = [&button](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        // No button causes a move, hence NoButton for it. The last button argument is what is held
        // after the event, so the release passes an empty set.
        QMouseEvent event(type, QPointF(at), button.mapToGlobal(QPointF(at)),
            type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&button, &event);
    };
    send(QEvent::MouseMove, {4, 4}, Qt::NoButton);
    EXPECT_TRUE(button.IsHovered());
    send(QEvent::MouseButtonPress, {4, 4}, Qt::LeftButton);
    EXPECT_TRUE(button.IsPressed());
    send(QEvent::MouseButtonRelease, {4, 4}, Qt::NoButton);
    ASSERT_EQ(m_owner.commands.size(), 1u);
    EXPECT_EQ(m_owner.commands[0].id, 58489u);
    // The idle prompt is in the list before the leave event is sent, so it comes from the click
    // and not from the leave.
    EXPECT_EQ(m_owner.prompts, (std::vector<unsigned> {58489, kIdlePromptId}));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&button, &leave);
    EXPECT_FALSE(button.IsHovered());
}

TEST_F(SkinButtonGui, ALatchButtonFiresOnceAndStaysPressed)
{
    CSkinButton button;
    ASSERT_TRUE(button.Create(kStripId, 10, 10, &m_owner, 58500, CSkinButton::kLatch));
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    for (int i = 0; i < 3; ++i) {
        button.OnLButtonDown({5, 5});
        button.OnLButtonUp({5, 5});
    }
    EXPECT_EQ(m_owner.commands.size(), 1u);
    EXPECT_TRUE(button.IsLatched());
    EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
    // The owner lets it go; the next press fires again.
    button.SetLatched(false);
    button.OnLButtonDown({5, 5});
    // Counted before any release, so a latch button fires on the press, unlike the plain button.
    EXPECT_EQ(m_owner.commands.size(), 2u);
}

TEST_F(SkinButtonGui, PaintsTheFrameOfItsState)
{
    CSkinButton button;
    ASSERT_TRUE(button.Create(kStripId, 10, 10, &m_owner, 1));
    m_owner.show();
    EXPECT_EQ(Painted(button), kFrameColours[0]);
    button.OnMouseMove({5, 5});
    // The strip's order is normal, pressed, hovered, disabled, so hovering shows index 2 and a
    // press index 1.
    EXPECT_EQ(Painted(button), kFrameColours[2]);
    button.OnLButtonDown({5, 5});
    EXPECT_EQ(Painted(button), kFrameColours[1]);
    button.OnLButtonUp({5, 5});
    button.SetLatched(true);
    EXPECT_EQ(Painted(button), kFrameColours[1]);
    // Disabled wins over latched.
    button.setEnabled(false);
    EXPECT_EQ(button.FrameIndex(), CSkinButton::kFrameDisabled);
    EXPECT_EQ(Painted(button), kFrameColours[3]);
}

TEST_F(SkinButtonGui, HoverPromptsAndTheIdlePromptOnceNoButtonIsHovered)
{
    CSkinButton a;
    CSkinButton b;
    ASSERT_TRUE(a.Create(kStripId, 0, 0, &m_owner, 58474));
    ASSERT_TRUE(b.Create(kStripId, 20, 0, &m_owner, 58488));
    const int before = CSkinButton::HoverCount();
    a.OnMouseMove({1, 1});
    a.OnMouseMove({2, 2});
    EXPECT_EQ(m_owner.prompts, (std::vector<unsigned> {58474}));
    b.OnMouseMove({1, 1});
    EXPECT_EQ(CSkinButton::HoverCount(), before + 2);
    // b is still hovered, so leaving a sends no idle prompt; one sent here would replace b's
    // prompt.
    a.OnMouseLeave();
    EXPECT_EQ(m_owner.prompts, (std::vector<unsigned> {58474, 58488}));
    b.OnMouseLeave();
    // A second leave without a hover must not lower the shared count again or repeat the idle
    // prompt.
    b.OnMouseLeave();
    EXPECT_EQ(m_owner.prompts, (std::vector<unsigned> {58474, 58488, kIdlePromptId}));
    EXPECT_EQ(CSkinButton::HoverCount(), before);

    // Disabling a hovered button ends its hover too.
    a.OnMouseMove({1, 1});
    a.setEnabled(false);
    EXPECT_FALSE(a.IsHovered());
    EXPECT_EQ(m_owner.prompts.back(), kIdlePromptId);
    EXPECT_EQ(CSkinButton::HoverCount(), before);
}

TEST_F(SkinButtonGui, ABitmapFileReplacesTheStripAtItsOwnSizeAndMagentaShowsTheParent)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("Alt3.bmp"));
    // BMP keeps the colours exact, which matters because magenta marks see-through pixels. The
    // dark blue pixel set next lies in the first frame, the one drawn in the normal state.
    QImage file = FourFrameStrip(30, 30, {Qt::magenta, Qt::cyan, Qt::cyan, Qt::cyan});
    file.setPixelColor(10, 10, Qt::darkBlue);
    ASSERT_TRUE(file.save(path, "BMP"));

    m_owner.setAutoFillBackground(true);
    QPalette palette = m_owner.palette();
    palette.setColor(QPalette::Window, Qt::darkGreen);
    m_owner.setPalette(palette);
    CSkinButton button;
    ASSERT_TRUE(button.Create(kStripId, 0, 0, &m_owner, 2003));
    ASSERT_TRUE(button.SetBitmapFile(path));
    EXPECT_EQ(button.size(), QSize(19, 16));
    // Grabs the owner rather than the button, so that its dark green background can show through.
    // Dark blue at (10, 10) means the file is not scaled: shrunk from 30 x 30 to 19 x 16, that
    // pixel would land near (6, 5).
    const QImage shown = m_owner.grab(QRect(0, 0, 19, 16)).toImage();
    EXPECT_EQ(shown.pixelColor(5, 5), QColor(Qt::darkGreen));
    EXPECT_EQ(shown.pixelColor(10, 10), QColor(Qt::darkBlue));

    EXPECT_FALSE(button.SetBitmapFile(dir.filePath(QStringLiteral("missing.bmp"))));
    // A failed load keeps the previous bitmap in use.
    EXPECT_EQ(m_owner.grab(QRect(0, 0, 19, 16)).toImage().pixelColor(10, 10), QColor(Qt::darkBlue));
}

} // namespace
} // namespace zk::test
