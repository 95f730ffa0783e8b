// The Video Format and Windows Media Format dialogs offscreen in their own
// data root: the codec list (XVID only with xvidcore), "MP42" opening as
// H264, the codec's configuration block against a fake codec's state size,
// the state step with its Windows Media dialog, the clamps of OK; and the
// Windows Media dialog's catalogue lists, audio format filter and values.
#include "dialogs/CVideoFormatDlg.h"

#include "app/RegistryHelpers.h"
#include "app/XvidCodec.h"
#include "dialogs/FormatDialogRules.h"
#include "dialogs/NumberEdits.h"
#include "recording/WmCatalogue.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QRadioButton>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// A codec with a state block of a given size, counting its dialogs.
class FakeCodec final : public ICodecConfiguration {
public:
    // The counter belongs to the caller, because the codec is handed over in a unique_ptr and the
    // count must still be readable after the codec is gone.
    FakeCodec(int size, int& configures)
        : m_size(size)
        , m_configures(configures)
    {
    }
    int StateSize() override { return m_size; }
    // Filled with 'S' so that a block taken from the codec can be told from one read from the
    // registry, which the tests fill with 'b'.
    QByteArray GetState() override { return QByteArray(m_size, 'S'); }
    // Accepts a block but does not keep it, so GetState() answers 'S' bytes whatever was set
    // before.
    bool SetState(const QByteArray&) override { return true; }
    int Configure(QObject*) override
    {
        ++m_configures;
        return 0;
    }

private:
    int m_size;
    int& m_configures;
};

// Keeps the order of the box, so comparing with a list checks the order as well as the content.
QStringList Items(const QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// Controls carry their numeric id as object name. T may be a base class: the state checks look up
// edits and spin buttons alike as QWidget. A missing control is recorded as a failure, and null is
// still returned.
template <typename T> T* Control(QWidget* dialog, int id)
{
    T* control = dialog->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// Stands in for the dialog's outside services: codecs are fakes, the XVID answer comes from
// m_xvid, and help topics are collected in a list. The lambdas hold `this`, so a dialog from
// Make() must not outlive the fixture.
class FormatDialogs : public ::testing::Test {
protected:
    // Returns the dialog before OnInitDialog() has run, so that a test can first set the codec or
    // file format it should open with. The camera key "Gate" leads to the registry key
    // Cameras\Gate.
    std::unique_ptr<CVideoFormatDlg> Make(int stateSize = 0)
    {
        CVideoFormatDlg::Services s;
        s.openCodec
            = [this, stateSize](const QString& fourcc) -> std::unique_ptr<ICodecConfiguration> {
            m_opened << fourcc;
            return std::make_unique<FakeCodec>(stateSize, m_configures);
        };
        s.xvidLoaded = [this] { return m_xvid; };
        s.help = [this](const QString& topic) { m_help << topic; };
        auto dialog = std::make_unique<CVideoFormatDlg>(nullptr, s);
        dialog->m_cameraKey = QStringLiteral("Gate");
        return dialog;
    }
    // Runs `act` on the Windows Media dialog once it is up.
    static void OnWmDialog(std::function<void(CWmFormatDlg&)> act)
    {
        // Must be armed before the click that opens the dialog, because that click returns only
        // when the modal dialog has closed. For the same reason `act` has to close it.
        WhenModal([act = std::move(act)] {
            auto* dialog = dynamic_cast<CWmFormatDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            act(*dialog);
        });
    }

    TempDataRoot m_root;
    bool m_xvid = true;
    int m_configures = 0;
    QStringList m_opened;
    QStringList m_help;
};

TEST_F(FormatDialogs, CodecListAndMp42)
{
    auto dialog = Make();
    dialog->m_codec = QStringLiteral("MP42");
    dialog->OnInitDialog();
    auto* codecs = Control<QComboBox>(dialog.get(), CVideoFormatDlg::kCodecId);
    EXPECT_EQ(Items(codecs),
        (QStringList {"H264 - H.264/MPEG-4 AVC", "MJPG - Motion JPEG", "XVID - MPEG4"}));
    EXPECT_EQ(codecs->currentIndex(), 0);
    // The replacement reaches the held value too, not just the selection in the box.
    EXPECT_EQ(dialog->m_codec, QStringLiteral("H264"));

    // "mp42" is another code (case as written): nothing begins with it.
    m_xvid = false;
    auto lower = Make();
    lower->m_codec = QStringLiteral("mp42");
    lower->OnInitDialog();
    EXPECT_EQ(Items(Control<QComboBox>(lower.get(), CVideoFormatDlg::kCodecId)),
        (QStringList {"H264 - H.264/MPEG-4 AVC", "MJPG - Motion JPEG"}));
    // An unknown code leaves the box without a selection; it does not fall back to the first
    // entry.
    EXPECT_EQ(Control<QComboBox>(lower.get(), CVideoFormatDlg::kCodecId)->currentIndex(), -1);
}

TEST_F(FormatDialogs, XvidIsOfferedOnlyWhenItsLibraryLoads)
{
    // The missing library is tried first, so a machine without xvidcore still checks that half
    // before the second round skips the test.
    for (const bool missing : {true, false}) {
        // Declared before the dialog, whose service refers to it, and therefore destroyed after
        // it.
        CXvidCodec binding;
        if (missing) {
            // A name that cannot be found makes Load() fail even where xvidcore is installed.
            ASSERT_TRUE(binding.SetName("no-such-xvidcore.dll"));
        }
        const bool loaded = binding.Load();
        if (!missing && !loaded)
            GTEST_SKIP() << "xvidcore is not installed";
        CVideoFormatDlg::Services s;
        s.xvidLoaded = [&binding] { return binding.IsLoaded(); };
        CVideoFormatDlg dialog(nullptr, s);
        dialog.m_cameraKey = QStringLiteral("Gate");
        dialog.OnInitDialog();
        EXPECT_EQ(Items(Control<QComboBox>(&dialog, CVideoFormatDlg::kCodecId))
                      .contains(QStringLiteral("XVID - MPEG4")),
            !missing);
        if (loaded)
            binding.Release();
    }
}

TEST_F(FormatDialogs, TheConfigurationBlockFollowsTheCodecsStateSize)
{
    const QString key = QStringLiteral("Cameras\\Gate");
    {
        // The inner scope closes the key before any dialog reads the value.
        UniqueHKEY handle(OpenAppSubKey(kRegistryRoot, key));
        ASSERT_TRUE(handle);
        const QByteArray stored(8, 'b');
        ASSERT_EQ(RegSetValueEx(handle.get(), QStringLiteral("MJPG_config"), REG_BINARY,
                      stored.constData(), DWORD(stored.size())),
            ERROR_SUCCESS);
    }

    // A codec of state size 16: the stored 8 bytes are replaced by its state.
    auto sixteen = Make(16);
    sixteen->m_codec = QStringLiteral("MJPG");
    sixteen->OnInitDialog();
    // 8 stored bytes do not fit a state of 16, so the codec's own state is taken in full rather
    // than the old block being padded.
    EXPECT_EQ(sixteen->m_config, QByteArray(16, 'S'));

    // Size 0: the block is kept and "Properties..." is greyed, saying why.
    auto none = Make(0);
    none->m_codec = QStringLiteral("MJPG");
    none->OnInitDialog();
    // The 8 'b' bytes are still in the registry, which also shows that opening the previous dialog
    // did not write its 16 bytes back.
    EXPECT_EQ(none->m_config, QByteArray(8, 'b'));
    auto* properties = Control<QPushButton>(none.get(), CVideoFormatDlg::kPropertiesId);
    EXPECT_FALSE(properties->isEnabled()); // nothing of its own to set
    EXPECT_TRUE(properties->toolTip().contains(QStringLiteral("MJPG codec has no settings")))
        << properties->toolTip().toStdString();
    // Qt ignores click() on a disabled button, so neither the counter nor the block may change.
    properties->click();
    EXPECT_EQ(m_configures, 0);
    EXPECT_EQ(none->m_config, QByteArray(8, 'b'));

    // With a state, "Properties..." runs the codec's dialog and takes its state.
    auto eight = Make(8);
    eight->m_codec = QStringLiteral("MJPG");
    eight->OnInitDialog();
    // Stored size and state size are both 8, so the stored block wins over the codec's state.
    EXPECT_EQ(eight->m_config, QByteArray(8, 'b'));
    EXPECT_TRUE(Control<QPushButton>(eight.get(), CVideoFormatDlg::kPropertiesId)->isEnabled());
    EXPECT_TRUE(Control<QPushButton>(eight.get(), CVideoFormatDlg::kPropertiesId)->toolTip().isEmpty());
    Control<QPushButton>(eight.get(), CVideoFormatDlg::kPropertiesId)->click();
    EXPECT_EQ(m_configures, 1);
    // The fake's SetState() discards its input, so these bytes can only have come from GetState()
    // after the codec's dialog ran.
    EXPECT_EQ(eight->m_config, QByteArray(8, 'S'));

    // The program's own codecs keep no state: a stored block passes through.
    CVideoFormatDlg real;
    real.m_cameraKey = QStringLiteral("Gate");
    real.m_codec = QStringLiteral("MJPG");
    real.OnInitDialog();
    EXPECT_EQ(real.m_config, QByteArray(8, 'b'));
    EXPECT_EQ(OpenCodecConfiguration(QStringLiteral("H264"))->StateSize(), 0);
    // A code without a configuration gives null, not an object of size 0, so the result has to be
    // tested before use.
    EXPECT_EQ(OpenCodecConfiguration(QStringLiteral("MP42")), nullptr);
}

TEST_F(FormatDialogs, StateStepEnablesByFormatAndCodec)
{
    // "settings": the codec keeps settings of its own.
    const struct {
        // 0 is AVI, 1 a zkd file and 2 Windows Media. For 2 only "Properties..." is enabled,
        // whatever the codec. For the other two the codec decides: H264 and XVID take quality and
        // key rate, MJPG takes quality and frame size, DIVX takes neither. "Properties..." follows
        // `settings`, except that H264 keeps it off even with settings of its own.
        int format;
        const char* codec;
        bool settings;
        bool properties, quality, keyRate, frameSize, codecList;
    } rows[] = {
        {0, "H264", false, false, true, true, false, true},
        {0, "H264", true, false, true, true, false, true},
        {1, "XVID", false, false, true, true, false, true},
        {0, "MJPG", true, true, true, false, true, true},
        {0, "MJPG", false, false, true, false, true, true},
        {1, "DIVX", true, true, false, false, false, true},
        {1, "DIVX", false, false, false, false, false, true},
        {2, "H264", false, true, false, false, false, false},
        {2, "MJPG", false, true, false, false, false, false},
    };
    for (const auto& r : rows) {
        const auto s = zk::formats::VideoFormatStatesFor(
            r.format, QString::fromLatin1(r.codec), r.settings);
        EXPECT_EQ(s.properties, r.properties) << r.format << r.codec << r.settings;
        EXPECT_EQ(s.quality, r.quality) << r.format << r.codec;
        EXPECT_EQ(s.keyRate, r.keyRate) << r.format << r.codec;
        EXPECT_EQ(s.frameSize, r.frameSize) << r.format << r.codec;
        EXPECT_EQ(s.codecList, r.codecList) << r.format << r.codec;
    }
    // The same states on the controls, for MJPG in a zkd file.
    auto dialog = Make();
    dialog->m_codec = QStringLiteral("MJPG");
    // The table has MJPG only with formats 0 and 2. Format 1 here shows that the frame size
    // depends on the codec and not on the kind of file.
    dialog->m_fileFormat = 1;
    dialog->OnInitDialog();
    EXPECT_TRUE(Control<QWidget>(dialog.get(), CVideoFormatDlg::kFrameSizeId)->isEnabled());
    // The spin buttons have to follow the edit they belong to, or a greyed number could still be
    // changed through them.
    EXPECT_TRUE(Control<QWidget>(dialog.get(), CVideoFormatDlg::kFrameSizeSpinId)->isEnabled());
    EXPECT_FALSE(Control<QWidget>(dialog.get(), CVideoFormatDlg::kKeyRateId)->isEnabled());
    EXPECT_FALSE(Control<QWidget>(dialog.get(), CVideoFormatDlg::kKeyRateSpinId)->isEnabled());
    EXPECT_TRUE(Control<QWidget>(dialog.get(), CVideoFormatDlg::kQualityId)->isEnabled());
}

TEST_F(FormatDialogs, WindowsMediaWithoutACodecOpensItsDialogAtOnce)
{
    auto dialog = Make();
    dialog->OnInitDialog();
    auto* wmv = Control<QRadioButton>(dialog.get(), CVideoFormatDlg::kWmvRadioId);

    // Cancel: back to AVI, with AVI's states.
    bool opened = false;
    // videoCodec is still -1, no choice made, and that is what makes the click below open the
    // dialog.
    OnWmDialog([&opened](CWmFormatDlg& wm) {
        opened = true;
        wm.reject();
    });
    wmv->click();
    EXPECT_TRUE(opened);
    // The click had already moved the selection to Windows Media, so Cancel has to check AVI again
    // and restore the codec list with it.
    EXPECT_TRUE(Control<QRadioButton>(dialog.get(), CVideoFormatDlg::kAviRadioId)->isChecked());
    EXPECT_EQ(dialog->m_fileFormat, 0);
    EXPECT_TRUE(Control<QComboBox>(dialog.get(), CVideoFormatDlg::kCodecId)->isEnabled());
    // Still -1 after Cancel, so the next click on Windows Media asks again.
    EXPECT_EQ(dialog->m_wm.videoCodec, -1);

    // OK: Windows Media stays, with version 8 chosen.
    OnWmDialog([](CWmFormatDlg& wm) { wm.OkButton()->click(); });
    wmv->click();
    EXPECT_TRUE(wmv->isChecked());
    // The number is the codec's position in the catalogue, where 1 is "Windows Media Video V8".
    EXPECT_EQ(dialog->m_wm.videoCodec, 1);
    EXPECT_FALSE(Control<QComboBox>(dialog.get(), CVideoFormatDlg::kCodecId)->isEnabled());
    // Chosen once, it does not open again.
    Control<QRadioButton>(dialog.get(), CVideoFormatDlg::kAviRadioId)->click();
    // Nothing is armed for this click: a dialog opening here would have nobody to close it, and
    // the click would not return.
    wmv->click();
    EXPECT_TRUE(wmv->isChecked());
}

TEST_F(FormatDialogs, OkClampsQualityFrameSizeAndKeyRate)
{
    auto dialog = Make();
    dialog->OnInitDialog();
    // Each value lies just outside one end of its range: quality 150 becomes 100, frame size 5
    // becomes 10 and key rate 301 becomes 300.
    Control<CDigitsEdit>(dialog.get(), CVideoFormatDlg::kQualityId)->setText(QStringLiteral("150"));
    Control<CDigitsEdit>(dialog.get(), CVideoFormatDlg::kFrameSizeId)->setText(QStringLiteral("5"));
    Control<CDigitsEdit>(dialog.get(), CVideoFormatDlg::kKeyRateId)->setText(QStringLiteral("301"));
    dialog->OkButton()->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(dialog->m_quality, 100);
    EXPECT_EQ(dialog->m_frameSize, 10);
    EXPECT_EQ(dialog->m_keyRate, 300);
    // Covers the opposite ends, in the order key rate, quality, frame size: -1 becomes 0, -5
    // becomes 0 and 500 becomes 200. Together with the values above this fixes the ranges 0..300,
    // 0..100 and 10..200.
    const auto c = zk::formats::ClampVideoFormat({-1, -5, 500});
    EXPECT_EQ(c.keyRate, 0);
    EXPECT_EQ(c.quality, 0);
    EXPECT_EQ(c.frameSize, 200);
}

TEST_F(FormatDialogs, HelpOpensTheFormatTopic)
{
    auto dialog = Make();
    dialog->OnInitDialog();
    // The topic goes to the fixture's list, so no help window opens during the test.
    Control<QPushButton>(dialog.get(), CVideoFormatDlg::kHelpId)->click();
    EXPECT_EQ(m_help, QStringList {"::/recording.htm#FORMAT"});
}

// ---------------------------------------------------------------------------
// Windows Media Format

TEST(WmFormatRules, AudioDescriptions)
{
    // Figures are expected in kbps and kHz: "22050 Hz" reads as 22.05. Units are matched in any
    // case, "kbit/s" counts as kbps, and words before the first figure are passed over. "stereo"
    // and "2 channels" both give 2; a text that names no channels gives 1.
    const struct {
        const char* text;
        double bitRate;
        double rate;
        int channels;
        bool listed;
    } rows[] = {
        {"64 kbps, 44 kHz, stereo", 64, 44, 2, true},
        {"48 kbps, 48 kHz, stereo", 48, 48, 2, false},
        {"5 kbps, 8 kHz, mono", 5, 8, 1, false},
        {"8 kbps, 8 kHz, mono", 8, 8, 1, true},
        {"20 kbit/s, 22050 Hz, 2 channels", 20, 22.05, 2, true},
        {"128 Kbps, 44.1 kHz", 128, 44.1, 1, false},
        {"Voice 16 KBPS 16 KHZ 1 channel", 16, 16, 1, true},
    };
    for (const auto& r : rows) {
        const auto f = zk::formats::ParseAudioDescription(QString::fromLatin1(r.text));
        // Compares with a tolerance of a few units in the last place, so a rate converted from Hz
        // to kHz need not be bit for bit equal to the literal.
        EXPECT_DOUBLE_EQ(f.bitRate, r.bitRate) << r.text;
        EXPECT_DOUBLE_EQ(f.sampleRate, r.rate) << r.text;
        EXPECT_EQ(f.channels, r.channels) << r.text;
        // Listing is decided from the parsed figures, not from the text, so a misread description
        // would also show up here.
        EXPECT_EQ(zk::formats::AudioFormatListed(f), r.listed) << r.text;
    }
    // Codecs are refused by words in their names: lossless, ACELP and professional ones stay out,
    // while a plain Windows Media Audio codec is offered.
    EXPECT_FALSE(zk::formats::AudioCodecOffered(QStringLiteral("Windows Media Audio 9 Lossless")));
    EXPECT_FALSE(zk::formats::AudioCodecOffered(QStringLiteral("ACELP.net")));
    EXPECT_FALSE(zk::formats::AudioCodecOffered(QStringLiteral("WMA 10 Professional Advanced")));
    EXPECT_TRUE(zk::formats::AudioCodecOffered(QStringLiteral("Windows Media Audio 9.2")));
}

// Guards the catalogue against a description that disagrees with its own numbers, since the format
// filter trusts the text.
TEST(WmFormatRules, EveryCatalogueDescriptionReadsAsItsFigures)
{
    for (const auto& codec : zk::wm::AudioCodecs()) {
        for (const auto& format : codec.formats) {
            const auto f
                = zk::formats::ParseAudioDescription(QString::fromLatin1(format.description));
            // The catalogue holds bits per second and Hz, the text kbps and kHz. Both sides are
            // cut to whole numbers, so a rate of 44100 gives 44 and agrees with a text saying "44
            // kHz".
            EXPECT_EQ(int(f.bitRate), format.bitRate / 1000) << format.description;
            EXPECT_EQ(int(f.sampleRate), format.sampleRate / 1000) << format.description;
            EXPECT_EQ(f.channels, format.channels) << format.description;
        }
    }
}

// The dialog is built with the default catalogue but not initialised, so each test fills m_values
// first and then calls OnInitDialog().
class WmFormatDialog : public ::testing::Test {
protected:
    template <typename T> T* Get(int id) { return Control<T>(&m_dialog, id); }
    CWmFormatDlg m_dialog;
};

TEST_F(WmFormatDialog, ListsTheCatalogueAndForcesV8)
{
    // Starts from another codec to show that a stored choice is overridden. The 1 is written back
    // during initialisation, without OK.
    m_dialog.m_values.videoCodec = 0;
    m_dialog.OnInitDialog();
    auto* video = Get<QComboBox>(CWmFormatDlg::kVideoCodecId);
    EXPECT_FALSE(video->isEnabled());
    EXPECT_EQ(video->currentText(), QStringLiteral("Windows Media Video V8"));
    EXPECT_EQ(m_dialog.m_values.videoCodec, 1);
    auto* audio = Get<QComboBox>(CWmFormatDlg::kAudioCodecId);
    EXPECT_EQ(audio->currentText(), QStringLiteral("Windows Media Audio 9.2"));
    EXPECT_EQ(m_dialog.m_values.audioCodec, 0);
    // 48 kHz and 5 kbps are left out; the first with both figures above 19 is chosen.
    const QStringList formats = Items(Get<QComboBox>(CWmFormatDlg::kAudioFormatId));
    EXPECT_TRUE(formats.contains(QStringLiteral("64 kbps, 44 kHz, stereo")));
    EXPECT_FALSE(formats.contains(QStringLiteral("128 kbps, 48 kHz, stereo")));
    EXPECT_FALSE(formats.contains(QStringLiteral("5 kbps, 8 kHz, mono")));
    EXPECT_EQ(Get<QComboBox>(CWmFormatDlg::kAudioFormatId)->currentText(),
        QStringLiteral("160 kbps, 44 kHz, stereo"));
    EXPECT_EQ(Items(Get<QComboBox>(CWmFormatDlg::kOutputSizeId)).front(),
        QStringLiteral("Same as input"));
}

TEST_F(WmFormatDialog, OkGivesItemDataAndBitsPerSecond)
{
    m_dialog.m_values.audioCodec = 1;
    // A position in the catalogue's format list, not a row of the box. The box leaves formats out,
    // so rows and positions differ, and the position travels along as item data.
    m_dialog.m_values.audioFormat = 5; // "64 kbps, 44 kHz, stereo"
    m_dialog.m_values.width = 640;
    m_dialog.m_values.height = 480;
    m_dialog.OnInitDialog();
    EXPECT_EQ(Get<QComboBox>(CWmFormatDlg::kAudioFormatId)->currentText(),
        QStringLiteral("64 kbps, 44 kHz, stereo"));
    EXPECT_EQ(
        Get<QComboBox>(CWmFormatDlg::kOutputSizeId)->currentText(), QStringLiteral("640 x 480"));
    Get<CRangeEdit>(CWmFormatDlg::kBitRateId)->setText(QStringLiteral("192"));
    Get<CRangeEdit>(CWmFormatDlg::kAudioOffsetId)->setText(QStringLiteral("-250"));
    Get<CRangeEdit>(CWmFormatDlg::kKeyFramesId)->setText(QStringLiteral("4"));
    // This text is not accepted as a size. OK then falls back to "Same as input", the first row,
    // which is stored as 0 x 0 in place of the earlier 640 x 480.
    Get<QComboBox>(CWmFormatDlg::kOutputSizeId)->setEditText(QStringLiteral("100x50"));
    m_dialog.OkButton()->click();
    const WmFormatValues& v = m_dialog.m_values;
    // Typed in units of 1024 bits per second: 192 * 1024 = 196608.
    EXPECT_EQ(v.videoBitRate, 196608);
    EXPECT_EQ(v.audioOffset, -250);
    EXPECT_EQ(v.keyFrames, 4);
    EXPECT_EQ(v.width, 0);
    EXPECT_EQ(v.height, 0);
    EXPECT_EQ(Get<QComboBox>(CWmFormatDlg::kOutputSizeId)->currentIndex(), 0);
    EXPECT_EQ(v.audioCodec, 1);
    // The catalogue position comes back unchanged, not the row the format has in the shortened
    // list.
    EXPECT_EQ(v.audioFormat, 5);
    EXPECT_EQ(v.videoCodec, 1);
}

TEST_F(WmFormatDialog, ChangingTheAudioCodecDropsTheFormatChoice)
{
    m_dialog.m_values.audioCodec = 0;
    m_dialog.m_values.audioFormat = 13; // "8 kbps, 8 kHz, mono"
    m_dialog.OnInitDialog();
    EXPECT_EQ(Get<QComboBox>(CWmFormatDlg::kAudioFormatId)->currentText(),
        QStringLiteral("8 kbps, 8 kHz, mono"));
    Get<QComboBox>(CWmFormatDlg::kAudioCodecId)->setCurrentIndex(1);
    // Called directly, so the result does not depend on whether setCurrentIndex() from code
    // triggers the handler. The earlier choice of 8 kbps is not carried over; the default rule
    // picks the format for the new codec.
    m_dialog.OnAudioCodec();
    EXPECT_EQ(Get<QComboBox>(CWmFormatDlg::kAudioFormatId)->currentText(),
        QStringLiteral("160 kbps, 44 kHz, stereo"));
    // A stored format the list leaves out (48 kHz): the first entry.
    CWmFormatDlg other;
    other.m_values.audioFormat = 0;
    other.OnInitDialog();
    EXPECT_EQ(Control<QComboBox>(&other, CWmFormatDlg::kAudioFormatId)->currentIndex(), 0);
    // The first row carries catalogue position 2, as positions 0 and 1 are left out. The held
    // value is corrected to that number, not to row 0.
    EXPECT_EQ(other.m_values.audioFormat, 2);
}

TEST(WmFormatCatalogue, OnlyFortyEightKilohertzLeavesNoFormat)
{
    // The fields are description, sample rate in Hz, channels and bits per second. The array is
    // static because the constexpr table below refers to it, and a constant may not hold the
    // address of an automatic object.
    static constexpr zk::wm::AudioFormat kHigh[] = {
        {"48 kbps, 48 kHz, stereo", 48000, 2, 48000},
        {"192 kbps, 48 kHz, stereo", 48000, 2, 192000},
    };
    static constexpr zk::wm::AudioCodec kAudio[] = {
        {"Windows Media Audio 9 Lossless", "x", kHigh},
        {"Studio Audio", "x", kHigh},
    };
    static constexpr zk::wm::VideoCodec kVideo[] = {{"Windows Media Video 9", "x"}};
    CWmFormatDlg dialog(nullptr, {kVideo, kAudio});
    dialog.m_values.audioFormat = 1;
    dialog.m_values.videoCodec = 0;
    dialog.OnInitDialog();
    // The lossless codec is not offered; the first other one is chosen.
    EXPECT_EQ(Items(Control<QComboBox>(&dialog, CWmFormatDlg::kAudioCodecId)),
        QStringList {"Studio Audio"});
    // Row 0 of the box, but position 1 in the catalogue, because the refused codec still counts
    // there.
    EXPECT_EQ(dialog.m_values.audioCodec, 1);
    EXPECT_EQ(Control<QComboBox>(&dialog, CWmFormatDlg::kAudioFormatId)->count(), 0);
    // Without version 8 the stored video codec stays.
    EXPECT_EQ(Control<QComboBox>(&dialog, CWmFormatDlg::kVideoCodecId)->currentIndex(), 0);
    dialog.OkButton()->click();
    // With no format to choose, OK stores -1 in place of the earlier 1, so code using the value
    // must be ready for "none".
    EXPECT_EQ(dialog.m_values.audioFormat, -1);
    EXPECT_EQ(dialog.m_values.videoCodec, 0);
}

// Writes pictures for looking at. The test checks only that each dialog can be rendered and saved,
// and compares nothing with a reference.
TEST_F(WmFormatDialog, Screenshots)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    ASSERT_TRUE(QDir().mkpath(folder));
    m_dialog.OnInitDialog();
    m_dialog.show();
    // Lets the pending layout and paint events run before the picture is taken.
    QApplication::processEvents();
    EXPECT_TRUE(m_dialog.grab().save(folder + QStringLiteral("/wm-format-dialog.png")));
    CVideoFormatDlg video;
    video.m_cameraKey = QStringLiteral("Gate");
    video.OnInitDialog();
    video.show();
    QApplication::processEvents();
    EXPECT_TRUE(video.grab().save(folder + QStringLiteral("/video-format-dialog.png")));
    // A second Video Format picture, since MJPG enables the frame size and greys the key rate.
    CVideoFormatDlg mjpeg;
    mjpeg.m_cameraKey = QStringLiteral("Gate");
    mjpeg.m_codec = QStringLiteral("MJPG");
    mjpeg.OnInitDialog();
    mjpeg.show();
    QApplication::processEvents();
    EXPECT_TRUE(mjpeg.grab().save(folder + QStringLiteral("/video-format-dialog-mjpg.png")));
}

} // namespace
} // namespace zk::test
