/*
 * Holds the decisions of the format dialogs as functions without state. Two serve the Video Format
 * dialog, choosing the enabled controls and limiting the numbers. The others deal with audio:
 * ParseAudioDescription extracts figures from a format's text, and AudioFormatListed and
 * AudioFormatPreferred judge those figures, so parsing comes first.
 */
#include "dialogs/FormatDialogRules.h"

#include <algorithm>

namespace zk::formats {

namespace {

// The number (digits, dots and blanks) just before the first `word` of
// `lower`; none (-1) when the word is missing or no digit precedes it.
double NumberBefore(const QString& lower, QLatin1String word)
{
    const qsizetype at = lower.indexOf(word);
    if (at < 0)
        return -1;
    qsizetype start = at;
    // Walks back from the word over the number: in "wma, 48 kbps" it stops at the comma and leaves
    // " 48 ".
    while (start > 0) {
        const QChar c = lower[start - 1];
        if (!(c.isDigit() || c == u'.' || c == u' '))
            break;
        --start;
    }
    QString run = lower.mid(start, at - start);
    // Dropping the blanks also joins grouped digits, so "44 100 hz" reads as 44100. An empty run
    // or one with two dots fails to convert and gives -1.
    run.remove(u' ');
    bool ok = false;
    const double value = run.toDouble(&ok);
    return ok ? value : -1;
}

} // namespace

VideoFormatStates VideoFormatStatesFor(int fileFormat, const QString& codec, bool codecSettings)
{
    const bool wm = fileFormat == kWindowsMedia;
    const bool h = codec == QLatin1String("H264") || codec == QLatin1String("XVID");
    const bool m = codec == QLatin1String("MJPG");
    VideoFormatStates s;
    // Windows Media enables "Properties..." whatever the codec; otherwise H264 and XVID leave it
    // off even with `codecSettings` set.
    s.properties = wm || (!h && codecSettings);
    s.quality = !wm && (h || m);
    s.keyRate = !wm && h;
    s.frameSize = !wm && m;
    s.codecList = !wm;
    return s;
}

VideoFormatValues ClampVideoFormat(VideoFormatValues v)
{
    v.keyRate = std::clamp(v.keyRate, 0, 300);
    v.quality = std::clamp(v.quality, 0, 100);
    v.frameSize = std::clamp(v.frameSize, 10, 200);
    return v;
}

AudioFigures ParseAudioDescription(const QString& description)
{
    const QString lower = description.toLower();
    AudioFigures f;
    f.bitRate = NumberBefore(lower, QLatin1String("kbps"));
    if (f.bitRate < 0)
        f.bitRate = NumberBefore(lower, QLatin1String("kbit"));
    f.sampleRate = NumberBefore(lower, QLatin1String("khz"));
    // "khz" goes first. In "22 khz" the search for "hz" would stop at the k and find no number.
    if (f.sampleRate < 0) {
        const double hz = NumberBefore(lower, QLatin1String("hz"));
        f.sampleRate = hz < 0 ? -1 : hz / 1000;
    }
    if (lower.contains(QLatin1String("stereo"))) {
        f.channels = 2;
    } else {
        const double channels = NumberBefore(lower, QLatin1String("channel"));
        // The count is cut to a whole number: "5.1 channel" gives 5.
        f.channels = channels > 0 ? int(channels) : 1;
    }
    // The -1 had to survive until here to trigger the second spellings. As 0, a missing bit rate
    // keeps the format off the list, whereas a missing sample rate does not.
    f.bitRate = std::max(f.bitRate, 0.0);
    f.sampleRate = std::max(f.sampleRate, 0.0);
    return f;
}

bool AudioFormatListed(const AudioFigures& f)
{
    // The limit is exact: "44 khz" passes, "44100 hz" is 44.1 and does not.
    return f.bitRate > 7 && f.sampleRate <= 44;
}

bool AudioFormatPreferred(const AudioFigures& f)
{
    return f.bitRate > 19 && f.sampleRate > 19;
}

bool AudioCodecOffered(const QString& name)
{
    const QString lower = name.toLower();
    return !lower.contains(QLatin1String("acelp")) && !lower.contains(QLatin1String("lossless"))
        && !lower.contains(QLatin1String("advanced"));
}

} // namespace zk::formats
