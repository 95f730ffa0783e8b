#include "sources/G72x.h"

#include "sources/G711.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace {

constexpr int16_t kPowers2[15]
    = {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000};

// The rate's tables: quantizer decision levels, reconstruction levels (log
// domain), scale factor multipliers (already times 32) and transition
// factors, indexed by code.
struct Rate {
    int codeBits;
    const int16_t* levels;
    int levelCount;
    const int16_t* reconstruct;
    const int32_t* w;
    const int16_t* f;
};

constexpr int16_t kLevels721[7] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int16_t kReconstruct721[16]
    = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
constexpr int32_t kW721[16] = {-12 * 32, 18 * 32, 41 * 32, 64 * 32, 112 * 32, 198 * 32, 355 * 32,
    1122 * 32, 1122 * 32, 355 * 32, 198 * 32, 112 * 32, 64 * 32, 41 * 32, 18 * 32, -12 * 32};
constexpr int16_t kF721[16]
    = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00, 0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

constexpr int16_t kLevels723_24[3] = {8, 218, 331};
constexpr int16_t kReconstruct723_24[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int32_t kW723_24[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int16_t kF723_24[8] = {0, 0x200, 0x400, 0xE00, 0xE00, 0x400, 0x200, 0};

constexpr int16_t kLevels723_40[15]
    = {-122, -16, 68, 139, 198, 250, 298, 339, 378, 413, 445, 475, 502, 528, 553};
constexpr int16_t kReconstruct723_40[32]
    = {-2048, -66, 28, 104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566, 566, 539,
        514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28, -66, -2048};
constexpr int32_t kW723_40[32] = {448, 448, 768, 1248, 1280, 1312, 1856, 3200, 4512, 5728, 7008,
    8960, 11456, 14080, 16928, 22272, 22272, 16928, 14080, 11456, 8960, 7008, 5728, 4512, 3200,
    1856, 1312, 1280, 1248, 768, 448, 448};
constexpr int16_t kF723_40[32]
    = {0, 0, 0, 0, 0, 0x200, 0x200, 0x200, 0x200, 0x200, 0x400, 0x600, 0x800, 0xA00, 0xC00, 0xC00,
        0xC00, 0xC00, 0xA00, 0x800, 0x600, 0x400, 0x200, 0x200, 0x200, 0x200, 0x200, 0, 0, 0, 0, 0};

constexpr Rate kRate721 {4, kLevels721, 7, kReconstruct721, kW721, kF721};
constexpr Rate kRate723_24 {3, kLevels723_24, 3, kReconstruct723_24, kW723_24, kF723_24};
constexpr Rate kRate723_40 {5, kLevels723_40, 15, kReconstruct723_40, kW723_40, kF723_40};

// The index of the first table entry above `value`; `size` when none is.
int Quan(int value, const int16_t* table, int size)
{
    int i = 0;
    while (i < size && value >= table[i])
        ++i;
    return i;
}

// A coefficient times a value in the floating format (FMULT).
int FloatMultiply(int an, int srn)
{
    const int16_t magnitude = int16_t(an > 0 ? an : ((-an) & 0x1FFF));
    const int16_t exponent = int16_t(Quan(magnitude, kPowers2, 15) - 6);
    const int16_t mantissa = int16_t(magnitude == 0 ? 32
            : exponent >= 0                         ? magnitude >> exponent
                                                    : magnitude << -exponent);
    const int16_t productExponent = int16_t(exponent + ((srn >> 6) & 0xF) - 13);
    const int16_t productMantissa = int16_t((mantissa * (srn & 077) + 0x30) >> 4);
    const int16_t product
        = int16_t(productExponent >= 0 ? (productMantissa << productExponent) & 0x7FFF
                                       : productMantissa >> -productExponent);
    return ((an ^ srn) < 0) ? -product : product;
}

int PredictorZero(const G72xState& s)
{
    int sezi = 0;
    for (int i = 0; i < 6; ++i)
        sezi += FloatMultiply(s.b[i] >> 2, s.dq[i]);
    return sezi;
}

int PredictorPole(const G72xState& s)
{
    return FloatMultiply(s.a[1] >> 2, s.sr[1]) + FloatMultiply(s.a[0] >> 2, s.sr[0]);
}

int StepSize(const G72xState& s)
{
    if (s.ap >= 256)
        return s.yu;
    int y = s.yl >> 6;
    const int dif = s.yu - y;
    const int al = s.ap >> 2;
    if (dif > 0)
        y += (dif * al) >> 6;
    else if (dif < 0)
        y += (dif * al + 0x3F) >> 6;
    return y;
}

// The code of difference `d` at step size `y`.
int Quantize(int d, int y, const int16_t* table, int size)
{
    const int16_t magnitude = int16_t(std::abs(d));
    const int16_t exponent = int16_t(Quan(magnitude >> 1, kPowers2, 15));
    const int16_t mantissa = int16_t(((magnitude << 7) >> exponent) & 0x7F);
    const int16_t dl = int16_t((exponent << 7) + mantissa);
    const int16_t dln = int16_t(dl - (y >> 2));
    const int i = Quan(dln, table, size);
    if (d < 0)
        return (size << 1) + 1 - i;
    if (i == 0)
        return (size << 1) + 1; // the ones' complement of 0
    return i;
}

// The quantized difference in sign-magnitude form (sign in bit 15).
int Reconstruct(bool negative, int dqln, int y)
{
    const int16_t dql = int16_t(dqln + (y >> 2));
    if (dql < 0)
        return negative ? -0x8000 : 0;
    const int16_t dex = int16_t((dql >> 7) & 15);
    const int16_t dqt = int16_t(128 + (dql & 127));
    const int16_t dq = int16_t((dqt << 7) >> (14 - dex));
    return negative ? dq - 0x8000 : dq;
}

// The floating format of a 16-bit magnitude with the given sign.
int16_t ToFloat(int magnitude, bool negative)
{
    const int exponent = Quan(magnitude, kPowers2, 15);
    const int value = (exponent << 6) + ((magnitude << 6) >> exponent);
    return int16_t(negative ? value - 0x400 : value);
}

void UpdatePoles(G72xState& s, int dqsez, int pk0, int16_t& a2p)
{
    const int pks1 = pk0 ^ s.pk[0];
    a2p = int16_t(s.a[1] - (s.a[1] >> 7));
    if (dqsez != 0) {
        const int fa1 = pks1 ? s.a[0] : -s.a[0];
        if (fa1 < -8191)
            a2p -= 0x100;
        else if (fa1 > 8191)
            a2p += 0xFF;
        else
            a2p += int16_t(fa1 >> 5);
        if (pk0 ^ s.pk[1]) {
            if (a2p <= -12160)
                a2p = -12288;
            else if (a2p >= 12416)
                a2p = 12288;
            else
                a2p -= 0x80;
        } else if (a2p <= -12416) {
            a2p = -12288;
        } else if (a2p >= 12160) {
            a2p = 12288;
        } else {
            a2p += 0x80;
        }
    }
    s.a[1] = a2p;
    s.a[0] -= int16_t(s.a[0] >> 8);
    if (dqsez != 0)
        s.a[0] += int16_t(pks1 == 0 ? 192 : -192);
    const int a1ul = 15360 - a2p;
    s.a[0] = int16_t(std::clamp(int(s.a[0]), -a1ul, a1ul));
}

void UpdateZeros(G72xState& s, int codeBits, int dq)
{
    for (int i = 0; i < 6; ++i) {
        s.b[i] -= int16_t(s.b[i] >> (codeBits == 5 ? 9 : 8));
        if (dq & 0x7FFF)
            s.b[i] += int16_t(((dq ^ s.dq[i]) >= 0) ? 128 : -128);
    }
}

// The state update after one code (UPDATE of the recommendations).
void Update(int codeBits, int y, int wi, int fi, int dq, int sr, int dqsez, G72xState& s)
{
    const int pk0 = dqsez < 0 ? 1 : 0;
    const int16_t magnitude = int16_t(dq & 0x7FFF);
    const int ylint = s.yl >> 15;
    const int ylfrac = (s.yl >> 10) & 0x1F;
    const int thr1 = (32 + ylfrac) << ylint;
    const int thr2 = ylint > 9 ? 31 << 10 : thr1;
    const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
    const bool transition = s.td != 0 && magnitude > dqthr;

    s.yu = int16_t(std::clamp(y + ((wi - y) >> 5), 544, 5120));
    s.yl += s.yu + ((-s.yl) >> 6);

    int16_t a2p = 0;
    if (transition) {
        std::fill(std::begin(s.a), std::end(s.a), int16_t(0));
        std::fill(std::begin(s.b), std::end(s.b), int16_t(0));
    } else {
        UpdatePoles(s, dqsez, pk0, a2p);
        UpdateZeros(s, codeBits, dq);
    }

    for (int i = 5; i > 0; --i)
        s.dq[i] = s.dq[i - 1];
    if (magnitude == 0)
        s.dq[0] = int16_t(dq >= 0 ? 0x20 : 0xFC20);
    else
        s.dq[0] = ToFloat(magnitude, dq < 0);

    s.sr[1] = s.sr[0];
    if (sr == 0)
        s.sr[0] = 0x20;
    else if (sr > 0)
        s.sr[0] = ToFloat(sr, false);
    else if (sr > -32768)
        s.sr[0] = ToFloat(-sr, true);
    else
        s.sr[0] = int16_t(0xFC20);

    s.pk[1] = s.pk[0];
    s.pk[0] = int16_t(pk0);
    s.td = int8_t(!transition && a2p < -11776);

    s.dms = int16_t(s.dms + ((fi - s.dms) >> 5));
    s.dml = int16_t(s.dml + (((fi << 2) - s.dml) >> 7));
    if (transition)
        s.ap = 256;
    else if (y < 1536 || s.td == 1 || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3))
        s.ap = int16_t(s.ap + ((0x200 - s.ap) >> 4));
    else
        s.ap = int16_t(s.ap + ((-s.ap) >> 4));
}

// The 14-bit linear value of an input sample, or false for an unknown coding.
bool Linearise(int sample, int coding, int& linear)
{
    switch (coding) {
    case kG72xALaw:
        linear = ALawToLinear(uint8_t(sample)) >> 2;
        return true;
    case kG72xMuLaw:
        linear = MuLawToLinear(uint8_t(sample)) >> 2;
        return true;
    case kG72xLinear:
        linear = sample >> 2;
        return true;
    default:
        return false;
    }
}

int Encode(const Rate& rate, int sample, int inputCoding, G72xState& s)
{
    int sl = 0;
    if (!Linearise(sample, inputCoding, sl))
        return -1;
    const int sezi = PredictorZero(s);
    const int16_t sez = int16_t(sezi >> 1);
    const int16_t se = int16_t((sezi + PredictorPole(s)) >> 1);
    const int16_t d = int16_t(sl - se);
    const int y = StepSize(s);
    const int code = Quantize(d, y, rate.levels, rate.levelCount);
    const int sign = 1 << (rate.codeBits - 1);
    const int dq = Reconstruct(code & sign, rate.reconstruct[code], y);
    const int16_t sr = int16_t(dq < 0 ? se - (dq & 0x3FFF) : se + dq);
    const int16_t dqsez = int16_t(sr + sez - se);
    Update(rate.codeBits, y, rate.w[code], rate.f[code], dq, sr, dqsez, s);
    return code;
}

// Moves A-law code `sp` one step so that re-encoding gives code `i` again.
int TandemALaw(int sr, int se, int y, int i, int sign, const Rate& rate)
{
    if (sr <= -32768)
        sr = -1;
    const uint8_t sp = LinearToALaw((sr >> 1) << 3);
    const int16_t dx = int16_t((ALawToLinear(sp) >> 2) - se);
    const int id = Quantize(dx, y, rate.levels, rate.levelCount);
    if (id == i)
        return sp;
    const int im = i ^ sign;
    const int imx = id ^ sign;
    if (imx > im) { // next lower value
        if (sp & 0x80)
            return sp == 0xD5 ? 0x55 : ((sp ^ 0x55) - 1) ^ 0x55;
        return sp == 0x2A ? 0x2A : ((sp ^ 0x55) + 1) ^ 0x55;
    }
    if (sp & 0x80)
        return sp == 0xAA ? 0xAA : ((sp ^ 0x55) + 1) ^ 0x55;
    return sp == 0x55 ? 0xD5 : ((sp ^ 0x55) - 1) ^ 0x55;
}

int TandemMuLaw(int sr, int se, int y, int i, int sign, const Rate& rate)
{
    if (sr <= -32768)
        sr = 0;
    const uint8_t sp = LinearToMuLaw(sr << 2);
    const int16_t dx = int16_t((MuLawToLinear(sp) >> 2) - se);
    const int id = Quantize(dx, y, rate.levels, rate.levelCount);
    if (id == i)
        return sp;
    const int im = i ^ sign;
    const int imx = id ^ sign;
    if (imx > im) {
        if (sp & 0x80)
            return sp == 0xFF ? 0x7E : sp + 1;
        return sp == 0 ? 0 : sp - 1;
    }
    if (sp & 0x80)
        return sp == 0x80 ? 0x80 : sp - 1;
    return sp == 0x7F ? 0xFE : sp + 1;
}

// One decoding step: the reconstructed signal (14 bits), with the estimate
// and step size the tandem adjustment needs.
struct Decoded {
    int sr;
    int se;
    int y;
};

Decoded DecodeStep(const Rate& rate, int code, G72xState& s)
{
    const int sezi = PredictorZero(s);
    const int16_t sez = int16_t(sezi >> 1);
    const int16_t se = int16_t((sezi + PredictorPole(s)) >> 1);
    const int y = StepSize(s);
    const int sign = 1 << (rate.codeBits - 1);
    const int dq = Reconstruct(code & sign, rate.reconstruct[code], y);
    const int16_t sr = int16_t(dq < 0 ? se - (dq & 0x3FFF) : se + dq);
    const int16_t dqsez = int16_t(sr - se + sez);
    Update(rate.codeBits, y, rate.w[code], rate.f[code], dq, sr, dqsez, s);
    return {sr, se, y};
}

int Decode(const Rate& rate, int code, int outputCoding, G72xState& s)
{
    if (outputCoding != kG72xMuLaw && outputCoding != kG72xALaw && outputCoding != kG72xLinear)
        return -1;
    code &= (1 << rate.codeBits) - 1;
    const Decoded d = DecodeStep(rate, code, s);
    const int sign = 1 << (rate.codeBits - 1);
    if (outputCoding == kG72xMuLaw)
        return TandemMuLaw(d.sr, d.se, d.y, code, sign, rate);
    if (outputCoding == kG72xALaw)
        return TandemALaw(d.sr, d.se, d.y, code, sign, rate);
    return std::clamp(d.sr << 2, -32768, 32767);
}

} // namespace

void G72xInitState(G72xState& state)
{
    state = G72xState {};
    state.initialised = 1;
    state.yl = 34816;
    state.yu = 544;
    for (auto& sr : state.sr)
        sr = 32;
    for (auto& dq : state.dq)
        dq = 32;
}

int16_t G721Decoder(G72xState& state, int code)
{
    return int16_t(Decode(kRate721, code, kG72xLinear, state));
}

int G721Encoder(int sample, int inputCoding, G72xState& state)
{
    return Encode(kRate721, sample, inputCoding, state);
}

int G723_24Encoder(int sample, int inputCoding, G72xState& state)
{
    return Encode(kRate723_24, sample, inputCoding, state);
}

int G723_40Encoder(int sample, int inputCoding, G72xState& state)
{
    return Encode(kRate723_40, sample, inputCoding, state);
}

int G723_24Decoder(int code, int outputCoding, G72xState& state)
{
    return Decode(kRate723_24, code, outputCoding, state);
}

int G723_40Decoder(int code, int outputCoding, G72xState& state)
{
    return Decode(kRate723_40, code, outputCoding, state);
}
