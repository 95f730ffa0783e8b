/*
 * Holds the calculations behind the Audio page and the recording format list, with no state kept
 * between calls. OfferedAudioFormats builds its list through PackAudioFormat, and
 * UnpackAudioFormat takes such a value apart again for display or use. The other functions each
 * turn plain inputs into a gain, a meter position, a set of enabled flags or list texts.
 */
#include "dialogs/AudioPageRules.h"

#include <algorithm>
#include <cmath>

namespace zk::audiopage {

std::optional<uint32_t> PackAudioFormat(const AudioFormat& format)
{
    if (format.channels < 1 || format.channels > 2 || format.bits > 63)
        return std::nullopt;
    // 8000 Hz, mono, 16 bits packs to 2048000 + 64 + 16 = 2048080. More than 63 bits would spill
    // into the channel field, hence the check above; the rate must stay below 16777216 to fit.
    return format.rate * 256 + format.channels * 64 + format.bits;
}

AudioFormat UnpackAudioFormat(uint32_t value)
{
    return {value >> 8, (value >> 6) & 3, value & 63};
}

QString AudioFormatText(const AudioFormat& format)
{
    return QString::asprintf("%2d.%03d kHz, %d-bit %s", int(format.rate / 1000),
        int(format.rate % 1000), int(format.bits), format.channels == 1 ? "mono" : "stereo");
}

std::vector<uint32_t> OfferedAudioFormats(const zk::AudioDeviceInfo& source)
{
    std::vector<uint32_t> formats;
    const auto add = [&formats](const AudioFormat& format) {
        const std::optional<uint32_t> value = PackAudioFormat(format);
        if (value && std::find(formats.begin(), formats.end(), *value) == formats.end())
            formats.push_back(*value);
    };
    // The source's own format goes in first and so heads the list; add then drops its repeat from
    // the table. A 44100 Hz stereo 16-bit source gives 28 entries, a 96000 Hz one 29.
    if (source.rate > 0 && (source.channels == 1 || source.channels == 2))
        add({source.rate, source.channels, source.bits == 8 ? 8u : 16u});
    for (uint32_t rate : kOfferedRates) {
        for (uint32_t channels : {1u, 2u}) {
            for (uint32_t bits : {16u, 8u})
                add({rate, channels, bits});
        }
    }
    return formats;
}

int InputGain(
    const QString& input, const QString& pageInput, int pageGain, std::optional<double> level)
{
    if (input.compare(pageInput, Qt::CaseInsensitive) == 0)
        return pageGain;
    if (!level)
        return 7000;
    const int gain = int(std::lround(*level * 10000));
    // A tiny level counts as 0 too: 0.00004 rounds to 0 and shows 7000, while 0.5 shows 5000.
    return gain == 0 ? 7000 : gain;
}

bool ListedDeviceName(const QString& name)
{
    return !name.isEmpty() && !name.contains(QStringLiteral("CyberLink"));
}

int LevelMeterPosition(uint32_t level, int sensitivity)
{
    // The floor of 1 prevents a division by zero at a sensitivity of 32767 or more. At 31000 the
    // span is 1767, so level 1000 gives 565 and level 1767 already reaches the full 1000.
    const int64_t span = std::max<int64_t>(1, 32767 - int64_t(sensitivity));
    return int(std::min<int64_t>(1000, int64_t(level) * 1000 / span));
}

AudioPageEnabling EnablingOf(bool audio, int source, bool trigger, bool cameraAudioRunning)
{
    (void)cameraAudioRunning;
    AudioPageEnabling e;
    e.sources = e.options = audio;
    e.force48 = audio && source == kCameraDevice;
    e.deviceLists = audio && source == kCaptureDevice;
    e.waveInList = audio && source == kWaveIn;
    e.sensitivity = e.meterTimer = audio && trigger;
    e.deviceButtons = false;
    return e;
}

QStringList RecordFormatTexts()
{
    QStringList texts;
    // The position in the list is the format index: rate index x 4 + layout index. Index 6 is
    // 22.05 kHz, mono, 16-bit, so neither loop's order may change.
    for (const char* rate : {"11.025 kHz", "22.05  kHz", "44.1   kHz"}) {
        for (const char* layout :
            {", Mono,   8-bit", ", Stereo, 8-bit", ", Mono,  16-bit", ", Stereo,16-bit"})
            texts << QString::fromLatin1(rate) + QString::fromLatin1(layout);
    }
    return texts;
}

} // namespace zk::audiopage
