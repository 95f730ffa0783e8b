#pragma once

#include <cstdint>

namespace zk {

// Inside a RegReadSnapshot, after its first read: a stamp of the state of the
// store this thread reads. Two snapshots with the same stamp read the same
// state (no commit by any connection of any process in between), so what was
// derived from reads under a stamp holds wherever the stamp is seen again.
// Different stamps may still read equal states. 0 when there is none
// (outside a snapshot, before its first read, after a write of this thread).
uint64_t RegSnapshotStamp();

} // namespace zk
