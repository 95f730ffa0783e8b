#pragma once
// Host names that must never reach a name server. Names under "invalid" are
// reserved never to exist (RFC 6761, section 6.4), and resolvers are asked to
// answer them at once without a query: the system's resolver does not, so
// every lookup of a user's camera or server name asks here first.

#include <string_view>

namespace zk {

// Whether `host` is "invalid" or a name under it, ignoring case and one
// trailing dot.
inline bool IsNeverResolvedName(std::string_view host)
{
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    constexpr std::string_view kDomain = "invalid";
    if (host.size() < kDomain.size())
        return false;
    const std::string_view tail = host.substr(host.size() - kDomain.size());
    for (size_t i = 0; i < kDomain.size(); ++i) {
        const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? char(tail[i] - 'A' + 'a') : tail[i];
        if (c != kDomain[i])
            return false;
    }
    return host.size() == kDomain.size() || host[host.size() - kDomain.size() - 1] == '.';
}

} // namespace zk
