// The fixed-script RTSP families' pure parts by tables: each family's
// requests byte for byte, the four MPEG-4 frame cutting rules over buffers
// and the banner family's Digest against an independent computation; the
// POST connection's Base64 bodies.
#include "sources/RtspScripts.h"
#include "sources/RtspTunnelPostSocket.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include <vector>

namespace rtsp_scripts_cases {
namespace {

using namespace rtsp_script;

// The target shared by the tests below. Its port 8080 differs from 554, so each expected URL shows
// whether a request takes the target's port or a fixed 554. The credentials are already Base64,
// ready to follow "Basic ".
Target Camera()
{
    Target t;
    t.host = QStringLiteral("10.0.0.9");
    t.port = 8080;
    t.path = QStringLiteral("/live");
    t.credentials = QStringLiteral("YWUkaM59x0YpbvG0");
    t.session = QStringLiteral("4711");
    t.control = QStringLiteral("trackID=1");
    return t;
}

// Spelled out here, not fetched from the code under test, so any change to an agent string fails
// the rows.
const QString kAvtech = QStringLiteral("AVTECH Application (LIVE555 Streaming Media v2007.01.17)");
const QString kCam3 = QStringLiteral("CAM3 (LIVE555 Streaming Media v2007.11.17)");

// One request: made is built by the family's function while the table is filled, expected is the
// whole text down to the closing empty line.
struct RequestRow {
    const char* name;
    QString made;
    QString expected;
};

TEST(RtspScriptRequests, EachFamilysRequestsAreExact)
{
    const Target t = Camera();
    // Credentials that begin with "Digest " go into the header as they stand, while the plain ones
    // in t gain the word "Basic".
    Target digest = t;
    digest.credentials = QStringLiteral("Digest x");
    // Taken from the code itself, so the banner rows prove only where the agent text stands; its
    // wording is checked at both ends after the loop.
    const QString banner = RtspBannerAgent();
    // The target has credentials in all rows, yet the tunnel, banner and CAM3 DESCRIBE and both
    // direct requests expect no Authorization line. A second SETUP, index 1, asks for interleaved
    // channels 2-3, as the first pair 0-1 belongs to the first track. CSeq differs by family:
    // index 1 gives 11 for the banner and 3 for CAM3.
    const std::vector<RequestRow> rows = {
        {"tunnel POST", TunnelPostHeader(t, QStringLiteral("0123456789abcdef012345")),
            QStringLiteral(
                "POST /live HTTP/1.1\r\nx-sessioncookie: 0123456789abcdef012345\r\n"
                "Content-Type: application/x-rtsp-tunnelled\r\nUser-Agent: "
                "ZaruvAvizizIrOriz\r\nHost: 10.0.0.9:8080\r\nContent-Length: 32767\r\n"
                "Cache-Control: no-cache\r\nAuthorization: Basic YWUkaM59x0YpbvG0\r\n\r\n")},
        {"tunnel DESCRIBE on 554", TunnelDescribe(t, 7),
            QStringLiteral("DESCRIBE rtsp://10.0.0.9:554/live RTSP/1.0\r\nCSeq: 7\r\nAccept: "
                           "application/sdp\r\nUser-Agent: ZaruvAvizizIrOriz\r\n\r\n")},
        {"AVTECH POST", AvtechPostHeader(t.path, QStringLiteral("c")),
            QStringLiteral("POST /live HTTP/1.1\r\nUser-Agent: ") + kAvtech
                + QStringLiteral("\r\nx-sessioncookie: c\r\nContent-Type: "
                                 "application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n"
                                 "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n")},
        {"AVTECH DESCRIBE", AvtechDescribe(t),
            QStringLiteral("DESCRIBE rtsp://10.0.0.9:8080/live RTSP/1.0\r\nCSeq: 1\r\nAccept: "
                           "application/sdp\r\nAuthorization: Basic YWUkaM59x0YpbvG0\r\n"
                           "User-Agent: ")
                + kAvtech + QStringLiteral("\r\n\r\n")},
        {"AVTECH audio SETUP", AvtechAudioSetup(t),
            QStringLiteral("SETUP rtsp://10.0.0.9:8080/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
                           "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: 4711\r\n"
                           "Authorization: Basic YWUkaM59x0YpbvG0\r\nUser-Agent: ")
                + kAvtech + QStringLiteral("\r\n\r\n")},
        {"AVTECH PLAY ends in a slash", AvtechPlay(t),
            QStringLiteral(
                "PLAY rtsp://10.0.0.9:8080/live/ RTSP/1.0\r\nCSeq: 4\r\nSession: 4711\r\n"
                "Range: npt=0.000-\r\nAuthorization: Basic YWUkaM59x0YpbvG0\r\n"
                "User-Agent: ")
                + kAvtech + QStringLiteral("\r\n\r\n")},
        {"banner DESCRIBE", BannerDescribe(t),
            QStringLiteral("DESCRIBE rtsp://10.0.0.9:8080/ RTSP/1.0\r\nCSeq: 8\r\nAccept: "
                           "application/sdp\r\nUser-Agent: ")
                + banner + QStringLiteral("\r\n\r\n")},
        {"banner second SETUP", BannerSetup(digest, 1),
            QStringLiteral("SETUP rtsp://10.0.0.9:8080/track1 RTSP/1.0\r\nCSeq: 11\r\nTransport: "
                           "RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: 4711\r\n"
                           "Authorization: Digest x\r\nUser-Agent: ")
                + banner + QStringLiteral("\r\n\r\n")},
        {"CAM3 POST is HTTP/1.0", Cam3PostHeader(t.path, QStringLiteral("c")),
            QStringLiteral("POST /live HTTP/1.0\r\nUser-Agent: ") + kCam3
                + QStringLiteral("\r\nx-sessioncookie: c\r\nContent-Type: "
                                 "application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n"
                                 "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n")},
        {"CAM3 DESCRIBE on 554", Cam3Describe(t),
            QStringLiteral("DESCRIBE rtsp://10.0.0.9:554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: ")
                + kCam3 + QStringLiteral("\r\n\r\n")},
        {"CAM3 second SETUP", Cam3Setup(t, 1),
            QStringLiteral("SETUP rtsp://10.0.0.9:8080/live/streamid=1 RTSP/1.0\r\nCSeq: 3\r\n"
                           "Session: 4711\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"
                           "Authorization: Basic YWUkaM59x0YpbvG0\r\nUser-Agent: ")
                + kCam3 + QStringLiteral("\r\n\r\n")},
        {"direct SETUP without agent", DirectSetup(t, false),
            QStringLiteral("SETUP rtsp://10.0.0.9:8080/live/trackID=1 RTSP/1.0\r\nCSeq: 2\r\n"
                           "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")},
        {"direct PLAY", DirectPlay(t),
            QStringLiteral(
                "PLAY rtsp://10.0.0.9:8080/live/ RTSP/1.0\r\nCSeq: 4\r\nSession: 4711\r\n"
                "Range: npt=0-\r\nUser-Agent: WbRtspClient\r\n\r\n")},
    };
    // EXPECT lets the remaining rows run after a mismatch, and std::string makes gtest print
    // readable text.
    for (const RequestRow& row : rows)
        EXPECT_EQ(row.made.toStdString(), row.expected.toStdString()) << row.name;
    EXPECT_TRUE(banner.startsWith(QStringLiteral("ZaruvAvizizIrOriz (")));
    EXPECT_TRUE(banner.contains(QStringLiteral("Streaming Media v2005.06.16)")));
}

// Lowercase hex, the form in which a Digest computation feeds one hash into the next.
QByteArray Md5(const QByteArray& text)
{
    return QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex();
}

// Rebuilds the response from plain strings, so an error in BannerDigest cannot hide in a shared
// helper.
TEST(RtspScriptRequests, BannerDigestFollowsItsFormula)
{
    Target t = Camera();
    // The path enters only the second hash; the uri in the finished field stays at the root "/".
    t.path = QStringLiteral("/mpeg4");
    // The arguments are user, password, realm and nonce, as the first hash and the field's text
    // below show.
    const QString field = BannerDigest(QStringLiteral("ipid"), QStringLiteral("ippw"),
        QStringLiteral("cam"), QStringLiteral("f00d"), t);
    const QByteArray ha1 = Md5("ipid:cam:ippw");
    // This hash takes the word GET and the target's path, neither an RTSP method nor the uri that
    // the field carries.
    const QByteArray ha2 = Md5("GET:/mpeg4");
    // The client nonce derives from a fixed name and the server's nonce, so the same input gives
    // the same response and an exact comparison is possible.
    const QByteArray cnonce = Md5("Default Agent Name:::f00d");
    // The two colons before the last hash enclose an empty qop. The count 00000001 and the client
    // nonce are hashed but do not appear in the field.
    const QByteArray response = Md5(ha1 + ":f00d:00000001:" + cnonce + "::" + ha2);
    EXPECT_EQ(field.toStdString(),
        ("Digest username=\"ipid\", realm=\"cam\", nonce=\"f00d\", uri=\"rtsp://10.0.0.9:8080/\", "
         "response=\""
            + response + "\"")
            .toStdString());
}

QByteArray Hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// One buffer and the single step expected from it. The braces in the rows give drop, frame, decode
// and wait in that order; empty braces mean CutStep's own defaults, used where nothing can be cut
// yet.
struct CutRow {
    const char* name;
    Cut rule;
    QByteArray bytes;
    CutStep expected;
};

TEST(RtspScriptCutting, EachRuleOverABuffer)
{
    // MPEG-4 start codes are 00 00 01 and a type byte: b6 opens a VOP, 20 a VOL and b3 a GOP. The
    // pieces are 6, 5 and 4 bytes long, from which the expected offsets follow.
    const QByteArray vop = Hex("000001b6aabb");
    const QByteArray vol = Hex("0000012011");
    const QByteArray gop = Hex("000001b3");
    // Holds no start code and is longer than 32 bytes, so whatever follows it lies past the banner
    // rule's limit.
    const QByteArray filler = QByteArray(40, char(0x55));
    // Some results traced: AVTECH's VOL and VOP make a frame of 5 + 6 = 11 bytes. The banner's
    // next VOP stands at 4 + 40 = 44, while one at byte 4 is too early to end a frame. CAM3 passes
    // over the b3 code at byte 2 and drops 6 bytes, up to the start code whose type is 00. The
    // direct rule keeps a GOP inside the frame, 6 + 4 = 10.
    const std::vector<CutRow> rows = {
        {"AVTECH: too little", Cut::Avtech, Hex("000001"), {}},
        {"AVTECH: junk before a start code", Cut::Avtech, Hex("ffee") + vop, {2, 0, true, true}},
        {"AVTECH: frame ends at any start code after a VOP", Cut::Avtech, vol + vop + gop,
            {0, int(vol.size() + vop.size()), true, false}},
        {"AVTECH: no end yet", Cut::Avtech, vol + vop, {}},
        {"banner: end only from byte 32", Cut::Banner, Hex("000001b0") + Hex("000001b6") + filler,
            {}},
        {"banner: frame to the next VOP past 32", Cut::Banner,
            Hex("000001b0") + filler + Hex("000001b6"), {0, 44, true, false}},
        {"banner: junk frame removed, not decoded", Cut::Banner, Hex("ff") + filler + vop,
            {0, 41, false, false}},
        {"CAM3: junk to a 00 boundary", Cut::Cam3, Hex("ffff000001b3000001000000"),
            {6, 0, true, false}},
        {"CAM3: none found waits", Cut::Cam3, Hex("ffffff"), {0, 0, true, true}},
        {"CAM3: frame ends at a VOL after a VOP", Cut::Cam3, vop + vol,
            {0, int(vop.size()), true, false}},
        {"CAM3: a GOP does not end a frame", Cut::Cam3, vop + gop, {}},
        {"direct: a VOL start is junk", Cut::Direct, vol + vop, {int(vol.size()), 0, true, false}},
        {"direct: frame ends at the next VOP", Cut::Direct, vop + gop + vop,
            {0, int(vop.size() + gop.size()), true, false}},
    };
    for (const CutRow& row : rows) {
        // Called once per row, so a row checks one step and not the repeated cutting of a stream.
        const CutStep got = NextCut(row.rule,
            reinterpret_cast<const uint8_t*>(row.bytes.constData()), int(row.bytes.size()));
        EXPECT_EQ(got.drop, row.expected.drop) << row.name;
        EXPECT_EQ(got.frame, row.expected.frame) << row.name;
        // decode says something only about a frame that was cut, so rows without one do not
        // compare it.
        if (got.frame > 0) {
            EXPECT_EQ(got.decode, row.expected.decode) << row.name;
        }
        EXPECT_EQ(got.wait, row.expected.wait) << row.name;
    }
}

TEST(RtspTunnelPost, BodiesAreTheRequestsWireBytesInBase64)
{
    // The accented letter takes two bytes in UTF-8, so a body made from characters instead of wire
    // bytes would not decode to the same request.
    const QByteArray request = QStringLiteral("DESCRIBE rtsp://h/é RTSP/1.0\r\n\r\n").toUtf8();
    const QByteArray body = CRtspTunnelPostSocket::Encode(request);
    EXPECT_EQ(QByteArray::fromBase64(body), request);
    // The request is 34 bytes, which gives 48 characters with padding but 46 without it. Padding
    // lets bodies sent one after another be told apart.
    EXPECT_EQ(body.size() % 4, 0);
}

} // namespace

} // namespace rtsp_scripts_cases
