#pragma once
// CAlertSoundDlg: "Configure Sound Alert". Edits the alarm sound of a camera
// and its timing under the key it is given ("Cameras\<key name>\Alerts"):
// the sound file, whether it loops and for how long, and the break between
// alarms. OK writes the values at once; Cancel writes nothing. Test plays
// the file once on the program's test player.
//
// Threading: GUI thread only.

#include "dialogs/AlertDialogBase.h"

class QPushButton;

class CAlertSoundDlg : public CAlertDialogBase {
public:
    static constexpr int kDialogId = 141;
    static constexpr int kPathId = 1055;
    static constexpr int kBrowseId = 1056;
    static constexpr int kLoopId = 1069;
    static constexpr int kLoopTimeId = 1071;
    static constexpr int kLoopSpinId = 1072;
    static constexpr int kTestId = 1059;
    static constexpr unsigned kIdsFilter = 58517;
    static constexpr unsigned kIdsTitle = 58518;
    static constexpr unsigned kIdsSoundError = 58921;
    static constexpr const char* kHelpTopic = "::/alerts.htm#sound";
    // The loop time in tenths of a second, 0.0 to 20.0 however it is set.
    static constexpr CTenthsEdit::TimeRange kLoopRange {0, 200, 0, 200, false};

    CAlertSoundDlg(const QString& keyPath, QWidget* parent, AlertDialogServices services = {});

    // The values, as read by the constructor and taken from the controls.
    QString m_path;
    int m_loop = 1;
    int m_loopTime = 20;
    int m_break = 1;
    int m_breakTime = 10;

    void OnBrowse();
    void OnTest() override;
    void OnLoop();
    void OnOK() override;

private:
    void CreateControls();
    void TakeControls();

    QCheckBox* m_loopCheck = nullptr;
    CTenthsEdit* m_loopEdit = nullptr;
};
