#pragma once
// The receive states of CIpCamSocket for camera makes whose stream follows an
// HTTP request but is not plain Motion JPEG: parts with their own headers
// (8, 86, 170), records with binary headers (69, 164, 261, 283, 353), MPEG-4
// and H.264 elementary streams (17, 20, 109, 242), interleaved RTP behind an
// HTTP answer (226, 250) and the Digest logins carried over a reconnection
// (16, 71 with its companion 1071).
//
// Every state appends what it reads to the receive buffer and takes whole
// records from its start; lengths the camera sends are read unsigned and a
// record is taken only when it fits the buffer, or the state looks for its
// next marker. Threading: everything runs on the socket's thread.

#include <QString>

#include <cstdint>

class CIpCamSocket;

// Registers the states with CIpCamSocket (idempotent).
void RegisterVendorHttpStates();

// The Digest requests of the two login families (values as the challenge
// gave them; the response computed here).
struct VendorDigest {
    QString user, password, realm, nonce, qop, opaque;
};
QString DigestRequest16(const QString& path, const VendorDigest& d);
// The video request (step digit "1" or "3", `uri` the path, `query` what
// follows it in the request line) of the companion family.
QString DigestRequest71(char step, const QString& hostPort, const QString& host,
    const QString& uri, const QString& query, const VendorDigest& d);
// The control request of the companion family with its PLAY body.
QString DigestControl71(const QString& hostPort, const QString& host, const QString& path,
    const QString& session, const VendorDigest& d);

// Counters of the states; for tests and measurements.
struct VendorCounters {
    uint64_t received = 0; // bytes read
    uint64_t moved = 0; // bytes moved inside the buffers
    uint64_t pictures = 0; // pictures handed over
    uint64_t audioBytes = 0; // PCM bytes handed over
    uint64_t resyncs = 0; // times bytes were skipped to the next marker
};
VendorCounters VendorCountersOf(const CIpCamSocket& socket);
