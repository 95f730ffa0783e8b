/*
 * Pins down the zkd byte layout from both sides: what the writer helpers emit, and what the parser
 * and the record check accept. Clips are built in memory, compared with stored fixtures, then
 * altered one field at a time to hit each limit from both sides. The writer is stricter than the
 * reader: it refuses a bad audio format outright, whereas the parser still opens such a clip,
 * without its audio.
 */
#include "recording/ZkdFormat.h"
#include "recording/ZkdReader.h"
#include "tests/recording/ZkdTestClip.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <iterator>

using namespace zk::zkd;
using zk::test::TestPcmFormat;
using zk::test::TestVideoFormat;
using zk::test::ZkdTestClip;

namespace {

std::vector<uint8_t> ReadFixture(const char* name)
{
    // A fixture that cannot be opened gives an empty vector, so it shows up as a mismatch in the
    // comparison.
    std::ifstream in(zk::test::SourcePath(QStringLiteral("tests/fixtures/zkd/")).toStdString() + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The writer helpers reproduce the golden files of make_fixtures.py byte for
// byte, and the reader reads back what was written.
TEST(ZkdFormat, WriterMatchesGoldenFiles)
{
    ZkdTestClip headerOnly(33333);
    EXPECT_EQ(headerOnly.bytes, ReadFixture("header_only.zkd"));

    ZkdTestClip videoOnly(500000);
    videoOnly.Add(0x19, 0,
        std::vector<uint8_t> {
            0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    videoOnly.Add(0x10, 500, std::string("P-frame-one."));
    videoOnly.Add(0x10, 1000, std::string("P-two!!"));
    EXPECT_EQ(videoOnly.bytes, ReadFixture("video_only.zkd"));

    ZkdTestClip withAudio(
        33333, TestPcmFormat(8000, 1, 16), TestVideoFormat(176, -144, "XVID"), {1, 2, 3, 4});
    withAudio.Add(0x09, 0, std::string("key-0"));
    withAudio.Add(0x02, 0, 16, 0);
    withAudio.Add(0x00, 33, std::string("p-33"));
    std::vector<uint8_t> audio;
    for (int i = 0; i < 8; ++i)
        audio.insert(audio.end(), {0x10, 0x00});
    withAudio.Add(0x02, 8, audio);
    withAudio.Add(0x09, 66, std::string("key-after-pause"));
    EXPECT_EQ(withAudio.bytes, ReadFixture("with_audio.zkd"));

    const auto parsed = ParseZkdClip(withAudio.bytes, int64_t(withAudio.bytes.size()));
    ASSERT_TRUE(parsed.clip);
    EXPECT_TRUE(parsed.clip->hasAudio);
    // 16 bytes of file header, 18 of audio format, then the 40-byte video format with its 4 extra
    // bytes: records start at 78.
    EXPECT_EQ(parsed.clip->firstRecord, 16 + 18 + 44);
    EXPECT_EQ(parsed.clip->Width(), 176);
    EXPECT_EQ(parsed.clip->AbsHeight(), 144);
    EXPECT_EQ(parsed.clip->videoFormat.biCompression, FourCc("XVID"));
    // Five seconds of 16-bit mono at 8000 Hz, which is 80000 bytes.
    EXPECT_EQ(parsed.clip->audioRecordCap, 8000 * 2 * 5);

    ZkdMemorySource source(withAudio.bytes);
    ZkdRecordIterator it(*parsed.clip, source, parsed.clip->firstRecord);
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    ZkdRecord record;
    while (it.Next(record) == ZkdRecordIterator::Step::Record)
        seen.emplace_back(record.header.flags, record.header.time);
    EXPECT_EQ(seen,
        (std::vector<std::pair<uint32_t, uint32_t>> {{9, 0}, {2, 0}, {0, 33}, {2, 8}, {9, 66}}));
    // The loop ends on any step other than Record, so the position proves that it stopped at the
    // end of the file and not at a damaged record.
    EXPECT_EQ(it.Position(), int64_t(withAudio.bytes.size()));
}

TEST(ZkdFormat, WriterObeysTheReadersCaps)
{
    const auto video = EncodeBitmapInfoHeader(TestVideoFormat(64, 48, "H264"));
    // One byte short of the 40-byte video format block.
    EXPECT_FALSE(EncodeClipStart(33333, std::nullopt, std::span(video).first(39)));
    EXPECT_FALSE(EncodeClipStart(
        33333, std::nullopt, EncodeBitmapInfoHeader(TestVideoFormat(9000, 48, "H264"))));
    // The block align is 4, but one 16-bit channel needs 1 * 16 / 8 = 2.
    EXPECT_FALSE(EncodeClipStart(33333, WaveFormatEx {1, 1, 8000, 16000, 4, 16, 18}, video));
    std::vector<uint8_t> largest(video.begin(), video.end());
    // Up to 65536 extra bytes may follow the 40-byte block; one more is refused below.
    largest.resize(40 + 65536);
    EXPECT_TRUE(EncodeClipStart(33333, std::nullopt, largest));
    largest.push_back(0);
    EXPECT_FALSE(EncodeClipStart(33333, std::nullopt, largest));

    ZkdTestClip clip(33333, TestPcmFormat(8000, 1, 16), TestVideoFormat(64, 48, "H264"));
    // The video cap is four bytes per pixel plus 65536, here 12288 + 65536 = 77824 bytes.
    EXPECT_TRUE(EncodeRecord(clip.clip, kFlagKeyFrame, 0, 64 * 48 * 4 + 65536));
    EXPECT_FALSE(EncodeRecord(clip.clip, kFlagKeyFrame, 0, 64 * 48 * 4 + 65537));
    EXPECT_TRUE(EncodeRecord(clip.clip, kFlagAudio, 0, 80000));
    EXPECT_FALSE(EncodeRecord(clip.clip, kFlagAudio, 0, 80001));
    ZkdTestClip silent(33333);
    // Without an audio format in the clip, even a two-byte audio record is refused.
    EXPECT_FALSE(EncodeRecord(silent.clip, kFlagAudio, 0, 2));
}

// One edit to a valid clip start and the result the parser must give. An error of None with
// hasAudio false means that the clip opens as video only; hasAudio is not compared when parsing
// fails.
struct StartCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    ZkdError error;
    bool hasAudio;
};

// Overwrites four bytes in place, low byte first, so 57 becomes 39 00 00 00 in hex. The caller
// must keep at + 4 within the vector, as nothing here checks it.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// The unedited clip is 16 + 18 + 40 = 74 bytes long, hence 73 is too short, and 58 is the smallest
// format length. A length of 58 + 65,536 passes although those bytes are not present, so the field
// is held to a range and not to the file size. The sign of the height is dropped before its limit
// applies.
TEST(ZkdFormat, ValidatorTable)
{
    // Offsets: header[12] at 12; audio format at 16 (tag 16, channels 18, rate
    // 20, block align 28, bits 30, cbSize 32); width at 38, height at 42.
    const StartCase cases[] = {
        {"valid", [](auto&) {}, ZkdError::None, true},
        {"header[12] 57", [](auto& b) { Put32(b, 12, 57); }, ZkdError::BadFormatLength, false},
        {"header[12] 58 + 65,537", [](auto& b) { Put32(b, 12, 58 + 65537); },
            ZkdError::BadFormatLength, false},
        {"header[12] 58 + 65,536", [](auto& b) { Put32(b, 12, 58 + 65536); }, ZkdError::None, true},
        {"header[12] 0xFFFFFFFF", [](auto& b) { Put32(b, 12, 0xFFFFFFFF); },
            ZkdError::BadFormatLength, false},
        {"audio tag 2", [](auto& b) { Put16(b, 16, 2); }, ZkdError::None, false},
        {"0 channels", [](auto& b) { Put16(b, 18, 0); }, ZkdError::None, false},
        {"3 channels", [](auto& b) { Put16(b, 18, 3); }, ZkdError::None, false},
        {"rate 0", [](auto& b) { Put32(b, 20, 0); }, ZkdError::None, false},
        {"rate 192,001", [](auto& b) { Put32(b, 20, 192001); }, ZkdError::None, false},
        {"wrong nBlockAlign", [](auto& b) { Put16(b, 28, 4); }, ZkdError::None, false},
        {"12 bits", [](auto& b) { Put16(b, 30, 12); }, ZkdError::None, false},
        {"cbSize 0", [](auto& b) { Put16(b, 32, 0); }, ZkdError::None, false},
        {"width 0", [](auto& b) { Put32(b, 38, 0); }, ZkdError::BadFrameSize, false},
        {"width 9,000", [](auto& b) { Put32(b, 38, 9000); }, ZkdError::BadFrameSize, false},
        {"width -1", [](auto& b) { Put32(b, 38, 0xFFFFFFFF); }, ZkdError::BadFrameSize, false},
        {"height -8,192", [](auto& b) { Put32(b, 42, uint32_t(-8192)); }, ZkdError::None, true},
        {"height INT_MIN", [](auto& b) { Put32(b, 42, 0x80000000u); }, ZkdError::BadFrameSize,
            false},
        {"73 bytes", [](auto& b) { b.resize(73); }, ZkdError::TooShort, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh clip, so edits do not add up.
        ZkdTestClip clip(33333, TestPcmFormat(8000, 1, 16), TestVideoFormat(320, 240, "H264"));
        std::vector<uint8_t> bytes = clip.bytes;
        c.change(bytes);
        const auto result = ParseZkdClip(bytes, int64_t(bytes.size()));
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.clip.has_value(), c.error == ZkdError::None);
        if (result.clip)
            EXPECT_EQ(result.clip->hasAudio, c.hasAudio);
        else
            EXPECT_FALSE(ZkdErrorText(result.error).isEmpty());
    }
}

// Lengths above the cap count as NoMagic, not Incomplete, even when the payload is missing too:
// 0xFFFFFFFF with 100 bytes present shows that the cap is tested first. Here the caps are 4096 +
// 65536 = 69632 bytes for video and 80000 for audio.
TEST(ZkdFormat, RecordChecks)
{
    ZkdTestClip base(33333, TestPcmFormat(8000, 1, 16), TestVideoFormat(32, 32, "H264"));
    const int64_t videoCap = 32 * 32 * 4 + 65536;
    const int64_t audioCap = 8000 * 2 * 5;
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t length;
        int64_t payloadPresent;
        RecordCheck expected;
    } cases[] = {
        {"video at the cap", 1, uint32_t(videoCap), videoCap, RecordCheck::Valid},
        {"video above the cap", 1, uint32_t(videoCap + 1), videoCap + 1, RecordCheck::NoMagic},
        {"audio at the cap", 2, uint32_t(audioCap), audioCap, RecordCheck::Valid},
        {"audio above the cap", 2, uint32_t(audioCap + 1), audioCap + 1, RecordCheck::NoMagic},
        {"length 0xFFFFFFFF", 0, 0xFFFFFFFF, 100, RecordCheck::NoMagic},
        {"payload past the end", 0, 100, 99, RecordCheck::Incomplete},
        {"empty payload", 0, 0, 0, RecordCheck::Valid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = base.bytes;
        // The header is encoded directly because ZkdTestClip::Add goes through EncodeRecord, which
        // refuses the lengths above the cap.
        const auto header = EncodeRecordHeader({FourCc("ZORV"), c.flags, 7, c.length});
        bytes.insert(bytes.end(), header.begin(), header.end());
        bytes.resize(bytes.size() + size_t(c.payloadPresent));
        ZkdMemorySource source(bytes);
        EXPECT_EQ(CheckRecordAt(base.clip, source, base.clip.firstRecord), c.expected);
    }
    // A header cut short and a wrong magic.
    std::vector<uint8_t> bytes = base.bytes;
    // Only 6 of the 16 header bytes are present, and those that are there match.
    bytes.insert(bytes.end(), {'Z', 'O', 'R', 'V', 1, 0});
    ZkdMemorySource cut(bytes);
    EXPECT_EQ(CheckRecordAt(base.clip, cut, base.clip.firstRecord), RecordCheck::Incomplete);
    // The header is still cut short, yet a wrong first byte must win over Incomplete.
    bytes[base.clip.firstRecord] = 'X';
    ZkdMemorySource wrong(bytes);
    EXPECT_EQ(CheckRecordAt(base.clip, wrong, base.clip.firstRecord), RecordCheck::NoMagic);
    // The file header's own magic is never a record.
    EXPECT_EQ(CheckRecordAt(base.clip, wrong, 0), RecordCheck::NoMagic);
}

} // namespace
