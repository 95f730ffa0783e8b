#pragma once
// What the makers' own receive states share inside CIpCamSocket: the state
// they keep across reads, the buffer moves, the decoding with its size check
// and the sound hand-over. Internal to the receive families; everything runs
// on the socket's thread.

#include "sources/IpCamSocket.h"
#include "sources/VendorHttpStreams.h"

#include <QByteArrayView>
#include <QSize>

#include <cstdint>
#include <vector>

namespace vendor_receive {

struct VendorState {
    VendorCounters counters;
    int assemblyFill = 0;
    int expected = 0; // state 69: the size of the picture being assembled
    bool companionStarted = false; // state 71
    std::vector<uint8_t> padded; // state 8's decoding copy
    // The spent bytes in front of the held ones, in state `consumedState`.
    int consumed = 0;
    int consumedState = 0;
    // Where a marker search goes on after the last read: the held bytes
    // before `scan` hold no start of the marker (the binary states).
    int scan = 0;
    // Bytes before `stripScan` hold no record marker (states 10 and 11).
    int stripScan = 0;
    // State 6: the size of the last frame that gave one, and whether the
    // picture being assembled is dropped.
    QSize lastSize;
    bool dropPicture = false;
    // State 98: where the last picture end held starts (-1: none).
    int lastEnd = -1;
    // State 92: the open video decoder is H.264.
    bool h264 = false;
};

VendorState& State(CIpCamSocket& s);
uint8_t* Buffer(CIpCamSocket& s);
QByteArrayView Held(const CIpCamSocket& s);
// Removes the first `bytes` held bytes (clamped to the held ones).
void Remove(CIpCamSocket& s, int bytes);
// Skips to the next `marker` at or after `from`; without one only the bytes
// that may begin it are kept.
void Resync(CIpCamSocket& s, QByteArrayView marker, int from = 1);
// Reads at the end of the held bytes; false when nothing came.
bool ReadMore(CIpCamSocket& s, int maxRead = CIpCamSocket::kMaxRead);
// No picture came since the connection started.
bool NoPictureYet(const CIpCamSocket& s);
void RecordArrival(CIpCamSocket& s);
QSize CameraSize(const CIpCamSocket& s);
// Stores a size the stream announces when it is one a camera may have and
// differs from the camera's; state 0 then (true).
bool SizeChange(CIpCamSocket& s, QSize size);
// Decodes one frame; with `check` the first picture's size is compared with
// the camera's and another size ends the connection undelivered.
void Decode(CIpCamSocket& s, const uint8_t* bytes, int length, bool check = true);
// The VOL search while no picture came yet; true when the size changed.
bool VolSearch(CIpCamSocket& s, const uint8_t* p, int held, bool layerBehind);
void DeliverPcm(CIpCamSocket& s, const uint8_t* pcm, int bytes);
// G.726 decoding in pieces that fit the audio buffer.
void DeliverG726(CIpCamSocket& s, const uint8_t* bytes, int length);

} // namespace vendor_receive
