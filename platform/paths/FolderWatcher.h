#pragma once
// FolderWatcher: change notification on one folder (not its sub-folders) for
// file-name and folder-name changes: a file or folder created, deleted or
// renamed in it, or the folder itself removed or moved. A lost event (the
// kernel's queue overflowed) counts as a change. Writes to files do not.
//
// WaitForEventOrChange waits on an FdEvent and a watcher together, as the
// clips pane's scan waits for its wake-up event or a change of its folder.
//
// Threading: a watcher belongs to one thread.

#include "platform/sync/FdEvent.h"

#include <QString>

#include <cstdint>

namespace zk {

class FolderWatcher {
public:
    FolderWatcher() = default;
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    // Watches `folder` in place of any earlier one. False (errno set) when it
    // cannot be watched; the watcher then watches nothing.
    bool Watch(const QString& folder);
    void Close();
    bool IsWatching() const { return m_fd >= 0; }
    // Readable while changes are pending; -1 when nothing is watched.
    int Fd() const { return m_fd; }
    // Reads every pending notification; true when one of them was a change.
    // The watch stays armed.
    bool TakeChanges();

private:
    int m_fd = -1;
};

enum class FolderWait {
    Timeout,
    Event, // the event was set (and is now cleared)
    Change, // the folder changed (the notifications are read)
};

// Waits at most timeoutMs for `event` or a change of the watched folder; the
// event wins when both are ready. A watcher that watches nothing is left out.
FolderWait WaitForEventOrChange(FdEvent& event, FolderWatcher& watcher, uint32_t timeoutMs);

} // namespace zk
