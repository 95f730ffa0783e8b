#include "platform/process/RunProgram.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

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
