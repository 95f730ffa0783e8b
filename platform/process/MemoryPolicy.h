#pragma once
// How the process's allocator hands large blocks out and back.
//
// glibc maps a block at or above its mmap threshold on its own and unmaps it
// when freed, and it raises that threshold to the size of every mapped block
// freed (up to 32 MB). Neither suits a program that handles pictures:
// - A picture's blocks (a camera's JPEG, each reader's JPEG, decoded planes)
//   are made and freed for every picture. Mapped on their own, each costs a
//   mapping, its page faults and an unmapping, picture after picture; at
//   2560 x 1440 and above a camera's JPEGs cross any small threshold.
// - A camera that restarts (a picture-size change, a reconnect) frees its
//   frame ring, decoder pictures and socket buffers. Left to the moving
//   threshold, blocks of those sizes then come from the heap arenas, where
//   freed ones stay resident among the small blocks still in use.
// So the threshold is fixed at the most glibc allows, above every block a
// picture needs up to 3840 x 2160 (a ring slot of that size included), and
// the heap keeps free memory at its top between pictures instead of shrinking
// and growing for each; what a camera frees as it stops or restarts is handed
// back explicitly (GiveFreeMemoryBack), free pages inside the heap included.
//
// Call SetAllocationPolicy first in main, before threads start.

#include <cstddef>

namespace zk {

// Blocks of at least this many bytes are mapped on their own: the largest
// threshold glibc takes on a 64-bit system.
inline constexpr int kOwnMappingBytes = 32 * 1024 * 1024;
// Free memory at the top of a heap kept for the next pictures.
inline constexpr int kKeptTopBytes = 64 * 1024 * 1024;

// Fixes the allocator's mmap and trim thresholds; false when the allocator
// refused (a sanitizer's allocator ignores them).
bool SetAllocationPolicy();

// Hands the heap's free pages back to the system (malloc_trim): after a
// camera has let go of its ring, decoder and buffers. Does nothing unless
// SetAllocationPolicy found glibc's allocator in charge.
void GiveFreeMemoryBack();

} // namespace zk
