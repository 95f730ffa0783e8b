#pragma once
// The Windows Media profile of a WMV clip: which streams the file has and how
// each is encoded. Built from a settings key's wm_* values (the camera's
// "Clips" key for recordings, "Clips\Export" for exports) and handed to
// CMovieFile::OpenWmv.
//
// Threading: a plain value.

#include <QString>

#include <cstdint>

namespace zk::wm {

struct WmProfile {
    int streams = 1; // 1 video, 2 video and audio
    int videoCodec = -1; // catalogue index; -1 the default codec
    int videoBitRate = 196608; // bits per second
    int videoBufferMs = 3000;
    int quality = 80; // 1-100
    int keyFrameSeconds = 8;
    int width = 0; // 0: the input's size
    int height = 0;
    double framesPerSecond = 30.0;
    int audioCodec = -1; // catalogue index; -1 the default codec
    int audioFormat = -1; // index among the codec's formats; -1 as the clip's audio
    int audioBufferMs = 3000;
};

// The profile of a camera's settings subkey ("Clips" for recordings):
// `cameraKey` is the camera's key under the application root `root`, the
// frame rate that of the camera's frame interval (100 ns units), the size
// "wm_xres" x "wm_yres" or the camera's.
WmProfile CreateWebcastProfile(const QString& root, const QString& cameraKey, const QString& subkey,
    int streams, uint32_t frameIntervalHns, int frameWidth, int frameHeight);

// The export profile from "Clips\Export": a stored size below 76 in either
// direction takes the clip's size (480 high for a 640-or-wider clip stored
// 240 high).
WmProfile CreateExportProfile(
    const QString& root, int streams, double framesPerSecond, int width, int height);

// The libavcodec encoder names of a profile's codec indexes (the catalogue's;
// an index outside it takes the first video codec's "wmv2" and "wmav2").
const char* VideoEncoderName(const WmProfile& profile);
const char* AudioEncoderName(const WmProfile& profile);

// The audio bit rate (bits per second) for PCM of this rate and channels:
// the profile's format when it has one with the same rate and channels, else
// the catalogue's highest for them, else 16 bits per sample frame; never
// below 24,000, the encoders' lowest.
int AudioBitRate(const WmProfile& profile, int sampleRate, int channels);

} // namespace zk::wm
