#pragma once
// Seams of the settings store for tests only; the program never calls these.

namespace zk {

// Called on the waiting thread each time the store finds the database busy,
// before it waits and retries. Tests use it to release a lock they hold at
// exactly that moment instead of sleeping. Pass nullptr to remove it.
using RegBusyObserver = void (*)();
void RegSetBusyObserverForTest(RegBusyObserver observer);

} // namespace zk
