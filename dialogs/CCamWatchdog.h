#pragma once
// CCamWatchdog: the camera sheet's "Watchdog" page. It edits how the camera
// watches its video signal (loss detection and its time-out, reconnects and
// the network camera reset, monochrome as a loss, the alert after some
// time-outs, the periodic reset) under "Cameras\<key name>\Watchdog". OK
// holds the numbers to their ranges and writes all ten values, greyed ones
// too.
//
// Threading: GUI thread only.

#include "dialogs/CameraPage.h"

class CCameraProps;
class CSpinButton;
class QCheckBox;
class QLabel;
class QLineEdit;

class CCamWatchdog : public CCameraPage {
public:
    static constexpr int kDialogId = 448;
    static constexpr int kDetectId = 1062;
    static constexpr int kTimeoutLabelId = 1105;
    static constexpr int kTimeoutId = 1161;
    static constexpr int kTimeoutSpinId = 1162;
    static constexpr int kTimeoutUnitId = 1220;
    static constexpr int kReconnectId = 1065;
    static constexpr int kRetriesId = 1165;
    static constexpr int kRetriesSpinId = 1166;
    static constexpr int kRetriesUnitId = 1221;
    static constexpr int kMonochromeId = 1064;
    static constexpr int kTriggerId = 1063;
    static constexpr int kTriggerAfterId = 1167;
    static constexpr int kTriggerAfterSpinId = 1168;
    static constexpr int kTriggerAfterUnitId = 1222;
    static constexpr int kContinuousId = 1066;
    static constexpr int kAutoResetId = 1061;
    static constexpr int kHoursId = 1163;
    static constexpr int kHoursSpinId = 1164;
    static constexpr int kHoursUnitId = 1223;

    static constexpr int kMinTimeout = 30;
    static constexpr int kMaxTimeout = 120;
    static constexpr int kMinCount = 1;
    static constexpr int kMaxCount = 999;

    CCamWatchdog();

    bool OnInitDialog() override;
    void OnOK() override;

    // The check handlers.
    void OnDetect();
    void OnTrigger();
    void OnReconnect();
    void OnAutoReset();

    // The page's values, with the defaults of a missing value.
    int m_enabled = 1;
    int m_monochrome = 0;
    int m_trigger = 0;
    int m_autoReset = 0;
    int m_timeout = 30;
    int m_retries = 5;
    int m_continuousTrigger = 0;
    int m_triggerAfter = 2;
    int m_reconnect = 1;
    int m_autoResetHours = 24;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    QString KeyPath() const;
    void EnableDetection();
    void EnableTrigger();
    void EnableRetries();
    void EnableAutoReset();

    QCheckBox* m_detectCheck = nullptr;
    QCheckBox* m_reconnectCheck = nullptr;
    QCheckBox* m_monochromeCheck = nullptr;
    QCheckBox* m_triggerCheck = nullptr;
    QCheckBox* m_continuousCheck = nullptr;
    QCheckBox* m_autoResetCheck = nullptr;
    QLineEdit* m_timeoutEdit = nullptr;
    QLineEdit* m_retriesEdit = nullptr;
    QLineEdit* m_triggerAfterEdit = nullptr;
    QLineEdit* m_hoursEdit = nullptr;
    CSpinButton* m_timeoutSpin = nullptr;
    CSpinButton* m_retriesSpin = nullptr;
    CSpinButton* m_triggerAfterSpin = nullptr;
    CSpinButton* m_hoursSpin = nullptr;
    QLabel* m_timeoutLabel = nullptr;
    QLabel* m_timeoutUnit = nullptr;
    QLabel* m_retriesUnit = nullptr;
    QLabel* m_triggerAfterUnit = nullptr;
    QLabel* m_hoursUnit = nullptr;
};
