/*
 * Reports name changes in one folder through a non-blocking inotify descriptor. Watch arms it,
 * poll in WaitForEventOrChange sleeps on it beside the event's descriptor, and TakeChanges drains
 * the queue and reduces it to a yes or no. Callers learn that something changed but not what, so
 * they must look at the folder again.
 */
#include "platform/paths/FolderWatcher.h"

#include "platform/clock/Clock.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace zk {

namespace {

constexpr uint32_t kNameChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

FolderWatcher::~FolderWatcher()
{
    Close();
}

bool FolderWatcher::Watch(const QString& folder)
{
    Close();
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return false;
    if (inotify_add_watch(fd, QFile::encodeName(folder).constData(), kNameChanges) < 0) {
        // close may overwrite errno, and the caller is promised the reason the watch failed.
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    m_fd = fd;
    return true;
}

void FolderWatcher::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

bool FolderWatcher::TakeChanges()
{
    if (m_fd < 0)
        return false;
    alignas(inotify_event) char buffer[8192];
    bool changed = false;
    for (;;) {
        const ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // An empty queue ends the loop here with EAGAIN, which is why the descriptor must stay
        // non-blocking.
        if (got <= 0)
            return changed;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // IN_IGNORED alone follows the removal that was already counted.
            if (event->mask & (kNameChanges | IN_Q_OVERFLOW))
                changed = true;
            // Records vary in length: the name of len bytes follows the fixed header.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}

FolderWait WaitForEventOrChange(FdEvent& event, FolderWatcher& watcher, uint32_t timeoutMs)
{
    if (event.Take())
        return FolderWait::Event;
    pollfd fds[2] = {{event.Fd(), POLLIN, 0}, {watcher.Fd(), POLLIN, 0}};
    const nfds_t count = watcher.IsWatching() ? 2 : 1;
    // poll takes a signed int, so larger timeouts are capped; a negative value would wait forever.
    const int wait = timeoutMs == INFINITE ? -1 : int(std::min<uint32_t>(timeoutMs, 0x7FFFFFFF));
    int ready;
    do
        ready = poll(fds, count, wait);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return FolderWait::Timeout;
    // Returning here leaves folder notifications unread, so the next wait still finds them.
    if (event.Take())
        return FolderWait::Event;
    if (count == 2 && (fds[1].revents & POLLIN) && watcher.TakeChanges())
        return FolderWait::Change;
    return FolderWait::Timeout;
}

} // namespace zk
