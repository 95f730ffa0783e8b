#pragma once
// CRecordMessageDlg: "Record Message". Records a short sound from one of the
// program's audio inputs into a fresh private temporary WAV file, plays it
// back in a loop and, on OK, saves it where the user chooses (moved there,
// or copied when it cannot be moved; an existing file is replaced). The
// chosen input and format are kept under "AudioRecorder". Cancel deletes the
// recording.
//
// Threading: GUI thread only; the recording is written by the input's own
// notification thread.

#include "platform/errors/Errors.h"

#include <QDialog>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CAudioCaptureDevice;
class CAudioDeviceManager;
class QComboBox;
class QPushButton;

namespace zk {
class CSoundPlayer;
}

struct RecordMessageServices {
    // The save-file picker: the chosen path, none when cancelled.
    std::function<std::optional<QString>(QWidget* owner, const QString& title,
        const QString& folder, const QString& filter, const QString& suffix)>
        pickSaveFile;
    std::function<void(const QString& topic)> help;
    // The tick the temporary name starts from.
    std::function<uint32_t()> tick;
    // Moves a file over another (replacing it); false when it cannot.
    std::function<bool(const QString& from, const QString& to)> move;

    RecordMessageServices WithDefaults() const;
};

// The program's save-file picker (Qt's own dialog, asking before it
// replaces a file); `suffix` is added to a typed name.
std::optional<QString> PickSaveFile(QWidget* owner, const QString& title, const QString& folder,
    const QString& filter, const QString& suffix);

// Puts `from` at `to`, replacing `to`: moved, else copied (then `from`
// removed). A failed copy leaves `to` as it was. False when neither worked.
bool MoveOrCopyFile(const QString& from, const QString& to,
    const std::function<bool(const QString&, const QString&)>& move);

class CRecordMessageDlg : public QDialog {
public:
    static constexpr int kDialogId = 186;
    static constexpr int kDeviceId = 1101;
    static constexpr int kFormatId = 1102;
    static constexpr int kRecordId = 1103;
    static constexpr int kPlayId = 1104;
    static constexpr int kStopId = 1105;
    static constexpr int kHelpId = 9;
    static constexpr unsigned kIdsFilter = 58517;
    static constexpr unsigned kIdsTitle = 58519;
    static constexpr const char* kHelpTopic = "::/alerts.htm#recmsg";
    // How often a playing sound is looked at for its end.
    static constexpr int kPlayPollMs = 20;

    // `devices` defaults to the program's list.
    explicit CRecordMessageDlg(QWidget* parent = nullptr, CAudioDeviceManager* devices = nullptr,
        RecordMessageServices services = {});
    ~CRecordMessageDlg() override;

    void OnRecord();
    void OnPlay();
    void OnStop();
    void accept() override;
    void reject() override;

    // The sound file: the temporary recording, after OK the chosen file.
    const QString& FileName() const { return m_fileName; }
    int m_device = 0;
    int m_format = 0;
    bool Recording() const { return m_recordingOn != nullptr; }
    bool Playing() const;

private:
    void CreateControls();
    void SetButtons(bool running);
    void OnPlayTick();

    CAudioDeviceManager& m_devices;
    const RecordMessageServices m_services;
    QString m_fileName;
    bool m_saved = false;
    CAudioCaptureDevice* m_recordingOn = nullptr;
    std::unique_ptr<zk::CSoundPlayer> m_player;
    QTimer m_playTimer;

    QComboBox* m_deviceCombo = nullptr;
    QComboBox* m_formatCombo = nullptr;
    QPushButton* m_recordButton = nullptr;
    QPushButton* m_playButton = nullptr;
    QPushButton* m_stopButton = nullptr;
    QPushButton* m_okButton = nullptr;
};
