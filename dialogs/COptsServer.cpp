/*
 * Edits the web server's settings, drawing on the registry, the controls and what the hooks report
 * about the machine. OnInitDialog loads the members and fills the controls, OnSetActive shows the
 * LAN address for the first time, and DoDataExchange refuses a bad port or router address on save.
 * The encoder values are only carried by this page and are edited in a dialog of their own.
 * Nothing is written to the registry before OnOK, which stores the members and relies on an
 * exchange having run.
 */
#include "dialogs/COptsServer.h"

#include "app/RegistryHelpers.h"
#include "dialogs/CEditUserDlg.h"
#include "dialogs/COptsEncoder.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/NumberEdits.h"
#include "platform/paths/Paths.h"
#include "remote/WebServer.h"
#include "ui/MainFrame.h"
#include "ui/controls/HyperLink.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;

namespace {

const QString kServer = QStringLiteral("server");
const QString kEncoder = QStringLiteral("encoders\\streaming 0");

// Why the address lookups are greyed without a check-IP address.
const QString kNoCheckIp = QStringLiteral(
    "No address service is set. Fill the \"server\" value \"checkip\" with the http://\n"
    "address of a page that answers with this network's public IPv4 address:\n"
    "zkconfig set server checkip --sz http://...");

// A dotted IPv4 address, each field 0..255.
const QString kIpv4Field = QStringLiteral("(25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)");

// Builds two patterns from the same parts. The full one is four fields joined by dots. The partial
// one makes each field optional and puts each dot, with all that follows it, into an optional
// group: F?(.F?(.F?(.F?)?)?)? where F is a field. So "192.168" passes the partial pattern but not
// the full one. Both refuse "256" and a leading zero as in "01".
QRegularExpression Ipv4Pattern(bool partial)
{
    const QString field = partial ? QStringLiteral("(%1)?").arg(kIpv4Field) : kIpv4Field;
    const QString sep = partial ? QStringLiteral("(\\.") : QStringLiteral("\\.");
    const QString end = partial ? QStringLiteral(")?") : QString();
    // Partial: "1", "1.", "1.2" ... while typing.
    return QRegularExpression(QStringLiteral("^") + field + sep + field + sep + field + sep + field
        + end + end + end + QStringLiteral("$"));
}

// Loopback is left out twice, by the interface's flag and by the address itself, since another
// interface can carry a loopback address too. Without a network the list is empty.
QStringList MachineLanAddresses()
{
    QStringList addresses;
    for (const QNetworkInterface& face : QNetworkInterface::allInterfaces()) {
        const auto flags = face.flags();
        if (!(flags & QNetworkInterface::IsUp) || (flags & QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : face.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback())
                addresses << ip.toString();
        }
    }
    return addresses;
}

// Disconnected is the one state that counts as no. An unknown state counts as connected, so a
// missing answer does not keep OnFindAddress from asking.
bool MachineConnected()
{
    // Without a reachability backend the machine counts as connected.
    if (!QNetworkInformation::instance()
        && !QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        return true;
    QNetworkInformation* info = QNetworkInformation::instance();
    if (!info)
        return true;
    const auto reach = info->reachability();
    return reach == QNetworkInformation::Reachability::Unknown
        || reach == QNetworkInformation::Reachability::Site
        || reach == QNetworkInformation::Reachability::Online
        || reach == QNetworkInformation::Reachability::Local;
}

// Reads digits up to the first other character: "8080x" gives 8080, while "" and "x80" give 0. The
// value is capped at 1000000000 after each digit, so the next step is at most 10000000009, which a
// long long holds, and the result fits an int however long the text is.
int LeadingNumber(const QString& text)
{
    long long value = 0;
    for (const QChar c : text) {
        if (!c.isDigit())
            break;
        value = std::min<long long>(value * 10 + c.digitValue(), 1000000000);
    }
    return int(value);
}

} // namespace

// Takes the first group of four dotted numbers in the answer. The tests before and after it keep
// it from being cut out of something longer: "1.2.3.4.5" and "1.2.3.4567" give nothing, while
// "1.2.3.4." at the end of a sentence matches.
std::optional<QString> DottedIpv4In(QByteArrayView answer)
{
    static const QRegularExpression any(QStringLiteral(
        "(?<![\\d.])(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})(?![\\d]|\\.\\d)"));
    const QRegularExpressionMatch match = any.match(QString::fromLatin1(answer));
    if (!match.hasMatch())
        return std::nullopt;
    // A field above 255 rejects the whole answer; a later group in the text is not tried.
    for (int i = 1; i <= 4; ++i) {
        if (match.captured(i).toInt() > 255)
            return std::nullopt;
    }
    QStringList fields;
    for (int i = 1; i <= 4; ++i)
        fields << QString::number(match.captured(i).toInt());
    return fields.join(u'.');
}

// Fills the empty hooks of a copy, so a caller can replace one and keep the defaults for the
// others. COptsServer calls its hooks without testing them and depends on this.
ServerPageHooks ServerPageHooks::WithDefaults() const
{
    ServerPageHooks h = *this;
    if (!h.lanAddresses)
        h.lanAddresses = MachineLanAddresses;
    if (!h.computerName)
        h.computerName = [] { return zk::web::ComputerName(); };
    if (!h.connected)
        h.connected = MachineConnected;
    // Reads "checkip" anew on each call, whereas m_checkIp, read once in OnInitDialog, decides
    // whether the lookup controls are enabled.
    if (!h.checkIpAnswer) {
        h.checkIpAnswer = [] {
            return zk::web::GetCheckIpAnswer(
                GetRegString(kRegistryRoot, kServer, QStringLiteral("checkip"), QString()));
        };
    }
    if (!h.chooseFolder) {
        h.chooseFolder = [](QWidget* parent, QString& folder) {
            return BrowseForFolder(parent, folder, QStringLiteral("Web server root folder"));
        };
    }
    if (!h.chooseSound)
        h.chooseSound = ChooseWaveSound;
    return h;
}

COptsServer::COptsServer(ServerPageHooks hooks)
    : CAppPropertyPage(kDialogId, QStringLiteral("Web server"), QStringLiteral("::/server.htm"))
    , m_hooks(hooks.WithDefaults())
{
    setObjectName(QStringLiteral("COptsServer"));
}

void COptsServer::CreateControls()
{
    const auto check = [this](int id, const char* text) {
        return Named(new QCheckBox(QString::fromUtf8(text), this), id);
    };
    const auto button = [this](int id, const char* text) {
        return Named(new QPushButton(QString::fromUtf8(text), this), id);
    };
    m_enableCheck = check(kEnableId, "Enable the HTTP web server on port:");
    m_portEdit = MakeDigitsEdit(this, kPortId, kPortSpinId, 1, 65535, &m_portSpin);
    m_rootEdit = Named(new QLineEdit(this), kRootId);
    // The user changes this path through the browse button, but the save still reads it back from
    // the edit.
    m_rootEdit->setReadOnly(true);
    m_rootBrowse = button(kRootBrowseId, "...");
    m_listCheck = check(kListId, "Allow directory listing");
    m_authenticateCheck = check(kAuthenticateId, "Enable user authentication");
    m_limitClipsCheck = check(kLimitClipsId, "List only clips from enabled cameras");
    m_lanIps = Named(new QComboBox(this), kLanIpsId);
    m_lanAddress = Named(new QLabel(this), kLanAddressId);
    m_lanAddress->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_ipEdit = Named(new QLineEdit(this), kIpId);
    // The partial pattern lets an unfinished address stand while it is typed; DoDataExchange tests
    // for a complete one.
    m_ipEdit->setValidator(new QRegularExpressionValidator(Ipv4Pattern(true), m_ipEdit));
    m_ipEdit->setFixedWidth(120);
    m_autoIpCheck
        = check(kAutoIpId, "Find the router IP automatically at startup, and again every:");
    m_renewEdit = MakeDigitsEdit(this, kRenewId, kRenewSpinId, 1, 120, &m_renewSpin);
    m_soundCheck = check(kSoundId, "On connect play sound");
    m_soundPath = Named(new QLineEdit(this), kSoundPathId);
    m_soundPath->setReadOnly(true);
    m_soundBrowse = button(kSoundBrowseId, "...");
    m_findAddress = button(kFindAddressId, "Find address now");
    m_encoder = button(kEncoderId, "H.264 stream encoder options...");
    m_link = Named(new CHyperLink(this), kLinkId);

    auto* local = new QGroupBox(QStringLiteral("Local, internal (LAN) access"), this);
    auto* localGrid = new QGridLayout(local);
    localGrid->addWidget(m_enableCheck, 0, 0);
    localGrid->addWidget(m_portEdit, 0, 1);
    localGrid->addWidget(m_portSpin, 0, 2);
    localGrid->addWidget(new QLabel(QStringLiteral("IPs:"), this), 1, 0);
    localGrid->addWidget(m_lanIps, 1, 1, 1, 2);
    localGrid->addWidget(new QLabel(QStringLiteral("LAN address:"), this), 2, 0);
    localGrid->addWidget(m_lanAddress, 2, 1, 1, 3);
    localGrid->setColumnStretch(3, 1);

    auto* remote = new QGroupBox(QStringLiteral("Remote, external (Internet) access"), this);
    auto* remoteGrid = new QGridLayout(remote);
    remoteGrid->addWidget(new QLabel(QStringLiteral("Router's IP address:"), this), 0, 0);
    remoteGrid->addWidget(m_ipEdit, 0, 1);
    remoteGrid->addWidget(m_findAddress, 0, 2, 1, 2);
    remoteGrid->addWidget(m_autoIpCheck, 1, 0, 1, 2);
    remoteGrid->addWidget(m_renewEdit, 1, 2);
    remoteGrid->addWidget(m_renewSpin, 1, 3);
    remoteGrid->addWidget(new QLabel(QStringLiteral("min"), this), 1, 4);
    remoteGrid->addWidget(m_link, 2, 0, 1, 5);
    remoteGrid->setColumnStretch(5, 1);

    auto* advanced = new QGroupBox(QStringLiteral("Advanced"), this);
    auto* advancedGrid = new QGridLayout(advanced);
    advancedGrid->addWidget(new QLabel(QStringLiteral("Root:"), this), 0, 0);
    advancedGrid->addWidget(m_rootEdit, 0, 1);
    advancedGrid->addWidget(m_rootBrowse, 0, 2);
    advancedGrid->addWidget(m_listCheck, 1, 0, 1, 3);
    advancedGrid->addWidget(m_authenticateCheck, 2, 0, 1, 3);
    advancedGrid->addWidget(m_limitClipsCheck, 3, 0, 1, 3);
    advancedGrid->addWidget(m_soundCheck, 4, 0);
    advancedGrid->addWidget(m_soundPath, 4, 1);
    advancedGrid->addWidget(m_soundBrowse, 4, 2);
    advancedGrid->addWidget(m_encoder, 5, 0, 1, 3);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(local);
    layout->addWidget(remote);
    layout->addWidget(advanced);
    layout->addStretch(1);

    // Both boxes lead to OnEnable because the renewal controls depend on both. clicked does not
    // fire when the exchange sets a box, so OnInitDialog has to call OnEnable itself.
    connect(m_enableCheck, &QCheckBox::clicked, this, [this] { OnEnable(); });
    connect(m_autoIpCheck, &QCheckBox::clicked, this, [this] { OnEnable(); });
    connect(m_soundCheck, &QCheckBox::clicked, this,
        [this] { m_soundBrowse->setEnabled(m_soundCheck->isChecked()); });
    // Loading the page changes this text too. Until OnSetActive sets m_shown such changes are
    // ignored, so the computer name is not looked up for a page that has not been opened.
    connect(m_portEdit, &QLineEdit::textChanged, this, [this] {
        if (m_shown)
            UpdateLanAddress();
    });
    connect(m_findAddress, &QPushButton::clicked, this, [this] { OnFindAddress(); });
    connect(m_encoder, &QPushButton::clicked, this, [this] { OnEncoderOptions(); });
    // The edit has to be set along with m_root: the next save copies the edit into the member, and
    // the old path would come back. If the chooser returns false, both stay as they are.
    connect(m_rootBrowse, &QPushButton::clicked, this, [this] {
        QString folder;
        if (m_hooks.chooseFolder(this, folder)) {
            m_root = folder;
            m_rootEdit->setText(folder);
        }
    });
    // An empty path from the chooser keeps the current sound. As with the root folder, member and
    // edit change together.
    connect(m_soundBrowse, &QPushButton::clicked, this, [this] {
        const QString path = m_hooks.chooseSound(this);
        if (!path.isEmpty()) {
            m_connectPath = path;
            m_soundPath->setText(path);
        }
    });
}

// Works in both directions except for the router address, which OnInitDialog puts into its edit
// and which is only taken back here. The port and address tests ask dx.Failed() first, so an
// earlier failure is the one that stands. The renewal interval is not tested here, because OnOK
// brings it into range.
void COptsServer::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_enableCheck, m_enable);
    DDX_Text(dx, m_portEdit, m_port);
    // A port the server cannot listen on is refused, not changed to another.
    if (dx.m_bSaveAndValidate && !dx.Failed() && (m_port < 1 || m_port > 65535))
        dx.Fail(m_portEdit, kPortRangeText);
    DDX_Text(dx, m_rootEdit, m_root);
    DDX_Check(dx, m_listCheck, m_list);
    DDX_Check(dx, m_authenticateCheck, m_authenticate);
    DDX_Check(dx, m_limitClipsCheck, m_limitClips);
    DDX_Check(dx, m_autoIpCheck, m_autoIp);
    DDX_Text(dx, m_renewEdit, m_renewIp);
    DDX_Check(dx, m_soundCheck, m_soundOnConnect);
    DDX_Text(dx, m_soundPath, m_connectPath);
    // m_ip changes only when all four fields are there: "10.0.0" is refused and the old value
    // stays.
    if (dx.m_bSaveAndValidate && !dx.Failed()) {
        if (!Ipv4Pattern(false).match(m_ipEdit->text()).hasMatch())
            dx.Fail(m_ipEdit, QStringLiteral("Please enter a complete IP address."));
        else
            m_ip = m_ipEdit->text();
    }
}

bool COptsServer::OnInitDialog()
{
    const auto dword = [](const QString& key, const char* name, int fallback) {
        return int(GetRegDword(kRegistryRoot, key, QString::fromLatin1(name), zk::DWORD(fallback),
            KeyOpen::ExistingOnly));
    };
    const auto text = [](const QString& key, const char* name, const QString& fallback) {
        return GetRegString(
            kRegistryRoot, key, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
    };
    m_enable = dword(kServer, "enable", 1);
    m_root = text(kServer, "root", zk::JoinPath(zk::DataRoot(), u"www"));
    m_renewIp = dword(kServer, "renewip", 10);
    m_port = dword(kServer, "port", 80);
    m_list = dword(kServer, "list", 1);
    m_autoIp = dword(kServer, "autoip", 1);
    m_authenticate = dword(kServer, "authenticate", 0);
    m_limitClips = dword(kServer, "limitclips", 1);
    m_lanIp = text(kServer, "lanip", QString());
    m_soundOnConnect = dword(kServer, "soundonconnect", 1);
    m_connectPath
        = text(kServer, "connectpath", zk::JoinPath(zk::DataRoot(), u"Sounds", u"pop.wav"));
    // The encoder values have no controls on this page. The numbers go to COptsEncoder and back,
    // and m_codec is only loaded and stored again.
    m_objective = dword(kEncoder, "objective", 1);
    m_quality = dword(kEncoder, "quality", 50);
    m_bitrate = dword(kEncoder, "bitrate", 512);
    m_gop = dword(kEncoder, "gop", 300);
    m_bframes = dword(kEncoder, "bframes", 0);
    m_codec = text(kEncoder, "codec", QStringLiteral("H.264"));
    m_ip = text(kServer, "ip", QStringLiteral("127.0.0.1"));
    // Trimmed, so a value made of spaces counts as no service in OnEnable.
    m_checkIp = text(kServer, "checkip", QString()).trimmed();

    CAppPropertyPage::OnInitDialog();
    m_link->setFont(font());
    m_link->SetLink(QStringLiteral("https://www.duckdns.org/"),
        QStringLiteral("Free dynamic DNS names for a changing address: Duck DNS"));

    const QStringList addresses = m_hooks.lanAddresses();
    m_lanIps->addItems(addresses);
    // Selects the stored address or, when the machine does not have it now, the last one listed:
    // with two addresses and no match, index 1. An empty list gives -1, which means no current
    // item in a combo box, and OnOK then stores an empty text.
    int selected = -1;
    for (int i = 0; i < addresses.size(); ++i) {
        if (addresses[i].compare(m_lanIp, Qt::CaseInsensitive) == 0) {
            selected = i;
            break;
        }
    }
    if (selected < 0)
        selected = int(addresses.size()) - 1;
    m_lanIps->setCurrentIndex(selected);

    // DoDataExchange does not load this edit, so the stored address is put in by hand.
    m_ipEdit->setText(m_ip);
    // Reads m_checkIp and the check boxes, so it has to come after both have been filled.
    OnEnable();
    m_soundBrowse->setEnabled(m_soundCheck->isChecked());
    return true;
}

bool COptsServer::OnSetActive()
{
    const bool active = CAppPropertyPage::OnSetActive();
    // From here on each change of the port text redraws the address.
    m_shown = true;
    UpdateLanAddress();
    return active;
}

void COptsServer::UpdateLanAddress()
{
    m_port = LeadingNumber(m_portEdit->text());
    QString address = QStringLiteral("http://") + m_hooks.computerName();
    if (m_port != 80)
        address += u':' + QString::number(m_port);
    m_lanAddress->setText(address);
}

// Sets enabled states from the boxes as they are now, without an exchange, so the members may
// still hold the earlier states.
void COptsServer::OnEnable()
{
    const bool on = m_enableCheck->isChecked();
    for (QWidget* control : std::initializer_list<QWidget*> {m_rootEdit, m_portEdit, m_portSpin,
             m_rootBrowse, m_authenticateCheck, m_listCheck, m_lanIps, m_ipEdit, m_encoder})
        control->setEnabled(on);
    // The address lookups ask the check-IP service: without one they are
    // greyed, and say what to fill.
    const bool lookup = on && !m_checkIp.isEmpty();
    // The interval needs one condition more than the lookup. With the server on, a service set and
    // the automatic box clear, the button and the box can be used while the interval stays greyed.
    const bool renew = lookup && m_autoIpCheck->isChecked();
    for (QWidget* control : std::initializer_list<QWidget*> {
             m_findAddress, m_autoIpCheck, m_renewEdit, m_renewSpin}) {
        control->setEnabled(control == m_renewEdit || control == m_renewSpin ? renew : lookup);
        control->setToolTip(m_checkIp.isEmpty() ? kNoCheckIp : QString());
    }
}

// The lookup runs inside this call and holds up the GUI thread, hence the wait cursor, which is
// restored before the result is used. With no connection, no answer or no address in the answer,
// the edit keeps its text. An address found goes into the edit only; m_ip follows on save.
void COptsServer::OnFindAddress()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    std::optional<QString> address;
    if (m_hooks.connected()) {
        if (const std::optional<QByteArray> answer = m_hooks.checkIpAnswer())
            address = DottedIpv4In(*answer);
    }
    QApplication::restoreOverrideCursor();
    if (address)
        m_ipEdit->setText(*address);
}

// The dialog works on copies, and only OK brings them back into the members. Even then they are
// stored by this page's OnOK, so leaving the sheet without it drops them.
void COptsServer::OnEncoderOptions()
{
    COptsEncoder dialog(this);
    dialog.m_objective = m_objective;
    dialog.m_quality = m_quality;
    dialog.m_bitrate = m_bitrate;
    dialog.m_gop = m_gop;
    dialog.m_bframes = m_bframes;
    if (dialog.exec() != QDialog::Accepted)
        return;
    m_objective = dialog.m_objective;
    m_quality = dialog.m_quality;
    m_bitrate = dialog.m_bitrate;
    m_gop = dialog.m_gop;
    m_bframes = dialog.m_bframes;
}

void COptsServer::OnOK()
{
    // An interval out of range is corrected without a message, unlike the port: 0 becomes 1 and
    // 500 becomes 120.
    m_renewIp = std::clamp(m_renewIp, 1, 120);
    // The combo box takes no part in DoDataExchange, so its choice is read here. m_checkIp is not
    // among the values written below, and that setting stays as it was.
    m_lanIp = m_lanIps->currentText();
    const auto dword = [](const QString& key, const char* name, int value) {
        SetRegDword(kRegistryRoot, key, QString::fromLatin1(name), zk::DWORD(value));
    };
    const auto text = [](const QString& key, const char* name, const QString& value) {
        SetRegString(kRegistryRoot, key, value, QString::fromLatin1(name));
    };
    dword(kServer, "enable", m_enable);
    text(kServer, "root", m_root);
    dword(kServer, "renewip", m_renewIp);
    dword(kServer, "port", m_port);
    dword(kServer, "autoip", m_autoIp);
    text(kServer, "lanip", m_lanIp);
    dword(kServer, "list", m_list);
    dword(kServer, "limitclips", m_limitClips);
    dword(kServer, "authenticate", m_authenticate);
    dword(kServer, "soundonconnect", m_soundOnConnect);
    text(kServer, "connectpath", m_connectPath);
    dword(kEncoder, "objective", m_objective);
    dword(kEncoder, "quality", m_quality);
    dword(kEncoder, "bitrate", m_bitrate);
    dword(kEncoder, "gop", m_gop);
    dword(kEncoder, "bframes", m_bframes);
    text(kEncoder, "codec", m_codec);
    text(kServer, "ip", m_ip);
}
