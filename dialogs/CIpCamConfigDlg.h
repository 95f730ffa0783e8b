#pragma once
// CIpCamConfigDlg: the modal dialog "Network IP camera configuration", opened
// by "Configure..." on the camera's Video page. It works on copies: the page
// fills the members, runs the dialog and takes the members back on OK;
// nothing is written to the store here. Choosing a model (after the dialog
// is set up) fills in that model's paths, parameters and audio format and
// the RTSP port its name carries.
//
// The password is shown masked only and never leaves the dialog but through
// its member.
//
// Threading: GUI thread only.

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <functional>

class CDigitsEdit;
class QComboBox;
class QLineEdit;
class QPushButton;

class CIpCamConfigDlg : public QDialog {
public:
    // Control ids (objectNames).
    static constexpr int kModelId = 1158;
    static constexpr int kAddressId = 1011;
    static constexpr int kHttpPortId = 1016;
    static constexpr int kHttpSpinId = 58501;
    static constexpr int kRtspPortId = 1017;
    static constexpr int kRtspSpinId = 58502;
    static constexpr int kUserId = 1159;
    static constexpr int kPasswordId = 1048;
    static constexpr int kVideoPathId = 1160;
    static constexpr int kParamsId = 1164;
    static constexpr int kAudioPathId = 1163;
    static constexpr int kAudioFormatId = 1142;
    // Length limits of the texts.
    static constexpr int kMaxUserChars = 40;
    static constexpr int kMaxPasswordChars = 20;
    static constexpr int kMaxVideoPathChars = 128;
    static constexpr int kMaxParamsChars = 100;
    // What OK says when the address is empty.
    static inline const QString kNoAddressText
        = QStringLiteral("Please enter the camera's IP address or host name.");
    // What OK says of a port box, or a port after the address's ":", outside
    // the ports a camera can have.
    static inline const QString kPortRangeText
        = QStringLiteral("Please enter a port from 1 to 65535.");
    static inline const QString kAddressPortRangeText
        = QStringLiteral("The port after the \":\" in the address must be from 1 to 65535.");

    // The bytes of the make table; by default resource 323.
    using TypeListSource = std::function<QByteArray()>;

    explicit CIpCamConfigDlg(QWidget* parent = nullptr, TypeListSource typeList = {});

    // The text of each audio format index.
    static const QStringList& AudioFormats();
    // Whether the paths and the audio format of `model` are edited by hand.
    static bool PathsEditable(int model);

    // Sets up the controls from the members; exec() runs it first.
    void OnInitDialog();
    // Selection change of the model list.
    void OnModelChange();
    // Takes the controls into the members and closes with Accepted; stays
    // open, with the reason shown, when the address is empty, a port is
    // outside 1 to 65535 or a text is too long.
    void OnOK();

    int exec() override;

    QPushButton* OkButton() const { return m_okButton; }

    // Members, in order.
    QString m_user;
    QString m_password;
    QString m_videoPath;
    QString m_audioPath;
    int m_audioFormat = 1;
    QString m_params;
    // A make table code; -1 when none.
    int m_model = 0;
    // False until the dialog is set up: the first model-change step only
    // sets the enabled states.
    bool m_modelChangeEnabled = false;
    int m_httpPort = 80;
    int m_rtspPort = 554;
    QString m_address;

private:
    void CreateControls();
    bool UpdateData(bool saveAndValidate);
    // The id of the selected model entry, -1 without a selection.
    int SelectedModel() const;

    TypeListSource m_typeList;
    bool m_bInitialised = false;
    QComboBox* m_modelCombo = nullptr;
    QLineEdit* m_addressEdit = nullptr;
    CDigitsEdit* m_httpEdit = nullptr;
    CDigitsEdit* m_rtspEdit = nullptr;
    QLineEdit* m_userEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QLineEdit* m_videoPathEdit = nullptr;
    QLineEdit* m_paramsEdit = nullptr;
    QLineEdit* m_audioPathEdit = nullptr;
    QComboBox* m_audioFormatCombo = nullptr;
    QPushButton* m_okButton = nullptr;
};
