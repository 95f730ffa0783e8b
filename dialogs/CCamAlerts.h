#pragma once
// CCamAlerts: the camera sheet's "Alerts" page. It switches each alert type
// of the camera on or off, sets the disarm delay and the digital output
// number, all under "Cameras\<key name>\Alerts", and opens each type's
// configuration dialog, which writes its own values when closed with OK
// (a sheet Cancel keeps them). The sound and run dialogs are the page's own;
// the other four come from a dialog factory (by default the program's own
// e-mail, SMS, phone and instant-message dialogs), and their buttons stay
// disabled without one.
//
// Threading: GUI thread only.

#include "dialogs/AlertDialogServices.h"
#include "dialogs/CameraPage.h"

#include <QDialog>

#include <functional>
#include <memory>

class CCameraProps;
class CCameraWnd;
class CSpinButton;
class QCheckBox;
class QLineEdit;
class QPushButton;

enum class AlertType { Sound, Phone, Run, Sms, Email, Im };

// What an alert type's configuration dialog is opened with.
struct AlertDialogRequest {
    AlertType type;
    QString keyPath; // "Cameras\<key name>\Alerts"
    QWidget* parent;
    // The sheet's camera, given to the run and e-mail dialogs only; none
    // while a camera is being added.
    CCameraWnd* camera;
};
// Makes a type's dialog; none leaves the type to the page (sound and run) or
// does nothing.
using AlertDialogFactory = std::function<std::unique_ptr<QDialog>(const AlertDialogRequest&)>;

// The program's dialog of the e-mail, SMS, phone and instant-message types;
// none for the others.
std::unique_ptr<QDialog> MakeAlertDialog(
    const AlertDialogRequest& request, const AlertDialogServices& services);

class CCamAlerts : public CCameraPage {
public:
    static constexpr int kDialogId = 140;
    static constexpr int kSoundId = 1054;
    static constexpr int kPhoneId = 1059;
    static constexpr int kRunId = 1060;
    static constexpr int kSmsId = 1072;
    static constexpr int kEmailId = 1068;
    static constexpr int kImId = 1058;
    static constexpr int kDioId = 1061;
    static constexpr int kSoundConfigureId = 1064;
    static constexpr int kPhoneConfigureId = 1065;
    static constexpr int kRunConfigureId = 1069;
    static constexpr int kSmsConfigureId = 1073;
    static constexpr int kEmailConfigureId = 1066;
    static constexpr int kImConfigureId = 1067;
    static constexpr int kDelayId = 1190;
    static constexpr int kDelaySpinId = 1036;
    static constexpr int kDioNumberId = 1191;
    static constexpr int kDioNumberSpinId = 1037;
    static constexpr int kMaxDelay = 999;
    static constexpr int kMaxDioNumber = 3;

    CCamAlerts();

    // Set before the sheet opens.
    void SetDialogFactory(AlertDialogFactory factory) { m_factory = std::move(factory); }
    void SetDialogServices(AlertDialogServices services) { m_services = std::move(services); }

    bool OnInitDialog() override;
    void OnOK() override;

    void OnConfigure(AlertType type);
    void OnDio();

    // The page's values.
    int m_sound = 0;
    int m_phone = 0;
    int m_run = 0;
    int m_sms = 0;
    int m_email = 0;
    int m_im = 0;
    int m_delay = 0;
    int m_dio = 0;
    int m_dioNumber = 0;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    struct Row {
        AlertType type;
        int checkId;
        int configureId;
        const char* caption;
        const char* value;
        int CCamAlerts::*member;
    };
    static const Row kRows[6];

    QString KeyPath() const;
    std::unique_ptr<QDialog> MakeDialog(AlertType type);

    AlertDialogFactory m_factory;
    AlertDialogServices m_services;
    QCheckBox* m_checks[6] {};
    QPushButton* m_configure[6] {};
    QLineEdit* m_delayEdit = nullptr;
    QCheckBox* m_dioCheck = nullptr;
    QLineEdit* m_dioEdit = nullptr;
    CSpinButton* m_dioSpin = nullptr;
};
