#pragma once
// Camera audio carried in RTP payloads: the access units of an AAC payload
// (RFC 3640, AAC-hbr: 16-bit AU-headers-length in bits, 13-bit sizes and
// 3-bit indices) and the formats the camera's audio queue can take. Pure.

#include <cstdint>
#include <vector>

struct AacAccessUnit {
    int offset = 0; // from the payload's start
    int length = 0;
};

// Every access unit the AU-header section lists, in order. Empty when the
// section or a unit does not fit the payload (the packet is dropped).
std::vector<AacAccessUnit> AacAccessUnits(const uint8_t* payload, int length);

// Whether PCM of this rate and channel count may go to the camera's audio
// queue and settings: 8,000-192,000 Hz, one or two channels.
bool UsableCameraAudio(int rate, int channels);
