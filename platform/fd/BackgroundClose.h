#pragma once
// Closing descriptors off the caller's path.
//
// Closing the last descriptor of an unlinked file frees its blocks, and on
// ext4 freeing a gigabyte takes about as long as copying it. A move that
// unlinks its source while it still holds it open returns as soon as the name
// is gone and lets this layer free the blocks on a thread of its own.
//
// Threading: any thread. Each close runs on a short-lived thread of its own;
// when no thread can be made the descriptor is closed at once.

#include "platform/fd/UniqueFd.h"

namespace zk {

// Closes `fd` on another thread.
void CloseInBackground(UniqueFd fd);

// Returns once every descriptor handed to CloseInBackground so far is closed,
// so free space read afterwards counts the blocks they held.
void WaitForBackgroundCloses();

} // namespace zk
