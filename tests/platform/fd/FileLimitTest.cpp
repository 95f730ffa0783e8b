#include "platform/fd/FileLimit.h"

#include "platform/fd/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <vector>

namespace zk {
namespace {

UniqueFd NewSocket()
{
    return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

// Every descriptor number below select()'s set taken, as a busy web server
// leaves them: a socket made in a turn still gets one of the kept numbers,
// one made outside a turn does not, and turns one after another each get one.
TEST(LowDescriptorTurn, ASocketMadeInATurnIsSelectableWhenEveryLowNumberIsTaken)
{
    const OpenFileLimit limit = RaiseOpenFileLimit();
    if (limit.soft < uint64_t(kSelectableDescriptors) + 64)
        GTEST_SKIP() << "the open-file limit " << limit.soft << " leaves no number past select()'s set";
    ReserveLowDescriptors(2);
    std::vector<UniqueFd> filler;
    for (;;) {
        UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const bool high = fd.get() >= kSelectableDescriptors;
        filler.push_back(std::move(fd));
        if (high)
            break;
    }
    EXPECT_GE(NewSocket().get(), kSelectableDescriptors);
    std::vector<UniqueFd> kept;
    for (int turnIndex = 0; turnIndex < 2; ++turnIndex) {
        LowDescriptorTurn turn;
        kept.push_back(NewSocket());
        ASSERT_TRUE(kept.back());
        EXPECT_LT(kept.back().get(), kSelectableDescriptors) << "turn " << turnIndex;
    }
}

} // namespace
} // namespace zk
