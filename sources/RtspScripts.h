#pragma once
// RTSP tunnelled over HTTP: the general tunnel (state 123, which hands over
// to the RTSP exchange of RtspReceive with every request sent through the
// POST connection) and the fixed-script camera families, whose requests,
// CSeq numbers and user agents are fixed:
//   AVTECH          180, 181, 1811, 182, 183, 184 (tunnelled)
//   banner family   581 to 587 (tunnelled, Digest)
//   CAM3            971 to 976 (tunnelled, HTTP/1.0 POST)
//   direct model    1170 to 1174 (plain RTSP)
// The request texts, the MPEG-4 frame cutting of each streaming state and the
// banner family's Digest are pure functions below.
//
// Threading: the states run on the socket's thread.

#include <QByteArray>
#include <QString>

#include <cstdint>

class CIpCamSocket;

// Registers the states with CIpCamSocket (idempotent).
void RegisterRtspTunnelStates();

// The banner family's user agent.
QString RtspBannerAgent();

namespace rtsp_script {

// Where a request goes and what it carries.
struct Target {
    QString host;
    int port = 0;
    QString path;
    QString credentials; // Basic credentials, or the banner family's Digest field
    QString session;
    QString control;
};

// General tunnel.
QString TunnelPostHeader(const Target& t, const QString& cookie);
QString TunnelDescribe(const Target& t, int cseq);

// AVTECH.
QString AvtechPostHeader(const QString& path, const QString& cookie);
QString AvtechDescribe(const Target& t);
QString AvtechVideoSetup(const Target& t);
QString AvtechAudioSetup(const Target& t);
QString AvtechPlay(const Target& t);

// The banner family.
QString BannerPostHeader(const QString& path, const QString& cookie);
QString BannerDescribe(const Target& t);
QString BannerDescribeAuthorised(const Target& t);
QString BannerSetup(const Target& t, int track);
QString BannerPlay(const Target& t);
// The credentials field: Digest with HA2 over "GET:" and the path, cnonce
// from "Default Agent Name:::" and the nonce, nc 00000001 and an empty qop.
QString BannerDigest(const QString& user, const QString& password, const QString& realm,
    const QString& nonce, const Target& t);

// CAM3.
QString Cam3PostHeader(const QString& path, const QString& cookie);
QString Cam3Describe(const Target& t);
QString Cam3Setup(const Target& t, int stream);
QString Cam3Play(const Target& t);

// The direct script (model 117).
QString DirectSetup(const Target& t, bool audio);
QString DirectPlay(const Target& t);

// The MPEG-4 frame cutting of the streaming states.
enum class Cut { Avtech, Banner, Cam3, Direct };
struct CutStep {
    int drop = 0; // bytes before a start code to drop first
    int frame = 0; // then a whole frame of this length at the front
    bool decode = true; // whether that frame is decoded
    bool wait = false; // stop cutting until more is assembled
};
// The next step over the assembled bytes; nothing to do when drop and frame
// are both 0.
CutStep NextCut(Cut rule, const uint8_t* data, int length);

} // namespace rtsp_script
