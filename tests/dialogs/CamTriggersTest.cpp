// The Motion sensor page on the real camera sheet, with a camera holding a
// real detector: defaults and the seven profile keys, edit parsing, the DIO
// clamp, Copy and Paste, live changes and Cancel's reload request, the level
// bar, a camera being added, the grid check of "Edit mask..." and the
// profile combo's fills.
#include "dialogs/CCamTriggers.h"

#include "camera/MotionMask.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CProfileCombo.h"
#include "dialogs/NumberEdits.h"
#include "tests/camera/CameraFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TestPaths.h"
#include "ui/controls/TextProgressCtrl.h"

#include <QCheckBox>
#include <QDir>
#include <QFocusEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <cmath>

namespace zk::test {
namespace {

// The fixture's camera and every key name in the sheet request use this one name, so what the page
// stores lands under the keys the helpers here read back.
const QString kCamera = QStringLiteral("cam");

// The index counts from zero while the combo and the schedule count profiles from one, so profile
// 3 is ProfileKey(2).
QString ProfileKey(int index)
{
    return MotionProfileKey(kCamera, index);
}

// Type and bytes of "maskbits", none when it is missing.
std::optional<std::pair<DWORD, std::vector<uint8_t>>> ReadMaskBits(const QString& key)
{
    // Opening only an existing key keeps this read from creating it, which would spoil the tests
    // that check for a missing key.
    UniqueHKEY handle(OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly));
    if (!handle)
        return std::nullopt;
    // The first query passes no buffer and only fetches type and length. A value that is missing
    // ends here as nullopt, while one stored with zero bytes goes on and comes back as an empty
    // vector; the defaults test needs that difference.
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueEx(handle.get(), QStringLiteral("maskbits"), &type, nullptr, &size)
        != ERROR_SUCCESS)
        return std::nullopt;
    std::vector<uint8_t> bytes(size);
    // The size goes in as the capacity of the buffer, so it must still hold what the first query
    // returned.
    RegQueryValueEx(handle.get(), QStringLiteral("maskbits"), &type, bytes.data(), &size);
    return std::pair {type, bytes};
}

bool KeyPresent(const QString& key)
{
    return UniqueHKEY(OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly)) != nullptr;
}

// Puts a real camera and the real sheet together for one test: the constructor builds the camera,
// Open builds the sheet on it, the helpers act as the user, and Run ends the sheet through one of
// its own buttons. Stored results are then read straight from the registry.
class CamTriggersGui : public CameraFixture {
protected:
    CamTriggersGui()
    {
        // The camera has to exist first, since Detector() reaches the detector through it. The 320
        // x 240 header fixes the detector's grid, and this is the size the page later stores as
        // "maskw" and "maskh".
        m_camera = MakeCamera(kCamera);
        Detector().Allocate(MakeRgb32Header(320, 240));
        m_camera->m_bRunning = true;
    }
    ~CamTriggersGui() override
    {
        // The sheet goes while the camera it works on still exists. The groups runner is static
        // and outlives the fixture, so it is cleared here or the next test would start with a
        // chooser installed.
        m_sheet.reset();
        CCamTriggers::SetSelectGroupsRunner(nullptr);
    }

    CMotionDetector& Detector() { return m_camera->Engine()->motionDetector; }

    // With editing false the request carries no camera, which is how the sheet is told that the
    // camera is only being added. Registry values a test wants to see on the page must be written
    // before this call, because the page loads them while it is created.
    void Open(bool editing = true)
    {
        m_request = CameraSheetRequest();
        m_request.camera = editing ? m_camera : nullptr;
        m_request.keyName = kCamera;
        m_request.newName = kCamera;
        m_request.shortName = kCamera;
        m_sheet = std::make_unique<CCameraProps>(m_request);
        m_sheet->CreateSheet();
        // The cast is unchecked and rests on the page id alone. The function returns void because
        // the ASSERT macros need that.
        m_page = static_cast<CCamTriggers*>(m_sheet->Page(CCameraProps::kMotionPage));
        ASSERT_NE(m_page, nullptr);
        ASSERT_TRUE(m_page->IsCreated());
    }
    // Controls carry their dialog id in decimal as object name, so id 1000 would be found as
    // "1000". EXPECT is used since an ASSERT cannot stand in a function that returns a value.
    template <typename T> T* Control(int id)
    {
        T* control = m_page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QCheckBox* Check(int id) { return Control<QCheckBox>(id); }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(id); }
    // Types into an edit and leaves it.
    void Type(int id, const QString& text)
    {
        // Selecting and deleting first lets an empty text be tested too: keyClicks then types
        // nothing and the edit stays empty. The FocusOut event is sent by hand because the page
        // reads the text when the edit is left, and the test must not depend on which window
        // really has the focus.
        QLineEdit* edit = Edit(id);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(edit, &out);
    }
    // Takes the profile number as the user sees it, from 1 to 7. The page's handler is called
    // directly, so the switch does not hang on which combo signal a change made by code emits.
    void SelectProfile(int profile)
    {
        auto* combo = Control<QComboBox>(CCamTriggers::kProfileId);
        combo->setCurrentIndex(profile - 1);
        m_page->OnProfileSwitch();
    }
    // exec blocks in its own event loop, so the click has to be queued before it starts. The
    // result is the id the sheet closed with, kIdOk or kIdCancel.
    int Run(QPushButton* button)
    {
        WhenModal([button] { button->click(); });
        return m_sheet->exec();
    }

    CCameraWnd* m_camera = nullptr;
    // Declared before the sheet and so destroyed after it, because the sheet's pages keep looking
    // at this request.
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamTriggers* m_page = nullptr;
};

TEST_F(CamTriggersGui, NoMotionKeysShowDefaultsAndOkWritesAllSevenProfiles)
{
    Open();
    EXPECT_EQ(Control<QComboBox>(CCamTriggers::kProfileId)->currentIndex(), 0);
    // The slider position is a negative power of two in thousandths: 4000 stands for a threshold
    // of 2^-4, which is 0.0625. The live test below checks the same formula.
    EXPECT_EQ(Control<QSlider>(CCamTriggers::kSenseId)->value(), 4000);
    EXPECT_EQ(Control<QSlider>(CCamTriggers::kContrastId)->value(), 30);
    // Times are held in tenths of a second, so the text "0.5" is stored as 5 and "5.0" as 50.
    EXPECT_EQ(Edit(CCamTriggers::kMakeId)->text(), QStringLiteral("0.5"));
    EXPECT_EQ(Edit(CCamTriggers::kBreakId)->text(), QStringLiteral("5.0"));
    EXPECT_TRUE(Check(CCamTriggers::kBlobsId)->isChecked());
    for (int id : {CCamTriggers::kEnabledId, CCamTriggers::kLuminanceId,
             CCamTriggers::kShowMotionId, CCamTriggers::kMaskId, CCamTriggers::kDioId,
             CCamTriggers::kGroupsId, CCamTriggers::kNoAlertsId, CCamTriggers::kContinuousId})
        EXPECT_FALSE(Check(id)->isChecked()) << id;
    // Two conditions are missing here: the groups check is off and no chooser is installed.
    EXPECT_FALSE(Control<QPushButton>(CCamTriggers::kSelectId)->isEnabled());

    EXPECT_EQ(Run(m_sheet->OkButton()), CCameraProps::kIdOk);
    // The grid and the enabled flag are read from the first key only. The size comes from the
    // detector's allocation, as nothing was stored before.
    EXPECT_EQ(StoredDword(ProfileKey(0), "maskw"), 320u);
    EXPECT_EQ(StoredDword(ProfileKey(0), "maskh"), 240u);
    EXPECT_EQ(StoredDword(ProfileKey(0), "enabled"), 0u);
    // Only profile 1 was ever shown, yet OK has to write the full set, so each key is checked for
    // the same defaults.
    for (int index = 0; index < kMotionProfileCount; ++index) {
        const QString key = ProfileKey(index);
        EXPECT_EQ(StoredDword(key, "sense"), 4000u) << index;
        EXPECT_EQ(StoredDword(key, "contrast"), 30u) << index;
        EXPECT_EQ(StoredDword(key, "maketime"), 5u) << index;
        EXPECT_EQ(StoredDword(key, "breaktime"), 50u) << index;
        EXPECT_EQ(StoredDword(key, "blobs"), 1u) << index;
        EXPECT_EQ(StoredDword(key, "dio_number"), 0u) << index;
        // The fallback text tells a string stored as empty from one that was never written.
        EXPECT_EQ(GetRegString(kRegistryRoot, key, QStringLiteral("selgroups"),
                      QStringLiteral("<none>"), KeyOpen::ExistingOnly),
            QString());
        const auto bits = ReadMaskBits(key);
        ASSERT_TRUE(bits) << index;
        EXPECT_EQ(bits->first, DWORD(REG_BINARY));
        // A profile without a mask still gets its value, as binary data of length zero.
        EXPECT_TRUE(bits->second.empty());
    }
    EXPECT_FALSE(KeyPresent(ProfileKey(7)));
}

TEST_F(CamTriggersGui, TheCurrentProfileIsSelectedAndProfileThreeLivesUnderMotion2)
{
    // The schedule counts from 1, so 3 selects combo index 2 and the third key. It is set before
    // Open because the page picks its first profile while it is created.
    StoreShared(m_camera->Slot()->scheduleProfile, 3u);
    Open();
    EXPECT_EQ(Control<QComboBox>(CCamTriggers::kProfileId)->currentIndex(), 2);
    Control<QSlider>(CCamTriggers::kContrastId)->setValue(99);
    EXPECT_EQ(Run(m_sheet->OkButton()), CCameraProps::kIdOk);
    EXPECT_EQ(StoredDword(ProfileKey(2), "contrast"), 99u);
    // The other profiles keep the default contrast, which shows that the slider change went to the
    // selected profile alone.
    for (int index : {0, 1, 3, 4, 5, 6})
        EXPECT_EQ(StoredDword(ProfileKey(index), "contrast"), 30u) << index;
}

TEST_F(CamTriggersGui, TimesParseAsTenthsAndTheDioInputIsClamped)
{
    // With detection off the page greys controls, and a disabled widget takes no key strokes, so
    // the flag is stored before the page opens.
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("enabled"), 1);
    Open();
    struct Case {
        const char* typed;
        const char* shown;
        DWORD stored;
    };
    // The rows run on one edit and build on each other. 2.55 is cut, not rounded, to 25 tenths; 20
    // is held to the top of 100 tenths; the empty text shows 10.0, the value the row before left;
    // 0.05 is cut to zero.
    for (const Case& c : {Case {"2.55", "2.5", 25}, Case {"20", "10.0", 100},
             Case {"", "10.0", 100}, Case {"0.05", "0.0", 0}}) {
        Type(CCamTriggers::kMakeId, QString::fromUtf8(c.typed));
        EXPECT_EQ(Edit(CCamTriggers::kMakeId)->text(), QString::fromUtf8(c.shown)) << c.typed;
    }
    // Typed once more so that the value stored by OK below is 25 and not the zero of the last row.
    Type(CCamTriggers::kMakeId, QStringLiteral("2.55"));
    auto* breakEdit = static_cast<CRangeEdit*>(Edit(CCamTriggers::kBreakId));
    // One click on the spin adds a single tenth, from 50 to 51.
    breakEdit->Buddy()->Up()->click();
    EXPECT_EQ(breakEdit->text(), QStringLiteral("5.1"));

    Check(CCamTriggers::kDioId)->click();
    EXPECT_TRUE(Edit(CCamTriggers::kDioNumberId)->isEnabled());
    // Set without leaving the edit, so 9 stays in the box until the profile switch collects it.
    // The switch is what has to clamp it to 3.
    Edit(CCamTriggers::kDioNumberId)->setText(QStringLiteral("9"));
    SelectProfile(2);
    EXPECT_EQ(m_page->m_profiles[0].dioNumber, 3);
    // Profile 2 has its own DIO check, which is off, so the edit is greyed although profile 1 had
    // it open.
    EXPECT_FALSE(Edit(CCamTriggers::kDioNumberId)->isEnabled());
    EXPECT_EQ(Run(m_sheet->OkButton()), CCameraProps::kIdOk);
    EXPECT_EQ(StoredDword(ProfileKey(0), "maketime"), 25u);
    EXPECT_EQ(StoredDword(ProfileKey(0), "breaktime"), 51u);
    EXPECT_EQ(StoredDword(ProfileKey(0), "dio"), 1u);
    EXPECT_EQ(StoredDword(ProfileKey(0), "dio_number"), 3u);
}

TEST_F(CamTriggersGui, PasteTakesEverythingButTheDioInputAndMaskBitsOnlyWhenThereAreSome)
{
    // One bit for each cell of the 320 x 240 grid: 76800 cells divided by 8 are 9600 bytes. The
    // two patterns differ in every byte, so a mask from the wrong profile shows at once.
    const std::vector<uint8_t> bits2(9600, 0x0F);
    const std::vector<uint8_t> bits4(9600, 0xF0);
    // Most fields are moved off their defaults, so a field that Paste failed to take would be
    // seen. WriteMotionProfile counts from zero: index 1 is profile 2.
    MotionProfile two;
    two.contrast = 77;
    two.sense = 6500;
    two.makeTime = 12;
    two.noAlerts = 1;
    two.luminance = 1;
    two.groups = 1;
    two.selGroups = QStringLiteral(";yard;");
    two.dio = 1;
    two.dioNumber = 2;
    two.maskBits = bits2;
    WriteMotionProfile(kCamera, 1, two);
    // Both DIO values differ from those of profile 2, which makes it visible that Paste leaves
    // them alone.
    MotionProfile four;
    four.dio = 0;
    four.dioNumber = 1;
    four.maskBits = bits4;
    WriteMotionProfile(kCamera, 3, four);
    MotionProfile six; // no mask bits
    six.contrast = 5;
    WriteMotionProfile(kCamera, 5, six);
    Open();

    SelectProfile(2);
    Control<QPushButton>(CCamTriggers::kCopyId)->click();
    EXPECT_TRUE(Control<QPushButton>(CCamTriggers::kPasteId)->isEnabled());
    // Paste on the copied profile itself does nothing.
    Control<QSlider>(CCamTriggers::kContrastId)->setValue(50);
    Control<QPushButton>(CCamTriggers::kPasteId)->click();
    EXPECT_EQ(Control<QSlider>(CCamTriggers::kContrastId)->value(), 50);
    // Set back to 77, the contrast the paste into profile 4 is expected to bring.
    Control<QSlider>(CCamTriggers::kContrastId)->setValue(77);

    SelectProfile(4);
    Control<QPushButton>(CCamTriggers::kPasteId)->click();
    EXPECT_EQ(Control<QSlider>(CCamTriggers::kContrastId)->value(), 77);
    EXPECT_EQ(Control<QSlider>(CCamTriggers::kSenseId)->value(), 6500);
    // The make time of 12 tenths from profile 2.
    EXPECT_EQ(Edit(CCamTriggers::kMakeId)->text(), QStringLiteral("1.2"));
    EXPECT_TRUE(Check(CCamTriggers::kNoAlertsId)->isChecked());
    EXPECT_TRUE(Check(CCamTriggers::kGroupsId)->isChecked());
    // The DIO check and number are still those of profile 4, although profile 2 has the check on
    // and input 2.
    EXPECT_FALSE(Check(CCamTriggers::kDioId)->isChecked());
    EXPECT_EQ(Edit(CCamTriggers::kDioNumberId)->text(), QStringLiteral("1"));

    // A source without mask bits leaves the target's.
    SelectProfile(6);
    Control<QPushButton>(CCamTriggers::kCopyId)->click();
    SelectProfile(5);
    // Profile 5 has no stored key, so its mask is put straight into the page's memory after the
    // switch to it.
    MotionProfile& five = m_page->m_profiles[4];
    five.maskBits = bits4;
    Control<QPushButton>(CCamTriggers::kPasteId)->click();
    // The contrast of profile 6 proves that the paste did take place; without this the unchanged
    // mask checked at the end would mean nothing.
    EXPECT_EQ(Control<QSlider>(CCamTriggers::kContrastId)->value(), 5);

    EXPECT_EQ(Run(m_sheet->OkButton()), CCameraProps::kIdOk);
    const MotionProfile stored = ReadMotionProfile(kCamera, 3);
    EXPECT_EQ(stored.contrast, 77);
    EXPECT_EQ(stored.selGroups, QStringLiteral(";yard;"));
    EXPECT_EQ(stored.dio, 0);
    EXPECT_EQ(stored.dioNumber, 1);
    // Profile 4 ended with the mask of profile 2 in place of its own, because this source had
    // bits.
    EXPECT_EQ(stored.maskBits, bits2);
    EXPECT_EQ(ReadMotionProfile(kCamera, 4).maskBits, bits4);
}

TEST_F(CamTriggersGui, ChangesReachTheDetectorLiveAndCancelAsksForAReload)
{
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("enabled"), 1);
    Open();
    auto* slider = Control<QSlider>(CCamTriggers::kSenseId);
    // Each move must reach the detector at once, with no OK. Position 1000 gives 2^-1, which is
    // 0.5, and 2500 gives 2^-2.5, about 0.177.
    for (int position : {1000, 2500, 7321}) {
        slider->setValue(position);
        EXPECT_DOUBLE_EQ(Detector().Read().threshold, std::pow(2.0, -position / 1000.0));
    }
    Check(CCamTriggers::kShowMotionId)->click();
    EXPECT_TRUE(Detector().Read().showMotion);
    // Blob detection is on by default, so this click turns it off, while the click on the motion
    // display above turned that on.
    Check(CCamTriggers::kBlobsId)->click();
    EXPECT_FALSE(Detector().Read().blobs);
    EXPECT_FALSE(m_camera->m_bReloadMotion);
    EXPECT_EQ(Run(m_sheet->CancelButton()), CCameraProps::kIdCancel);
    // The detector already works with the changed values while the registry still holds the
    // earlier ones. The flag asks the camera to load the stored profile again, and the missing
    // second key shows that Cancel wrote no profiles.
    EXPECT_TRUE(m_camera->m_bReloadMotion);
    EXPECT_FALSE(KeyPresent(ProfileKey(1)));
}

TEST_F(CamTriggersGui, TheLevelBarFollowsTheCameraWhileEnabled)
{
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("enabled"), 1);
    // "Edit mask..." is open only while both detection and the mask are on, so both are stored
    // before the page loads.
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("mask"), 1);
    Open();
    auto* bar = Control<CTextProgressCtrl>(CCamTriggers::kLevelId);
    auto* triggered = Control<QLabel>(CCamTriggers::kTriggeredId);
    EXPECT_TRUE(m_page->LevelTimer().isActive());
    EXPECT_EQ(m_page->LevelTimer().interval(), 200);
    EXPECT_TRUE(Control<QPushButton>(CCamTriggers::kEditMaskId)->isEnabled());

    StoreShared(m_camera->Slot()->motionValue, 0.5);
    // The timer's handler is called directly so the test need not wait 200 ms for each reading.
    m_page->OnLevelTimer();
    // The bar runs from 0 to 1000, so a motion value of 0.5 stands at 500. The value 1.2 below
    // would be 1200 and is held to 1000, and it lights the label.
    EXPECT_EQ(bar->GetPos(), 500);
    EXPECT_FALSE(triggered->isEnabled());
    StoreShared(m_camera->Slot()->motionValue, 1.2);
    m_page->OnLevelTimer();
    EXPECT_EQ(bar->GetPos(), 1000);
    EXPECT_TRUE(triggered->isEnabled());
    // A fixed size puts the sampled pixel at 100, 8 in the centre of the bar, which is filled with
    // red at this level.
    bar->resize(200, 16);
    const QImage full = bar->grab().toImage();
    const QColor middle = full.pixelColor(100, 8);
    EXPECT_GT(middle.red(), 200);
    EXPECT_LT(middle.green(), 60);

    Check(CCamTriggers::kEnabledId)->click();
    // Switching detection off must empty the bar as well as stop the timer, or the last reading
    // would stay on show.
    EXPECT_EQ(bar->GetPos(), 0);
    EXPECT_FALSE(m_page->LevelTimer().isActive());
    EXPECT_FALSE(Control<QPushButton>(CCamTriggers::kEditMaskId)->isEnabled());
    EXPECT_FALSE(Control<QSlider>(CCamTriggers::kSenseId)->isEnabled());
}

TEST_F(CamTriggersGui, ACameraBeingAddedGetsNoLiveStepAndNoMaskEditor)
{
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("enabled"), 1);
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("mask"), 1);
    // The fixture's camera still exists but is not in the request. Its threshold is noted first to
    // prove that the page does not reach it by another way.
    const double before = Detector().Read().threshold;
    Open(false);
    Control<QSlider>(CCamTriggers::kSenseId)->setValue(9000);
    Check(CCamTriggers::kShowMotionId)->click();
    EXPECT_EQ(Detector().Read().threshold, before);
    EXPECT_FALSE(Detector().Read().showMotion);
    EXPECT_FALSE(Control<QPushButton>(CCamTriggers::kEditMaskId)->isEnabled());
    // Both handlers are called although the button is greyed, because each has to cope with there
    // being no camera by itself.
    m_page->OnEditMask();
    m_page->OnLevelTimer();
    EXPECT_EQ(Run(m_sheet->CancelButton()), CCameraProps::kIdCancel);
    EXPECT_FALSE(m_camera->m_bReloadMotion);
}

TEST_F(CamTriggersGui, EditMaskMovesToTheDetectorGridAndEmptiesTheOtherProfilesBits)
{
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("enabled"), 1);
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("mask"), 1);
    // Masks drawn for 640 x 120: the same cell count as the 320 x 240 grid.
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("maskw"), 640);
    // 640 x 120 and 320 x 240 both have 76800 cells and so 9600 bytes of mask. The byte count
    // cannot tell the grids apart; only the stored width and height can.
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("maskh"), 120);
    MotionProfile drawn;
    // A set bit means that the cell counts, so zeros mask the whole picture. They contrast with
    // the ones the editor must be given after the change of grid.
    drawn.maskBits.assign(9600, 0x00);
    drawn.mask = 1;
    WriteMotionProfile(kCamera, 0, drawn);
    WriteMotionProfile(kCamera, 2, drawn);
    Open();
    std::vector<uint8_t> seen;
    // Stands in for the mask dialog. It notes the bits on entry, before changing them, and returns
    // true as if OK had been pressed.
    m_page->SetMaskEditorRunner([&](CCameraWnd&, std::vector<uint8_t>& bits, QWidget*) {
        seen = bits;
        bits[0] = 0xFE; // masks the top-left cell
        return true;
    });
    Control<QPushButton>(CCamTriggers::kEditMaskId)->click();
    // The old bits belonged to another grid, so the editor starts with every cell counted and not
    // with the stored zeros.
    EXPECT_EQ(seen, std::vector<uint8_t>(9600, 0xFF));
    EXPECT_EQ(m_page->m_maskWidth, 320);
    EXPECT_EQ(m_page->m_maskHeight, 240);
    // All profiles share one stored grid size, so bits drawn for the earlier grid cannot stay in
    // profile 3 either.
    EXPECT_TRUE(m_page->m_profiles[2].maskBits.empty());
    // 0xFE clears the lowest bit of the first byte, which is cell 0, 0; the next bit is its right
    // neighbour and still counts. The detector has the new mask before OK.
    EXPECT_FALSE(Detector().PixelCounted(0, 0));
    EXPECT_TRUE(Detector().PixelCounted(1, 0));

    // The same grid again: the bits stay and reach the editor.
    Control<QPushButton>(CCamTriggers::kEditMaskId)->click();
    EXPECT_EQ(seen[0], 0xFE);
    EXPECT_EQ(Run(m_sheet->OkButton()), CCameraProps::kIdOk);
    EXPECT_EQ(StoredDword(ProfileKey(0), "maskw"), 320u);
    EXPECT_EQ(ReadMotionProfile(kCamera, 0).maskBits[0], 0xFE);
    EXPECT_TRUE(ReadMotionProfile(kCamera, 2).maskBits.empty());
}

TEST_F(CamTriggersGui, SelectIsEnabledOnlyWithAChooserAndTakesItsGroups)
{
    // Installed before Open, and taken away by the fixture's destructor. It adds to the groups it
    // is given, so the result shows that the current ones were passed in.
    CCamTriggers::SetSelectGroupsRunner([](QWidget*, const QString& groups) {
        return std::optional(groups + QStringLiteral("b;"));
    });
    Open();
    auto* select = Control<QPushButton>(CCamTriggers::kSelectId);
    // The chooser alone is not enough: the button also needs the groups check.
    EXPECT_FALSE(select->isEnabled());
    Check(CCamTriggers::kGroupsId)->click();
    EXPECT_TRUE(select->isEnabled());
    m_page->m_profiles[0].selGroups = QStringLiteral(";a;");
    select->click();
    EXPECT_EQ(m_page->m_profiles[0].selGroups, QStringLiteral(";a;b;"));
}

// The page on each profile as pictures in the build's test-output folder.
TEST_F(CamTriggersGui, ScreenshotsOfEveryProfile)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    ASSERT_TRUE(QDir().mkpath(folder));
    SetRegDword(kRegistryRoot, ProfileKey(0), QStringLiteral("enabled"), 1);
    Open();
    // At least 560 x 600, or larger when the sheet asks for more, so that the page is not cut off
    // in the picture.
    m_sheet->resize(m_sheet->sizeHint().expandedTo(QSize(560, 600)));
    m_sheet->show();
    ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kMotionPage));
    for (int profile = 1; profile <= kMotionProfileCount; ++profile) {
        SelectProfile(profile);
        // Layout and repaint left pending by the switch have to run before the grab.
        QApplication::processEvents();
        const QString path
            = QStringLiteral("%1/motion-page-profile-%2.png").arg(folder).arg(profile);
        EXPECT_TRUE(m_sheet->grab().save(path)) << path.toStdString();
    }
    m_sheet->hide();
}

TEST(ProfileCombo, EachItemIsFilledWithItsProfileColour)
{
    // In index order, so the first colour belongs to profile 1.
    const QRgb expected[] = {qRgb(0x30, 0xA0, 0x30), qRgb(0x30, 0x30, 0xE0), qRgb(0xE0, 0x30, 0x30),
        qRgb(0xE0, 0xE0, 0x10), qRgb(0xFF, 0x80, 0x00), qRgb(0x80, 0x00, 0x80),
        qRgb(0xA0, 0xA0, 0xA0)};
    for (int index = 0; index < kMotionProfileCount; ++index) {
        QImage item(40, 16, QImage::Format_RGB32);
        item.fill(Qt::black);
        {
            // The inner block ends the painter before the image is read.
            QPainter painter(&item);
            PaintProfileItem(painter, item.rect(), index);
        }
        // A pixel near the corner, clear of the number in the middle.
        EXPECT_EQ(item.pixel(1, 1), expected[index]) << index;
        // The number is drawn in white somewhere in the middle.
        bool white = false;
        // Testing for nearly white, above 0xF0 in each channel, lets smoothed glyph edges pass
        // without naming an exact pixel.
        for (int x = 10; x < 30; ++x)
            for (int y = 2; y < 14; ++y)
                white |= qRed(item.pixel(x, y)) > 0xF0 && qGreen(item.pixel(x, y)) > 0xF0
                    && qBlue(item.pixel(x, y)) > 0xF0;
        EXPECT_TRUE(white) << index;
    }
    QImage none(10, 10, QImage::Format_RGB32);
    none.fill(Qt::black);
    {
        QPainter painter(&none);
        // The valid indices end at 6, so 7 has to leave the black background untouched.
        PaintProfileItem(painter, none.rect(), 7);
    }
    EXPECT_EQ(none.pixel(5, 5), qRgb(0, 0, 0));

    CProfileCombo combo;
    combo.resize(80, 24);
    combo.setCurrentIndex(1);
    const QImage closed = combo.grab().toImage();
    // The closed combo shows the colour of its selected item too. The sample is taken a quarter of
    // the way across, away from the number in the middle and the arrow at the right.
    EXPECT_EQ(closed.pixel(closed.width() / 4, closed.height() / 2), expected[1]);
    EXPECT_EQ(MotionProfileFont().family(), QStringLiteral("Lucida Sans Console"));
}

} // namespace
} // namespace zk::test
