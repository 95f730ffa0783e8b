#pragma once
// COptsServer: the options sheet's "Web server" page. It edits the values
// under "server" that the web server reads when it starts, the sound played
// when a remote user connects, and through COptsEncoder the streaming
// encoder's values under "encoders\streaming 0". Its OK only writes; the
// server is started again by whoever ran the sheet. "Find address now" and
// the router address lookup are greyed, their tooltip naming the value to
// fill, while "checkip" is empty.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <optional>

class CHyperLink;
class CSpinButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// What the page asks of the machine; each defaults to the real thing (see
// COptsServer.cpp), tests give fakes.
struct ServerPageHooks {
    // The machine's LAN addresses, dotted, in interface order.
    std::function<QStringList()> lanAddresses;
    // The computer name the LAN address shows.
    std::function<QString()> computerName;
    // Whether the machine is connected to a network.
    std::function<bool()> connected;
    // The check-IP service's answer; none on failure.
    std::function<std::optional<QByteArray>()> checkIpAnswer;
    // A chosen folder; false when cancelled.
    std::function<bool(QWidget* parent, QString& folder)> chooseFolder;
    // A chosen sound file's path, empty on Cancel.
    std::function<QString(QWidget* parent)> chooseSound;

    ServerPageHooks WithDefaults() const;
};

// The first complete dotted IPv4 address ("a.b.c.d", each 0..255) in a
// check-IP answer; none when it holds no such address.
std::optional<QString> DottedIpv4In(QByteArrayView answer);

class COptsServer : public CAppPropertyPage {
public:
    static constexpr int kDialogId = 130;
    static constexpr int kEnableId = 1000;
    static constexpr int kPortId = 1016;
    static constexpr int kPortSpinId = 58501;
    static constexpr int kRootId = 1002;
    static constexpr int kRootBrowseId = 1013;
    static constexpr int kListId = 1006;
    static constexpr int kAuthenticateId = 1012;
    static constexpr int kLimitClipsId = 1065;
    static constexpr int kLanIpsId = 1193;
    static constexpr int kLanAddressId = 1192;
    static constexpr int kIpId = 1011;
    static constexpr int kAutoIpId = 1061;
    static constexpr int kRenewId = 1163;
    static constexpr int kRenewSpinId = 1164;
    static constexpr int kSoundId = 1062;
    static constexpr int kSoundPathId = 1055;
    static inline const QString kPortRangeText
        = QStringLiteral("Please enter a port from 1 to 65535.");
    static constexpr int kSoundBrowseId = 1056;
    static constexpr int kFindAddressId = 1057;
    static constexpr int kEncoderId = 1181;
    static constexpr int kLinkId = 1211;

    explicit COptsServer(ServerPageHooks hooks = {});

    bool OnInitDialog() override;
    bool OnSetActive() override;
    void OnOK() override;
    void OnEnable();
    void OnFindAddress();
    void OnEncoderOptions();

    int m_enable = 1;
    int m_port = 80;
    QString m_root;
    int m_list = 1;
    int m_authenticate = 0;
    int m_limitClips = 1;
    QString m_lanIp;
    QString m_ip;
    QString m_checkIp; // "checkip": the address lookups' service, empty for none
    int m_autoIp = 1;
    int m_renewIp = 10;
    int m_soundOnConnect = 1;
    QString m_connectPath;
    int m_objective = 1;
    int m_quality = 50;
    int m_bitrate = 512;
    int m_gop = 300;
    int m_bframes = 0;
    QString m_codec;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;

private:
    void UpdateLanAddress();

    ServerPageHooks m_hooks;
    bool m_shown = false;
    QCheckBox* m_enableCheck = nullptr;
    QLineEdit* m_portEdit = nullptr;
    CSpinButton* m_portSpin = nullptr;
    QLineEdit* m_rootEdit = nullptr;
    QPushButton* m_rootBrowse = nullptr;
    QCheckBox* m_listCheck = nullptr;
    QCheckBox* m_authenticateCheck = nullptr;
    QCheckBox* m_limitClipsCheck = nullptr;
    QComboBox* m_lanIps = nullptr;
    QLabel* m_lanAddress = nullptr;
    QLineEdit* m_ipEdit = nullptr;
    QCheckBox* m_autoIpCheck = nullptr;
    QLineEdit* m_renewEdit = nullptr;
    CSpinButton* m_renewSpin = nullptr;
    QCheckBox* m_soundCheck = nullptr;
    QLineEdit* m_soundPath = nullptr;
    QPushButton* m_soundBrowse = nullptr;
    QPushButton* m_findAddress = nullptr;
    QPushButton* m_encoder = nullptr;
    CHyperLink* m_link = nullptr;
};
