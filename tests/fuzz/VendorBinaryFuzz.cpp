// The receive states of the makers' binary logins and streams over arbitrary
// bytes. The first input byte picks the model (and whether audio is on), the
// second the read size; the rest is fed through a local socket into the real
// decoders after the model's own connect. Beside the sanitizers it checks
// that the held bytes never leave the receive buffer.

#include "sources/MjpegReceive.h"
#include "sources/VendorBinaryStreams.h"
#include "tests/fuzz/IpCamFuzzSupport.h"

using namespace zk::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    EnsureApplication();
    RegisterVendorBinaryStates();
    RegisterMjpegReceiveStates();
    // Model and, where the state is not the model's first one, the state.
    static const int kRows[][2] = {{18, 0}, {29, 0}, {29, 10}, {79, 0}, {79, 11}, {31, 0},
        {43, 0}, {44, 0}, {44, 152}, {92, 0}, {98, 0}, {156, 0}, {251, 0}};
    return FeedModelRow(kRows, data, size, QStringLiteral("--b"), QStringLiteral("\r\n\r\n"));
}
