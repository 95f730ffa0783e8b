#include "platform/process/MemoryPolicy.h"

#include <malloc.h>

namespace zk {

bool ReturnLargeBlocksToSystem()
{
    // Setting the threshold also stops glibc from moving it (and the trim
    // threshold with it).
    return mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1;
}

} // namespace zk
