// A shortcut set on the options sheet's Keyboard shortcuts page works in the
// real program: the page (driven here, offscreen) stores Alt+F5 for "Full
// screen" in the program's store; the program started on a desktop (Xvfb
// with a window manager) loads it, and alt+F5 typed into its window with
// xdotool puts the camera in full screen.
#include "app/RegistryHelpers.h"
#include "dialogs/COptions.h"
#include "dialogs/COptsKeyboard.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QPushButton>
#include <QThread>

namespace zk::test::keyboard_page_cases {
namespace {

class ProgramKeyboardPageIntegration : public ProgramFixture { };

// The test process and the program share only the store under kRegistryRoot, so the window metrics
// and the shortcut must both be saved before Start().
TEST_F(ProgramKeyboardPageIntegration, AltF5FromThePageSwitchesToFullScreen)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    const QString metrics = QStringLiteral("WindowMetrics");
    // A normal frame of 1000 x 760 is the baseline for the size check at the end, which passes
    // only when both sides have grown.
    for (const auto& [value, number] :
        {std::pair {"Left", 60}, {"Top", 40}, {"Width", 1000}, {"Height", 760}, {"Maximized", 0}})
        SetRegDword(kRegistryRoot, metrics, QString::fromLatin1(value), DWORD(number));
    {
        // Set by the factory below while CreateSheet() runs; it stays null if the sheet never asks
        // for the keyboard tab.
        COptsKeyboard* page = nullptr;
        COptions sheet(COptions::kKeyboardTab, nullptr,
            [&](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kKeyboardTab)
                    return nullptr;
                // The first callback supplies the new shortcut as soon as the add button is
                // clicked, so nobody has to press keys offscreen.
                page = new COptsKeyboard(
                    [](QWidget*, const AccelRecord&) {
                        return std::optional<AccelRecord>({0x11, 0x74, 32819});
                    },
                    [](const std::vector<AccelRecord>&) {});
                return page;
            });
        sheet.CreateSheet();
        ASSERT_TRUE(page);
        page->findChild<QPushButton*>(QString::number(COptsKeyboard::kAddId))->click();
        sheet.OnOK();
    }
    // Counted from the store and not from the page, so a sheet that failed to save stops the case
    // here, before the program starts.
    ASSERT_EQ(LoadAccelTable(kRegistryRoot).size(), 7u);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    Start(QStringList {QStringLiteral("DISPLAY=") + x.Display()} + X11SanitizerEnvironment());
    const QByteArray frame = FindWindow(x, QStringLiteral("^Zorv Kelm$"), 30000);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ASSERT_TRUE(ScreenShowsRedOverBlue(x, 0.05, 40000)) << "no camera picture";
    // A missing value also reads as 0; the check makes sure that the 1 awaited below comes from
    // the key press.
    EXPECT_EQ(GetRegDword(kRegistryRoot, metrics, QStringLiteral("FullScreen"), 0), 0u);

    x.Xdotool(
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::fromLatin1(frame)});
    // --sync waits for the window to become active, not for the program to have handled the focus
    // change.
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("key"), QStringLiteral("alt+F5")});
    EXPECT_TRUE(WaitUntil(
        [&] { return GetRegDword(kRegistryRoot, metrics, QStringLiteral("FullScreen"), 0) == 1; },
        20000))
        << "alt+F5 did not reach the full-screen command";
    // The stored flag alone would not show that the window really changed: 1280 x 760, for
    // example, still fails on its height.
    EXPECT_TRUE(WaitUntil(
        [&] {
            const QRect full = x.WindowGeometry(frame);
            return full.width() > 1000 && full.height() > 760;
        },
        20000))
        << "not maximised";
    Screenshot(x, QStringLiteral("keyboard-page-program"));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::keyboard_page_cases
