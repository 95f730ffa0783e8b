#include "platform/process/MemoryPolicy.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zk {
namespace {

constexpr int kThreads = 16;

// Cameras that stop or restart together each hand memory back from their own
// thread, and those threads then end: first thing in a fresh process, as in
// a program whose cameras never connected and that is told to stop.
TEST(MemoryPolicyChild, ThreadsHandMemoryBackAtOnceAndEnd)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of MemoryPolicy";
    SetAllocationPolicy();
    std::atomic<int> ready {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&ready] {
            ++ready;
            while (ready.load() < kThreads) { }
            GiveFreeMemoryBack();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

// Whichever allocator serves the process (glibc's, or a checker's that takes
// malloc over), that neither crashes nor upsets glibc as the threads end.
TEST(MemoryPolicy, ThreadsHandMemoryBackAtOnceAndEnd)
{
    for (int run = 0; run < 4; ++run) {
        QString output;
        EXPECT_EQ(zk::test::RunSelfAsChild(QStringLiteral("MemoryPolicyChild.*"), {},
                      zk::test::RunAs::Self, &output),
            0)
            << output.toStdString();
    }
}

} // namespace
} // namespace zk
