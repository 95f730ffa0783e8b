// The phone alert dialog on the offscreen platform in a data root of its own
// with three SIP lines in the store: the line list by number, the whole-number
// edits, the message file by picker and by the recorder, what OK stores, and
// Test against sipp: the INVITE to the number, the message's tone in the RTP,
// the test dialog's states and the BYE after Close; no line that can call and
// a number that cannot be dialled, each told in words.
#include "dialogs/CAlertPhoneDlg.h"
#include "dialogs/CPhoneTestDlg.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "app/SipLines.h"
#include "platform/telephony/CallMessagePlayer.h"
#include "platform/telephony/Telephony.h"
#include "tests/peers/SipCallee.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <optional>

namespace {

using zk::test::Pump;
using zk::test::SipCallee;

// Only this key is needed; the phone dialog is built without a camera window.
const QString kAlerts = QStringLiteral("Cameras\\cam\\Alerts");

// The id as decimal text is the control's object name. Null comes back after a recorded failure,
// so look there first if a test crashes just after a call.
template <typename T> T* Child(QWidget* parent, int id)
{
    T* control = parent->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

// Works through key events and a hand-made focus-out, because the numeric fields are corrected as
// a user would see it: "25" typed for the retries has to read "10" afterwards.
void Type(QLineEdit* edit, const QString& text)
{
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(edit, &out);
}

// Reads one alert value. 0xDEAD is far outside the values these tests store, so a missing value
// cannot pass for a real one.
zk::DWORD Stored(const char* name)
{
    return GetRegDword(
        kRegistryRoot, kAlerts, QString::fromLatin1(name), 0xDEAD, KeyOpen::ExistingOnly);
}

QString StoredText(const char* name)
{
    return GetRegString(kRegistryRoot, kAlerts, QString::fromLatin1(name), QStringLiteral("<none>"),
        KeyOpen::ExistingOnly);
}

// A 1-second 1 kHz tone, 8 kHz mono WAV.
QString ToneFile(const QString& folder)
{
    // Needs ffmpeg on the path and waits for it to finish. The exit code is not looked at here;
    // without the file, the DecodeToMulaw check in the call test fails.
    const QString path = folder + QStringLiteral("/tone.wav");
    QProcess::execute(QStringLiteral("ffmpeg"),
        {"-v", "error", "-y", "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*1000*t):s=8000:d=1",
            "-ac", "1", path});
    return path;
}

// Keeps a store, a telephone and recorded replies for the dialog. AddLines comes first, because
// the telephone gets its accounts when it is made.
class AlertPhoneGui : public ::testing::Test {
protected:
    // Three lines; the callee, when given, behind each.
    void AddLines(uint16_t port)
    {
        for (const char* name : {"Desk", "Hall", "Yard"}) {
            const QString key = QStringLiteral("server\\sip\\") + QString::fromLatin1(name);
            // The proxy is where the packets go, and the domain is what the called address
            // carries: the INVITE names zk.test although it is sent to 127.0.0.1.
            SetRegString(kRegistryRoot, key, QStringLiteral("127.0.0.1:%1").arg(port),
                QStringLiteral("proxy"));
            SetRegString(kRegistryRoot, key, QStringLiteral("zk.test"), QStringLiteral("domain"));
            SetRegString(kRegistryRoot, key, QStringLiteral("alarm"), QStringLiteral("user"));
            SetRegString(kRegistryRoot, key, Base64Encode(u"s3cret"), QStringLiteral("password"));
        }
        // The accounts are read from the store at this point, so lines added later would not be
        // known to this telephone. Its replies land in m_lastReply, which is atomic so that the
        // callback may come from another thread.
        m_telephony = std::make_shared<zk::Telephony>(ReadSipAccounts(kRegistryRoot),
            [this](uint32_t, int32_t result) { m_lastReply.store(result); });
    }
    AlertDialogServices Services()
    {
        AlertDialogServices s;
        // Reads m_telephony at the time of the call, so the hook also works while it is null, as
        // it is when no account is stored.
        s.telephony = [this] { return m_telephony; };
        s.clearLastReply = [this] { m_lastReply.store(0); };
        s.lastReply = [this] { return m_lastReply.load(); };
        s.outputDevices = [] {
            return QStringList {QStringLiteral("Sink A"), QStringLiteral("Sink B")};
        };
        s.message = [this](const QString& text) { m_messages.append(text); };
        // Stands in for the open test dialog: m_watch runs while the call is up, and returning
        // acts as Close. Without a watcher the dialog closes at once.
        s.runModal = [this](QDialog& dialog) {
            if (m_watch)
                m_watch(static_cast<CPhoneTestDlg&>(dialog));
            return int(QDialog::Rejected);
        };
        return s;
    }

    // The first member, so the data root is in place before the others are made and is removed
    // after them.
    zk::test::TempDataRoot m_root;
    QTemporaryDir m_dir;
    std::shared_ptr<zk::Telephony> m_telephony;
    std::atomic<int32_t> m_lastReply {0};
    QStringList m_messages;
    std::function<void(CPhoneTestDlg&)> m_watch;
};

TEST_F(AlertPhoneGui, LinesByNumberWholeNumberEditsAndWhatOkStores)
{
    // Nothing has to listen on this port, since the test never places a call.
    AddLines(5060);
    AlertDialogServices services = Services();
    QStringList picked;
    services.pickFile
        = [&](QWidget*, const QString& title, const QString& folder, const QString& filter,
              const QString& suffix) -> std::optional<QString> {
        // Appends four entries per call, so the size check below also proves that the picker was
        // opened exactly once.
        picked << title << folder << filter << suffix;
        return QStringLiteral("/sounds/picked.wav");
    };
    services.recordMessage
        = [](QWidget*) -> std::optional<QString> { return QStringLiteral("/tmp/recorded.wav"); };
    {
        CAlertPhoneDlg dialog(kAlerts, nullptr, services);
        EXPECT_EQ(dialog.objectName(), QStringLiteral("144"));
        auto* lines = Child<QComboBox>(&dialog, CAlertPhoneDlg::kLineId);
        ASSERT_EQ(lines->count(), 3);
        EXPECT_EQ(lines->itemText(0), QStringLiteral("Desk"));
        EXPECT_EQ(lines->itemText(2), QStringLiteral("Yard"));
        EXPECT_EQ(lines->currentIndex(), 0);
        auto* audio = Child<QComboBox>(&dialog, CAlertPhoneDlg::kAudioDeviceId);
        ASSERT_EQ(audio->count(), 2);
        EXPECT_EQ(audio->itemText(1), QStringLiteral("Sink B"));
        EXPECT_EQ(
            Child<QLineEdit>(&dialog, CAlertPhoneDlg::kDurationId)->text(), QStringLiteral("30"));
        EXPECT_EQ(
            Child<QLineEdit>(&dialog, CAlertPhoneDlg::kRetriesId)->text(), QStringLiteral("1"));
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertDialogBase::kBreakTimeId)->text(),
            QStringLiteral("1.0"));

        // Each typed value lies outside its range and moves to the nearest limit: 0 retries
        // becomes 1, 25 becomes 10, and 500 for the duration becomes 200. The pause ends at 20.0
        // here, not at the 60.0 of the e-mail dialog.
        struct Edit {
            int id;
            const char* typed;
            const char* shown;
        } edits[] = {
            {CAlertPhoneDlg::kRetriesId, "0", "1"},
            {CAlertPhoneDlg::kRetriesId, "25", "10"},
            {CAlertPhoneDlg::kDurationId, "500", "200"},
            {CAlertDialogBase::kBreakTimeId, "25", "20.0"},
        };
        for (const Edit& e : edits) {
            auto* edit = Child<QLineEdit>(&dialog, e.id);
            Type(edit, QString::fromLatin1(e.typed));
            EXPECT_EQ(edit->text(), QString::fromLatin1(e.shown)) << e.typed;
        }
        Child<QPushButton>(&dialog, CAlertPhoneDlg::kBrowseId)->click();
        ASSERT_EQ(picked.size(), 4);
        EXPECT_EQ(picked[0], QStringLiteral("Select Audio File..."));
        EXPECT_TRUE(picked[1].endsWith(QStringLiteral("/Sounds"))) << picked[1].toStdString();
        EXPECT_EQ(picked[2], QStringLiteral("Audio files formats (*.wav *.mp3 *.aif *.wma)"));
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertPhoneDlg::kPathId)->text(),
            QStringLiteral("/sounds/picked.wav"));
        // The recording replaces the picked file, and the path shown last is the one OK stores.
        Child<QPushButton>(&dialog, CAlertPhoneDlg::kRecordId)->click();
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertPhoneDlg::kPathId)->text(),
            QStringLiteral("/tmp/recorded.wav"));

        // Second entries are chosen on purpose: a dialog that stored its default of 0 would fail
        // the checks.
        lines->setCurrentIndex(1);
        audio->setCurrentIndex(1);
        Type(Child<QLineEdit>(&dialog, CAlertPhoneDlg::kNumberId), QStringLiteral("555 0100"));
        Child<QCheckBox>(&dialog, CAlertPhoneDlg::kAudioId)->setChecked(true);
        Child<QPushButton>(&dialog, 1)->click();
        EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
    }
    EXPECT_EQ(Stored("phone_device"), 1u);
    EXPECT_EQ(Stored("phone_audiodevice"), 1u);
    EXPECT_EQ(Stored("phone_audio"), 1u);
    EXPECT_EQ(Stored("phone_retries"), 10u);
    EXPECT_EQ(Stored("phone_duration"), 200u);
    // The pause is stored in tenths, so 20.0 becomes 200. The duration above it is a whole number
    // and is stored as shown.
    EXPECT_EQ(Stored("phone_breaktime"), 200u);
    EXPECT_EQ(Stored("phone_break"), 1u);
    // The number keeps its blank in the store; blanks are left out only when it is dialled.
    EXPECT_EQ(StoredText("phone_number"), QStringLiteral("555 0100"));
    EXPECT_EQ(StoredText("phone_number2"), QString());
    EXPECT_EQ(StoredText("phone_soundpath"), QStringLiteral("/tmp/recorded.wav"));

    // A new dialog has to turn the stored index 1 back into the second line, "Hall", and the
    // second sound device.
    CAlertPhoneDlg again(kAlerts, nullptr, services);
    EXPECT_EQ(
        Child<QComboBox>(&again, CAlertPhoneDlg::kLineId)->currentText(), QStringLiteral("Hall"));
    EXPECT_EQ(Child<QComboBox>(&again, CAlertPhoneDlg::kAudioDeviceId)->currentIndex(), 1);
}

// No line that can call (none stored, or one without its proxy): the list is
// empty and says so, OK stores line 0, and Test tries nothing but tells what
// is missing and the zkconfig settings that set a line up.
TEST_F(AlertPhoneGui, WithoutALineTheListIsEmptyAndTestSaysWhatToSet)
{
    // Both cases share one store, so their order matters: the first needs it without any SIP
    // account, and the second then adds an incomplete one.
    const struct {
        const char* what;
        bool lineWithoutProxy;
        const char* missing;
    } cases[] = {
        {"no SIP account", false,
            "No telephone line is set up: phone alerts call through a SIP "
            "account, and none is stored."},
        {"no proxy", true, "The SIP line Desk has no proxy, so it cannot place calls."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_messages.clear();
        if (c.lineWithoutProxy) {
            SetRegString(kRegistryRoot, QStringLiteral("server\\sip\\Desk"),
                QStringLiteral("alarm"), QStringLiteral("user"));
            // Made again because the first case ran without a telephone and the new account has to
            // be read.
            m_telephony = std::make_shared<zk::Telephony>(
                ReadSipAccounts(kRegistryRoot), [](uint32_t, int32_t) {});
        }
        // Points at a third line that does not exist. It is set again for each case, so the 0
        // found after OK was written by that OK.
        SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("phone_device"), 2);
        AlertDialogServices services = Services();
        services.outputDevices = [] { return QStringList {}; };
        CAlertPhoneDlg dialog(kAlerts, nullptr, services);
        auto* lines = Child<QComboBox>(&dialog, CAlertPhoneDlg::kLineId);
        // In the second case an account is stored, but a line without a proxy cannot call and must
        // not be offered.
        EXPECT_EQ(lines->count(), 0);
        EXPECT_EQ(
            lines->placeholderText(), QStringLiteral("No SIP line can call (Test says why)"));
        // No sound device is needed for the message, and the empty list says so.
        EXPECT_TRUE(Child<QComboBox>(&dialog, CAlertPhoneDlg::kAudioDeviceId)
                        ->placeholderText()
                        .contains(QStringLiteral("not needed")));
        Child<QPushButton>(&dialog, CAlertPhoneDlg::kTestId)->click();
        ASSERT_EQ(m_messages.size(), 1);
        const QString& text = m_messages[0];
        EXPECT_TRUE(text.startsWith(QLatin1String(c.missing))) << text.toStdString();
        // The advice has to contain commands the user can copy. They use the sample name "office",
        // whatever the stored line is called.
        for (const char* part : {"zkconfig set 'server\\sip\\office' proxy --sz",
                 "zkconfig set 'server\\sip\\office' user",
                 "zkconfig set 'server\\sip\\office' password", "restart ZorvKelm"})
            EXPECT_TRUE(text.contains(QLatin1String(part))) << part;
        // The user is told in words, without the bare error number.
        EXPECT_FALSE(text.contains(QStringLiteral("80000002")));
        // The list's tool tip gives the same text, so the reason can be read without clicking
        // Test.
        EXPECT_EQ(lines->toolTip(), text);
        Child<QPushButton>(&dialog, 1)->click();
        EXPECT_EQ(Stored("phone_device"), 0u);
    }
}

TEST_F(AlertPhoneGui, TestCallsTheNumberWithTheMessageAndHangsUpOnClose)
{
    SipCallee callee(m_dir.path() + QStringLiteral("/answer"), QStringLiteral("answer"));
    ASSERT_TRUE(callee.Start()) << callee.Error().toStdString();
    // The port is known only after the callee has started, and the lines must point to it before
    // the dialog is built.
    AddLines(callee.Port());
    const QString tone = ToneFile(m_dir.path());
    // The third line, "Yard". All three lead to the same callee, so the call arrives whichever is
    // chosen.
    SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("phone_device"), 2);
    SetRegDword(kRegistryRoot, kAlerts, QStringLiteral("phone_audio"), 1);
    SetRegString(
        kRegistryRoot, kAlerts, QStringLiteral("555 0100"), QStringLiteral("phone_number"));
    // A second number is stored as well; the first INVITE must still go to the first number.
    SetRegString(
        kRegistryRoot, kAlerts, QStringLiteral("555 0199"), QStringLiteral("phone_number2"));
    SetRegString(kRegistryRoot, kAlerts, tone, QStringLiteral("phone_soundpath"));
    QStringList log;
    // Runs inside the click on Test, while the call is up. It waits for more than 20 packets so
    // that the message has begun to arrive before the dialog closes and hangs up.
    m_watch = [&](CPhoneTestDlg& dialog) {
        EXPECT_TRUE(Pump(20000, [&] {
            return dialog.LogText().contains(QStringLiteral("Connected"))
                && callee.Packets().size() > 20;
        })) << dialog.LogText().toStdString();
        log = dialog.LogText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (QString& line : log)
            line = line.trimmed();
    };
    CAlertPhoneDlg dialog(kAlerts, nullptr, Services());
    Child<QPushButton>(&dialog, CAlertPhoneDlg::kTestId)->click();
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(u'|').toStdString();
    // The states in their order, each once, up to "Connected"; the message
    // is decoded before the dialog opens, so a state that passed meanwhile
    // is not seen.
    const QStringList states {
        QStringLiteral("Dialing..."), QStringLiteral("Ringing"), QStringLiteral("Connected")};
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log.last(), QStringLiteral("Connected")) << log.join(u'|').toStdString();
    // Each line must stand later in the list of states than the one before. "Dialing..." then
    // "Connected" gives 0 and 2 and passes; a repeated state fails, and so does an unknown line,
    // for which indexOf() gives -1.
    qsizetype at = -1;
    for (const QString& line : log) {
        const qsizetype next = states.indexOf(line);
        EXPECT_GT(next, at) << log.join(u'|').toStdString();
        at = next;
    }

    // The callee ends by itself once the call is over, so waiting for it also waits for the
    // hang-up. Its lists are read only after that.
    ASSERT_TRUE(Pump(20000, [&] { return !callee.Running(); }));
    EXPECT_EQ(callee.ExitCode(), 0);
    const QStringList requests = callee.RequestLines();
    ASSERT_FALSE(requests.isEmpty());
    // "555 0100" is dialled as 5550100, without the blank.
    EXPECT_TRUE(requests[0].startsWith(QLatin1String("INVITE sip:5550100@zk.test")))
        << requests[0].toStdString();
    EXPECT_TRUE(requests.last().startsWith(QLatin1String("BYE ")))
        << requests.join(u'|').toStdString();
    // The password must not appear in clear in any message the callee received.
    for (const QString& message : callee.Received())
        EXPECT_FALSE(message.contains(QLatin1String("s3cret")));
    // Decodes the same file with the program's own decoder and compares the first 160 bytes, 20 ms
    // of mu-law sound at 8 kHz. Equality means that the message is sent from its beginning and
    // arrives unchanged.
    QByteArray message;
    ASSERT_EQ(zk::DecodeToMulaw(tone, &message), zk::S_OK);
    EXPECT_EQ(callee.Payloads().left(160), message.left(160));
}

TEST_F(AlertPhoneGui, ANumberThatCannotBeDialledAndABusyLineAreToldInWords)
{
    SipCallee callee(m_dir.path() + QStringLiteral("/answer"), QStringLiteral("answer"));
    ASSERT_TRUE(callee.Start()) << callee.Error().toStdString();
    AddLines(callee.Port());
    // The semicolon is not among the characters that can be dialled or left out, so the whole
    // number is refused and not shortened to 555.
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("555;x"), QStringLiteral("phone_number"));
    bool watched = false;
    m_watch = [&](CPhoneTestDlg&) { watched = true; };
    CAlertPhoneDlg dialog(kAlerts, nullptr, Services());
    Child<QPushButton>(&dialog, CAlertPhoneDlg::kTestId)->click();
    EXPECT_FALSE(watched);
    const QString cannot = QStringLiteral("The number \"555;x\" cannot be dialled: use digits, "
                                          "+, * and # (blanks, -, ., ( and ) are left out).");
    EXPECT_EQ(m_messages, QStringList({cannot}));
    // Leaves 300 ms for a stray packet to arrive; without the wait, an empty list would prove
    // little.
    Pump(300);
    EXPECT_TRUE(callee.Received().isEmpty());
    // The line was closed again: a second try opens it.
    m_messages.clear();
    // Had the first try kept the line open, this one would report it as busy and not repeat the
    // message about the number.
    Child<QPushButton>(&dialog, CAlertPhoneDlg::kTestId)->click();
    EXPECT_EQ(m_messages, QStringList({cannot}));
    // A line another call holds is named as busy.
    uint32_t held = 0;
    ASSERT_EQ(m_telephony->LineOpen(0, &held), 0);
    m_messages.clear();
    Child<QPushButton>(&dialog, CAlertPhoneDlg::kTestId)->click();
    EXPECT_EQ(m_messages,
        QStringList(
            {QStringLiteral("The line \"Desk\" is busy with another call (error 80000001).")}));
    // Gives the line back before the fixture takes the telephone down.
    m_telephony->LineClose(held);
}

} // namespace
