// The Audio page's and the Record Message dialog's rules as tables: the
// packed formats and their texts, the formats a source offers, the input
// gains, the level meter, the enabling of the page's controls, the
// recording formats and the private temporary names.
#include "dialogs/AudioPageRules.h"
#include "app/TempFileName.h"
#include "app/WaveFormat.h"
#include "platform/paths/Paths.h"
#include "tests/support/TempDataRoot.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace zk::test {
namespace {

using namespace zk::audiopage;

// Checks the rules behind the Audio page and the recording dialog as plain functions, with no
// window open. An audio format travels as one packed number, so packing, unpacking and the shown
// text are tested together, and the list of offered formats is read back through the same
// unpacking. The gain, meter and enabling tests compare results with a table or with a second
// statement of the rule. The last test works on real files, where order matters: a name counts as
// taken because an earlier call has already created its file.
TEST(AudioPageRules, FormatsPackUnpackAndReadAsTheListShowsThem)
{
    struct Row {
        AudioFormat format;
        uint32_t packed;
        const char* text;
    };
    // The packed value is rate x 256 + channels x 64 + bits, so the sample size fills the low six
    // bits and the channel count the next two. For 8000 Hz, mono, 8-bit that is 2048000 + 64 + 8 =
    // 2048072.
    const Row rows[] = {
        {{44100, 2, 16}, 44100 * 256 + 2 * 64 + 16, "44.100 kHz, 16-bit stereo"},
        {{8000, 1, 8}, 8000 * 256 + 64 + 8, " 8.000 kHz, 8-bit mono"},
        {{11025, 1, 16}, 11025 * 256 + 64 + 16, "11.025 kHz, 16-bit mono"},
        {{48000, 2, 8}, 48000 * 256 + 128 + 8, "48.000 kHz, 8-bit stereo"},
    };
    // Both directions are compared with the written number, not just with each other, so an error
    // shared by packing and unpacking cannot cancel out. The text pads the rate to six characters,
    // hence the space before 8.000.
    for (const Row& row : rows) {
        EXPECT_EQ(PackAudioFormat(row.format), row.packed) << row.text;
        EXPECT_EQ(UnpackAudioFormat(row.packed), row.format) << row.text;
        EXPECT_EQ(AudioFormatText(row.format), QString::fromLatin1(row.text));
    }
    // Four channels do not fit the two bits: no value that reads back as
    // another format.
    EXPECT_EQ(PackAudioFormat({44100, 4, 16}), std::nullopt);
    // Zero channels would fit the two bits but describe no sound, so they give no value either.
    EXPECT_EQ(PackAudioFormat({44100, 0, 16}), std::nullopt);
}

TEST(AudioPageRules, ASourceOffersItsOwnSpecOnlyWithOneOrTwoChannels)
{
    const auto source = [](uint32_t rate, uint32_t channels, uint32_t bits) {
        zk::AudioDeviceInfo d;
        d.rate = rate;
        d.channels = channels;
        d.bits = bits;
        return d;
    };
    // A device reporting zeros has no spec of its own to add. Its list is the baseline for the
    // rows below.
    const std::vector<uint32_t> plain = OfferedAudioFormats(source(0, 0, 0));
    // Seven rates, mono and stereo, 16 and 8 bits, in that order.
    ASSERT_EQ(plain.size(), 28u);
    // The rate changes slowest and the sample size fastest: index 2 is the first stereo entry, and
    // index 27 = 6 x 4 + 3 is the last rate in stereo with 8 bits.
    EXPECT_EQ(UnpackAudioFormat(plain[0]), (AudioFormat {8000, 1, 16}));
    EXPECT_EQ(UnpackAudioFormat(plain[1]), (AudioFormat {8000, 1, 8}));
    EXPECT_EQ(UnpackAudioFormat(plain[2]), (AudioFormat {8000, 2, 16}));
    EXPECT_EQ(UnpackAudioFormat(plain[27]), (AudioFormat {48000, 2, 8}));

    struct Row {
        zk::AudioDeviceInfo device;
        std::optional<AudioFormat> first; // the own spec leading the list
    };
    // A 32-bit source is offered as 16-bit, since that is the deepest size in the list. With four
    // or six channels the own spec is dropped, not reduced to stereo.
    const Row rows[] = {
        {source(96000, 2, 32), AudioFormat {96000, 2, 16}},
        {source(44100, 1, 8), AudioFormat {44100, 1, 8}},
        // Among the offered ones already: it only moves to the front.
        {source(44100, 2, 16), AudioFormat {44100, 2, 16}},
        {source(96000, 4, 16), std::nullopt},
        {source(96000, 6, 16), std::nullopt},
    };
    for (const Row& row : rows) {
        const std::vector<uint32_t> formats = OfferedAudioFormats(row.device);
        // 96000 Hz is not among the seven rates, so that spec makes 28 + 1 = 29 entries. The 44100
        // Hz specs are in the list already and must not appear twice.
        EXPECT_EQ(formats.size(), row.first && row.first->rate == 96000 ? 29u : 28u)
            << row.device.channels;
        if (row.first)
            EXPECT_EQ(UnpackAudioFormat(formats.front()), *row.first);
        else
            EXPECT_EQ(formats, plain);
        for (uint32_t value : formats)
            EXPECT_LE(UnpackAudioFormat(value).channels, 2u);
    }
}

TEST(AudioPageRules, InputGainsAndListedNames)
{
    // The names match without regard to case, and then the given gain of 4200 wins over the
    // fraction.
    EXPECT_EQ(
        InputGain(QStringLiteral("microphone"), QStringLiteral("Microphone"), 4200, 0.5), 4200);
    // For another input the fraction is scaled to 10000, so 0.5 gives 5000.
    EXPECT_EQ(InputGain(QStringLiteral("Line In"), QStringLiteral("Microphone"), 4200, 0.5), 5000);
    // A fraction of zero is treated like a missing one: both give 7000, not 0.
    EXPECT_EQ(InputGain(QStringLiteral("Line In"), QStringLiteral("Microphone"), 4200, 0.0), 7000);
    EXPECT_EQ(
        InputGain(QStringLiteral("Line In"), QStringLiteral("Microphone"), 4200, std::nullopt),
        7000);
    EXPECT_TRUE(ListedDeviceName(QStringLiteral("Built-in Audio")));
    EXPECT_FALSE(ListedDeviceName(QStringLiteral("CyberLink Audio Capture")));
    EXPECT_FALSE(ListedDeviceName(QString()));
}

TEST(AudioPageRules, LevelMeterFollowsItsFormula)
{
    // The position is level x 1000 / (32767 - sensitivity), rounded down and capped at 1000. At
    // 10000 the divisor is 22767, so 11383 gives 499.98 and shows 499, while 11384 just reaches
    // 500. Level 32767 at 1000 would give 1031 and is capped.
    struct Row {
        uint32_t level;
        int sensitivity;
        int position;
    };
    // 900 x 1000 / 1767 is 509: the bar fills only from 1767 at 31000.
    const Row rows[] = {
        {1767, 31000, 1000},
        {900, 31000, 509},
        {3176, 1000, 99},
        {0, 10000, 0},
        {32767, 1000, 1000},
        {22767, 10000, 1000},
        {11384, 10000, 500},
        {11383, 10000, 499},
    };
    for (const Row& row : rows)
        EXPECT_EQ(LevelMeterPosition(row.level, row.sensitivity), row.position)
            << row.level << " at " << row.sensitivity;
}

TEST(AudioPageRules, EnablingMatrixOfAudioSourceAndRunningCamera)
{
    // All 2 x 4 x 2 x 2 = 32 combinations are tried. The expected value never reads the running
    // flag, so a running camera must not change the enabling.
    for (int audio = 0; audio < 2; ++audio) {
        for (int source = 0; source < 4; ++source) {
            for (int trigger = 0; trigger < 2; ++trigger) {
                for (int running = 0; running < 2; ++running) {
                    const AudioPageEnabling e = EnablingOf(audio, source, trigger, running);
                    AudioPageEnabling want;
                    want.sources = want.options = audio;
                    want.force48 = audio && source == 1;
                    want.deviceLists = audio && source == 2;
                    want.waveInList = audio && source == 3;
                    // These two follow the trigger whatever the source is, but still need audio
                    // switched on.
                    want.sensitivity = want.meterTimer = audio && trigger;
                    // Nothing behind the device buttons on this system.
                    want.deviceButtons = false;
                    EXPECT_EQ(e, want) << audio << source << trigger << running;
                }
            }
        }
    }
}

TEST(RecordingHelpers, WaveFormatsOfTheTwelveListEntries)
{
    // The padding inside the texts is part of what is compared; the 16-bit stereo entries have no
    // space after the comma.
    const QStringList texts = RecordFormatTexts();
    const QStringList want {
        QStringLiteral("11.025 kHz, Mono,   8-bit"),
        QStringLiteral("11.025 kHz, Stereo, 8-bit"),
        QStringLiteral("11.025 kHz, Mono,  16-bit"),
        QStringLiteral("11.025 kHz, Stereo,16-bit"),
        QStringLiteral("22.05  kHz, Mono,   8-bit"),
        QStringLiteral("22.05  kHz, Stereo, 8-bit"),
        QStringLiteral("22.05  kHz, Mono,  16-bit"),
        QStringLiteral("22.05  kHz, Stereo,16-bit"),
        QStringLiteral("44.1   kHz, Mono,   8-bit"),
        QStringLiteral("44.1   kHz, Stereo, 8-bit"),
        QStringLiteral("44.1   kHz, Mono,  16-bit"),
        QStringLiteral("44.1   kHz, Stereo,16-bit"),
    };
    EXPECT_EQ(texts, want);

    WAVEFORMATEX format {};
    // The entry number holds the whole choice: 6 / 4 = 1 picks 22050 Hz, and the remainder 2 picks
    // mono with 16 bits. The result 18 is the byte size of the packed WAVEFORMATEX.
    EXPECT_EQ(MakeWaveFormat(6, format), 18);
    EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(format.nSamplesPerSec, 22050u);
    EXPECT_EQ(format.nChannels, 1);
    EXPECT_EQ(format.wBitsPerSample, 16);
    EXPECT_EQ(format.nBlockAlign, 2);
    EXPECT_EQ(format.nAvgBytesPerSec, 44100u);
    // Entry 11 is 44100 Hz, stereo, 16-bit: 4 bytes a block x 44100 = 176400 bytes a second. The
    // struct is reused, so the call has to overwrite what entry 6 left.
    MakeWaveFormat(11, format);
    EXPECT_EQ(format.nSamplesPerSec, 44100u);
    EXPECT_EQ(format.nChannels, 2);
    EXPECT_EQ(format.nAvgBytesPerSec, 176400u);
}

TEST(RecordingHelpers, TemporaryNamesAreFreshPrivateAndNeverFollowALink)
{
    TempDataRoot root;
    // The last suffix counts, in lower case; a name without one falls back to wav.
    EXPECT_EQ(TempFileExtension(QStringLiteral("msg.WAV")), QStringLiteral("wav"));
    EXPECT_EQ(TempFileExtension(QStringLiteral("a.b.Mp3")), QStringLiteral("mp3"));
    EXPECT_EQ(TempFileExtension(QStringLiteral("noext")), QStringLiteral("wav"));

    // Two dialogs in the same millisecond.
    const auto tick = [] { return uint32_t(0x00abcdef); };
    // The call creates the file as well as naming it. That is what makes the second call, with the
    // same tick, move on from 00abcdef to 00abcdf0.
    const QString first = MakeTempFileName(QStringLiteral("wav"), tick);
    const QString second = MakeTempFileName(QStringLiteral("wav"), tick);
    const QString folder = zk::PrivateTempDir();
    EXPECT_EQ(first, folder + QStringLiteral("/00abcdef.wav"));
    EXPECT_EQ(second, folder + QStringLiteral("/00abcdf0.wav"));
    EXPECT_TRUE(QFileInfo(first).isFile());
    EXPECT_TRUE(QFileInfo(second).isFile());
    struct stat st { };
    // The folder must be open to its owner alone, with no group or other bits.
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link planted at the same name in the shared temporary folder, and
    // one in the private folder at the next number: neither is followed.
    const QString shared = QDir::tempPath() + QStringLiteral("/%1.wav").arg(0x12345678, 8, 16);
    const QString victim = root.file(QStringLiteral("victim"));
    {
        QFile v(victim);
        ASSERT_TRUE(v.open(QIODevice::WriteOnly));
        v.write("keep");
    }
    // QFile::link fails when the name exists, so a link left by an interrupted run has to go
    // first.
    QFile::remove(shared);
    ASSERT_TRUE(QFile::link(victim, shared));
    ASSERT_TRUE(QFile::link(victim, folder + QStringLiteral("/12345678.wav")));
    const QString made = MakeTempFileName(QStringLiteral("x.WAV"), [] { return 0x12345678u; });
    // The link at 12345678 counts as a taken name, so the number goes up by one and a regular file
    // is made there.
    EXPECT_EQ(made, folder + QStringLiteral("/12345679.wav"));
    EXPECT_TRUE(QFileInfo(made).isFile());
    EXPECT_FALSE(QFileInfo(made).isSymLink());
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::ReadOnly));
    // Opening either link for writing would have changed this text.
    EXPECT_EQ(v.readAll(), QByteArray("keep"));
    EXPECT_TRUE(QFileInfo(shared).isSymLink());
    // This link lies in the system's temporary folder, so the test removes it itself.
    QFile::remove(shared);
}

} // namespace
} // namespace zk::test
