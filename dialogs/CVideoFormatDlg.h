#pragma once
// CVideoFormatDlg: the modal dialog "Video Format", opened by the camera's
// Record page. It chooses the clip file format, the video codec with its
// quality, key-frame interval and frame-size limit, keeps the codec's own
// configuration block (the "<fourcc>_config" value of the camera key, read
// here) and, for Windows Media files, opens the Windows Media Format dialog.
// "Properties..." shows the codec's own settings; it is greyed, with a
// tooltip saying why, for a codec that keeps none (the program's codecs).
// It works on copies: the caller fills the members, runs the dialog and
// stores them after OK.
//
// Threading: GUI thread only.

#include "dialogs/CWmFormatDlg.h"
#include "recording/CodecConfiguration.h"

#include <QByteArray>
#include <QDialog>
#include <QString>

#include <functional>
#include <vector>

class CDigitsEdit;
class QComboBox;
class QPushButton;
class QRadioButton;

class CVideoFormatDlg : public QDialog {
public:
    // Control ids (objectNames).
    static constexpr int kAviRadioId = 1126;
    static constexpr int kZkdRadioId = 1130;
    static constexpr int kWmvRadioId = 1124;
    static constexpr int kCodecId = 1177;
    static constexpr int kFrameSizeId = 1178;
    static constexpr int kFrameSizeSpinId = 1175;
    static constexpr int kQualityId = 1116;
    static constexpr int kQualitySpinId = 1118;
    static constexpr int kKeyRateId = 1117;
    static constexpr int kKeyRateSpinId = 1119;
    static constexpr int kPropertiesId = 1179;
    static constexpr int kHelpId = 1248;

    static constexpr const char* kHelpTopic = "::/recording.htm#FORMAT";

    // What the dialog reaches outside; tests give their own.
    struct Services {
        // The codecs' configuration (empty: OpenCodecConfiguration).
        CodecConfigurationOpener openCodec;
        // Whether the xvidcore library is loaded (empty: the program's).
        std::function<bool()> xvidLoaded;
        // Opens a help topic (empty: the program's help).
        std::function<void(const QString& topic)> help;
    };

    explicit CVideoFormatDlg(QWidget* parent = nullptr, Services services = {});

    void OnInitDialog();
    // A file-format radio clicked (and the end of initialisation).
    void OnStateStep();
    // Selection change of the codec list.
    void OnCodecChange();
    void OnProperties();
    void OnOK();
    int exec() override;
    QPushButton* OkButton() const { return m_okButton; }

    // Members.
    QString m_cameraKey; // names "Cameras\<key name>"
    QString m_codec = QStringLiteral("H264"); // "vcodec"
    QByteArray m_config; // "<fourcc>_config"
    int m_fileFormat = 0; // "movieformat": 0 AVI, 1 zkd, 2 Windows Media
    int m_quality = 80; // "moviequality"
    int m_frameSize = 100; // "framesize", KB
    int m_keyRate = 100; // "keyrate", frames
    WmFormatValues m_wm;
    QString m_clsid; // "clsid", carried through

private:
    void CreateControls();
    void UpdateData(bool saveAndValidate);
    void SetStates();
    // Reads the codec's block from the camera key and replaces it with the
    // codec's state when their sizes differ.
    void LoadConfig();
    bool RunWmDialog();

    Services m_services;
    bool m_bInitialised = false;
    std::vector<QRadioButton*> m_radios;
    QComboBox* m_codecList = nullptr;
    CDigitsEdit* m_frameSizeEdit = nullptr;
    CDigitsEdit* m_qualityEdit = nullptr;
    CDigitsEdit* m_keyRateEdit = nullptr;
    QPushButton* m_properties = nullptr;
    QPushButton* m_okButton = nullptr;
};
