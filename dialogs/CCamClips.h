#pragma once
// CCamClips: the camera sheet's "Record" page. It edits how the camera
// records (ClipSettings.h): the clip file name, archival and protection,
// snapshots, when video is recorded, an alternative frame rate, when a clip
// is cut, and through "Format..." the Video Format dialog's values. OK
// stores them; the camera window that opened the sheet restarts the camera,
// which then records as set.
//
// Threading: GUI thread only.

#include "dialogs/CVideoFormatDlg.h"
#include "dialogs/CameraPage.h"
#include "dialogs/ClipSettings.h"

#include <QHash>

#include <vector>

class CCameraProps;
class CTenthsEdit;
class CSpinButton;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

class CCamClips : public CCameraPage {
public:
    static constexpr int kDialogId = 138;
    // Control ids (objectNames).
    static constexpr int kFileNameId = 1050;
    static constexpr int kDefaultNameId = 1058;
    static constexpr int kArchiveId = 32805;
    static constexpr int kProtectId = 1173;
    static constexpr int kSnapPeriodicId = 1061;
    static constexpr int kSnapMinutesId = 1031;
    static constexpr int kSnapMinutesSpinId = 1032;
    static constexpr int kSnapMotionId = 1062;
    static constexpr int kSnapSecondsId = 1033;
    static constexpr int kSnapSecondsSpinId = 1034;
    static constexpr int kQualityId = 1116;
    static constexpr int kQualitySpinId = 1118;
    static constexpr int kManualRadioId = 1044;
    static constexpr int kEveryRadioId = 1037;
    static constexpr int kPeriodId = 1023;
    static constexpr int kPeriodSpinId = 1024;
    static constexpr int kDurationId = 1025;
    static constexpr int kDurationSpinId = 1026;
    static constexpr int kContinuousRadioId = 1038;
    static constexpr int kCutMotionId = 1065;
    static constexpr int kMotionRadioId = 1041;
    static constexpr int kPreTriggerId = 1027;
    static constexpr int kPreTriggerSpinId = 1028;
    static constexpr int kAltRateId = 1067;
    static constexpr int kFrameRateId = 1080;
    static constexpr int kCombineId = 1064;
    static constexpr int kHoursId = 1039;
    static constexpr int kHoursSpinId = 1040;
    static constexpr int kMinutesId = 1042;
    static constexpr int kMinutesSpinId = 1043;
    static constexpr int kSizeLimitId = 1045;
    static constexpr int kSizeLimitSpinId = 1046;
    static constexpr int kFormatId = 1130;

    CCamClips();

    // What the Video Format dialog reaches (tests give their own codecs).
    void SetFormatServices(CVideoFormatDlg::Services services)
    {
        m_formatServices = std::move(services);
    }

    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnOK() override;

    // The handlers.
    void OnRecordMode();
    void OnDefaultName();
    void OnSnapshotChecks();
    void OnFrameRateEdited();
    void OnFormat();

    // The page's values.
    ClipSettings m_s;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The picture height the Video page holds now (the stored one while the
    // page is not there).
    int EditedHeight() const;
    void ShowFrameRate();
    QWidget* SpinOf(QWidget* edit) const;
    QLineEdit* IntegerEdit(int id, int spinId, int min, int max);
    CTenthsEdit* TenthsEdit(int id, int spinId, int min, int max);

    CVideoFormatDlg::Services m_formatServices;
    QLineEdit* m_fileName = nullptr;
    QCheckBox* m_defaultName = nullptr;
    QCheckBox* m_archive = nullptr;
    QCheckBox* m_protect = nullptr;
    QCheckBox* m_snapPeriodic = nullptr;
    CTenthsEdit* m_snapMinutes = nullptr;
    QCheckBox* m_snapMotion = nullptr;
    CTenthsEdit* m_snapSeconds = nullptr;
    QLineEdit* m_quality = nullptr;
    std::vector<QRadioButton*> m_radios;
    CTenthsEdit* m_period = nullptr;
    CTenthsEdit* m_duration = nullptr;
    QCheckBox* m_cutMotion = nullptr;
    QLineEdit* m_preTrigger = nullptr;
    QCheckBox* m_altRate = nullptr;
    QComboBox* m_frameRate = nullptr;
    QCheckBox* m_combine = nullptr;
    QLineEdit* m_hours = nullptr;
    QLineEdit* m_minutes = nullptr;
    CTenthsEdit* m_sizeLimit = nullptr;
    QPushButton* m_formatButton = nullptr;
    // The spin beside each number edit.
    QHash<QWidget*, QWidget*> m_spinOf;
};
