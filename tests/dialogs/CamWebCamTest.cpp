// The Post and Webcast pages on the real camera sheet in a data root of
// their own: the defaults of a camera without a WebCam key and what OK
// stores of them, the earlier single target, typed sizes, the clamps, the
// FTP server list, the enabling of both pages, the port proposal, the
// Windows Media format dialog (intercepted), the JPEG size estimate against
// the encoder of the web streams, and the client address list. Each page is
// saved as a PNG picture.
#include "dialogs/CCamWebCam.h"
#include "dialogs/CCamWebcast.h"

#include "app/RegistryHelpers.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/NumberEdits.h"
#include "platform/media/JpegEncoder.h"
#include "platform/registry/Registry.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFocusEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace zk::test {
namespace {

const QString kCamera = QStringLiteral("cam");
// Both pages store under this one key, so one set of readers serves the tests of either page.
const QString kWebCam = QStringLiteral("Cameras\\cam\\WebCam");

// The fallback is a value none of these tests store, so a missing entry cannot be taken for a
// stored zero. Several tests look for it to prove that nothing was written.
DWORD Stored(const char* name, DWORD fallback = 0xDEAD)
{
    return StoredDword(kWebCam, name, fallback);
}

QString StoredText(const char* name)
{
    return StoredString(kWebCam, name);
}

void AddFtpProfile(const QString& name)
{
    // A profile is a subkey bearing its name. Mind the argument order: SetRegString takes the text
    // before the value's name, while SetRegDword takes the name first.
    SetRegString(kRegistryRoot, QStringLiteral("server\\ftp\\") + name, QStringLiteral("127.0.0.1"),
        QStringLiteral("Server"));
}

// A 640 x 480 picture with detail enough for the JPEG size to depend on the
// quality.
QImage TestPicture()
{
    QImage image(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        // The mask keeps each channel within 0 to 255 by letting the ramps wrap: at x = 40, y = 0
        // red is 280 and becomes 24. The sharp jumps this makes are detail that costs the encoder
        // bytes.
        for (int x = 0; x < image.width(); ++x)
            row[x] = qRgb((x * 7 + y) & 0xFF, (y * 3) & 0xFF, ((x ^ y) * 5) & 0xFF);
    }
    QPainter painter(&image);
    // The white area with text adds hard edges to the smooth ramps.
    painter.fillRect(100, 100, 200, 120, Qt::white);
    painter.drawText(120, 160, QStringLiteral("ZorvKelm 12:34:56"));
    return image;
}

// Runs both pages on one sheet without a camera. Pictures, used ports, the folder picker and the
// dialogs come through the two service structs, so a test fills those, calls Open, shows a page,
// works its controls and reads the registry after Run.
class WebCamPagesGui : public ::testing::Test {
protected:
    ~WebCamPagesGui() override { m_sheet.reset(); }

    // A new, empty data root.
    void FreshRoot()
    {
        // The sheet goes before the data root its pages read and write.
        m_sheet.reset();
        m_root.reset();
        m_root.emplace();
    }
    void Open()
    {
        // The old sheet has to go before the request is assigned anew, because its pages look at
        // that same object.
        m_sheet.reset();
        m_request = CameraSheetRequest();
        m_request.keyName = m_request.newName = kCamera;
        m_request.shortName = QStringLiteral("cm");
        CCameraProps::Services services;
        // Messages are collected in a list. A real message box would block the test until someone
        // closed it.
        services.message = [this](const QString& text) { m_messages << text; };
        m_sheet = std::make_unique<CCameraProps>(m_request, CCameraProps::PageFactory(), services);
        m_post = static_cast<CCamWebCam*>(m_sheet->Page(CCameraProps::kPostPage));
        m_cast = static_cast<CCamWebcast*>(m_sheet->Page(CCameraProps::kWebcastPage));
        ASSERT_NE(m_post, nullptr);
        ASSERT_NE(m_cast, nullptr);
        // Set before CreateSheet, since the pages may need the services as soon as they load. A
        // test that changes a service therefore does so before it calls Open.
        m_post->SetServices(m_postServices);
        m_cast->SetServices(m_castServices);
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_post->IsCreated());
        ASSERT_TRUE(m_cast->IsCreated());
    }
    // The sheet creates both pages in Open, but the activation step of a page runs only when it is
    // shown.
    void ShowPost() { ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kPostPage)); }
    void ShowCast() { ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kWebcastPage)); }
    template <typename T> T* Control(QWidget* page, int id)
    {
        T* control = page->findChild<T*>(QString::number(id));
        EXPECT_NE(control, nullptr) << id;
        return control;
    }
    QLineEdit* PostEdit(int id) { return Control<QLineEdit>(m_post, id); }
    QCheckBox* PostCheck(int id) { return Control<QCheckBox>(m_post, id); }
    QLineEdit* CastEdit(int id) { return Control<QLineEdit>(m_cast, id); }
    QCheckBox* CastCheck(int id) { return Control<QCheckBox>(m_cast, id); }
    QComboBox* SizeBox() { return Control<QComboBox>(m_post, CCamWebCam::kSizeId); }
    QComboBox* ServerBox() { return Control<QComboBox>(m_post, CCamWebCam::kServerId); }
    QString Estimate() { return Control<QLabel>(m_cast, CCamWebcast::kEstimateId)->text(); }
    // Sends the event an edit gets when the user tabs away, without needing the real keyboard
    // focus. Typed text is taken over at that point.
    static void Leave(QWidget* control)
    {
        QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
        QApplication::sendEvent(control, &out);
    }
    static void Type(QLineEdit* edit, const QString& text)
    {
        // Deleting the selection first makes an empty text work as well.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
        Leave(edit);
    }
    // Returns what the box shows after it was left, which is the page's reading of the text and
    // not the text as typed.
    QString TypeSize(const QString& text)
    {
        Type(SizeBox()->lineEdit(), text);
        return SizeBox()->currentText();
    }
    // Goes through click so the page reacts as it does to the user. A disabled box ignores click
    // and keeps its state, so the order in which a test sets its boxes matters.
    void SetCheck(QCheckBox* box, bool on)
    {
        if (box->isChecked() != on)
            box->click();
    }
    int Run(bool ok)
    {
        // Queued before exec starts the modal loop. The flag is captured by value, and the button
        // is looked up only when the click runs.
        WhenModal([this, ok] {
            if (ok)
                m_sheet->OkButton()->click();
            else
                m_sheet->CancelButton()->click();
        });
        return m_sheet->exec();
    }
    void Shot(const QString& name)
    {
        const QString folder = BuildPath(QStringLiteral("test-output"));
        QDir().mkpath(folder);
        m_sheet->grab().save(folder + u'/' + name + QStringLiteral(".png"));
    }
    // The ids among `ids` whose controls are enabled.
    std::vector<int> Enabled(QWidget* page, std::initializer_list<int> ids)
    {
        // The result keeps the order of the ids passed in. Callers that build their expectation in
        // another order have to sort both sides.
        std::vector<int> on;
        for (int id : ids) {
            if (Control<QWidget>(page, id)->isEnabled())
                on.push_back(id);
        }
        return on;
    }

    // Built in place, so a data root exists before the first Open. As the first member it is
    // destroyed last.
    std::optional<TempDataRoot> m_root {std::in_place};
    CCamWebCam::Services m_postServices;
    CCamWebcast::Services m_castServices;
    QStringList m_messages;
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamWebCam* m_post = nullptr;
    CCamWebcast* m_cast = nullptr;
};

// ---------------------------------------------------------------------------
// Post

TEST_F(WebCamPagesGui, PostDefaultsAreShownAndOkWithThePageNeverOpenedStoresThem)
{
    Open();
    const QString www = QDir(m_root->path()).filePath(QStringLiteral("www"));
    // The Post page was created but never shown, and OK still has to store its values.
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    // The names are compared exactly as stored, "ringisze" included, since stored settings are
    // found under that spelling.
    const struct {
        const char* name;
        DWORD value;
    } dwords[] = {{"enable", 0}, {"rename", 1}, {"poststart", 0}, {"postquality", 50},
        {"usetimer", 1}, {"postwidth", 0}, {"postheight", 0}, {"ring", 0}, {"ringisze", 10},
        {"timed", 1}, {"rate", 10}, {"qsnap", 0}, {"motion", 0}, {"motiontime", 10},
        {"target_ftp", 0}, {"target_file", 0}};
    for (const auto& d : dwords)
        EXPECT_EQ(Stored(d.name), d.value) << d.name;
    EXPECT_EQ(StoredText("filename"), QStringLiteral("&CAM"));
    EXPECT_EQ(StoredText("folder"), www);
    EXPECT_EQ(StoredText("ftpfolder"), QString());
    EXPECT_EQ(StoredText("ftpserver"), QString());
    // The earlier single target is not among the values that OK writes.
    EXPECT_EQ(Stored("target"), 0xDEADu);

    // Shown as stored.
    Open();
    ShowPost();
    EXPECT_FALSE(PostCheck(CCamWebCam::kEnableId)->isChecked());
    EXPECT_EQ(PostEdit(CCamWebCam::kQualityId)->text(), QStringLiteral("50"));
    // A stored size of 0 by 0 is shown as this entry.
    EXPECT_EQ(SizeBox()->currentText(), QStringLiteral("(default)"));
    EXPECT_EQ(SizeBox()->count(), 6);
    // Each entry packs its size into one number, the width in the upper 16 bits and the height in
    // the lower: 640 x 480 is 41943520.
    EXPECT_EQ(SizeBox()->itemData(3).toUInt(), 640u << 16 | 480u);
    EXPECT_EQ(PostEdit(CCamWebCam::kFileNameId)->text(), QStringLiteral("&CAM"));
    EXPECT_FALSE(PostCheck(CCamWebCam::kRingId)->isChecked());
    EXPECT_EQ(PostEdit(CCamWebCam::kRingSizeId)->text(), QStringLiteral("10"));
    EXPECT_TRUE(PostCheck(CCamWebCam::kRenameId)->isChecked());
    EXPECT_TRUE(PostCheck(CCamWebCam::kTimedId)->isChecked());
    EXPECT_EQ(PostEdit(CCamWebCam::kRateId)->text(), QStringLiteral("10"));
    EXPECT_FALSE(PostCheck(CCamWebCam::kMotionId)->isChecked());
    EXPECT_EQ(PostEdit(CCamWebCam::kMotionTimeId)->text(), QStringLiteral("10"));
    EXPECT_TRUE(PostCheck(CCamWebCam::kUseTimerId)->isChecked());
    EXPECT_EQ(PostEdit(CCamWebCam::kFolderId)->text(), www);
    // The folder changes through the picker and not by typing.
    EXPECT_TRUE(PostEdit(CCamWebCam::kFolderId)->isReadOnly());
    EXPECT_FALSE(PostCheck(CCamWebCam::kTargetFileId)->isChecked());
    EXPECT_FALSE(PostCheck(CCamWebCam::kTargetFtpId)->isChecked());
    Shot(QStringLiteral("post-page-defaults"));
}

TEST_F(WebCamPagesGui, TheEarlierSingleTargetIsTakenOverAndClearedEvenOnCancel)
{
    const struct {
        DWORD stored;
        bool folder;
        bool ftp;
    } cases[] = {{1, false, true}, {0, true, false}};
    for (const auto& c : cases) {
        // Written before each Open. The pass before ended with Cancel and left only the cleared
        // value behind, so the two rows do not disturb each other.
        SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("target"), c.stored);
        Open();
        // Already cleared by opening the page, before any button is pressed, so the takeover
        // cannot happen a second time.
        EXPECT_EQ(Stored("target"), 0xFFFFFFFFu) << c.stored;
        ShowPost();
        EXPECT_EQ(PostCheck(CCamWebCam::kTargetFileId)->isChecked(), c.folder) << c.stored;
        EXPECT_EQ(PostCheck(CCamWebCam::kTargetFtpId)->isChecked(), c.ftp) << c.stored;
        ASSERT_EQ(Run(false), CCameraProps::kIdCancel);
        EXPECT_EQ(Stored("target"), 0xFFFFFFFFu) << c.stored;
        // The two new flags wait for OK; Cancel leaves them out of the registry.
        EXPECT_EQ(Stored("target_ftp"), 0xDEADu) << c.stored;
    }
}

TEST_F(WebCamPagesGui, TypedSizesAreShownAndStored)
{
    Open();
    ShowPost();
    // The size box is greyed until posting is on, and a greyed box takes no typing.
    PostCheck(CCamWebCam::kEnableId)->click();
    // The rows share one box and must keep their order. 802 comes down to 800, text without two
    // numbers gives the default, and 9000 is refused, so the 640 x 480 of the row before stays.
    const struct {
        const char* typed;
        const char* shown;
    } cases[] = {{"800x600", "800 x 600"}, {"802x600", "800 x 600"}, {"x", "(default)"},
        {"640 X 480", "640 x 480"}, {"9000x600", "640 x 480"}, {"abc", "(default)"},
        {"720x480", "720 x 480"}};
    for (const auto& c : cases)
        EXPECT_EQ(TypeSize(QString::fromLatin1(c.typed)), QString::fromLatin1(c.shown)) << c.typed;
    // A list entry sets its size.
    SizeBox()->setCurrentIndex(2);
    // Choosing by code does not emit activated, the signal Qt sends for a user's choice, so it is
    // sent by hand.
    emit SizeBox()->activated(2);
    EXPECT_EQ(m_post->m_size, (webcampage::PostSize {352, 240}));
    EXPECT_EQ(TypeSize(QStringLiteral("800x600")), QStringLiteral("800 x 600"));
    // Text still in the box when OK is pressed counts as typed.
    SizeBox()->lineEdit()->setText(QStringLiteral("1024x768"));
    // The text was set without leaving the box, so OK itself has to read it.
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    EXPECT_EQ(Stored("postwidth"), 1024u);
    EXPECT_EQ(Stored("postheight"), 768u);

    // Shown again as stored; activation runs the typed-size step.
    Open();
    ShowPost();
    EXPECT_EQ(SizeBox()->currentText(), QStringLiteral("1024 x 768"));
}

TEST_F(WebCamPagesGui, PostOkHoldsTheNumbersToTheirRanges)
{
    // The rate runs from 1 to 3600, the quality from 0 to 100 and the ring from 1 to 999. The last
    // row sits on the upper limits, which are allowed.
    const struct {
        const char* rate;
        const char* quality;
        const char* ring;
        DWORD storedRate;
        DWORD storedQuality;
        DWORD storedRing;
    } cases[] = {{"0", "150", "0", 1, 100, 1}, {"5000", "0", "1000", 3600, 0, 999},
        {"3600", "100", "999", 3600, 100, 999}};
    for (const auto& c : cases) {
        Open();
        ShowPost();
        // The checks are set and not just clicked, because the second pass opens with the state
        // the first one stored and a click would turn them off.
        SetCheck(PostCheck(CCamWebCam::kEnableId), true);
        SetCheck(PostCheck(CCamWebCam::kRingId), true);
        Type(PostEdit(CCamWebCam::kRateId), QString::fromLatin1(c.rate));
        Type(PostEdit(CCamWebCam::kQualityId), QString::fromLatin1(c.quality));
        Type(PostEdit(CCamWebCam::kRingSizeId), QString::fromLatin1(c.ring));
        ASSERT_EQ(Run(true), CCameraProps::kIdOk);
        EXPECT_EQ(Stored("rate"), c.storedRate) << c.rate;
        EXPECT_EQ(Stored("postquality"), c.storedQuality) << c.quality;
        EXPECT_EQ(Stored("ringisze"), c.storedRing) << c.ring;
    }
    // Nothing is written for an empty key name.
    FreshRoot();
    Open();
    // The pages see this same request, so clearing the name after Open takes effect. Both OnOK
    // calls then have to return without storing, which the missing values show.
    m_request.keyName.clear();
    m_post->OnOK();
    m_cast->OnOK();
    EXPECT_EQ(Stored("rate"), 0xDEADu);
    EXPECT_EQ(Stored("cxns"), 0xDEADu);
}

TEST_F(WebCamPagesGui, TheServerListShowsSixteenProfilesAndIsFilledAgainAfterTheOptions)
{
    for (int i = 0; i < 20; ++i)
        AddFtpProfile(QStringLiteral("FTP %1").arg(i, 2, 10, QLatin1Char('0')));
    // Written in lower case on purpose: the name must find "FTP 03" regardless of case, and OK
    // then stores it as the list spells it.
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("ftp 03"), QStringLiteral("ftpserver"));
    Open();
    ShowPost();
    // Twenty profiles exist, from "FTP 00" to "FTP 19", and the list ends with the sixteenth.
    EXPECT_EQ(ServerBox()->count(), 16);
    EXPECT_EQ(ServerBox()->itemText(15), QStringLiteral("FTP 15"));
    EXPECT_EQ(ServerBox()->currentText(), QStringLiteral("FTP 03"));
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    EXPECT_EQ(StoredText("ftpserver"), QStringLiteral("FTP 03"));

    // A name that is no profile selects the first; the options page adds one.
    FreshRoot();
    AddFtpProfile(QStringLiteral("web"));
    SetRegString(kRegistryRoot, kWebCam, QStringLiteral("gone"), QStringLiteral("ftpserver"));
    std::vector<int> pages;
    // Plays the user adding a profile in the options and notes which page was asked for.
    m_postServices.showOptions = [&pages](int page) {
        pages.push_back(page);
        AddFtpProfile(QStringLiteral("archive"));
    };
    Open();
    ShowPost();
    EXPECT_EQ(ServerBox()->count(), 1);
    EXPECT_EQ(ServerBox()->currentText(), QStringLiteral("web"));
    // The servers button opens only with both posting and the FTP target on.
    PostCheck(CCamWebCam::kEnableId)->click();
    PostCheck(CCamWebCam::kTargetFtpId)->click();
    Control<QPushButton>(m_post, CCamWebCam::kServersId)->click();
    EXPECT_EQ(pages, std::vector<int> {9});
    // The list was filled again when the options returned. The new name stands before "web", so an
    // index from before the refill may mean another server.
    ASSERT_EQ(ServerBox()->count(), 2);
    EXPECT_EQ(ServerBox()->itemText(0), QStringLiteral("archive"));
    ServerBox()->setCurrentIndex(0);
    Type(PostEdit(CCamWebCam::kFtpFolderId), QStringLiteral("cams/front"));
    Shot(QStringLiteral("post-page-ftp"));
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    EXPECT_EQ(StoredText("ftpserver"), QStringLiteral("archive"));
    EXPECT_EQ(StoredText("ftpfolder"), QStringLiteral("cams/front"));
    EXPECT_EQ(Stored("target_ftp"), 1u);
}

TEST_F(WebCamPagesGui, TheFolderPickerSetsTheFolder)
{
    QString title;
    // Takes the place of the folder dialog and hands back a folder as long as the page passed a
    // title, so the title check below covers the call as well.
    m_postServices.pickFolder = [&title](QWidget*, const QString& t) -> std::optional<QString> {
        title = t;
        return title.isEmpty() ? std::nullopt : std::optional<QString>(QStringLiteral("/srv/www"));
    };
    Open();
    ShowPost();
    // Posting at start is enough to open the targets, with regular posting still off.
    PostCheck(CCamWebCam::kPostStartId)->click();
    PostCheck(CCamWebCam::kTargetFileId)->click();
    Control<QPushButton>(m_post, CCamWebCam::kBrowseId)->click();
    EXPECT_EQ(title, QStringLiteral("Post images to folder"));
    EXPECT_EQ(PostEdit(CCamWebCam::kFolderId)->text(), QStringLiteral("/srv/www"));
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    EXPECT_EQ(StoredText("folder"), QStringLiteral("/srv/www"));
    EXPECT_EQ(Stored("poststart"), 1u);
    EXPECT_EQ(Stored("target_file"), 1u);
}

TEST_F(WebCamPagesGui, PostEnablingFollowsPostingPostStartAndEachTarget)
{
    Open();
    ShowPost();
    using W = CCamWebCam;
    using E = std::vector<int>;
    // What the enable check opens by itself. The targets are left out because posting at start
    // opens them too.
    const E posting {W::kSizeId, W::kQualityId, W::kQualitySpinId, W::kFileNameId, W::kUseTimerId,
        W::kSnapshotId, W::kTimedId, W::kMotionId, W::kRingId};
    for (bool enable : {false, true}) {
        for (bool postStart : {false, true}) {
            // No target, the folder, then FTP; together with the two checks this makes twelve
            // states.
            for (int target = 0; target < 3; ++target) {
                // Enable and post start come first, since they open the target checks. While both
                // are off the target clicks are ignored, which does no harm: the expectation then
                // has no target controls at all.
                SetCheck(PostCheck(W::kEnableId), enable);
                SetCheck(PostCheck(W::kPostStartId), postStart);
                SetCheck(PostCheck(W::kTargetFileId), target == 1);
                SetCheck(PostCheck(W::kTargetFtpId), target == 2);
                // Checks clicked while disabled still hold their state.
                m_post->OnPosting();
                E expected;
                if (enable) {
                    // The timed check is on by default and is not touched in these loops, so its
                    // rate controls follow posting.
                    expected = posting;
                    expected.insert(expected.end(), {W::kRateId, W::kRateSpinId}); // timed
                }
                if (enable || postStart) {
                    expected.insert(expected.end(), {W::kTargetFileId, W::kTargetFtpId});
                    if (target == 1)
                        expected.insert(expected.end(), {W::kFolderId, W::kBrowseId});
                    if (target == 2)
                        expected.insert(
                            expected.end(), {W::kServerId, W::kServersId, W::kFtpFolderId});
                }
                E actual = Enabled(m_post,
                    {W::kSizeId, W::kQualityId, W::kQualitySpinId, W::kFileNameId, W::kUseTimerId,
                        W::kSnapshotId, W::kTimedId, W::kMotionId, W::kRingId, W::kRateId,
                        W::kRateSpinId, W::kRingSizeId, W::kRingSizeSpinId, W::kRenameId,
                        W::kMotionTimeId, W::kMotionTimeSpinId, W::kTargetFileId, W::kTargetFtpId,
                        W::kFolderId, W::kBrowseId, W::kServerId, W::kServersId, W::kFtpFolderId});
                // The expectation is put together by condition and the other list by page order,
                // so both are sorted before they are compared.
                std::sort(expected.begin(), expected.end());
                std::sort(actual.begin(), actual.end());
                EXPECT_EQ(actual, expected) << enable << postStart << target;
            }
        }
    }
    // Ring and motion open their own edits.
    PostCheck(W::kRingId)->click();
    // The loops ended with posting on, so the ring and motion checks accept these clicks.
    PostCheck(W::kMotionId)->click();
    EXPECT_EQ(Enabled(m_post,
                  {W::kRingSizeId, W::kRingSizeSpinId, W::kRenameId, W::kMotionTimeId,
                      W::kMotionTimeSpinId}),
        (E {W::kRingSizeId, W::kRingSizeSpinId, W::kRenameId, W::kMotionTimeId,
            W::kMotionTimeSpinId}));
    PostCheck(W::kTimedId)->click();
    EXPECT_EQ(Enabled(m_post, {W::kRateId, W::kRateSpinId}), E {});
    Shot(QStringLiteral("post-page-enabled"));
}

// ---------------------------------------------------------------------------
// Webcast

TEST_F(WebCamPagesGui, WebcastDefaultsAreStoredAndTheProposedPortSkipsUsedOnes)
{
    // The proposal takes the first port not in use: 8880 and 8881 are taken, and the zero of a
    // camera without a port does not count, which leaves 8882.
    m_castServices.cameraPorts = [] { return std::vector<int> {8880, 0, 8881}; };
    Open();
    ShowCast();
    EXPECT_TRUE(CastCheck(CCamWebcast::kJpegEnableId)->isChecked());
    EXPECT_FALSE(CastCheck(CCamWebcast::kWmEnableId)->isChecked());
    EXPECT_EQ(CastEdit(CCamWebcast::kPortId)->text(), QStringLiteral("8882"));
    EXPECT_EQ(Control<QComboBox>(m_cast, CCamWebcast::kAvSelectId)->currentIndex(), 1);
    EXPECT_TRUE(Control<QRadioButton>(m_cast, CCamWebcast::kPullId)->isChecked());
    EXPECT_EQ(CastEdit(CCamWebcast::kPushPasswordId)->echoMode(), QLineEdit::Password);
    // No camera: no picture and no estimate.
    EXPECT_EQ(Estimate(), QString());
    Shot(QStringLiteral("webcast-page-defaults"));
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    const struct {
        const char* name;
        // Codecs and the audio format are stored as minus one while none is chosen, and that reads
        // back as 0xFFFFFFFF. Zero would already be a choice. The video bit rate of 196608 is 192
        // times 1024.
        DWORD value;
    } dwords[] = {{"wmstream", 0}, {"jpegstream", 1}, {"castquality", 85}, {"scalefactor", 100},
        {"cxns", 3}, {"wmportnumber", 8882}, {"avselect", 1}, {"iplimit", 0}, {"push", 0},
        {"wm_xres", 0}, {"wm_yres", 0}, {"wm_acodec", 0xFFFFFFFF}, {"wm_vcodec", 0xFFFFFFFF},
        {"wm_aformat", 0xFFFFFFFF}, {"wm_vquality", 70}, {"wm_vbitrate", 196608},
        {"wm_keyframes", 8}, {"wm_vbuffer", 3000}, {"wm_abuffer", 3000}, {"wm_aoffset", 0}};
    for (const auto& d : dwords)
        EXPECT_EQ(Stored(d.name), d.value) << d.name;
    for (const char* name : {"iplimitlist", "pushid", "pushpw", "pushserver"})
        EXPECT_EQ(StoredText(name), QString()) << name;

    // A stored port is kept.
    m_castServices.cameraPorts = [] { return std::vector<int> {8882}; };
    Open();
    // Kept although the list now names 8882 as used; the search for a free port is only for a
    // camera that has none stored.
    EXPECT_EQ(m_cast->m_port, 8882);
}

TEST_F(WebCamPagesGui, WebcastOkHoldsTheNumbersToTheirRanges)
{
    Open();
    ShowCast();
    // Scale 5 rises to 10 and quality 150 falls to 100; further down 0 clients become 1 and port
    // 99999 becomes 65535.
    Type(CastEdit(CCamWebcast::kScaleId), QStringLiteral("5"));
    Type(CastEdit(CCamWebcast::kQualityId), QStringLiteral("150"));
    // Set directly, because a user's click with no codec chosen would ask for one through the
    // format dialog. With the codec filled in, OnEnabling opens the edits that are typed into
    // next.
    CastCheck(CCamWebcast::kWmEnableId)->setChecked(true);
    m_cast->m_wm.videoCodec = 0;
    m_cast->OnEnabling();
    Type(CastEdit(CCamWebcast::kClientsId), QStringLiteral("0"));
    Type(CastEdit(CCamWebcast::kPortId), QStringLiteral("99999"));
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    EXPECT_EQ(Stored("scalefactor"), 10u);
    EXPECT_EQ(Stored("castquality"), 100u);
    EXPECT_EQ(Stored("cxns"), 1u);
    EXPECT_EQ(Stored("wmportnumber"), 65535u);
    EXPECT_EQ(Stored("wmstream"), 1u);
    // Codec 0 counts as chosen, so the stream stays on.
    EXPECT_EQ(Stored("wm_vcodec"), 0u);
}

TEST_F(WebCamPagesGui, WindowsMediaWithoutAVideoCodecAsksForOneAndTheProfileIsACopy)
{
    int runs = 0;
    // The service is handed to the page once in Open and calls whatever answer holds at that
    // moment, so a test can change the reply between clicks without opening the sheet again.
    std::function<bool(WmFormatValues&)> answer;
    m_castServices.editFormat = [&](QWidget*, WmFormatValues& values) {
        ++runs;
        return answer(values);
    };
    Open();
    ShowCast();
    QCheckBox* wm = CastCheck(CCamWebcast::kWmEnableId);
    EXPECT_TRUE(wm->isEnabled());

    // Cancelled: the tick is cleared again.
    answer = [](WmFormatValues& values) {
        // Changed and then cancelled: the page must have lent out a copy, or this 1 would show up
        // in its own values.
        values.videoBitRate = 1;
        return false;
    };
    wm->click();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(wm->isChecked());
    EXPECT_EQ(m_cast->m_wm.videoBitRate, 196608);
    // "Profile..." follows the stream check, which the cancelled dialog turned off again.
    EXPECT_FALSE(Control<QPushButton>(m_cast, CCamWebcast::kProfileId)->isEnabled());

    // OK without a codec also clears it; OK with one keeps it.
    answer = [](WmFormatValues&) { return true; };
    wm->click();
    EXPECT_FALSE(wm->isChecked());
    // Both codecs and a size are set here so OK can be seen to carry them into the registry.
    answer = [](WmFormatValues& values) {
        values.videoCodec = 1;
        values.audioCodec = 0;
        values.width = 320;
        values.height = 240;
        return true;
    };
    wm->click();
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(wm->isChecked());
    EXPECT_EQ(m_cast->m_wm.videoCodec, 1);

    // "Profile..." cancelled leaves all eleven values.
    const WmFormatValues before = m_cast->m_wm;
    answer = [](WmFormatValues& values) {
        // Every value is overwritten before the cancel, so a single field let through would be
        // caught.
        values = WmFormatValues {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
        return false;
    };
    Control<QPushButton>(m_cast, CCamWebcast::kProfileId)->click();
    EXPECT_EQ(runs, 4);
    // Comparing the bytes covers the whole struct without naming its fields.
    EXPECT_EQ(std::memcmp(&before, &m_cast->m_wm, sizeof before), 0);
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    EXPECT_EQ(Stored("wm_vcodec"), 1u);
    EXPECT_EQ(Stored("wm_acodec"), 0u);
    EXPECT_EQ(Stored("wm_xres"), 320u);
    EXPECT_EQ(Stored("wm_yres"), 240u);
    EXPECT_EQ(Stored("wmstream"), 1u);
}

TEST_F(WebCamPagesGui, WebcastEnablingFollowsTheChecksAndRadios)
{
    // A codec is already stored, so switching Windows Media on in the loops does not bring up the
    // format dialog.
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("wm_vcodec"), 0);
    Open();
    ShowCast();
    using W = CCamWebcast;
    using E = std::vector<int>;
    // Asks for the state anew at each call, always over the same list of controls.
    const auto enabled = [this] {
        return Enabled(m_cast,
            {W::kQualityId, W::kQualitySpinId, W::kScaleId, W::kScaleSpinId, W::kPullId, W::kPushId,
                W::kAvSelectId, W::kProfileId, W::kIpLimitId, W::kPortId, W::kPortSpinId,
                W::kClientsId, W::kClientsSpinId, W::kPushServerId, W::kPushUserId,
                W::kPushPasswordId, W::kIpListId});
    };
    const E jpeg {W::kQualityId, W::kQualitySpinId, W::kScaleId, W::kScaleSpinId};
    const E wmOptions {W::kPullId, W::kPushId, W::kAvSelectId, W::kProfileId, W::kIpLimitId};
    const E pull {W::kPortId, W::kPortSpinId, W::kClientsId, W::kClientsSpinId};
    const E push {W::kPushServerId, W::kPushUserId, W::kPushPasswordId};
    for (bool onJpeg : {false, true}) {
        for (bool onWm : {false, true}) {
            for (bool onPush : {false, true}) {
                for (bool onLimit : {false, true}) {
                    SetCheck(CastCheck(W::kJpegEnableId), onJpeg);
                    // The limit check ignores clicks while Windows Media is off. The loop order
                    // copes with that: the limit is then not part of the expectation, and once the
                    // stream is on the passes set it again.
                    SetCheck(CastCheck(W::kIpLimitId), onLimit);
                    // Radio buttons can be set by code even while greyed, and setting one clears
                    // the other.
                    Control<QRadioButton>(m_cast, onPush ? W::kPushId : W::kPullId)
                        ->setChecked(true);
                    SetCheck(CastCheck(W::kWmEnableId), onWm);
                    // Called by hand because changes made with setChecked are not user clicks, so
                    // the page is brought up to date before the controls are read.
                    m_cast->OnEnabling();
                    E expected;
                    if (onJpeg)
                        expected.insert(expected.end(), jpeg.begin(), jpeg.end());
                    if (onWm) {
                        expected.insert(expected.end(), wmOptions.begin(), wmOptions.end());
                        // Pull needs a port and a client limit, push a server with its login; only
                        // the set of the chosen radio is open.
                        const E& own = onPush ? push : pull;
                        expected.insert(expected.end(), own.begin(), own.end());
                        if (onLimit)
                            expected.push_back(W::kIpListId);
                    }
                    E actual = enabled();
                    std::sort(expected.begin(), expected.end());
                    std::sort(actual.begin(), actual.end());
                    EXPECT_EQ(actual, expected) << onJpeg << onWm << onPush << onLimit;
                }
            }
        }
    }
    // The last pass had everything on with push chosen, and that is the state in the picture.
    Shot(QStringLiteral("webcast-page-push"));
}

TEST_F(WebCamPagesGui, TheSizeEstimateIsTheWebStreamsJpegOfTheScaledPicture)
{
    const QImage picture = TestPicture();
    m_castServices.currentImage = [&picture] { return picture; };
    Open();
    ShowCast();
    ASSERT_NE(m_cast->Estimate(), nullptr);
    // Half of 640 x 480, so the picture to be encoded is 320 x 240.
    Type(CastEdit(CCamWebcast::kScaleId), QStringLiteral("50"));
    Type(CastEdit(CCamWebcast::kQualityId), QStringLiteral("85"));

    // What the web streams' encoder makes of the picture at half size.
    std::vector<uint8_t> rows(size_t(640) * 480 * 4);
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    // The encoder gets its rows from the bottom up: picture row 0 goes to buffer row 479, each row
    // being 640 times 4, or 2560, bytes. Without the turn the picture would be upside down and the
    // bytes would not match the page's.
    for (int y = 0; y < 480; ++y)
        std::memcpy(rows.data() + size_t(479 - y) * 640 * 4, rgb.constScanLine(y), 640 * 4);
    zk::JpegEncoder encoder;
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(encoder.Encode(rows.data(), 640, 480, 320, 240, 85, jpeg));
    // One decimal, padded to five characters: 12800 bytes would read "[ 12.5 KB]".
    EXPECT_EQ(Estimate(), QString::asprintf("[%5.1f KB]", double(jpeg.size()) / 1024.0));
    // Equal byte for byte, so the estimate is the true size of such a picture and not an
    // approximation.
    EXPECT_EQ(m_cast->Estimate()->Jpeg(), jpeg);
    const QImage decoded = QImage::fromData(
        QByteArray(reinterpret_cast<const char*>(jpeg.data()), qsizetype(jpeg.size())), "JPG");
    EXPECT_EQ(decoded.size(), QSize(320, 240));
    Shot(QStringLiteral("webcast-page-estimate"));

    // A quality keystroke encodes again without scaling again.
    const int scalings = m_cast->Estimate()->Scalings();
    const QString at85 = Estimate();
    // The edit is not left here, so the new estimate has to come from the key stroke itself.
    QTest::keyClick(CastEdit(CCamWebcast::kQualityId), Qt::Key_Backspace); // "8"
    // The scaled picture is kept, and a change of quality only runs the encoder again.
    EXPECT_EQ(m_cast->Estimate()->Scalings(), scalings);
    EXPECT_NE(Estimate(), at85);
    EXPECT_FALSE(Estimate().isEmpty());
    // Out of range figures show nothing.
    Type(CastEdit(CCamWebcast::kScaleId), QStringLiteral("5"));
    // The scale starts at 10. While typing, a figure outside the range is not clamped but gives no
    // estimate.
    EXPECT_EQ(Estimate(), QString());
    Type(CastEdit(CCamWebcast::kScaleId), QStringLiteral("100"));
    EXPECT_FALSE(Estimate().isEmpty());

    // A camera that is not running gives no picture.
    m_castServices.currentImage = [] { return QImage(); };
    Open();
    ShowCast();
    EXPECT_EQ(Estimate(), QString());
}

TEST_F(WebCamPagesGui, TheAddressListMustParseWhileTheLimitIsOn)
{
    // Stored before Open so the list is open at once: it needs the Windows Media stream and the
    // limit on, and the codec keeps the format dialog away.
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("wm_vcodec"), 0);
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("wmstream"), 1);
    SetRegDword(kRegistryRoot, kWebCam, QStringLiteral("iplimit"), 1);
    Open();
    ShowCast();
    QLineEdit* list = CastEdit(CCamWebcast::kIpListId);
    ASSERT_TRUE(list->isEnabled());

    // Only the first entry is wrong, and the message has to name that entry, not the whole list.
    Type(list, QStringLiteral("10.0.x.1;-10.0.0.7"));
    bool stayed = false;
    WhenModal([&] {
        // The refused OK leaves the sheet open, so the same callback notes this and then cancels;
        // otherwise exec would never return.
        m_sheet->OkButton()->click();
        stayed = m_sheet->isVisible();
        m_sheet->CancelButton()->click();
    });
    EXPECT_EQ(m_sheet->exec(), CCameraProps::kIdCancel);
    EXPECT_TRUE(stayed);
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_TRUE(m_messages[0].contains(QStringLiteral("\"10.0.x.1\"")))
        << m_messages[0].toStdString();
    EXPECT_EQ(Stored("iplimitlist", 0), 0u);
    // Nor can the tab be left.
    Open();
    ShowCast();
    // Three parts do not make an address.
    Type(CastEdit(CCamWebcast::kIpListId), QStringLiteral("192.168.1"));
    // A change of tab runs the same check as OK, so the switch fails and a second message arrives.
    EXPECT_FALSE(m_sheet->SetActivePage(CCameraProps::kGeneralPage));
    EXPECT_EQ(m_messages.size(), 2);

    Open();
    ShowCast();
    // A star may stand for a part of the address, and a leading minus is accepted before an entry.
    Type(CastEdit(CCamWebcast::kIpListId), QStringLiteral("192.168.1.*;-192.168.1.7"));
    // The password edit is open only with push chosen.
    Control<QRadioButton>(m_cast, CCamWebcast::kPushId)->click();
    Type(CastEdit(CCamWebcast::kPushPasswordId), QStringLiteral("s3cret pw"));
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    EXPECT_EQ(StoredText("iplimitlist"), QStringLiteral("192.168.1.*;-192.168.1.7"));
    EXPECT_EQ(StoredText("pushpw"), QStringLiteral("s3cret pw"));
    EXPECT_EQ(Stored("push"), 1u);
    // Still the two messages from before, so the valid list raised none.
    EXPECT_EQ(m_messages.size(), 2);

    // With the limit off any text is written.
    Open();
    ShowCast();
    // Typed while the limit is still on, as the edit is greyed without it. Leaving the edit does
    // not check the text; OK and a change of tab do.
    Type(CastEdit(CCamWebcast::kIpListId), QStringLiteral("not an address"));
    CastCheck(CCamWebcast::kIpLimitId)->click();
    EXPECT_FALSE(CastEdit(CCamWebcast::kIpListId)->isEnabled());
    ASSERT_EQ(Run(true), CCameraProps::kIdOk);
    // The greyed text is stored as it stands, so it is there again when the limit is turned back
    // on.
    EXPECT_EQ(StoredText("iplimitlist"), QStringLiteral("not an address"));
    EXPECT_EQ(Stored("iplimit"), 0u);
    EXPECT_EQ(m_messages.size(), 2);
}

} // namespace
} // namespace zk::test
