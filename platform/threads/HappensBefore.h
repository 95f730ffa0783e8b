#pragma once
// Orderings made inside a library ThreadSanitizer cannot see into, such as an
// object handed to another thread through Qt's posted-event queue, told to it
// explicitly: the handing side releases the object's address after filling
// it, the taking side acquires it before reading. Nothing in other builds.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zk {

inline void ReleaseToOtherThread([[maybe_unused]] const void* object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(object));
#endif
}

inline void AcquireFromOtherThread([[maybe_unused]] const void* object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(object));
#endif
}

} // namespace zk
