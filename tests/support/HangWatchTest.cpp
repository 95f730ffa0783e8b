#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <chrono>
#include <thread>

namespace {

// Stands still well past the watch's bound, in a frame the stacks must show.
[[gnu::noinline]] void StandStillPastTheBound()
{
    std::this_thread::sleep_for(std::chrono::seconds(90));
    asm volatile("");
}

// Run only by the case below, in a child program with a bound of a second.
TEST(HangWatch, DISABLED_StandsStill)
{
    StandStillPastTheBound();
}

// A case that outlives the bound gets the stacks of its program's threads
// written (the frame it stands in among them), and is left to go on.
TEST(HangWatch, ACaseOverItsBoundGetsTheStacksOfItsThreadsWritten)
{
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZK_HANG_STACKS_AFTER_S"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=HangWatch.DISABLED_StandsStill")});
    ASSERT_TRUE(child.waitForStarted(10000));
    QByteArray written;
    QElapsedTimer timer;
    timer.start();
    while (!written.contains("[hang watch] end of the stacks") && timer.elapsed() < 80000) {
        child.waitForReadyRead(500);
        written += child.readAllStandardError();
    }
    EXPECT_EQ(child.state(), QProcess::Running); // the case goes on
    child.kill();
    child.waitForFinished(10000);
    EXPECT_TRUE(written.contains("[hang watch] HangWatch.DISABLED_StandsStill has run for ")) << written.constData();
    EXPECT_TRUE(written.contains("StandStillPastTheBound")) << written.constData();
    EXPECT_TRUE(written.contains("[hang watch] end of the stacks of HangWatch.DISABLED_StandsStill"));
}

} // namespace
