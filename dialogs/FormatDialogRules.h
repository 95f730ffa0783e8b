#pragma once
// The pure rules of the Video Format and Windows Media Format dialogs: which
// controls the file format and codec enable, the clamps of OK, and how an
// audio format's description is read and filtered.
//
// Threading: none; plain functions.

#include <QString>

namespace zk::formats {

// What the Video Format dialog enables for a file format (0 AVI, 1 zkd,
// 2 Windows Media) and a codec; `codecSettings`: the codec keeps settings
// of its own (a state block) for "Properties..." to show.
struct VideoFormatStates {
    bool properties = false;
    bool quality = false;
    bool keyRate = false;
    bool frameSize = false;
    bool codecList = false;
};
inline constexpr int kWindowsMedia = 2;
VideoFormatStates VideoFormatStatesFor(int fileFormat, const QString& codec, bool codecSettings);

// OK's clamps: key-frame interval 0..300, quality 0..100, frame-size limit
// 10..200.
struct VideoFormatValues {
    int keyRate = 0;
    int quality = 0;
    int frameSize = 0;
};
VideoFormatValues ClampVideoFormat(VideoFormatValues values);

// An audio format's description read for its figures: the number before
// "kbps" or "kbit", before "khz" (or before "hz" / 1000), and 2 channels for
// "stereo", else the number before "channel", else 1. Numbers are the run of
// digits, dots and blanks before the word, in the lower-cased text.
struct AudioFigures {
    double bitRate = 0; // kbps
    double sampleRate = 0; // kHz
    int channels = 1;
};
AudioFigures ParseAudioDescription(const QString& description);
// Listed: a bit rate above 7 and a sample rate of at most 44.
bool AudioFormatListed(const AudioFigures& figures);
// The default choice: a bit rate and a sample rate above 19.
bool AudioFormatPreferred(const AudioFigures& figures);
// Audio codecs whose lower-cased name holds "acelp", "lossless" or
// "advanced" are not offered.
bool AudioCodecOffered(const QString& name);

} // namespace zk::formats
