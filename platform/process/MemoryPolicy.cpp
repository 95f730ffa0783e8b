#include "platform/process/MemoryPolicy.h"

#include <malloc.h>

namespace zk {

bool SetAllocationPolicy()
{
    // Setting either threshold also stops glibc from moving both.
    const bool mapping = mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1;
    const bool top = mallopt(M_TRIM_THRESHOLD, kKeptTopBytes) == 1;
    return mapping && top;
}

void GiveFreeMemoryBack()
{
    malloc_trim(0);
}

} // namespace zk
