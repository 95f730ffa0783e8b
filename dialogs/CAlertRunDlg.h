#pragma once
// CAlertRunDlg: "Configure Run Alert". Edits the program a camera's run
// alert starts, its parameters, the window choice and the break between runs
// under the key it is given ("Cameras\<key name>\Alerts"). OK writes the
// values at once; Cancel writes nothing. Test starts the program now, the
// way the alert thread does (RunAlert.h), with "&CAM" replaced by the
// camera's short name; "&TYPE" stays as typed.
//
// Threading: GUI thread only.

#include "dialogs/AlertDialogBase.h"

#include <optional>

class CCameraWnd;
class QComboBox;
class QLineEdit;

class CAlertRunDlg : public CAlertDialogBase {
public:
    static constexpr int kDialogId = 182;
    static constexpr int kWindowId = 1101;
    static constexpr int kPathId = 1102;
    static constexpr int kBrowseId = 1103;
    static constexpr int kParamsId = 1104;
    static constexpr int kTestId = 1060;
    static constexpr unsigned kIdsFilter = 58515;
    static constexpr unsigned kIdsTitle = 58516;
    static constexpr const char* kHelpTopic = "::/alerts.htm#run";

    // `camera` is none while a camera is being added; `addingShortName` is
    // then the short name the sheet holds (empty: none yet).
    CAlertRunDlg(const QString& keyPath, QWidget* parent, CCameraWnd* camera,
        AlertDialogServices services = {}, QString addingShortName = {});

    CCameraWnd* Camera() const { return m_camera; }

    QString m_path;
    QString m_params;
    int m_window = 1;
    int m_break = 1;
    int m_breakTime = 10;

    void OnBrowse();
    void OnTest() override;
    void OnOK() override;

private:
    void CreateControls();
    void TakeControls();
    // What "&CAM" becomes: the camera's short name, else the one the sheet
    // holds while adding; none leaves "&CAM" as typed.
    std::optional<QString> CameraShortName() const;

    CCameraWnd* const m_camera;
    const QString m_addingShortName;
    QLineEdit* m_paramsEdit = nullptr;
    QComboBox* m_windowList = nullptr;
};
