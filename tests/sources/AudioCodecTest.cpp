// The G.711 conversions, the G.726 decoder and the G.721/G.723 coders against
// ffmpeg's encoders and decoders (and python's audioop for linear to law).
#include "AudioCodecTestSupport.h"

#include "sources/G711.h"
#include "sources/G726.h"
#include "sources/G72x.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

using namespace zk::test;

namespace {

QByteArray AllCodes()
{
    QByteArray codes;
    for (int i = 0; i < 256; ++i)
        codes.append(char(i));
    return codes;
}

// audioop's lin2alaw / lin2ulaw of every 16-bit value, in order.
QByteArray AudioopCodes(const char* function)
{
    QProcess p;
    p.start(QStringLiteral("python3"),
        {QStringLiteral("-W"), QStringLiteral("ignore"), QStringLiteral("-c"),
            QStringLiteral("import audioop, sys\n"
                           "pcm = b''.join(v.to_bytes(2, 'little', signed=True)"
                           " for v in range(-32768, 32768))\n"
                           "sys.stdout.buffer.write(audioop.%1(pcm, 2))\n")
                .arg(QLatin1String(function))});
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// Codes ranked by the value they decode to (codes of one value share a rank).
std::array<int, 256> RankByValue(int (*toLinear)(uint8_t))
{
    std::map<int, int> ranks;
    for (int c = 0; c < 256; ++c)
        ranks[toLinear(uint8_t(c))] = 0;
    int next = 0;
    for (auto& [value, rank] : ranks)
        rank = next++;
    std::array<int, 256> out {};
    for (int c = 0; c < 256; ++c)
        out[size_t(c)] = ranks[toLinear(uint8_t(c))];
    return out;
}

struct Law {
    const char* name;
    const char* ffmpegFormat;
    const char* audioop;
    int16_t (*expand)(uint8_t);
    int (*toLinear)(uint8_t);
    uint8_t (*fromLinear)(int);
};

const Law kLaws[] = {
    {"A-law", "alaw", "lin2alaw", ExpandALaw, ALawToLinear, LinearToALaw},
    {"mu-law", "mulaw", "lin2ulaw", ExpandMuLaw, MuLawToLinear, LinearToMuLaw},
};

std::vector<int16_t> FfmpegG726Decode(const QByteArray& codes, int codeSize)
{
    return ToSamples(RunFfmpeg(codes,
        {"-f", "g726", "-code_size", QString::number(codeSize), "-sample_rate", "8000", "-i", "IN",
            "-f", "s16le"}));
}

std::vector<int16_t> OurG726Decode(const QByteArray& codes, int codeSize)
{
    G726State state;
    EXPECT_EQ(G726InitForRate(codeSize * 8000, state), 0);
    std::vector<int16_t> out(size_t(codes.size()) * 8 / size_t(codeSize) + 8);
    const size_t bytes = G726DecodeBuffer(state, reinterpret_cast<const uint8_t*>(codes.data()),
        size_t(codes.size()), out.data(), out.size() * 2);
    out.resize(bytes / 2);
    return out;
}

} // namespace

TEST(G711Test, ExpansionOfEveryCodeEqualsFfmpeg)
{
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        const std::vector<int16_t> reference = ToSamples(RunFfmpeg(AllCodes(),
            {"-f", law.ffmpegFormat, "-ar", "8000", "-ac", "1", "-i", "IN", "-f", "s16le"}));
        ASSERT_EQ(reference.size(), 256u);
        for (int c = 0; c < 256; ++c) {
            EXPECT_EQ(law.expand(uint8_t(c)), reference[size_t(c)]) << "code " << c;
            EXPECT_EQ(law.toLinear(uint8_t(c)), reference[size_t(c)]) << "code " << c;
        }
    }
    // The recommendations' own corner values.
    EXPECT_EQ(ExpandMuLaw(0xFF), 0);
    EXPECT_EQ(ExpandMuLaw(0x00), -32124);
    EXPECT_EQ(ExpandALaw(0xD5), 8);
    EXPECT_EQ(ExpandALaw(0x55), -8);
    // The buffer forms give the byte forms' values.
    const QByteArray codes = AllCodes();
    int16_t pcm[256];
    ExpandMuLaw(reinterpret_cast<const uint8_t*>(codes.data()), 256, pcm);
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(pcm[c], ExpandMuLaw(uint8_t(c)));
}

TEST(G711Test, LinearToLawIsMonotonicRoundTripsAndAgreesWithAudioop)
{
    for (const Law& law : kLaws) {
        SCOPED_TRACE(law.name);
        const QByteArray oracle = AudioopCodes(law.audioop);
        ASSERT_EQ(oracle.size(), 65536);
        const std::array<int, 256> rank = RankByValue(law.toLinear);
        int previous = -1;
        int worst = 0;
        for (int v = -32768; v < 32768; ++v) {
            const uint8_t code = law.fromLinear(v);
            const int r = rank[code];
            ASSERT_GE(r, previous) << "not monotonic at " << v;
            previous = r;
            const auto theirs = uint8_t(oracle[v + 32768]);
            worst = std::max(worst, std::abs(r - rank[theirs]));
        }
        EXPECT_LE(worst, 1);
        for (int c = 0; c < 256; ++c) {
            const int value = law.toLinear(uint8_t(c));
            EXPECT_EQ(law.toLinear(law.fromLinear(value)), value) << "code " << c;
        }
    }
    // Transcoding: the nearest value of the other law at or below the
    // magnitude, so within one step of that law.
    for (int c = 0; c < 256; ++c) {
        const int a = ALawToLinear(uint8_t(c));
        const int u = MuLawToLinear(uint8_t(c));
        EXPECT_LE(std::abs(MuLawToLinear(ALawToMuLaw(uint8_t(c))) - a), std::abs(a) / 16 + 8);
        EXPECT_LE(std::abs(ALawToLinear(MuLawToALaw(uint8_t(c))) - u), std::abs(u) / 16 + 16);
    }
    EXPECT_EQ(ALawToMuLaw(0xD5), 0xFE); // +8 is a mu-law value
    EXPECT_EQ(MuLawToALaw(0xFE), 0xD5);
}

class G726RateTest : public testing::TestWithParam<int> { };

TEST_P(G726RateTest, DecodesFfmpegStreamsBitExactInAnyPieces)
{
    const int codeSize = GetParam();
    const QByteArray pcm = ToBytes(SweepWithNoise(2.0));
    const QByteArray codes = RunFfmpeg(pcm,
        {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", "IN", "-c:a", "g726", "-b:a",
            QStringLiteral("%1k").arg(codeSize * 8), "-f", "g726"});
    ASSERT_GE(codes.size(), 2 * 8000 * codeSize / 8 - 8);
    const std::vector<int16_t> reference = FfmpegG726Decode(codes, codeSize);
    ASSERT_GE(reference.size(), 15900u);

    const std::vector<int16_t> whole = OurG726Decode(codes, codeSize);
    EXPECT_EQ(whole, reference);

    // The same stream in pieces of 1 to 7 bytes.
    G726State state;
    ASSERT_EQ(G726InitForRate(codeSize * 8000, state), 0);
    std::mt19937 random {uint32_t(codeSize)};
    std::vector<int16_t> pieces;
    int16_t out[64];
    for (qsizetype at = 0; at < codes.size();) {
        const qsizetype n = std::min<qsizetype>(codes.size() - at, 1 + random() % 7);
        size_t consumed = 0;
        const size_t bytes
            = G726DecodeBuffer(state, reinterpret_cast<const uint8_t*>(codes.data() + at),
                size_t(n), out, sizeof out, &consumed);
        EXPECT_EQ(consumed, size_t(n));
        pieces.insert(pieces.end(), out, out + bytes / 2);
        at += n;
    }
    EXPECT_EQ(pieces, reference);
}

TEST_P(G726RateTest, RandomCodesSaturateWhereFfmpegWraps)
{
    const int codeSize = GetParam();
    std::mt19937 random {uint32_t(100 + codeSize)};
    QByteArray codes;
    for (int i = 0; i < 8000; ++i)
        codes.append(char(random()));
    const std::vector<int16_t> reference = FfmpegG726Decode(codes, codeSize);
    const std::vector<int16_t> ours = OurG726Decode(codes, codeSize);
    ASSERT_EQ(ours.size(), reference.size());
    int differences = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] == reference[i])
            continue;
        ++differences;
        // ffmpeg limits to +-65535 and keeps 16 bits: an overloaded sample
        // turns up with the wrong sign or size; ours holds the limit.
        ASSERT_TRUE(ours[i] == 32767 || ours[i] == -32768) << "sample " << i;
        ASSERT_TRUE(ours[i] == 32767 ? reference[i] < 32767 : reference[i] > -32768);
    }
    // Random codes do overload the predictor at every rate.
    EXPECT_GT(differences, 0);
}

TEST_P(G726RateTest, PackedCodeToolDecodesStandardInputAsFfmpeg)
{
    const int codeSize = GetParam();
    const QByteArray codes = RunFfmpeg(ToBytes(Sine(1004, 0.5, 8000)),
        {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", "IN", "-c:a", "g726", "-b:a",
            QStringLiteral("%1k").arg(codeSize * 8), "-f", "g726"});
    QProcess tool;
    tool.start(BuildPath(QStringLiteral("tests/sources/zk_g726_decode_stdin")),
        {QString::number(codeSize)});
    ASSERT_TRUE(tool.waitForStarted());
    tool.write(codes);
    tool.closeWriteChannel();
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(ToSamples(tool.readAllStandardOutput()), FfmpegG726Decode(codes, codeSize));
}

INSTANTIATE_TEST_SUITE_P(
    Rates, G726RateTest, testing::Values(2, 3, 4, 5), [](const testing::TestParamInfo<int>& info) {
        return QStringLiteral("Kbits%1").arg(info.param * 8).toStdString();
    });

TEST(G726Test, RateSelectsCodeSizeAndRefusalLeavesTheState)
{
    const struct {
        int rate;
        int result;
        int codeSize;
    } cases[] = {
        {8000, -1, 0},
        {16000, 0, 2},
        {24000, 0, 3},
        {32000, 0, 4},
        {40000, 0, 5},
        {48000, -1, 0},
        {11999, -1, 0},
        {12000, 0, 2},
        {0, -1, 0},
        {-16000, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        G726State state;
        std::memset(static_cast<void*>(&state), 0xA5, sizeof state);
        G726State before;
        std::memcpy(static_cast<void*>(&before), &state, sizeof state);
        EXPECT_EQ(G726InitForRate(c.rate, state), c.result);
        if (c.result < 0) {
            EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
        } else {
            EXPECT_EQ(state.codeSize, c.codeSize);
            EXPECT_EQ(state.yu, 544);
            EXPECT_EQ(state.yl, 34816);
            EXPECT_EQ(state.leftoverCount, 0);
        }
    }
    // An inactive state decodes nothing and reads nothing.
    G726State none;
    const uint8_t in[4] = {1, 2, 3, 4};
    int16_t out[16];
    size_t consumed = 99;
    EXPECT_EQ(G726DecodeBuffer(none, in, 4, out, sizeof out, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
}

TEST(G726Test, LeftoverBitsCarryIntoTheNextCall)
{
    G726State state;
    ASSERT_EQ(G726InitForRate(40000, state), 0);
    const uint8_t first[3] = {0x12, 0x34, 0x56};
    int16_t out[8];
    // 24 bits: four codes, 4 bits kept.
    EXPECT_EQ(G726DecodeBuffer(state, first, 3, out, sizeof out), 8u);
    EXPECT_EQ(state.leftoverCount, 4);
    EXPECT_EQ(state.leftoverBits, 0x6);
    // Nothing in: nothing out, the bits stay.
    EXPECT_EQ(G726DecodeBuffer(state, first, 0, out, sizeof out), 0u);
    EXPECT_EQ(state.leftoverCount, 4);
    // 4 + 8 bits: two codes, 2 bits kept.
    const uint8_t second[1] = {0x78};
    EXPECT_EQ(G726DecodeBuffer(state, second, 1, out, sizeof out), 4u);
    EXPECT_EQ(state.leftoverCount, 2);

    // The same codes in one call decode to the same samples.
    G726State once;
    ASSERT_EQ(G726InitForRate(40000, once), 0);
    const uint8_t all[4] = {0x12, 0x34, 0x56, 0x78};
    int16_t whole[8];
    EXPECT_EQ(G726DecodeBuffer(once, all, 4, whole, sizeof whole), 12u);
    EXPECT_EQ(std::memcmp(&whole[4], out, 4), 0);
}

TEST(G726Test, OutputRoomBoundsTheDecoding)
{
    // 1 MB of 2-bit codes (4 million samples) into 64 KiB: 32,768 samples,
    // 8,192 bytes read. ASan guards the end of the output.
    std::vector<uint8_t> payload(1 << 20);
    std::mt19937 random(7);
    for (auto& b : payload)
        b = uint8_t(random());
    std::vector<int16_t> out(32768);
    G726State state;
    ASSERT_EQ(G726InitForRate(16000, state), 0);
    size_t consumed = 0;
    EXPECT_EQ(G726DecodeBuffer(state, payload.data(), payload.size(), out.data(), 65536, &consumed),
        65536u);
    EXPECT_EQ(consumed, 8192u);
    // An odd room decodes only whole samples; room for none reads nothing.
    EXPECT_EQ(
        G726DecodeBuffer(state, payload.data(), payload.size(), out.data(), 3, &consumed), 2u);
    EXPECT_EQ(
        G726DecodeBuffer(state, payload.data(), payload.size(), out.data(), 1, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);
}

// ffmpeg's G.721 decode of codes its own encoder made from `pcm`, the codes
// (g726le packs the first nibble in the low bits) and our decode of them.
struct G721Decodes {
    std::vector<int16_t> ffmpeg;
    std::vector<int16_t> ours;
};

G721Decodes DecodeFfmpegG721Codes(const std::vector<int16_t>& pcm)
{
    const QByteArray codes = RunFfmpeg(ToBytes(pcm),
        {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", "IN", "-c:a", "g726le", "-b:a", "32k",
            "-f", "g726le"});
    EXPECT_GE(size_t(codes.size()) * 2, pcm.size() - 16);
    G721Decodes d;
    d.ffmpeg = ToSamples(RunFfmpeg(codes,
        {"-f", "g726le", "-code_size", "4", "-sample_rate", "8000", "-i", "IN", "-f", "s16le"}));
    G72xState state;
    G72xInitState(state);
    EXPECT_EQ(state.initialised, 1);
    for (char byte : codes) {
        d.ours.push_back(G721Decoder(state, uint8_t(byte) & 0x0F));
        d.ours.push_back(G721Decoder(state, uint8_t(byte) >> 4));
    }
    EXPECT_EQ(d.ours.size(), d.ffmpeg.size());
    return d;
}

TEST(G72xTest, G721DecoderFollowsFfmpegOnItsCodes)
{
    // The two decoders differ in one step, the mix of the fast and slow scale
    // factors into the step size y (speed control al = ap / 4 below 256):
    //   the recommendation:  y = (yl >> 6) + sign(dif) * ((|dif| * al) >> 6),
    //                        dif = yu - (yl >> 6)
    //   ffmpeg:              y = (yl + dif * al) >> 6
    // ffmpeg keeps yl's six fraction bits and rounds a negative product down,
    // so its y is at times one unit above ours. G721Decoder follows the
    // recommendation; with ffmpeg's mix in its place it gives ffmpeg's samples
    // exactly, on both signals below. ffmpeg's encoder runs ffmpeg's mix too,
    // so only ffmpeg's decoder tracks its step size exactly.
    //
    // On a steady tone y settles and a differing step is rare: all but a few
    // of the 16,000 samples are equal (7 with ffmpeg 5.1), far above 30 dB.
    // A wrong table entry or update changes thousands of them.
    const G721Decodes tone = DecodeFfmpegG721Codes(Sine(1004, 2.0, 12000));
    EXPECT_GE(SnrDb(tone.ffmpeg, tone.ours, 0), 30.0);
    size_t differing = 0;
    for (size_t i = 0; i < std::min(tone.ours.size(), tone.ffmpeg.size()); ++i)
        differing += tone.ours[i] != tone.ffmpeg[i];
    EXPECT_LE(differing, tone.ours.size() / 1000);
    // On the sweep plus noise y moves all the time; each differing step
    // changes one reconstructed difference, which the pole predictor carries
    // into the following samples, so the outputs part to about 24 dB and 30
    // cannot be asked of a decoder that follows the recommendation. The bound
    // of 20 dB is below that and still fails a broken predictor update (about
    // 8 dB). That the codes' meaning is kept shows against the input: our
    // decoder on our encoder's codes of this signal is as close to it as
    // ffmpeg's on ffmpeg's (CoderChainsMatchFfmpegQuality).
    const G721Decodes noisy = DecodeFfmpegG721Codes(SweepWithNoise(2.0));
    EXPECT_GE(SnrDb(noisy.ffmpeg, noisy.ours, 0), 20.0);
}

TEST(G72xTest, CoderChainsMatchFfmpegQuality)
{
    using Encoder = int (*)(int, int, G72xState&);
    using Decoder = int (*)(int, int, G72xState&);
    const auto g721Decode = [](int code, int, G72xState& s) { return int(G721Decoder(s, code)); };
    const struct {
        const char* name;
        int codeSize;
        Encoder encode;
        Decoder decode;
    } cases[] = {
        {"G.723 24k", 3, G723_24Encoder, G723_24Decoder},
        {"G.721", 4, G721Encoder, g721Decode},
        {"G.723 40k", 5, G723_40Encoder, G723_40Decoder},
    };
    const struct {
        const char* name;
        std::vector<int16_t> pcm;
    } inputs[] = {
        {"sine", Sine(1004, 1.0, 12000)},
        {"sweep and noise", SweepWithNoise(2.0)},
    };
    for (const auto& [signalName, input] : inputs)
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(signalName);
            const QByteArray pcm = ToBytes(input);
            const QByteArray codes = RunFfmpeg(pcm,
                {"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", "IN", "-c:a", "g726", "-b:a",
                    QStringLiteral("%1k").arg(c.codeSize * 8), "-f", "g726"});
            const double theirs = SnrDb(input, FfmpegG726Decode(codes, c.codeSize));
            G72xState encoder;
            G72xState decoder;
            G72xInitState(encoder);
            G72xInitState(decoder);
            std::vector<int16_t> ours;
            for (int16_t s : input) {
                const int code = c.encode(s, kG72xLinear, encoder);
                ASSERT_GE(code, 0);
                ASSERT_LT(code, 1 << c.codeSize);
                ours.push_back(int16_t(c.decode(code, kG72xLinear, decoder)));
            }
            EXPECT_GE(SnrDb(input, ours), theirs - 1.0) << "ffmpeg's chain: " << theirs << " dB";
            EXPECT_GT(theirs, 10.0);
        }
}

TEST(G72xTest, LawCodingsAndUnknownCodings)
{
    const std::vector<int16_t> sine = Sine(1004, 1.0, 12000);
    const struct {
        const char* name;
        int coding;
        uint8_t (*fromLinear)(int);
        int (*toLinear)(uint8_t);
    } laws[] = {
        {"mu-law", kG72xMuLaw, LinearToMuLaw, MuLawToLinear},
        {"A-law", kG72xALaw, LinearToALaw, ALawToLinear},
    };
    // A law stream through a 40 kbit/s pair comes back as a law stream close
    // to the input.
    for (const auto& law : laws) {
        SCOPED_TRACE(law.name);
        G72xState encoder;
        G72xState decoder;
        G72xInitState(encoder);
        G72xInitState(decoder);
        std::vector<int16_t> out;
        for (int16_t s : sine) {
            const int code = G723_40Encoder(law.fromLinear(s), law.coding, encoder);
            ASSERT_GE(code, 0);
            const int back = G723_40Decoder(code, law.coding, decoder);
            ASSERT_GE(back, 0);
            ASSERT_LT(back, 256);
            out.push_back(int16_t(law.toLinear(uint8_t(back))));
        }
        EXPECT_GE(SnrDb(sine, out), 25.0);
    }
    G72xState state;
    G72xInitState(state);
    EXPECT_EQ(G721Encoder(0, 4, state), -1);
    EXPECT_EQ(G723_24Encoder(0, 4, state), -1);
    EXPECT_EQ(G723_40Encoder(0, 4, state), -1);
    EXPECT_EQ(G723_24Decoder(0, 4, state), -1);
    EXPECT_EQ(G723_40Decoder(0, 0, state), -1);
}
