// Decodes a packed G.726 stream from standard input to 16-bit little-endian
// PCM on standard output, one code at a time through ReadPackedCode:
//   zk_g726_decode_stdin <bits per code>
// A test tool; the program does not contain it.

#include "sources/G726.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The bit buffer: bits read but not yet taken, and their count.
unsigned g_bits = 0;
int g_bitCount = 0;

// The next code of `bits` bits, most significant bit first. False at the end
// of the input.
bool ReadPackedCode(int bits, int& code)
{
    while (g_bitCount < bits) {
        const int byte = std::getchar();
        if (byte == EOF)
            return false;
        g_bits = (g_bits << 8) | unsigned(byte);
        g_bitCount += 8;
    }
    g_bitCount -= bits;
    code = int(g_bits >> g_bitCount) & ((1 << bits) - 1);
    g_bits &= (1u << g_bitCount) - 1;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const int bits = argc > 1 ? std::atoi(argv[1]) : 0;
    G726State state;
    if (G726InitForRate(bits * 8000, state) != 0) {
        std::fprintf(stderr, "usage: %s <bits per code, 2 to 5>\n", argv[0]);
        return 2;
    }
    int code = 0;
    while (ReadPackedCode(bits, code)) {
        const int16_t sample = G726Decode(state, code);
        std::putchar(sample & 0xFF);
        std::putchar((sample >> 8) & 0xFF);
    }
    return 0;
}
