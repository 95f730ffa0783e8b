// The RTSP client's pure parts by tables: the bit reader, strict Base64, DHT
// segments, the MPEG-4 object layer size, the session description, Digest
// lines, the interleaved framing and RTP headers, the video depacketisers and
// the AAC access units.
#include "sources/Base64DecodeNarrow.h"
#include "sources/BitReader.h"
#include "sources/InterleavedFraming.h"
#include "sources/JpegHuffmanHeader.h"
#include "sources/MjpegReceive.h"
#include "sources/Mpeg4VolSize.h"
#include "sources/RtpAudio.h"
#include "sources/RtpDepacketisers.h"
#include "sources/RtspDigest.h"
#include "sources/RtspReceive.h"
#include "sources/SdpReader.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <turbojpeg.h>

#include <cstring>
#include <optional>

namespace {

QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// The pointer is good only as long as the byte array lives and is not changed.
const uint8_t* U8(const QByteArray& b)
{
    return reinterpret_cast<const uint8_t*>(b.constData());
}

// ---------------------------------------------------------------------------

TEST(RtspPartsTest, BitReaderReadsMostSignificantFirstAcrossBytes)
{
    BitReader bits;
    // Reading stops at the first character that is not a hex digit. The result counts digits, so 4
    // means two bytes, and the 12 behind the z's is not taken.
    EXPECT_EQ(bits.AppendHex(u"A5f0zz12"), 4);
    EXPECT_EQ(bits.ReadBits(3), 0b101u);
    // A5F0 is 1010 0101 1111 0000. The first 3 bits give 101, the next 9 cross the byte border and
    // give 001011111, and 4 zero bits remain.
    EXPECT_EQ(bits.ReadBits(9), 0b001011111u);
    EXPECT_EQ(bits.BitsLeft(), 4u);
    // Past the end only the bits that were there.
    EXPECT_EQ(bits.ReadBits(8), 0u);
    EXPECT_EQ(bits.BitsLeft(), 0u);
    EXPECT_EQ(bits.ReadBits(5), 0u);

    BitReader block;
    uint8_t raw[32];
    for (int i = 0; i < 32; ++i)
        raw[i] = uint8_t(i);
    // Append32 takes no length: it reads exactly 32 bytes, so the buffer must hold that many.
    block.Append32(raw);
    EXPECT_EQ(block.BitsLeft(), 256u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(block.ReadBits(8), uint32_t(i));
    // A long stream drops what it read and keeps reading in order.
    BitReader longer;
    std::vector<uint8_t> many(1000);
    // Multiplying by 7 and keeping 8 bits gives neighbouring bytes different values, so a skipped
    // or repeated byte shows at once.
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = uint8_t(i * 7);
    longer.Append(many.data(), many.size());
    for (size_t i = 0; i < many.size(); ++i)
        ASSERT_EQ(longer.ReadBits(8), uint32_t(uint8_t(i * 7))) << i;
    // A single digit makes no whole byte and is not taken.
    EXPECT_EQ(longer.AppendHex(u"1"), 0);
}

TEST(RtspPartsTest, Base64DecodeNarrowIsStrict)
{
    // The capacity goes in as the room in the buffer and comes back as the number of bytes
    // written. Room is needed for length / 4 * 3 + 1 bytes whatever the padding: four characters
    // need 4, although they give 3 at most, and the twelve of the last row need 10.
    struct Case {
        const char16_t* text;
        int capacity;
        int result;
        QByteArray bytes;
    } cases[] = {
        {u"Z2Vz", 4, 1, "ges"},
        {u"Z2U=", 4, 1, "ge"},
        {u"Zw==", 4, 1, "g"},
        {u"", 1, 1, ""},
        {u"Z2Vz", 3, 0, {}}, // capacity below length / 4 * 3 + 1
        {u"Z2V", 8, 0, {}}, // not a multiple of 4
        {u"Z2V!", 8, 0, {}}, // outside the alphabet
        {u"Z=Vz", 8, 0, {}}, // padding inside
        {u"Zw==Z2Vz", 8, 0, {}}, // padding before the end
        {u"Z2\u00e9z", 8, 0, {}},
        {u"Z0IAHpWoKA9k", 10, 1, Bytes({0x67, 0x42, 0x00, 0x1e, 0x95, 0xa8, 0x28, 0x0f, 0x64})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        uint8_t out[16] = {};
        int capacity = c.capacity;
        EXPECT_EQ(Base64DecodeNarrow(QString::fromUtf16(c.text), out, capacity), c.result);
        // After a refusal neither the capacity nor the buffer is looked at.
        if (c.result) {
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(out), capacity), c.bytes);
        }
    }
    EXPECT_EQ(Base64AlphabetIndex(u'A'), 0);
    EXPECT_EQ(Base64AlphabetIndex(u'/'), 63);
    // 64 marks padding, apart from the values 0 to 63 and from -1 for characters outside the
    // alphabet. The minus sign of the URL form of Base64 is outside.
    EXPECT_EQ(Base64AlphabetIndex(u'='), 64);
    EXPECT_EQ(Base64AlphabetIndex(u'-'), -1);
}

TEST(RtspPartsTest, HuffmanHeaderIsOneDhtSegment)
{
    // Entry i is the number of codes that are i + 1 bits long. The entries add up to 12, which
    // must equal the number of symbols below.
    const uint8_t counts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t symbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    uint8_t out[64];
    uint8_t* end = MakeJpegHuffmanHeader(counts, symbols, 12, 1, 1, out);
    // Two bytes of marker, then 19 of length, table byte and counts, then the 12 symbols.
    ASSERT_EQ(end - out, 2 + 19 + 12);
    // The length 31 is 19 + 12 and leaves out the marker. The byte 0x11 carries the two arguments
    // 1, one in each half.
    EXPECT_EQ(QByteArray(reinterpret_cast<char*>(out), 5), Bytes({0xFF, 0xC4, 0, 31, 0x11}));
    EXPECT_EQ(std::memcmp(out + 5, counts, 16), 0);
    EXPECT_EQ(std::memcmp(out + 21, symbols, 12), 0);
    // The standard tables: each table's counts add up to its symbols.
    for (int t = 0; t < 4; ++t) {
        const JpegHuffmanTable& h = StandardHuffmanTables()[t];
        int sum = 0;
        for (int i = 0; i < 16; ++i)
            sum += h.codeCounts[i];
        EXPECT_EQ(sum, h.symbolCount) << t;
    }
    // Each of the four segments costs 21 bytes beside its symbols: 84 + 24 + 324 = 432.
    EXPECT_EQ(StandardHuffmanBytes(), 4 * 21 + 2 * 12 + 2 * 162);
}

// ---------------------------------------------------------------------------
// MPEG-4 object layers: ffmpeg's own, and written bit by bit.

class BitWriter {
public:
    // Writes the highest of the given bits first, the order in which MPEG-4 headers are read:
    // Put(5, 4) appends 0101. Bytes are stored once eight bits have gathered.
    void Put(uint32_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            m_current = uint8_t((m_current << 1) | ((value >> i) & 1));
            if (++m_used == 8) {
                m_bytes.append(char(m_current));
                m_used = 0;
                m_current = 0;
            }
        }
    }
    // Fills the last byte with zero bits at its low end: after writing only 101 the result is A0.
    // It works on a copy, so writing may go on afterwards.
    QByteArray Bytes()
    {
        QByteArray b = m_bytes;
        if (m_used)
            b.append(char(m_current << (8 - m_used)));
        return b;
    }

private:
    QByteArray m_bytes;
    uint8_t m_current = 0;
    int m_used = 0;
};

// Writes the start codes and then the object layer field by field, so that each optional part can
// be switched on by itself. The optional parts come before the width and height: a reader that
// misjudges the length of one of them gets a wrong size or none.
QByteArray Vol(int verid, int shape, int width, int height, bool vbv, int par, int resolution)
{
    BitWriter w;
    w.Put(0x000001B0, 32);
    w.Put(1, 8);
    w.Put(0x00000100, 32);
    w.Put(0x00000120, 32);
    w.Put(0, 1); // random_accessible_vol
    w.Put(1, 8); // simple object
    // A version other than 1 is announced by this bit and followed by 4 bits of version and 3 of
    // priority.
    w.Put(verid != 1, 1);
    if (verid != 1) {
        w.Put(uint32_t(verid), 4);
        w.Put(1, 3);
    }
    w.Put(uint32_t(par), 4);
    // The value 15 means that the pixel shape follows as two 8-bit numbers; the other values stand
    // for themselves.
    if (par == 15)
        w.Put(0x2833, 16);
    w.Put(1, 1); // vol_control_parameters
    w.Put(1, 2);
    w.Put(1, 1);
    w.Put(vbv, 1);
    if (vbv) {
        // The VBV fields with their marker bits are 79 bits long. The alternating pattern makes a
        // reader that skips too few or too many land on wrong bits.
        for (int i = 0; i < 79; ++i)
            w.Put(i % 2, 1);
    }
    w.Put(uint32_t(shape), 2);
    // Four more bits follow shape 3, but only when the version is not 1.
    if (shape == 3 && verid != 1)
        w.Put(5, 4);
    w.Put(1, 1);
    w.Put(uint32_t(resolution), 16);
    w.Put(1, 1);
    w.Put(1, 1); // fixed_vop_rate
    // Counts the bits needed to hold resolution - 1, with at least one bit written: 25 gives 24
    // and 5 bits, 30000 gives 15, and 1 gives no bits and so the minimum of 1.
    int bits = 0;
    for (int v = resolution - 1; v > 0; v >>= 1)
        ++bits;
    w.Put(0, bits < 1 ? 1 : bits);
    // Only the rectangular shape 0 carries a size. Each 13-bit number, at most 8191, stands
    // between marker bits.
    if (shape == 0) {
        w.Put(1, 1);
        w.Put(uint32_t(width), 13);
        w.Put(1, 1);
        w.Put(uint32_t(height), 13);
        w.Put(1, 1);
    }
    w.Put(0xFFFF, 16);
    return w.Bytes();
}

// Starts a fresh reader for each stream, so no bits are left over from the case before.
std::optional<QSize> VolSize(const QByteArray& bytes)
{
    BitReader bits;
    bits.Append(U8(bytes), size_t(bytes.size()));
    return ReadMpeg4VolSize(bits);
}

TEST(RtspPartsTest, Mpeg4VolSizeFromWrittenLayers)
{
    // In the "no layer" row a picture start code comes where the layer should be. The cut row
    // keeps the 13 bytes of start codes and profile and a single byte of the layer. Shapes 2 and 3
    // are whole but have no rectangular size to report.
    struct Case {
        const char* name;
        QByteArray vol;
        std::optional<QSize> size;
    } cases[] = {
        {"verid 1", Vol(1, 0, 352, 288, false, 1, 25), QSize(352, 288)},
        {"verid 2, VBV, extended PAR", Vol(2, 0, 1280, 720, true, 15, 30000), QSize(1280, 720)},
        {"verid 5, resolution 1", Vol(5, 0, 640, 480, false, 1, 1), QSize(640, 480)},
        {"shape 2", Vol(2, 2, 640, 480, false, 1, 25), std::nullopt},
        {"shape 3 verid 2", Vol(2, 3, 640, 480, false, 1, 25), std::nullopt},
        {"no layer", Bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB6, 0x10}), std::nullopt},
        {"cut short", Vol(1, 0, 352, 288, false, 1, 25).left(14), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VolSize(c.vol), c.size);
    }
}

// The extra options stand after the input and before the output name, so ffmpeg applies them to
// the output. The result is empty when ffmpeg is missing or fails, and the test asserts against
// that.
QByteArray FfmpegM4v(const QString& size, const QStringList& extra)
{
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("v.m4v"));
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
        QStringList {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
            QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
            QStringLiteral("-i"), QStringLiteral("testsrc=size=%1:rate=25").arg(size),
            QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-c:v"),
            QStringLiteral("mpeg4")}
            + extra + QStringList {QStringLiteral("-f"), QStringLiteral("m4v"), out});
    p.waitForFinished(30000);
    QFile f(out);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(RtspPartsTest, Mpeg4VolSizeFromFfmpegStreams)
{
    // The options vary what the encoder writes into its headers. An aspect of 4:3 at 1280x720, for
    // example, gives pixels of 3:4 instead of square ones.
    struct Case {
        const char* size;
        QStringList extra;
        QSize expected;
    } cases[] = {
        {"176x144", {}, {176, 144}},
        {"640x480", {QStringLiteral("-flags"), QStringLiteral("+qpel")}, {640, 480}},
        {"1280x720", {QStringLiteral("-aspect"), QStringLiteral("4:3")}, {1280, 720}},
        {"1920x1088", {QStringLiteral("-bf"), QStringLiteral("2")}, {1920, 1088}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const QByteArray stream = FfmpegM4v(QString::fromLatin1(c.size), c.extra);
        ASSERT_FALSE(stream.isEmpty());
        EXPECT_EQ(VolSize(stream), c.expected);
    }
}

// ---------------------------------------------------------------------------

TEST(RtspPartsTest, SessionDescriptionsByTable)
{
    // The control line before the first m= line belongs to the whole session and must not be taken
    // for the video track's address.
    const QByteArray h264Aac
        = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\na=control:*\r\n"
          "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
          "a=fmtp:96 "
          "packetization-mode=1;sprop-parameter-sets=Z0IAHpWoKA9k,aM48gA==;profile-level-id="
          "42001e\r\n"
          "a=control:stream=0\r\n"
          "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\n"
          "a=fmtp:97 "
          "streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1408;sizelength=13;indexlength=3\r\n"
          "a=control:rtsp://cam/a\r\n";
    SdpDescription d = ReadSdp(h264Aac);
    EXPECT_EQ(d.video, SdpVideoCodec::H264);
    EXPECT_EQ(d.videoControl, QStringLiteral("stream=0"));
    // Both parameter sets are decoded from Base64 and joined, each behind its own start code 0, 0,
    // 1, so the result can be given to a decoder as it is.
    EXPECT_EQ(d.videoConfig,
        Bytes({0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0x95, 0xa8, 0x28, 0x0f, 0x64, 0, 0, 1, 0x68, 0xce,
            0x3c, 0x80}));
    EXPECT_EQ(d.audio, SdpAudioCodec::Aac);
    EXPECT_EQ(d.audioControl, QStringLiteral("rtsp://cam/a"));
    EXPECT_EQ(d.audioRate, 16000);
    EXPECT_EQ(d.audioChannels, 1);
    // The hex text 1408 becomes two bytes. Read as an AAC configuration they name the same 16000
    // Hz and one channel as the rtpmap line.
    EXPECT_EQ(d.audioConfig, Bytes({0x14, 0x08}));

    // Rate 8000 and one channel are also the values left when no sound is described. A rate of 0
    // or nine channels is passed on as written, because judging them is the task of
    // UsableCameraAudio, checked below the loop.
    struct Case {
        const char* name;
        QByteArray text;
        SdpVideoCodec video;
        SdpAudioCodec audio;
        int rate;
        int channels;
    } cases[] = {
        {"JPEG, PCMU",
            "m=video 0 RTP/AVP 26\r\na=control:v\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 "
            "PCMU/8000\r\n",
            SdpVideoCodec::Jpeg, SdpAudioCodec::Pcmu, 8000, 1},
        {"MPEG-4, PCMA stereo",
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\na=fmtp:96 "
            "profile-level-id=1;config=000001B0\r\n"
            "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/16000/2\r\n",
            SdpVideoCodec::Mpeg4, SdpAudioCodec::Pcma, 16000, 2},
        {"H.264 without parameter sets, G.726",
            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 "
            "G726-32/8000\r\n",
            SdpVideoCodec::H264, SdpAudioCodec::G726, 8000, 1},
        {"rate 0", "m=video 0 RTP/AVP 26\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/0\r\n",
            SdpVideoCodec::Jpeg, SdpAudioCodec::Pcmu, 0, 1},
        {"9 channels", "m=video 0 RTP/AVP 26\r\nm=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMA/8000/9\r\n",
            SdpVideoCodec::Jpeg, SdpAudioCodec::Pcma, 8000, 9},
        {"bad parameter sets", "m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=!!!!\r\n",
            SdpVideoCodec::None, SdpAudioCodec::None, 8000, 1},
        {"nothing", "v=0\r\n", SdpVideoCodec::None, SdpAudioCodec::None, 8000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A description begins with its version line.
        d = ReadSdp("v=0\r\n" + c.text);
        EXPECT_EQ(d.video, c.video);
        EXPECT_EQ(d.audio, c.audio);
        EXPECT_EQ(d.audioRate, c.rate);
        EXPECT_EQ(d.audioChannels, c.channels);
    }
    EXPECT_FALSE(UsableCameraAudio(0, 1));
    EXPECT_FALSE(UsableCameraAudio(8000, 9));
    EXPECT_TRUE(UsableCameraAudio(48000, 2));
}

// ---------------------------------------------------------------------------

QString Md5(const QString& text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

TEST(RtspPartsTest, DigestLinesAnswerAuthAndCountUp)
{
    // One object lives through all three challenges, which shows that each new one replaces the
    // nonce, the count and the qop of the one before.
    RtspDigest digest;
    ASSERT_TRUE(digest.ReadChallenge(QStringLiteral(
        "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n0\", "
        "qop=\"auth,auth-int\", opaque=\"op\"\r\n\r\n")));
    // The password has a letter outside ASCII, which fixes that it is hashed as UTF-8.
    const QString ha1 = Md5(QStringLiteral("admin:cam:p\u00e4ss"));
    const QString cnonce = Md5(QStringLiteral("ZaruvAvizizIrOriz:::n0"));
    EXPECT_EQ(digest.Cnonce(), cnonce);
    const QString uri = QStringLiteral("rtsp://h:554/s");
    // Line itself advances the count, so it must be called once for each request sent; a spare
    // call would skip a number.
    for (int nc = 1; nc <= 3; ++nc) {
        const QString ncText = QStringLiteral("0000000%1").arg(nc);
        const QString response = Md5(ha1 + QStringLiteral(":n0:") + ncText + u':' + cnonce
            + QStringLiteral(":auth:") + Md5(QStringLiteral("SETUP:") + uri));
        EXPECT_EQ(digest.Line(RtspDigest::Style::Request, QStringLiteral("SETUP"), uri,
                      QStringLiteral("admin"), QStringLiteral("p\u00e4ss")),
            QStringLiteral(
                "Authorization: Digest username=\"admin\",realm=\"cam\",nonce=\"n0\",uri=\"%1\","
                "algorithm=MD5,qop=\"auth\",cnonce=\"%2\",nc=%3,response=\"%4\",opaque=\"op\"\r\n")
                .arg(uri, cnonce, ncText, response));
    }
    // A new nonce counts from 1 again; no qop gives the plain response.
    ASSERT_TRUE(
        digest.ReadChallenge(QStringLiteral("WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"")));
    // Without qop neither the count nor the client nonce enters the hash.
    const QString plain = Md5(Md5(QStringLiteral("u:r:p")) + QStringLiteral(":n1:")
        + Md5(QStringLiteral("DESCRIBE:") + uri));
    // The DESCRIBE style puts a space after its commas here and, without qop, leaves out the
    // algorithm. An opaque value missing from the challenge is written as an empty one.
    EXPECT_EQ(digest.Line(RtspDigest::Style::Describe, QStringLiteral("DESCRIBE"), uri,
                  QStringLiteral("u"), QStringLiteral("p")),
        QStringLiteral(
            "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n1\", uri=\"%1\", "
            "response=\"%2\", opaque=\"\"\r\n")
            .arg(uri, plain));
    // Only auth-int offered: answered without qop.
    ASSERT_TRUE(
        digest.ReadChallenge(QStringLiteral("Digest realm=\"r\", nonce=\"n2\", qop=\"auth-int\"")));
    // The response directly after the algorithm shows that qop, client nonce and count are all
    // left out.
    EXPECT_TRUE(digest
                    .Line(RtspDigest::Style::Request, QStringLiteral("PLAY"), uri,
                        QStringLiteral("u"), QStringLiteral("p"))
                    .contains(QStringLiteral(",algorithm=MD5,response=")));
}

TEST(RtspPartsTest, AnswerParts)
{
    // The id ends at the semicolon or at the end of the line, and other punctuation belongs to it.
    EXPECT_EQ(RtspSessionId("RTSP/1.0 200 OK\r\nSession: a-b_c.d+e$f;timeout=60\r\n\r\n"),
        QStringLiteral("a-b_c.d+e$f"));
    EXPECT_EQ(RtspSessionId("Session: 12345\r\n"), QStringLiteral("12345"));
    // Longer ids are cut to 255 characters, not refused.
    EXPECT_EQ(RtspSessionId("Session: " + QByteArray(400, 'x') + "\r\n").size(), 255);
    QString reason;
    EXPECT_EQ(RtspStatus("RTSP/1.0 454 Session Not Found\r\n", &reason), 454);
    // The reason keeps the number, so it can be shown to the user as it stands.
    EXPECT_EQ(reason, QStringLiteral("454 Session Not Found"));
    // 0 stands for a line that is not an RTSP status line, even if it contains a valid-looking
    // code.
    EXPECT_EQ(RtspStatus("HTTP/1.0 200 OK\r\n"), 0);
}

// ---------------------------------------------------------------------------
// Interleaved framing and RTP headers.

QByteArray Rtp(
    QByteArray payload, bool marker = false, uint16_t sequence = 1, uint32_t timestamp = 1000)
{
    // The second byte is type 96, or 0x60, with 0x80 added for the marker. The other defaults suit
    // tests that look only at the framing or the payload.
    QByteArray h = Bytes({0x80, marker ? 0xE0 : 0x60, sequence >> 8, sequence & 0xFF,
        int(timestamp >> 24), int((timestamp >> 16) & 0xFF), int((timestamp >> 8) & 0xFF),
        int(timestamp & 0xFF), 1, 2, 3, 4});
    return h + payload;
}

// A length given by the caller goes into the prefix unchecked, so a packet can claim more bytes
// than it has. The default -1 writes the true size.
QByteArray Frame(int channel, const QByteArray& packet, int length = -1)
{
    if (length < 0)
        length = int(packet.size());
    return Bytes({'$', channel, length >> 8, length & 0xFF}) + packet;
}

// Calls Next until it has nothing more to give. The framer keeps no position itself: consumed
// carries it from call to call and ends as the number of bytes a caller may drop. Each packet is
// copied, since the framer only points into the stream.
std::vector<std::pair<int, QByteArray>> TakeAll(
    const InterleavedFramer& framer, const QByteArray& stream, int* consumedOut = nullptr)
{
    std::vector<std::pair<int, QByteArray>> out;
    int consumed = 0;
    while (auto p = framer.Next(U8(stream), int(stream.size()), consumed))
        out.push_back({p->channel, QByteArray(reinterpret_cast<const char*>(p->data), p->length)});
    if (consumedOut)
        *consumedOut = consumed;
    return out;
}

TEST(RtspPartsTest, FramingTakesPacketsOnceTheNextByteIsThere)
{
    const InterleavedFramer framer(InterleavedFramer::Correction::Backward, {0, 2});
    const QByteArray a = Rtp("aaaa");
    // The payload contains a "$" followed by the known channel 2, which looks like the start of
    // another packet.
    const QByteArray b = Rtp("bb$\x02zz");
    int consumed = 0;
    // The last packet waits for the byte after it.
    auto got = TakeAll(framer, Frame(0, a) + Frame(2, b), &consumed);
    // The second packet is complete, but it has no marker and no byte follows it, so it stays in
    // the stream: consumed is 20, the prefix of 4 and the 16 bytes of the first packet.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, a);
    EXPECT_EQ(consumed, 4 + a.size());
    // A keep-alive answer after a packet is skipped whole, body included.
    const QByteArray answer = "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 5\r\n\r\n$$$$$";
    got = TakeAll(framer, Frame(0, a) + answer + Frame(2, b) + Frame(0, a) + "$");
    // The five "$" of the answer's body were skipped by its Content-Length. Searching them for a
    // packet could have lost the one behind.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].second, b) << "a $ and a channel inside a packet do not cut it";
    // Junk before a packet is skipped to the next "$" with a known channel.
    got = TakeAll(framer, "xx$\x07yy" + Frame(0, a) + "$");
    // Channel 7 is not among the framer's channels 0 and 2, so its "$" does not count as a start.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, a);
}

// The last packet of a picture (marker bit) that ends the held bytes goes at
// once: waiting for the next packet would hold the picture a frame interval.
// One that may have swallowed a packet, or is not whole, waits as any other.
TEST(RtspPartsTest, APacketEndingAPictureAndTheHeldBytesGoesAtOnce)
{
    const InterleavedFramer framer(InterleavedFramer::Correction::Backward, {0, 2});
    const QByteArray first = Rtp("aaaa");
    const QByteArray last = Rtp(QByteArray(40, 'z'), true);
    // The first packet is followed by another in every row and is always taken, so 2 means that
    // the last one went as well and 1 that it was held back.
    const struct {
        const char* name;
        QByteArray stream;
        size_t taken;
    } cases[] = {
        {"marker bit, whole", Frame(0, first) + Frame(0, last), 2},
        {"marker bit on the audio channel", Frame(0, first) + Frame(2, last), 2},
        {"no marker bit", Frame(0, first) + Frame(0, Rtp(QByteArray(40, 'z'))), 1},
        {"marker bit, not whole yet", Frame(0, first) + Frame(0, last).chopped(1), 1},
        {"marker bit, a packet inside", Frame(0, first) + Frame(0, Rtp("zz$\x02" + QByteArray(20, 'z'), true)), 1},
        {"marker bit on an unknown channel", Frame(0, first) + Frame(5, last), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int consumed = 0;
        const auto got = TakeAll(framer, c.stream, &consumed);
        ASSERT_EQ(got.size(), c.taken);
        if (c.taken == 2) {
            EXPECT_EQ(got[1].second, last);
            // Nothing is held back, not even a part of the last packet.
            EXPECT_EQ(consumed, c.stream.size());
        }
    }
}

TEST(RtspPartsTest, OverlongLengthsAreCutBeforeTheNextKnownChannel)
{
    // The first packet has 52 bytes and claims 72, so taking it at its word would swallow the
    // second packet's prefix and 16 bytes of its header and data.
    const QByteArray a = Rtp(QByteArray(40, 'a'));
    const QByteArray b = Rtp(QByteArray(30, 'b'));
    // The first packet's length claims 20 bytes more than it has.
    const QByteArray stream
        = Frame(0, a, int(a.size()) + 20) + Frame(0, b) + QByteArray(20, 'x') + "$";
    for (auto correction :
        {InterleavedFramer::Correction::Backward, InterleavedFramer::Correction::Forward}) {
        // -1 fills the place of the second channel when there is no sound.
        const InterleavedFramer framer(correction, {0, -1});
        const auto got = TakeAll(framer, stream);
        // At least two, because the filler behind the second packet is not part of what is being
        // checked.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0].second, a);
        EXPECT_EQ(got[1].second, b);
    }
}

TEST(RtspPartsTest, RtpHeadersMustFitThePacket)
{
    // Each CSRC takes 4 bytes, so two of them use up the digits 1 to 8 and leave "d" as the
    // payload.
    QByteArray csrc = Rtp("12345678d");
    csrc[0] = char(0x82); // two CSRCs
    // A count of 15 needs 60 bytes where only 5 follow.
    QByteArray csrc15 = Rtp("short");
    csrc15[0] = char(0x8F);
    // The extension starts with 4 bytes whose last two give its length in words of 4 bytes. One
    // word is skipped here; the next packet claims 9 words, or 36 bytes, and holds 4.
    QByteArray extension = Rtp(Bytes({0xBE, 0xDE, 0, 1, 1, 2, 3, 4}) + "pay");
    extension[0] = char(0x90);
    QByteArray longExtension = Rtp(Bytes({0xBE, 0xDE, 0, 9, 1, 2, 3, 4}));
    longExtension[0] = char(0x90);
    // The last byte tells how many bytes to remove and counts itself, so 3 takes off 0, 0, 3. That
    // is also why a padding of 0 cannot be right.
    QByteArray padded = Rtp(QByteArray("data") + Bytes({0, 0, 3}));
    padded[0] = char(0xA0);
    QByteArray overPadded = Rtp(Bytes({1, 40}));
    overPadded[0] = char(0xA0);
    QByteArray zeroPadding = Rtp(Bytes({1, 0}));
    zeroPadding[0] = char(0xA0);
    struct Case {
        const char* name;
        QByteArray packet;
        // No value means that the packet is refused. This differs from an empty payload: a header
        // with nothing behind it is a valid packet.
        std::optional<QByteArray> payload;
    } cases[] = {
        {"plain", Rtp("payload"), QByteArray("payload")},
        {"two CSRCs", csrc, QByteArray("d")}, // 8 bytes of CSRCs
        {"CSRC 15 in a short packet", csrc15, std::nullopt},
        {"extension", extension, QByteArray("pay")},
        {"extension beyond the packet", longExtension, std::nullopt},
        {"padding", padded, QByteArray("data")},
        {"padding beyond the payload", overPadded, std::nullopt},
        {"padding of 0", zeroPadding, std::nullopt},
        {"length 0", QByteArray(), std::nullopt},
        {"header only", Rtp(""), QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = ParseRtp(U8(c.packet), int(c.packet.size()));
        // Asserts, so that the comparison below never reads a missing value.
        ASSERT_EQ(r.has_value(), c.payload.has_value());
        if (r) {
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(r->data), r->length), *c.payload);
        }
    }
}

// ---------------------------------------------------------------------------
// Depacketisers.

RtpPayload Payload(const QByteArray& bytes, bool marker = false, uint32_t timestamp = 1000)
{
    // Only points at the bytes, so they must live until Push returns. A temporary made inside the
    // same Push statement does.
    RtpPayload p;
    p.data = U8(bytes);
    p.length = int(bytes.size());
    p.marker = marker;
    p.timestamp = timestamp;
    return p;
}

TEST(RtspPartsTest, H264UnitsGetStartCodes)
{
    // In a packet of type 24 each unit follows its own 16-bit size; one wrong size discards the
    // whole packet, even the good unit before it. Type 28 carries a unit in fragments: 0x7C gives
    // the top bits 0x60 and 0x85 the start flag and type 5, which together restore the header
    // 0x65. The fragments after it add only their data.
    struct Case {
        const char* name;
        std::vector<QByteArray> packets; // the last carries the marker
        QByteArray unit;
    } cases[] = {
        {"single NAL", {Bytes({0x65, 1, 2, 3})}, Bytes({0, 0, 1, 0x65, 1, 2, 3})},
        {"STAP-A with two units", {Bytes({0x78, 0, 2, 0x67, 9, 0, 3, 0x68, 8, 7})},
            Bytes({0, 0, 1, 0x67, 9, 0, 0, 1, 0x68, 8, 7})},
        {"STAP-A with a size beyond the packet", {Bytes({0x78, 0, 2, 0x67, 9, 0, 9, 0x68})},
            QByteArray()},
        {"FU-A", {Bytes({0x7C, 0x85, 1, 2}), Bytes({0x7C, 0x05, 3}), Bytes({0x7C, 0x45, 4})},
            Bytes({0, 0, 1, 0x65, 1, 2, 3, 4})},
        {"FU-A without its start", {Bytes({0x7C, 0x05, 3}), Bytes({0x7C, 0x45, 4})}, QByteArray()},
        {"ignored types", {Bytes({0x19, 1}), Bytes({0x1D, 1})}, QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264Depacketiser d;
        std::vector<QByteArray> units;
        const PictureSink sink = [&](const uint8_t* b, int n) {
            units.emplace_back(reinterpret_cast<const char*>(b), n);
        };
        // Only the last packet gets the marker, which is what hands the unit to the sink.
        for (size_t i = 0; i < c.packets.size(); ++i)
            d.Push(Payload(c.packets[i], i + 1 == c.packets.size()), sink);
        if (c.unit.isEmpty()) {
            EXPECT_TRUE(units.empty());
        } else {
            ASSERT_EQ(units.size(), 1u);
            EXPECT_EQ(units[0], c.unit);
        }
    }
    // Without a marker a new time stamp ends the access unit.
    H264Depacketiser d;
    std::vector<int> sizes;
    const PictureSink sink = [&](const uint8_t*, int n) { sizes.push_back(n); };
    const QByteArray a = Bytes({0x41, 1}), b = Bytes({0x41, 2, 3});
    d.Push(Payload(a, false, 1), sink);
    d.Push(Payload(a, false, 1), sink);
    d.Push(Payload(b, false, 2), sink);
    // The two units of time 1 come out together as 2 * (3 + 2) = 10 bytes when time 2 begins. The
    // unit of time 2 is still held, so there is no second size.
    EXPECT_EQ(sizes, std::vector<int>({10}));
}

// The size is given in units of 8 pixels. The extra bytes go between the main header and the scan,
// where a restart header or quantisation tables belong.
QByteArray JpegPacket(
    int offset, int type, int q, int w8, int h8, const QByteArray& body, QByteArray extra = {})
{
    return Bytes({0, offset >> 16, (offset >> 8) & 0xFF, offset & 0xFF, type, q, w8, h8}) + extra
        + body;
}

TEST(RtspPartsTest, JpegHeadersAreWrittenForThePayload)
{
    // The same object serves the whole test, and the order of the steps matters: whether tables
    // are written depends on the Q of the frames before.
    JpegDepacketiser d;
    std::vector<QByteArray> frames;
    const PictureSink sink = [&](const uint8_t* b, int n) {
        frames.emplace_back(reinterpret_cast<const char*>(b), n);
    };
    const QByteArray scan(100, 's');
    d.Push(Payload(JpegPacket(0, 1, 50, 8, 6, scan.left(60))), sink);
    d.Push(Payload(JpegPacket(60, 1, 50, 8, 6, scan.mid(60)), true), sink);
    ASSERT_EQ(frames.size(), 1u);
    const QByteArray& f = frames[0];
    // The segment holds both quantisation tables: 132 = 2 + 2 * (1 + 64).
    EXPECT_TRUE(f.startsWith(Bytes({0xFF, 0xD8, 0xFF, 0xDB, 0, 132, 0})));
    EXPECT_TRUE(f.endsWith(scan + Bytes({0xFF, 0xD9}))) << "the missing end marker is added";
    const qsizetype sof = f.indexOf(Bytes({0xFF, 0xC0}));
    ASSERT_GT(sof, 0);
    // Height comes before width, so 6 * 8 = 48 stands in front of 8 * 8 = 64.
    EXPECT_EQ(f.mid(sof + 5, 4), Bytes({0, 48, 0, 64}));
    // Offset 11 from the marker is the sampling byte of the first component, after length,
    // precision, size, component count and its id.
    EXPECT_EQ(f[sof + 11], char(0x22)) << "type 1 is 4:2:0";
    EXPECT_TRUE(f.contains(Bytes({0xFF, 0xC4})));
    EXPECT_FALSE(f.contains(Bytes({0xFF, 0xDD})));

    // Same Q: no tables again; type 0 and a restart header (type 64).
    d.Push(
        Payload(JpegPacket(0, 64, 50, 8, 6, scan, Bytes({0, 4, 0xFF, 0xFF})) + Bytes({0xFF, 0xD9}),
            true),
        sink);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(frames[1].contains(Bytes({0xFF, 0xDB})));
    EXPECT_FALSE(frames[1].contains(Bytes({0xFF, 0xC4})));
    // The restart interval 4 comes from the packet's extra header, and the segment's own length
    // happens to be 4 too.
    EXPECT_TRUE(frames[1].contains(Bytes({0xFF, 0xDD, 0, 4, 0, 4})));
    EXPECT_TRUE(frames[1].endsWith(scan + Bytes({0xFF, 0xD9})));
    // This payload brought its own end marker, so none may be added.
    EXPECT_FALSE(frames[1].endsWith(Bytes({0xFF, 0xD9, 0xFF, 0xD9})));
    EXPECT_EQ(frames[1][frames[1].indexOf(Bytes({0xFF, 0xC0})) + 11], char(0x21))
        << "type 0 is 4:2:2";

    // In-band tables (Q 255) and a changed Q write the tables again.
    QByteArray tables(128, char(3));
    // For Q 255 the payload header is followed by 4 bytes that end in the table length; 128 means
    // two tables of 64.
    d.Push(Payload(JpegPacket(0, 1, 255, 8, 6, scan, Bytes({0, 0, 0, 128}) + tables), true), sink);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[2].contains(Bytes({0xFF, 0xDB, 0, 132, 0}) + tables.left(64)));
    // One in-band table (ffmpeg sends one when both are equal) serves all
    // three components.
    d.Push(
        Payload(JpegPacket(0, 1, 255, 8, 6, scan, Bytes({0, 0, 0, 64}) + QByteArray(64, char(4))),
            true),
        sink);
    ASSERT_EQ(frames.size(), 4u);
    // A single table makes a segment of 2 + 1 + 64 = 67 bytes.
    EXPECT_TRUE(frames[3].contains(Bytes({0xFF, 0xDB, 0, 67, 0}) + QByteArray(64, char(4))));
    const qsizetype oneSof = frames[3].indexOf(Bytes({0xFF, 0xC0}));
    // Each component has an id, a sampling byte and a table number. All three name table 0,
    // because no table 1 was written.
    EXPECT_EQ(frames[3].mid(oneSof + 10, 9), Bytes({0, 0x22, 0, 1, 0x11, 0, 2, 0x11, 0}));
    // Takes this frame off again, so the counts below go on from 3.
    frames.pop_back();
    // A lost fragment drops the frame; a quantisation header beyond the packet too.
    d.Push(Payload(JpegPacket(0, 1, 40, 8, 6, scan)), sink);
    // The second fragment starts at 500 where only 100 bytes have arrived, so the gap shows the
    // loss.
    d.Push(Payload(JpegPacket(500, 1, 40, 8, 6, scan), true), sink);
    // The header announces 128 bytes of tables and the packet has 10 left.
    d.Push(Payload(JpegPacket(0, 1, 255, 8, 6, scan.left(10), Bytes({0, 0, 0, 128})), true), sink);
    EXPECT_EQ(frames.size(), 3u);
    // The tables of the lost frame are written with the next one.
    d.Push(Payload(JpegPacket(0, 1, 40, 8, 6, scan), true), sink);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_TRUE(frames[3].contains(Bytes({0xFF, 0xDB})));
}

// A JPEG of TurboJPEG with the standard tables, cut into RFC 2435 packets,
// comes back decodable with its colours.
TEST(RtspPartsTest, JpegRoundTripThroughPackets)
{
    const int w = 64, h = 48;
    std::vector<uint8_t> rgb(size_t(w * h * 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[size_t((y * w + x) * 3)];
            // Red changes between left and right, green between top and bottom, so the four
            // quarters have different colours and a swapped or shifted picture cannot pass.
            p[0] = x < w / 2 ? 200 : 20;
            p[1] = y < h / 2 ? 180 : 30;
            p[2] = 90;
        }
    for (int sampling : {TJSAMP_420, TJSAMP_422}) {
        SCOPED_TRACE(sampling);
        tjhandle c = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        // The quality must equal the Q of 50 in the packets below: only that number travels, and
        // the depacketiser rebuilds the quantisation tables from it.
        ASSERT_EQ(tjCompress2(c, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, sampling, 50, 0), 0);
        // Copies the picture, because tjFree releases the buffer that TurboJPEG allocated.
        const QByteArray file(reinterpret_cast<char*>(jpeg), qsizetype(size));
        tjFree(jpeg);
        tjDestroy(c);
        // The scan: after the SOS segment, up to the end marker.
        const qsizetype sos = file.indexOf(Bytes({0xFF, 0xDA}));
        // The segment's length includes its own 2 bytes but not the marker, so the scan starts at
        // sos + 2 + length. The last 2 bytes of the file are the end marker and are left off.
        const int sosLength = (uchar(file[sos + 2]) << 8) | uchar(file[sos + 3]);
        const QByteArray scan
            = file.mid(sos + 2 + sosLength, file.size() - (sos + 2 + sosLength) - 2);
        JpegDepacketiser d;
        QByteArray out;
        const int type = sampling == TJSAMP_420 ? 1 : 0;
        // The byte position in the scan is also the fragment offset, and the piece that reaches
        // the end gets the marker.
        for (qsizetype at = 0; at < scan.size(); at += 100) {
            const QByteArray piece = scan.mid(at, 100);
            d.Push(Payload(
                       JpegPacket(int(at), type, 50, w / 8, h / 8, piece), at + 100 >= scan.size()),
                [&](const uint8_t* b, int n) {
                    out = QByteArray(reinterpret_cast<const char*>(b), n);
                });
        }
        ASSERT_FALSE(out.isEmpty());
        tjhandle dh = tjInitDecompress();
        std::vector<uint8_t> back(size_t(w * h * 3));
        ASSERT_EQ(tjDecompress2(
                      dh, U8(out), (unsigned long)out.size(), back.data(), w, 0, h, TJPF_RGB, 0),
            0)
            << tjGetErrorStr();
        tjDestroy(dh);
        // One point in each quarter, 8 pixels or more from the colour borders, where compression
        // blurs. The tolerance of 24 allows for the loss that remains.
        for (auto [x, y] : {std::pair {8, 8}, {56, 8}, {8, 40}, {56, 40}}) {
            const uint8_t* a = &rgb[size_t((y * w + x) * 3)];
            const uint8_t* b = &back[size_t((y * w + x) * 3)];
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(a[k], b[k], 24) << x << "," << y;
        }
    }
}

TEST(RtspPartsTest, Mpeg4PlanesAreCutAtTheNextStart)
{
    Mpeg4Depacketiser d;
    std::vector<QByteArray> planes;
    const PictureSink sink = [&](const uint8_t* b, int n) {
        planes.emplace_back(reinterpret_cast<const char*>(b), n);
    };
    const QByteArray config = Bytes({0, 0, 1, 0xB0, 1, 0, 0, 1, 0x20, 9, 9, 9});
    const QByteArray vop1 = Bytes({0, 0, 1, 0xB6, 1, 1, 1, 1, 1});
    const QByteArray vop2 = Bytes({0, 0, 1, 0xB6, 2, 2, 2, 2, 2});
    // What comes before the first start code is dropped, and the picture is cut in the middle to
    // show that it is joined again.
    d.Push(Payload("junk" + config + vop1.left(5)), sink);
    d.Push(Payload(vop1.mid(5)), sink);
    d.Push(Payload(vop2), sink);
    // The second picture's start code ends the first plane. That second picture is itself still
    // held, so only one has come out.
    ASSERT_EQ(planes.size(), 1u);
    // The configuration in front of a picture stays with it as one plane.
    EXPECT_EQ(planes[0], config + vop1);
    // The marker bit ends the plane without waiting for the next.
    d.Push(Payload(QByteArray(), true), sink);
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[1], vop2);
}

TEST(RtspPartsTest, AacAccessUnitsAreListedWhole)
{
    // The payload opens with the total length of the unit headers in bits. Each header has 16
    // bits, with the unit's size in the upper 13, hence the shift by 3. In the "three" row 48 bits
    // are 6 bytes of headers, so the data starts at 2 + 6 = 8 and the units lie at 8, 10 and 11.
    // One unit that does not fit empties the whole list, the good ones included.
    struct Case {
        const char* name;
        QByteArray payload;
        std::vector<std::pair<int, int>> units;
    } cases[] = {
        {"one", Bytes({0, 16, 0, 3 << 3}) + "abc", {{4, 3}}},
        {"three", Bytes({0, 48, 0, 2 << 3, 0, 1 << 3, 0, 3 << 3}) + "aabccc",
            {{8, 2}, {10, 1}, {11, 3}}},
        {"a unit beyond the payload", Bytes({0, 32, 0, 2 << 3, 0, 9 << 3}) + "aab", {}},
        {"headers beyond the payload", Bytes({0, 160, 0}), {}},
        {"no headers", Bytes({0, 0}) + "x", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<int, int>> got;
        for (const AacAccessUnit& u : AacAccessUnits(U8(c.payload), int(c.payload.size())))
            got.push_back({u.offset, u.length});
        EXPECT_EQ(got, c.units);
    }
}

TEST(RtspPartsTest, MuLawExpandsToTheG711Table)
{
    // The codes are stored with all bits inverted. 0xE7 becomes 0x18, exponent 1 and mantissa 8,
    // which gives ((8 * 8 + 132) * 2) - 132 = 260. 0xFF and 0x7F are the two codes for zero, and
    // 0x80 and 0x00 the two ends of the range.
    const uint8_t codes[] = {0xFF, 0x7F, 0x80, 0x00, 0xF0, 0x70, 0xE7};
    const int16_t expected[] = {0, 0, 32124, -32124, 120, -120, 260};
    int16_t pcm[7];
    ExpandMuLaw(codes, 7, pcm);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(pcm[i], expected[i]) << i;
}

} // namespace
