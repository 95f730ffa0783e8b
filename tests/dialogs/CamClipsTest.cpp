// The Record page on the real camera sheet in a data root of its own: the
// defaults of a camera without a Clips key, the typed values and what OK
// stores of them (in order, with their types), the enabling of each
// recording mode, a pre-trigger count that is no number, the MJPG rule with
// the Video page's edited height, and the Video Format dialog's round trip.
// Each recording mode and the format dialog are saved as PNG pictures.
#include "dialogs/CCamClips.h"

#include "app/RegistryHelpers.h"
#include "dialogs/CCamHardware.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/NumberEdits.h"
#include "platform/registry/Registry.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

const QString kCamera = QStringLiteral("cam");
// The recording values live one level below the camera's key. A codec's configuration block is
// stored in the camera's key itself.
const QString kClips = QStringLiteral("Cameras\\cam\\Clips");

// The fallback is a number no test expects as a stored value, so a missing value can't pass for a
// written 0 or 1. Comparing with it shows that nothing was written.
DWORD Stored(const char* name, DWORD fallback = 0xDEAD)
{
    return StoredDword(kClips, name, fallback);
}

QString StoredText(const char* name)
{
    return StoredString(kClips, name);
}

// A codec with a configuration block of its own, for the format dialog.
class StatefulCodec : public ICodecConfiguration {
public:
    // Matches the length of the block that GetState returns.
    int StateSize() override { return 4; }
    // The length is given so that exactly these four bytes are taken. The last test looks for them
    // in the registry.
    QByteArray GetState() override { return QByteArray("\x01\x02\x03\x04", 4); }
    bool SetState(const QByteArray&) override { return true; }
    int Configure(QObject*) override { return 0; }
};

// Each test gets its own fixture object and so its own empty data root. Within one test the root
// outlives repeated calls of Open, and a later sheet starts from what an earlier OK stored.
class CamClipsGui : public ::testing::Test {
protected:
    ~CamClipsGui() override { m_sheet.reset(); }

    // Builds the sheet with its own pages instead of a test's factory, since the codec rule needs
    // the real Video page next to this one. Registry values and format services must be set before
    // the call.
    void Open()
    {
        m_request = CameraSheetRequest();
        m_request.keyName = m_request.newName = kCamera;
        m_request.shortName = QStringLiteral("cm");
        m_sheet = std::make_unique<CCameraProps>(m_request);
        m_page = static_cast<CCamClips*>(m_sheet->Page(CCameraProps::kRecordPage));
        ASSERT_NE(m_page, nullptr);
        // The services are handed over before the sheet is created, so they are in place before
        // any control can be used.
        m_page->SetFormatServices(m_formatServices);
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_page->IsCreated());
        ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kRecordPage));
    }
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(id); }
    QCheckBox* Check(int id) { return Control<QCheckBox>(id); }
    QComboBox* RateBox() { return Control<QComboBox>(CCamClips::kFrameRateId); }
    // Sends the focus-out straight to the control, which makes it parse and reformat its text.
    // Moving the real focus would depend on the window being active.
    static void Leave(QWidget* control)
    {
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(control, &out);
    }
    // Types through key events, as a user does, and then leaves the field. The text read
    // afterwards is the parsed and clamped one, not the one typed. The control must be enabled, or
    // the keys have no effect.
    void Type(QLineEdit* edit, const QString& text)
    {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
        Leave(edit);
    }
    void Type(int id, const QString& text) { Type(Edit(id), text); }
    // The keys and the focus-out go to the line edit inside the box, while the result is read from
    // the box.
    QString TypeRate(const QString& text)
    {
        Type(RateBox()->lineEdit(), text);
        return RateBox()->currentText();
    }
    // The click is set up first because exec doesn't return until the sheet has ended.
    int RunOk()
    {
        WhenModal([this] { m_sheet->OkButton()->click(); });
        return m_sheet->exec();
    }
    void Shot(const QString& name)
    {
        const QString folder = BuildPath(QStringLiteral("test-output"));
        QDir().mkpath(folder);
        m_sheet->grab().save(folder + u'/' + name + QStringLiteral(".png"));
    }
    // The enabled state of every control the recording enabling sets.
    std::vector<int> EnabledIds()
    {
        // Collects ids in the order of this list, so a caller must sort before comparing with a
        // list built in another order.
        std::vector<int> ids;
        for (int id : {CCamClips::kPeriodId, CCamClips::kPeriodSpinId, CCamClips::kDurationId,
                 CCamClips::kDurationSpinId, CCamClips::kCutMotionId, CCamClips::kPreTriggerId,
                 CCamClips::kPreTriggerSpinId, CCamClips::kFrameRateId, CCamClips::kCombineId,
                 CCamClips::kHoursId, CCamClips::kHoursSpinId, CCamClips::kMinutesId,
                 CCamClips::kMinutesSpinId, CCamClips::kSizeLimitId, CCamClips::kSizeLimitSpinId}) {
            if (Control<QWidget>(id)->isEnabled())
                ids.push_back(id);
        }
        return ids;
    }

    // Declared first and so destroyed last: the data root outlives the sheet that stores into it.
    TempDataRoot m_root;
    CVideoFormatDlg::Services m_formatServices;
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    // Belongs to the sheet and changes with every Open.
    CCamClips* m_page = nullptr;
};

TEST_F(CamClipsGui, ACameraWithoutClipsShowsTheDefaultsAndOkStoresThemInOrder)
{
    Open();
    EXPECT_EQ(Edit(CCamClips::kFileNameId)->text(), QStringLiteral("&CAM.%Y%m%d_%H%M%S"));
    EXPECT_FALSE(Edit(CCamClips::kFileNameId)->isEnabled());
    EXPECT_TRUE(Check(CCamClips::kDefaultNameId)->isChecked());
    EXPECT_TRUE(Control<QRadioButton>(CCamClips::kMotionRadioId)->isChecked());
    // Most of these fields show tenths: "10.0" is stored as 100 and "4.5" as 45. The pre-trigger
    // count, the quality, the hours and the minutes are whole numbers.
    const struct {
        int id;
        const char* text;
    } texts[] = {{CCamClips::kPreTriggerId, "0"}, {CCamClips::kPeriodId, "10.0"},
        {CCamClips::kDurationId, "5.0"}, {CCamClips::kSnapMinutesId, "10.0"},
        {CCamClips::kSnapSecondsId, "10.0"}, {CCamClips::kQualityId, "50"},
        {CCamClips::kHoursId, "8"}, {CCamClips::kMinutesId, "0"}, {CCamClips::kSizeLimitId, "4.5"}};
    for (const auto& t : texts)
        EXPECT_EQ(Edit(t.id)->text(), QString::fromLatin1(t.text)) << t.id;
    for (int id : {CCamClips::kSnapPeriodicId, CCamClips::kSnapMotionId, CCamClips::kCombineId,
             CCamClips::kArchiveId, CCamClips::kProtectId, CCamClips::kAltRateId,
             CCamClips::kCutMotionId})
        EXPECT_FALSE(Check(id)->isChecked()) << id;
    EXPECT_FALSE(Edit(CCamClips::kSnapMinutesId)->isEnabled());
    EXPECT_FALSE(Edit(CCamClips::kSnapSecondsId)->isEnabled());
    // The interval counts units of 100 ns, so 2000000 is 0.2 seconds, or 5 frames a second.
    EXPECT_EQ(RateBox()->currentText(), QStringLiteral("2000000 [5.00 fps]"));
    EXPECT_FALSE(RateBox()->lineEdit()->hasSelectedText());
    EXPECT_EQ(RateBox()->count(), 18);
    Shot(QStringLiteral("record-page-motion"));

    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    // Opens the key only if it exists, so the test can't create what OK should have created.
    UniqueHKEY key(OpenAppSubKey(kRegistryRoot, kClips, KeyOpen::ExistingOnly));
    ASSERT_TRUE(key);
    constexpr DWORD S = REG_SZ;
    constexpr DWORD D = REG_DWORD;
    // The rows stand in the order the values are enumerated, so moving a row breaks the test.
    // Several follow from the texts above: a break time of 8 hours and 0 minutes is 8 * 3600 =
    // 28800 seconds, and the motion mode is movie type 2.
    const struct {
        const char* name;
        DWORD type;
        DWORD value; // DWORDs
        const char* text; // strings
    } expected[] = {{"defformat", D, 1, nullptr}, {"filename", S, 0, "&CAM.%Y%m%d_%H%M%S"},
        {"archive", D, 0, nullptr}, {"protect", D, 0, nullptr}, {"snapsec", D, 100, nullptr},
        {"snapmin", D, 100, nullptr}, {"snapquality", D, 50, nullptr},
        {"snapmotion", D, 0, nullptr}, {"snapperiodic", D, 0, nullptr},
        {"movieroll", D, 0, nullptr}, {"movietype", D, 2, nullptr}, {"altrate", D, 0, nullptr},
        {"interval", D, 2000000, nullptr}, {"cutmotion", D, 0, nullptr},
        {"period", D, 100, nullptr}, {"duration", D, 50, nullptr}, {"keyrate", D, 30, nullptr},
        {"framesize", D, 50, nullptr}, {"movieformat", D, 1, nullptr},
        {"moviequality", D, 70, nullptr}, {"groupgb", D, 45, nullptr},
        {"moviegroup", D, 0, nullptr}, {"wm_xres", D, 0, nullptr}, {"wm_yres", D, 0, nullptr},
        {"wm_acodec", D, 0xFFFFFFFF, nullptr}, {"wm_vcodec", D, 0xFFFFFFFF, nullptr},
        {"wm_aformat", D, 0xFFFFFFFF, nullptr}, {"wm_vquality", D, 80, nullptr},
        {"wm_vbitrate", D, 196608, nullptr}, {"wm_keyframes", D, 8, nullptr},
        {"wm_vbuffer", D, 3000, nullptr}, {"wm_abuffer", D, 3000, nullptr},
        {"wm_aoffset", D, 0, nullptr}, {"clsid", S, 0, ""}, {"vcodec", S, 0, "H264"},
        {"breaktime", D, 28800, nullptr}};
    DWORD index = 0;
    for (const auto& e : expected) {
        QString name;
        DWORD type = 0;
        std::vector<uint8_t> data(512);
        // Reset for every value, because the call replaces the buffer's size with the size of the
        // data it found.
        DWORD size = DWORD(data.size());
        ASSERT_EQ(RegEnumValue(key.get(), index++, &name, &type, data.data(), &size), ERROR_SUCCESS)
            << e.name;
        // A wrong name is only reported and the loop goes on, so one failure shows the whole shift
        // in the order. A missing value ends the test, as there is nothing left to compare.
        EXPECT_EQ(name, QString::fromLatin1(e.name));
        EXPECT_EQ(type, e.type) << e.name;
        if (e.type == D)
            EXPECT_EQ(Stored(e.name), e.value) << e.name;
        else
            EXPECT_EQ(StoredText(e.name), QString::fromLatin1(e.text)) << e.name;
    }
    QString extra;
    DWORD type = 0, size = 0;
    // The index now stands behind the last expected row. A value found here is one that OK stored
    // and the table doesn't know; its name is printed.
    EXPECT_NE(RegEnumValue(key.get(), index, &extra, &type, nullptr, &size), ERROR_SUCCESS)
        << extra.toStdString();
}

TEST_F(CamClipsGui, TypedValuesAreParsedShownAndStored)
{
    // OK doesn't keep this codec: the last check of the test finds H264 in its place.
    SetRegString(kRegistryRoot, kClips, QStringLiteral("Mp42"), QStringLiteral("vcodec"));
    // In tenths this is 500.0, far above the 99.9 the field can hold.
    SetRegDword(kRegistryRoot, kClips, QStringLiteral("period"), 5000);
    Open();
    // A stored period beyond its range shows clamped.
    EXPECT_EQ(Edit(CCamClips::kPeriodId)->text(), QStringLiteral("99.9"));

    // The frame-rate box is enabled only while this option is on, so it has to come before the
    // typing.
    Check(CCamClips::kAltRateId)->click();
    // The order of the rows matters. 7.5 is a rate: 10000000 / 7.5 gives 1333333. 20000000 is
    // taken as the interval itself, 2 seconds. The next two inputs leave that value standing, so
    // their expected text is the one from the row before. "2.00 fps" shows that a unit after the
    // number is accepted.
    const struct {
        const char* typed;
        const char* shown;
    } rates[] = {{"7.5", "1333333 [7.50 fps]"}, {"20000000", "20000000 [2.00 sec]"},
        {"45", "20000000 [2.00 sec]"}, {"99999999999", "20000000 [2.00 sec]"},
        {"2.00 fps", "5000000 [2.00 fps]"}};
    for (const auto& r : rates)
        EXPECT_EQ(TypeRate(QString::fromLatin1(r.typed)), QString::fromLatin1(r.shown)) << r.typed;

    // Period and duration are enabled only in this mode.
    Control<QRadioButton>(CCamClips::kEveryRadioId)->click();
    Type(CCamClips::kPeriodId, QStringLiteral("150"));
    EXPECT_EQ(Edit(CCamClips::kPeriodId)->text(), QStringLiteral("99.9"));
    Type(CCamClips::kDurationId, QStringLiteral("3"));
    auto* duration = static_cast<CRangeEdit*>(Edit(CCamClips::kDurationId));
    // One step of the spin is a tenth, so 3.0 becomes 3.1 and is stored as 31.
    duration->Buddy()->Up()->click();
    EXPECT_EQ(duration->text(), QStringLiteral("3.1"));
    // The hours, minutes and size limit accept input only while the files are combined.
    Check(CCamClips::kCombineId)->click();
    Type(CCamClips::kHoursId, QStringLiteral("1"));
    Type(CCamClips::kMinutesId, QStringLiteral("30"));
    // Zero is below the range and becomes 0.1, which is stored as 1.
    Type(CCamClips::kSizeLimitId, QStringLiteral("0"));
    EXPECT_EQ(Edit(CCamClips::kSizeLimitId)->text(), QStringLiteral("0.1"));
    // Spins of the integer edits write their clamped number.
    Type(CCamClips::kQualityId, QStringLiteral("100"));
    // The quality already stands at its maximum of 100, so one step up must leave it there.
    Control<CSpinButton>(CCamClips::kQualitySpinId)->Up()->click();
    EXPECT_EQ(Edit(CCamClips::kQualityId)->text(), QStringLiteral("100"));
    Check(CCamClips::kSnapPeriodicId)->click();
    EXPECT_TRUE(Edit(CCamClips::kSnapMinutesId)->isEnabled());
    // Clamped to 1440.0 minutes, which is a day, and stored as 14400 tenths.
    Type(CCamClips::kSnapMinutesId, QStringLiteral("99999"));
    // Takes the default name off, which frees the name field for the text typed below.
    Check(CCamClips::kDefaultNameId)->click();
    EXPECT_TRUE(Edit(CCamClips::kFileNameId)->isEnabled());
    Type(CCamClips::kFileNameId, QStringLiteral("&CAM_rec_%H%M%S"));
    Shot(QStringLiteral("record-page-every"));

    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    // The values are in the store's units: 99.9 is 999, and 1 hour 30 minutes is 3600 + 1800 =
    // 5400 seconds.
    const struct {
        const char* name;
        DWORD value;
    } stored[] = {{"altrate", 1}, {"interval", 5000000}, {"movietype", 0}, {"period", 999},
        {"duration", 31}, {"moviegroup", 1}, {"breaktime", 5400}, {"groupgb", 1},
        {"snapquality", 100}, {"snapperiodic", 1}, {"snapmin", 14400}, {"defformat", 0}};
    for (const auto& s : stored)
        EXPECT_EQ(Stored(s.name), s.value) << s.name;
    EXPECT_EQ(StoredText("filename"), QStringLiteral("&CAM_rec_%H%M%S"));
    EXPECT_EQ(StoredText("vcodec"), QStringLiteral("H264"));
}

TEST_F(CamClipsGui, OnlyManuallyStoresMinusOneAndEachModeEnablesItsControls)
{
    Open();
    using E = std::vector<int>;
    const E limits {CCamClips::kHoursId, CCamClips::kHoursSpinId, CCamClips::kMinutesId,
        CCamClips::kMinutesSpinId, CCamClips::kSizeLimitId, CCamClips::kSizeLimitSpinId};
    struct Case {
        int radio;
        const char* shot;
        E own; // enabled besides the frame-rate box, "Combine" and the limits
    };
    // Manual recording has no control of its own and also greys "Combine" with its limits. Only
    // the frame-rate box, which follows its own option, can be enabled there.
    const Case cases[] = {{CCamClips::kManualRadioId, "record-page-manual", {}},
        {CCamClips::kEveryRadioId, "record-page-every-mode",
            {CCamClips::kPeriodId, CCamClips::kPeriodSpinId, CCamClips::kDurationId,
                CCamClips::kDurationSpinId}},
        {CCamClips::kContinuousRadioId, "record-page-continuous", {CCamClips::kCutMotionId}},
        {CCamClips::kMotionRadioId, "record-page-motion-mode",
            {CCamClips::kPreTriggerId, CCamClips::kPreTriggerSpinId}}};
    for (const Case& c : cases) {
        // Four modes with both options on and off make 16 combinations, so an option that depends
        // wrongly on the mode shows up.
        for (bool altRate : {false, true}) {
            for (bool combine : {false, true}) {
                Control<QRadioButton>(c.radio)->click();
                // A click toggles, so it is made only when the box isn't yet in the wanted state.
                // In manual mode "Combine" is disabled and Qt ignores the click, which does no
                // harm as the expected list leaves it out there.
                if (Check(CCamClips::kAltRateId)->isChecked() != altRate)
                    Check(CCamClips::kAltRateId)->click();
                if (Check(CCamClips::kCombineId)->isChecked() != combine)
                    Check(CCamClips::kCombineId)->click();
                E expected = c.own;
                if (altRate)
                    expected.push_back(CCamClips::kFrameRateId);
                if (c.radio != CCamClips::kManualRadioId) {
                    expected.push_back(CCamClips::kCombineId);
                    if (combine)
                        expected.insert(expected.end(), limits.begin(), limits.end());
                }
                E actual = EnabledIds();
                // Vectors compare element by element, and the two lists are built in different
                // orders.
                std::sort(expected.begin(), expected.end());
                std::sort(actual.begin(), actual.end());
                EXPECT_EQ(actual, expected) << c.radio << altRate << combine;
            }
        }
        // Taken after the last combination, so the picture shows the mode with the alternative
        // rate switched on.
        Shot(QString::fromLatin1(c.shot));
    }
    Control<QRadioButton>(CCamClips::kManualRadioId)->click();
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    // Manual recording is movie type -1, which reads back as an unsigned DWORD.
    EXPECT_EQ(Stored("movietype"), 0xFFFFFFFFu);
}

TEST_F(CamClipsGui, APreTriggerCountThatIsNoNumberKeepsThePageAndTheSheet)
{
    Open();
    Type(CCamClips::kPreTriggerId, QStringLiteral("abc"));
    // The page refuses to be left while the count can't be read, so the active page must still be
    // this one.
    EXPECT_FALSE(m_sheet->SetActivePage(CCameraProps::kGeneralPage));
    EXPECT_EQ(m_sheet->GetActivePage(), m_page);
    // OK is refused too; Cancel ends the sheet and stores nothing.
    bool stayed = false;
    // Everything happens while exec is running. Whether the sheet survived OK has to be noted
    // before Cancel, which is needed to let exec return at all.
    WhenModal([&] {
        m_sheet->OkButton()->click();
        stayed = m_sheet->isVisible();
        m_sheet->CancelButton()->click();
    });
    EXPECT_EQ(m_sheet->exec(), CCameraProps::kIdCancel);
    EXPECT_TRUE(stayed);
    // The fallback comes back, so neither the refused OK nor Cancel wrote the count.
    EXPECT_EQ(Stored("movieroll"), 0xDEADu);

    // Out of range numbers are clamped by OK.
    Open();
    // The count is limited to 50, so 80 is stored as 50. The quality below starts at 0, so -4
    // becomes 0.
    Type(CCamClips::kPreTriggerId, QStringLiteral("80"));
    Type(CCamClips::kQualityId, QStringLiteral("-4"));
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    EXPECT_EQ(Stored("movieroll"), 50u);
    EXPECT_EQ(Stored("snapquality"), 0u);
}

// "mjpg" is kept only for a height the Video page now holds that is a
// multiple of 16, whatever the store still says.
TEST_F(CamClipsGui, MjpgFollowsTheVideoPagesEditedHeight)
{
    // 1080 / 16 is 67.5, so the codec falls back to H264. 720 / 16 is exactly 45, so "mjpg" stays,
    // in the lower case it was stored in.
    for (const auto& [height, codec] : {std::pair {1080, "H264"}, std::pair {720, "mjpg"}}) {
        // Written again in each pass, because the OK of the first one has replaced the codec.
        SetRegString(kRegistryRoot, kClips, QStringLiteral("mjpg"), QStringLiteral("vcodec"));
        // The store holds the other height of the pair. A page that took the height from the
        // registry would get the opposite codec in both passes.
        SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\cam"), QStringLiteral("yres"),
            height == 1080 ? 720 : 1080);
        Open();
        auto* video = static_cast<CCamHardware*>(m_sheet->Page(CCameraProps::kVideoPage));
        auto* size = video->findChild<QComboBox*>(QString::number(CCamHardware::kSizeId));
        ASSERT_NE(size, nullptr);
        size->setEditText(QStringLiteral("1280 x %1").arg(height));
        // Setting the text from code isn't an edit by the user, so the handler is called by hand.
        video->OnSizeEdited();
        // Without the new height in the Video page's record the codec check below would prove
        // nothing, so the test stops here.
        ASSERT_EQ(video->Record().yres, height);
        ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
        EXPECT_EQ(StoredText("vcodec"), QString::fromLatin1(codec)) << height;
    }
}

TEST_F(CamClipsGui, TheFormatDialogEditsACopyAndOkTakesItBack)
{
    // Must be set before Open, which hands the services to the page. Only "MJPG" gets a
    // configuration block; for other codecs the result is null.
    m_formatServices.openCodec = [](const QString& codec) -> std::unique_ptr<ICodecConfiguration> {
        if (codec == QLatin1String("MJPG"))
            return std::make_unique<StatefulCodec>();
        return nullptr;
    };
    m_formatServices.xvidLoaded = [] { return false; };
    m_formatServices.help = [](const QString&) {};
    // Runs "Format...", lets `drive` work the dialog and ends it with `button`.
    const auto runFormat
        = [this](const std::function<void(CVideoFormatDlg&)>& drive, const char* button) {
              // Shows that the dialog really came up. Otherwise a button that opens nothing would
              // pass the Cancel case unnoticed.
              bool ran = false;
              // Arranged before the click on "Format...", which returns only after the dialog has
              // ended.
              WhenModal([&] {
                  auto* dialog = dynamic_cast<CVideoFormatDlg*>(QApplication::activeModalWidget());
                  if (!dialog)
                      return;
                  drive(*dialog);
                  // Buttons are named by their id, "1" for OK and "2" for Cancel. The picture is
                  // taken only in the OK run, after the edits.
                  if (QString::fromLatin1(button) == QLatin1String("1"))
                      dialog->grab().save(BuildPath(QStringLiteral("test-output"))
                          + QStringLiteral("/record-page-format-dialog.png"));
                  dialog->findChild<QPushButton*>(QString::fromLatin1(button))->click();
                  ran = true;
              });
              Control<QPushButton>(CCamClips::kFormatId)->click();
              EXPECT_TRUE(ran);
          };
    const auto toAviMjpg = [](CVideoFormatDlg& dialog) {
        dialog.findChild<QRadioButton*>(QString::number(CVideoFormatDlg::kAviRadioId))->click();
        auto* codecs = dialog.findChild<QComboBox*>(QString::number(CVideoFormatDlg::kCodecId));
        codecs->setCurrentIndex(codecs->findText(QStringLiteral("MJPG"), Qt::MatchStartsWith));
        // Selecting by code doesn't count as the user's choice, so the handler is called directly.
        // The quality is set after it, so that nothing the handler does to that field can undo the
        // 33.
        dialog.OnCodecChange();
        auto* quality = dialog.findChild<QLineEdit*>(QString::number(CVideoFormatDlg::kQualityId));
        quality->setText(QStringLiteral("33"));
    };

    // Cancel changes nothing: the defaults are stored, no configuration.
    Open();
    // Makes the same edits as the OK run below, so the only difference between the two results is
    // the button.
    runFormat(toAviMjpg, "2");
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    EXPECT_EQ(Stored("movieformat"), 1u);
    EXPECT_EQ(StoredText("vcodec"), QStringLiteral("H264"));
    EXPECT_EQ(Stored("moviequality"), 70u);
    std::vector<unsigned char> bytes;
    // The codec's block must not reach the registry either when the dialog is cancelled.
    EXPECT_FALSE(GetRegBinary(kRegistryRoot, QStringLiteral("Cameras\\cam"),
        QStringLiteral("MJPG_config"), bytes, KeyOpen::ExistingOnly));

    // OK takes the container, codec and quality back, and the codec's block
    // lands in the camera key.
    Open();
    // This sheet starts from the defaults the first OK stored, so the new values can only come
    // from the dialog.
    runFormat(toAviMjpg, "1");
    ASSERT_EQ(RunOk(), CCameraProps::kIdOk);
    EXPECT_EQ(Stored("movieformat"), 0u);
    EXPECT_EQ(StoredText("vcodec"), QStringLiteral("MJPG"));
    EXPECT_EQ(Stored("moviequality"), 33u);
    // The frame interval isn't touched by the dialog's edits and must survive taking them back.
    EXPECT_EQ(Stored("interval"), 2000000u);
    ASSERT_TRUE(GetRegBinary(kRegistryRoot, QStringLiteral("Cameras\\cam"),
        QStringLiteral("MJPG_config"), bytes, KeyOpen::ExistingOnly));
    EXPECT_EQ(bytes, (std::vector<unsigned char> {1, 2, 3, 4}));
    // The block is kept with the camera and must not appear a second time among the recording
    // values.
    EXPECT_FALSE(GetRegBinary(
        kRegistryRoot, kClips, QStringLiteral("MJPG_config"), bytes, KeyOpen::ExistingOnly));
}

} // namespace
} // namespace zk::test
