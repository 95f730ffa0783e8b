#include "platform/process/MemoryPolicy.h"

#include <malloc.h>

#include <atomic>

namespace zk {

namespace {

// Whether glibc's allocator serves this process's blocks: a sanitizer's
// allocator takes malloc over and refuses the thresholds. Its heaps are then
// never set up, and malloc_trim would set them up from whichever threads
// call it first, all at once, each taking the main thread's arena as its
// own (a crash, or glibc's abort as those threads end).
std::atomic<bool> g_glibcHeap {false};

} // namespace

bool SetAllocationPolicy()
{
    // Setting either threshold also stops glibc from moving both.
    const bool mapping = mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1;
    const bool top = mallopt(M_TRIM_THRESHOLD, kKeptTopBytes) == 1;
    g_glibcHeap = mapping || top;
    return mapping && top;
}

void GiveFreeMemoryBack()
{
    if (g_glibcHeap)
        malloc_trim(0);
}

} // namespace zk
