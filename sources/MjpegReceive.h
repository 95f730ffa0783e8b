#pragma once
// The receive states of CIpCamSocket that take JPEG pictures from an HTTP
// answer: 5 (multipart stream cut at the part headers), -3 (the answer's
// headers), -4 (multipart or bare-marker stream), -5 (the same with record
// headers), -6 (parts framed by "Content-Length: ") and 143/1432 (one picture
// per request). Every picture goes to the socket's JpegHandOff.
//
// After an HTTP/1.1 request whose answer is chunked, the chunk framing is
// taken off the bytes as they are read, before any state looks at them.
// Boundaries and markers are found with a substring search that keeps its
// place across reads.

#include "sources/G711.h"

#include <QString>

#include <cstddef>
#include <cstdint>

class CIpCamSocket;

// Registers the states with CIpCamSocket (idempotent).
void RegisterMjpegReceiveStates();

// The keep-alive of device 222: its interval and its HTTP time-outs.
inline constexpr uint32_t kKeepAlive222IntervalMs = 30000;
inline constexpr uint32_t kKeepAlive222TimeoutMs = 2000;

// Bytes the receive states of a socket have read and scanned so far (the
// chunk framing included); for measurements.
struct MjpegScanCounts {
    uint64_t received = 0;
    uint64_t scanned = 0;
};
MjpegScanCounts ScanCounts(const CIpCamSocket& socket);
