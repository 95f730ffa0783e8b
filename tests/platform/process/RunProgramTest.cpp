#include "platform/process/RunProgram.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zk {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, ResultsOfARun)
{
    const struct {
        const char* what;
        QString program;
        QStringList arguments;
        LONG error;
        int exitCode;
        QByteArray output;
    } cases[] = {
        // Arguments arrive as given: no shell splits, globs or expands them.
        {"arguments kept whole", QStringLiteral("printf"),
            {QStringLiteral("[%s]"), QStringLiteral("a b"), QStringLiteral("*"),
                QStringLiteral("$HOME")},
            ERROR_SUCCESS, 0, "[a b][*][$HOME]"},
        {"exit code", QStringLiteral("false"), {}, ERROR_SUCCESS, 1, ""},
        {"path to a program", QStringLiteral("/bin/echo"), {QStringLiteral("x")}, ERROR_SUCCESS, 0,
            "x\n"},
        {"missing program", QStringLiteral("zk-no-such-program"), {}, ERROR_FILE_NOT_FOUND, -1, ""},
        {"missing path", QStringLiteral("/nonexistent/echo"), {}, ERROR_FILE_NOT_FOUND, -1, ""},
        {"a folder is no program", QStringLiteral("/tmp"), {}, ERROR_FILE_NOT_FOUND, -1, ""},
    };
    for (const auto& c : cases) {
        const ProgramResult result = RunProgram(c.program, c.arguments, 10s);
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.what;
        EXPECT_EQ(result.output, c.output) << c.what;
    }
}

TEST(RunProgram, StandardInputIsClosed)
{
    // cat would wait for input forever if it inherited ours or got an open pipe.
    const ProgramResult result = RunProgram(QStringLiteral("cat"), {}, 5s);
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(result.output.isEmpty());
}

// A run while another thread waits, then a thread started after it and values
// handed over under a lock. Under ThreadSanitizer this is the case
// where the child start used to leave the runtime believing the process had
// forked: the thread start after it died, and hand-offs went unseen.
TEST(RunProgram, ThreadsStartAndHandOverAroundARun)
{
    std::mutex mutex;
    std::condition_variable changed;
    int handed = 0;
    int seen = 0;
    std::thread earlier([&] {
        std::unique_lock lock(mutex);
        for (int expected = 1; expected <= 3; ++expected) {
            if (!changed.wait_for(lock, 10s, [&] { return handed == expected; }))
                return;
            seen += handed;
            changed.notify_all();
        }
    });
    const ProgramResult result = RunProgram(QStringLiteral("printf"), {QStringLiteral("ran")}, 10s);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "ran");
    int later = 0;
    std::thread([&] { later = 1; }).join();
    EXPECT_EQ(later, 1);
    for (int value = 1; value <= 3; ++value) {
        std::unique_lock lock(mutex);
        handed = value;
        changed.notify_all();
        if (!changed.wait_for(lock, 10s, [&] { return seen == value * (value + 1) / 2; }))
            break;
    }
    earlier.join();
    EXPECT_EQ(seen, 6);
}

TEST(RunProgram, KillsAProgramThatOverrunsItsTime)
{
    QElapsedTimer timer;
    timer.start();
    const ProgramResult result = RunProgram(QStringLiteral("sleep"), {QStringLiteral("30")}, 200ms);
    EXPECT_EQ(result.error, ERROR_TIMEOUT);
    EXPECT_LT(timer.elapsed(), 5000);
}

} // namespace
} // namespace zk
