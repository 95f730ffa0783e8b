// The password prompt and bringing a window to the front, on the offscreen
// platform.
#include "dialogs/CPasswordDlg.h"

#include "ui/ForceForegroundWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

namespace {

TEST(CPasswordDlgGui, HidesAtMostTenCharactersAndTakesFocusOnItsTimer)
{
    QWidget other;
    other.show();
    ASSERT_TRUE(ForceForegroundWindow(&other));

    CPasswordDlg dialog;
    EXPECT_EQ(dialog.objectName(), QStringLiteral("215"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Zorv Kelm Password"));
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    QLineEdit* edit = dialog.findChild<QLineEdit*>(QStringLiteral("1048"));
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(edit->maxLength(), 10);

    dialog.show();
    // The shown dialog's own timer, taken now, so that it cannot fire on a
    // slow machine while the focus is elsewhere below.
    dialog.OnTimer(CPasswordDlg::kFocusTimerId);
    QApplication::processEvents();
    // Something else has the focus: the timer has to win it back.
    dialog.findChild<QWidget*>(QStringLiteral("1"))->setFocus();
    ASSERT_TRUE(ForceForegroundWindow(&other));
    QApplication::processEvents();
    ASSERT_FALSE(dialog.isActiveWindow());
    ASSERT_FALSE(edit->hasFocus());
    dialog.OnTimer(CPasswordDlg::kFocusTimerId);
    EXPECT_TRUE(dialog.isActiveWindow());
    EXPECT_TRUE(edit->hasFocus());

    QTest::keyClicks(edit, QStringLiteral("secret-password"));
    EXPECT_EQ(dialog.Password(), QStringLiteral("secret-pas"));
    EXPECT_NE(edit->displayText(), dialog.Password());
}

TEST(ForceForegroundWindowGui, ActivatesASecondWindow)
{
    QWidget first;
    QWidget second;
    first.show();
    second.show();
    ASSERT_TRUE(ForceForegroundWindow(&first));
    EXPECT_FALSE(second.isActiveWindow());
    second.showMinimized();
    EXPECT_TRUE(ForceForegroundWindow(&second));
    EXPECT_TRUE(second.isActiveWindow());
    EXPECT_FALSE(second.isMinimized());
    EXPECT_TRUE(ForceForegroundWindow(&second)); // already in front
    EXPECT_FALSE(ForceForegroundWindow(nullptr));
}

} // namespace
