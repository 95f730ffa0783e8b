/*
 * Loads an alert's instant-message settings into the controls, writes them back on OK, and can try
 * them out against the messenger. Signin now and Test both go through WaitForSignIn, which stores
 * a callback in m_wait and lets a timer call OnPoll until EndWait runs that callback. A non-null
 * m_wait marks a wait in progress, and OK, Cancel, Test and Signin now return at once while it is
 * set. Refresh asks the messenger again for its status, address and contacts and rebuilds the
 * contact list around the text already entered.
 */
#include "dialogs/CAlertImDlg.h"

#include "app/ProgramMessenger.h"
#include "platform/clock/Clock.h"
#include "platform/im/InstantMessenger.h"
#include "res/strings/StringTable.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

// State of one sign-in wait, made by WaitForSignIn and taken over by EndWait. askedSignIn limits a
// wait to one sign-in request; startMs is a reading of the services' clock, so the elapsed time
// must be measured with that same clock.
struct CAlertImDlg::Wait {
    std::shared_ptr<zk::InstantMessenger> messenger;
    std::function<void(bool)> then;
    uint64_t startMs = 0;
    bool askedSignIn = false;
};

CAlertImDlg::CAlertImDlg(const QString& keyPath, QWidget* parent, AlertDialogServices services)
    : CAlertDialogBase(keyPath, parent, std::move(services), QString::fromLatin1(kHelpTopic))
{
    setObjectName(Name(kDialogId));
    setWindowTitle(QStringLiteral("Configure IM Alert"));
    CreateControls();

    m_autoOn = int(ReadDword("im_autoon", 1));
    m_autoOff = int(ReadDword("im_autooff", 1));
    m_email = ReadString("im_email", QString());
    m_contact = ReadString("im_contact", QString());
    m_text = ReadString("im_text", QString());
    m_break = int(ReadDword("im_break", 1));
    m_breakTime = int(ReadDword("im_breaktime", 10));

    m_autoOnCheck->setChecked(m_autoOn != 0);
    m_autoOffCheck->setChecked(m_autoOff != 0);
    m_signinEdit->setText(m_email);
    m_contactList->setEditText(m_contact);
    m_textEdit->setText(m_text);
    m_breakCheck->setChecked(m_break != 0);
    m_breakEdit->Load(m_breakTime);
    // The stored contact has to be in the edit before Refresh runs, because Refresh reads the
    // controls again before it clears the list.
    TakeControls();
    EnableBreak();
    Refresh();
}

CAlertImDlg::~CAlertImDlg()
{
    // A dialog destroyed during a wait never reaches EndWait, so the override cursor set by
    // WaitForSignIn is taken off here. The pending callback is dropped without being called.
    if (m_wait)
        QApplication::restoreOverrideCursor();
}

void CAlertImDlg::CreateControls()
{
    auto* signin = new QGroupBox(QStringLiteral("Client signin"), this);
    auto* signinForm = new QFormLayout(signin);
    m_autoOnCheck = new QCheckBox(QStringLiteral("Automatically signin (use most recent)"), this);
    m_autoOnCheck->setObjectName(Name(kAutoOnId));
    m_autoOffCheck
        = new QCheckBox(QStringLiteral("Automatically signout when done sending message"), this);
    m_autoOffCheck->setObjectName(Name(kAutoOffId));
    m_signinEdit = new QLineEdit(this);
    m_signinEdit->setObjectName(Name(kSigninId));
    // The address comes from the stored value or from the messenger, so it is shown but cannot be
    // typed.
    m_signinEdit->setReadOnly(true);
    m_signinNow = new QPushButton(zk::LoadString(kIdsSignin), this);
    m_signinNow->setObjectName(Name(kSigninNowId));
    // Without this, Enter in a text field could press the button and sign the account out.
    m_signinNow->setAutoDefault(false);
    signinForm->addRow(m_autoOnCheck);
    signinForm->addRow(m_autoOffCheck);
    auto* signinRow = new QHBoxLayout;
    signinRow->addWidget(m_signinEdit, 1);
    signinRow->addWidget(m_signinNow);
    signinForm->addRow(QStringLiteral("Signin"), signinRow);

    auto* message = new QGroupBox(QStringLiteral("Message"), this);
    auto* messageForm = new QFormLayout(message);
    m_contactList = new QComboBox(this);
    m_contactList->setObjectName(Name(kContactId));
    m_contactList->setEditable(true);
    // Enter does not add a typed contact to the list; the text still counts, since TakeControls
    // reads currentText.
    m_contactList->setInsertPolicy(QComboBox::NoInsert);
    m_textEdit = new QLineEdit(this);
    m_textEdit->setObjectName(Name(kTextId));
    messageForm->addRow(QStringLiteral("Contact"), m_contactList);
    messageForm->addRow(QStringLiteral("Text"), m_textEdit);

    auto* top = new QGroupBox(this);
    top->setFlat(true);
    auto* topLayout = new QVBoxLayout(top);
    topLayout->setContentsMargins(0, 0, 0, 0);
    topLayout->addWidget(signin);
    topLayout->addWidget(message);

    auto* timer = new QGroupBox(QStringLiteral("Timer"), this);
    auto* timerLayout = new QVBoxLayout(timer);
    timerLayout->addLayout(BreakRow(QStringLiteral("min. between messages."), kImBreakRange));

    LayOut(top, timer, kTestId);

    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(kPollMs);
    connect(m_pollTimer, &QTimer::timeout, this, [this] { OnPoll(); });
    connect(m_signinNow, &QPushButton::clicked, this, [this] { OnSigninNow(); });
}

void CAlertImDlg::TakeControls()
{
    // ParseText comes before Value below, so that text typed into the edit is taken in first.
    m_breakEdit->ParseText();
    m_autoOn = m_autoOnCheck->isChecked() ? 1 : 0;
    m_autoOff = m_autoOffCheck->isChecked() ? 1 : 0;
    m_email = m_signinEdit->text();
    m_contact = m_contactList->currentText();
    m_text = m_textEdit->text();
    m_break = m_breakCheck->isChecked() ? 1 : 0;
    m_breakTime = m_breakEdit->Value();
}

QString CAlertImDlg::ContactAddress(const QString& contact)
{
    const qsizetype open = contact.lastIndexOf(u'(');
    if (open < 0)
        return contact;
    QString address = contact.mid(open + 1);
    address.chop(1);
    return address;
}

// Prefers the specific problem found with the account settings and falls back to a general
// sentence when none is reported. The setup instructions follow in either case.
QString CAlertImDlg::NoAccountText()
{
    QString problem = ImAccountProblem();
    if (problem.isEmpty())
        problem = QStringLiteral("No instant-message account is set up.");
    return problem + QStringLiteral(" No message can be sent until there is one.\n\n")
        + ImAccountSetupText();
}

void CAlertImDlg::ShowAddress(zk::InstantMessenger& messenger)
{
    const QString address = messenger.SignedInAddress();
    // Without an address from the messenger, the stored one stays in the edit and is what OK
    // writes again.
    if (address.isEmpty())
        return;
    m_email = address;
    m_signinEdit->setText(address);
}

// Takes the typed values first, since clearing the list also empties its edit text. m_signedIn
// starts as false and is set only by a signed-in status, so it and the button caption describe the
// moment of this call, not the live state.
void CAlertImDlg::Refresh()
{
    TakeControls();
    m_contactList->clear();
    m_contactList->setEditText(m_contact);
    m_signedIn = false;
    if (const std::shared_ptr<zk::InstantMessenger> messenger = m_services.messenger()) {
        const int status = messenger->Status();
        if (status == zk::kImSignedIn) {
            m_signedIn = true;
            ShowAddress(*messenger);
            const auto contacts = messenger->Contacts(std::chrono::milliseconds(kWaitBoundMs));
            if (!contacts) {
                m_services.message(QStringLiteral(
                    "The server did not send the account's contact list. Type the contact's "
                    "address (name@domain) in Contact."));
            } else {
                QStringList entries;
                for (const zk::ImContact& c : *contacts)
                    entries << QStringLiteral("%1 (%2)").arg(c.name, c.address);
                entries.sort(Qt::CaseInsensitive);
                m_contactList->addItems(entries);
            }
            // Adding items to an empty combo box selects the first one, which would replace the
            // user's contact. Clearing the selection empties the edit, so the text has to be set
            // after it.
            m_contactList->setCurrentIndex(-1);
            m_contactList->setEditText(m_contact);
        } else if (status != zk::kImSignedOut && !zk::IsTransitionalImStatus(status)) {
            m_services.message(QStringLiteral("status: %1").arg(status));
        }
    } else {
        const QString text = NoAccountText();
        m_signinEdit->setPlaceholderText(kNoAccountPlaceholder);
        m_signinEdit->setToolTip(text);
        m_services.message(text);
    }
    m_signinNow->setText(zk::LoadString(m_signedIn ? kIdsSignout : kIdsSignin));
}

bool CAlertImDlg::Waiting() const
{
    return m_wait != nullptr;
}

// Starts a wait and returns without blocking; the outcome arrives through the callback. Callers
// check m_wait first, because a second call would replace the pending wait and push a second
// override cursor.
void CAlertImDlg::WaitForSignIn(
    std::shared_ptr<zk::InstantMessenger> messenger, std::function<void(bool)> then)
{
    m_wait = std::make_unique<Wait>();
    m_wait->messenger = std::move(messenger);
    m_wait->then = std::move(then);
    m_wait->startMs = m_services.clock->NowMs();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setEnabled(false);
    m_pollTimer->start();
    // Polling at once spares an account that is already signed in the first 100 ms. The wait can
    // therefore be over, and the callback run, before this call returns.
    OnPoll();
}

void CAlertImDlg::OnPoll()
{
    if (!m_wait)
        return;
    const int status = m_wait->messenger->Status();
    if (zk::IsTransitionalImStatus(status)) {
        // The limit is checked only while the status is in transition. A wait started at 5000 ms
        // fails at the first poll at or after 35000 ms.
        if (m_services.clock->NowMs() - m_wait->startMs >= kWaitBoundMs)
            EndWait(false);
        return;
    }
    if (status == zk::kImSignedOut) {
        // The first signed-out poll requests a sign-in. Finding the messenger signed out again at
        // a later poll means that the attempt failed, so the wait ends instead of asking
        // repeatedly.
        if (m_wait->askedSignIn || !m_wait->messenger->SignIn())
            EndWait(false);
        else
            m_wait->askedSignIn = true;
        return;
    }
    EndWait(true);
}

void CAlertImDlg::EndWait(bool signedIn)
{
    m_pollTimer->stop();
    // Moving the wait out first makes Waiting() false while the callback runs, so the callback may
    // start another wait. The local pointer keeps the messenger and the callback alive until it
    // returns.
    const std::unique_ptr<Wait> wait = std::move(m_wait);
    QApplication::restoreOverrideCursor();
    for (QPushButton* button : findChildren<QPushButton*>())
        button->setEnabled(true);
    if (signedIn)
        ShowAddress(*wait->messenger);
    wait->then(signedIn);
}

void CAlertImDlg::OnSigninNow()
{
    if (m_wait)
        return;
    TakeControls();
    std::shared_ptr<zk::InstantMessenger> messenger = m_services.messenger();
    if (!messenger) {
        Refresh();
        return;
    }
    messenger->SignOut();
    // m_signedIn dates from the last Refresh, as does the caption, so the click does what the
    // button says even if Test has signed in since.
    if (m_signedIn) {
        Refresh();
        return;
    }
    WaitForSignIn(std::move(messenger), [this](bool) { Refresh(); });
}

void CAlertImDlg::OnTest()
{
    if (m_wait)
        return;
    TakeControls();
    std::shared_ptr<zk::InstantMessenger> messenger = m_services.messenger();
    if (!messenger) {
        m_services.message(NoAccountText());
        return;
    }
    // The callback uses m_text and m_contact as TakeControls left them when Test was pressed.
    WaitForSignIn(messenger, [this, messenger](bool signedIn) {
        if (!signedIn) {
            m_services.message(kSignInFailedText);
            return;
        }
        // With no text, Test checks the sign-in only and stays silent on success.
        if (m_text.isEmpty())
            return;
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const QString contact = ContactAddress(m_contact);
        const bool sent = messenger->Send(contact, m_text, std::chrono::milliseconds(kWaitBoundMs));
        // The cursor is restored before a failure is reported, so the message does not appear
        // under a wait cursor.
        QApplication::restoreOverrideCursor();
        if (!sent)
            m_services.message(
                QStringLiteral("The server did not take the test message to \"%1\".").arg(contact));
    });
}

void CAlertImDlg::reject()
{
    // Cancel waits for the end of a sign-in wait like the other buttons.
    if (m_wait)
        return;
    CAlertDialogBase::reject();
}

void CAlertImDlg::OnOK()
{
    if (m_wait)
        return;
    TakeControls();
    WriteDword("im_break", zk::DWORD(m_break));
    WriteDword("im_autoon", zk::DWORD(m_autoOn));
    WriteDword("im_autooff", zk::DWORD(m_autoOff));
    WriteDword("im_breaktime", zk::DWORD(m_breakTime));
    WriteString("im_text", m_text);
    WriteString("im_email", m_email);
    WriteString("im_contact", m_contact);
    accept();
}
