#pragma once
// CAlertImDlg: "Configure IM Alert". Edits a camera's instant-message alert
// under the key it is given ("Cameras\<key name>\Alerts"): automatic sign-in
// and sign-out, the signed-in address, the contact, the text and the break
// between messages. It asks the program's messenger for its status, the
// signed-in address and the contact list ("Name (address)"); "Signin now"
// signs out or in, and Test sends the text to the contact as one chat
// message. Waiting for a sign-in polls the messenger every 100 ms from a
// timer, with the dialog's buttons disabled, for at most 30 s. Without a
// usable account (no messenger) opening the dialog and Test say what is
// missing and the zkconfig settings that set it up; a failed sign-in, contact
// list or message is said in words too.
//
// Threading: GUI thread only.

#include "dialogs/AlertDialogBase.h"

#include <cstdint>
#include <functional>
#include <memory>

class QComboBox;
class QLineEdit;
class QPushButton;
class QTimer;

namespace zk {
class InstantMessenger;
}

class CAlertImDlg : public CAlertDialogBase {
public:
    static constexpr int kDialogId = 143;
    static constexpr int kAutoOnId = 1077;
    static constexpr int kAutoOffId = 1079;
    static constexpr int kSigninId = 1047;
    static constexpr int kContactId = 1075;
    static constexpr int kTextId = 1049;
    static constexpr int kSigninNowId = 1078;
    static constexpr int kTestId = 1076;
    static constexpr unsigned kIdsSignin = 58606;
    static constexpr unsigned kIdsSignout = 58607;
    static constexpr const char* kHelpTopic = "::/alerts.htm#im";
    static constexpr int kPollMs = 100;
    static constexpr uint64_t kWaitBoundMs = 30000;
    // The empty sign-in address without an account.
    static inline const QString kNoAccountPlaceholder
        = QStringLiteral("No account (zkconfig 'server\\im')");
    static inline const QString kSignInFailedText = QStringLiteral(
        "Could not sign in to the instant-message server. Check the account's password and "
        "server (zkconfig get 'server\\im'), and that the server offers STARTTLS with a "
        "certificate this machine trusts.");
    static constexpr CTenthsEdit::TimeRange kImBreakRange {0, 200, 1, 200, false};

    CAlertImDlg(const QString& keyPath, QWidget* parent, AlertDialogServices services = {});
    ~CAlertImDlg() override;

    int m_autoOn = 1;
    int m_autoOff = 1;
    QString m_email;
    QString m_contact;
    QString m_text;
    int m_break = 1;
    int m_breakTime = 10;

    void Refresh();
    void OnSigninNow();
    void OnTest() override;
    void OnOK() override;
    // One poll of a sign-in wait (the timer's tick).
    void OnPoll();
    bool Waiting() const;
    bool SignedIn() const { return m_signedIn; }

    // What is missing when there is no messenger, and the settings that
    // set the account up.
    static QString NoAccountText();

    // The address a contact entry names: the text after its last "(" without
    // the last character, or the whole text.
    static QString ContactAddress(const QString& contact);

private:
    void CreateControls();
    void TakeControls();
    // Polls until the messenger is signed in (one sign-in request when it is
    // signed out) or the wait ends; then runs `then` with the outcome.
    void WaitForSignIn(
        std::shared_ptr<zk::InstantMessenger> messenger, std::function<void(bool signedIn)> then);
    void EndWait(bool signedIn);
    void ShowAddress(zk::InstantMessenger& messenger);
    void reject() override;

    QLineEdit* m_signinEdit = nullptr;
    QComboBox* m_contactList = nullptr;
    QLineEdit* m_textEdit = nullptr;
    QCheckBox* m_autoOnCheck = nullptr;
    QCheckBox* m_autoOffCheck = nullptr;
    QPushButton* m_signinNow = nullptr;
    QTimer* m_pollTimer = nullptr;
    bool m_signedIn = false;

    struct Wait;
    std::unique_ptr<Wait> m_wait;
};
