/*
 * Runs two camera protocols, "MO" and "ARAGORN", that spread one session over paired sockets.
 * Receive functions, registered by state number, take an answer and move m_state on; PairedOnSend
 * answers the write notification by sending what the new state calls for. The command socket
 * passes its companion the session data and connects it. Stream bytes gather in m_receive, counted
 * by m_fillA, are cut into records or at text markers, and go to the picture hand-off or the
 * decoders. Counters and the keep-alive flag sit in a PairedState attached to each socket.
 */
#include "sources/PairedProtocols.h"

#include "sources/BitReader.h"
#include "sources/IpCamSocket.h"
#include "sources/JpegHandOff.h"

#include "platform/text/Text.h"
#include "recording/CodecLayer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Set in every code given to SetError here: alone for a refused login, combined with the socket
// error number for a failed socket call.
constexpr uint32_t kTopBit = 0x80000000u;
constexpr int kCommandRead = 16384;
constexpr int kArrivalTimes = 5;
// The converted PCM of one call: at most this many bytes.
constexpr int kAdpcmPcmBytes = 16000;
constexpr int kAdpcmBlock = 256;

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

const uint8_t* Bytes(QByteArrayView v)
{
    return reinterpret_cast<const uint8_t*>(v.data());
}

// The text in the ANSI code page, at most `room` bytes, cut at a character
// boundary.
QByteArray AnsiAtMost(const QString& text, int room)
{
    QByteArray bytes = zk::ToAnsi(text);
    qsizetype chars = text.size();
    while (bytes.size() > room && chars > 0) {
        --chars;
        // The unit just dropped was the second half of a surrogate pair, so the first half has to
        // go with it; half a pair cannot be converted.
        if (chars > 0 && text[chars].isLowSurrogate())
            --chars;
        bytes = zk::ToAnsi(QStringView(text).left(chars));
    }
    return bytes;
}

int Find(QByteArrayView held, QByteArrayView marker, int from, int before, bool anyCase = false)
{
    // A match must start before `before` and fit whole into the held bytes. With 50 bytes held and
    // a 6-byte marker, the last start tried is 44 at most. A buffer shorter than the marker gives
    // -1.
    const int last = std::min<int>(before, int(held.size()) - int(marker.size()) + 1);
    for (int p = std::max(from, 0); p < last; ++p) {
        bool same = true;
        for (int k = 0; k < marker.size() && same; ++k) {
            const char a = held[p + k], b = marker[k];
            same = anyCase ? QChar::toUpper(uchar(a)) == QChar::toUpper(uchar(b)) : a == b;
        }
        if (same)
            return p;
    }
    return -1;
}

// What the paired states keep across reads.
struct PairedState {
    PairedCounters counters;
    bool audioOpen = false; // the ADPCM decoder of 1112
    bool keepAliveDue = false; // 139, 1111: the next write sends the keep-alive
    std::vector<uint8_t> datagram;
};

PairedState& State(CIpCamSocket& s)
{
    // Created on first use. The cast below does not check the type, so a socket in these states
    // must keep nothing else in m_receiveExtra.
    if (!s.m_receiveExtra)
        s.m_receiveExtra = std::make_shared<PairedState>();
    return *static_cast<PairedState*>(s.m_receiveExtra.get());
}

CIpCamSocket* Companion(CIpCamSocket& s, bool audio)
{
    // Null when no companions are linked or the linked object is not a CIpCamSocket; callers test
    // for it, and the socket works on without its companion.
    const auto& link = s.Services().companions;
    if (!link)
        return nullptr;
    return dynamic_cast<CIpCamSocket*>(audio ? link->audio : link->data);
}

void RecordArrival(CIpCamSocket& s)
{
    // Keeps the newest five times, the oldest leaving first. The video state also reads the size
    // of this list: at most one entry means the stream is still at its beginning.
    if (int(s.m_arrivalTimes.size()) >= kArrivalTimes)
        s.m_arrivalTimes.erase(s.m_arrivalTimes.begin());
    s.m_arrivalTimes.push_back(s.Now());
}

void Remove(CIpCamSocket& s, int bytes)
{
    // The clamp keeps the move inside the filled part. The remaining bytes slide to the front, so
    // views and pointers taken before this call no longer match their data.
    bytes = std::clamp(bytes, 0, s.m_fillA);
    std::memmove(s.m_receive.data(), s.m_receive.data() + bytes, size_t(s.m_fillA - bytes));
    s.m_fillA -= bytes;
}

QByteArrayView Held(const CIpCamSocket& s)
{
    return QByteArrayView(reinterpret_cast<const char*>(s.m_receive.data()), s.m_fillA);
}

void Deliver(CIpCamSocket& s, const uint8_t* pcm, int bytes)
{
    // Audio without a hand-off is dropped and not counted.
    if (const auto& handOff = s.Services().handOff) {
        handOff->DeliverAudio(const_cast<uint8_t*>(pcm), long(bytes));
        State(s).counters.audioBytes += uint64_t(bytes);
    }
}

void ConnectCompanion(CIpCamSocket& companion)
{
    // The flag lets a companion be connected only once, however often replies arrive. Host and
    // port must be set on it before this call.
    if (companion.m_connectStarted)
        return;
    companion.m_connectStarted = true;
    companion.AsyncSelect(zk::FD_ALL_EVENTS);
    companion.Connect(zk::ToAnsi(companion.m_host).toStdString(), uint16_t(companion.m_port));
}

// ---------------------------------------------------------------------------
// "MO" command connection.

// Reads one answer to the start of the buffer; its length, 0 when none.
int ReadAnswer(CIpCamSocket& s, int maxRead = kCommandRead)
{
    // Writes over the previous answer. An error, a closed connection and an empty read all give 0,
    // on which the callers keep their state.
    const int n = s.ReadInto(0, maxRead);
    return n > 0 ? n : 0;
}

void OnLoginAnswer(CIpCamSocket& s)
{
    if (ReadAnswer(s) == 0)
        return;
    // The content of the answer does not matter. The state is set before FD_WRITE is requested,
    // because the write notification makes PairedOnSend act on m_state, here to send the verify
    // packet.
    s.m_state = 130;
    s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
}

void OnVerifyAnswer(CIpCamSocket& s)
{
    const int n = ReadAnswer(s);
    if (n == 0)
        return;
    const std::optional<MoHeader> h
        = ParseMoHeader(QByteArrayView(reinterpret_cast<const char*>(s.m_receive.data()), n));
    // Only a 25-byte read with the verify reply operation counts as a refusal and ends the session
    // in state 0. Any other answer leads on to the video start.
    if (n == 25 && h && std::memcmp(h->tag, "MO_O", 4) == 0 && h->operation == kMoVerifyReply) {
        s.SetError(kTopBit, QStringLiteral("Check user/password"));
        s.m_state = 0;
        return;
    }
    s.m_state = 132;
    s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
}

void OnPreludeAnswer(CIpCamSocket& s)
{
    if (ReadAnswer(s) == 0)
        return;
    s.m_state = 135;
    s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
}

void OnSkippedAnswer(CIpCamSocket& s)
{
    // The limit of 29 bytes leaves what follows in the socket, where OnVideoStartReply reads it in
    // state 136.
    if (ReadAnswer(s, 29) == 0)
        return;
    s.m_state = 136;
    s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
}

void OnVideoStartReply(CIpCamSocket& s)
{
    const int n = ReadAnswer(s);
    if (n == 0)
        return;
    const std::optional<uint32_t> id = MoVideoStartReplyId(
        QByteArrayView(reinterpret_cast<const char*>(s.m_receive.data()), n));
    if (!id)
        return;
    s.m_connectionId = *id;
    // The data connection identifies itself with this id, so id, host and port are copied before
    // it is connected.
    if (CIpCamSocket* data = Companion(s, false)) {
        data->m_connectionId = *id;
        data->m_host = s.m_host;
        data->m_port = s.m_port;
        ConnectCompanion(*data);
    }
    // State 138 makes PairedOnSend send the audio start first and then go to 137; without audio
    // that step is left out.
    s.m_state = s.m_audioOn ? 138 : 137;
    s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
    // State 137 sends out whatever m_fillA counts, so it has to start from zero.
    s.m_fillA = 0;
}

void OnStreaming(CIpCamSocket& s)
{
    // Whatever the camera says on the command connection is not used.
    s.ReadInto(0, 128);
}

// ---------------------------------------------------------------------------
// "MO" data connection.

void DecodeMoAudio(CIpCamSocket& s, const uint8_t* bytes, int length)
{
    if (!s.m_audioDecoder || s.m_audio.empty())
        return;
    // The output size is rounded down to an even number, 8001 to 8000 for instance, which keeps
    // two-byte samples whole.
    s.Services().media->DecodeAudioPacket(bytes, length, s.m_audio.data(),
        int(s.m_audio.size()) & ~1, [&](int n) { Deliver(s, s.m_audio.data(), n); });
}

void OnMoData(CIpCamSocket& s)
{
    const int n = s.ReadInto(s.m_fillA);
    if (n < 0)
        return;
    s.m_fillA += n;
    // One read can bring several records or only part of one, so complete records are handled in
    // turn and a partial one waits for the next read. The state is tested each time because a size
    // change sets it to 0.
    while (s.m_state == 139) {
        const MoRecord r = NextMoRecord(Held(s));
        if (r.kind == MoRecord::NeedMore || r.kind == MoRecord::Stalled)
            break;
        if (r.kind == MoRecord::NotData) {
            // Without the expected tag there is no length to find the next record by, so the
            // session ends.
            s.m_state = 0;
            break;
        }
        const uint8_t* at = s.m_receive.data() + r.at;
        if (r.kind == MoRecord::Picture) {
            const auto& services = s.Services();
            if (services.handOff && services.camera) {
                QSize size;
                const JpegHandOffResult result = services.handOff->Deliver(
                    QByteArrayView(reinterpret_cast<const char*>(at), r.bytes),
                    {services.camera->FrameSize(), false}, size);
                if (result == JpegHandOffResult::SizeChanged) {
                    services.camera->RequestSizeRestart(size);
                    s.m_state = 0;
                } else if (result == JpegHandOffResult::Delivered) {
                    ++State(s).counters.pictures;
                }
            }
        } else if (r.kind == MoRecord::Audio) {
            DecodeMoAudio(s, at, r.bytes);
        }
        // Comes after the hand-off, since `at` points into the buffer. Records of other kinds are
        // removed too, and their arrival is recorded as well.
        Remove(s, r.total);
        RecordArrival(s);
    }
    const uint32_t now = s.Now();
    // The unsigned difference stays right when the 32-bit clock wraps: now 5 and last tick
    // 0xFFFFFFFB give 10.
    if (s.m_state == 139 && now - s.m_lastTick > kMoKeepAliveMs) {
        s.m_lastTick = now;
        // Set before FD_WRITE is requested, because PairedOnSend sends a keep-alive only if it
        // finds this flag.
        State(s).keepAliveDue = true;
        s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
    }
}

void SendSessionKeepAlive(CIpCamSocket& s)
{
    ++State(s).counters.keepAlives;
    if (!s.m_requestSocket) {
        // The extra connection sends its request and the keep-alive once it
        // is connected; later keep-alives go on the same connection.
        QByteArray first = zk::ToAnsi(s.m_sessionText) + MoSessionKeepAlivePacket();
        s.StartRequestSocketBytes(first, s.m_host, s.m_port);
        return;
    }
    s.m_requestSocket->SetRequestBytes(MoSessionKeepAlivePacket());
}

// ---------------------------------------------------------------------------
// "ARAGORN".

void OnAragornReply(CIpCamSocket& s)
{
    const int n = s.ReadInto(s.m_fillA, kCommandRead);
    if (n <= 0)
        return;
    s.m_fillA += n;
    // The reply may come in pieces; they collect in the buffer and are scanned again from the
    // start until the reply is complete.
    const AragornReply reply = ScanAragornReply(Held(s));
    if (!reply.complete)
        return;
    if (reply.refused) {
        s.SetError(kTopBit, QStringLiteral("Invalid user/password"));
        s.m_state = 0;
    }
    CIpCamSocket* video = Companion(s, false);
    if (!video || reply.ports.empty())
        return;
    // The address really connected to is passed on, so the video socket reaches the same machine
    // even if the host name has several addresses.
    std::string peer;
    uint16_t peerPort = 0;
    if (!s.GetPeerName(peer, peerPort))
        return;
    // The first port wins: with 5000 and 5001 listed, ConnectCompanion sets the flag for 5000 and
    // the loop stops.
    for (int port : reply.ports) {
        if (video->m_connectStarted)
            break;
        video->m_host = QString::fromStdString(peer);
        video->m_port = port;
        video->m_sessionText = s.ReadText("ip_cookie", QString());
        ConnectCompanion(*video);
    }
}

// The datagram socket of the audio companion, bound to the video port's
// number. A bind that fails ends the audio; the video goes on.
void CreateAudioCompanion(CIpCamSocket& s, CIpCamSocket& audio)
{
    // An existing socket, or one not waiting in 1112, is left alone, so repeated calls do no harm.
    // After a failed bind the state is 0 and no new attempt is made.
    if (audio.Handle() >= 0 || audio.m_state != 1112)
        return;
    audio.m_host = s.m_host;
    audio.m_port = s.m_port;
    if (!audio.Create(uint16_t(s.m_port), SOCK_DGRAM, zk::FD_READ | zk::FD_CLOSE)) {
        const int error = zk::WSAGetLastError();
        audio.SetError(kTopBit | uint32_t(error), QStringLiteral("1112 socket error"));
        audio.m_state = 0;
    }
}

void DecodeFrame(CIpCamSocket& s, int start, int marker)
{
    const QSize cameraSize = s.Services().camera ? s.Services().camera->FrameSize() : QSize();
    const bool first = s.m_arrivalTimes.size() <= 1;
    const bool delivered = s.Services().media->DecodeVideo(
        s.m_receive.data() + start, marker - start, [&](QSize size) {
            // A different size matters only while at most one arrival is recorded, and only if it
            // is usable. It then requests a restart, and state 0 ends the caller's loop.
            if (!first || size == cameraSize || !s.Services().camera
                || !UsablePictureSize(size.width(), size.height()))
                return true;
            s.Services().camera->RequestSizeRestart(size);
            s.m_state = 0;
            return false;
        });
    if (delivered) {
        ++State(s).counters.pictures;
        RecordArrival(s);
    }
}

void OnAragornVideo(CIpCamSocket& s)
{
    const int n = s.ReadInto(s.m_fillA);
    if (n < 0)
        return;
    s.m_fillA += n;
    while (s.m_state == 1111 && s.m_fillA > 6) {
        const int p = NextCellviMarker(Held(s));
        if (p < 0)
            break;
        // Bytes ahead of the first marker do not begin with "Ce"; they are dropped undecoded,
        // which brings the stream into step.
        if (s.m_receive[0] == 'C' && s.m_receive[1] == 'e') {
            const int i = CellviDataStart(Held(s), p);
            bool skip = false;
            const uint8_t* d = s.m_receive.data() + i;
            // The data start can lie behind the marker: a marker at 20 still gives 40. The test of
            // i + 4 against p then prevents reading beyond this piece.
            if (s.m_arrivalTimes.size() <= 1 && i + 4 <= p && d[0] == 0 && d[1] == 0 && d[2] == 1
                && d[3] == 0) {
                BitReader bits;
                bits.Append(d, size_t(std::min(32, p - i)));
                // True means the size changed and the socket is shut down, so the frame is not
                // decoded. Otherwise the size stands and the audio socket can be created.
                skip = s.ParseMpeg4VolSize(bits);
                if (!skip) {
                    if (CIpCamSocket* audio = Companion(s, true))
                        CreateAudioCompanion(s, *audio);
                }
            }
            if (!skip && i + 10 < p) {
                DecodeFrame(s, i, p);
                CIpCamSocket* audio = Companion(s, true);
                // The state is tested again because DecodeFrame may have set it to 0. Audio
                // therefore starts only after a frame has gone through the decoder without a
                // restart.
                if (s.m_state == 1111 && s.m_audioOn && audio && audio->Handle() >= 0
                    && !audio->m_connectStarted) {
                    audio->m_connectStarted = true;
                    // SetUpAragornAudio reads these fields when the write notification arrives, so
                    // they are filled before it is requested.
                    audio->m_sessionText = s.m_sessionText;
                    audio->m_host = s.m_host;
                    audio->m_port = s.m_port;
                    // The set-up goes out once the socket can send.
                    audio->AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
                }
            }
        }
        // Removes up to the marker and not beyond it, so the next piece starts with its own
        // "Cellvi".
        Remove(s, p);
        const uint32_t now = s.Now();
        if (s.m_state == 1111 && now - s.m_lastTick > kAragornKeepAliveMs) {
            s.m_lastTick = now;
            State(s).keepAliveDue = true;
            s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
        }
    }
}

void SetUpAragornAudio(CIpCamSocket& s)
{
    PairedState& state = State(s);
    // The decoder is opened once. If that fails, the flag stays false and OnAragornAudio still
    // cuts the stream but decodes nothing.
    if (!state.audioOpen) {
        state.audioOpen = s.Services().media->OpenBlockAudioDecoder(
            int(zk::codec::CodecId::AdpcmMs), 8000, 1, kAdpcmBlock);
        if (state.audioOpen && s.m_audio.empty())
            zk::SizeUnfilled(s.m_audio, size_t(kAdpcmPcmBytes));
    }
    if (s.m_receive.empty())
        zk::SizeUnfilled(s.m_receive, size_t(CIpCamSocket::kReceiveBufferBytes));
    // OnAragornAudio compares the sender's address with m_host as text, so a host name has to
    // become a dotted address first.
    if (const std::optional<QString> dotted = ResolveIpv4(s.m_host))
        s.m_host = *dotted;
    const QByteArray setUp = AragornAudioInitDatagram(s.m_sessionText);
    s.SendTo(setUp.constData(), int(setUp.size()), kAragornAudioPort,
        zk::ToAnsi(s.m_host).toStdString());
}

void OnAragornAudio(CIpCamSocket& s)
{
    PairedState& state = State(s);
    // Each datagram lands here first, so that one from another sender never gets into the
    // collected stream.
    state.datagram.resize(CIpCamSocket::kMaxRead);
    std::string from;
    uint16_t fromPort = 0;
    const int n = s.ReceiveFrom(state.datagram.data(), int(state.datagram.size()), from, fromPort);
    if (n == zk::SOCKET_ERROR) {
        const int error = zk::WSAGetLastError();
        if (error == zk::WSAEWOULDBLOCK)
            return;
        s.SetError(kTopBit | uint32_t(error), QStringLiteral("1112 socket error"));
        s.ShutDown(2);
        s.m_state = 0;
        return;
    }
    // Only the camera sends the audio (from any port of its own).
    if (n <= 0 || s.m_receive.empty() || QString::fromStdString(from) != s.m_host) {
        if (n > 0)
            ++state.counters.droppedDatagrams;
        return;
    }
    const int room = CIpCamSocket::kReceiveBufferBytes - s.m_fillA;
    // Only as much as fits is copied; the rest of the datagram is dropped.
    const int take = std::min(n, room);
    std::memcpy(s.m_receive.data() + s.m_fillA, state.datagram.data(), size_t(take));
    s.m_fillA += take;
    while (s.m_fillA >= 40) {
        const int p = NextCellMarker(Held(s));
        if (p < 0)
            break;
        if (p > 128 && s.m_receive[0] == 'C' && s.m_receive[1] == 'e' && state.audioOpen) {
            // Whole blocks only; each gives its PCM before the next.
            const int blocks = (p - 32) / kAdpcmBlock;
            for (int b = 0; b < blocks; ++b) {
                s.Services().media->DecodeAudioPacket(s.m_receive.data() + 32 + b * kAdpcmBlock,
                    kAdpcmBlock, s.m_audio.data(), std::min<int>(kAdpcmPcmBytes, int(s.m_audio.size())),
                    [&](int bytes) { Deliver(s, s.m_audio.data(), bytes); });
            }
        }
        Remove(s, p);
    }
}

} // namespace

// ---------------------------------------------------------------------------

QByteArray BuildMoHeader(const char (&tag)[5], uint16_t operation, uint32_t length)
{
    // The zero fill supplies bytes 6 to 14. The tag parameter's type admits only arrays of five
    // characters, such as a four-letter literal.
    QByteArray b(kMoHeaderBytes, '\0');
    std::memcpy(b.data(), tag, 4);
    b[4] = char(operation & 0xFF);
    b[5] = char(operation >> 8);
    // The length is written twice, at 15 and at 19, low byte first: 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) {
        b[15 + i] = char((length >> (8 * i)) & 0xFF);
        b[19 + i] = char((length >> (8 * i)) & 0xFF);
    }
    return b;
}

std::optional<MoHeader> ParseMoHeader(QByteArrayView bytes)
{
    // Only the size is checked here. Tag, operation and the two lengths are returned as they
    // stand, for the caller to judge.
    if (bytes.size() < kMoHeaderBytes)
        return std::nullopt;
    const uint8_t* p = Bytes(bytes);
    MoHeader h {};
    std::memcpy(h.tag, p, 4);
    h.operation = uint16_t(p[4] | p[5] << 8);
    std::memcpy(h.zero, p + 6, 9);
    h.length = Le32(p + 15);
    h.lengthAgain = Le32(p + 19);
    return h;
}

QByteArray MoVerifyPacket(const QString& user, const QString& password)
{
    QByteArray b = BuildMoHeader("MO_O", kMoVerify, 2 * kMoFieldBytes);
    b.append(2 * kMoFieldBytes, '\0');
    // One byte less than the field, so that at least one zero always ends the text.
    const QByteArray u = AnsiAtMost(user, kMoFieldBytes - 1);
    const QByteArray w = AnsiAtMost(password, kMoFieldBytes - 1);
    std::memcpy(b.data() + kMoHeaderBytes, u.constData(), size_t(u.size()));
    std::memcpy(b.data() + kMoHeaderBytes + kMoFieldBytes, w.constData(), size_t(w.size()));
    return b;
}

QByteArray MoLoginPacket()
{
    return BuildMoHeader("MO_O", kMoLogin, 0);
}

QByteArray MoVideoStartPacket()
{
    // Two requests leave in one send: the prelude without a body and the video start with a
    // one-byte body. Their answers are taken in states 133 to 136.
    return BuildMoHeader("MO_O", kMoPrelude, 0) + BuildMoHeader("MO_O", kMoVideoStart, 1)
        + QByteArray(1, '\2');
}

QByteArray MoAudioStartPacket()
{
    return BuildMoHeader("MO_O", kMoAudioStart, 1) + QByteArray(1, '\2');
}

QByteArray MoDataLoginPacket(uint32_t connectionId)
{
    QByteArray b = BuildMoHeader("MO_V", kMoLogin, 4);
    // Low byte first, the order in which MoVideoStartReplyId read the id.
    for (int i = 0; i < 4; ++i)
        b.append(char((connectionId >> (8 * i)) & 0xFF));
    return b;
}

QByteArray MoSessionKeepAlivePacket()
{
    return BuildMoHeader("MO_O", kMoSessionKeepAlive, 0);
}

std::optional<uint32_t> MoVideoStartReplyId(QByteArrayView reply)
{
    const qsizetype m = reply.indexOf('M');
    // The id occupies bytes 25 to 28 counted from the 'M', hence the minimum of 29. Bytes ahead of
    // the 'M' are skipped.
    if (m < 0 || reply.size() - m < 29)
        return std::nullopt;
    const std::optional<MoHeader> h = ParseMoHeader(reply.sliced(m));
    if (!h || h->operation != kMoVideoStartReply)
        return std::nullopt;
    return Le32(Bytes(reply) + m + 25);
}

MoRecord NextMoRecord(QByteArrayView held)
{
    MoRecord r;
    const std::optional<MoHeader> h = ParseMoHeader(held);
    if (!h)
        return r;
    if (std::memcmp(h->tag, "MO_V", 4) != 0) {
        r.kind = MoRecord::NotData;
        return r;
    }
    // Unsigned: a length that reads as negative is beyond any record.
    if (h->length > kMoMaxLength) {
        r.kind = MoRecord::Stalled;
        return r;
    }
    const int length = int(h->length);
    if (held.size() < length + kMoHeaderBytes)
        return r;
    // Set for unknown operations too, so the caller can step over them whole.
    r.total = length + kMoHeaderBytes;
    r.kind = MoRecord::Other;
    if (h->operation == kMoVideoData && length >= 33) {
        // A length of 1014 gives 1000 picture bytes from byte 36. The end, at length + 22, lies
        // within the record.
        r.kind = MoRecord::Picture;
        r.at = 36;
        r.bytes = length - 14;
    } else if (h->operation == kMoAudioData && length > 17
        && Le32(Bytes(held) + 36) == uint32_t(length - 17)) {
        // The count stored at byte 36 must agree with the record length: 273 needs 256 there, and
        // the audio starts at byte 40. A mismatch leaves the record as Other.
        r.kind = MoRecord::Audio;
        r.at = 40;
        r.bytes = length - 17;
    }
    return r;
}

QByteArray AragornInitPacket(const QString& credentials)
{
    return AnsiAtMost(QStringLiteral("ARAGORN_INIT") + credentials, kAragornInitMax);
}

QByteArray AragornStartPacket(const QString& session)
{
    QByteArray b = AnsiAtMost(
        QStringLiteral("ARAGORN_START#") + session + QStringLiteral("#1#1#1"), kAragornStartBytes);
    // Filled up with zeros, so the packet has the same size for every session text.
    b.append(kAragornStartBytes - b.size(), '\0');
    return b;
}

QByteArray AragornAudioInitDatagram(const QString& session)
{
    const QByteArray once = zk::ToAnsi(QStringLiteral("ARAGORN_AUDIO_INIT#") + session);
    return once + once + once;
}

AragornReply ScanAragornReply(QByteArrayView held)
{
    AragornReply r;
    const int n = int(held.size());
    // Eleven bytes are compared, the ten letters and the zero after them, so kAragornReplyMin must
    // not be less than 11.
    if (n < kAragornReplyMin || std::memcmp(held.data(), "Cellvision", 11) != 0)
        return r;
    r.complete = true;
    // The refusal counts only if it starts within the first 45 bytes, in upper or lower case.
    const int inva = Find(held, "INVA", 0, 45, true);
    r.refused = inva >= 0;
    for (int p = Find(held, "PORT", 0, n - 6, true); p >= 0;
         p = Find(held, "PORT", p + 4, n - 6, true)) {
        // The decimal number right after it, blanks before it skipped.
        int k = p + 4;
        while (k < n && (held[k] == ' ' || held[k] == '\t'))
            ++k;
        int64_t port = 0;
        bool digits = false;
        // Stops as soon as the value exceeds 65535, so a long row of digits cannot overflow: 99999
        // ends the loop and is then rejected.
        while (k < n && held[k] >= '0' && held[k] <= '9' && port <= 65535) {
            port = port * 10 + (held[k] - '0');
            digits = true;
            ++k;
        }
        if (digits && port > 0 && port <= 65535)
            r.ports.push_back(int(port));
    }
    return r;
}

int NextCellviMarker(QByteArrayView held)
{
    // Starting at 4 passes over the marker at the front of the buffer. At least one byte must
    // follow the six letters: with 50 bytes held, 43 is the last position.
    return Find(held, "Cellvi", 4, int(held.size()) - 6);
}

int CellviDataStart(QByteArrayView held, int marker)
{
    if (marker <= 50)
        return 40;
    // Looks for the start code 00 00 01 from byte 40 on, to pass over extra bytes ahead of it.
    // Found at 44, the data starts at 44; not found, at 40.
    const int start = Find(held, QByteArrayView("\0\0\1", 3), 40, marker - 9);
    return start < 0 ? 40 : start;
}

int NextCellMarker(QByteArrayView held)
{
    // Starting at 1 passes over the piece's own marker, and 40 bytes must be held from the next
    // one on: with 600 held, 560 is the last position.
    return Find(held, "Cell", 1, int(held.size()) - 39);
}

void RegisterPairedReceiveStates()
{
    static std::once_flag once;
    // States 130 and 132 have no receive function, because PairedOnSend leaves them by sending.
    std::call_once(once, [] {
        CIpCamSocket::RegisterReceiveState(129, OnLoginAnswer);
        CIpCamSocket::RegisterReceiveState(131, OnVerifyAnswer);
        CIpCamSocket::RegisterReceiveState(133, OnPreludeAnswer);
        CIpCamSocket::RegisterReceiveState(135, OnSkippedAnswer);
        CIpCamSocket::RegisterReceiveState(136, OnVideoStartReply);
        CIpCamSocket::RegisterReceiveState(137, OnStreaming);
        CIpCamSocket::RegisterReceiveState(138, OnStreaming);
        CIpCamSocket::RegisterReceiveState(139, OnMoData);
        CIpCamSocket::RegisterReceiveState(7, OnAragornReply);
        CIpCamSocket::RegisterReceiveState(1111, OnAragornVideo);
        CIpCamSocket::RegisterReceiveState(1112, OnAragornAudio);
    });
}

bool PairedOnSend(CIpCamSocket& s)
{
    // True means the state belongs to these protocols and the notification has been dealt with;
    // false leaves it to the caller.
    switch (s.m_state) {
    case 130: {
        const QString user = s.ReadText("ipid", QStringLiteral("admin"));
        const QString password = s.ReadText("ippw", QString());
        s.Send(MoVerifyPacket(user, password));
        s.m_state = 131;
        s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
        return true;
    }
    case 132:
        s.Send(MoVideoStartPacket());
        s.m_state = 133;
        s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
        return true;
    case 138:
        s.Send(MoAudioStartPacket());
        s.m_state = 137;
        s.AsyncSelect(zk::FD_READ | zk::FD_WRITE | zk::FD_CLOSE);
        return true;
    case 137: {
        // Bytes left in the receive buffer for the camera go out whole.
        // Polled try_lock in place of a timed wait (which the thread
        // sanitizer's runtime does not see); the same 2000 ms bound.
        std::unique_lock lock(s.m_bufferLock, std::defer_lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // If the lock is not gained in time, the bytes and m_fillA stay as they are for a later
        // notification.
        if (lock.owns_lock() && s.m_fillA > 0
            && !s.m_receive.empty()) {
            s.Send(QByteArrayView(reinterpret_cast<const char*>(s.m_receive.data()), s.m_fillA));
            s.m_fillA = 0;
        }
        return true;
    }
    case 139:
        // Only when the pacing asked for it, not at the connect's first
        // write notification.
        if (std::exchange(State(s).keepAliveDue, false))
            SendSessionKeepAlive(s);
        // FD_WRITE is left out until OnMoData finds the next keep-alive due.
        s.AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
        return true;
    case 1111:
        // Only when the pacing asked for it, not at the connect's first
        // write notification.
        if (std::exchange(State(s).keepAliveDue, false)) {
            // This keep-alive travels on the video connection itself, while that of state 139 uses
            // a separate request socket.
            s.Send(QByteArrayView("ARAGORN_KEEP_ALIVE"));
            ++State(s).counters.keepAlives;
        }
        s.AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
        return true;
    case 1112:
        SetUpAragornAudio(s);
        s.AsyncSelect(zk::FD_READ | zk::FD_CLOSE);
        return true;
    default:
        return false;
    }
}

PairedCounters PairedCountersOf(const CIpCamSocket& socket)
{
    // Creates nothing, unlike State, so a socket that has not used its paired state reports zeros.
    if (!socket.m_receiveExtra)
        return {};
    return static_cast<const PairedState*>(socket.m_receiveExtra.get())->counters;
}
