// The Audio page on the real camera sheet in a data root of its own, over a
// fake sound server: the source a stored type opens on and what OK stores
// for it, the device list (skipped names, formats, inputs and their gains),
// the format and device choices, the enabling of the controls and the level
// meter over a camera's level. The page is saved as a PNG picture for each
// source.
#include "dialogs/CCamAudio.h"

#include "dialogs/CCameraProps.h"
#include "tests/camera/CameraFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TestPaths.h"
#include "ui/controls/TextProgressCtrl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>

namespace zk::test {
namespace {

// The same "cam" that Open puts into the request's key name. If the two differ, values stored
// before Open never reach the page.
const QString kKey = QStringLiteral("Cameras\\cam");

// A fixed sound server, so the lists don't depend on the machine. One source has two ports and a
// known volume, one has four channels and neither ports nor volume, and the other two are there to
// be skipped.
AudioPageLayer FakeLayer()
{
    AudioPageLayer layer;
    layer.sources = [] {
        const auto device = [](const char* name, const char* description, uint32_t rate,
                                uint32_t channels, uint32_t bits) {
            zk::AudioDeviceInfo d;
            d.name = QString::fromLatin1(name);
            d.description = QString::fromLatin1(description);
            d.rate = rate;
            d.channels = channels;
            d.bits = bits;
            return d;
        };
        // "cyber" is left out of the page's list although it has a description, and "unnamed"
        // because its description is empty. The page shows descriptions, while the names are what
        // it stores as the path.
        return std::vector<zk::AudioDeviceInfo> {
            device("alsa_input.usb", "USB Mic", 44100, 2, 16),
            device("cyber", "CyberLink Audio Capture", 48000, 2, 16),
            device("unnamed", "", 48000, 2, 16),
            device("quad", "Quad Array", 96000, 4, 32),
        };
    };
    // Only the USB source has ports. For an empty list the page offers the source's own
    // description as the single input.
    layer.ports = [](const QString& source) {
        if (source == QStringLiteral("alsa_input.usb"))
            return std::vector<zk::AudioPortInfo> {
                {QStringLiteral("analog-input-mic"), QStringLiteral("Microphone")},
                {QStringLiteral("analog-input-linein"), QStringLiteral("Line In")}};
        return std::vector<zk::AudioPortInfo> {};
    };
    // The volume is a fraction that the page scales to its slider, so 0.25 shows as 2500. Without
    // a value the slider goes to 7000.
    layer.volume = [](const QString& source) -> std::optional<double> {
        if (source == QStringLiteral("alsa_input.usb"))
            return 0.25;
        return std::nullopt;
    };
    return layer;
}

class CamAudioGui : public CameraFixture {
protected:
    // Replaces the camera command with one that does nothing, so that closing the sheet with OK
    // has no effect outside the test's data root.
    static CCameraProps::Services Quiet()
    {
        CCameraProps::Services services;
        services.cameraCommand = [](unsigned) {};
        return services;
    }
    // The sheet goes while the request and the base fixture are still alive.
    ~CamAudioGui() override { m_sheet.reset(); }

    // Builds a fresh sheet on the stored values and shows the Audio page, so values must be stored
    // before this call. Without a camera the page has no level to meter. A failed ASSERT leaves
    // only this function, not the test that called it.
    void Open(CCameraWnd* camera = nullptr)
    {
        // The old sheet goes before the request it was built from is overwritten.
        m_sheet.reset();
        m_request = CameraSheetRequest();
        m_request.camera = camera;
        m_request.keyName = m_request.newName = QStringLiteral("cam");
        m_request.shortName = QStringLiteral("Cam1");
        // The factory supplies the Audio page alone, built over the fake layer, and returns null
        // for every other index.
        m_sheet = std::make_unique<CCameraProps>(
            m_request,
            [](int index, const CCameraProps::PageInfo&) -> CAppPropertyPage* {
                return index == CCameraProps::kAudioPage ? new CCamAudio(FakeLayer()) : nullptr;
            },
            Quiet());
        // The cast is unchecked and holds because the factory above creates a CCamAudio for this
        // index.
        m_page = static_cast<CCamAudio*>(m_sheet->Page(CCameraProps::kAudioPage));
        ASSERT_NE(m_page, nullptr);
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kAudioPage));
    }
    // Controls carry their numeric id as object name, so id 12 is found as "12". The check is an
    // EXPECT because an ASSERT can't be used in a function that returns a value.
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QComboBox* Combo(int id) { return Control<QComboBox>(id); }
    bool Enabled(int id) { return Control<QWidget>(id)->isEnabled(); }
    QStringList Items(int id)
    {
        QStringList items;
        for (int i = 0; i < Combo(id)->count(); ++i)
            items << Combo(id)->itemText(i);
        return items;
    }
    // Picks an entry as a user would. Qt sends activated only for a user's choice and not for
    // setCurrentIndex, so the signal is emitted by hand. The text must match in full, including
    // the blank that pads short rates.
    void Choose(int id, const QString& text)
    {
        QComboBox* combo = Combo(id);
        const int index = combo->findText(text, Qt::MatchExactly);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }
    // The click is arranged before exec, because exec blocks until the sheet ends. Returns the id
    // the sheet ended with.
    int Ok()
    {
        WhenModal([this] { m_sheet->OkButton()->click(); });
        return m_sheet->exec();
    }
    // The folder is created first, as saving a picture doesn't create it. The result of the save
    // isn't checked, so a picture that can't be written fails no test.
    void Screenshot(const char* name)
    {
        const QString folder = BuildPath(QStringLiteral("test-output"));
        QDir().mkpath(folder);
        m_sheet->grab().save(folder + QStringLiteral("/CamAudio-%1.png").arg(QLatin1String(name)));
    }
    void Store(const char* name, DWORD value)
    {
        SetRegDword(kRegistryRoot, kKey, QString::fromLatin1(name), value);
    }
    DWORD Stored(const char* name) { return StoredDword(kKey, name); }

    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    // Owned by the sheet, so it is valid only until the next Open or the sheet's reset.
    CCamAudio* m_page = nullptr;
};

// The stored format differs from the mono, 16-bit, 8000 Hz of the network stream in all three
// values, so a rewrite by OK would show in each of them. Opening on the network stream isn't a
// switch to it and must leave them alone.
TEST_F(CamAudioGui, AMissingTypeOpensOnTheNetworkStreamAndOkKeepsTheStoredFormat)
{
    Store("audio_samplerate", 44100);
    Store("audio_channels", 2);
    Store("audio_bits", 8);
    Open();
    EXPECT_TRUE(Control<QRadioButton>(CCamAudio::kNetworkId)->isChecked());
    // isVisibleTo asks whether the control would show if the page did, so the answer doesn't
    // depend on the sheet being on the screen.
    EXPECT_FALSE(Control<QRadioButton>(CCamAudio::kWaveInId)->isVisibleTo(m_page));
    EXPECT_FALSE(Combo(CCamAudio::kWaveInListId)->isVisibleTo(m_page));
    // Audio is off: every source and option is greyed.
    for (int id : {CCamAudio::kNetworkId, CCamAudio::kCameraDeviceId, CCamAudio::kCaptureDeviceId,
             CCamAudio::kRecordId, CCamAudio::kWebcastId, CCamAudio::kTriggerId,
             CCamAudio::kDeviceId, CCamAudio::kGainId, CCamAudio::kSenseId, CCamAudio::kMeterId,
             CCamAudio::kPropertiesId, CCamAudio::kEqId, CCamAudio::kOffsetId})
        EXPECT_FALSE(Enabled(id)) << id;
    Screenshot("network");
    EXPECT_EQ(Ok(), kSheetIdOk);
    // The network stream is type -1, stored as an unsigned DWORD.
    EXPECT_EQ(Stored("audio_type"), 0xFFFFFFFFu);
    EXPECT_EQ(Stored("audio_samplerate"), 44100u);
    EXPECT_EQ(Stored("audio_channels"), 2u);
    EXPECT_EQ(Stored("audio_bits"), 8u);
    const std::map<std::string, DWORD> defaults {{"audio", 0}, {"audio_record", 1},
        {"audio_webcast", 1}, {"audio_trigger", 0}, {"audio_sense", 10000}, {"force48", 0},
        {"audio_gain", 5000}};
    for (const auto& [name, value] : defaults)
        EXPECT_EQ(Stored(name.c_str()), value) << name;
    EXPECT_EQ(StoredString(kKey, "audio_input"), QStringLiteral("Microphone"));
    // No device was chosen: neither name nor path is written.
    EXPECT_EQ(StoredString(kKey, "audio_name"), QStringLiteral("<none>"));
    EXPECT_EQ(StoredString(kKey, "audio_path"), QStringLiteral("<none>"));
}

// The counterpart of the test above: here the type really changes from 1 to -1, and OK replaces
// 44100 Hz stereo with 8000 Hz mono.
TEST_F(CamAudioGui, SwitchingACaptureDeviceToTheNetworkStreamStoresMono16Bit8k)
{
    Store("audio", 1);
    Store("audio_type", 1);
    Store("audio_samplerate", 44100);
    Store("audio_channels", 2);
    Store("audio_bits", 16);
    Open();
    EXPECT_TRUE(Control<QRadioButton>(CCamAudio::kCaptureDeviceId)->isChecked());
    // click() runs the page's handler as a user's click does, and that handler greys the device
    // controls.
    Control<QRadioButton>(CCamAudio::kNetworkId)->click();
    EXPECT_FALSE(Enabled(CCamAudio::kDeviceId));
    EXPECT_FALSE(Enabled(CCamAudio::kGainId));
    EXPECT_EQ(Ok(), kSheetIdOk);
    EXPECT_EQ(Stored("audio_type"), 0xFFFFFFFFu);
    EXPECT_EQ(Stored("audio_channels"), 1u);
    EXPECT_EQ(Stored("audio_bits"), 16u);
    EXPECT_EQ(Stored("audio_samplerate"), 8000u);
}

TEST_F(CamAudioGui, TheCaptureDeviceListsDevicesFormatsInputsAndGains)
{
    Store("audio", 1);
    Store("audio_type", 1);
    Store("audio_samplerate", 44100);
    Store("audio_channels", 2);
    Store("audio_bits", 16);
    Store("audio_gain", 4200);
    SetRegString(kRegistryRoot, kKey, QStringLiteral("USB Mic"), QStringLiteral("audio_name"));
    // Written in lower case on purpose. Selecting the input minds the case and finds nothing,
    // while the stored gain still goes to "Line In".
    SetRegString(kRegistryRoot, kKey, QStringLiteral("line in"), QStringLiteral("audio_input"));
    Open();
    EXPECT_EQ(Items(CCamAudio::kDeviceId),
        (QStringList {QStringLiteral("USB Mic"), QStringLiteral("Quad Array")}));
    EXPECT_EQ(Combo(CCamAudio::kDeviceId)->currentText(), QStringLiteral("USB Mic"));
    EXPECT_EQ(
        Combo(CCamAudio::kFormatId)->currentText(), QStringLiteral("44.100 kHz, 16-bit stereo"));
    // The rate is padded to six characters, hence the leading blank before 8.000.
    EXPECT_TRUE(Items(CCamAudio::kFormatId).contains(QStringLiteral(" 8.000 kHz, 8-bit mono")));
    EXPECT_EQ(Items(CCamAudio::kInputId),
        (QStringList {QStringLiteral("Microphone"), QStringLiteral("Line In")}));
    // "line in" is not listed as such: the first input, at the source's
    // volume (the page's gain belongs to the input named like the page's).
    EXPECT_EQ(Combo(CCamAudio::kInputId)->currentText(), QStringLiteral("Microphone"));
    auto* gain = Control<QSlider>(CCamAudio::kGainId);
    // The source's 0.25 on a slider where 1 is 10000. The stored 4200 appears only once "Line In"
    // is chosen below.
    EXPECT_EQ(gain->value(), 2500);
    Choose(CCamAudio::kInputId, QStringLiteral("Line In"));
    EXPECT_EQ(gain->value(), 4200);
    for (int id : {CCamAudio::kDeviceId, CCamAudio::kFormatId, CCamAudio::kInputId,
             CCamAudio::kGainId, CCamAudio::kRecordId})
        EXPECT_TRUE(Enabled(id)) << id;
    // Forcing 48 kHz belongs to the camera's device source, type 0, and stays grey for a capture
    // device.
    EXPECT_FALSE(Enabled(CCamAudio::kForce48Id));
    EXPECT_FALSE(Enabled(CCamAudio::kPropertiesId));
    EXPECT_FALSE(Enabled(CCamAudio::kEqId));
    // Moves the gain before the device changes. The 7000 expected below shows that 6100 isn't
    // carried over to the next device.
    gain->setValue(6100);
    Screenshot("capture-device");

    // The four-channel source: its own spec is not offered; a source
    // without ports is its own input, at 7000 as its volume is unknown.
    Choose(CCamAudio::kDeviceId, QStringLiteral("Quad Array"));
    const QStringList formats = Items(CCamAudio::kFormatId);
    EXPECT_EQ(formats.size(), 28);
    EXPECT_FALSE(formats.join(u'|').contains(QStringLiteral("96.000")));
    EXPECT_EQ(Items(CCamAudio::kInputId), QStringList {QStringLiteral("Quad Array")});
    EXPECT_EQ(gain->value(), 7000);
    Choose(CCamAudio::kFormatId, QStringLiteral("22.050 kHz, 8-bit stereo"));
    EXPECT_EQ(Ok(), kSheetIdOk);
    EXPECT_EQ(StoredString(kKey, "audio_name"), QStringLiteral("Quad Array"));
    // The name takes the description the user saw, the path takes the sound server's name for the
    // same source.
    EXPECT_EQ(StoredString(kKey, "audio_path"), QStringLiteral("quad"));
    EXPECT_EQ(StoredString(kKey, "audio_input"), QStringLiteral("Quad Array"));
    EXPECT_EQ(Stored("audio_gain"), 7000u);
    EXPECT_EQ(Stored("audio_type"), 1u);
    // The chosen "22.050 kHz, 8-bit stereo" comes back as three numbers: 22050, 2 and 8.
    EXPECT_EQ(Stored("audio_samplerate"), 22050u);
    EXPECT_EQ(Stored("audio_channels"), 2u);
    EXPECT_EQ(Stored("audio_bits"), 8u);
}

TEST_F(CamAudioGui, TheDeviceSourceOffersForce48AndTheMeterFollowsTheCamerasLevel)
{
    Store("audio", 1);
    Store("audio_type", 0);
    CCameraWnd* camera = MakeCamera(QStringLiteral("cam"));
    Open(camera);
    EXPECT_TRUE(Enabled(CCamAudio::kForce48Id));
    EXPECT_FALSE(Enabled(CCamAudio::kDeviceId));
    Screenshot("camera-device");
    // The trigger is off by default, and the meter runs only while both audio and trigger are on.
    EXPECT_FALSE(m_page->MeterTimerRunning());
    EXPECT_FALSE(Enabled(CCamAudio::kMeterId));

    Control<QCheckBox>(CCamAudio::kTriggerId)->click();
    EXPECT_TRUE(m_page->MeterTimerRunning());
    EXPECT_TRUE(Enabled(CCamAudio::kSenseId));
    auto* meter = Control<CTextProgressCtrl>(CCamAudio::kMeterId);
    auto* sense = Control<QSlider>(CCamAudio::kSenseId);
    struct Row {
        uint32_t level;
        int sensitivity;
        int position;
    };
    // The rows fit level * 1000 / (32767 - sensitivity), cut to a whole number. At 31000 the full
    // scale is 1767, so 900 gives 509.3 and shows 509. At 1000 it is 31767, so 3176 gives 99.98
    // and shows 99.
    for (const Row& row : {Row {1767, 31000, 1000}, Row {900, 31000, 509}, Row {3176, 1000, 99}}) {
        camera->m_audioPeakLevel = row.level;
        sense->setValue(row.sensitivity);
        // The tick is called directly, so the test needn't wait for the timer.
        m_page->OnTimer(CCamAudio::kMeterTimerId);
        EXPECT_EQ(meter->GetPos(), row.position) << row.level;
    }
    // Trigger off: stopped and empty.
    Control<QCheckBox>(CCamAudio::kTriggerId)->click();
    EXPECT_FALSE(m_page->MeterTimerRunning());
    EXPECT_EQ(meter->GetPos(), 0);
    // Audio off stops it too.
    Control<QCheckBox>(CCamAudio::kTriggerId)->click();
    EXPECT_TRUE(m_page->MeterTimerRunning());
    Control<QCheckBox>(CCamAudio::kEnableId)->click();
    EXPECT_FALSE(m_page->MeterTimerRunning());
    EXPECT_FALSE(Enabled(CCamAudio::kForce48Id));
    // The slider is changed while audio is off, and OK still stores it. The trigger likewise stays
    // stored as 1: switching audio off greys the options but doesn't clear them.
    sense->setValue(13000);
    EXPECT_EQ(Ok(), kSheetIdOk);
    EXPECT_EQ(Stored("audio"), 0u);
    EXPECT_EQ(Stored("audio_type"), 0u);
    EXPECT_EQ(Stored("audio_trigger"), 1u);
    EXPECT_EQ(Stored("audio_sense"), 13000u);
}

} // namespace
} // namespace zk::test
