#include "platform/fd/FileLimit.h"

#include "platform/fd/UniqueFd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace zk {

OpenFileLimit CurrentOpenFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return {};
    return {uint64_t(files.rlim_cur), uint64_t(files.rlim_max)};
}

namespace {

// The limits the process was started with, once RaiseOpenFileLimit raised
// them (written before any program is started, read after fork).
rlimit g_startedFiles {};
std::atomic<bool> g_raised {false};

} // namespace

OpenFileLimit RaiseOpenFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return {};
    const rlim_t wanted = std::min<rlim_t>(files.rlim_max, rlim_t(kMostOpenFiles));
    if (files.rlim_cur < wanted) {
        rlimit raised = files;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 && !g_raised.load()) {
            g_startedFiles = files;
            g_raised.store(true);
        }
    }
    return CurrentOpenFileLimit();
}

void RestoreStartedOpenFileLimit()
{
    if (g_raised.load())
        ::setrlimit(RLIMIT_NOFILE, &g_startedFiles);
}

bool DescriptorsAvailable(int count)
{
    std::vector<UniqueFd> taken;
    taken.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
        if (!fd)
            return false;
        taken.push_back(std::move(fd));
    }
    return true;
}

namespace {

struct LowReserve {
    std::mutex turn; // one turn at a time
    std::mutex mutex;
    std::vector<int> held;
    size_t wanted = 0;
};

LowReserve& Reserve()
{
    // Never destroyed: the held numbers stay open until the process ends.
    static LowReserve* const reserve = new LowReserve;
    return *reserve;
}

// /dev/null opened at the lowest free number, or -1 when that number is not
// low.
int OpenLowNumber()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= kSelectableDescriptors) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

void ReserveLowDescriptors(int count)
{
    LowReserve& reserve = Reserve();
    std::lock_guard lock(reserve.mutex);
    reserve.wanted = size_t(std::max(count, 0));
    while (reserve.held.size() < reserve.wanted) {
        const int fd = OpenLowNumber();
        if (fd < 0)
            return;
        reserve.held.push_back(fd);
    }
}

LowDescriptorTurn::LowDescriptorTurn()
{
    LowReserve& reserve = Reserve();
    reserve.turn.lock();
    const int probe = OpenLowNumber();
    if (probe >= 0) {
        ::close(probe); // the lowest free number is low already
        return;
    }
    std::lock_guard lock(reserve.mutex);
    if (!reserve.held.empty()) {
        ::close(reserve.held.back());
        reserve.held.pop_back();
    }
}

LowDescriptorTurn::~LowDescriptorTurn()
{
    LowReserve& reserve = Reserve();
    {
        std::lock_guard lock(reserve.mutex);
        if (reserve.held.size() < reserve.wanted) {
            if (const int fd = OpenLowNumber(); fd >= 0)
                reserve.held.push_back(fd);
        }
    }
    reserve.turn.unlock();
}

} // namespace zk
