#pragma once
// CCamWebcast: the camera sheet's "Webcast" page. Two groups: the web
// server's JPEG streams (on/off, quality and scale, with the size of one
// JPEG of the camera's current picture as the clients would get it) and the
// Windows Media webcast (audio, video or both; pulled from a port with a
// client limit, or pushed to a server; an optional client address list; the
// encoding profile through the Windows Media Format dialog). The values live
// in "Cameras\<key name>\WebCam", shared with the Post page. OK holds the
// numbers to their ranges and writes every value; an address list that does
// not parse keeps the page (and the sheet) open.
//
// Threading: GUI thread only.

#include "dialogs/CWmFormatDlg.h"
#include "dialogs/CameraPage.h"
#include "dialogs/JpegSizeEstimate.h"

#include <QImage>

#include <functional>
#include <memory>
#include <vector>

class CSpinButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class CCamWebcast : public CCameraPage {
public:
    static constexpr int kDialogId = 186;
    // Control ids (objectNames).
    static constexpr int kJpegEnableId = 1065;
    static constexpr int kQualityId = 1116;
    static constexpr int kQualitySpinId = 1118;
    static constexpr int kScaleId = 1117;
    static constexpr int kScaleSpinId = 1119;
    static constexpr int kEstimateId = 1120;
    static constexpr int kWmEnableId = 1066;
    static constexpr int kAvSelectId = 1112;
    static constexpr int kProfileId = 1145;
    static constexpr int kPullId = 1061;
    static constexpr int kPortId = 1017;
    static constexpr int kPortSpinId = 58502;
    static constexpr int kClientsId = 1111;
    static constexpr int kClientsSpinId = 1114;
    static constexpr int kPushId = 1210;
    static constexpr int kPushServerId = 1115;
    static constexpr int kPushUserId = 1121;
    static constexpr int kPushPasswordId = 1122;
    static constexpr int kIpLimitId = 1063;
    static constexpr int kIpListId = 1123;

    static constexpr unsigned kIdsBadAddress = 59121;
    static constexpr int kMinClients = 1;
    static constexpr int kMaxClients = 999;
    static constexpr int kMaxPort = 65535;

    // What the page reaches outside the sheet; tests give fakes.
    struct Services {
        // The Windows Media Format dialog on `values`; true (values changed)
        // after OK.
        std::function<bool(QWidget* owner, WmFormatValues& values)> editFormat;
        // The webcast ports of the program's cameras, in list order.
        std::function<std::vector<int>()> cameraPorts;
        // The edited camera's current picture; null when it is not running.
        std::function<QImage()> currentImage;
    };

    CCamWebcast();
    void SetServices(Services services);

    bool OnInitDialog() override;
    bool OnKillActive() override;
    void OnOK() override;

    // The handlers.
    void OnEnabling();
    void OnIpLimit();
    void OnProfile();
    void OnEstimate();

    // The estimate of the picture taken at initialisation (none when the
    // camera was not running).
    CJpegSizeEstimate* Estimate() const { return m_estimate.get(); }

    // The page's values, with the defaults of a missing value.
    WmFormatValues m_wm = WebcastFormatDefaults();
    int m_avSelect = 1;
    int m_clients = 3;
    QString m_pushServer;
    int m_quality = 85;
    int m_scale = 100;
    int m_port = 0;
    int m_jpeg = 1;
    int m_wmStream = 0;
    QString m_pushUser;
    QString m_pushPassword;
    int m_push = 0;
    int m_ipLimit = 0;
    QString m_ipLimitList;

    static WmFormatValues WebcastFormatDefaults();

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    QString KeyPath() const;
    bool RunFormatDialog();

    Services m_services;
    bool m_bImageTaken = false;
    std::unique_ptr<CJpegSizeEstimate> m_estimate;
    QCheckBox* m_jpegCheck = nullptr;
    QLineEdit* m_qualityEdit = nullptr;
    CSpinButton* m_qualitySpin = nullptr;
    QLineEdit* m_scaleEdit = nullptr;
    CSpinButton* m_scaleSpin = nullptr;
    QLabel* m_estimateText = nullptr;
    QCheckBox* m_wmCheck = nullptr;
    QComboBox* m_avBox = nullptr;
    QPushButton* m_profileButton = nullptr;
    std::vector<QRadioButton*> m_radios;
    QLineEdit* m_portEdit = nullptr;
    CSpinButton* m_portSpin = nullptr;
    QLineEdit* m_clientsEdit = nullptr;
    CSpinButton* m_clientsSpin = nullptr;
    QLineEdit* m_pushServerEdit = nullptr;
    QLineEdit* m_pushUserEdit = nullptr;
    QLineEdit* m_pushPasswordEdit = nullptr;
    QCheckBox* m_ipLimitCheck = nullptr;
    QLineEdit* m_ipListEdit = nullptr;
};
