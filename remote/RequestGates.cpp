/*
 * Decides whether a client's costly request runs now, later or not at all. LoginThrottle counts
 * failed sign-ins by address: BeginCheck admits an attempt, and Failed or Succeeded must then
 * report its verdict. WaitingConnections keeps sockets until their time comes and hands them back
 * to the caller, who closes or serves them. RequestSpacing lets one request per key through in
 * each gap. Callers pass in the time, so nothing here reads a clock.
 */
#include "remote/RequestGates.h"

#include <algorithm>

namespace zk::web {

uint64_t LoginThrottle::WaitMs(uint32_t address, uint64_t nowMs)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_records.find(address);
    if (it == m_records.end() || it->second.blockedUntilMs <= nowMs)
        return 0;
    return it->second.blockedUntilMs - nowMs;
}

// Creates no record; only Failed does. The checking flag is set only from the fifth failure on,
// and a caller that got true must report the verdict, or later attempts are refused until the
// address is forgiven.
bool LoginThrottle::BeginCheck(uint32_t address, uint64_t nowMs)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_records.find(address);
    if (it == m_records.end())
        return true;
    Record& record = it->second;
    if (record.blockedUntilMs > nowMs)
        return false;
    // A forgiven address starts again with its free failures.
    if (record.failures < kFreeFailures || nowMs - record.lastFailureMs >= kForgiveMs)
        return true;
    if (record.checking)
        return false;
    record.checking = true;
    return true;
}

bool LoginThrottle::Failed(uint32_t address, uint64_t nowMs)
{
    // Room is made only for a new address, so a known one never triggers the scan.
    std::lock_guard lock(m_mutex);
    if (m_records.size() >= kMaxAddresses && !m_records.count(address))
        Prune(nowMs);
    Record& record = m_records[address];
    if (record.failures > 0 && nowMs - record.lastFailureMs >= kForgiveMs)
        record = Record {};
    ++record.failures;
    record.lastFailureMs = nowMs;
    record.checking = false;
    if (record.failures <= kFreeFailures)
        return false;
    // The sixth failure in a row waits 1 s, the seventh 2 s, the eleventh 32 s, and the twelfth's
    // 64 s is cut to 60 s. The cap of 16 keeps the shift within the 64-bit range however high the
    // count goes.
    const int doublings = std::min(record.failures - kFreeFailures - 1, 16);
    const uint64_t delayMs = std::min(kFirstDelayMs << doublings, kLongestDelayMs);
    record.blockedUntilMs = nowMs + delayMs;
    return record.failures == kFreeFailures + 1;
}

void LoginThrottle::Succeeded(uint32_t address)
{
    std::lock_guard lock(m_mutex);
    m_records.erase(address);
}

// Runs with m_mutex already held by Failed. On return there is room for one more address.
void LoginThrottle::Prune(uint64_t nowMs)
{
    std::erase_if(m_records, [&](const auto& entry) {
        return nowMs - entry.second.lastFailureMs >= kForgiveMs && entry.second.blockedUntilMs <= nowMs;
    });
    // When dropping forgiven addresses was not enough, the one with the oldest last failure goes.
    while (m_records.size() >= kMaxAddresses) {
        const auto oldest = std::min_element(m_records.begin(), m_records.end(),
            [](const auto& a, const auto& b) { return a.second.lastFailureMs < b.second.lastFailureMs; });
        m_records.erase(oldest);
    }
}

int WaitingConnections::Hold(int fd, uint32_t address, uint64_t dueMs)
{
    int dropped = -1;
    if (m_held.size() >= m_maxHeld) {
        dropped = m_held.front().fd;
        m_held.erase(m_held.begin());
    }
    m_held.push_back({fd, address, dueMs});
    return dropped;
}

std::vector<WaitingConnections::Due> WaitingConnections::TakeDue(uint64_t nowMs)
{
    std::vector<Due> due;
    // Due times need not follow the order of arrival, so the whole list is searched.
    std::erase_if(m_held, [&](const Held& held) {
        if (held.dueMs > nowMs)
            return false;
        due.push_back({held.fd, held.address});
        return true;
    });
    return due;
}

std::vector<int> WaitingConnections::TakeAll()
{
    std::vector<int> all;
    for (const Held& held : m_held)
        all.push_back(held.fd);
    m_held.clear();
    return all;
}

// A refused request leaves the stored time alone, so steady requests still get through once per
// gap. With a gap of 1000 ms, requests at 0, 600 and 1000 are admitted, refused and admitted.
// Dropping expired entries first is what lets try_emplace succeed again, and it keeps the map
// small.
bool RequestSpacing::Admit(const QString& key, uint64_t nowMs)
{
    const QString folded = key.toCaseFolded();
    std::lock_guard lock(m_mutex);
    std::erase_if(m_last, [&](const auto& entry) { return nowMs - entry.second >= m_gapMs; });
    const auto [it, inserted] = m_last.try_emplace(folded, nowMs);
    return inserted;
}

} // namespace zk::web
