// The real program on a desktop (Xvfb with a window manager) given a
// schedule on the camera sheet's "Schedule" page with real input: the
// camera's context menu opens the sheet, ctrl+Tab reaches the page, the
// keyboard ticks "Enable" and clears every day; the sheet's OK stores the
// empty week and restarts the camera, which is then inactive whatever the
// time of day and, as "Continue to display and stream video while inactive"
// stays ticked, goes on showing pictures.
#include "app/RegistryHelpers.h"
#include "camera/CameraStartSettings.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/WaitUntil.h"

#include <QJsonObject>
#include <QThread>

namespace zk::test::schedule_page_cases {
namespace {

const QString kName = QStringLiteral("schd");

class ProgramSchedulePageIntegration : public ProgramFixture {
protected:
    int ScheduleProfileOfSlot(int slot) const
    {
        const QJsonObject block = ReadStatusBlock(DataRoot(), {slot});
        return int(int32_t(uint32_t(block.value(QStringLiteral("slots"))
                                        .toObject()
                                        .value(QString::number(slot))
                                        .toObject()
                                        .value(QStringLiteral("scheduleProfile"))
                                        .toDouble())));
    }
};

TEST_F(ProgramSchedulePageIntegration, AnEmptyWeekSetOnThePageMakesTheRestartedCameraInactive)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    PeerProcess* camera = StartMjpegCamera({QSize(320, 240), 10});
    ASSERT_TRUE(camera);
    AddNetworkCamera(kName, camera->port(), 10);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 40000)) << "no picture";
    // Without a schedule the camera runs in its default profile.
    EXPECT_TRUE(WaitUntil([&] { return ScheduleProfileOfSlot(0) == 1; }, 10000))
        << ScheduleProfileOfSlot(0);

    // The context menu's "&Camera properties...", then the "Schedule" page.
    const QByteArray sheet = OpenCameraSheetPage(x, frame, QStringLiteral("^schd$"), 8);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";

    // The focus is on "Enable"; then come the day radios ("All days" is
    // chosen) and "Clear day".
    SendKeys(x, sheet, {QStringLiteral("space")});
    SendKeys(x, sheet, QStringList(2, QStringLiteral("Tab")));
    SendKeys(x, sheet, {QStringLiteral("space")});
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("schedule-page-xvfb"));
    // Nothing is stored before OK.
    EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\schd"),
                  QStringLiteral("TimerEnabled"), 0xDEAD),
        0xDEADu);
    SendKeys(x, sheet, {QStringLiteral("Return")});
    ASSERT_TRUE(
        WaitUntil([&] { return FindWindow(x, QStringLiteral("^schd$"), 0).isEmpty(); }, 10000))
        << "the sheet stayed open";

    EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\schd"),
                  QStringLiteral("TimerEnabled"), 0xDEAD),
        1u);
    std::vector<unsigned char> week;
    ASSERT_TRUE(GetRegBinary(
        kRegistryRoot, QStringLiteral("Cameras\\schd"), QStringLiteral("TimerData"), week));
    ASSERT_EQ(week.size(), size_t(kScheduleBytes));
    EXPECT_EQ(std::count(week.begin(), week.end(), 0), kScheduleBytes);

    // The restarted camera is inactive and keeps showing pictures.
    EXPECT_TRUE(WaitUntil([&] { return ScheduleProfileOfSlot(0) == 0; }, 30000))
        << ScheduleProfileOfSlot(0);
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > frames + 5; }, 20000));
    EXPECT_EQ(ScheduleProfileOfSlot(0), 0);

    const ProgramResult end = Terminate(30000);
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::schedule_page_cases
