#include "platform/sync/FdEvent.h"

#include "platform/clock/Clock.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zk {

FdEvent::FdEvent(bool initiallySet)
    : m_fd(eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

FdEvent::~FdEvent()
{
    if (m_fd >= 0)
        close(m_fd);
}

void FdEvent::Set()
{
    const uint64_t one = 1;
    // EAGAIN only when the counter is at its maximum: it is set already.
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) { }
}

bool FdEvent::Take()
{
    uint64_t count = 0;
    for (;;) {
        if (read(m_fd, &count, sizeof count) == sizeof count)
            return true;
        if (errno != EINTR)
            return false; // EAGAIN: not set, or another waiter took it
    }
}

bool FdEvent::Wait(uint32_t timeoutMs)
{
    pollfd fd {m_fd, POLLIN, 0};
    const int wait = timeoutMs == INFINITE ? -1 : int(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
    for (;;) {
        if (Take())
            return true;
        const int ready = poll(&fd, 1, wait);
        if (ready == 0)
            return Take();
        if (ready < 0 && errno != EINTR)
            return false;
        // A waiter that lost the race to another one waits out its time
        // again: the event is auto-reset, so only one of them may return.
        if (timeoutMs == 0)
            return Take();
    }
}

} // namespace zk
