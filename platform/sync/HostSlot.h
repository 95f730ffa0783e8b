#pragma once
// One installed object of an interface type, reachable from any thread: how
// the program hands the engine the services it runs under (its hosts) where
// the objects that need them are made deep inside the engine. The program
// installs its host as it starts and removes it as it goes; without one
// (component tests) every query answers "none".
//
// Threading: any thread; an install is seen by every later query.

#include <atomic>

namespace zk {

template <class Host>
class HostSlot {
public:
    // The installed host, or none.
    static Host* Get() { return s_host.load(std::memory_order_acquire); }
    // Installs `host` (none removes it).
    static void Install(Host* host) { s_host.store(host, std::memory_order_release); }

    // `(host->*member)()` on the installed host; a null answer without one.
    template <class Answer>
    static Answer* Ask(Answer* (Host::*member)())
    {
        Host* host = Get();
        return host ? (host->*member)() : nullptr;
    }

private:
    static inline std::atomic<Host*> s_host {nullptr};
};

} // namespace zk
