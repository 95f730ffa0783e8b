/*
 * Keeps a shared count of closes under way: CloseInBackground raises it, CloseNow lowers it once
 * the descriptor is closed, and WaitForBackgroundCloses blocks until it is zero.
 */
#include "platform/fd/BackgroundClose.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace zk {

namespace {

struct PendingCloses {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};

// Never destroyed: a close may still be running while the process exits.
PendingCloses& Pending()
{
    static auto* pending = new PendingCloses;
    return *pending;
}

void CloseNow(int fd)
{
    ::close(fd);
    PendingCloses& pending = Pending();
    std::lock_guard lock(pending.mutex);
    if (--pending.count == 0)
        pending.done.notify_all();
}

} // namespace

void CloseInBackground(UniqueFd fd)
{
    if (!fd)
        return;
    {
        PendingCloses& pending = Pending();
        std::lock_guard lock(pending.mutex);
        // Counted before the thread starts, so a wait that follows this call cannot see zero while
        // the close is still ahead.
        ++pending.count;
    }
    const int raw = fd.release();
    try {
        std::thread([raw] { CloseNow(raw); }).detach();
    } catch (const std::system_error&) {
        // The count is already raised, so the fallback also goes through CloseNow, which lowers
        // it.
        CloseNow(raw);
    }
}

void WaitForBackgroundCloses()
{
    PendingCloses& pending = Pending();
    std::unique_lock lock(pending.mutex);
    pending.done.wait(lock, [&pending] { return pending.count == 0; });
}

} // namespace zk
