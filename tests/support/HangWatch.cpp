/*
 * Keeps a background thread that looks once a second at the running test case and has gdb print
 * all stacks once that case passes its bound. A listener on the test events records each case's
 * name and start in one record behind a mutex. The thread copies what it needs from that record
 * and writes the report with the mutex free. gdb's path and environment are gathered before the
 * thread exists, so it reads them without a lock.
 */
#include "tests/support/HangWatch.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zk::test {

namespace {

using Clock = std::chrono::steady_clock;

// The case that runs now. Never destroyed: the watching thread outlives main.
struct Watched {
    std::mutex mutex;
    std::string name;
    // Taken from the steady clock, so setting the system time neither hastens nor delays a report.
    Clock::time_point start;
    bool running = false;
    bool reported = false;
};

Watched& Current()
{
    static Watched* const watched = new Watched;
    return *watched;
}

class Listener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        Watched& watched = Current();
        std::lock_guard lock(watched.mutex);
        watched.name = std::string(info.test_suite_name()) + "." + info.name();
        watched.start = Clock::now();
        watched.running = true;
        watched.reported = false;
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        Watched& watched = Current();
        std::lock_guard lock(watched.mutex);
        watched.running = false;
    }
};

// gdb's path and the environment it gets, taken on the main thread before any
// test runs: a test may change its own environment (setenv) while the watch
// thread starts gdb, and the live environment is not safe to read then.
struct GdbLaunch {
    std::string path;
    std::vector<std::string> environment;
    std::vector<char*> envp;
};

// Never destroyed either: the watching thread may be starting gdb with it
// while the process exits.
GdbLaunch& Gdb()
{
    static GdbLaunch* const launch = new GdbLaunch;
    return *launch;
}

void PrepareGdb()
{
    GdbLaunch& gdb = Gdb();
    for (char** entry = environ; entry && *entry; ++entry)
        gdb.environment.emplace_back(*entry);
    // Pointers are taken only once the last string is in place: a growing vector moves its
    // strings, and a short string holds its characters inside itself, so earlier pointers would
    // dangle.
    for (std::string& entry : gdb.environment)
        gdb.envp.push_back(entry.data());
    gdb.envp.push_back(nullptr);
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        // Without a further colon, find gives npos and min turns it into the size. For
        // "/usr/bin:/bin" (13 characters) the ends are 8 and 13; start then becomes 14 and the
        // loop stops.
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/gdb";
        // An empty entry in PATH is skipped, so the current folder is not searched.
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            gdb.path = candidate;
            return;
        }
        start = end + 1;
    }
}

void WriteStacks(const std::string& name, long seconds)
{
    std::fprintf(stderr, "[hang watch] %s has run for %ld s; the stacks of its threads:\n", name.c_str(),
        seconds);
    std::fflush(stderr);
    // gdb is our child; a ptrace scope that allows only descendants would
    // refuse it the parent without this.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const std::string pid = std::to_string(::getpid());
    const char* const argv[]
        = {"gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // gdb prints the stacks to its standard output; this sends them to standard error, between the
    // two report lines.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = -1;
    GdbLaunch& gdb = Gdb();
    const int failed = gdb.path.empty() ? ENOENT
                                        : posix_spawn(&child, gdb.path.c_str(), &actions, nullptr,
                                              const_cast<char* const*>(argv), gdb.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "[hang watch] gdb did not start (error %d)\n", failed);
    } else {
        int status = 0;
        // Waiting here keeps the closing line behind gdb's output; a wait broken by a signal is
        // taken up again.
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    }
    std::fprintf(stderr, "[hang watch] end of the stacks of %s\n", name.c_str());
    std::fflush(stderr);
}

void Watch(long boundSeconds)
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::string name;
        long seconds = 0;
        {
            Watched& watched = Current();
            std::lock_guard lock(watched.mutex);
            if (!watched.running || watched.reported)
                continue;
            // Whole seconds, rounded down: with a bound of 100, a look at 99.7 s counts 99 and
            // passes, and the next at about 100.7 s reports.
            seconds = long(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - watched.start).count());
            if (seconds < boundSeconds)
                continue;
            // Marked and copied under the lock, since the case may end and another begin while gdb
            // works.
            watched.reported = true;
            name = watched.name;
        }
        WriteStacks(name, seconds);
    }
}

} // namespace

void InstallHangWatch()
{
    long bound = 100;
    // Text without a leading number reads as 0 and so switches the watch off, as a negative number
    // does.
    if (const char* text = std::getenv("ZK_HANG_STACKS_AFTER_S"); text && *text)
        bound = std::strtol(text, nullptr, 10);
    if (bound <= 0)
        return;
    // Must come before the thread starts, which reads the result without a lock.
    PrepareGdb();
    ::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
    std::thread(Watch, bound).detach();
}

} // namespace zk::test
