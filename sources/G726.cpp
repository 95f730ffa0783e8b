#include "sources/G726.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <iterator>

namespace {

// The decoder's tables of one rate, each indexed by code: inverse quantizer
// outputs in the log domain (INT16_MIN: a zero difference), scale factor
// multipliers W and transition factors F.
struct G726Tables {
    const int16_t* reconstruct;
    const int16_t* w;
    const uint8_t* f;
};

constexpr int16_t kReconstruct16[] = {116, 365, 365, 116};
constexpr int16_t kW16[] = {-22, 439, 439, -22};
constexpr uint8_t kF16[] = {0, 7, 7, 0};

constexpr int16_t kReconstruct24[] = {INT16_MIN, 135, 273, 373, 373, 273, 135, INT16_MIN};
constexpr int16_t kW24[] = {-4, 30, 137, 582, 582, 137, 30, -4};
constexpr uint8_t kF24[] = {0, 1, 2, 7, 7, 2, 1, 0};

constexpr int16_t kReconstruct32[]
    = {INT16_MIN, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, INT16_MIN};
constexpr int16_t kW32[]
    = {-12, 18, 41, 64, 112, 198, 355, 1122, 1122, 355, 198, 112, 64, 41, 18, -12};
constexpr uint8_t kF32[] = {0, 0, 0, 1, 1, 1, 3, 7, 7, 3, 1, 1, 1, 0, 0, 0};

constexpr int16_t kReconstruct40[]
    = {INT16_MIN, -66, 28, 104, 169, 224, 274, 318, 358, 395, 429, 459, 488, 514, 539, 566, 566,
        539, 514, 488, 459, 429, 395, 358, 318, 274, 224, 169, 104, 28, -66, INT16_MIN};
constexpr int16_t kW40[] = {14, 14, 24, 39, 40, 41, 58, 100, 141, 179, 219, 280, 358, 440, 529, 696,
    696, 529, 440, 358, 280, 219, 179, 141, 100, 58, 41, 40, 39, 24, 14, 14};
constexpr uint8_t kF40[] = {
    0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 6, 6, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

constexpr G726Tables kTables[4] = {
    {kReconstruct16, kW16, kF16},
    {kReconstruct24, kW24, kF24},
    {kReconstruct32, kW32, kF32},
    {kReconstruct40, kW40, kF40},
};

// floor(log2(v)) + 1 of the low 16 bits of v; 0 for 0.
int BitWidth16(unsigned v)
{
    return int(std::bit_width(v & 0xFFFFu));
}

G726Float ToFloat(int value)
{
    G726Float f;
    f.sign = value < 0;
    const unsigned magnitude = unsigned(value < 0 ? -value : value);
    f.exponent = uint8_t(BitWidth16(magnitude));
    f.mantissa = uint8_t(magnitude ? (magnitude << 6) >> f.exponent : 1 << 5);
    return f;
}

// The product of two floating values, as a 16-bit integer. The mantissa
// product is scaled by 2^(exponents - 19), exactly when growing, rounded
// down when shrinking.
int16_t Multiply(const G726Float& x, const G726Float& y)
{
    const int exponent = x.exponent + y.exponent;
    const int64_t product = ((x.mantissa * y.mantissa) + 0x30) >> 4;
    const int scaled = int((product << exponent) >> 19);
    return int16_t((x.sign ^ y.sign) ? -scaled : scaled);
}

int SignOf(int value)
{
    return value < 0 ? -1 : 1;
}

// Inverse adaptive quantizer: the magnitude of the quantized difference.
int16_t InverseQuantize(const G726State& s, const G726Tables& t, int code)
{
    const int dql = t.reconstruct[code] + (s.y >> 2);
    const int exponent = (dql >> 7) & 0xF;
    const int mantissa = (1 << 7) + (dql & 0x7F);
    return int16_t(dql < 0 ? 0 : (mantissa << exponent) >> 7);
}

void UpdatePredictor(G726State& s, int dq, int pk0, bool transition)
{
    if (transition) {
        std::fill(std::begin(s.a), std::end(s.a), 0);
        std::fill(std::begin(s.b), std::end(s.b), 0);
        return;
    }
    // The limit really is +255, not +256.
    const int fa1 = std::clamp((-s.a[0] * s.pk[0] * pk0) >> 5, -256, 255);
    s.a[1] += 128 * pk0 * s.pk[1] + fa1 - (s.a[1] >> 7);
    s.a[1] = std::clamp(s.a[1], -12288, 12288);
    s.a[0] += 64 * 3 * pk0 * s.pk[0] - (s.a[0] >> 8);
    s.a[0] = std::clamp(s.a[0], -(15360 - s.a[1]), 15360 - s.a[1]);
    const int dqSign = dq ? SignOf(dq) : 0;
    for (int i = 0; i < 6; ++i)
        s.b[i] += 128 * dqSign * SignOf(-s.dq[i].sign) - (s.b[i] >> 8);
}

void UpdateScale(G726State& s, const G726Tables& t, int code, bool transition)
{
    s.dms += (t.f[code] << 4) + ((-s.dms) >> 5);
    s.dml += (t.f[code] << 4) + ((-s.dml) >> 7);
    if (transition) {
        s.ap = 256;
    } else {
        s.ap += (-s.ap) >> 4;
        if (s.y <= 1535 || s.td || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3))
            s.ap += 0x20;
    }
    s.yu = std::clamp(s.y + t.w[code] + ((-s.y) >> 5), 544, 5120);
    s.yl += s.yu + ((-s.yl) >> 6);
    const int al = s.ap >= 256 ? 1 << 6 : s.ap >> 2;
    s.y = (s.yl + (s.yu - (s.yl >> 6)) * al) >> 6;
}

void Estimate(G726State& s)
{
    int se = 0;
    for (int i = 0; i < 6; ++i)
        se += Multiply(ToFloat(s.b[i] >> 2), s.dq[i]);
    s.sez = se >> 1;
    for (int i = 0; i < 2; ++i)
        se += Multiply(ToFloat(s.a[i] >> 2), s.sr[i]);
    s.se = se >> 1;
}

// One decoding step; `code` holds codeSize bits.
[[gnu::always_inline]] inline int16_t Step(G726State& s, const G726Tables& t, int code)
{
    const int negative = code >> (s.codeSize - 1);
    int dq = InverseQuantize(s, t, code);

    // Transition detection: a large difference while a tone is seen.
    const int ylint = s.yl >> 15;
    const int ylfrac = (s.yl >> 10) & 0x1F;
    const int thr2 = ylint > 9 ? 0x1F << 10 : (0x20 + ylfrac) << ylint;
    const bool transition = s.td == 1 && dq > ((3 * thr2) >> 2);

    if (negative)
        dq = -dq;
    const int reconstructed = int16_t(s.se + dq);
    const int partial = s.sez + dq;
    const int pk0 = partial ? SignOf(partial) : 0;
    UpdatePredictor(s, dq, pk0, transition);

    s.pk[1] = s.pk[0];
    s.pk[0] = pk0 ? pk0 : 1;
    s.sr[1] = s.sr[0];
    s.sr[0] = ToFloat(reconstructed);
    for (int i = 5; i > 0; --i)
        s.dq[i] = s.dq[i - 1];
    s.dq[0] = ToFloat(dq);
    // The sign is the code's, also for a zero difference.
    s.dq[0].sign = uint8_t(negative);
    s.td = s.a[1] < -11776;

    UpdateScale(s, t, code, transition);
    Estimate(s);
    return int16_t(std::clamp(reconstructed * 4, -32768, 32767));
}

} // namespace

int G726InitForRate(int bitRate, G726State& state)
{
    const int codeSize = (bitRate + 4000) / 8000;
    if (codeSize < 2 || codeSize > 5)
        return -1;
    state = G726State {};
    state.codeSize = uint8_t(codeSize);
    for (int i = 0; i < 2; ++i) {
        state.sr[i].mantissa = 1 << 5;
        state.pk[i] = 1;
    }
    for (auto& dq : state.dq)
        dq.mantissa = 1 << 5;
    state.yu = 544;
    state.yl = 34816;
    state.y = 544;
    return 0;
}

int16_t G726Decode(G726State& s, int code)
{
    return Step(s, kTables[s.codeSize - 2], code & ((1 << s.codeSize) - 1));
}

size_t G726DecodeBuffer(G726State& state, const uint8_t* input, size_t length, int16_t* output,
    size_t outputBytes, size_t* consumed)
{
    size_t read = 0;
    size_t written = 0;
    if (G726Active(state)) {
        const int codeSize = state.codeSize;
        const G726Tables& tables = kTables[codeSize - 2];
        const size_t room = outputBytes / 2;
        unsigned bits = state.leftoverBits;
        int count = state.leftoverCount;
        while (written < room) {
            if (count < codeSize) {
                if (read == length)
                    break;
                bits = (bits << 8) | input[read++];
                count += 8;
            }
            count -= codeSize;
            output[written++] = Step(state, tables, int(bits >> count));
            bits &= (1u << count) - 1;
        }
        state.leftoverBits = uint8_t(bits);
        state.leftoverCount = uint8_t(count);
    }
    if (consumed)
        *consumed = read;
    return written * 2;
}
