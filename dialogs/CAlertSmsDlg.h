#pragma once
// CAlertSmsDlg: "Configure SMS Alert". Edits a camera's SMS alert under the
// key it is given ("Cameras\<key name>\Alerts"): the outgoing server profile,
// the phone number, the carrier with its e-mail gateway, subject, text and
// the break between messages. The carrier table fills the gateway; its last
// line, "Other gateway", lets the user type one. OK writes the values at once
// unless the number or the gateway is empty; Test mails "<number>@<gateway>"
// through the e-mail test dialog.
//
// Threading: GUI thread only.

#include "dialogs/AlertDialogBase.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

class CAlertSmsDlg : public CAlertDialogBase {
public:
    static constexpr int kDialogId = 447;
    static constexpr int kServerId = 1046;
    static constexpr int kServersId = 1237;
    static constexpr int kToId = 1196;
    static constexpr int kCarrierId = 1194;
    static constexpr int kGatewayId = 1076;
    static constexpr int kSubjectId = 1075;
    static constexpr int kTextId = 1185;
    static constexpr int kTestId = 1236;
    static constexpr int kMaxTo = 12;
    static constexpr int kMaxGateway = 40;
    static constexpr int kMaxSubject = 20;
    static constexpr int kMaxText = 80;
    static constexpr unsigned kIdsSubject = 58511;
    static constexpr unsigned kIdsText = 58521;
    static constexpr unsigned kIdsNoServer = 58750;
    static constexpr unsigned kIdsMissing = 58751;
    static constexpr const char* kHelpTopic = "::/alerts.htm#SMS";

    CAlertSmsDlg(const QString& keyPath, QWidget* parent, AlertDialogServices services = {});

    QString m_server;
    QString m_to;
    QString m_carrier;
    QString m_gateway;
    QString m_subject;
    QString m_text;
    int m_break = 1;
    int m_breakTime = 10;

    void OnCarrier();
    void OnTest() override;
    void OnOK() override;

private:
    void CreateControls();
    void TakeControls();

    QLineEdit* m_toEdit = nullptr;
    QComboBox* m_carrierList = nullptr;
    QLineEdit* m_gatewayEdit = nullptr;
    QLineEdit* m_subjectEdit = nullptr;
    QPlainTextEdit* m_textEdit = nullptr;
};
