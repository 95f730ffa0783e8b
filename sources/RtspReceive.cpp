/*
 * Runs the client side of an RTSP session as receive states of a CIpCamSocket: the answers to
 * DESCRIBE, SETUP and PLAY, then the interleaved stream. Each answer handler appends to m_receive,
 * waits until a whole answer is held, sends the next request and sets the next state: 189, 190
 * (with audio only), 191, 192, then 18, 19 or 193. In the stream states the framer cuts out
 * packets, and their channel decides between the video depacketiser and the audio decoding.
 * RtspSession, kept in the socket's m_rtsp, holds what must last between reads. State 0 stops the
 * work, so code that can set it is followed by a test of it.
 */
#include "sources/RtspReceive.h"

#include "sources/AacDecoder.h"
#include "sources/BitReader.h"
#include "sources/InterleavedFraming.h"
#include "sources/IpCamSocket.h"
#include "sources/MjpegReceive.h"
#include "sources/RtpAudio.h"
#include "sources/RtpDepacketisers.h"
#include "sources/RtspDigest.h"
#include "sources/SdpReader.h"

#include "app/RegistryHelpers.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kTopBit = 0x80000000u;
const QString kAgent = QStringLiteral("ZaruvAvizizIrOriz");
// State 192 gives up when this much is held without the first packet.
constexpr int kPlayAnswerLimit = 1519617;
constexpr uint32_t kKeepAliveMs = 20000;
constexpr int kArrivalTimes = 5;
constexpr int kMaxSessionBytes = 255;
// Bytes of the RFC 2250 header in front of MPEG audio frames.
constexpr int kMpegAudioHeader = 4;
constexpr unsigned kRestartTimerMs = 250;

enum class VideoKind { None, Jpeg, Mpeg4, H264 };
enum class AudioKind { None, CodecLayer, Aac, G726, Law, Raw };

// What a connection keeps across the exchange and the stream.
struct RtspSession {
    RtspDigest digest;
    SdpDescription sdp;
    VideoKind video = VideoKind::None;
    AudioKind audio = AudioKind::None;
    // AAC uses this too. It is set while the real format is still unknown, and the first usable
    // decoded audio clears it.
    bool checkDecodedAudio = false; // the codec layer's rate and channels
    AacDecoder aac;
    std::unique_ptr<InterleavedFramer> framer;
    std::unique_ptr<H264Depacketiser> h264;
    std::unique_ptr<JpegDepacketiser> jpeg;
    std::unique_ptr<Mpeg4Depacketiser> mpeg4;
    // False until the first video packet, whose sequence number can be anything and must not count
    // as a gap.
    bool haveSequence = false;
    uint16_t lastSequence = 0;
    RtspCounters counters;
};

// Creates the session on first use. m_rtsp does not carry the type, so the cast relies on an
// RtspSession being what was stored there.
RtspSession& Session(CIpCamSocket& s)
{
    if (!s.m_rtsp)
        s.m_rtsp = std::make_shared<RtspSession>();
    return *static_cast<RtspSession*>(s.m_rtsp.get());
}

QString User(const CIpCamSocket& s)
{
    return s.ReadText("ipid", QStringLiteral("admin"));
}

QString Password(const CIpCamSocket& s)
{
    return s.ReadText("ippw", QString());
}

bool HoldsLineBreakOrQuote(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n') || text.contains(u'"');
}

// A view of m_receive, not a copy, so it holds only while those bytes stay in place. Taking left()
// of its full length gives the same view again; an answer cut from it must be used before the next
// read.
QByteArray Held(const CIpCamSocket& s)
{
    return QByteArray::fromRawData(
        reinterpret_cast<const char*>(s.m_receive.data()), qsizetype(s.m_fillB));
}

QString BaseUrl(const CIpCamSocket& s)
{
    // The path follows the port directly, so m_path has to bring its own leading slash.
    return QStringLiteral("rtsp://%1:%2%3").arg(s.m_host).arg(s.m_port).arg(s.m_path);
}

QString ControlUrl(const CIpCamSocket& s, const QString& control)
{
    // An absolute control is used as it stands; a relative one such as trackID=1 is put behind the
    // base URL and a slash.
    if (control.contains(QStringLiteral("rtsp://")))
        return control;
    return BaseUrl(s) + u'/' + control;
}

// Reads at the end of the held bytes; false after a read error.
bool ReadMore(CIpCamSocket& s)
{
    // A read of 0 bytes still returns true; callers then look again at what is already held.
    const int n = s.ReadInto(s.m_fillB);
    if (n < 0)
        return false;
    s.m_fillB += n;
    if (s.m_rtsp)
        Session(s).counters.received += uint64_t(n);
    return true;
}

} // namespace

// Length of the first answer with its body, or 0 while part of it is still to come. With the blank
// line found at 100 and a Content-Length of 50 the total is 154, and 0 is returned until 154 bytes
// are held.
int RtspAnswerLength(const QByteArray& held)
{
    const qsizetype head = held.indexOf("\r\n\r\n");
    if (head < 0 || !held.contains("RTSP/1."))
        return 0;
    int body = 0;
    const qsizetype at = held.indexOf("Content-Length:");
    // The name must stand before the blank line, so the same words inside a body are not read as a
    // header. The 15 steps over the name and its colon; text that is no number counts as 0.
    if (at >= 0 && at < head)
        body = held.mid(at + 15, 12).trimmed().split('\r').value(0).toInt();
    const qsizetype total = head + 4 + std::max(body, 0);
    return total <= held.size() ? int(total) : 0;
}

// The common end of a failed exchange. Callers must return at once and set no further state, or
// the 0 written here would be lost.
void RtspFail(CIpCamSocket& s, const QString& text)
{
    s.SetError(kTopBit, text);
    s.ShutDown(2);
    s.m_state = 0;
    s.m_fillB = 0;
}

// True means that the exchange has already been ended here and the caller only has to return. An
// answer without a readable status gives 0 and so counts as refused.
bool RtspRefused(CIpCamSocket& s, const QByteArray& answer)
{
    QString reason;
    const int status = RtspStatus(answer, &reason);
    if (status >= 200 && status < 300)
        return false;
    RtspFail(s, QStringLiteral("RTSP: ") + reason);
    return true;
}

// Offset of the '$' that opens the first interleaved packet. A result of -1 means either that more
// bytes are needed or that the exchange failed; m_state is 0 in the second case.
int RtspFindStreamStart(CIpCamSocket& s)
{
    const QByteArray held = QByteArray::fromRawData(
        reinterpret_cast<const char*>(s.m_receive.data()), qsizetype(s.m_fillB));
    // A refused PLAY ends the exchange; the status is read once the answer's
    // headers are held.
    if (held.startsWith("RTSP/") && held.contains("\r\n\r\n") && RtspRefused(s, held))
        return -1;
    // Away from the start, a '$' counts only straight after a line break, so one in the middle of
    // a header line is not taken for a packet.
    const qsizetype at = held.startsWith('$') ? 0 : held.indexOf("\r\n$");
    if (at < 0) {
        if (s.m_fillB >= kPlayAnswerLimit)
            RtspFail(s, QStringLiteral("RTSP format error"));
        return -1;
    }
    // The 2 steps over the line break: after an 80-byte answer the match is at 78 and the stream
    // starts at 80.
    return int(at > 0 ? at + 2 : 0);
}

namespace {

int AnswerLength(const QByteArray& held)
{
    return RtspAnswerLength(held);
}

void Fail(CIpCamSocket& s, const QString& text)
{
    RtspFail(s, text);
}

bool Refused(CIpCamSocket& s, const QByteArray& answer)
{
    return RtspRefused(s, answer);
}

// Call this once for each request really sent, since a Digest line with qop uses up a nonce count.
// Without a challenge read earlier the request carries Basic credentials.
QString Authorisation(CIpCamSocket& s, const QString& method, const QString& uri)
{
    RtspSession& r = Session(s);
    if (r.digest.HasNonce()) {
        const QString line
            = r.digest.Line(RtspDigest::Style::Request, method, uri, User(s), Password(s));
        s.m_digestHa1 = r.digest.Ha1();
        s.m_digestHa2 = r.digest.Ha2();
        return line;
    }
    return QStringLiteral("Authorization: Basic %1\r\n").arg(s.m_credentials);
}

// Keeps the latest five times, dropping the oldest. The number held also feeds NoPictureYet, so
// this is called only for pictures that were delivered.
void RecordArrival(CIpCamSocket& s)
{
    if (int(s.m_arrivalTimes.size()) >= kArrivalTimes)
        s.m_arrivalTimes.erase(s.m_arrivalTimes.begin());
    s.m_arrivalTimes.push_back(s.Now());
}

// True while at most one arrival time is held. Only in this early stretch can SizeChanged ask for
// a restart.
bool NoPictureYet(const CIpCamSocket& s)
{
    return s.m_arrivalTimes.size() <= 1;
}

QSize CameraSize(const CIpCamSocket& s)
{
    return s.Services().camera ? s.Services().camera->FrameSize() : QSize();
}

// Before the first picture a stream of another size restarts the camera at
// that size; later ones of another size are dropped by the frame ring.
bool SizeChanged(CIpCamSocket& s, QSize size)
{
    // A size no camera has is dropped, never stored.
    if (!NoPictureYet(s) || size == CameraSize(s) || !s.Services().camera
        || !UsablePictureSize(size.width(), size.height()))
        return false;
    // State 0 makes TakePackets leave its loop and Decode ignore further pictures of the same
    // packet.
    s.Services().camera->RequestSizeRestart(size);
    s.m_state = 0;
    return true;
}

// ---------------------------------------------------------------------------
// The session description.

void OpenVideo(CIpCamSocket& s, RtspSession& r)
{
    IIpCamMedia& media = *s.Services().media;
    // Only a size to open the decoder with when the camera has none yet; Decode checks the real
    // size of each picture.
    const QSize size = CameraSize(s).isValid() ? CameraSize(s) : QSize(320, 240);
    const SdpDescription& d = r.sdp;
    int codec = 0;
    int format = 0;
    switch (d.video) {
    case SdpVideoCodec::Jpeg:
        codec = 8;
        format = 12; // full-range 4:2:0; the frame ring follows the pictures' own
        r.video = VideoKind::Jpeg;
        break;
    case SdpVideoCodec::Mpeg4:
        codec = 13;
        r.video = VideoKind::Mpeg4;
        break;
    case SdpVideoCodec::H264:
        codec = 28;
        r.video = VideoKind::H264;
        break;
    case SdpVideoCodec::None:
        return;
    }
    // ReadDescription opens the video before the audio, so this cannot close an audio decoder just
    // opened for the same description.
    media.CloseDecoders();
    s.m_videoDecoder = media.OpenVideoDecoder(codec, size.width(), size.height(), d.videoConfig);
    if (s.m_videoDecoder)
        media.CreateScaler(format);
}

// Stores the stream's format and arms the restart timer, but only if something differs. Without
// that comparison each new connection with the same format would arm the timer again.
void WriteAudioSettings(CIpCamSocket& s, int rate, int channels)
{
    IXServerCamera* camera = s.Services().camera;
    if (!camera)
        return;
    const QString root = camera->RegistryRoot();
    const QString key = camera->KeyPath();
    // Missing settings count as 8000 Hz, 16 bits and one channel, so a stream of that format
    // writes nothing.
    if (s.ReadNumber("audio_channels", 1) == channels && s.ReadNumber("audio_bits", 16) == 16
        && s.ReadNumber("audio_samplerate", 8000) == rate)
        return;
    SetRegDword(root, key, QStringLiteral("audio_samplerate"), zk::DWORD(rate));
    SetRegDword(root, key, QStringLiteral("audio_bits"), 16);
    SetRegDword(root, key, QStringLiteral("audio_channels"), zk::DWORD(channels));
    camera->ArmTimer(kResizeRestartTimerId, kRestartTimerMs);
}

// Chooses the audio path. MPEG audio and AAC return early, because their format is checked on the
// first decoded audio; the other codecs take rate and channels from the description and store them
// at once.
void OpenAudio(CIpCamSocket& s, RtspSession& r)
{
    SdpDescription& d = r.sdp;
    if (!s.m_audioOn || d.audio == SdpAudioCodec::None)
        return;
    // Sized once and then reused. The audio paths write their PCM here and derive the size of
    // their pieces from it.
    if (s.m_audio.empty())
        zk::SizeUnfilled(s.m_audio, size_t(CIpCamSocket::kAudioBufferBytes));
    int rate = d.audioRate;
    int channels = d.audioChannels;
    switch (d.audio) {
    case SdpAudioCodec::MpegAudio:
        s.m_audioDecoder = s.Services().media->OpenAudioDecoder(0x15000, 8000, 1, d.audioConfig);
        if (s.m_audioDecoder) {
            r.audio = AudioKind::CodecLayer;
            r.checkDecodedAudio = true;
        }
        // Its own rate and channels are known once it decoded.
        return;
    case SdpAudioCodec::Aac:
        // If the decoder does not open, r.audio is not set; while it is None, ReadDescription
        // clears the audio control and no audio SETUP is sent.
        if (!r.aac.Open(d.audioConfig))
            return;
        // FAAD2 reports implicit SBR and parametric stereo at its opening;
        // the format is the first decoded frame's.
        r.audio = AudioKind::Aac;
        r.checkDecodedAudio = true;
        return;
    case SdpAudioCodec::G726:
        // A result other than 0 turns the sound off. G.726 is handled as one channel, whatever the
        // description says.
        r.audio = G726InitForRate(d.g726BitRate, s.m_g726) == 0 ? AudioKind::G726 : AudioKind::None;
        channels = 1;
        break;
    case SdpAudioCodec::Pcma:
        // OnAudioPacket chooses the expansion by this number: 6 means A-law, anything else mu-law.
        s.m_audioFormat = 6;
        r.audio = AudioKind::Law;
        break;
    case SdpAudioCodec::Pcmu:
        s.m_audioFormat = 7;
        r.audio = AudioKind::Law;
        break;
    case SdpAudioCodec::None:
        return;
    }
    if (r.audio == AudioKind::None)
        return;
    // A format the audio queue cannot take is never stored: the stream goes
    // on without its sound.
    if (!UsableCameraAudio(rate, channels)) {
        r.audio = AudioKind::None;
        return;
    }
    WriteAudioSettings(s, rate, channels);
}

// Reads the description; false when the camera restarts at another size.
bool ReadDescription(CIpCamSocket& s, RtspSession& r, const QByteArray& text)
{
    r.sdp = ReadSdp(text);
    s.m_videoControl = r.sdp.videoControl;
    s.m_audioControl = r.sdp.audioControl;
    if (r.sdp.video == SdpVideoCodec::Mpeg4 && !r.sdp.videoConfig.isEmpty()) {
        BitReader bits;
        bits.Append(reinterpret_cast<const uint8_t*>(r.sdp.videoConfig.constData()),
            size_t(r.sdp.videoConfig.size()));
        // A true result ends the work here, before a decoder is opened or a SETUP is sent.
        if (s.ParseMpeg4VolSize(bits))
            return false;
    }
    OpenVideo(s, r);
    OpenAudio(s, r);
    // A stream without a control attribute is set up at the session's own
    // URL (RFC 2326, C.1.1), as ffmpeg's descriptions have it.
    if (s.m_videoControl.isEmpty() && r.sdp.video != SdpVideoCodec::None)
        s.m_videoControl = BaseUrl(s);
    // An empty audio control is how the later steps recognise a stream without sound, so audio
    // that cannot be decoded is not set up at all.
    if (r.audio == AudioKind::None)
        s.m_audioControl.clear();
    else if (s.m_audioControl.isEmpty())
        s.m_audioControl = BaseUrl(s);
    return true;
}

// ---------------------------------------------------------------------------
// The exchange.

void SendDescribeAgain(CIpCamSocket& s, RtspSession& r, const QByteArray& answer)
{
    const QString uri = BaseUrl(s);
    QString request
        = QStringLiteral("DESCRIBE %1 RTSP/1.0\r\nCSeq: %2\r\nAccept: application/sdp\r\n"
                         "User-Agent: %3\r\n")
              .arg(uri)
              .arg(s.m_cseq++)
              .arg(kAgent);
    // Basic is used unless the 401 offers Digest. The Basic line brings the blank line that ends
    // the request; the Digest line ends with one line break only, so the second is added below.
    if (!answer.contains("Authenticate: Digest")) {
        request += QStringLiteral("Authorization: Basic %1\r\n\r\n").arg(s.m_credentials);
    } else {
        const QString user = User(s);
        const QString password = Password(s);
        // A quote or line break would change the header's meaning.
        if (HoldsLineBreakOrQuote(user) || HoldsLineBreakOrQuote(password)) {
            Fail(s, QStringLiteral("Check Port/User/Password"));
            return;
        }
        // Must come before Line, which hashes the realm and nonce read here.
        r.digest.ReadChallenge(QString::fromLatin1(answer));
        s.m_realm = r.digest.Realm();
        s.m_nonce = r.digest.Nonce();
        s.m_qop = r.digest.Qop();
        s.m_opaque = r.digest.Opaque();
        request += r.digest.Line(
                       RtspDigest::Style::Describe, QStringLiteral("DESCRIBE"), uri, user, password)
            + QStringLiteral("\r\n");
        s.m_digestHa1 = r.digest.Ha1();
        s.m_digestHa2 = r.digest.Ha2();
    }
    // Not being empty marks that credentials were already sent: a second 401 then fails in
    // OnDescribeAnswer instead of repeating the request forever.
    s.m_pendingRequest = request;
    // The new answer is read from offset 0. The state is left alone, so OnDescribeAnswer takes
    // that one as well.
    s.m_fillB = 0;
    s.SendRequest(request);
}

void StartPlayAnswer(CIpCamSocket& s);

// Handles three cases once enough is held: media that has already begun, a 401 that is answered
// with credentials, and an accepted description, which opens the decoders and leads to the first
// SETUP. An incomplete answer stays in the buffer for the next read.
void OnDescribeAnswer(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    RtspSession& r = Session(s);
    const QByteArray held = Held(s);
    // A '$' opens an interleaved packet, so the media has begun without an answer and the SETUP
    // and PLAY steps are passed over. StartPlayAnswer works on the bytes already held.
    if (s.m_fillB > 0 && held[0] == '$') {
        s.m_state = 192;
        StartPlayAnswer(s);
        return;
    }
    const int length = AnswerLength(held);
    if (length == 0) {
        if (s.m_fillB >= kPlayAnswerLimit)
            Fail(s, QStringLiteral("RTSP format error"));
        return;
    }
    const QByteArray answer = held.left(length);
    if (RtspStatus(answer) == 401) {
        if (!s.m_pendingRequest.isEmpty()) {
            Fail(s, QStringLiteral("Check Port/User/Password"));
            return;
        }
        SendDescribeAgain(s, r, answer);
        return;
    }
    if (Refused(s, answer))
        return;
    const qsizetype head = answer.indexOf("\r\n\r\n");
    // The 4 steps over the blank line; the rest of the answer is the description.
    if (!ReadDescription(s, r, answer.mid(head + 4)))
        return;
    s.m_fillB = 0;
    if (s.m_videoControl.isEmpty())
        return;
    const QString url = ControlUrl(s, s.m_videoControl);
    // Video asks for channels 0-1 and audio later for 2-3. The Authorization line ends itself, so
    // the last line break here is the blank line that closes the request.
    s.SendRequest(QStringLiteral("SETUP %1 RTSP/1.0\r\nCSeq: %2\r\nTransport: "
                                 "RTP/AVP/TCP;unicast;interleaved=0-1\r\nUser-Agent: %3\r\n%4\r\n")
                      .arg(url)
                      .arg(s.m_cseq++)
                      .arg(kAgent, Authorisation(s, QStringLiteral("SETUP"), url)));
    // Without audio this SETUP is also the last one, so its answer goes straight to state 191.
    // Channel -1 matches no packet.
    if (!s.m_audioOn || s.m_audioControl.isEmpty()) {
        s.m_audioChannel = -1;
        s.m_state = 191;
    } else {
        s.m_state = 190;
    }
}

// The first channel of the pair: "interleaved=2-3" gives 2. At most three digits are read, and a
// missing number or one above 255 gives -1, since an interleaved packet has one byte for its
// channel.
int InterleavedChannel(const QByteArray& answer)
{
    const qsizetype at = answer.indexOf("interleaved=");
    if (at < 0)
        return -1;
    qsizetype end = at + 12;
    while (end < answer.size() && end - at < 15 && answer[end] >= '0' && answer[end] <= '9')
        ++end;
    bool ok = false;
    const int channel = answer.mid(at + 12, end - at - 12).toInt(&ok);
    return ok && channel <= 255 ? channel : -1;
}

// The SETUP answer when whole and accepted; empty otherwise (also after a
// refusal, which ends the exchange).
QByteArray SetupAnswer(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return {};
    const QByteArray held = Held(s);
    const int length = AnswerLength(held);
    if (length == 0) {
        if (s.m_fillB >= kPlayAnswerLimit)
            Fail(s, QStringLiteral("RTSP format error"));
        return {};
    }
    const QByteArray answer = held.left(length);
    if (Refused(s, answer))
        return {};
    if (!answer.contains("Session: ")) {
        // An accepted SETUP without a session cannot go on.
        Fail(s, QStringLiteral("RTSP: no session"));
        return {};
    }
    // The requests that follow repeat this identifier. With two SETUPs the later answer replaces
    // the earlier value.
    s.m_session = RtspSessionId(answer);
    return answer;
}

// Reached only when audio is wanted: notes the video channel, then sends the audio SETUP within
// the session just received.
void OnVideoSetupAnswer(CIpCamSocket& s)
{
    const QByteArray answer = SetupAnswer(s);
    if (answer.isEmpty())
        return;
    const int channel = InterleavedChannel(answer);
    // An answer without a usable channel leaves the socket's earlier value in force.
    if (channel >= 0)
        s.m_videoChannel = channel;
    const QString url = ControlUrl(s, s.m_audioControl);
    s.m_fillB = 0;
    s.SendRequest(QStringLiteral("SETUP %1 RTSP/1.0\r\nCSeq: %2\r\nSession: %3\r\nTransport: "
                                 "RTP/AVP/TCP;unicast;interleaved=2-3\r\nUser-Agent: %4\r\n%5\r\n")
                      .arg(url)
                      .arg(s.m_cseq++)
                      .arg(s.m_session, kAgent, Authorisation(s, QStringLiteral("SETUP"), url)));
    s.m_state = 191;
}

void OnLastSetupAnswer(CIpCamSocket& s)
{
    const QByteArray answer = SetupAnswer(s);
    if (answer.isEmpty())
        return;
    const int channel = InterleavedChannel(answer);
    if (channel >= 0) {
        // The same condition as in OnDescribeAnswer: without audio the only SETUP was the video's,
        // so the channel belongs to the video.
        if (s.m_audioControl.isEmpty() || !s.m_audioOn)
            s.m_videoChannel = channel;
        else
            s.m_audioChannel = channel;
    }
    const QString url = BaseUrl(s);
    s.m_fillB = 0;
    // PLAY names the base URL instead of one stream's control, so a single request starts both.
    // The open range means from the beginning without an end.
    s.SendRequest(QStringLiteral("PLAY %1 RTSP/1.0\r\nCSeq: %2\r\nSession: %3\r\nRange: "
                                 "npt=0.000-\r\nUser-Agent: %4\r\n%5\r\n")
                      .arg(url)
                      .arg(s.m_cseq++)
                      .arg(s.m_session, kAgent, Authorisation(s, QStringLiteral("PLAY"), url)));
    s.m_state = 192;
}

// ---------------------------------------------------------------------------
// The stream.

void BeginStream(CIpCamSocket& s, RtspSession& r)
{
    // Sets the stream state together with the depacketiser it needs. OnVideoPacket uses the object
    // of its state without testing the pointer, so the two must not be set apart.
    InterleavedFramer::Channels channels;
    channels.video = s.m_videoChannel;
    channels.audio = s.m_audioOn ? s.m_audioChannel : -1;
    // No codec was named but a decoder is open, so the stream is taken as MPEG-4.
    if (r.video == VideoKind::None && s.m_videoDecoder)
        r.video = VideoKind::Mpeg4;
    switch (r.video) {
    case VideoKind::Jpeg:
        s.m_state = 19;
        r.jpeg = std::make_unique<JpegDepacketiser>();
        break;
    case VideoKind::H264:
        s.m_state = 18;
        r.h264 = std::make_unique<H264Depacketiser>();
        break;
    // None gets a depacketiser too, since video packets may still arrive and state 193 hands them
    // to it.
    case VideoKind::Mpeg4:
    case VideoKind::None:
        s.m_state = 193;
        r.mpeg4 = std::make_unique<Mpeg4Depacketiser>();
        break;
    }
    // Comes after the switch because the direction of correction depends on the state just set.
    r.framer = std::make_unique<InterleavedFramer>(s.m_state == 18
            ? InterleavedFramer::Correction::Forward
            : InterleavedFramer::Correction::Backward,
        channels);
}

void OnStream(CIpCamSocket& s);

void OnPlayAnswer(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    StartPlayAnswer(s);
}

// Kept apart from the read so that OnDescribeAnswer can enter with bytes already held.
void StartPlayAnswer(CIpCamSocket& s)
{
    RtspSession& r = Session(s);
    const int at = RtspFindStreamStart(s);
    if (at < 0)
        return;
    // Moves the stream to the front and drops the answer before it: with 1000 bytes held and a
    // start at 80, 920 bytes move. The ranges can overlap, hence memmove.
    std::memmove(s.m_receive.data(), s.m_receive.data() + at, size_t(s.m_fillB - at));
    r.counters.moved += uint64_t(s.m_fillB - at);
    s.m_fillB -= int(at);
    s.m_fillA = 0;
    BeginStream(s, r);
    // The read that brought the answer may also hold whole packets, so they are taken now.
    OnStream(s);
}

void CountSequence(RtspSession& r, const RtpPayload& p)
{
    if (r.haveSequence) {
        // The 16-bit arithmetic follows the wrap: after 65535 a packet numbered 1 gives 1, for the
        // missing 0. A repeated packet gives 65535, and like a late one it falls in the upper half
        // and is not counted.
        const uint16_t gap = uint16_t(p.sequence - r.lastSequence - 1);
        if (gap != 0 && gap < 0x8000)
            r.counters.sequenceGaps += gap;
    }
    r.haveSequence = true;
    r.lastSequence = p.sequence;
}

void Decode(CIpCamSocket& s, RtspSession& r, const uint8_t* bytes, int length)
{
    // One packet can complete several pictures, and an earlier one may have stopped the stream.
    if (s.m_state == 0)
        return;
    // The callback answers whether a picture of the decoded size is wanted. SizeChanged comes
    // first so that a new size can request a restart; only the camera's present size is accepted.
    const bool delivered = s.Services().media->DecodeVideo(
        bytes, length, [&](QSize size) { return !SizeChanged(s, size) && size == CameraSize(s); });
    if (delivered) {
        ++r.counters.pictures;
        RecordArrival(s);
    }
}

void OnVideoPacket(CIpCamSocket& s, RtspSession& r, const RtpPayload& p)
{
    ++r.counters.packets;
    CountSequence(r, p);
    const PictureSink sink = [&](const uint8_t* bytes, int length) { Decode(s, r, bytes, length); };
    switch (s.m_state) {
    case 18:
        r.counters.moved += uint64_t(p.length);
        r.h264->Push(p, sink);
        break;
    case 19: {
        const QSize size = JpegDepacketiser::PacketSize(p);
        // Bytes 1 to 3 are the fragment offset (RFC 2435), so the size is compared only at the
        // start of a frame. The length test has to stand before the bytes are read. After a size
        // change the packet is not pushed.
        if (p.length >= 8 && p.data[1] == 0 && p.data[2] == 0 && p.data[3] == 0 && size.isValid()
            && SizeChanged(s, size))
            return;
        r.counters.moved += uint64_t(p.length);
        r.jpeg->Push(p, sink);
        break;
    }
    default:
        r.counters.moved += uint64_t(p.length);
        r.mpeg4->Push(p, sink);
        break;
    }
}

// Hands PCM on in pieces that fit the audio buffer.
void DeliverPcm(CIpCamSocket& s, RtspSession& r, const uint8_t* pcm, int bytes)
{
    const auto& handOff = s.Services().handOff;
    // Rounded down to an even number so that no 16-bit sample is split between pieces: with room
    // for 4000 bytes, 10000 go out as 4000, 4000 and 2000.
    const int room = int(s.m_audio.size()) & ~1;
    if (!handOff || room == 0)
        return;
    for (int at = 0; at < bytes; at += room) {
        const int n = std::min(room, bytes - at);
        std::memcpy(s.m_audio.data(), pcm + at, size_t(n));
        handOff->DeliverAudio(s.m_audio.data(), long(n));
        r.counters.audioBytes += uint64_t(n);
    }
}

void DecodeWithCodecLayer(CIpCamSocket& s, RtspSession& r, const RtpPayload& p)
{
    // Nothing follows the header in so short a packet.
    if (p.length <= kMpegAudioHeader)
        return;
    IIpCamMedia& media = *s.Services().media;
    const int room = int(s.m_audio.size()) & ~1;
    media.DecodeAudioPacket(p.data + kMpegAudioHeader, p.length - kMpegAudioHeader,
        s.m_audio.data(), room, [&](int bytes) {
            // Audio still coming out of this packet after the format change below is dropped.
            if (s.m_state == 0)
                return;
            if (r.checkDecodedAudio) {
                // The QSize serves as a pair here: width is the sample rate, height the number of
                // channels.
                const QSize format = media.AudioOutputFormat();
                if (!UsableCameraAudio(format.width(), format.height())) {
                    // Only the sound ends; the state is untouched and the video goes on.
                    r.audio = AudioKind::None;
                    return;
                }
                r.checkDecodedAudio = false;
                if (s.ReadNumber("audio_channels", 1) != format.height()
                    || s.ReadNumber("audio_bits", 16) != 16
                    || s.ReadNumber("audio_samplerate", 8000) != format.width()) {
                    // State 0 follows because the settings no longer fit this stream; nothing is
                    // delivered in a format that differs from them.
                    WriteAudioSettings(s, format.width(), format.height());
                    s.m_state = 0;
                    return;
                }
            }
            if (const auto& handOff = s.Services().handOff) {
                handOff->DeliverAudio(s.m_audio.data(), long(bytes));
                r.counters.audioBytes += uint64_t(bytes);
            }
        });
}

// Decodes in pieces that fit the audio buffer; bits of a code split across
// packets wait in the decoder state.
void DecodeG726(CIpCamSocket& s, RtspSession& r, const RtpPayload& p)
{
    const auto& handOff = s.Services().handOff;
    const size_t room = s.m_audio.size() & ~size_t(1);
    if (!handOff || room == 0)
        return;
    size_t at = 0;
    while (at < size_t(p.length)) {
        size_t used = 0;
        auto* pcm = reinterpret_cast<int16_t*>(s.m_audio.data());
        const size_t bytes
            = G726DecodeBuffer(s.m_g726, p.data + at, size_t(p.length) - at, pcm, room, &used);
        if (bytes > 0) {
            handOff->DeliverAudio(s.m_audio.data(), long(bytes));
            r.counters.audioBytes += uint64_t(bytes);
        }
        // Neither input used nor output made means no progress; without this exit the loop would
        // not end.
        if (used == 0 && bytes == 0)
            return;
        at += used;
    }
}

void OnAudioPacket(CIpCamSocket& s, RtspSession& r, const RtpPayload& p)
{
    switch (r.audio) {
    case AudioKind::None:
        return;
    case AudioKind::G726:
        DecodeG726(s, r, p);
        return;
    case AudioKind::CodecLayer:
        DecodeWithCodecLayer(s, r, p);
        return;
    case AudioKind::Aac:
        for (const AacAccessUnit& unit : AacAccessUnits(p.data, p.length)) {
            int bytes = 0;
            const uint8_t* pcm = r.aac.Decode(p.data + unit.offset, unit.length, bytes);
            // A unit that gives no sound is passed over, and the others of the packet are still
            // decoded.
            if (!pcm || bytes <= 0)
                continue;
            if (r.checkDecodedAudio) {
                r.checkDecodedAudio = false;
                if (!UsableCameraAudio(r.aac.Rate(), r.aac.Channels())) {
                    r.audio = AudioKind::None;
                    return;
                }
                WriteAudioSettings(s, r.aac.Rate(), r.aac.Channels());
            }
            DeliverPcm(s, r, pcm, bytes);
        }
        return;
    case AudioKind::Law: {
        // Each byte becomes a 16-bit sample, so a buffer of 4000 bytes takes 2000 codes at a time.
        const int room = int(s.m_audio.size()) / 2;
        const auto& handOff = s.Services().handOff;
        if (!handOff || room == 0)
            return;
        // Model 250's camera puts 4 bytes of its own before the samples.
        const int skip = s.m_model == 250 && s.m_state == 18 ? std::min(4, p.length) : 0;
        // The skip is never more than the packet's length, so a packet of 4 bytes or fewer from
        // that camera delivers nothing.
        for (int at = skip; at < p.length; at += room) {
            const int n = std::min(room, p.length - at);
            int16_t* pcm = reinterpret_cast<int16_t*>(s.m_audio.data());
            if (s.m_audioFormat == 6)
                ExpandALaw(p.data + at, size_t(n), pcm);
            else
                ExpandMuLaw(p.data + at, size_t(n), pcm);
            handOff->DeliverAudio(s.m_audio.data(), long(2 * n));
            r.counters.audioBytes += uint64_t(2 * n);
        }
        return;
    }
    case AudioKind::Raw:
        DeliverPcm(s, r, p.data, p.length);
        return;
    }
}

void TakePackets(CIpCamSocket& s, RtspSession& r)
{
    // Counts what the framer has taken. The buffer is not shifted inside the loop, because packets
    // point into it until they have been handled.
    int consumed = 0;
    InterleavedFramer::Notes notes;
    // With audio off this is -1, which no packet's channel equals.
    const int audioChannel = s.m_audioOn ? s.m_audioChannel : -1;
    while (s.m_state != 0) {
        const std::optional<InterleavedPacket> packet
            = r.framer->Next(s.m_receive.data(), s.m_fillB, consumed, &notes);
        if (!packet)
            break;
        const std::optional<RtpPayload> rtp = ParseRtp(packet->data, packet->length);
        if (!rtp)
            continue;
        // Packets on other channels, such as the second one of each pair requested, match neither
        // test and are dropped.
        if (packet->channel == s.m_videoChannel)
            OnVideoPacket(s, r, *rtp);
        else if (packet->channel == audioChannel)
            OnAudioPacket(s, r, *rtp);
    }
    r.counters.answersSkipped += uint64_t(notes.answers);
    // The discarded bytes may have held part of the access unit being assembled, so it is given up
    // instead of being joined to later data.
    if (notes.discarded && r.h264)
        r.h264->Clear();
    // The connection has stopped or its buffer is gone, so the fill must not be worked out from
    // the loop's numbers.
    if (s.m_state == 0 || s.m_receive.empty())
        return;
    // The packets taken leave the buffer in one move per read.
    const int rest = s.m_fillB - consumed;
    // With 1000 bytes held and 940 taken, the 60 of an unfinished packet move to the front and the
    // next read continues behind them.
    if (consumed > 0 && rest > 0) {
        std::memmove(s.m_receive.data(), s.m_receive.data() + consumed, size_t(rest));
        r.counters.moved += uint64_t(rest);
    }
    s.m_fillB = rest;
}

void OnStream(CIpCamSocket& s)
{
    RtspSession& r = Session(s);
    // After PLAY the framer already exists; this serves RtspBeginH264Stream, which clears it
    // first.
    if (!r.framer)
        BeginStream(s, r);
    if (s.m_state == 0)
        return;
    TakePackets(s, r);
    // Pacing hangs on reads being handled, not on a timer of its own here, and stops once the
    // state is 0.
    if (s.m_state != 0)
        s.PaceKeepAlive(kKeepAliveMs);
}

void OnStreamRead(CIpCamSocket& s)
{
    if (!ReadMore(s))
        return;
    OnStream(s);
}

} // namespace

// Enters the stream without a DESCRIBE exchange, so the codec is fixed as H.264. Sound is expected
// only if the audio buffer already has a size, and m_audioFormat then picks A-law or mu-law.
// Clearing the framer makes OnStream build a new one, with a new depacketiser, from the socket's
// present channels.
void RtspBeginH264Stream(CIpCamSocket& s)
{
    RtspSession& r = Session(s);
    r.video = VideoKind::H264;
    r.audio = s.m_audio.empty() ? AudioKind::None : AudioKind::Law;
    r.framer.reset();
    OnStream(s);
}

// The identifier without its parameters: "Session: 12345;timeout=60" gives 12345. The 9 is the
// length of the name with its colon and space; at most 255 bytes are taken, and a missing header
// gives an empty text.
QString RtspSessionId(const QByteArray& answer)
{
    const qsizetype at = answer.indexOf("Session: ");
    if (at < 0)
        return {};
    qsizetype end = at + 9;
    while (end < answer.size() && end - at - 9 < kMaxSessionBytes) {
        const char c = answer[end];
        if (c == ';' || c == ' ' || c == '\r' || c == '\n')
            break;
        ++end;
    }
    return QString::fromLatin1(answer.mid(at + 9, end - at - 9));
}

// "RTSP/1.0 401 Unauthorized" gives 401 and the text "401 Unauthorized". The result is 0 when no
// number can be read; the text is left untouched if the first line does not have the form of a
// status line.
int RtspStatus(const QByteArray& answer, QString* codeAndReason)
{
    if (!answer.startsWith("RTSP/"))
        return 0;
    const qsizetype space = answer.indexOf(' ');
    qsizetype end = answer.indexOf("\r\n");
    // A space found behind the first line break belongs to a later line, so the first has no
    // status.
    if (space < 0 || end < 0 || space > end)
        return 0;
    const QByteArray rest = answer.mid(space + 1, end - space - 1).trimmed();
    if (codeAndReason)
        *codeAndReason = QString::fromLatin1(rest);
    bool ok = false;
    const int code = rest.left(3).toInt(&ok);
    return ok ? code : 0;
}

// Each call uses up a CSeq number and, with Digest and qop, a nonce count, so a request should be
// built only to be sent.
QString RtspKeepAliveRequest(CIpCamSocket& s)
{
    QString request = QStringLiteral("CMD * RTSP/1.0\r\nCSeq: %1\r\nAccept: TEXT/JCP\r\n"
                                     "Content-Length: 6\r\n")
                          .arg(s.m_cseq++);
    if (!s.m_session.isEmpty())
        request += QStringLiteral("Session: ") + s.m_session + QStringLiteral("\r\n");
    RtspSession& r = Session(s);
    if (r.digest.HasNonce())
        request += r.digest.Line(RtspDigest::Style::Request, QStringLiteral("OPTIONS"),
            QStringLiteral("*"), User(s), Password(s));
    else if (!s.m_credentials.isEmpty())
        request += QStringLiteral("Authorization: Basic %1\r\n").arg(s.m_credentials);
    // The first line break ends the headers. The 6 in Content-Length counts "tick" and its line
    // break, so a change of the body must change that number too.
    return request + QStringLiteral("\r\ntick\r\n");
}

// Returns a copy and, unlike Session, does not create a session when there is none.
RtspCounters Counters(const CIpCamSocket& socket)
{
    if (!socket.m_rtsp)
        return {};
    return static_cast<const RtspSession*>(socket.m_rtsp.get())->counters;
}

// Has to run before a socket reaches one of these states. The three stream states share one
// reader, because OnVideoPacket tells them apart by m_state.
void RegisterRtspReceiveStates()
{
    CIpCamSocket::RegisterReceiveState(189, OnDescribeAnswer);
    CIpCamSocket::RegisterReceiveState(190, OnVideoSetupAnswer);
    CIpCamSocket::RegisterReceiveState(191, OnLastSetupAnswer);
    CIpCamSocket::RegisterReceiveState(192, OnPlayAnswer);
    for (int state : {18, 19, 193})
        CIpCamSocket::RegisterReceiveState(state, OnStreamRead);
}
