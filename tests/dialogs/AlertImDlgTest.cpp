// The instant-message alert dialog on the offscreen platform against a
// private prosody server whose sending account has two named contacts, with a
// slixmpp account receiving: the contact list and the signed-in address,
// what OK stores, Test delivering exactly the text, "Signin now" both ways, a
// sign-in wait on a server that never answers ending at its bound on a test
// clock (a Test then says the sign-in failed), and no usable account: the
// words of what is missing and the settings that set it up.
#include "dialogs/CAlertImDlg.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"
#include "platform/im/XmppMessenger.h"
#include "tests/peers/ProsodyServer.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using zk::test::ProsodyServer;
using zk::test::Pump;
using zk::test::XmppReceiver;

// Every dialog here is opened on this one key, and StoredText reads back from it, so the stored
// values a test sets or checks all belong to the same camera.
const QString kAlerts = QStringLiteral("Cameras\\cam\\Alerts");
// One test searches the server's log for this string, so it has to stay distinctive enough not to
// appear there for another reason.
const QString kPassword = QStringLiteral("tx-secret-pw");

// Controls are looked up by object name, which is the control id in decimal, and by class. A
// missing control, or one of another class, is recorded as a failure naming the id, and null is
// returned.
template <typename T> T* Child(QWidget* parent, int id)
{
    T* control = parent->findChild<T*>(QString::number(id));
    EXPECT_NE(control, nullptr) << id;
    return control;
}

QString StoredText(const char* name)
{
    return GetRegString(kRegistryRoot, kAlerts, QString::fromLatin1(name), QStringLiteral("<none>"),
        KeyOpen::ExistingOnly);
}

// A server that takes connections and never says a word.
class SilentServer {
public:
    // The port is left at zero in the bind, so the system picks a free one and getsockname reads
    // it back. Nothing calls accept: the kernel completes connections from the listen backlog, so
    // a client connects and then waits for bytes that never come. If a step fails, port() stays 0.
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
            && ::listen(m_fd, 4) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Holds what the dialog borrows, so it must outlive the dialog; the tests keep their dialogs as
// locals for that. Dialog messages are collected in m_messages instead of being shown, and time
// moves only when a test advances m_clock.
class AlertImGui : public ::testing::Test {
protected:
    void StartServer()
    {
        m_server = std::make_unique<ProsodyServer>();
        m_server->AddAccount(QStringLiteral("tx"), kPassword);
        m_server->AddAccount(QStringLiteral("rx"), QStringLiteral("rx-pw"));
        // Receiver is given before Ann, while the first test expects Ann at index 0, so a contact
        // list that merely kept this order would fail.
        m_server->SetRoster(QStringLiteral("tx"),
            {{QStringLiteral("rx@localhost"), QStringLiteral("Receiver")},
                {QStringLiteral("ann@localhost"), QStringLiteral("Ann")}});
        if (!m_server->start())
            GTEST_SKIP() << m_server->error().toStdString();
        zk::XmppMessenger::Options options;
        options.caFile = m_server->caFile();
        // The messenger is only created here. Each test decides whether signing in happens before
        // the dialog opens or through one of its buttons.
        m_messenger = std::make_shared<zk::XmppMessenger>(
            zk::ImAccount {m_server->address(), QStringLiteral("tx@localhost"), kPassword},
            options);
    }
    AlertDialogServices Services()
    {
        AlertDialogServices s;
        // The lambda reads m_messenger when it is called, so the dialog gets whichever messenger
        // the test has put there by then.
        s.messenger = [this] { return m_messenger; };
        s.message = [this](const QString& text) { m_messages.append(text); };
        s.clock = &m_clock;
        return s;
    }
    bool SignIn()
    {
        m_messenger->SignIn();
        return Pump(30000, [&] { return m_messenger->Status() == zk::kImSignedIn; });
    }
    // Runs the event loop for up to 40 seconds of real time. m_clock stands still meanwhile, so a
    // wait that ends here was ended by the messenger's progress and not by the dialog's time
    // bound.
    static bool Settle(CAlertImDlg& dialog)
    {
        return Pump(40000, [&] { return !dialog.Waiting(); });
    }

    // Members are destroyed in reverse order, so the fixture lets go of the messenger before the
    // server stops, and the data root goes last.
    zk::test::TempDataRoot m_root;
    zk::TestClock m_clock {1000};
    std::unique_ptr<ProsodyServer> m_server;
    std::shared_ptr<zk::XmppMessenger> m_messenger;
    QStringList m_messages;
};

TEST_F(AlertImGui, SignedInShowsTheContactsAndTheAddressAndOkStoresTheWholeEntry)
{
    StartServer();
    ASSERT_TRUE(SignIn());
    // The messenger is already signed in, so the constructor alone must fill the contacts, address
    // and button label; no events are pumped before the checks.
    CAlertImDlg dialog(kAlerts, nullptr, Services());
    EXPECT_EQ(dialog.objectName(), QStringLiteral("143"));
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(u'|').toStdString();
    auto* contacts = Child<QComboBox>(&dialog, CAlertImDlg::kContactId);
    ASSERT_EQ(contacts->count(), 2);
    EXPECT_EQ(contacts->itemText(0), QStringLiteral("Ann (ann@localhost)"));
    EXPECT_EQ(contacts->itemText(1), QStringLiteral("Receiver (rx@localhost)"));
    EXPECT_EQ(
        Child<QLineEdit>(&dialog, CAlertImDlg::kSigninId)->text(), QStringLiteral("tx@localhost"));
    EXPECT_EQ(
        Child<QPushButton>(&dialog, CAlertImDlg::kSigninNowId)->text(), QStringLiteral("Signout"));
    // Nothing has been stored under the key yet, so this state and the break time below are the
    // dialog's defaults.
    EXPECT_TRUE(Child<QCheckBox>(&dialog, CAlertImDlg::kAutoOnId)->isChecked());
    EXPECT_EQ(
        Child<QLineEdit>(&dialog, CAlertDialogBase::kBreakTimeId)->text(), QStringLiteral("1.0"));

    contacts->setCurrentIndex(1);
    Child<QLineEdit>(&dialog, CAlertImDlg::kTextId)->setText(QStringLiteral("Gate opened"));
    // Button 1 is OK. The dialog is never run with exec(); the click is handled at once, so the
    // result and the stored values can be read straight after it.
    Child<QPushButton>(&dialog, 1)->click();
    EXPECT_EQ(dialog.result(), int(QDialog::Accepted));
    EXPECT_EQ(StoredText("im_contact"), QStringLiteral("Receiver (rx@localhost)"));
    EXPECT_EQ(StoredText("im_email"), QStringLiteral("tx@localhost"));
    EXPECT_EQ(StoredText("im_text"), QStringLiteral("Gate opened"));
    // The break time is stored in tenths: the field's "1.0" becomes 10. The fallback 0xDEAD would
    // show that no value was written.
    EXPECT_EQ(GetRegDword(kRegistryRoot, kAlerts, QStringLiteral("im_breaktime"), 0xDEAD), 10u);
}

TEST_F(AlertImGui, TestSignsInAndDeliversExactlyTheText)
{
    StartServer();
    XmppReceiver receiver;
    ASSERT_TRUE(receiver.start(*m_server, QStringLiteral("rx"), QStringLiteral("rx-pw")))
        << receiver.error().toStdString();
    // SetRegString takes the value before the name, the reverse of GetRegString's name and then
    // fallback. Both entries must be stored before the dialog is constructed for it to start with
    // them.
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("Receiver (rx@localhost)"),
        QStringLiteral("im_contact"));
    SetRegString(
        kRegistryRoot, kAlerts, QStringLiteral("Motion at the gate"), QStringLiteral("im_text"));
    CAlertImDlg dialog(kAlerts, nullptr, Services());
    EXPECT_EQ(
        Child<QPushButton>(&dialog, CAlertImDlg::kSigninNowId)->text(), QStringLiteral("Signin"));
    // The list is empty while signed out, yet the Test click below must still reach the stored
    // contact.
    EXPECT_EQ(Child<QComboBox>(&dialog, CAlertImDlg::kContactId)->count(), 0);
    Child<QPushButton>(&dialog, CAlertImDlg::kTestId)->click();
    ASSERT_TRUE(Settle(dialog));
    EXPECT_TRUE(m_messages.isEmpty()) << m_messages.join(u'|').toStdString();
    EXPECT_EQ(
        Child<QLineEdit>(&dialog, CAlertImDlg::kSigninId)->text(), QStringLiteral("tx@localhost"));
    // The end of the dialog's wait does not mean the other account has the message yet, so its
    // arrival gets a wait of its own.
    ASSERT_TRUE(Pump(15000, [&] { return !receiver.messages().isEmpty(); }));
    const auto got = receiver.messages();
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(got[0].from, QStringLiteral("tx@localhost"));
    EXPECT_EQ(got[0].type, QStringLiteral("chat"));
    EXPECT_EQ(got[0].body, QStringLiteral("Motion at the gate"));
    // The test does not sign out.
    EXPECT_EQ(m_messenger->Status(), zk::kImSignedIn);
    EXPECT_FALSE(m_server->log().contains(kPassword));
}

TEST_F(AlertImGui, SigninNowSignsInThenOut)
{
    StartServer();
    CAlertImDlg dialog(kAlerts, nullptr, Services());
    auto* button = Child<QPushButton>(&dialog, CAlertImDlg::kSigninNowId);
    button->click();
    ASSERT_TRUE(Settle(dialog));
    EXPECT_EQ(button->text(), QStringLiteral("Signout"));
    EXPECT_EQ(Child<QComboBox>(&dialog, CAlertImDlg::kContactId)->count(), 2);
    button->click();
    // The label changes within the click itself, while the messenger may take longer to reach the
    // signed-out state, hence the pump after it.
    EXPECT_EQ(button->text(), QStringLiteral("Signin"));
    EXPECT_TRUE(Pump(15000, [&] { return m_messenger->Status() == zk::kImSignedOut; }));
}

TEST_F(AlertImGui, ASignInWaitEndsAtItsBoundAndGivesTheButtonsBack)
{
    SilentServer silent;
    zk::XmppMessenger::Options options;
    // The messenger's own limit is set far beyond the real time this test takes, so only the
    // dialog's bound can end the wait.
    options.transitionalBound = 10min;
    m_messenger = std::make_shared<zk::XmppMessenger>(
        zk::ImAccount {QStringLiteral("127.0.0.1:%1").arg(silent.port()),
            QStringLiteral("tx@localhost"), kPassword},
        options);
    CAlertImDlg dialog(kAlerts, nullptr, Services());
    Child<QPushButton>(&dialog, CAlertImDlg::kSigninNowId)->click();
    ASSERT_TRUE(dialog.Waiting());
    for (int id : {CAlertImDlg::kSigninNowId, CAlertImDlg::kTestId, 1, 2})
        EXPECT_FALSE(Child<QPushButton>(&dialog, id)->isEnabled()) << id;
    // Real time passes here but the test clock does not, so the wait must go on: its bound is
    // measured on the injected clock.
    Pump(300);
    EXPECT_TRUE(dialog.Waiting());
    // The clock starts at 1000, so with a bound of B the dialog still waits at 1000 + B - 1 and
    // stops at exactly 1000 + B. OnPoll is called directly so that the check does not depend on a
    // timer firing.
    m_clock.Advance(CAlertImDlg::kWaitBoundMs - 1);
    dialog.OnPoll();
    EXPECT_TRUE(dialog.Waiting());
    m_clock.Advance(1);
    dialog.OnPoll();
    EXPECT_FALSE(dialog.Waiting());
    for (int id : {CAlertImDlg::kSigninNowId, CAlertImDlg::kTestId, 1, 2})
        EXPECT_TRUE(Child<QPushButton>(&dialog, id)->isEnabled()) << id;
    EXPECT_EQ(
        Child<QPushButton>(&dialog, CAlertImDlg::kSigninNowId)->text(), QStringLiteral("Signin"));
    // The dialog has stopped waiting, but the messenger's attempt has its own ten-minute limit, so
    // the test ends it explicitly.
    m_messenger->SignOut();
}

// Test on a server that never answers: once the wait's bound passes, the
// dialog says that signing in failed and what to check.
TEST_F(AlertImGui, ATestThatCannotSignInSaysSo)
{
    SilentServer silent;
    zk::XmppMessenger::Options options;
    options.transitionalBound = 10min;
    m_messenger = std::make_shared<zk::XmppMessenger>(
        zk::ImAccount {QStringLiteral("127.0.0.1:%1").arg(silent.port()),
            QStringLiteral("tx@localhost"), kPassword},
        options);
    // Only the text is stored, with no contact, and the Test click still begins by waiting for the
    // sign-in.
    SetRegString(kRegistryRoot, kAlerts, QStringLiteral("Gate"), QStringLiteral("im_text"));
    CAlertImDlg dialog(kAlerts, nullptr, Services());
    Child<QPushButton>(&dialog, CAlertImDlg::kTestId)->click();
    ASSERT_TRUE(dialog.Waiting());
    m_clock.Advance(CAlertImDlg::kWaitBoundMs);
    dialog.OnPoll();
    EXPECT_FALSE(dialog.Waiting());
    EXPECT_EQ(m_messages, QStringList {CAlertImDlg::kSignInFailedText});
    EXPECT_TRUE(m_messages.first().contains(QStringLiteral("STARTTLS")));
    m_messenger->SignOut();
}

// With no usable account (none, or one without its password) the program
// has no messenger: opening the dialog and Test say what is missing and the
// zkconfig settings that set it up, in words, not a code.
TEST_F(AlertImGui, WithoutAnAccountTheDialogSaysWhatToSet)
{
    // The order matters: the user stored for the second case is not removed, so the case with no
    // account has to run first.
    const struct {
        const char* what;
        const char* user; // stored under server\im when not null
        const char* missing;
    } cases[] = {
        {"fresh install", nullptr, "No instant-message account is set up."},
        {"no password", "alerts@example.org",
            "The instant-message account alerts@example.org has no password."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m_messages.clear();
        if (c.user)
            SetRegString(kRegistryRoot, QStringLiteral("server\\im"), QString::fromLatin1(c.user),
                QStringLiteral("user"));
        AlertDialogServices services = Services();
        services.messenger = nullptr; // the program's: no usable account is stored
        CAlertImDlg dialog(kAlerts, nullptr, services);
        // Opening the dialog must report exactly once, before any click.
        ASSERT_EQ(m_messages.size(), 1);
        const QString& text = m_messages[0];
        EXPECT_TRUE(text.startsWith(QLatin1String(c.missing))) << text.toStdString();
        for (const char* part : {"zkconfig set 'server\\im' user",
                 "zkconfig set 'server\\im' password", "zkconfig set 'server\\im' server"})
            EXPECT_TRUE(text.contains(QLatin1String(part))) << part;
        EXPECT_FALSE(text.contains(QStringLiteral("80040154")));
        EXPECT_EQ(Child<QComboBox>(&dialog, CAlertImDlg::kContactId)->count(), 0);
        EXPECT_EQ(Child<QLineEdit>(&dialog, CAlertImDlg::kSigninId)->placeholderText(),
            QStringLiteral("No account (zkconfig 'server\\im')"));
        // With no messenger there is nothing to wait for, so the click must repeat the message
        // without starting a wait.
        Child<QPushButton>(&dialog, CAlertImDlg::kTestId)->click();
        EXPECT_FALSE(dialog.Waiting());
        EXPECT_EQ(m_messages, QStringList({text, text}));
    }
}

TEST(AlertImContact, AddressOfAnEntry)
{
    EXPECT_EQ(CAlertImDlg::ContactAddress(QStringLiteral("Ann (ann@x.example)")),
        QStringLiteral("ann@x.example"));
    // A display name may itself contain parentheses, so the last pair counts: "a (b) (c@x)" gives
    // c@x, not b. An entry without parentheses, as in the next check, is taken whole as the
    // address.
    EXPECT_EQ(CAlertImDlg::ContactAddress(QStringLiteral("a (b) (c@x)")), QStringLiteral("c@x"));
    EXPECT_EQ(CAlertImDlg::ContactAddress(QStringLiteral("c@x")), QStringLiteral("c@x"));
}

} // namespace
