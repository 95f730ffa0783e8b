// The receive states of the makers' HTTP-borne streams over arbitrary bytes.
// The first input byte picks the state (and whether audio is on), the second
// the read size; the rest is fed through a local socket into the real
// decoders after the model's own connect. Beside the sanitizers it checks
// that the held bytes never leave the receive buffer.

#include "sources/VendorHttpStreams.h"
#include "tests/fuzz/IpCamFuzzSupport.h"

using namespace zk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureApplication();
    RegisterVendorHttpStates();
    // Model and, where the state is not the model's first one, the state.
    static const int kRows[][2] = {{32, 0}, {48, 0}, {48, 164}, {49, 0}, {71, 0}, {1071, 0},
        {1071, 20}, {69, 0}, {86, 0}, {109, 0}, {170, 0}, {226, 0}, {242, 0}, {250, 0}, {261, 0},
        {288, 0}, {353, 0}};
    return FeedModelRow(kRows, data, size, QString(), QString());
}
