#pragma once
// The RTSP receive states of CIpCamSocket for cameras that interleave their
// RTP packets on the RTSP connection: 189 (answer to DESCRIBE, with the Basic
// or Digest retry and the session description), 190 and 191 (answers to the
// video and audio SETUP), 192 (answer to PLAY up to the first packet) and the
// streaming states 18 (H.264), 19 (RTP JPEG) and 193 (MPEG-4 part 2), with
// the camera audio that comes beside the video.
//
// Threading: everything runs on the socket's thread.

#include <QString>

#include <cstdint>

class CIpCamSocket;

// Registers the states with CIpCamSocket (idempotent).
void RegisterRtspReceiveStates();

// Goes on with an interleaved H.264 stream (and G.711 audio when the socket
// has an audio buffer) held from the start of the receive buffer up to fill
// B: state 18.
void RtspBeginH264Stream(CIpCamSocket& socket);

// The keep-alive request of the streaming states ("CMD * RTSP/1.0 ...").
QString RtspKeepAliveRequest(CIpCamSocket& socket);

// The receive states' counters; for tests and measurements.
struct RtspCounters {
    uint64_t received = 0; // bytes read from the connection
    uint64_t moved = 0; // bytes copied inside the client (compaction, assembly)
    uint64_t packets = 0; // RTP packets of the video channel
    uint64_t sequenceGaps = 0; // video packets missing between two received
    uint64_t pictures = 0; // pictures handed to the frame ring
    uint64_t audioBytes = 0; // PCM bytes handed on
    uint64_t answersSkipped = 0; // answers to keep-alives between packets
};
RtspCounters Counters(const CIpCamSocket& socket);

// An answer's "Session: " value: the text up to ";", a
// blank or CR LF, at most 255 bytes. Empty when there is none.
QString RtspSessionId(const QByteArray& answer);
// The length of the whole answer (headers and body) at the start of `held`,
// or 0 while it is not all held.
int RtspAnswerLength(const QByteArray& held);
// Ends the exchange: the error (top bit set), the connection shut down both
// ways, state 0, nothing held.
void RtspFail(CIpCamSocket& socket, const QString& text);
// A non-2xx answer ends the exchange with "RTSP: " and its code and reason.
bool RtspRefused(CIpCamSocket& socket, const QByteArray& answer);
// Where the interleaved stream starts in the held bytes after PLAY: the
// offset of the first "$" at the start or after CR LF. -1 while it is not
// held, and after a refused PLAY or 1,519,617 bytes without it (the exchange
// then ended).
int RtspFindStreamStart(CIpCamSocket& socket);
// The status code of an answer's first line ("RTSP/1.0 404 Not Found"), and
// its code and reason ("404 Not Found"). 0 when the line is not one.
int RtspStatus(const QByteArray& answer, QString* codeAndReason = nullptr);
