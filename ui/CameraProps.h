#pragma once
// CCameraProps: the camera property sheet as its callers use it. The caller
// sets the owning camera (none while adding), the key name (the camera's
// registry key "Cameras\<key name>"), the new name and the short name, runs
// DoModal and acts on the result and the names the sheet leaves:
//   kIdOk      - confirmed; an empty new name asks for the camera's deletion;
//   kIdCancel  - cancelled;
//   kImported  - a camera file was imported under the new name.
//
// For now the sheet is one small page: the camera's name and short name. The
// short name is sanitised as typed; OK stays disabled while either is empty
// or taken by another camera (ignoring case). OK writes "shortname" and
// "enabled" under the key.
//
// Threading: GUI thread only.

#include <QDialog>
#include <QString>

#include <utility>
#include <vector>

class CCameraWnd;
class QDialogButtonBox;
class QLineEdit;

class CCameraProps : public QDialog {
public:
    static constexpr int kIdOk = 1;
    static constexpr int kIdCancel = 2;
    static constexpr int kImported = 58910;
    static constexpr unsigned kIdsCaption = 58755;

    explicit CCameraProps(QWidget* parent = nullptr);

    CCameraWnd* m_pCamera = nullptr;
    QString m_keyName;
    QString m_newName;
    QString m_shortName;
    // The other cameras' names and short names, which the edited ones must
    // not take.
    std::vector<std::pair<QString, QString>> m_otherCameras;

    // Shows the sheet modally: kIdOk, kIdCancel or kImported.
    int DoModal();

    // The page's controls and checks (the modal loop fills them first).
    void InitPage();
    QLineEdit* NameEdit() const { return m_nameEdit; }
    QLineEdit* ShortNameEdit() const { return m_shortEdit; }
    bool OkEnabled() const;
    // Takes the edits into the names and writes the settings.
    void OnOK();

private:
    void UpdateNames();

    QLineEdit* m_nameEdit = nullptr;
    QLineEdit* m_shortEdit = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
};
