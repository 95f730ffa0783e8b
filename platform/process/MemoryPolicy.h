#pragma once
// How the process's allocator hands large blocks back.
//
// glibc maps a block at or above its mmap threshold on its own and unmaps it
// when freed, but it raises that threshold to the size of every mapped block
// freed (up to 32 MB). A camera that restarts (a picture-size change, a
// reconnect) frees its frame ring, decoder pictures and socket buffers, so
// from then on blocks of those sizes come from the heap arenas, where freed
// ones stay resident among the small blocks still in use around them: a few
// MB more per camera, for good. A fixed threshold keeps every picture-sized
// block mapped, so what a camera frees goes back to the system.
//
// Call first in main, before threads start.

namespace zk {

// Blocks of at least this many bytes are mapped on their own.
inline constexpr int kOwnMappingBytes = 512 * 1024;

// Fixes the allocator's mmap threshold at kOwnMappingBytes; false when the
// allocator refused (a sanitizer's allocator ignores it).
bool ReturnLargeBlocksToSystem();

} // namespace zk
