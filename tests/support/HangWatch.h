#pragma once

namespace zk::test {

// Watches the test cases of this test program: when one runs longer than
// ZK_HANG_STACKS_AFTER_S seconds (default 100; 0 switches the watch off), the
// stacks of every thread of the program are written to the standard error by
// gdb, once for that case, and the case goes on. A case that hangs until its
// time-out so leaves in the log where each of its threads stood.
void InstallHangWatch();

} // namespace zk::test
