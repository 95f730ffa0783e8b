#pragma once
// CCamAudio: the camera sheet's "Audio" page. It chooses whether and where
// the camera's sound is captured (the network camera's stream, the video
// device's sound or a separate audio input of the sound server), the capture
// format, the input line and its gain, and what the sound is for (recording,
// webcasting, triggering the motion sensor at a sensitivity). On a running
// camera whose audio input runs, the input choice and the gain act at once,
// and a meter shows the camera's sound level against the sensitivity.
//
// The inputs of a sound server source are its ports; the gain is the
// source's volume, so every input of a device reads the same gain.
// "Properties..." and "EQ..." have nothing to open here and stay disabled.
//
// Threading: GUI thread only; the meter reads the camera's level value,
// which the camera thread writes, without a lock.

#include "dialogs/AudioPageRules.h"
#include "dialogs/CameraPage.h"
#include "dialogs/CaptureDeviceList.h"

#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CAudioSource;
class CCameraWnd;
class CTextProgressCtrl;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;

// What the page asks of the sound server; tests give fakes.
struct AudioPageLayer {
    std::function<std::vector<zk::AudioDeviceInfo>()> sources;
    std::function<std::vector<zk::AudioPortInfo>(const QString& source)> ports;
    // The source's volume as a fraction of the normal one; none unreadable.
    std::function<std::optional<double>(const QString& source)> volume;

    AudioPageLayer WithDefaults() const;
};

class CCamAudio : public CCameraPage {
public:
    static constexpr int kDialogId = 135;
    static constexpr int kEnableId = 1079;
    static constexpr int kNetworkId = 1008;
    static constexpr int kCameraDeviceId = 1007;
    static constexpr int kCaptureDeviceId = 1006;
    static constexpr int kWaveInId = 1009;
    static constexpr int kForce48Id = 1062;
    static constexpr int kDeviceId = 1043;
    static constexpr int kFormatId = 1093;
    static constexpr int kInputId = 1096;
    static constexpr int kGainId = 1122;
    static constexpr int kPropertiesId = 1017;
    static constexpr int kEqId = 1018;
    static constexpr int kWaveInListId = 1097;
    static constexpr int kWebcastId = 1098;
    static constexpr int kRecordId = 1094;
    static constexpr int kTriggerId = 1095;
    static constexpr int kSenseId = 1024;
    static constexpr int kMeterId = 1023;
    static constexpr int kOffsetId = 1039;
    static constexpr int kOffsetSpinId = 1040;
    static constexpr int kMeterTimerId = 1;
    static constexpr int kMeterIntervalMs = 200;

    explicit CCamAudio(AudioPageLayer layer = {});
    ~CCamAudio() override;

    bool OnInitDialog() override;
    void OnOK() override;

    // The steps of the page's controls.
    void OnEnable();
    void OnSource();
    void OnTriggerClicked();
    void OnTimer(int id);
    void OnDeviceSelected();
    void OnFormatSelected();
    void OnInputSelected();
    void OnGainMoved(int position);
    bool MeterTimerRunning() const { return m_meterTimer.isActive(); }

    // The page's values, with the defaults of a missing value.
    int m_audio = 0;
    int m_source = zk::audiopage::kNetworkStream;
    int m_record = 1;
    int m_webcast = 1;
    int m_trigger = 0;
    int m_force48 = 0;
    int m_gain = 5000;
    int m_sense = 10000;
    QString m_deviceName;
    QString m_input = QStringLiteral("Microphone");
    zk::audiopage::AudioFormat m_format;
    // The selected device's entry (owned by m_entries), or none.
    CaptureDeviceEntry* m_entry = nullptr;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    void EnumerateDevices();
    // The sheet's camera's audio input while it runs, else none.
    CAudioSource* RunningAudio() const;
    CCameraWnd* Camera() const;
    void SetSlider(QSlider* slider, int position);

    AudioPageLayer m_layer;
    std::vector<std::unique_ptr<CaptureDeviceEntry>> m_entries;
    QTimer m_meterTimer;
    bool m_settingSlider = false;

    QCheckBox* m_enableCheck = nullptr;
    std::vector<QRadioButton*> m_sourceRadios;
    QCheckBox* m_force48Check = nullptr;
    QComboBox* m_deviceCombo = nullptr;
    QComboBox* m_formatCombo = nullptr;
    QComboBox* m_inputCombo = nullptr;
    QSlider* m_gainSlider = nullptr;
    QPushButton* m_propertiesButton = nullptr;
    QPushButton* m_eqButton = nullptr;
    QComboBox* m_waveInCombo = nullptr;
    QCheckBox* m_webcastCheck = nullptr;
    QCheckBox* m_recordCheck = nullptr;
    QCheckBox* m_triggerCheck = nullptr;
    QSlider* m_senseSlider = nullptr;
    CTextProgressCtrl* m_meter = nullptr;
    QLineEdit* m_offsetEdit = nullptr;
};
