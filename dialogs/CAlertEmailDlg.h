#pragma once
// CAlertEmailDlg: "Configure Email Alert". Edits a camera's e-mail alert
// under the key it is given ("Cameras\<key name>\Alerts"): the outgoing
// server profile (one of "server\email"), recipients, subject, body, the
// picture choice with its JPEG quality and scale, and the break between
// messages. OK writes the values at once; Cancel writes nothing. Test sends
// one message through the e-mail test dialog, with the camera's current
// picture when one is chosen and the camera has one.
//
// Threading: GUI thread only.

#include "dialogs/AlertDialogBase.h"

class CCameraWnd;
class CDigitsEdit;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class CAlertEmailDlg : public CAlertDialogBase {
public:
    static constexpr int kDialogId = 142;
    static constexpr int kServerId = 1046;
    static constexpr int kServersId = 1237;
    static constexpr int kRecipientId = 1073;
    static constexpr int kSubjectId = 1075;
    static constexpr int kBodyId = 1185;
    static constexpr int kImageId = 1074;
    static constexpr int kQualityId = 1116;
    static constexpr int kScaleId = 1117;
    static constexpr int kQualitySpinId = 1118;
    static constexpr int kScaleSpinId = 1119;
    static constexpr int kTestId = 1236;
    static constexpr int kMaxSubject = 100;
    static constexpr unsigned kIdsSampleRecipient = 58576;
    static constexpr unsigned kIdsSubject = 58511;
    static constexpr unsigned kIdsBody = 58521;
    static constexpr unsigned kIdsNoServer = 58750;
    static constexpr const char* kHelpTopic = "::/alerts.htm#email";

    // `camera` is none while a camera is being added.
    CAlertEmailDlg(const QString& keyPath, QWidget* parent, CCameraWnd* camera,
        AlertDialogServices services = {});

    QString m_server;
    QString m_recipient;
    QString m_subject;
    QString m_body;
    int m_attach = 1;
    int m_quality = 50;
    int m_scale = 50;
    int m_break = 1;
    int m_breakTime = 10;

    void OnTest() override;
    void OnOK() override;

private:
    void CreateControls();
    void TakeControls();

    CCameraWnd* const m_camera;
    QLineEdit* m_recipientEdit = nullptr;
    QLineEdit* m_subjectEdit = nullptr;
    QPlainTextEdit* m_bodyEdit = nullptr;
    QComboBox* m_imageList = nullptr;
    CDigitsEdit* m_qualityEdit = nullptr;
    CDigitsEdit* m_scaleEdit = nullptr;
};

// The camera's name in "Cameras\<name>\Alerts": the text between the last two
// backslashes.
QString CameraNameOfAlertsKey(const QString& keyPath);
