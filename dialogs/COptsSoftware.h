#pragma once
// COptsSoftware: the options sheet's "Software" page. It edits how the live
// view and the clip viewer behave (values under "Options" and "clips"); its
// OK also sets the program's live frame interval at once.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class CSpinButton;

class COptsSoftware : public CAppPropertyPage {
public:
    static constexpr int kDialogId = 440;
    static constexpr int kGdiId = 1069;
    static constexpr int kLiveCycleId = 1061;
    static constexpr int kCycleSecId = 1213;
    static constexpr int kCycleSecSpinId = 1214;
    static constexpr int kCycleMotionId = 1074;
    static constexpr int kAutoAudioId = 1070;
    static constexpr int kShowCxnErrorsId = 1072;
    static constexpr int kForceForegroundId = 1073;
    static constexpr int kDoubleClickId = 1225;
    static constexpr int kLimitLiveId = 1062;
    static constexpr int kLiveFpsId = 1215;
    static constexpr int kLiveFpsSpinId = 1216;
    static constexpr int kLoopId = 1068;
    static constexpr int kViewSnapId = 1065;
    static constexpr int kViewMovieId = 1066;
    static constexpr int kAutoPlayId = 1067;
    static constexpr int kMinSpin = 1;
    static constexpr int kMaxSpin = 30;

    // Sets the program's live frame interval in ms (0: no limit); by
    // default the application's.
    using IntervalSetter = std::function<void(int ms)>;

    explicit COptsSoftware(IntervalSetter setInterval = {});

    bool OnInitDialog() override;
    void OnOK() override;
    void OnAutoCycle();
    void OnLimitLive();

    int m_gdi = 0;
    int m_liveCycle = 1;
    int m_cycleSec = 3;
    int m_cycleMotion = 1;
    int m_autoAudio = 0;
    int m_showCxnErrors = 1;
    int m_forceForeground = 0;
    int m_doubleClick = 0;
    int m_limitLive = 1;
    int m_liveFps = 10;
    int m_loop = 1;
    int m_viewSnap = 1;
    int m_viewMovie = 1;
    int m_autoPlay = 1;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    void ApplyEnabling();

    IntervalSetter m_setInterval;
    QCheckBox* m_gdiCheck = nullptr;
    QCheckBox* m_liveCycleCheck = nullptr;
    QLineEdit* m_cycleSecEdit = nullptr;
    CSpinButton* m_cycleSecSpin = nullptr;
    QCheckBox* m_cycleMotionCheck = nullptr;
    QCheckBox* m_autoAudioCheck = nullptr;
    QCheckBox* m_showCxnErrorsCheck = nullptr;
    QCheckBox* m_forceForegroundCheck = nullptr;
    QComboBox* m_doubleClickList = nullptr;
    QCheckBox* m_limitLiveCheck = nullptr;
    QLineEdit* m_liveFpsEdit = nullptr;
    CSpinButton* m_liveFpsSpin = nullptr;
    QCheckBox* m_loopCheck = nullptr;
    QCheckBox* m_viewSnapCheck = nullptr;
    QCheckBox* m_viewMovieCheck = nullptr;
    QCheckBox* m_autoPlayCheck = nullptr;
};
