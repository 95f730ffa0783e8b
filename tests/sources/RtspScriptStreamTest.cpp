// The streaming states of the fixed scripts over a fed stream: the same
// frames and sound in every slicing of the stream, and what junk before a
// packet does (the AVTECH and banner states find the next packet, CAM3 and
// the direct script wait).
#include "sources/IpCamSocket.h"
#include "sources/RtspScripts.h"
#include "tests/sources/RtspTestDoubles.h"
#include "tests/support/TempDataRoot.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace zk::test;

// Stands in for the decoders and records every frame the socket hands over. Each open succeeds and
// nothing is decoded; the size callback is ignored, so no picture size is ever reported back.
class Media final : public IIpCamMedia {
public:
    std::vector<QByteArray> decoded;
    bool OpenVideoDecoder(int, int, int, QByteArrayView) override { return true; }
    bool OpenAudioDecoder(int, int, int, QByteArrayView) override { return true; }
    bool CreateScaler(int) override { return true; }
    bool DecodeVideo(const uint8_t* bytes, int length, const std::function<bool(QSize)>&) override
    {
        // The bytes are copied, so the record stays valid when the caller reuses its buffer.
        decoded.emplace_back(reinterpret_cast<const char*>(bytes), length);
        return true;
    }
    void CloseDecoders() override { }
};

// Wraps a payload in a 12-byte RTP header and the interleaved RTSP frame: a dollar sign, the
// channel and a big-endian length that counts the RTP header too. A payload of 256 bytes gives
// 268, sent as 01 0C. Marker and timestamp stay zero, so no packet says that it ends a frame.
QByteArray Packet(int channel, const QByteArray& payload, uint16_t sequence)
{
    QByteArray rtp(12, '\0');
    rtp[0] = char(0x80);
    rtp[2] = char(sequence >> 8);
    rtp[3] = char(sequence);
    rtp += payload;
    QByteArray out("$");
    out.append(char(channel));
    out.append(char(rtp.size() >> 8));
    out.append(char(rtp.size() & 0xFF));
    return out + rtp;
}

// Frames of a sequence header then VOPs, each with 600 bytes that hold no
// start code, split into packets of at most 256 bytes, with a sound packet
// after each frame.
QByteArray Stream()
{
    QByteArray stream;
    // Video and sound share this one counter, so the numbers on either channel alone have gaps.
    uint16_t sequence = 0;
    for (int f = 0; f < 12; ++f) {
        QByteArray frame = QByteArray::fromHex(f == 0 ? "000001b0f5000001b6" : "000001b6");
        // The filler lies between 0x10 and 0xEF and so never holds the zero bytes of a start code.
        // Each frame is 37 bytes longer than the one before, so frames end at different places in
        // their last packet. The first has 609 bytes and goes out as 256, 256 and 97.
        for (int i = 0; i < 600 + f * 37; ++i)
            frame.append(char(0x10 + (i * 7 + f) % 0xE0));
        for (int at = 0; at < frame.size(); at += 256)
            stream += Packet(0, frame.mid(at, 256), sequence++);
        QByteArray sound;
        // The values run on from one frame to the next and wrap at 256, so a lost or misplaced
        // sound packet shows in the comparison.
        for (int i = 0; i < 80; ++i)
            sound.append(char(f * 80 + i));
        stream += Packet(2, sound, sequence++);
    }
    return stream;
}

struct Result {
    std::vector<QByteArray> frames;
    QByteArray sound;
    int state = 0;
};

// Puts a socket straight into one streaming state and feeds it junk, if any, and then the stream,
// in pieces of slice bytes. The slice must be above zero, or the sending loop would not advance.
Result Feed(int model, int state, const QByteArray& junk, const QByteArray& stream, int slice)
{
    TempDataRoot root;
    RtspTestCamera camera {QStringLiteral("Cameras\\fed"), {320, 240}, true};
    zk::TestClock clock {1000};
    auto media = std::make_shared<Media>();
    auto sound = std::make_shared<RtspTestSoundSink>();
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    RtspFedSocket socket(IpCamServices {&camera, &clock, media, sound}, model,
        QStringLiteral("00112233445566778899aa"), QStringLiteral("/cam"), QString(), QString(),
        QString());
    EXPECT_TRUE(socket.Attach(pair[0]));
    socket.Connected();
    // Set after Attach and Connected, so the request exchange is skipped and the first bytes fed
    // meet the streaming state.
    socket.m_state = state;
    // A state entered directly may find no assembly buffer yet, so one is supplied here.
    if (socket.m_assembly.empty())
        socket.m_assembly.assign(CIpCamSocket::kAssemblyBufferBytes, 0);
    const auto send = [&](const QByteArray& bytes) {
        for (qsizetype at = 0; at < bytes.size(); at += slice) {
            const QByteArray part = bytes.mid(at, slice);
            EXPECT_EQ(::send(pair[1], part.constData(), size_t(part.size()), 0), part.size());
            // Offered after every piece, so the socket has to cope with each partial packet before
            // more arrives.
            socket.Offer();
        }
    };
    if (!junk.isEmpty())
        send(junk);
    send(stream);
    // Taken before Close, so the state is the one the stream left behind.
    Result r {media->decoded, sound->bytes, socket.m_state};
    socket.Close();
    ::close(pair[1]);
    return r;
}

struct StateRow {
    const char* name;
    int model;
    int state;
    bool resynchronises;
};

TEST(RtspScriptStream, EverySlicingGivesTheSameFramesAndSound)
{
    RegisterRtspTunnelStates();
    const QByteArray stream = Stream();
    for (const StateRow& row :
        {StateRow {"AVTECH", 50, 184, true}, StateRow {"banner", 58, 587, true},
            StateRow {"CAM3", 97, 976, false}, StateRow {"direct", 117, 1174, false}}) {
        SCOPED_TRACE(row.name);
        const Result whole = Feed(row.model, row.state, {}, stream, 65536);
        // Twelve frames are fed and ten are enough here; the sliced runs below must then match
        // this list exactly.
        EXPECT_GE(whole.frames.size(), 10u);
        EXPECT_EQ(whole.state, row.state);
        for (const QByteArray& frame : whole.frames) {
            // Fatal, because the next check reads the fourth byte. Its high nibble is B for a
            // sequence header (B0) and for a VOP (B6) alike.
            ASSERT_GE(frame.size(), 4);
            EXPECT_TRUE(
                frame.startsWith(QByteArray::fromHex("000001")) && (frame[3] & 0xF0) == 0xB0)
                << frame.left(8).toHex().toStdString();
        }
        // AVTECH's G.726 is off without its description.
        if (row.state != 184) {
            EXPECT_FALSE(whole.sound.isEmpty());
        }
        // One byte splits everything, and 7 always splits the 16 bytes of framing and RTP header.
        // A piece of 1460 bytes holds several packets and ends inside another.
        for (int slice : {1, 7, 1460}) {
            SCOPED_TRACE(slice);
            const Result sliced = Feed(row.model, row.state, {}, stream, slice);
            EXPECT_EQ(sliced.frames, whole.frames);
            EXPECT_EQ(sliced.sound, whole.sound);
        }
        // The junk holds a dollar sign of its own, followed by channel 7 and two bytes that would
        // read as a length of 0x206D, or 8301. A state that took this for a packet would swallow
        // most of the stream.
        const Result junk = Feed(row.model, row.state, QByteArray("junk$\x07 more"), stream, 65536);
        if (row.resynchronises) {
            EXPECT_EQ(junk.frames, whole.frames);
        } else {
            // Waiting means that no frame comes out and the state stays as it was, so the junk
            // does not end the session either.
            EXPECT_TRUE(junk.frames.empty());
            EXPECT_EQ(junk.state, row.state);
        }
    }
}

} // namespace
