#pragma once
// CCamTriggers: the camera sheet's "Motion sensor" page. It edits the camera's
// page-wide motion switch and its seven motion profiles (MotionProfiles.h),
// and while it is open drives the running camera's detector live through the
// detector's own setters, which take its lock: every change shows at once on
// the live image and on the page's level bar. OK stores all seven profiles;
// Cancel asks the camera to reload its stored settings.
//
// Threading: GUI thread only.

#include "dialogs/CameraPage.h"
#include "dialogs/MotionProfiles.h"

#include <QTimer>

#include <array>
#include <functional>
#include <optional>

class CCameraProps;
class CCameraWnd;
class CDigitsEdit;
class CMotionDetector;
class CProfileCombo;
class CTenthsEdit;
class CTextProgressCtrl;
class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

class CCamTriggers : public CCameraPage {
public:
    static constexpr int kDialogId = 134;
    // Control ids (objectNames).
    static constexpr int kEnabledId = 1025;
    static constexpr int kProfileId = 1112;
    static constexpr int kCopyId = 32791;
    static constexpr int kPasteId = 1209;
    static constexpr int kSenseId = 1024;
    static constexpr int kLevelId = 1023;
    static constexpr int kTriggeredId = 1232;
    static constexpr int kMakeId = 1029;
    static constexpr int kMakeSpinId = 1030;
    static constexpr int kBreakId = 1021;
    static constexpr int kBreakSpinId = 1022;
    static constexpr int kLuminanceId = 1032;
    static constexpr int kBlobsId = 1033;
    static constexpr int kShowMotionId = 1026;
    static constexpr int kRestoreId = 1106;
    static constexpr int kMaskId = 1027;
    static constexpr int kEditMaskId = 1028;
    static constexpr int kGroupsId = 1036;
    static constexpr int kSelectId = 1037;
    static constexpr int kDioId = 1061;
    static constexpr int kDioNumberId = 1191;
    static constexpr int kDioSpinId = 1038;
    static constexpr int kNoAlertsId = 1034;
    static constexpr int kContinuousId = 1035;
    static constexpr int kContrastId = 1031;
    static constexpr int kLevelTimerMs = 200;

    // The camera-group chooser: the chosen groups, none when cancelled.
    using SelectGroupsRunner
        = std::function<std::optional<QString>(QWidget* parent, const QString& groups)>;
    // Installed by the code that owns the chooser; "Select..." stays disabled
    // while none is installed.
    static void SetSelectGroupsRunner(SelectGroupsRunner runner);
    // The mask editor: runs it on the bits, true on OK. By default
    // CMotionMaskDlg.
    using MaskEditorRunner
        = std::function<bool(CCameraWnd& camera, std::vector<uint8_t>& bits, QWidget* parent)>;
    void SetMaskEditorRunner(MaskEditorRunner runner) { m_runMaskEditor = std::move(runner); }

    CCamTriggers();

    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    // The handlers.
    void OnProfileSwitch();
    void OnEnableSwitch();
    void OnLevelTimer();
    void OnCopy();
    void OnPaste();
    void OnEditMask();
    void OnSelectGroups();

    // State (members of the page besides its controls).
    int m_enabled = 0;
    int m_profileIndex = -1;
    int m_maskWidth = 320;
    int m_maskHeight = 240;
    int m_copiedIndex = -1;
    std::array<MotionProfile, kMotionProfileCount> m_profiles;

    QTimer& LevelTimer() { return m_levelTimer; }

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    CCameraWnd* Camera() const;
    // The detector of the camera, none while a camera is being added.
    CMotionDetector* Detector() const;
    MotionProfile& Edited() { return m_profiles[size_t(m_profileIndex)]; }
    void StoreControls();
    void LoadControls();
    void UpdateEditMask();
    void UpdateGroupControls();
    void UpdateDioControls();

    QCheckBox* m_enabledCheck = nullptr;
    CProfileCombo* m_profileCombo = nullptr;
    QPushButton* m_copyButton = nullptr;
    QPushButton* m_pasteButton = nullptr;
    QSlider* m_senseSlider = nullptr;
    CTextProgressCtrl* m_levelBar = nullptr;
    QLabel* m_triggeredLabel = nullptr;
    CTenthsEdit* m_makeEdit = nullptr;
    CTenthsEdit* m_breakEdit = nullptr;
    QCheckBox* m_luminanceCheck = nullptr;
    QCheckBox* m_blobsCheck = nullptr;
    QCheckBox* m_showMotionCheck = nullptr;
    QCheckBox* m_restoreCheck = nullptr;
    QCheckBox* m_maskCheck = nullptr;
    QPushButton* m_editMaskButton = nullptr;
    QCheckBox* m_groupsCheck = nullptr;
    QPushButton* m_selectButton = nullptr;
    QCheckBox* m_dioCheck = nullptr;
    CDigitsEdit* m_dioEdit = nullptr;
    QCheckBox* m_noAlertsCheck = nullptr;
    QCheckBox* m_continuousCheck = nullptr;
    QSlider* m_contrastSlider = nullptr;
    QTimer m_levelTimer;
    MaskEditorRunner m_runMaskEditor;
};
