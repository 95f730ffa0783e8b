#pragma once
// The pure rules of the camera sheet's Audio page and of the Record Message
// dialog: the packed capture formats and their texts, the formats a source
// offers, the gains of its inputs, the level meter, the enabled states of the
// page's controls and the recording formats' list texts.
//
// Threading: none; plain functions.

#include "platform/media/PcmCapture.h"

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zk::audiopage {

// A capture format as the page keeps it in its lists: rate x 256 +
// channels x 64 + bits. The channels have two bits, so only one or two
// channels pack (a value of any other is none).
struct AudioFormat {
    uint32_t rate = 8000;
    uint32_t channels = 1;
    uint32_t bits = 16;
    bool operator==(const AudioFormat&) const = default;
};
std::optional<uint32_t> PackAudioFormat(const AudioFormat& format);
// value >> 8, (value >> 6) & 3, value & 63.
AudioFormat UnpackAudioFormat(uint32_t value);

// "%2d.%03d kHz, %d-bit %s": the kHz with three decimals, the bits and
// "mono" for one channel, "stereo" otherwise.
QString AudioFormatText(const AudioFormat& format);

// The rates offered besides a source's own, lowest first.
inline constexpr std::array<uint32_t, 7> kOfferedRates {
    8000, 11025, 16000, 22050, 32000, 44100, 48000};

// The formats of a capture source, packed and without repeats: its own
// sample spec when it has one or two channels (8 bits for an 8-bit source,
// else 16: the record stream takes no other sample size), then every offered
// rate in mono and stereo, 16 and 8 bits, which the sound server converts to.
std::vector<uint32_t> OfferedAudioFormats(const zk::AudioDeviceInfo& source);

// The gain shown for an input: the page's own gain for the input named like
// the page's (any case), else the read level x 10000, or 7000 when the level
// cannot be read or is 0.
int InputGain(
    const QString& input, const QString& pageInput, int pageGain, std::optional<double> level);

// Whether a device name is listed: not empty and without "CyberLink".
bool ListedDeviceName(const QString& name);

// The meter's position for a camera's level (0 to 32767) at a sensitivity
// (1000 to 31000): min(1000, level x 1000 / (32767 - sensitivity)).
int LevelMeterPosition(uint32_t level, int sensitivity);

// The source radios' indexes.
enum Source : int { kNetworkStream = 0, kCameraDevice = 1, kCaptureDevice = 2, kWaveIn = 3 };

// Which of the page's controls are enabled.
struct AudioPageEnabling {
    bool sources = false; // the three visible radios
    bool options = false; // record, webcast and trigger
    bool force48 = false;
    bool deviceLists = false; // device, format and input lists, gain slider
    bool waveInList = false; // the hidden list of the hidden radio
    bool sensitivity = false; // sensitivity slider and level meter
    bool meterTimer = false; // the meter's 200 ms timer runs
    bool deviceButtons = false; // "Properties..." and "EQ..."
    bool operator==(const AudioPageEnabling&) const = default;
};
// The device buttons have no counterpart on this system and stay disabled
// whatever the camera does.
AudioPageEnabling EnablingOf(bool audio, int source, bool trigger, bool cameraAudioRunning);

// The Record Message dialog's format list, by format index (MakeWaveFormat).
QStringList RecordFormatTexts();

} // namespace zk::audiopage
