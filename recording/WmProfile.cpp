/*
 * Builds an encoding profile from stored settings and turns its indexes into encoder names and an
 * audio bit rate. Both Create functions read the same values through ReadProfile, then settle the
 * size and frame rate from their arguments. Indexes are kept as read; the lookup functions test
 * them against the catalogue, so a stale or negative one ends in a default instead of an
 * out-of-range read.
 */
#include "recording/WmProfile.h"

#include "app/RegistryHelpers.h"
#include "recording/WmCatalogue.h"

#include <algorithm>
#include <cstring>

namespace zk::wm {

namespace {

// The lowest bit rate the Windows Media Audio encoders take.
constexpr int kMinAudioBitRate = 24000;

// The default passes through an unsigned DWORD: -1 goes in as 0xFFFFFFFF and converts back to -1.
int Value(const QString& root, const QString& key, const char* name, int defaultValue)
{
    return int(GetRegDword(
        root, key, QString::fromLatin1(name), zk::DWORD(defaultValue), KeyOpen::ExistingOnly));
}

WmProfile ReadProfile(const QString& root, const QString& key, int streams)
{
    WmProfile p;
    p.streams = streams;
    p.videoCodec = Value(root, key, "wm_vcodec", -1);
    p.videoBitRate = Value(root, key, "wm_vbitrate", 196608);
    p.videoBufferMs = Value(root, key, "wm_vbuffer", 3000);
    p.quality = Value(root, key, "wm_vquality", 80);
    p.keyFrameSeconds = Value(root, key, "wm_keyframes", 8);
    p.width = Value(root, key, "wm_xres", 0);
    p.height = Value(root, key, "wm_yres", 0);
    p.audioCodec = Value(root, key, "wm_acodec", -1);
    p.audioFormat = Value(root, key, "wm_aformat", -1);
    p.audioBufferMs = Value(root, key, "wm_abuffer", 3000);
    return p;
}

} // namespace

WmProfile CreateWebcastProfile(const QString& root, const QString& cameraKey, const QString& subkey,
    int streams, uint32_t frameIntervalHns, int frameWidth, int frameHeight)
{
    WmProfile p = ReadProfile(root, cameraKey + u'\\' + subkey, streams);
    // One unset side replaces both, so a stored width is never paired with the camera's height.
    if (p.width <= 0 || p.height <= 0) {
        p.width = frameWidth;
        p.height = frameHeight;
    }
    // An interval of 400,000 gives 25 frames per second; zero cannot be divided by and takes 30.
    p.framesPerSecond = frameIntervalHns ? 10000000.0 / frameIntervalHns : 30.0;
    return p;
}

WmProfile CreateExportProfile(
    const QString& root, int streams, double framesPerSecond, int width, int height)
{
    WmProfile p = ReadProfile(root, QStringLiteral("Clips\\Export"), streams);
    if (p.width < 76 || p.height < 76) {
        p.width = width;
        // A 640x240 clip becomes 640x480, while 320x240 stays as it is.
        p.height = width > 639 && height == 240 ? 480 : height;
    }
    p.framesPerSecond = framesPerSecond > 0 ? framesPerSecond : 30.0;
    return p;
}

const char* VideoEncoderName(const WmProfile& profile)
{
    const auto codecs = VideoCodecs();
    if (profile.videoCodec >= 0 && size_t(profile.videoCodec) < codecs.size())
        return codecs[size_t(profile.videoCodec)].encoder;
    // This is the catalogue's second entry, so the default differs from index 0.
    return "wmv2";
}

const char* AudioEncoderName(const WmProfile& profile)
{
    const auto codecs = AudioCodecs();
    if (profile.audioCodec >= 0 && size_t(profile.audioCodec) < codecs.size())
        return codecs[size_t(profile.audioCodec)].encoder;
    return "wmav2";
}

int AudioBitRate(const WmProfile& profile, int sampleRate, int channels)
{
    const auto codecs = AudioCodecs();
    const size_t codec = profile.audioCodec >= 0 && size_t(profile.audioCodec) < codecs.size()
        ? size_t(profile.audioCodec)
        : 0;
    const auto formats = codecs[codec].formats;
    auto matches = [&](const AudioFormat& f) {
        return f.sampleRate == sampleRate && f.channels == channels;
    };
    // Stands only when no format matches, as for 32 kHz mono: 32,000 x 1 x 2 = 64,000.
    int bitRate = std::clamp(sampleRate * channels * 2, kMinAudioBitRate, 192000);
    // The formats run highest first.
    const auto found = std::find_if(formats.begin(), formats.end(), matches);
    // The chosen format counts only if it fits the PCM: index 4 gives 96,000 for 44.1 kHz stereo,
    // but with 48 kHz stereo it is passed over and the first match gives 192,000.
    if (profile.audioFormat >= 0 && size_t(profile.audioFormat) < formats.size()
        && matches(formats[size_t(profile.audioFormat)]))
        bitRate = formats[size_t(profile.audioFormat)].bitRate;
    else if (found != formats.end())
        bitRate = found->bitRate;
    // The table goes below the minimum: 22.05 kHz mono finds 20,000 and is raised to 24,000.
    return std::max(bitRate, kMinAudioBitRate);
}

} // namespace zk::wm
