#pragma once
// The ITU-T G.721 (32 kbit/s) and G.723 (24 and 40 kbit/s) ADPCM coders of
// the recommendations' reference structure: one G72xState per stream, one
// sample or code per call. Encoders take mu-law, A-law or 16-bit linear
// samples; decoders give them back, the law outputs tandem-adjusted so that
// a law stream passes a coder pair unchanged where the recommendations ask
// it. Plain functions, no allocation, no global state.

#include <cstdint>

// Sample codings of the encoders' input and the decoders' output.
enum G72xCoding : int {
    kG72xMuLaw = 1,
    kG72xALaw = 2,
    kG72xLinear = 3,
};

struct G72xState {
    int32_t initialised = 0; // 1 after G72xInitState
    int32_t yl = 0; // slow quantizer scale factor
    int16_t yu = 0; // fast quantizer scale factor
    int16_t dms = 0; // short-term average magnitude of F
    int16_t dml = 0; // long-term average magnitude of F
    int16_t ap = 0; // speed control
    int16_t a[2] = {}; // pole coefficients
    int16_t b[6] = {}; // zero coefficients
    int16_t pk[2] = {}; // signs of the last two partial reconstructions
    // The last six quantized differences and two reconstructed signals in
    // the floating format (4-bit exponent, 6-bit mantissa, sign).
    int16_t dq[6] = {};
    int16_t sr[2] = {};
    int8_t td = 0; // tone detected
};

void G72xInitState(G72xState& state);

// G.721: a 4-bit code to a 16-bit linear sample.
int16_t G721Decoder(G72xState& state, int code);
// G.721 and G.723 encoders: a sample in `inputCoding` to its code, or -1
// for an unknown coding.
int G721Encoder(int sample, int inputCoding, G72xState& state);
int G723_24Encoder(int sample, int inputCoding, G72xState& state);
int G723_40Encoder(int sample, int inputCoding, G72xState& state);
// G.723 decoders: a 3- or 5-bit code to a sample in `outputCoding`, or -1
// for an unknown coding.
int G723_24Decoder(int code, int outputCoding, G72xState& state);
int G723_40Decoder(int code, int outputCoding, G72xState& state);
