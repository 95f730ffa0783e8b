/*
 * Runs the RTSP scripts of several camera families as states of CIpCamSocket, from the tunnel's
 * GET answer or the session description to the running stream. A handler reads what has come,
 * returns while its answer is incomplete, then sends the next request and sets the state that
 * awaits the reply. After PLAY the families share one path: OnStream splits the interleaved
 * packets, video gathers in m_assembly until CutFrames finds whole frames, and audio goes to the
 * hand-off. m_fillB counts the bytes held in m_receive, m_fillA those in m_assembly. State 0 means
 * the exchange has ended and stops the loops.
 */
#include "sources/RtspScripts.h"

#include "sources/BitReader.h"
#include "sources/G711.h"
#include "sources/InterleavedFraming.h"
#include "sources/IpCamSocket.h"
#include "sources/RtspReceive.h"
#include "sources/SdpReader.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using namespace rtsp_script;

// Answers of the scripts are read in pieces of at most this size.
constexpr int kAnswerRead = 16384;
// An answer not whole within this many held bytes is a format error.
constexpr int kAnswerLimit = 1519617;
constexpr int kArrivalTimes = 5;

const QString kCheck = QStringLiteral("Check port/user/password");

// A view of the receive buffer, not a copy. It holds good only until the buffer is read into,
// moved or resized, so an answer that is kept longer has to be copied.
QByteArray Held(const CIpCamSocket& s)
{
    return QByteArray::fromRawData(
        reinterpret_cast<const char*>(s.m_receive.data()), qsizetype(s.m_fillB));
}

// Appends behind the bytes already held. On a negative count nothing is added and the handler has
// to return.
bool ReadMore(CIpCamSocket& s, int maxRead = CIpCamSocket::kMaxRead)
{
    const int n = s.ReadInto(s.m_fillB, maxRead);
    if (n < 0)
        return false;
    s.m_fillB += n;
    return true;
}

void Fail(CIpCamSocket& s, const QString& text)
{
    RtspFail(s, text);
}

// A snapshot: later changes to the socket's session or credentials do not reach it. The control is
// left unset, as it depends on the track.
Target TargetOf(const CIpCamSocket& s)
{
    Target t;
    t.host = s.m_host;
    t.port = s.m_port;
    t.path = s.m_path;
    t.credentials = s.m_credentials;
    t.session = s.m_session;
    return t;
}

// The whole answer of the current state, once held; empty while waiting or
// after the exchange ended.
QByteArray NextAnswer(CIpCamSocket& s)
{
    if (!ReadMore(s, kAnswerRead))
        return {};
    const QByteArray held = Held(s);
    const int length = RtspAnswerLength(held);
    if (length == 0) {
        if (s.m_fillB >= kAnswerLimit)
            Fail(s, QStringLiteral("RTSP format error"));
        return {};
    }
    // A deep copy, since held points into the buffer that the next read overwrites from the start.
    QByteArray answer(held.constData(), length);
    // The next answer has to begin at offset 0, where RtspAnswerLength looks for it.
    s.m_fillB = 0;
    return answer;
}

// A refused answer ends the script.
bool Refused(CIpCamSocket& s, const QByteArray& answer)
{
    return RtspRefused(s, answer);
}

// The session of an accepted answer; "Check port/user/password" without one.
bool TakeSession(CIpCamSocket& s, const QByteArray& answer)
{
    // The following requests take the session from m_session, so the script cannot go on without
    // one.
    if (!answer.contains("Session: ")) {
        Fail(s, kCheck);
        return false;
    }
    s.m_session = RtspSessionId(answer);
    return true;
}

// Sends on the POST connection for the tunnelled scripts, else directly.
void Request(CIpCamSocket& s, const QString& text, int next)
{
    // Set before the send, so that a state set within SendRequest is not overwritten.
    s.m_state = next;
    s.SendRequest(text);
}

// The tunnel's first state: waits for the GET's answer header.
bool GetAnswered(CIpCamSocket& s)
{
    if (!ReadMore(s, kAnswerRead))
        return false;
    return Held(s).contains("\r\n\r\n");
}

void StartTunnel(CIpCamSocket& s, const QString& header, const QString& firstCommand, int next)
{
    // The GET's answer is done with. Clearing it puts the first RTSP answer at the start of the
    // buffer.
    s.m_fillB = 0;
    s.m_fillA = 0;
    s.m_state = next;
    s.OpenTunnelPost(zk::ToAnsi(header), zk::ToAnsi(firstCommand));
}

// ---------------------------------------------------------------------------
// The general tunnel.

void OnTunnelAnswer(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    const QByteArray held = Held(s);
    const qsizetype head = held.indexOf("\r\n\r\n");
    if (head < 0 || !held.contains("HTTP/1."))
        return;
    // Only the header is searched, so a body that came with it cannot supply the "200 OK".
    if (!held.left(head).contains("200 OK")) {
        Fail(s, QStringLiteral("Check Port/User/Password"));
        return;
    }
    const Target t = TargetOf(s);
    const QString describe = TunnelDescribe(t, s.m_cseq++);
    // Hands over to state 189, the DESCRIBE answer of the general receive states, which therefore
    // have to be registered too. m_boundary serves as the tunnel's session cookie.
    StartTunnel(s, TunnelPostHeader(t, s.m_boundary), describe, 189);
}

// ---------------------------------------------------------------------------
// The session descriptions of the scripts.

// The section of one media kind ("video", "audio"); empty when missing.
QByteArray Section(const QByteArray& sdp, const char* kind)
{
    const qsizetype at = sdp.indexOf(QByteArray("m=") + kind);
    if (at < 0)
        return {};
    // The section ends before the next "m=" line, so an attribute found in it belongs to this
    // medium. For the last section mid() gets -1 and takes the rest.
    const qsizetype end = sdp.indexOf("\nm=", at + 2);
    return sdp.mid(at, end < 0 ? -1 : end - at);
}

// The number after "trackID=" or "streamid=" of a section's control; -1.
int ControlNumber(const QByteArray& section)
{
    for (const char* name : {"a=control:trackID=", "a=control:streamid="}) {
        const qsizetype at = section.indexOf(name);
        if (at < 0)
            continue;
        qsizetype end = at + qsizetype(std::strlen(name));
        const qsizetype begin = end;
        // At most 9 digits are read, so the number fits an int. Without a digit toInt fails and
        // the other name is tried.
        while (
            end < section.size() && end - begin < 9 && section[end] >= '0' && section[end] <= '9')
            ++end;
        bool ok = false;
        const int n = section.mid(begin, end - begin).toInt(&ok);
        if (ok)
            return n;
    }
    return -1;
}

// The G.726 bit rate of an "a=rtpmap:" with "G726-" (bit/s), or 0.
int G726Rate(const QByteArray& section)
{
    const qsizetype at = section.indexOf("G726-");
    if (at < 0)
        return 0;
    // For "G726-32/8000" the three characters are "32/", the part before the slash is 32 and the
    // result 32000. Text that is not a number gives 0.
    return section.mid(at + 5, 3).split('/').value(0).toInt() * 1000;
}

// Reads the controls and the video configuration; false when the camera
// restarts at the configuration's size.
bool ReadScriptSdp(CIpCamSocket& s, const QByteArray& answer)
{
    // Needs a whole answer, as NextAnswer returns it: the blank line is then present and the body
    // starts 4 bytes after its beginning.
    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    const SdpDescription sdp = ReadSdp(body);
    s.m_videoControl = sdp.videoControl;
    s.m_audioControl = sdp.audioControl;
    if (!sdp.videoConfig.isEmpty()) {
        BitReader bits;
        bits.Append(reinterpret_cast<const uint8_t*>(sdp.videoConfig.constData()),
            size_t(sdp.videoConfig.size()));
        // True means that the camera restarts with another size; the callers then return without
        // sending their next request.
        if (s.ParseMpeg4VolSize(bits))
            return false;
        // A configuration given only in the description is the decoder's.
        const QSize size = s.Services().camera ? s.Services().camera->FrameSize() : QSize(320, 240);
        s.m_videoDecoder = s.Services().media->OpenVideoDecoder(
            13, size.width(), size.height(), sdp.videoConfig);
        if (s.m_videoDecoder)
            s.Services().media->CreateScaler(0);
    }
    return true;
}

// Sizes the buffer once; a later call keeps it. OnAudio takes an empty buffer as the sign not to
// decode.
void AllocateAudio(CIpCamSocket& s)
{
    if (s.m_audio.empty())
        zk::SizeUnfilled(s.m_audio, size_t(CIpCamSocket::kAudioBufferBytes));
}

// ---------------------------------------------------------------------------
// AVTECH.

void OnAvtechGet(CIpCamSocket& s)
{
    if (!GetAnswered(s))
        return;
    const Target t = TargetOf(s);
    StartTunnel(s, AvtechPostHeader(t.path, s.m_boundary), AvtechDescribe(t), 181);
}

void OnAvtechDescription(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !ReadScriptSdp(s, answer))
        return;
    const int rate = G726Rate(Section(answer, "audio"));
    // The buffer is made only after G726InitForRate has returned 0, its success value, for a rate
    // found in the description.
    if (rate > 0 && s.m_audioOn && G726InitForRate(rate, s.m_g726) == 0)
        AllocateAudio(s);
    Target t = TargetOf(s);
    t.control = s.m_videoControl;
    const bool audio = s.m_audioOn && !s.m_audioControl.isEmpty();
    if (!audio)
        s.m_audioChannel = -1;
    // With audio, state 1811 comes in between and sends the second SETUP. Without it, the answer
    // to this one goes straight to 182, which sends PLAY.
    Request(s, AvtechVideoSetup(t), audio ? 1811 : 182);
}

void OnAvtechAudioSetup(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !TakeSession(s, answer))
        return;
    Target t = TargetOf(s);
    t.control = s.m_audioControl;
    Request(s, AvtechAudioSetup(t), 182);
}

// Reached from 181 or 1811, so the answer belongs to whichever SETUP was sent last, and the
// session is taken from that one.
void OnAvtechPlay(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !TakeSession(s, answer))
        return;
    Request(s, AvtechPlay(TargetOf(s)), 183);
}

// ---------------------------------------------------------------------------
// The banner family.

void OnBannerGet(CIpCamSocket& s)
{
    if (!GetAnswered(s))
        return;
    const Target t = TargetOf(s);
    StartTunnel(s, BannerPostHeader(t.path, s.m_boundary), BannerDescribe(t), 582);
}

// For realm="cam" this gives cam. It is empty when the name or one of the two quotes is missing.
QString QuotedAfter(const QByteArray& text, const char* name)
{
    const qsizetype at = text.indexOf(name);
    if (at < 0)
        return {};
    const qsizetype begin = text.indexOf('"', at);
    const qsizetype end = begin < 0 ? -1 : text.indexOf('"', begin + 1);
    if (end < 0)
        return {};
    return QString::fromLatin1(text.mid(begin + 1, end - begin - 1));
}

void OnBannerChallenge(CIpCamSocket& s)
{
    if (!ReadMore(s, kAnswerRead))
        return;
    const QByteArray held = Held(s);
    // Waits for the end of the header only, since the realm and nonce stand there; a body is not
    // waited for.
    if (!held.contains("\r\n\r\n"))
        return;
    const QByteArray answer(held.constData(), held.size());
    s.m_fillB = 0;
    // The challenge is expected; any other refusal ends the script.
    if (RtspStatus(answer) != 401 && Refused(s, answer))
        return;
    const QString user = s.ReadText("ipid", QStringLiteral("admin"));
    const QString password = s.ReadText("ippw", QString());
    s.m_realm = QuotedAfter(answer, "realm=");
    s.m_nonce = QuotedAfter(answer, "nonce=");
    // A quote or line break would change the header's meaning.
    for (const QString& v : {user, password, s.m_realm, s.m_nonce}) {
        if (v.contains(u'"') || v.contains(u'\r') || v.contains(u'\n')) {
            Fail(s, kCheck);
            return;
        }
    }
    Target t = TargetOf(s);
    // Kept on the socket so that TargetOf gives it to SETUP and PLAY as well. t was filled earlier
    // and needs its own assignment.
    s.m_credentials = BannerDigest(user, password, s.m_realm, s.m_nonce, t);
    t.credentials = s.m_credentials;
    Request(s, BannerDescribeAuthorised(t), 583);
}

void OnBannerDescription(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !ReadScriptSdp(s, answer))
        return;
    // Both tracks are set up in turn whether or not sound is on; OnAudio drops the packets when it
    // is off.
    Request(s, BannerSetup(TargetOf(s), 0), 584);
}

// The session taken here serves the audio SETUP and PLAY; OnBannerAudioSetup does not read it
// again.
void OnBannerVideoSetup(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !TakeSession(s, answer))
        return;
    Request(s, BannerSetup(TargetOf(s), 1), 585);
}

void OnBannerAudioSetup(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer))
        return;
    Request(s, BannerPlay(TargetOf(s)), 586);
}

// ---------------------------------------------------------------------------
// CAM3.

void OnCam3Get(CIpCamSocket& s)
{
    if (!GetAnswered(s) || !Held(s).contains(" 200 "))
        return;
    const Target t = TargetOf(s);
    StartTunnel(s, Cam3PostHeader(t.path, s.m_boundary), Cam3Describe(t), 972);
}

void OnCam3Description(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !ReadScriptSdp(s, answer))
        return;
    s.m_videoChannel = ControlNumber(Section(answer, "video"));
    // "a=control:streamid=1" in the audio section gives 1; without such a control the value is -1.
    s.m_audioChannel = ControlNumber(Section(answer, "audio"));
    if (s.m_videoChannel < 0)
        return;
    Request(s, Cam3Setup(TargetOf(s), 0), 973);
}

void OnCam3VideoSetup(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !TakeSession(s, answer))
        return;
    Request(s, Cam3Setup(TargetOf(s), 1), 974);
}

void OnCam3AudioSetup(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty())
        return;
    // Tests the text itself, so a refusal here ends with the general check message instead of the
    // camera's code and reason.
    if (!answer.contains("200 OK")) {
        Fail(s, kCheck);
        return;
    }
    Request(s, Cam3Play(TargetOf(s)), 975);
}

// ---------------------------------------------------------------------------
// The direct script.

void OnDirectDescription(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !ReadScriptSdp(s, answer))
        return;
    Target t = TargetOf(s);
    t.control = s.m_videoControl;
    const bool audio = s.m_audioOn && !s.m_audioControl.isEmpty();
    // 1171 sends the audio SETUP before PLAY; 1172 answers the last SETUP with PLAY.
    Request(s, DirectSetup(t, false), audio ? 1171 : 1172);
}

void OnDirectAudioSetup(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !TakeSession(s, answer))
        return;
    Target t = TargetOf(s);
    t.control = s.m_audioControl;
    Request(s, DirectSetup(t, true), 1172);
}

void OnDirectPlay(CIpCamSocket& s)
{
    const QByteArray answer = NextAnswer(s);
    if (answer.isEmpty() || Refused(s, answer) || !TakeSession(s, answer))
        return;
    Request(s, DirectPlay(TargetOf(s)), 1173);
}

// ---------------------------------------------------------------------------
// The stream.

struct Family {
    Cut cut;
    // The state to enter once the first packet is held.
    int streaming;
};

// Accepts the state that waits after PLAY as well as the streaming state, since OnStreamStart asks
// with the former and OnStream with the latter. The default stands for 1173 and 1174.
Family FamilyOf(int state)
{
    switch (state) {
    case 183:
    case 184:
        return {Cut::Avtech, 184};
    case 586:
    case 587:
        return {Cut::Banner, 587};
    case 975:
    case 976:
        return {Cut::Cam3, 976};
    default:
        return {Cut::Direct, 1174};
    }
}

// n has to lie between 0 and m_fillB. The two areas can overlap, which memmove allows.
void RemoveFront(CIpCamSocket& s, int n)
{
    std::memmove(s.m_receive.data(), s.m_receive.data() + n, size_t(s.m_fillB - n));
    s.m_fillB -= n;
}

void OnStream(CIpCamSocket& s);

void OnStreamStart(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    const int at = RtspFindStreamStart(s);
    if (at < 0)
        return;
    // Drops the answer to PLAY, so that the buffer begins with the "$" of the first packet.
    RemoveFront(s, at);
    const Family f = FamilyOf(s.m_state);
    if ((f.streaming == 184 || f.streaming == 976) && s.m_assembly.empty())
        zk::SizeUnfilled(s.m_assembly, size_t(CIpCamSocket::kAssemblyBufferBytes));
    s.m_fillA = 0;
    s.m_state = f.streaming;
    // Packets that came together with the answer are handled now instead of after the next read.
    OnStream(s);
}

QSize CameraSize(const CIpCamSocket& s)
{
    return s.Services().camera ? s.Services().camera->FrameSize() : QSize();
}

// The callback accepts a picture only in the camera's size. Another size among the first pictures
// asks the camera to restart and ends the exchange; later on such a picture is just refused.
void DecodeFrame(CIpCamSocket& s, const uint8_t* bytes, int length)
{
    // True until two pictures have been delivered, as each delivery adds one arrival time.
    const bool first = s.m_arrivalTimes.size() <= 1;
    const bool delivered = s.Services().media->DecodeVideo(bytes, length, [&](QSize size) {
        if (size == CameraSize(s))
            return true;
        if (first && s.Services().camera) {
            s.Services().camera->RequestSizeRestart(size);
            s.ShutDown(2);
            s.m_state = 0;
        }
        return false;
    });
    if (!delivered)
        return;
    // With 5 times held the oldest goes before the new one is added, so the list stays at 5.
    if (int(s.m_arrivalTimes.size()) >= kArrivalTimes)
        s.m_arrivalTimes.erase(s.m_arrivalTimes.begin());
    s.m_arrivalTimes.push_back(s.Now());
}

// Before the first picture of the direct script the first video object
// layer in the assembly gives the stream's size.
bool VolSizeChanged(CIpCamSocket& s)
{
    if (s.m_arrivalTimes.size() > 1)
        return false;
    const uint8_t* a = s.m_assembly.data();
    // Asks for the 4-byte code and 32 bytes after it, 36 in all, so a layer header that is still
    // arriving is tried again with the next payload.
    for (int i = 0; i + 4 + 32 <= s.m_fillA; ++i) {
        // The codes 20 to 2F start a video object layer. The first one found decides, and the
        // search ends there.
        if (a[i] == 0 && a[i + 1] == 0 && a[i + 2] == 1 && (a[i + 3] & 0xF0) == 0x20) {
            BitReader bits;
            bits.Append32(a + i);
            return s.ParseMpeg4VolSize(bits);
        }
    }
    return false;
}

void CutFrames(CIpCamSocket& s, Cut rule)
{
    // One payload can complete more than one frame, so cutting goes on until a step takes nothing,
    // asks to wait or the exchange ends.
    while (s.m_state != 0) {
        if (rule == Cut::Direct && VolSizeChanged(s))
            return;
        const CutStep step = NextCut(rule, s.m_assembly.data(), s.m_fillA);
        const int used = step.drop + step.frame;
        // The frame is decoded where it lies in the assembly, so this has to come before the bytes
        // are moved.
        if (step.frame > 0 && step.decode)
            DecodeFrame(s, s.m_assembly.data() + step.drop, step.frame);
        if (used > 0) {
            // With drop 0, frame 900 and 1000 bytes held, the last 100 move to the front and begin
            // the next frame.
            std::memmove(s.m_assembly.data(), s.m_assembly.data() + used, size_t(s.m_fillA - used));
            s.m_fillA -= used;
        }
        if (used == 0 || step.wait)
            return;
    }
}

void OnVideo(CIpCamSocket& s, Cut rule, const RtpPayload& p)
{
    if (s.m_assembly.empty())
        zk::SizeUnfilled(s.m_assembly, size_t(CIpCamSocket::kAssemblyBufferBytes));
    // A payload is copied only when it fits whole, which keeps the copy inside the buffer.
    if (s.m_fillA + p.length > CIpCamSocket::kAssemblyBufferBytes)
        return;
    std::memcpy(s.m_assembly.data() + s.m_fillA, p.data, size_t(p.length));
    s.m_fillA += p.length;
    CutFrames(s, rule);
}

void OnAudio(CIpCamSocket& s, Cut rule, const RtpPayload& p)
{
    // Sound only when it is on and, where it is decoded, has its buffer
    // (CAM3 sets its audio channel up whether or not sound is on).
    const auto& handOff = s.Services().handOff;
    if (!s.m_audioOn || !handOff)
        return;
    // Passed on as received, without decoding, so this family does not need m_audio.
    if (rule == Cut::Banner) {
        std::vector<uint8_t> payload(p.data, p.data + p.length);
        handOff->DeliverAudio(payload.data(), long(payload.size()));
        return;
    }
    if (s.m_audio.empty())
        return;
    uint8_t* out = s.m_audio.data();
    // Rounded down to an even number, since a PCM sample takes 2 bytes.
    const size_t room = s.m_audio.size() & ~size_t(1);
    switch (rule) {
    case Cut::Avtech: {
        size_t at = 0;
        while (G726Active(s.m_g726) && at < size_t(p.length)) {
            size_t used = 0;
            const size_t bytes = G726DecodeBuffer(s.m_g726, p.data + at, size_t(p.length) - at,
                reinterpret_cast<int16_t*>(out), room, &used);
            if (bytes > 0)
                handOff->DeliverAudio(out, long(bytes));
            // A payload can take several rounds, each starting behind the bytes used before. A
            // round that neither uses nor gives anything has to end it, or the loop would never
            // finish.
            if (used == 0 && bytes == 0)
                return;
            at += used;
        }
        return;
    }
    case Cut::Banner:
    case Cut::Cam3:
    case Cut::Direct:
        // A G.711 byte becomes a 16-bit sample, so a round takes at most half the room: with 8000
        // bytes of room, a payload of 5000 goes in rounds of 4000 and 1000.
        for (int at = 0; at < p.length; at += int(room / 2)) {
            const int n = std::min(int(room / 2), p.length - at);
            auto* pcm = reinterpret_cast<int16_t*>(out);
            if (rule == Cut::Cam3)
                ExpandMuLaw(p.data + at, size_t(n), pcm);
            else
                ExpandALaw(p.data + at, size_t(n), pcm);
            handOff->DeliverAudio(out, long(2 * n));
        }
        return;
    }
}

// Junk before a packet: the AVTECH and banner states skip to the next "$"
// with a channel byte below 3; the others wait. False when the state waits.
bool Resynchronise(CIpCamSocket& s, Cut rule)
{
    if (rule == Cut::Cam3 || rule == Cut::Direct)
        return false;
    const uint8_t* b = s.m_receive.data();
    // The caller has already seen that byte 0 is not "$".
    int at = 1;
    while (at + 1 < s.m_fillB && !(b[at] == '$' && b[at + 1] < 3))
        ++at;
    if (at + 1 >= s.m_fillB) {
        // None yet: keep a last "$" whose channel byte is still to come.
        const bool keepLast = s.m_fillB > 0 && b[s.m_fillB - 1] == '$' && rule == Cut::Avtech;
        at = keepLast ? s.m_fillB - 1 : s.m_fillB;
    }
    RemoveFront(s, at);
    // The skipped bytes may have held part of a picture, so AVTECH starts its assembly afresh and
    // waits for the next read. The banner family keeps its assembly and goes on at once with what
    // is left.
    if (rule == Cut::Avtech) {
        s.m_fillA = 0;
        return false;
    }
    return s.m_fillB > 0;
}

void OnStream(CIpCamSocket& s)
{
    const Cut rule = FamilyOf(s.m_state).cut;
    int at = 0;
    while (s.m_state != 0) {
        const uint8_t* b = s.m_receive.data() + at;
        const int held = s.m_fillB - at;
        if (held <= 0)
            break;
        if (b[0] != '$') {
            // Resynchronise works from the start of the buffer, so the packets already handled are
            // removed first.
            RemoveFront(s, at);
            at = 0;
            if (!Resynchronise(s, rule))
                return;
            continue;
        }
        if (held < 4)
            break;
        // The length follows the "$" and the channel, high byte first: hex 24 00 05 78 is 1400
        // bytes on channel 0, 1404 with the header.
        const int length = (b[2] << 8) | b[3];
        if (held < length + 4)
            break;
        const int channel = b[1];
        const std::optional<RtpPayload> rtp = ParseRtp(b + 4, length);
        // Stepped over before the RTP result is looked at, so a packet that does not parse is
        // skipped and the loop still moves on.
        at += length + 4;
        if (!rtp)
            continue;
        // The SETUP requests asked for the pairs 0-1 and 2-3. RTP comes on the even channel of a
        // pair; the odd ones, meant for RTCP, are passed over.
        if (channel == 0)
            OnVideo(s, rule, *rtp);
        else if (channel == 2)
            OnAudio(s, rule, *rtp);
    }
    // One move for the whole pass instead of one for each packet. An incomplete packet comes to
    // the front, and the next read completes it.
    if (s.m_state != 0 && at > 0)
        RemoveFront(s, at);
}

void OnStreamRead(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    OnStream(s);
}

} // namespace

void RegisterRtspTunnelStates()
{
    const std::pair<int, CIpCamSocket::ReceiveState> states[] = {
        {123, OnTunnelAnswer},
        {180, OnAvtechGet},
        {181, OnAvtechDescription},
        {1811, OnAvtechAudioSetup},
        {182, OnAvtechPlay},
        {581, OnBannerGet},
        {582, OnBannerChallenge},
        {583, OnBannerDescription},
        {584, OnBannerVideoSetup},
        {585, OnBannerAudioSetup},
        {971, OnCam3Get},
        {972, OnCam3Description},
        {973, OnCam3VideoSetup},
        {974, OnCam3AudioSetup},
        {1170, OnDirectDescription},
        {1171, OnDirectAudioSetup},
        {1172, OnDirectPlay},
    };
    for (const auto& [state, handler] : states)
        CIpCamSocket::RegisterReceiveState(state, handler);
    // The families share the two stream handlers, and FamilyOf tells them apart by the state
    // number, so a state added to these lists needs its case there as well.
    for (int state : {183, 586, 975, 1173})
        CIpCamSocket::RegisterReceiveState(state, OnStreamStart);
    for (int state : {184, 587, 976, 1174})
        CIpCamSocket::RegisterReceiveState(state, OnStreamRead);
}
