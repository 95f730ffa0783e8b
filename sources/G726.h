#pragma once
// ITU-T G.726 ADPCM decoding at 16, 24, 32 and 40 kbit/s (2 to 5 bits per
// code) over a packed bit stream, codes most significant bit first. Plain
// functions over a caller-owned state: nothing is allocated and nothing
// global is kept, so each stream owns one G726State.

#include <cstddef>
#include <cstdint>

// A value of the predictor's 11-bit floating format: sign, 4-bit exponent,
// 6-bit mantissa.
struct G726Float {
    uint8_t sign = 0;
    uint8_t exponent = 0;
    uint8_t mantissa = 0;
};

// The decoder of one stream. All zero (as value-initialised) means "no G.726
// decoding"; G726InitForRate makes it active.
struct G726State {
    // Bits per code, 2 to 5; 0 while inactive. It selects the table set.
    uint8_t codeSize = 0;
    // Bits of the last input byte not yet decoded (the low `leftoverCount`
    // bits of `leftoverBits`), the start of the next code.
    uint8_t leftoverCount = 0;
    uint8_t leftoverBits = 0;
    // Pole section: delayed reconstructed signals and partial-signal signs.
    G726Float sr[2];
    int32_t a[2] = {};
    int32_t pk[2] = {};
    // Zero section: delayed quantized differences.
    G726Float dq[6];
    int32_t b[6] = {};
    // Scale factors and adaptation speed control.
    int32_t yu = 0;
    int32_t yl = 0;
    int32_t y = 0;
    int32_t dms = 0;
    int32_t dml = 0;
    int32_t ap = 0;
    int32_t td = 0;
    // Signal and partial signal estimates for the next code.
    int32_t se = 0;
    int32_t sez = 0;
};
static_assert(sizeof(G726State) <= 128);

// Whether `state` was set up by G726InitForRate.
inline bool G726Active(const G726State& state)
{
    return state.codeSize != 0;
}

// Sets `state` up for `bitRate` bits per second of 8 kHz audio: code size
// (bitRate + 4000) / 8000. Returns 0, or -1 (state untouched) when that is
// not 2 to 5.
int G726InitForRate(int bitRate, G726State& state);

// One decoding step: the code's sample, saturated to -32768..32767.
int16_t G726Decode(G726State& state, int code);

// Decodes the codes in `length` input bytes (after the bits left over from
// the previous call) into `output`, `outputBytes` bytes of room. Only whole
// codes that fit are decoded; bits of a read byte not yet decoded stay in
// the state. `consumed` (optional) gets the input bytes read: all of them
// unless the output filled up first. Returns the output bytes written (2 per
// code). An inactive state decodes nothing.
size_t G726DecodeBuffer(G726State& state, const uint8_t* input, size_t length, int16_t* output,
    size_t outputBytes, size_t* consumed = nullptr);
