#include "platform/fd/FileLimit.h"

#include "platform/fd/UniqueFd.h"

#include <sys/eventfd.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

namespace zk {

OpenFileLimit CurrentOpenFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return {};
    return {uint64_t(files.rlim_cur), uint64_t(files.rlim_max)};
}

OpenFileLimit RaiseOpenFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return {};
    const rlim_t wanted = std::min<rlim_t>(files.rlim_max, rlim_t(kMostOpenFiles));
    if (files.rlim_cur < wanted) {
        rlimit raised = files;
        raised.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    return CurrentOpenFileLimit();
}

bool DescriptorsAvailable(int count)
{
    std::vector<UniqueFd> taken;
    taken.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        UniqueFd fd(::eventfd(0, EFD_CLOEXEC));
        if (!fd)
            return false;
        taken.push_back(std::move(fd));
    }
    return true;
}

} // namespace zk
