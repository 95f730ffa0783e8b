#pragma once
// The Windows Media catalogue: the video and audio codecs a Windows Media
// file can be written with here, by index (the "wm_vcodec" and "wm_acodec"
// values), and each audio codec's formats (the "wm_aformat" value) with their
// description, sample rate, channels and bit rate. The encoders are
// libavcodec's: "Windows Media Video V8" is wmv2, "Windows Media Video 7"
// wmv1; the audio codecs are wmav2 and wmav1.
//
// Descriptions read "<n> kbps, <n> kHz, mono|stereo".
//
// Threading: constant data.

#include <span>

namespace zk::wm {

struct AudioFormat {
    const char* description;
    int sampleRate; // Hz
    int channels;
    int bitRate; // bits per second
};

struct AudioCodec {
    const char* name;
    const char* encoder; // libavcodec's encoder name
    std::span<const AudioFormat> formats;
};

struct VideoCodec {
    const char* name;
    const char* encoder;
};

std::span<const VideoCodec> VideoCodecs();
std::span<const AudioCodec> AudioCodecs();

} // namespace zk::wm
