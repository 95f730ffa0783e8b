// The Alerts page on the real camera sheet in a data root of its own, its
// "Configure..." buttons with fake dialogs from the factory and with the
// page's own sound and run dialogs, and both dialogs alone: defaults, the
// store read back after OK, the time edits through the widget, the pickers,
// Help and message boxes through their hooks, and the run test with a spy
// program that records its arguments and folder. The page and both dialogs
// are saved as PNG pictures.
#include "dialogs/CCamAlerts.h"

#include "app/ShippedSounds.h"
#include "dialogs/CAlertRunDlg.h"
#include "dialogs/CAlertSoundDlg.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/NumberEdits.h"
#include "tests/camera/CameraFixture.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/SpyProgram.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <map>

namespace zk::test::cam_alerts_cases {
namespace {

// Runs the alerts page inside a real camera sheet and its dialogs both through the page and alone,
// comparing what the controls show with what the registry holds. Two stores of state have to be
// kept apart: a dialog writes its own values on its OK, while the page's boxes, delay and output
// wait for the sheet's OK. Modal windows block, so the action that closes one is queued before it
// opens. One fixture builds the sheet, a second supplies recording hooks, and a third adds a
// program to run.
const QString kCamera = QStringLiteral("cam");
const QString kAlerts = QStringLiteral("Cameras\\cam\\Alerts");

// The fallback 0xDEAD tells a value that was never written from a stored 0.
DWORD Stored(const char* name, DWORD fallback = 0xDEAD)
{
    return StoredDword(kAlerts, name, fallback);
}

QString StoredText(const char* name)
{
    return StoredString(kAlerts, name);
}

void Store(const char* name, DWORD value)
{
    SetRegDword(kRegistryRoot, kAlerts, QString::fromLatin1(name), value);
}

using Values = std::map<std::string, DWORD>;

// Collects what the page writes on the sheet's OK. A missing value shows up as 0xDEAD, so a
// comparison with zeros also proves that each one was written.
Values StoredPageValues()
{
    Values values;
    for (const char* name :
        {"sound", "phone", "run", "sms", "email", "im", "delay", "dio", "dio_number"})
        values[name] = Stored(name);
    return values;
}

// Controls carry their numeric id as object name. A wrong id or type is reported with the id, but
// the test goes on with a null pointer.
template <typename T> T* Child(QWidget* parent, int id)
{
    T* control = parent->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// Sends the focus-out event directly, because an edit takes over its text when it is left and real
// focus changes depend on the window system.
void Leave(QWidget* control)
{
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(control, &out);
}

// Goes through key events so that the edit sees typing, as from a user, and not a text set by
// code. An empty text leaves the field cleared, and the edit is left at the end so that the value
// is taken.
void Type(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
    Leave(edit);
}

// The pictures go to the build tree for people to look at; a failed save does not fail the test.
void Shot(QWidget* widget, const QString& name)
{
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    widget->grab().save(folder + u'/' + name + QStringLiteral(".png"));
}

// A dialog standing in for the factory's: it writes a value of its own on
// OK, as the real ones do, and ends as the test says.
class FakeAlertDialog : public QDialog {
public:
    FakeAlertDialog(const AlertDialogRequest& request, bool accept)
        : QDialog(request.parent)
        , m_accept(accept)
        , m_key(request.keyPath)
    {
    }
    // Returns at once without an event loop, so a click on a "Configure..." button is finished
    // when click() returns.
    int exec() override
    {
        if (!m_accept)
            return QDialog::Rejected;
        // The text comes before the value's name here, the other way round from SetRegDword.
        SetRegString(kRegistryRoot, m_key, QStringLiteral("configured"), QStringLiteral("fake"));
        return QDialog::Accepted;
    }

private:
    bool m_accept;
    QString m_key;
};

class CamAlertsGui : public CameraFixture {
protected:
    // The page's factory points back into this fixture. Resetting the sheet here ends it while the
    // request list, the services and the camera of the base class still exist; by member order
    // alone the list and the services would go first.
    ~CamAlertsGui() override { m_sheet.reset(); }

    // The camera is made once and the sheet anew on each call, so a second Open() in a test shows
    // what the first sheet stored. Without editing, the sheet gets no camera but keeps the same
    // key name, as when a camera is being added.
    void Open(bool editing = true, const QString& shortName = QStringLiteral("Cam1"))
    {
        if (!m_camera)
            m_camera = MakeCamera(kCamera, QStringLiteral("Cam1"));
        m_request = CameraSheetRequest();
        m_request.camera = editing ? m_camera : nullptr;
        m_request.keyName = m_request.newName = kCamera;
        m_request.shortName = shortName;
        m_sheet = std::make_unique<CCameraProps>(m_request);
        m_page = static_cast<CCamAlerts*>(m_sheet->Page(CCameraProps::kAlertsPage));
        ASSERT_NE(m_page, nullptr);
        // Factory and services are set before CreateSheet(), because creating the page decides
        // which buttons are enabled.
        if (m_withFactory)
            m_page->SetDialogFactory([this](const AlertDialogRequest& request) {
                // Each request is recorded, even for sound and run, where the null result makes
                // the page open its own dialog. The accept flag is read at the click, so a test
                // can change it between two clicks.
                m_requests.push_back(request);
                std::unique_ptr<QDialog> dialog;
                if (request.type != AlertType::Sound && request.type != AlertType::Run)
                    dialog = std::make_unique<FakeAlertDialog>(request, m_fakeAccepts);
                return dialog;
            });
        else if (!m_programFactory)
            m_page->SetDialogFactory({});
        m_page->SetDialogServices(m_services);
        m_sheet->CreateSheet();
        ASSERT_TRUE(m_page->IsCreated());
    }
    void Show() { ASSERT_TRUE(m_sheet->SetActivePage(CCameraProps::kAlertsPage)); }
    template <typename T> T* Control(int id) { return Child<T>(m_page, id); }
    QCheckBox* Check(int id) { return Control<QCheckBox>(id); }
    QLineEdit* Edit(int id) { return Control<QLineEdit>(id); }
    // The click is queued first, since exec() does not return until the sheet closes.
    int RunOk()
    {
        WhenModal([this] { m_sheet->OkButton()->click(); });
        return m_sheet->exec();
    }
    int RunCancel()
    {
        WhenModal([this] { m_sheet->CancelButton()->click(); });
        return m_sheet->exec();
    }

    CCameraWnd* m_camera = nullptr;
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
    CCamAlerts* m_page = nullptr;
    // With both flags false the page is left with no factory at all.
    bool m_withFactory = true;
    bool m_programFactory = false; // without a factory of the test's: the page's own
    bool m_fakeAccepts = true;
    std::vector<AlertDialogRequest> m_requests;
    AlertDialogServices m_services;
};

TEST_F(CamAlertsGui, ANewCameraShowsEverythingOffAndTheOutputNumberFollowsItsBox)
{
    Open();
    Show();
    for (int id : {CCamAlerts::kSoundId, CCamAlerts::kPhoneId, CCamAlerts::kRunId,
             CCamAlerts::kSmsId, CCamAlerts::kEmailId, CCamAlerts::kImId, CCamAlerts::kDioId})
        EXPECT_FALSE(Check(id)->isChecked()) << id;
    EXPECT_EQ(Edit(CCamAlerts::kDelayId)->text(), QStringLiteral("0"));
    EXPECT_EQ(Edit(CCamAlerts::kDioNumberId)->text(), QStringLiteral("0"));
    EXPECT_FALSE(Edit(CCamAlerts::kDioNumberId)->isEnabled());
    EXPECT_FALSE(Control<QWidget>(CCamAlerts::kDioNumberSpinId)->isEnabled());
    Shot(m_sheet.get(), QStringLiteral("CamAlerts"));

    Check(CCamAlerts::kDioId)->click();
    EXPECT_TRUE(Edit(CCamAlerts::kDioNumberId)->isEnabled());
    EXPECT_TRUE(Control<QWidget>(CCamAlerts::kDioNumberSpinId)->isEnabled());
    // The spins write their edits' numbers within their ranges.
    auto* dioSpin = Control<CSpinButton>(CCamAlerts::kDioNumberSpinId);
    // Five clicks from 0 stop at 3, the top of the output's range.
    for (int i = 0; i < 5; ++i)
        dioSpin->Up()->click();
    EXPECT_EQ(Edit(CCamAlerts::kDioNumberId)->text(), QStringLiteral("3"));
    // The delay is already at its lower end, so the arrow leaves it at 0.
    Control<CSpinButton>(CCamAlerts::kDelaySpinId)->Down()->click();
    EXPECT_EQ(Edit(CCamAlerts::kDelayId)->text(), QStringLiteral("0"));
}

TEST_F(CamAlertsGui, OkStoresTheBoxesTheClampedDelayAndTheOutputAsTyped)
{
    Open();
    Show();
    Check(CCamAlerts::kSoundId)->click();
    Check(CCamAlerts::kEmailId)->click();
    Check(CCamAlerts::kDioId)->click();
    // The two edits differ on purpose: the delay is clamped to 999, while the output keeps a typed
    // 7 although its arrows stop at 3.
    Type(Edit(CCamAlerts::kDelayId), QStringLiteral("5000"));
    Type(Edit(CCamAlerts::kDioNumberId), QStringLiteral("7"));
    EXPECT_EQ(RunOk(), kSheetIdOk);
    // The whole map is compared, so the boxes left alone must be stored as 0 and not skipped.
    EXPECT_EQ(StoredPageValues(),
        (Values {{"sound", 1}, {"phone", 0}, {"run", 0}, {"sms", 0}, {"email", 1}, {"im", 0},
            {"delay", 999}, {"dio", 1}, {"dio_number", 7}}));

    // Stored values come back, a negative delay is stored as 0.
    Open();
    Show();
    EXPECT_TRUE(Check(CCamAlerts::kSoundId)->isChecked());
    EXPECT_EQ(Edit(CCamAlerts::kDelayId)->text(), QStringLiteral("999"));
    EXPECT_TRUE(Edit(CCamAlerts::kDioNumberId)->isEnabled());
    Type(Edit(CCamAlerts::kDelayId), QStringLiteral("-5"));
    EXPECT_EQ(RunOk(), kSheetIdOk);
    EXPECT_EQ(Stored("delay"), 0u);
}

TEST_F(CamAlertsGui, ADelayThatIsNoNumberKeepsThePageAndRefusesOk)
{
    Open();
    Show();
    Type(Edit(CCamAlerts::kDelayId), QStringLiteral("ten"));
    // Refusing to be left is how the page holds the sheet open, and the same check stops OK below.
    EXPECT_FALSE(m_page->OnKillActive());
    WhenModal([this] {
        m_sheet->OkButton()->click();
        // Still open: the page refused.
        QTimer::singleShot(0, qApp, [this] {
            EXPECT_TRUE(m_sheet->isVisible());
            Type(Edit(CCamAlerts::kDelayId), QStringLiteral("12"));
            m_sheet->OkButton()->click();
        });
    });
    EXPECT_EQ(m_sheet->exec(), kSheetIdOk);
    EXPECT_EQ(Stored("delay"), 12u);
}

TEST_F(CamAlertsGui, SheetOkWithThePageNeverShownWritesTheNineZeros)
{
    Open();
    // The page's OK handling has to work from its loaded values, as none of its controls was ever
    // shown.
    EXPECT_EQ(RunOk(), kSheetIdOk);
    EXPECT_EQ(StoredPageValues(),
        (Values {{"sound", 0}, {"phone", 0}, {"run", 0}, {"sms", 0}, {"email", 0}, {"im", 0},
            {"delay", 0}, {"dio", 0}, {"dio_number", 0}}));
}

TEST_F(CamAlertsGui, ConfigureTicksTheBoxOnOkOnlyAndTheDialogsValuesSurviveASheetCancel)
{
    Open();
    Show();
    Control<QPushButton>(CCamAlerts::kSmsConfigureId)->click();
    EXPECT_TRUE(Check(CCamAlerts::kSmsId)->isChecked());

    // Cancel leaves each box as it was, on or off.
    m_fakeAccepts = false;
    // The box was ticked by the accepted dialog above, so this shows that a cancelled one does not
    // clear it.
    Control<QPushButton>(CCamAlerts::kSmsConfigureId)->click();
    EXPECT_TRUE(Check(CCamAlerts::kSmsId)->isChecked());
    Control<QPushButton>(CCamAlerts::kImConfigureId)->click();
    EXPECT_FALSE(Check(CCamAlerts::kImId)->isChecked());

    // The e-mail dialog's own write stays; the page's box does not.
    m_fakeAccepts = true;
    Control<QPushButton>(CCamAlerts::kEmailConfigureId)->click();
    EXPECT_TRUE(Check(CCamAlerts::kEmailId)->isChecked());
    EXPECT_EQ(RunCancel(), kSheetIdCancel);
    // The dialog wrote straight to the registry, and cancelling the sheet does not undo that. The
    // box's value was still pending, so it is missing altogether.
    EXPECT_EQ(StoredText("fake"), QStringLiteral("configured"));
    EXPECT_EQ(Stored("email"), 0xDEADu);
}

TEST_F(CamAlertsGui, TheRunAndEmailDialogsGetTheCameraAndNoneWhileAdding)
{
    // The second pass opens a new sheet for the same key with no camera, and the recorded requests
    // start from empty again.
    for (const bool editing : {true, false}) {
        SCOPED_TRACE(editing ? "editing" : "adding");
        m_requests.clear();
        Open(editing);
        Show();
        const QString key = kAlerts;
        // A marker that is only compared, never followed. It tells a dialog that reported no
        // camera from a callback that did not run.
        CCameraWnd* seen = reinterpret_cast<CCameraWnd*>(1);
        WhenModal([&] {
            auto* dialog = dynamic_cast<CAlertRunDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            seen = dialog->Camera();
            EXPECT_EQ(dialog->KeyPath(), key);
            dialog->reject();
        });
        Control<QPushButton>(CCamAlerts::kRunConfigureId)->click();
        EXPECT_EQ(seen, editing ? m_camera : nullptr);
        EXPECT_FALSE(Check(CCamAlerts::kRunId)->isChecked());
        Control<QPushButton>(CCamAlerts::kEmailConfigureId)->click();
        Control<QPushButton>(CCamAlerts::kPhoneConfigureId)->click();
        // The requests are in click order: run, e-mail, phone. The run request was recorded
        // although the page's own dialog opened.
        ASSERT_EQ(m_requests.size(), 3u);
        EXPECT_EQ(m_requests[0].type, AlertType::Run);
        EXPECT_EQ(m_requests[1].type, AlertType::Email);
        EXPECT_EQ(m_requests[1].camera, editing ? m_camera : nullptr);
        EXPECT_EQ(m_requests[1].keyPath, key);
        // The phone request carries no camera even while one is being edited.
        EXPECT_EQ(m_requests[2].camera, nullptr);
    }
}

TEST_F(CamAlertsGui, ThePagesOwnFactoryOpensTheFourDialogsAndTheirOkTicksTheBoxes)
{
    // The e-mail dialog needs a server to choose from, and this one entry becomes its choice,
    // checked at the end.
    SetRegString(kRegistryRoot, QStringLiteral("server\\email\\Office"), QStringLiteral("127.0.0.1"),
        QStringLiteral("server"));
    m_withFactory = false;
    m_programFactory = true;
    QStringList messages;
    m_services.message = [&](const QString& text) { messages.append(text); };
    Open();
    Show();
    // The expected title shows that the button opened its own dialog and not a neighbour's.
    struct Case {
        int configure;
        int check;
        const char* title;
    } cases[] = {
        {CCamAlerts::kPhoneConfigureId, CCamAlerts::kPhoneId, "Configure Phone Alert"},
        {CCamAlerts::kSmsConfigureId, CCamAlerts::kSmsId, "Configure SMS Alert"},
        {CCamAlerts::kEmailConfigureId, CCamAlerts::kEmailId, "Configure Email Alert"},
        {CCamAlerts::kImConfigureId, CCamAlerts::kImId, "Configure IM Alert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto* configure = Control<QPushButton>(c.configure);
        ASSERT_TRUE(configure->isEnabled());
        EXPECT_FALSE(Check(c.check)->isChecked());
        QString title;
        // The title is copied before the click, because the dialog is closed by the time
        // configure->click() returns.
        WhenModal([&] {
            QWidget* dialog = QApplication::activeModalWidget();
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle();
            dialog->findChild<QPushButton*>(QStringLiteral("1"))->click();
        });
        configure->click();
        EXPECT_EQ(title, QString::fromLatin1(c.title));
        EXPECT_TRUE(Check(c.check)->isChecked());
    }
    // No messenger account: the IM dialog said so.
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("No instant-message account is set up.")))
        << messages[0].toStdString();
    // Nothing was typed in the dialogs, so these are their preset values, stored by OK alone.
    EXPECT_EQ(StoredText("email_server"), QStringLiteral("Office"));
    EXPECT_EQ(StoredText("sms_to"), QStringLiteral("8005551212"));
    EXPECT_EQ(Stored("phone_device"), 0u);
}

TEST_F(CamAlertsGui, WithoutAFactoryTheFourOtherButtonsStayDisabled)
{
    m_withFactory = false;
    Open();
    for (int id : {CCamAlerts::kPhoneConfigureId, CCamAlerts::kSmsConfigureId,
             CCamAlerts::kEmailConfigureId, CCamAlerts::kImConfigureId})
        EXPECT_FALSE(Control<QPushButton>(id)->isEnabled()) << id;
    // Sound and run need no factory, since the page opens those two dialogs itself.
    for (int id : {CCamAlerts::kSoundConfigureId, CCamAlerts::kRunConfigureId})
        EXPECT_TRUE(Control<QPushButton>(id)->isEnabled()) << id;
}

TEST_F(CamAlertsGui, TheSoundDialogThroughThePageTicksSoundAndWritesAtOnce)
{
    Open();
    Show();
    WhenModal([] {
        auto* dialog = dynamic_cast<CAlertSoundDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // The loop box starts ticked, so one click switches it off and 0 is what OK stores.
        Child<QCheckBox>(dialog, CAlertSoundDlg::kLoopId)->click();
        Child<QPushButton>(dialog, 1)->click();
    });
    Control<QPushButton>(CCamAlerts::kSoundConfigureId)->click();
    EXPECT_TRUE(Check(CCamAlerts::kSoundId)->isChecked());
    EXPECT_EQ(Stored("sound_loop"), 0u);
    // The box is ticked on the page but not yet stored; the sheet's OK does that below.
    EXPECT_EQ(Stored("sound"), 0xDEADu);
    EXPECT_EQ(RunOk(), kSheetIdOk);
    EXPECT_EQ(Stored("sound"), 1u);
}

// The dialogs alone, on the key of a camera that exists.
class AlertDialogsGui : public CameraFixture {
protected:
    // The hooks replace the file picker, the help viewer and the message box, any of which would
    // otherwise wait for a user. The picker returns whatever the test put in m_pickResult, by
    // default no choice.
    AlertDialogsGui()
    {
        m_services.pickFile = [this](QWidget*, const QString& title, const QString& folder,
                                  const QString& filter, const QString& suffix) {
            m_picks.push_back({title, folder, filter, suffix});
            return m_pickResult;
        };
        m_services.help = [this](const QString& topic) { m_help.push_back(topic); };
        m_services.message = [this](const QString& text) { m_messages.push_back(text); };
    }

    // The settings a picker was opened with; the defaulted comparison lets a whole list be checked
    // at once.
    struct Pick {
        QString title, folder, filter, suffix;
        bool operator==(const Pick&) const = default;
    };
    AlertDialogServices m_services;
    std::vector<Pick> m_picks;
    std::optional<QString> m_pickResult;
    std::vector<QString> m_help;
    std::vector<QString> m_messages;
};

TEST_F(AlertDialogsGui, SoundDefaultsRoundTripAndEnabling)
{
    // With nothing stored, the dialog presets the alarm sound in the data root's Sounds folder.
    const QString alarm = m_root.file(QStringLiteral("Sounds/alarm.wav"));
    {
        CAlertSoundDlg dialog(kAlerts, nullptr, m_services);
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertSoundDlg::kPathId)->text(), alarm);
        EXPECT_TRUE(Child<QCheckBox>(&dialog, CAlertSoundDlg::kLoopId)->isChecked());
        EXPECT_TRUE(Child<QCheckBox>(&dialog, CAlertDialogBase::kBreakId)->isChecked());
        EXPECT_EQ(
            Child<QLineEdit>(&dialog, CAlertSoundDlg::kLoopTimeId)->text(), QStringLiteral("2.0"));
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertDialogBase::kBreakTimeId)->text(),
            QStringLiteral("1.0"));
        Shot(&dialog, QStringLiteral("AlertSoundDlg"));

        // The boxes enable their editors.
        for (const auto& [box, edit, spin] :
            {std::tuple {
                 CAlertSoundDlg::kLoopId, CAlertSoundDlg::kLoopTimeId, CAlertSoundDlg::kLoopSpinId},
                std::tuple {CAlertDialogBase::kBreakId, CAlertDialogBase::kBreakTimeId,
                    CAlertDialogBase::kBreakSpinId}}) {
            // Both boxes start ticked, so the first click disables the edit and its arrows and the
            // second brings them back.
            Child<QCheckBox>(&dialog, box)->click();
            EXPECT_FALSE(Child<QWidget>(&dialog, edit)->isEnabled()) << box;
            EXPECT_FALSE(Child<QWidget>(&dialog, spin)->isEnabled()) << box;
            Child<QCheckBox>(&dialog, box)->click();
            EXPECT_TRUE(Child<QWidget>(&dialog, edit)->isEnabled()) << box;
            EXPECT_TRUE(Child<QWidget>(&dialog, spin)->isEnabled()) << box;
        }

        // Browsing: the picker's settings, and its choice shown.
        m_pickResult = QStringLiteral("/x/bell.wav");
        Child<QPushButton>(&dialog, CAlertSoundDlg::kBrowseId)->click();
        EXPECT_EQ(m_picks,
            (std::vector<Pick> {
                {QStringLiteral("Select sound file..."), m_root.file(QStringLiteral("Sounds")),
                    QStringLiteral("Wave sound files (*.wav)"), QStringLiteral("wav")}}));
        // Times are kept in whole tenths and cut, not rounded: 2.57 becomes 25 tenths, shown as
        // 2.5.
        Type(Child<QLineEdit>(&dialog, CAlertSoundDlg::kLoopTimeId), QStringLiteral("2.57"));
        EXPECT_EQ(
            Child<QLineEdit>(&dialog, CAlertSoundDlg::kLoopTimeId)->text(), QStringLiteral("2.5"));
        Child<QCheckBox>(&dialog, CAlertSoundDlg::kLoopId)->click();
        Child<QPushButton>(&dialog, CAlertDialogBase::kHelpId)->click();
        EXPECT_EQ(m_help, std::vector<QString> {QStringLiteral("::/alerts.htm#sound")});
        Child<QPushButton>(&dialog, 1)->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    EXPECT_EQ(StoredText("sound_path"), QStringLiteral("/x/bell.wav"));
    // Loop time is stored as 25 although its box was switched off before OK, so switching the loop
    // on again finds the old time.
    EXPECT_EQ((Values {{"loop", Stored("sound_loop")}, {"looptime", Stored("sound_looptime")},
                  {"break", Stored("sound_break")}, {"breaktime", Stored("sound_breaktime")}}),
        (Values {{"loop", 0}, {"looptime", 25}, {"break", 1}, {"breaktime", 10}}));

    // Cancel writes nothing.
    {
        CAlertSoundDlg dialog(kAlerts, nullptr, m_services);
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertSoundDlg::kPathId)->text(),
            QStringLiteral("/x/bell.wav"));
        EXPECT_FALSE(Child<QCheckBox>(&dialog, CAlertSoundDlg::kLoopId)->isChecked());
        EXPECT_FALSE(Child<QWidget>(&dialog, CAlertSoundDlg::kLoopTimeId)->isEnabled());
        Type(Child<QLineEdit>(&dialog, CAlertSoundDlg::kLoopTimeId), QStringLiteral("9"));
        Child<QPushButton>(&dialog, 2)->click();
    }
    // The time from the accepted dialog is still there after Cancel.
    EXPECT_EQ(Stored("sound_looptime"), 25u);
}

TEST_F(AlertDialogsGui, TimeEditsClampTypedLoadedAndArrowValues)
{
    // Both stored values lie beyond their limits, 100 tenths for the break and 200 for the loop,
    // so they are clamped on loading.
    Store("sound_breaktime", 150);
    Store("sound_looptime", 5000);
    CAlertSoundDlg dialog(kAlerts, nullptr, m_services);
    auto* loop = Child<CTenthsEdit>(&dialog, CAlertSoundDlg::kLoopTimeId);
    auto* pause = Child<CTenthsEdit>(&dialog, CAlertDialogBase::kBreakTimeId);
    EXPECT_EQ(pause->text(), QStringLiteral("10.0"));
    EXPECT_EQ(loop->text(), QStringLiteral("20.0"));

    const struct {
        const char* typed;
        int value;
        const char* shown;
    } loopCases[] = {
        {"2.57", 25, "2.5"},
        {"-3", 0, "0.0"},
        {"999", 200, "20.0"},
        {"abc", 0, "0.0"},
    };
    // Text that is no number counts as 0 here, unlike the page's delay, which refuses it.
    for (const auto& c : loopCases) {
        Type(loop, QString::fromUtf8(c.typed));
        EXPECT_EQ(loop->Value(), c.value) << c.typed;
        EXPECT_EQ(loop->text(), QString::fromUtf8(c.shown)) << c.typed;
    }
    // Nothing typed keeps the value.
    Type(loop, QStringLiteral("1.2"));
    Type(loop, QString());
    // An empty edit goes back to the last value, 12 tenths, and not to 0.
    EXPECT_EQ(loop->Value(), 12);

    // The arrows reach 20.0 minutes on a break time; typing stops at 10.0.
    auto* spin = Child<CSpinButton>(&dialog, CAlertDialogBase::kBreakSpinId);
    // From the loaded 10.0.
    for (int i = 0; i < 99; ++i)
        spin->Up()->click();
    // One click is one tenth: 100 + 99 = 199. The next click reaches 200, and the one after it
    // changes nothing.
    EXPECT_EQ(pause->Value(), 199);
    spin->Up()->click();
    EXPECT_EQ(pause->text(), QStringLiteral("20.0"));
    spin->Up()->click();
    EXPECT_EQ(pause->Value(), 200);
    Type(pause, QStringLiteral("0"));
    spin->Down()->click();
    EXPECT_EQ(pause->Value(), 0);
    Type(pause, QStringLiteral("15"));
    // Typing 15 means 150 tenths and is held at 100, half of what the arrows allow.
    EXPECT_EQ(pause->Value(), 100);

    Child<QPushButton>(&dialog, 1)->click();
    EXPECT_EQ(Stored("sound_breaktime"), 100u);
    EXPECT_EQ(Stored("sound_looptime"), 12u);

    // A whole-number edit (attempts, durations) shows "%d" and takes whole
    // units.
    CTenthsEdit whole(CTenthsEdit::TimeRange {1, 10, 1, 10, true}, nullptr);
    whole.Load(70);
    // The loaded 70 is above the range and comes out as its top, 10.
    whole.ParseText();
    EXPECT_EQ(whole.text(), QStringLiteral("10"));
    Type(&whole, QStringLiteral("3.9"));
    // The fraction is cut as with tenths, so 3.9 gives 3.
    EXPECT_EQ(whole.Value(), 3);
    EXPECT_EQ(whole.text(), QStringLiteral("3"));
}

TEST_F(AlertDialogsGui, SoundTestOfAMissingFileShowsError2)
{
    SetRegString(kRegistryRoot, kAlerts, m_root.file(QStringLiteral("none.wav")),
        QStringLiteral("sound_path"));
    int plays = 0;
    // Counts instead of playing. It has to be set before the dialog is built, which receives the
    // services in its constructor.
    m_services.playSound = [&](const QString&) {
        ++plays;
        return S_OK;
    };
    CAlertSoundDlg dialog(kAlerts, nullptr, m_services);
    Child<QPushButton>(&dialog, CAlertSoundDlg::kTestId)->click();
    EXPECT_EQ(m_messages, std::vector<QString> {QStringLiteral("Alert sound error: 2")});
    // The missing file is noticed before the player is called, and the message carries 2, the
    // system's number for a file not found.
    EXPECT_EQ(plays, 0);
    // 0x80070005 wraps a Win32 error, whose number is in the low 16 bits: 5. E_FAIL wraps none, so
    // it is reported as 2.
    EXPECT_EQ(SoundErrorNumber(HRESULT(0x80070005u)), 5);
    EXPECT_EQ(SoundErrorNumber(E_FAIL), 2);
}

// The run test with a spy that records its folder and arguments.
class RunDialogGui : public AlertDialogsGui {
protected:
    // Puts the spy program in a folder of its own and stores it as the program to run. If it
    // cannot be written, the test body is skipped.
    void SetUp() override
    {
        m_bin = m_root.file(QStringLiteral("scripts"));
        QDir().mkpath(m_bin);
        m_out = m_root.file(QStringLiteral("spy.out"));
        ASSERT_TRUE(zk::test::WriteSpyProgram(m_bin + QStringLiteral("/spy.sh")));
        SetRegString(
            kRegistryRoot, kAlerts, m_bin + QStringLiteral("/spy.sh"), QStringLiteral("run_path"));
    }
    // The Test button's run: "folder|arg|arg...".
    std::string Test(CCameraWnd* camera, const QString& params, const QString& addingName = {})
    {
        // An old record would end the wait below at once and be read as this run's.
        QFile::remove(m_out);
        CAlertRunDlg dialog(kAlerts, nullptr, camera, m_services, addingName);
        Type(Child<QLineEdit>(&dialog, CAlertRunDlg::kParamsId), params);
        Child<QPushButton>(&dialog, CAlertRunDlg::kTestId)->click();
        // The program is a separate process, so its record appears some time after the click.
        if (!WaitUntil([this] { return QFile::exists(m_out); }, 5000))
            return "<no run>";
        return zk::test::ReadSpyRecord(m_out);
    }

    QString m_bin;
    QString m_out;
};

TEST_F(RunDialogGui, TestRunsWhatTheAlertRunsWithoutAShell)
{
    // Tells the spy where to write; it has to be set before the first run, as a started program
    // inherits the environment.
    const ScopedEnv out("ZK_SPY_OUT", m_out);
    CCameraWnd* camera = MakeCamera(kCamera, QStringLiteral("Cam1"));
    const std::string bin = m_bin.toStdString();
    const QString touched = m_root.file(QStringLiteral("touched"));
    // The program runs in its own folder. &CAM becomes the camera's name, the quotes keep "a b"
    // one argument and are dropped, and &TYPE reaches the program unchanged.
    EXPECT_EQ(Test(camera, QStringLiteral("x &CAM 'a b' &TYPE")), bin + "|x|Cam1|a b|&TYPE");
    // A shell would end the command at the semicolon and then run touch. Here the text just splits
    // into three arguments, and the file checked below is not created.
    EXPECT_EQ(Test(camera, QStringLiteral("x; touch ") + touched),
        bin + "|x;|touch|" + touched.toStdString());
    EXPECT_FALSE(QFile::exists(touched));
    // While adding: the sheet's short name, else "&CAM" as typed.
    EXPECT_EQ(Test(nullptr, QStringLiteral("&CAM"), QStringLiteral("New1")), bin + "|New1");
    EXPECT_EQ(Test(nullptr, QStringLiteral("&CAM")), bin + "|&CAM");
}

TEST_F(RunDialogGui, DefaultsPickerHelpAndWhatOkStores)
{
    // SetUp() stored the spy's path; it is removed here so that the dialog starts without one.
    SetRegString(kRegistryRoot, kAlerts, std::nullopt, QStringLiteral("run_path"));
    {
        CAlertRunDlg dialog(kAlerts, nullptr, nullptr, m_services);
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertRunDlg::kPathId)->text(), QString());
        // The path can only be changed through the picker.
        EXPECT_TRUE(Child<QLineEdit>(&dialog, CAlertRunDlg::kPathId)->isReadOnly());
        auto* list = Child<QComboBox>(&dialog, CAlertRunDlg::kWindowId);
        EXPECT_EQ(list->currentText(), QStringLiteral("Normal"));
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertDialogBase::kBreakTimeId)->text(),
            QStringLiteral("1.0"));
        Shot(&dialog, QStringLiteral("AlertRunDlg"));
        m_pickResult = QStringLiteral("/opt/tool");
        Child<QPushButton>(&dialog, CAlertRunDlg::kBrowseId)->click();
        EXPECT_EQ(m_picks,
            (std::vector<Pick> {{QStringLiteral("Select file to execute..."), QString(),
                QStringLiteral("All files (*)"), QString()}}));
        Child<QPushButton>(&dialog, CAlertDialogBase::kHelpId)->click();
        EXPECT_EQ(m_help, std::vector<QString> {QStringLiteral("::/alerts.htm#run")});
        Type(Child<QLineEdit>(&dialog, CAlertRunDlg::kParamsId), QStringLiteral("-v &CAM"));
        // A number far too big for an integer must still end at the limit: 10.0 minutes, stored as
        // 100.
        Type(Child<QLineEdit>(&dialog, CAlertDialogBase::kBreakTimeId), QStringLiteral("1e30"));
        // The box is cleared after typing, and OK stores the time even though its edit is now
        // disabled.
        Child<QCheckBox>(&dialog, CAlertDialogBase::kBreakId)->click();
        EXPECT_FALSE(Child<QWidget>(&dialog, CAlertDialogBase::kBreakTimeId)->isEnabled());
        Child<QPushButton>(&dialog, 1)->click();
    }
    EXPECT_EQ(StoredText("run_path"), QStringLiteral("/opt/tool"));
    EXPECT_EQ(StoredText("run_params"), QStringLiteral("-v &CAM"));
    EXPECT_EQ(Stored("run_break"), 0u);
    EXPECT_EQ(Stored("run_breaktime"), 100u);

    // Each window choice is stored as its list position.
    for (int position = 0; position < 4; ++position) {
        CAlertRunDlg dialog(kAlerts, nullptr, nullptr, m_services);
        Child<QComboBox>(&dialog, CAlertRunDlg::kWindowId)->setCurrentIndex(position);
        Child<QPushButton>(&dialog, 1)->click();
        EXPECT_EQ(Stored("run_window"), DWORD(position));
    }
    // Cancel writes nothing.
    CAlertRunDlg dialog(kAlerts, nullptr, nullptr, m_services);
    Type(Child<QLineEdit>(&dialog, CAlertRunDlg::kParamsId), QStringLiteral("changed"));
    Child<QPushButton>(&dialog, 2)->click();
    EXPECT_EQ(StoredText("run_params"), QStringLiteral("-v &CAM"));
}

} // namespace
} // namespace zk::test::cam_alerts_cases

namespace zk::test::cam_alerts_cases {
namespace {

// The shipped alarm lands in the program folder once; a file the user put
// in its place stays.
TEST(ShippedSounds, CopiedWhenMissingAndAUsersFileKept)
{
    TempDataRoot root;
    const QString alarm = root.file(QStringLiteral("Sounds/alarm.wav"));
    // The result is the number of files copied.
    EXPECT_EQ(InstallShippedSounds(root.path()), 1);
    QFile shipped(alarm);
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    // Wave files begin with RIFF, so an empty or broken copy would be noticed.
    EXPECT_TRUE(shipped.read(12).startsWith("RIFF"));
    // The owner must be able to write the copy, or the user could not change it in place.
    EXPECT_TRUE(shipped.permissions() & QFileDevice::WriteOwner);
    shipped.close();

    ASSERT_TRUE(QFile::remove(alarm));
    QFile mine(alarm);
    ASSERT_TRUE(mine.open(QIODevice::WriteOnly));
    mine.write("mine");
    mine.close();
    // Only the name decides: the content is not a sound at all, yet nothing is copied over it.
    EXPECT_EQ(InstallShippedSounds(root.path()), 0);
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly));
    EXPECT_EQ(mine.readAll(), QByteArray("mine"));
}

} // namespace
} // namespace zk::test::cam_alerts_cases
