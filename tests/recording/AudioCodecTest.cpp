/*
 * Checks the codec layer's audio encoders and decoders with ffmpeg as the judge. The encoder cases
 * feed a generated tone in pieces, copy each result out of the encoder's own buffer, store the
 * stream and have ffmpeg decode it for a signal-to-noise comparison with the tone. The decoder
 * cases go the other way: ffmpeg makes a file, the packets demuxed from it go through the decoder,
 * and the samples must equal ffmpeg's own decoding byte for byte. Both directions use one int for
 * the room or bytes offered and the bytes actually produced or taken, so it has to be set again
 * before each call.
 */
#include "recording/CodecLayer.h"
#include "tests/recording/CodecTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cstring>

using namespace zk::codec;
using namespace zk::test;

namespace {

// ADTS header for one AAC-LC packet (protection absent), for ffprobe.
std::vector<uint8_t> Adts(int sampleRate, int channels, const uint8_t* data, int size)
{
    // The position in this table is the rate index that goes into the header, so the order
    // matters: 48000 gives 3 and 8000 gives 11.
    static const int rates[]
        = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    int index = 0;
    // The search has no end test, so the rate must be one of the thirteen above.
    while (rates[index] != sampleRate)
        ++index;
    // The length field counts the seven header bytes too: a 200-byte packet is announced as 207.
    const int length = size + 7;
    // The length is spread over three bytes: for 207 they get 0 (207 >> 11), 25 (207 >> 3) and 7
    // << 5, the low three bits. The third byte holds the profile, the rate index and the top bit
    // of the channel count, so 48000 Hz stereo gives 0x40 | 0x0C = 0x4C and puts its two channels
    // into the next byte as 0x80.
    std::vector<uint8_t> out {0xFF, 0xF1, uint8_t((1 << 6) | (index << 2) | (channels >> 2)),
        uint8_t(((channels & 3) << 6) | (length >> 11)), uint8_t((length >> 3) & 0xFF),
        uint8_t(((length & 7) << 5) | 0x1F), 0xFC};
    out.insert(out.end(), data, data + size);
    return out;
}

// Raw AAC packets can't be read from a plain file, so each gets an ADTS header before ffprobe and
// ffmpeg see the stream. AAC is lossy, which is why the result is held to a noise floor and a
// bit-rate band and not to equal bytes.
TEST(AudioEncoderIntegration, AacToneDecodesBack)
{
    TempDataRoot root;
    struct Case {
        int rate, channels, kbps;
    } cases[] = {{8000, 1, 32}, {48000, 2, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EncoderInstance* e = OpenAudioEncoder(
            nullptr, zk::CodecMutex(), CodecId::Aac, c.rate, 16, c.channels, c.kbps);
        ASSERT_NE(e, nullptr);
        // One AAC frame is 1,024 samples per channel of two bytes each: 2,048 bytes for mono,
        // 4,096 for stereo.
        EXPECT_EQ(e->frameBytes, 2 * 1024 * c.channels);
        const auto tone = Tone(c.rate, c.channels, 1000, 2.0, 8000);
        const auto* pcm = reinterpret_cast<const uint8_t*>(tone.data());
        const int total = int(tone.size() * 2);
        std::vector<uint8_t> stream;
        // Only whole frames are fed; a shorter tail is left out. Of 32,000 bytes in 2,048-byte
        // frames, 15 frames go in and 1,280 bytes stay behind.
        for (int at = 0; at + e->frameBytes <= total;) {
            // Everything that is left is offered, yet the encoder must take exactly one frame and
            // report that in the same variable.
            int bytes = total - at;
            const int out = EncodeAudio(e, 1, &bytes, pcm + at);
            ASSERT_EQ(bytes, e->frameBytes);
            at += bytes;
            // A call may take its frame and give nothing back yet; those packets come out of the
            // flush below.
            if (out > 0) {
                const auto frame = Adts(c.rate, c.channels, e->outputBuffer, out);
                stream.insert(stream.end(), frame.begin(), frame.end());
            }
        }
        // Flushing repeats until it returns 0. It has to come before CloseEncoder, because the
        // packets are read from the encoder's own buffer.
        while (const int out = FlushEncoder(e)) {
            const auto frame = Adts(c.rate, c.channels, e->outputBuffer, out);
            stream.insert(stream.end(), frame.begin(), frame.end());
        }
        CloseEncoder(e, zk::CodecMutex());

        const QString path = root.file("tone.aac");
        WriteBytes(path, stream);
        const QByteArray probe = RunFfprobe({"-show_streams", "-of", "flat", path});
        EXPECT_TRUE(probe.contains("codec_name=\"aac\"")) << probe.constData();
        // ffprobe's flat output quotes the sample rate as a string but prints the channel count as
        // a bare number.
        EXPECT_TRUE(probe.contains(QStringLiteral("sample_rate=\"%1\"").arg(c.rate).toUtf8()));
        EXPECT_TRUE(probe.contains(QStringLiteral("channels=%1").arg(c.channels).toUtf8()));
        // The tone holds interleaved samples, so its size is divided by the channel count before
        // the rate.
        const double seconds = double(tone.size() / size_t(c.channels)) / c.rate;
        // The headers are taken off by estimate, as if each packet had 200 bytes: 7 in 200, or 3.5
        // % of the stream. The 25 % band below is wide enough for that; 64 kbit/s may measure 48
        // to 80.
        const double kbps = (stream.size() - 7.0 * (stream.size() / 200.0)) * 8 / seconds / 1000;
        EXPECT_NEAR(kbps, c.kbps, c.kbps * 0.25);

        const QString decoded = root.file("tone.raw");
        ASSERT_TRUE(RunFfmpeg({"-i", path, "-f", "s16le", decoded}));
        // Skip the first half second (encoder start-up), compare one second.
        const size_t skip = size_t(c.rate / 2 * c.channels);
        const std::vector<int16_t> reference(tone.begin() + std::ptrdiff_t(skip), tone.end());
        auto back = AsSamples(ReadBytes(decoded));
        // Erasing more than the vector holds would be undefined, so the length is checked first.
        ASSERT_GT(back.size(), skip);
        back.erase(back.begin(), back.begin() + std::ptrdiff_t(skip));
        // Both vectors have lost the same number of samples. The last two arguments count
        // interleaved samples, hence the channel factor.
        EXPECT_GE(SnrDb(reference, back, 2048 * c.channels, size_t(c.rate * c.channels)), 20);
    }
}

// Mu-law turns each 16-bit sample into one byte, so every count can be checked exactly.
TEST(AudioEncoderIntegration, MulawTakesEveryWholeSample)
{
    TempDataRoot root;
    EncoderInstance* e
        = OpenAudioEncoder(nullptr, zk::CodecMutex(), CodecId::PcmMulaw, 8000, 16, 1, 0);
    ASSERT_NE(e, nullptr);
    const auto tone = Tone(8000, 1, 1000, 1.0, 8000);
    std::vector<uint8_t> stream;
    const auto* pcm = reinterpret_cast<const uint8_t*>(tone.data());
    const int total = int(tone.size() * 2);
    // The total is even and each call takes an even count, so the rest stays even and the last
    // call is not left with a lone byte.
    for (int at = 0; at < total;) {
        int bytes = std::min(total - at, 1601); // an odd byte count: one byte is left over
        const int out = EncodeAudio(e, 1, &bytes, pcm + at);
        ASSERT_EQ(bytes % 2, 0);
        ASSERT_EQ(out, bytes / 2); // one byte per sample
        stream.insert(stream.end(), e->outputBuffer, e->outputBuffer + out);
        // Advances by what was taken, not offered: of 1,601 bytes 1,600 are used, and the odd one
        // is offered again as the first byte of its sample.
        at += bytes;
    }
    CloseEncoder(e, zk::CodecMutex());
    EXPECT_EQ(stream.size(), tone.size());
    const QString path = root.file("tone.ul");
    WriteBytes(path, stream);
    const QString decoded = root.file("tone.raw");
    // A raw mu-law file has no header, so ffmpeg must be told format, rate and channels.
    ASSERT_TRUE(
        RunFfmpeg({"-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", path, "-f", "s16le", decoded}));
    EXPECT_GE(SnrDb(tone, AsSamples(ReadBytes(decoded))), 30);
}

TEST(AudioDecoderIntegration, DecodesAsFfmpegDoes)
{
    TempDataRoot root;
    struct Case {
        const char* name;
        CodecId id;
        QStringList make;
        const char* file;
    } cases[] = {
        {"mp2 stereo", CodecId::Mp2,
            {"-f", "lavfi", "-i", "sine=f=440:r=32000:d=1", "-ac", "2", "-c:a", "mp2", "-b:a",
                "128k"},
            "a.mp2"},
        {"adpcm_ms", CodecId::AdpcmMs,
            {"-f", "lavfi", "-i", "sine=f=440:r=8000:d=1", "-ac", "1", "-c:a", "adpcm_ms",
                "-block_size", "256"},
            "a.wav"},
        {"adpcm_ima_ws", CodecId::AdpcmImaWs,
            {"-f", "lavfi", "-i", "sine=f=440:r=22050:d=1", "-ac", "1", "-c:a", "adpcm_ima_ws",
                "-f", "wsaud"},
            "a.aud"},
        {"adpcm_ima_amv", CodecId::AdpcmImaAmv,
            {"-f", "lavfi", "-i", "testsrc2=size=32x32:rate=30:d=1", "-f", "lavfi", "-i",
                "sine=f=440:r=22050:d=1", "-c:v", "amv", "-c:a", "adpcm_ima_amv", "-block_size",
                "735", "-f", "amv"},
            "a.amv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = root.file(c.file);
        ASSERT_TRUE(RunFfmpeg(c.make + QStringList {path}));
        const QString refPath = root.file("ref.raw");
        // The AMV file also has a video stream, so only the audio is mapped into the reference.
        ASSERT_TRUE(
            RunFfmpeg({"-threads", "1", "-i", path, "-map", "0:a", "-f", "s16le", refPath}));
        const auto reference = ReadBytes(refPath);
        DemuxedStream stream = Demux(path, MediaKind::Audio);
        ASSERT_FALSE(stream.packets.empty());
        if (c.id == CodecId::AdpcmMs) {
            // The WAV demuxer reads several blocks at once; cameras send one
            // 256-byte block per packet.
            ASSERT_EQ(stream.blockAlign, 256);
            // Cuts each demuxed packet into 256-byte blocks: 1,024 bytes become four. The min
            // keeps a short last block within its packet.
            std::vector<std::vector<uint8_t>> blocks;
            for (const auto& packet : stream.packets)
                for (size_t at = 0; at < packet.size(); at += 256)
                    blocks.emplace_back(packet.begin() + std::ptrdiff_t(at),
                        packet.begin() + std::ptrdiff_t(std::min(packet.size(), at + 256)));
            stream.packets = std::move(blocks);
        }
        DecoderInstance* d = OpenAudioDecoder(zk::CodecMutex(), c.id, stream.extradata.data(),
            int(stream.extradata.size()), stream.sampleRate, stream.channels);
        ASSERT_NE(d, nullptr);
        std::vector<uint8_t> out;
        std::vector<uint8_t> room(65536);
        for (const auto& packet : stream.packets) {
            // The same packet is offered again until the decoder reports all of it used, since a
            // call may first hand out a frame it still holds. The limit of 100 keeps a decoder
            // that makes no progress from hanging the test.
            for (int tries = 0; tries < 100; ++tries) {
                int produced = int(room.size());
                const int used = DecodeAudioPacket(
                    int(packet.size()), packet.data(), &produced, d, room.data());
                ASSERT_GE(used, 0);
                out.insert(out.end(), room.begin(), room.begin() + produced);
                if (used == int(packet.size()))
                    break;
            }
        }
        CloseDecoder(zk::CodecMutex(), d);
        // ffmpeg trims the encoder's padding of the last block by the
        // container's sample count, which a packet decoder never sees.
        ASSERT_GE(out.size(), reference.size());
        EXPECT_LT(out.size() - reference.size(), 2048u);
        // These calls read reference.size() bytes of out, so they rely on the length assertion
        // above.
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), out.begin()))
            << out.size() << " vs " << reference.size() << " first difference at "
            << (std::mismatch(reference.begin(), reference.end(), out.begin()).first
                   - reference.begin());
    }
}

// A room too small for a frame is never written past; the frame is held and
// comes out first on the next call.
TEST(AudioDecoderIntegration, SmallRoomKeepsItsCanary)
{
    TempDataRoot root;
    const QString path = root.file("a.mp2");
    // 0.2 s at 32,000 Hz is 6,400 samples, about five and a half frames of 1,152, so the two
    // packets needed below are there.
    ASSERT_TRUE(RunFfmpeg(
        {"-f", "lavfi", "-i", "sine=f=440:r=32000:d=0.2", "-ac", "2", "-c:a", "mp2", path}));
    const DemuxedStream stream = Demux(path, MediaKind::Audio);
    ASSERT_GE(stream.packets.size(), 2u);
    DecoderInstance* d = OpenAudioDecoder(zk::CodecMutex(), CodecId::Mp2, nullptr, 0, 32000, 2);
    ASSERT_NE(d, nullptr);
    // An MP2 frame decodes to 1,152 samples for each of 2 channels at 2 bytes, 4,608 bytes in all;
    // the buffer has 64 more as a canary.
    const int frameBytes = 1152 * 2 * 2;
    std::vector<uint8_t> buffer(frameBytes + 64, 0xA5);

    int room = 100;
    const auto& first = stream.packets[0];
    // The packet counts as fully used although nothing was written: its frame now waits in the
    // decoder.
    EXPECT_EQ(DecodeAudioPacket(int(first.size()), first.data(), &room, d, buffer.data()),
        int(first.size()));
    EXPECT_EQ(room, 0);
    for (size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;

    // With the held frame still waiting the next packet is not taken.
    room = 100;
    const auto& second = stream.packets[1];
    EXPECT_EQ(DecodeAudioPacket(int(second.size()), second.data(), &room, d, buffer.data()), 0);
    EXPECT_EQ(room, 0);

    room = frameBytes;
    EXPECT_EQ(DecodeAudioPacket(int(second.size()), second.data(), &room, d, buffer.data()),
        int(second.size()));
    EXPECT_EQ(room, frameBytes); // the held frame; the second one is held now
    for (size_t i = frameBytes; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0xA5) << "byte " << i;
    CloseDecoder(zk::CodecMutex(), d);
}

} // namespace
