// The audio connection's stream parser over arbitrary bytes in every state:
// byte 0 picks the state and model, byte 1 the audio format and byte 2 the
// read size. Beside the sanitizers it checks that the held bytes stay within
// the buffer and that the output stays within what the input can give.

#include "sources/AudioStreamParser.h"

#include <algorithm>
#include <cstdlib>

namespace {

struct Start {
    int model;
    int state;
};
constexpr Start kStarts[]
    = {{0, 1}, {19, 1}, {59, 1}, {0, 4}, {0, 181}, {109, 5}, {146, 5}, {139, 5}, {19, 5}, {0, 5},
        {75, 500}, {59, 64}, {17, 99}, {70, 650}, {77, 991}, {22, 1000}, {67, 1002}, {0, 1003}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const Start start = kStarts[data[0] % std::size(kStarts)];
    const int format = data[1] % 10;
    const size_t slice = 1 + size_t(data[2]) * 64;
    WAVEFORMATEX queue {};
    queue.wFormatTag = 1;
    queue.nChannels = 1;
    queue.nSamplesPerSec = (data[1] & 0x80) ? 16000 : 8000;
    queue.wBitsPerSample = 16;
    queue.nBlockAlign = 2;
    queue.nAvgBytesPerSec = queue.nSamplesPerSec * 2;
    AudioStreamParser parser(start.model, format, queue, start.state);
    data += 3;
    size -= 3;
    size_t delivered = 0;
    for (size_t at = 0; at < size; at += slice) {
        AudioParserOutput out;
        parser.Feed(data + at, std::min(slice, size - at), out);
        if (parser.Held() > AudioStreamParser::kHeldMax)
            std::abort();
        for (const QByteArray& d : out.deliveries)
            delivered += size_t(d.size());
    }
    if (delivered > 8 * size)
        std::abort();
    return 0;
}
