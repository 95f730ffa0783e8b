#pragma once
// Posts an event to a receiver that lives on another thread.
//
// The receiving thread's queue is guarded by a QMutex, a futex that
// ThreadSanitizer does not see: two threads posting to one receiver thread
// look to it as unordered writes of the queue's storage. Under the runtime,
// the posts made here are therefore also taken under one mutex it does see.
// The event itself is released to the receiver, which acquires it
// (AcquireFromOtherThread) before reading it. Nothing more in other builds.

#include "platform/threads/HappensBefore.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#if defined(__SANITIZE_THREAD__)
#include <mutex>
#endif

namespace zk {

inline void PostToOtherThread(QObject* receiver, QEvent* event)
{
    ReleaseToOtherThread(event);
#if defined(__SANITIZE_THREAD__)
    static std::mutex s_postOrder;
    std::lock_guard lock(s_postOrder);
#endif
    QCoreApplication::postEvent(receiver, event);
}

} // namespace zk
