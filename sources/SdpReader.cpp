/*
 * Turns the session text into an SdpDescription by substring search, without parsing it line by
 * line. ReadSdp cuts out one video and one audio section and passes each to its own reader, which
 * fills its half of the result. Within a reader the first test that matches settles the codec, so
 * the order of the tests matters. A section that is not found leaves the defaults of its half in
 * place.
 */
#include "sources/SdpReader.h"

#include "sources/Base64DecodeNarrow.h"

#include <QList>

#include <cstdint>
#include <cstring>

namespace {

const QByteArray kStartCode("\x00\x00\x01", 3);

// The section from `media` (found after the first character) up to the next
// CR LF "m=".
QByteArray Section(const QByteArray& text, const char* media)
{
    const qsizetype at = text.indexOf(media, 1);
    if (at < 0)
        return {};
    // The cut falls before the CR LF, so the last line of a section may have no line end;
    // ValueAfter therefore also stops at the end of the text.
    const qsizetype end = text.indexOf("\r\nm=", at);
    return end < 0 ? text.mid(at) : text.mid(at, end - at);
}

// The value after `name` up to any of `stops` or the end.
QByteArray ValueAfter(const QByteArray& text, const char* name, const char* stops = "\r\n")
{
    // The first occurrence counts: with several rtpmap lines in a section, the first one names the
    // codec.
    const qsizetype at = text.indexOf(name);
    if (at < 0)
        return {};
    const qsizetype from = at + qsizetype(qstrlen(name));
    qsizetype end = from;
    // strchr also matches the terminator of `stops`, so a zero byte in the text ends the value
    // too.
    while (end < text.size() && !std::strchr(stops, text[end]))
        ++end;
    return text.mid(from, end - from);
}

// Takes at most nine digits, so the result (up to 999999999) fits an int; without a digit it is 0.
int NumberAt(const QByteArray& text, qsizetype from)
{
    qsizetype end = from;
    while (end < text.size() && end - from < 9 && text[end] >= '0' && text[end] <= '9')
        ++end;
    return text.mid(from, end - from).toInt();
}

QByteArray ParameterSets(const QByteArray& sprop)
{
    QByteArray config;
    for (const QByteArray& piece : sprop.split(',')) {
        // The value runs to the line end, so splitting at ';' keeps parameters that follow the
        // sets from running into the last set's Base64.
        for (const QByteArray& part : piece.split(';')) {
            const QByteArray trimmed = part.trimmed();
            if (trimmed.isEmpty())
                continue;
            uint8_t unit[kMaxParameterSetBytes + 1];
            int capacity = int(sizeof unit);
            // `capacity` goes in as the room in `unit` and comes back as the decoded length. A
            // piece that fails or decodes to nothing is skipped without losing the others.
            if (!Base64DecodeNarrow(QString::fromLatin1(trimmed), unit, capacity) || capacity == 0)
                continue;
            config += kStartCode;
            config.append(reinterpret_cast<const char*>(unit), capacity);
        }
    }
    return config;
}

void ReadVideo(const QByteArray& section, SdpDescription& d)
{
    d.videoControl = QString::fromLatin1(ValueAfter(section, "a=control:"));
    // Payload type 26 is the fixed RTP number for JPEG, so no rtpmap is needed.
    if (section.contains("RTP/AVP 26")) {
        d.video = SdpVideoCodec::Jpeg;
        return;
    }
    const QByteArray sprop = ValueAfter(section, "sprop-parameter-sets=");
    if (!sprop.isEmpty()) {
        d.videoConfig = ParameterSets(sprop);
        // One decoded parameter set is enough for H264. When none decodes, the rtpmap can still
        // name the codec, and videoConfig stays empty.
        if (!d.videoConfig.isEmpty()) {
            d.video = SdpVideoCodec::H264;
            return;
        }
    }
    const QByteArray rtpmap = ValueAfter(section, "a=rtpmap:");
    if (rtpmap.contains("H264")) {
        d.video = SdpVideoCodec::H264;
        return;
    }
    const QByteArray config = ValueAfter(section, "config=", ";\r\n");
    // Either sign is enough; MP4V-ES without a "config=" leaves videoConfig empty.
    if (!config.isEmpty() || rtpmap.contains("MP4V-ES")) {
        d.video = SdpVideoCodec::Mpeg4;
        d.videoConfig = HexBytes(config);
    }
}

// Rate after the first "/" of the rtpmap value, channels after the second
// (0 or none: 1).
void RateAndChannels(const QByteArray& rtpmap, SdpDescription& d)
{
    // "96 mpeg4-generic/16000/2" gives rate 16000 and 2 channels; "0 PCMU/8000" gives 8000 and 1.
    // Without a slash both fields keep their values.
    const qsizetype slash = rtpmap.indexOf('/');
    if (slash < 0)
        return;
    d.audioRate = NumberAt(rtpmap, slash + 1);
    const qsizetype second = rtpmap.indexOf('/', slash + 1);
    d.audioChannels = second < 0 ? 1 : NumberAt(rtpmap, second + 1);
    if (d.audioChannels == 0)
        d.audioChannels = 1;
}

void ReadAudio(const QByteArray& section, SdpDescription& d)
{
    d.audioControl = QString::fromLatin1(ValueAfter(section, "a=control:"));
    if (section.contains("a=fmtp:14")) {
        d.audio = SdpAudioCodec::MpegAudio;
        d.audioConfig = HexBytes(ValueAfter(section, "config=", ";\r\n"));
        return;
    }
    const QByteArray rtpmap = ValueAfter(section, "a=rtpmap:");
    if (rtpmap.isEmpty())
        return;
    if (rtpmap.contains("mpeg4-generic") || rtpmap.contains("MPEG4-GENERIC")) {
        RateAndChannels(rtpmap, d);
        const QByteArray fmtp = ValueAfter(section, "a=fmtp:");
        const QByteArray config = HexBytes(ValueAfter(fmtp, "config=", "; \r\n"));
        // Both are needed: otherwise the codec stays None, although the rate and channels are
        // already stored.
        if (fmtp.contains("mode=AAC") && !config.isEmpty()) {
            d.audio = SdpAudioCodec::Aac;
            d.audioConfig = config;
            d.aacHbr = true;
        }
        return;
    }
    const qsizetype g726 = rtpmap.indexOf("G726-");
    if (g726 >= 0) {
        d.audio = SdpAudioCodec::G726;
        // For "G726-32/8000" the 5 skips "G726-", so 32 becomes 32000 bit/s, and the slash after
        // it gives the rate 8000.
        d.g726BitRate = NumberAt(rtpmap, g726 + 5) * 1000;
        const qsizetype slash = rtpmap.indexOf('/', g726);
        if (slash >= 0)
            d.audioRate = NumberAt(rtpmap, slash + 1);
        d.audioChannels = 1;
        return;
    }
    if (rtpmap.contains("PCMA/")) {
        d.audio = SdpAudioCodec::Pcma;
        RateAndChannels(rtpmap, d);
    } else if (rtpmap.contains("PCMU/")) {
        d.audio = SdpAudioCodec::Pcmu;
        RateAndChannels(rtpmap, d);
    }
}

} // namespace

QByteArray HexBytes(const QByteArray& text)
{
    const auto digit = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    QByteArray out;
    // Works in pairs, so an odd last digit is dropped: "000001b" gives 00 00 01.
    for (qsizetype i = 0; i + 1 < text.size(); i += 2) {
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            break;
        out.append(char(high * 16 + low));
    }
    return out;
}

SdpDescription ReadSdp(const QByteArray& text)
{
    SdpDescription d;
    const QByteArray video = Section(text, "m=video");
    if (!video.isEmpty())
        ReadVideo(video, d);
    const QByteArray audio = Section(text, "m=audio");
    if (!audio.isEmpty())
        ReadAudio(audio, d);
    return d;
}
