/*
 * Builds the request texts of the camera scripts, both the RTSP commands and the HTTP POST headers
 * for tunnels, and cuts the MPEG-4 video that comes back into frames. The builders keep no state:
 * each fills a template from its arguments, so the caller must first put the control, session and
 * credentials of earlier answers into the Target. Most CSeq numbers are constants that fit one
 * fixed order of requests. NextCut only looks at the bytes it is given and says what to drop, what
 * is a frame and whether to wait; its caller moves the bytes and asks again.
 */
#include "sources/RtspScripts.h"

#include <QCryptographicHash>

#include <algorithm>

namespace rtsp_script {
namespace {

const QString kAvtechAgent
    = QStringLiteral("AVTECH Application (LIVE555 Streaming Media v2007.01.17)");
const QString kCam3Agent = QStringLiteral("CAM3 (LIVE555 Streaming Media v2007.11.17)");

QString Md5(const QString& text)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString TunnelledPostHeader(
    const char* version, const QString& agent, const QString& path, const QString& cookie)
{
    // One arg() call fills the four places at once, so a percent escape in the path, such as %20,
    // is not taken for a placeholder. The x-sessioncookie pairs this POST with the GET of the same
    // tunnel.
    return QStringLiteral("POST %1 HTTP/%2\r\nUser-Agent: %3\r\nx-sessioncookie: %4\r\n"
                          "Content-Type: application/x-rtsp-tunnelled\r\nContent-Length: "
                          "32767\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n")
        .arg(path, QString::fromLatin1(version), agent, cookie);
}

QString HostPort(const Target& t)
{
    return QStringLiteral("%1:%2").arg(t.host).arg(t.port);
}

} // namespace

QString TunnelPostHeader(const Target& t, const QString& cookie)
{
    QString header = QStringLiteral("POST %1 HTTP/1.1\r\nx-sessioncookie: %2\r\nContent-Type: "
                                    "application/x-rtsp-tunnelled\r\nUser-Agent: "
                                    "ZaruvAvizizIrOriz\r\nHost: %3\r\nContent-Length: "
                                    "32767\r\nCache-Control: no-cache\r\n")
                         .arg(t.path, cookie, HostPort(t));
    // Further header lines have to go in before the blank line added at the return, which closes
    // the header.
    if (!t.credentials.isEmpty())
        header += QStringLiteral("Authorization: Basic ") + t.credentials + QStringLiteral("\r\n");
    return header + QStringLiteral("\r\n");
}

// Carries no Authorization line; in this tunnel the credentials go in the POST header. The URL has
// port 554 whatever t.port holds.
QString TunnelDescribe(const Target& t, int cseq)
{
    return QStringLiteral("DESCRIBE rtsp://%1:554%2 RTSP/1.0\r\nCSeq: %3\r\nAccept: "
                          "application/sdp\r\nUser-Agent: ZaruvAvizizIrOriz\r\n\r\n")
        .arg(t.host, t.path)
        .arg(cseq);
}

QString AvtechPostHeader(const QString& path, const QString& cookie)
{
    return TunnelledPostHeader("1.1", kAvtechAgent, path, cookie);
}

QString AvtechDescribe(const Target& t)
{
    return QStringLiteral("DESCRIBE rtsp://%1%2 RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n"
                          "Authorization: Basic %3\r\nUser-Agent: %4\r\n\r\n")
        .arg(HostPort(t), t.path, t.credentials, kAvtechAgent);
}

// There is no Session line, because the session is taken from the answer to this request. The
// video's RTP is asked for on channel 0, where OnStream reads it.
QString AvtechVideoSetup(const Target& t)
{
    return QStringLiteral("SETUP rtsp://%1%2/%3 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
                          "RTP/AVP/TCP;unicast;interleaved=0-1\r\nAuthorization: Basic %4\r\n"
                          "User-Agent: %5\r\n\r\n")
        .arg(HostPort(t), t.path, t.control, t.credentials, kAvtechAgent);
}

// Repeats the session of the first SETUP, so that one PLAY starts both tracks. Without audio this
// request is left out and the CSeq goes from 2 to 4.
QString AvtechAudioSetup(const Target& t)
{
    return QStringLiteral("SETUP rtsp://%1%2/%3 RTSP/1.0\r\nCSeq: 3\r\nTransport: "
                          "RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: %4\r\nAuthorization: "
                          "Basic %5\r\nUser-Agent: %6\r\n\r\n")
        .arg(HostPort(t), t.path, t.control, t.session, t.credentials, kAvtechAgent);
}

QString AvtechPlay(const Target& t)
{
    return QStringLiteral("PLAY rtsp://%1%2/ RTSP/1.0\r\nCSeq: 4\r\nSession: %3\r\nRange: "
                          "npt=0.000-\r\nAuthorization: Basic %4\r\nUser-Agent: %5\r\n\r\n")
        .arg(HostPort(t), t.path, t.session, t.credentials, kAvtechAgent);
}

QString BannerPostHeader(const QString& path, const QString& cookie)
{
    return TunnelledPostHeader("1.1", RtspBannerAgent(), path, cookie);
}

// Goes out without credentials, to draw the 401 answer whose realm and nonce BannerDigest needs.
QString BannerDescribe(const Target& t)
{
    return QStringLiteral("DESCRIBE rtsp://%1/ RTSP/1.0\r\nCSeq: 8\r\nAccept: application/sdp\r\n"
                          "User-Agent: %2\r\n\r\n")
        .arg(HostPort(t), RtspBannerAgent());
}

// Here t.credentials is the whole Authorization value with its scheme, as BannerDigest returns it,
// so the template adds no "Basic". The same holds for this family's SETUP and PLAY.
QString BannerDescribeAuthorised(const Target& t)
{
    return QStringLiteral("DESCRIBE rtsp://%1/ RTSP/1.0\r\nCSeq: 9\r\nAccept: application/sdp\r\n"
                          "Authorization: %2\r\nUser-Agent: %3\r\n\r\n")
        .arg(HostPort(t), t.credentials, RtspBannerAgent());
}

// The track names are fixed and t.control is not used. Track 0 goes first, without a session; the
// track1 request needs t.session filled from its answer.
QString BannerSetup(const Target& t, int track)
{
    if (track == 0)
        return QStringLiteral("SETUP rtsp://%1/track0 RTSP/1.0\r\nCSeq: 10\r\nTransport: "
                              "RTP/AVP/TCP;unicast;interleaved=0-1\r\nAuthorization: %2\r\n"
                              "User-Agent: %3\r\n\r\n")
            .arg(HostPort(t), t.credentials, RtspBannerAgent());
    return QStringLiteral("SETUP rtsp://%1/track1 RTSP/1.0\r\nCSeq: 11\r\nTransport: "
                          "RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: %2\r\nAuthorization: "
                          "%3\r\nUser-Agent: %4\r\n\r\n")
        .arg(HostPort(t), t.session, t.credentials, RtspBannerAgent());
}

QString BannerPlay(const Target& t)
{
    return QStringLiteral("PLAY rtsp://%1/ RTSP/1.0\r\nCSeq: 12\r\nSession: %2\r\nRange: "
                          "npt=0.000-\r\nAuthorization: %3\r\nUser-Agent: %4\r\n\r\n")
        .arg(HostPort(t), t.session, t.credentials, RtspBannerAgent());
}

// The user, realm and nonce are put between quotes unescaped, so the caller has to refuse values
// with quotes or line breaks beforehand.
QString BannerDigest(const QString& user, const QString& password, const QString& realm,
    const QString& nonce, const Target& t)
{
    const QString ha1 = Md5(user + u':' + realm + u':' + password);
    const QString ha2 = Md5(QStringLiteral("GET:") + t.path);
    const QString cnonce = Md5(QStringLiteral("Default Agent Name:::") + nonce);
    const QString response = Md5(
        ha1 + u':' + nonce + QStringLiteral(":00000001:") + cnonce + QStringLiteral("::") + ha2);
    return QStringLiteral(
        "Digest username=\"%1\", realm=\"%2\", nonce=\"%3\", uri=\"rtsp://%4/\", response=\"%5\"")
        .arg(user, realm, nonce, HostPort(t), response);
}

QString Cam3PostHeader(const QString& path, const QString& cookie)
{
    return TunnelledPostHeader("1.0", kCam3Agent, path, cookie);
}

QString Cam3Describe(const Target& t)
{
    return QStringLiteral("DESCRIBE rtsp://%1:554%2 RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: %3\r\n\r\n")
        .arg(t.host, t.path, kCam3Agent);
}

// Stream 0 is the video; any other value asks for the audio and needs the session from the answer
// to stream 0.
QString Cam3Setup(const Target& t, int stream)
{
    if (stream == 0)
        return QStringLiteral("SETUP rtsp://%1%2/streamid=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
                              "RTP/AVP/TCP;unicast;interleaved=0-1\r\nAuthorization: Basic %3\r\n"
                              "User-Agent: %4\r\n\r\n")
            .arg(HostPort(t), t.path, t.credentials, kCam3Agent);
    return QStringLiteral("SETUP rtsp://%1%2/streamid=1 RTSP/1.0\r\nCSeq: 3\r\nSession: %3\r\n"
                          "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nAuthorization: Basic "
                          "%4\r\nUser-Agent: %5\r\n\r\n")
        .arg(HostPort(t), t.path, t.session, t.credentials, kCam3Agent);
}

QString Cam3Play(const Target& t)
{
    return QStringLiteral("PLAY rtsp://%1%2 RTSP/1.0\r\nCSeq: 4\r\nSession: %3\r\nRange: "
                          "npt=0.000-\r\nAuthorization: Basic %4\r\nUser-Agent: %5\r\n\r\n")
        .arg(HostPort(t), t.path, t.session, t.credentials, kCam3Agent);
}

// t.control has to name the track that is asked for, so the caller sets it anew before each SETUP.
QString DirectSetup(const Target& t, bool audio)
{
    if (!audio)
        return QStringLiteral("SETUP rtsp://%1%2/%3 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
                              "RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n")
            .arg(HostPort(t), t.path, t.control);
    return QStringLiteral("SETUP rtsp://%1%2/%3 RTSP/1.0\r\nCSeq: 3\r\nSession: %4\r\nTransport: "
                          "RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n")
        .arg(HostPort(t), t.path, t.control, t.session);
}

QString DirectPlay(const Target& t)
{
    return QStringLiteral("PLAY rtsp://%1%2/ RTSP/1.0\r\nCSeq: 4\r\nSession: %3\r\nRange: "
                          "npt=0-\r\nUser-Agent: WbRtspClient\r\n\r\n")
        .arg(HostPort(t), t.path, t.session);
}

// ---------------------------------------------------------------------------
// Frame cutting.

namespace {

// The length is tested first, so a position near the end reads nothing past the data.
bool StartCodeAt(const uint8_t* d, int length, int at)
{
    return at + 3 <= length && d[at] == 0 && d[at + 1] == 0 && d[at + 2] == 1;
}

// The first start code at or after `from` whose next byte passes `accept`
// (any when null); -1 when none is whole.
template <typename Accept> int FindStartCode(const uint8_t* d, int length, int from, Accept accept)
{
    // The bound asks for the prefix and its type byte: with length 10 the last place tried is 6. A
    // code cut off by the end is found once more bytes have come.
    for (int i = std::max(from, 0); i + 4 <= length; ++i) {
        if (StartCodeAt(d, length, i) && accept(d[i + 3]))
            return i;
    }
    return -1;
}

bool Any(uint8_t)
{
    return true;
}
// In MPEG-4 part 2, B0 starts a visual object sequence and B6 a VOP, one coded picture.
bool VopOrSequence(uint8_t b)
{
    return b == 0xB0 || b == 0xB6;
}
// 00 and 20 start a video object and its layer. Stopping there too keeps headers that are sent
// again with the picture after them.
bool Cam3Boundary(uint8_t b)
{
    return b == 0xB0 || b == 0xB6 || b == 0x00 || b == 0x20;
}
bool Vop(uint8_t b)
{
    return b == 0xB6;
}

// A frame ends at the first start code passing `end` after the first VOP
// start code.
CutStep FrameAfterVop(const uint8_t* d, int length, bool (*end)(uint8_t))
{
    // Codes before the VOP do not end the frame, so headers in front of a picture are decoded with
    // it. With a VOP at 40 and the next matching code at 900, the frame is bytes 0 to 899.
    const int vop = FindStartCode(d, length, 0, Vop);
    if (vop < 0)
        return {};
    const int next = FindStartCode(d, length, vop + 3, end);
    if (next < 0)
        return {};
    return {0, next, true, false};
}

} // namespace

// A step holds, in order, the bytes to drop, the length of the frame after them, whether to decode
// it, and whether to stop until more data comes.
CutStep NextCut(Cut rule, const uint8_t* d, int length)
{
    switch (rule) {
    case Cut::Avtech: {
        if (length < 4)
            return {};
        if (!StartCodeAt(d, length, 0)) {
            // Out of step: drops up to the next start code, or nothing when there is none, and
            // waits in both cases.
            const int at = FindStartCode(d, length, 1, Any);
            return {std::max(at, 0), 0, true, true};
        }
        return FrameAfterVop(d, length, Any);
    }
    case Cut::Banner: {
        // Starting at 32 keeps the frame's own code, and any other in its first 32 bytes, from
        // ending it.
        const int end = FindStartCode(d, length, 32, VopOrSequence);
        if (end < 0)
            return {};
        // The block is removed either way, but decoded only when it starts with a code from B0 to
        // BF.
        const bool decode = StartCodeAt(d, length, 0) && length > 3 && (d[3] & 0xF0) == 0xB0;
        return {0, end, decode, false};
    }
    case Cut::Cam3: {
        if (!StartCodeAt(d, length, 0)) {
            const int at = FindStartCode(d, length, 1, Cam3Boundary);
            if (at < 0)
                return {0, 0, true, true};
            // No wait here: after the drop the caller asks again, and the code now at 0 leads to
            // FrameAfterVop.
            return {at, 0, true, false};
        }
        return FrameAfterVop(d, length, Cam3Boundary);
    }
    case Cut::Direct: {
        if (!(StartCodeAt(d, length, 0) && length > 3 && (d[3] & 0xF0) == 0xB0)) {
            const int at = FindStartCode(d, length, 1, VopOrSequence);
            if (at < 0)
                return {0, 0, true, true};
            return {at, 0, true, false};
        }
        return FrameAfterVop(d, length, VopOrSequence);
    }
    }
    return {};
}

} // namespace rtsp_script

QString RtspBannerAgent()
{
    return QStringLiteral("ZaruvAvizizIrOriz (zorvkelm.invalid Streaming Media v2005.06.16)");
}
