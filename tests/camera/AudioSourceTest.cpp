// Local capture's pure parts: block sizes, format normalisation, device
// choice, and the input line selection against a fake mixer.

#include "app/AudioDevices.h"
#include "camera/AudioSource.h"

#include <gtest/gtest.h>

namespace audio_source_cases {
namespace {

// Checks the parts of local capture that need no sound hardware. Formats built here get their
// sizes from WithDerivedSizes and go through the block size functions, while a deliberately
// inconsistent one goes through NormalisedAudioFormat. Device choice is a table over a fixed list.
// CWaveInMixer runs against a fake that records each request as text, so both the requests and
// their order can be compared.
WAVEFORMATEX Format(uint32_t rate, uint16_t channels, uint16_t bits)
{
    WAVEFORMATEX f {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    return WithDerivedSizes(f);
}

// Both setters succeed, so a false result seen in a test comes from CWaveInMixer itself.
class FakeMixer final : public IAudioInputMixer {
public:
    std::vector<zk::AudioPortInfo> ports;
    std::vector<QString> calls;
    std::vector<zk::AudioPortInfo> Ports(const QString& source) override
    {
        calls.push_back(QStringLiteral("ports ") + source);
        return ports;
    }
    bool SetPort(const QString& source, const QString& port) override
    {
        calls.push_back(QStringLiteral("port ") + source + QLatin1Char(' ') + port);
        return true;
    }
    bool SetVolume(const QString& source, double gain) override
    {
        calls.push_back(QStringLiteral("volume %1 %2").arg(source).arg(gain));
        return true;
    }
};

} // namespace

TEST(AudioCaptureFormats, BlockSizes)
{
    struct Case {
        WAVEFORMATEX format;
        uint32_t block;
    };
    // A block is an eighth of a second, rounded down to whole frames and never under 1,024 bytes
    // in these rows: 8,000 / 8 = 1,000 becomes 1,024, and 22,050 becomes 22,048 with frames of 4
    // bytes.
    const Case cases[] = {
        {Format(8000, 1, 8), 1024}, // 8,000 B/s
        {Format(44100, 2, 16), 22048}, // 176,400 B/s: 22,050 down to frames
        {Format(11025, 1, 8), 1378}, // 11,025 B/s
        {Format(4000, 1, 16), 1024},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CaptureBlockSize(c.format), c.block) << c.format.nAvgBytesPerSec;
    EXPECT_EQ(AudioFragmentBytes(Format(8000, 1, 16)), 1600u);
    // A fragment is a tenth of a second in whole frames: 44,100 / 10 = 4,410, down to 4,408.
    EXPECT_EQ(AudioFragmentBytes(Format(11025, 2, 16)), 4408u);
}

TEST(AudioCaptureFormats, NormalisationDerivesTheSizes)
{
    WAVEFORMATEX reported {};
    reported.wFormatTag = 0xFFFE;
    reported.nChannels = 2;
    reported.nSamplesPerSec = 22050;
    reported.wBitsPerSample = 16;
    // The reported sizes contradict the other fields and must be ignored: 2 channels of 16 bits
    // make 4 bytes a frame, and 22,050 * 4 makes 88,200 bytes/s.
    reported.nBlockAlign = 7;
    reported.nAvgBytesPerSec = 1;
    reported.cbSize = 22;
    const WAVEFORMATEX f = NormalisedAudioFormat(reported);
    EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(f.nBlockAlign, 4);
    EXPECT_EQ(f.nAvgBytesPerSec, 88200u);
    EXPECT_EQ(f.cbSize, 18);
    EXPECT_EQ(f.nSamplesPerSec, 22050u);
}

TEST(AudioCaptureFormats, DeviceChoice)
{
    const std::vector<zk::AudioDeviceInfo> devices = {
        {QStringLiteral("mic"), QStringLiteral("Microphone"), {}, 3, false, true},
        {QStringLiteral("zk_a.monitor"), QStringLiteral("Monitor of A"), {}, 0, true, false},
        {QStringLiteral("line"), QStringLiteral("Line In"), {}, 5, false, false},
    };
    struct Case {
        const char* path;
        const char* name;
        int chosen;
    };
    const Case cases[] = {
        {"line", "", 2}, // by path
        {"line", "Microphone", 2}, // the path wins
        {"", "Monitor of A", 1}, // by name
        {"", "", 0}, // the first: the default leads
        {"", "line", -1}, // a name is the description, not the path
        {"nothing", "", -1},
    };
    // A path or name that matches nothing gives -1 and does not fall back to the default device.
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseAudioDevice(
                      devices, QString::fromLatin1(c.path), QString::fromLatin1(c.name)),
            c.chosen)
            << c.path << "/" << c.name;
    }
    EXPECT_EQ(ChooseAudioDevice({}, {}, {}), -1);
}

TEST(AudioInputMixer, TheLineIsThePortOfThatNameInAnyCase)
{
    auto fake = std::make_shared<FakeMixer>();
    // Set before Open, which already looks for the line among these ports.
    fake->ports = {{QStringLiteral("analog-input-mic"), QStringLiteral("Microphone")},
        {QStringLiteral("analog-input-linein"), QStringLiteral("Line In")}};
    CWaveInMixer mixer(fake);
    mixer.Open(QStringLiteral("src"), QStringLiteral("line in"));
    EXPECT_EQ(mixer.InputPort(), QStringLiteral("analog-input-linein"));
    // The port's own name matches as well as its description, and InputPort returns the name as
    // the mixer spells it.
    EXPECT_TRUE(mixer.FindInputLine(QStringLiteral("ANALOG-INPUT-MIC")));
    EXPECT_EQ(mixer.InputPort(), QStringLiteral("analog-input-mic"));
    // Drops the port queries made by the lookups, so the comparison sees only what the two setters
    // send.
    fake->calls.clear();
    EXPECT_TRUE(mixer.SelectInput(true));
    EXPECT_TRUE(mixer.SetVolume(0.25));
    EXPECT_EQ(fake->calls,
        (std::vector<QString> {
            QStringLiteral("port src analog-input-mic"), QStringLiteral("volume src 0.25")}));

    // Without the line only the volume is set.
    EXPECT_FALSE(mixer.FindInputLine(QStringLiteral("CD")));
    fake->calls.clear();
    EXPECT_FALSE(mixer.SelectInput(true));
    EXPECT_TRUE(mixer.SetVolume(0.5));
    EXPECT_EQ(fake->calls, (std::vector<QString> {QStringLiteral("volume src 0.5")}));
}

} // namespace audio_source_cases
