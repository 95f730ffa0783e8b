#pragma once
// Reads what the RTSP client needs from a camera's session description: the
// controls, the video codec with its decoder configuration and the audio
// format. Pure; the text is outside input.

#include <QByteArray>
#include <QString>

#include <vector>

enum class SdpVideoCodec { None, Jpeg, Mpeg4, H264 };
enum class SdpAudioCodec { None, MpegAudio, Aac, G726, Pcma, Pcmu };

struct SdpDescription {
    QString videoControl;
    QString audioControl;
    SdpVideoCodec video = SdpVideoCodec::None;
    // H.264: every parameter set as 00 00 01 and the unit; MPEG-4: the
    // "config=" bytes (the video object layer). Both are decoder extradata.
    QByteArray videoConfig;
    SdpAudioCodec audio = SdpAudioCodec::None;
    int audioRate = 8000;
    int audioChannels = 1;
    // AAC: the AudioSpecificConfig; MPEG audio: the "config=" bytes.
    QByteArray audioConfig;
    int g726BitRate = 0; // bit/s
    // AAC: whether the "mode=AAC" payload carries AU headers (sizeLength 13).
    bool aacHbr = false;
};

// The parameter sets are decoded up to this size each.
inline constexpr int kMaxParameterSetBytes = 256;

SdpDescription ReadSdp(const QByteArray& text);

// Hex digits into bytes, up to the first character that is not one.
QByteArray HexBytes(const QByteArray& text);
