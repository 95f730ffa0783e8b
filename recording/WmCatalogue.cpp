/*
 * Keeps the codec and format tables as compile-time constants and hands them out as spans, so an
 * index from the settings selects an entry directly and the spans stay valid for the whole run.
 */
#include "recording/WmCatalogue.h"

namespace zk::wm {

namespace {

// An entry's position is the value the settings store, so inserting or reordering entries would
// make existing settings pick another codec.
constexpr VideoCodec kVideo[] = {
    {"Windows Media Video 7", "wmv1"},
    {"Windows Media Video V8", "wmv2"},
};

// The formats both audio encoders take, highest first; the 48 kHz ones are
// for callers that take them.
constexpr AudioFormat kFormats[] = {
    {"192 kbps, 48 kHz, stereo", 48000, 2, 192000},
    {"128 kbps, 48 kHz, stereo", 48000, 2, 128000},
    {"160 kbps, 44 kHz, stereo", 44100, 2, 160000},
    {"128 kbps, 44 kHz, stereo", 44100, 2, 128000},
    {"96 kbps, 44 kHz, stereo", 44100, 2, 96000},
    {"64 kbps, 44 kHz, stereo", 44100, 2, 64000},
    {"48 kbps, 44 kHz, stereo", 44100, 2, 48000},
    {"32 kbps, 44 kHz, mono", 44100, 1, 32000},
    {"32 kbps, 32 kHz, stereo", 32000, 2, 32000},
    {"22 kbps, 22 kHz, stereo", 22050, 2, 22000},
    {"20 kbps, 22 kHz, mono", 22050, 1, 20000},
    {"16 kbps, 16 kHz, mono", 16000, 1, 16000},
    {"12 kbps, 16 kHz, mono", 16000, 1, 12000},
    {"8 kbps, 8 kHz, mono", 8000, 1, 8000},
    {"5 kbps, 8 kHz, mono", 8000, 1, 5000},
};

// Both codecs share one format table, so a format index means the same under either.
constexpr AudioCodec kAudio[] = {
    {"Windows Media Audio 9.2", "wmav2", kFormats},
    {"Windows Media Audio 7", "wmav1", kFormats},
};

} // namespace

std::span<const VideoCodec> VideoCodecs()
{
    return kVideo;
}

std::span<const AudioCodec> AudioCodecs()
{
    return kAudio;
}

} // namespace zk::wm
