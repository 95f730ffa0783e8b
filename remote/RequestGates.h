#pragma once
// What keeps one client from wearing the server down with requests that
// cost it dearly: sign-ins with wrong passwords (each one a key derivation)
// and snapshots saved through the web.
//
// Threading: any connection thread; each gate holds its own lock, but for
// WaitingConnections, which is the listener thread's alone.

#include <QString>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace zk::web {

// Failed sign-ins by client address. The first kFreeFailures failures in a
// row cost nothing more; each later one makes the address wait before its
// next credentials are checked, twice as long as the last wait (from
// kFirstDelayMs up to kLongestDelayMs). A minute without a failure, or a
// successful sign-in, forgives the address. Waiting is a time stamp, no
// thread waits: an attempt inside the wait is refused at once.
class LoginThrottle {
public:
    static constexpr int kFreeFailures = 5;
    static constexpr uint64_t kForgiveMs = 60000;
    static constexpr uint64_t kFirstDelayMs = 1000;
    static constexpr uint64_t kLongestDelayMs = 60000;
    // Addresses kept at most; the longest forgiven go first.
    static constexpr size_t kMaxAddresses = 4096;

    // How long the address must still wait before its credentials are
    // checked; 0 when they are checked now.
    uint64_t WaitMs(uint32_t address, uint64_t nowMs);
    // Whether the address's credentials are checked now. Past its free
    // failures an address has one check at a time: that check holds it
    // until its verdict (Failed or Succeeded), and attempts meanwhile are
    // refused as inside a wait, so connections let in together when a wait
    // ends cost one key derivation, not one each.
    bool BeginCheck(uint32_t address, uint64_t nowMs);
    // A failed sign-in. True when it starts the address's waits: a burst
    // worth one log line.
    bool Failed(uint32_t address, uint64_t nowMs);
    void Succeeded(uint32_t address);

private:
    struct Record {
        int failures = 0;
        uint64_t lastFailureMs = 0;
        uint64_t blockedUntilMs = 0;
        bool checking = false;
    };
    void Prune(uint64_t nowMs);

    std::mutex m_mutex;
    std::map<uint32_t, Record> m_records;
};

// Connections of addresses that must wait, held as bare sockets (no thread,
// nothing read) until their wait is over; then they are served as any other.
// The longest-held go first when it is full.
class WaitingConnections {
public:
    static constexpr size_t kMaxHeld = 1024;
    // Holds at most `maxHeld` connections (at least one).
    explicit WaitingConnections(size_t maxHeld = kMaxHeld)
        : m_maxHeld(std::max<size_t>(maxHeld, 1))
    {
    }
    // Holds `fd` until `dueMs`. Returns a socket to close now: the oldest
    // held one when full, else -1.
    int Hold(int fd, uint32_t address, uint64_t dueMs);
    struct Due {
        int fd;
        uint32_t address;
    };
    // The connections due at `nowMs`, no longer held.
    std::vector<Due> TakeDue(uint64_t nowMs);
    // Every held socket, no longer held (the server stops).
    std::vector<int> TakeAll();
    bool Empty() const { return m_held.empty(); }

private:
    struct Held {
        int fd;
        uint32_t address;
        uint64_t dueMs;
    };
    size_t m_maxHeld;
    std::vector<Held> m_held; // in the order they came
};

// At most one request per key within `gapMs` (a camera's snapshots).
class RequestSpacing {
public:
    explicit RequestSpacing(uint64_t gapMs)
        : m_gapMs(gapMs)
    {
    }
    // True when a request for `key` (any case) may go ahead now; it then
    // counts as the key's last one.
    bool Admit(const QString& key, uint64_t nowMs);

private:
    const uint64_t m_gapMs;
    std::mutex m_mutex;
    std::map<QString, uint64_t> m_last;
};

} // namespace zk::web
