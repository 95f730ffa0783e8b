/*
 * Loads, edits and stores one camera's streaming settings. OnInitDialog reads the registry into
 * the members, has the base class show them, takes one picture of the camera and then runs
 * OnEnabling and OnEstimate, which later answer clicks and typing as well. Controls and members
 * meet in DoDataExchange; OnEnabling and OnIpLimit call UpdateData(true) before they judge the
 * members. The encoding profile has no edits on this page: it stays in m_wm, which RunFormatDialog
 * changes. OnKillActive can hold the page on a bad address list, and OnOK clamps the numbers and
 * writes the values back under the names they were read from.
 */
#include "dialogs/CCamWebcast.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "camera/WebcastRules.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/DataExchange.h"
#include "dialogs/EditParsing.h"
#include "dialogs/NumberEdits.h"
#include "dialogs/WebCamPageRules.h"
#include "platform/sync/Sync.h"
#include "res/strings/StringTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;
using zk::pages::SetEnabled;
using namespace zk::webcampage;

namespace {

constexpr int kWebcastNumberWidth = 60;
// How long the port proposal waits for the camera list.
constexpr uint32_t kCameraListWaitMs = 1000;

// Default for Services::cameraPorts. With no main frame the result is empty, and the port proposal
// then works from an empty list.
std::vector<int> LayoutWebcastPorts()
{
    std::vector<int> ports;
    IMainFrame* frame = GetMainFrame();
    if (!frame)
        return ports;
    ILayoutWnd& layout = frame->Layout();
    // The list is walked only while its semaphore is held; the guard lets go on return. When the
    // wait runs out after a second, the function gives up with no ports rather than read the list
    // unguarded.
    zk::SemaphoreGuard guard(layout.CameraListSemaphore(), kCameraListWaitMs);
    if (!guard)
        return ports;
    for (CCameraWnd* camera : layout.CameraList())
        ports.push_back(camera->WebcastPort());
    return ports;
}

} // namespace

// Differs from a plain WmFormatValues in the quality alone, which is 70 here. It initialises m_wm
// and also supplies the fallbacks for missing wm_ values in OnInitDialog.
WmFormatValues CCamWebcast::WebcastFormatDefaults()
{
    WmFormatValues v;
    v.quality = 70;
    return v;
}

CCamWebcast::CCamWebcast()
    : CCameraPage(kDialogId, QStringLiteral("Webcast"), QStringLiteral("::/webcast.htm"))
{
    setObjectName(QStringLiteral("CCamWebcast"));
    // The dialog edits its own copy, and values is written only after OK, so a cancel leaves the
    // caller's profile as it was.
    m_services.editFormat = [](QWidget* owner, WmFormatValues& values) {
        CWmFormatDlg dialog(owner);
        dialog.m_values = values;
        if (dialog.exec() != QDialog::Accepted)
            return false;
        values = dialog.m_values;
        return true;
    };
    m_services.cameraPorts = LayoutWebcastPorts;
}

// Replaces only the services that are given; an empty member keeps the present one. editFormat and
// cameraPorts can therefore be called without a test, while currentImage has no default and
// OnInitDialog has to check it.
void CCamWebcast::SetServices(Services services)
{
    if (services.editFormat)
        m_services.editFormat = std::move(services.editFormat);
    if (services.cameraPorts)
        m_services.cameraPorts = std::move(services.cameraPorts);
    if (services.currentImage)
        m_services.currentImage = std::move(services.currentImage);
}

QString CCamWebcast::KeyPath() const
{
    return CameraSubkeyPath(u"WebCam");
}

void CCamWebcast::CreateControls()
{
    // DigitsOnly governs the typing; the limits are enforced again by the clamps in OnOK.
    const auto number = [this](int id, int spinId, int min, int max, CSpinButton*& spin) {
        return NumberEdit(id, spinId, min, max, kWebcastNumberWidth, Typing::DigitsOnly, spin);
    };

    m_jpegCheck = Check(kJpegEnableId, "Enable");
    m_qualityEdit = number(kQualityId, kQualitySpinId, kMinQuality, kMaxQuality, m_qualitySpin);
    m_scaleEdit = number(kScaleId, kScaleSpinId, kMinScale, kMaxScale, m_scaleSpin);
    m_estimateText = Named(new QLabel(QStringLiteral("[0.0 KB]"), this), kEstimateId);
    m_wmCheck = Check(kWmEnableId, "Enable");
    m_avBox = Named(new QComboBox(this), kAvSelectId);
    // The item order is the stored avselect value: 0 is audio only, 1 video only, 2 both.
    // Reordering the items would change the meaning of saved settings.
    m_avBox->addItems({QStringLiteral("Audio only"), QStringLiteral("Video only"),
        QStringLiteral("Audio and video")});
    m_profileButton = Named(new QPushButton(QStringLiteral("Profile..."), this), kProfileId);
    // Without this, Qt could make the button the dialog's default while it has the focus, and
    // Enter would open the profile dialog.
    m_profileButton->setAutoDefault(false);
    // The position in this list is the value of m_push: 0 pulls from the port, 1 pushes to the
    // server. OnEnabling compares with 1, so the order must stay.
    m_radios = {Named(new QRadioButton(QStringLiteral("Pull from port"), this), kPullId),
        Named(new QRadioButton(QStringLiteral("Push to server"), this), kPushId)};
    m_portEdit = number(kPortId, kPortSpinId, 0, kMaxPort, m_portSpin);
    m_clientsEdit = number(kClientsId, kClientsSpinId, kMinClients, kMaxClients, m_clientsSpin);
    m_pushServerEdit = Named(new QLineEdit(this), kPushServerId);
    m_pushUserEdit = Named(new QLineEdit(this), kPushUserId);
    m_pushPasswordEdit = Named(new QLineEdit(this), kPushPasswordId);
    m_pushPasswordEdit->setEchoMode(QLineEdit::Password);
    m_ipLimitCheck = Check(kIpLimitId, "Limit IP access:");
    m_ipListEdit = Named(new QLineEdit(this), kIpListId);

    // As the page is made, the Windows Media controls start disabled.
    SetEnabled(
        {m_wmCheck, m_avBox, m_profileButton, m_portEdit, m_portSpin, m_clientsEdit, m_clientsSpin,
            m_pushServerEdit, m_pushUserEdit, m_pushPasswordEdit, m_ipListEdit},
        false);

    auto* jpeg = new QGroupBox(QStringLiteral("JPEG and H.264"), this);
    auto* jpegLayout = new QVBoxLayout(jpeg);
    jpegLayout->addLayout(Row({m_jpegCheck}));
    jpegLayout->addLayout(Row({Label("JPEG quality (%):"), m_qualityEdit, m_qualitySpin,
        Label("JPEG scale (%):"), m_scaleEdit, m_scaleSpin}));
    jpegLayout->addLayout(Row({Label("JPEG size:"), m_estimateText}));
    jpegLayout->addLayout(
        Row({Label("Adjust the H.264 stream's encoder on the Options/Web server page")}));

    auto* wm = new QGroupBox(QStringLiteral("Windows Media"), this);
    auto* grid = new QGridLayout(wm);
    grid->addLayout(Row({m_wmCheck, m_avBox, m_profileButton}), 0, 0, 1, 2);
    grid->addLayout(Row({m_radios[0], m_portEdit, m_portSpin, Label("Max streams:"), m_clientsEdit,
                        m_clientsSpin}),
        1, 0, 1, 2);
    grid->addLayout(Row({m_radios[1], m_pushServerEdit}), 2, 0, 1, 2);
    grid->addLayout(
        Row({Label("User:"), m_pushUserEdit, Label("PW:"), m_pushPasswordEdit}), 3, 0, 1, 2);
    grid->addWidget(m_ipLimitCheck, 4, 0);
    grid->addWidget(m_ipListEdit, 4, 1);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(jpeg);
    layout->addWidget(wm);
    layout->addStretch(1);

    // clicked comes from the user and not from setChecked, so filling the boxes from the members,
    // or unticking one in OnEnabling, does not run the handler again.
    for (QAbstractButton* button :
        std::initializer_list<QAbstractButton*> {m_jpegCheck, m_wmCheck, m_radios[0], m_radios[1]})
        connect(button, &QAbstractButton::clicked, this, [this] { OnEnabling(); });
    connect(m_ipLimitCheck, &QCheckBox::clicked, this, [this] { OnIpLimit(); });
    connect(m_profileButton, &QPushButton::clicked, this, [this] { OnProfile(); });
    // textChanged also fires when code sets the text, unlike clicked above. That is why OnEstimate
    // needs the m_bImageTaken guard while the page loads.
    for (QLineEdit* edit : {m_qualityEdit, m_scaleEdit})
        connect(edit, &QLineEdit::textChanged, this, [this] { OnEstimate(); });
}

// Runs in both directions: UpdateData(true) brings the controls into the members, and the initial
// load goes the other way. A control left out here would neither show its stored value nor have
// its edit saved.
void CCamWebcast::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_jpegCheck, m_jpeg);
    DDX_Text(dx, m_qualityEdit, m_quality);
    DDX_Text(dx, m_scaleEdit, m_scale);
    DDX_Check(dx, m_wmCheck, m_wmStream);
    DDX_CBIndex(dx, m_avBox, m_avSelect);
    DDX_Radio(dx, m_radios, m_push);
    DDX_Text(dx, m_portEdit, m_port);
    DDX_Text(dx, m_clientsEdit, m_clients);
    DDX_Text(dx, m_pushServerEdit, m_pushServer);
    DDX_Text(dx, m_pushUserEdit, m_pushUser);
    DDX_Text(dx, m_pushPasswordEdit, m_pushPassword);
    DDX_Check(dx, m_ipLimitCheck, m_ipLimit);
    DDX_Text(dx, m_ipListEdit, m_ipLimitList);
}

bool CCamWebcast::OnInitDialog()
{
    {
        RegKeyReader app(CameraAppRoot());
        RegKeyReader webCam(app, KeyPath());
        // The casts to DWORD and back keep negative numbers: -1 is stored as 0xFFFFFFFF and reads
        // as -1 again. OnEnabling relies on that, as it tests the video codec for a value below 0.
        const auto dword = [&](const char* name, int fallback) {
            return int(webCam.Dword(QString::fromLatin1(name), zk::DWORD(fallback)));
        };
        const auto text
            = [&](const char* name) { return webCam.String(QString::fromLatin1(name), QString()); };
        m_jpeg = dword("jpegstream", 1);
        m_quality = dword("castquality", 85);
        m_scale = dword("scalefactor", 100);
        m_wmStream = dword("wmstream", 0);
        m_avSelect = dword("avselect", 1);
        m_push = dword("push", 0);
        m_port = dword("wmportnumber", 0);
        m_clients = dword("cxns", 3);
        m_pushServer = text("pushserver");
        m_pushUser = text("pushid");
        m_pushPassword = text("pushpw");
        m_ipLimit = dword("iplimit", 0);
        m_ipLimitList = text("iplimitlist");
        // A profile value that is missing falls back on its own, so a partly stored profile is
        // completed from the defaults.
        const WmFormatValues d = WebcastFormatDefaults();
        m_wm.width = dword("wm_xres", d.width);
        m_wm.height = dword("wm_yres", d.height);
        m_wm.audioCodec = dword("wm_acodec", d.audioCodec);
        m_wm.videoCodec = dword("wm_vcodec", d.videoCodec);
        m_wm.audioFormat = dword("wm_aformat", d.audioFormat);
        m_wm.quality = dword("wm_vquality", d.quality);
        m_wm.videoBitRate = dword("wm_vbitrate", d.videoBitRate);
        m_wm.keyFrames = dword("wm_keyframes", d.keyFrames);
        m_wm.videoBuffer = dword("wm_vbuffer", d.videoBuffer);
        m_wm.audioBuffer = dword("wm_abuffer", d.audioBuffer);
        m_wm.audioOffset = dword("wm_aoffset", d.audioOffset);
    }
    // 0 stands for no port chosen yet. The proposal is made before the base class loads the edits,
    // so it shows in the port edit, and it reaches the registry only through OnOK.
    if (m_port == 0) {
        const std::vector<int> ports = m_services.cameraPorts();
        m_port = ProposeWebcastPort(ports);
    }
    // Loading the edits runs no estimate yet: the picture is taken after.
    m_bImageTaken = false;
    CAppPropertyPage::OnInitDialog();

    // The injected service comes first, then the sheet's camera if it is running. Otherwise the
    // image stays null, the estimate object reports no image, and OnEstimate leaves its text
    // blank.
    QImage image;
    if (m_services.currentImage) {
        image = m_services.currentImage();
    } else if (CCameraWnd* camera = Props()->Request().camera; camera && camera->m_bRunning) {
        image = camera->GetCurrentImage();
    }
    m_estimate = std::make_unique<CJpegSizeEstimate>(image);
    m_bImageTaken = true;
    // Loading the controls sends no click, so the first enabling pass is called directly. It may
    // open the format dialog at once, when the stored stream is on but the stored video codec is
    // negative.
    OnEnabling();
    OnEstimate();
    return true;
}

// Edits a copy of m_wm and takes it over only when the service returns true, so even a service
// that changes the copy before a cancel does no harm to the profile.
bool CCamWebcast::RunFormatDialog()
{
    WmFormatValues values = m_wm;
    if (!m_services.editFormat(this, values))
        return false;
    m_wm = values;
    return true;
}

void CCamWebcast::OnEnabling()
{
    UpdateData(true);
    // CreateControls left this box disabled; it is the one control here that is enabled whatever
    // the settings are.
    m_wmCheck->setEnabled(true);
    // A negative video codec means the profile is not chosen yet, so turning the stream on asks
    // for it. The codec is tested again afterwards instead of the dialog's result, because OK may
    // also leave it negative; the stream is then switched off in both the member and the box.
    if (m_wmStream != 0 && m_wm.videoCodec < 0) {
        RunFormatDialog();
        if (m_wm.videoCodec < 0) {
            m_wmStream = 0;
            m_wmCheck->setChecked(false);
        }
    }
    const WebcastEnabling e
        = WebcastEnablingFor({m_jpeg != 0, m_wmStream != 0, m_push == 1, m_ipLimit != 0});
    SetEnabled({m_qualityEdit, m_qualitySpin, m_scaleEdit, m_scaleSpin}, e.jpegEdits);
    SetEnabled({m_radios[0], m_radios[1], m_avBox, m_profileButton, m_ipLimitCheck}, e.wmOptions);
    SetEnabled({m_portEdit, m_portSpin, m_clientsEdit, m_clientsSpin}, e.pull);
    SetEnabled({m_pushServerEdit, m_pushUserEdit, m_pushPasswordEdit}, e.push);
    m_ipListEdit->setEnabled(e.addressList);
}

// Needs only the address list's state, so it skips the full pass of OnEnabling and cannot bring up
// the format dialog.
void CCamWebcast::OnIpLimit()
{
    UpdateData(true);
    m_ipListEdit->setEnabled(m_wmStream != 0 && m_ipLimit != 0);
}

// The result is not needed: accepted values wait in m_wm until OnOK writes them.
void CCamWebcast::OnProfile()
{
    RunFormatDialog();
}

void CCamWebcast::OnEstimate()
{
    // While the page loads, the quality edit is filled before the scale edit. Running then would
    // read the scale edit too early and overwrite m_scale before its own value had been shown.
    if (!m_bImageTaken)
        return;
    // An edit that holds no number counts as 0.
    const auto number = [](QLineEdit* edit, int missing) {
        return edit ? ParseInteger(edit->text()).value_or(0) : missing;
    };
    // Only these two members are refreshed, without a full UpdateData. An emptied quality edit
    // gives 0, not 50; the second argument counts only when the edit itself does not exist.
    m_scale = number(m_scaleEdit, 100);
    m_quality = number(m_qualityEdit, 50);
    if (!EstimateApplies(m_scale, m_quality) || !m_estimate || !m_estimate->HasImage()) {
        m_estimateText->setText(QString());
        return;
    }
    // An encoder failure leaves the estimate as it was.
    if (const std::optional<size_t> bytes = m_estimate->Bytes(m_scale, m_quality))
        m_estimateText->setText(EstimateText(*bytes));
}

bool CCamWebcast::OnKillActive()
{
    if (!CAppPropertyPage::OnKillActive())
        return false;
    // The list is not checked while the limit is off, so a half-written list does not keep the
    // user on the page.
    if (m_ipLimit == 0)
        return true;
    // The webcast stops reading the list at an entry that does not fit, so
    // the rules after it would be lost without a word.
    QString bad;
    // Only the reported entry matters here: an empty string means the whole list was understood.
    // The parsed rules are dropped, and OnOK stores the text as typed.
    zk::webcast::ParseAddressRules(m_ipLimitList, &bad);
    if (bad.isEmpty())
        return true;
    Props()->SheetServices().message(
        zk::LoadString(kIdsBadAddress).replace(QStringLiteral("%s"), bad));
    m_ipListEdit->setFocus(Qt::OtherFocusReason);
    return false;
}

void CCamWebcast::OnOK()
{
    CAppPropertyPage::OnOK();
    // The clamps follow the base call so that they act on the final member values. A client count
    // of 0 becomes 1 and a port of 70000 becomes 65535, while port 0 is kept and leads to a new
    // proposal when the page is next opened.
    m_clients = std::clamp(m_clients, kMinClients, kMaxClients);
    m_quality = std::clamp(m_quality, kMinQuality, kMaxQuality);
    m_scale = std::clamp(m_scale, kMinScale, kMaxScale);
    m_port = std::clamp(m_port, 0, kMaxPort);
    // Without a key name there is no camera key to write to; the members are still clamped, but
    // nothing is stored.
    if (Props()->Request().keyName.isEmpty())
        return;
    const QString root = CameraAppRoot();
    const QString key = KeyPath();
    const auto dword = [&](const char* name, int value) {
        SetRegDword(root, key, QString::fromLatin1(name), zk::DWORD(value));
    };
    const auto text = [&](const char* name, const QString& value) {
        SetRegString(root, key, value, QString::fromLatin1(name));
    };
    dword("wmstream", m_wmStream);
    dword("jpegstream", m_jpeg);
    dword("castquality", m_quality);
    dword("scalefactor", m_scale);
    dword("cxns", m_clients);
    dword("wmportnumber", m_port);
    dword("avselect", m_avSelect);
    dword("iplimit", m_ipLimit);
    text("iplimitlist", m_ipLimitList);
    dword("push", m_push);
    text("pushid", m_pushUser);
    text("pushpw", m_pushPassword);
    text("pushserver", m_pushServer);
    dword("wm_xres", m_wm.width);
    dword("wm_yres", m_wm.height);
    dword("wm_acodec", m_wm.audioCodec);
    dword("wm_vcodec", m_wm.videoCodec);
    dword("wm_aformat", m_wm.audioFormat);
    dword("wm_vquality", m_wm.quality);
    dword("wm_vbitrate", m_wm.videoBitRate);
    dword("wm_keyframes", m_wm.keyFrames);
    dword("wm_vbuffer", m_wm.videoBuffer);
    dword("wm_abuffer", m_wm.audioBuffer);
    dword("wm_aoffset", m_wm.audioOffset);
}
