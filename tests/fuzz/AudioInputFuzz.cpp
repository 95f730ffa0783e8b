// The G.726 decoder and the audio queue over arbitrary input. The first
// bytes choose the rate, the output room, the piece sizes and the queue's
// format; the rest is the payload. Beside the sanitizers it checks that the
// decoder never claims more output than its room or more input than given,
// and that the queue accounts for every byte.

#include "camera/AGCB.h"
#include "sources/G726.h"

#include <cstdlib>
#include <vector>

namespace {

void FuzzG726(const uint8_t* data, size_t size)
{
    if (size < 3)
        return;
    G726State state;
    if (G726InitForRate(8000 * (2 + data[0] % 4), state) != 0)
        std::abort();
    const size_t room = 1 + data[1] % 64; // bytes, odd ones included
    const size_t piece = 1 + data[2] % 16;
    std::vector<int16_t> out((room + 1) / 2);
    for (size_t at = 3; at < size;) {
        const size_t n = std::min(piece, size - at);
        size_t consumed = 0;
        const size_t bytes = G726DecodeBuffer(state, data + at, n, out.data(), room, &consumed);
        if (bytes > room || bytes % 2 || consumed > n || state.leftoverCount > 7)
            std::abort();
        if (bytes == 0 && consumed == 0 && room >= 2)
            std::abort(); // no progress with room to spare
        at += consumed == 0 ? n : consumed;
    }
}

void FuzzQueue(const uint8_t* data, size_t size)
{
    if (size < 4)
        return;
    zk::TestClock clock(1000);
    AGCB queue(&clock);
    WAVEFORMATEX format {};
    format.wFormatTag = uint16_t(data[0] & 1 ? WAVE_FORMAT_PCM : data[0]);
    format.nChannels = uint16_t(data[1] % 10);
    format.nSamplesPerSec = uint32_t(data[2]) * 1000;
    format.wBitsPerSample = uint16_t(data[3] & 1 ? 16 : data[3] % 24);
    queue.Reset(&format);
    uint64_t input = 0;
    uint64_t queued = 0;
    std::vector<uint8_t> piece;
    for (size_t at = 4; at < size; ++at) {
        const uint8_t op = data[at];
        if (op < 0x80) {
            piece.assign(size_t(op) * 97, 0x33);
            queue.BufferCB(-1.0, piece.data(), long(piece.size()));
            input += piece.size();
        } else if (op < 0xC0) {
            clock.Advance(uint64_t(op - 0x80) * 50);
        } else {
            queue.FillSilence();
            AudioBlock block;
            while (queue.Pop(&block)) {
                if (block.length && block.data[0] == 0x33)
                    queued += block.length;
                queue.Pop(nullptr);
            }
        }
    }
    clock.Advance(100000);
    AudioBlock block;
    while (queue.Pop(&block)) {
        if (block.length && block.data[0] == 0x33)
            queued += block.length;
        queue.Pop(nullptr);
    }
    const AGCB::Counters c = queue.GetCounters();
    if (queued + c.bytesNotQueued + c.bytesDropped != input)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzG726(data, size);
    FuzzQueue(data, size);
    return 0;
}
