/*
 * Edits the connection settings of one network camera: model, address, ports, login, stream paths
 * and audio format. The caller's values sit in member fields; exec() runs OnInitDialog, which
 * moves them into the controls through UpdateData(false) and fills the model list. Choosing
 * another model runs OnModelChange, which sets the fields that may be edited and replaces ports
 * and paths with that model's defaults. OnOK goes the other way: UpdateData(true) reads and checks
 * the controls, the address and ports are normalised, and the dialog closes. The
 * m_modelChangeEnabled flag separates loading from a user's choice, so that opening the dialog
 * does not replace stored paths with defaults.
 */
#include "dialogs/CIpCamConfigDlg.h"

#include "app/KnownSettings.h"
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/NumberEdits.h"
#include "res/binary/BinaryResources.h"
#include "sources/CameraModelDefaults.h"
#include "sources/CameraTypeList.h"
#include "sources/ConnectionPlan.h"
#include "sources/IpCamAddress.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace {

// The range comes from the settings definition, so the boxes here and the stored settings share
// the same limits.
constexpr int kMinPort = int(zk::settings::kPortRange.min);
constexpr int kMaxPort = int(zk::settings::kPortRange.max);
// The models whose paths and audio format are typed by hand: the generic
// ones and the RTSP servers without a fixed path.
constexpr std::array<int, 7> kHandEditedModels {0, 1, 5, 135, 201, 314, 329};

using zk::pages::Id;

// The buddy gets the focus when the letter marked with & in the text is pressed together with Alt;
// a text without & simply names its field.
QLabel* Label(const QString& text, QWidget* buddy, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    return label;
}

// A port box: loading shows the port; saving refuses a number outside the
// ports a camera can have, else takes it (an emptied box keeps its port).
void DDX_Port(CDataExchange& dx, CDigitsEdit* edit, int& port)
{
    // After a first failure nothing more is transferred, so the control that caused it stays the
    // one reported.
    if (dx.Failed())
        return;
    if (!dx.m_bSaveAndValidate) {
        edit->SetValue(port);
        return;
    }
    // The range is tested before the text is parsed, so a refused number never reaches the
    // camera's port field and stays in the box for the user to correct.
    if (!edit->TypedFits()) {
        dx.Fail(edit, CIpCamConfigDlg::kPortRangeText);
        return;
    }
    edit->ParseText();
    port = edit->Value();
}

} // namespace

// The position in this list is the stored value, since UpdateData exchanges the combo box by
// index: 0 is 8-bit PCM, 2 is 16 kbps G.726 and 7 is G.711 u-law. New formats therefore belong at
// the end; an insertion would change the meaning of stored settings. The list is built once and
// shared.
const QStringList& CIpCamConfigDlg::AudioFormats()
{
    static const QStringList formats {
        QStringLiteral("8-bit PCM"),
        QStringLiteral("16-bit PCM"),
        QStringLiteral("16 kbps G.726"),
        QStringLiteral("24 kbps G.726"),
        QStringLiteral("32 kbps G.726"),
        QStringLiteral("40 kbps G.726"),
        QStringLiteral("64 kbps G.711 a-law"),
        QStringLiteral("64 kbps G.711 u-law"),
    };
    return formats;
}

// Tells by lookup in the fixed list whether the paths and audio format are open to typing. Model
// 135 is in the list and gives true, model 2 gives false, and so does -1, the value for no
// selection.
bool CIpCamConfigDlg::PathsEditable(int model)
{
    return std::find(kHandEditedModels.begin(), kHandEditedModels.end(), model)
        != kHandEditedModels.end();
}

// Keeps the given source of the model list, or falls back to the built-in resource. The source is
// only stored here and first called in OnInitDialog, so an instance that is never shown does not
// load the list.
CIpCamConfigDlg::CIpCamConfigDlg(QWidget* parent, TypeListSource typeList)
    : QDialog(parent)
    , m_typeList(typeList ? std::move(typeList)
                          : [] { return zk::LoadBinaryResource(kCameraTypeListResource); })
{
    setObjectName(QStringLiteral("CIpCamConfigDlg"));
    setWindowTitle(QStringLiteral("Network IP camera configuration"));
    setFont(CAppPropertySheet::DialogFont());
    CreateControls();
}

// Creates the controls, names them by id, lays them out and connects the signals. The boxes stay
// without camera values until OnInitDialog.
void CIpCamConfigDlg::CreateControls()
{
    m_modelCombo = new QComboBox(this);
    m_addressEdit = new QLineEdit(this);
    m_httpEdit = new CDigitsEdit(kMinPort, kMaxPort, this);
    m_rtspEdit = new CDigitsEdit(kMinPort, kMaxPort, this);
    m_userEdit = new QLineEdit(this);
    m_passwordEdit = new QLineEdit(this);
    m_videoPathEdit = new QLineEdit(this);
    m_paramsEdit = new QLineEdit(this);
    m_audioPathEdit = new QLineEdit(this);
    m_audioFormatCombo = new QComboBox(this);
    m_modelCombo->setObjectName(Id(kModelId));
    m_addressEdit->setObjectName(Id(kAddressId));
    m_httpEdit->setObjectName(Id(kHttpPortId));
    m_httpEdit->Buddy()->setObjectName(Id(kHttpSpinId));
    m_rtspEdit->setObjectName(Id(kRtspPortId));
    m_rtspEdit->Buddy()->setObjectName(Id(kRtspSpinId));
    m_userEdit->setObjectName(Id(kUserId));
    m_passwordEdit->setObjectName(Id(kPasswordId));
    m_videoPathEdit->setObjectName(Id(kVideoPathId));
    m_paramsEdit->setObjectName(Id(kParamsId));
    m_audioPathEdit->setObjectName(Id(kAudioPathId));
    m_audioFormatCombo->setObjectName(Id(kAudioFormatId));
    m_audioFormatCombo->addItems(AudioFormats());
    // The password never shows, not even while typed.
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    // These hints ask on-screen keyboards not to show the text or keep it in their word lists.
    m_passwordEdit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData);
    for (CDigitsEdit* port : {m_httpEdit, m_rtspEdit}) {
        // A port out of range is refused on OK, not clamped as it is typed.
        port->KeepOutOfRangeText();
        // The arrow buttons take no focus, so Tab moves from the port box straight to the next
        // field.
        port->Buddy()->Up()->setFocusPolicy(Qt::NoFocus);
        port->Buddy()->Down()->setFocusPolicy(Qt::NoFocus);
    }

    auto* address = new QGroupBox(QStringLiteral("Address"), this);
    auto* addressGrid = new QGridLayout(address);
    addressGrid->addWidget(Label(QStringLiteral("IP or host &name"), m_addressEdit, this), 0, 0);
    addressGrid->addWidget(m_addressEdit, 0, 1, 1, 2);
    addressGrid->addWidget(Label(QStringLiteral("HTTP/web port"), m_httpEdit, this), 1, 0);
    addressGrid->addWidget(m_httpEdit, 1, 1);
    addressGrid->addWidget(m_httpEdit->Buddy(), 1, 2);
    addressGrid->addWidget(Label(QStringLiteral("RTSP/video port"), m_rtspEdit, this), 2, 0);
    addressGrid->addWidget(m_rtspEdit, 2, 1);
    addressGrid->addWidget(m_rtspEdit->Buddy(), 2, 2);
    addressGrid->addWidget(new QLabel(QStringLiteral("(if applicable)"), this), 2, 3);

    auto* login = new QGroupBox(QStringLiteral("Authentication"), this);
    auto* loginGrid = new QGridLayout(login);
    loginGrid->addWidget(Label(QStringLiteral("&ID"), m_userEdit, this), 0, 0);
    loginGrid->addWidget(m_userEdit, 0, 1);
    loginGrid->addWidget(Label(QStringLiteral("&Password"), m_passwordEdit, this), 1, 0);
    loginGrid->addWidget(m_passwordEdit, 1, 1);

    auto* video = new QGroupBox(QStringLiteral("Video"), this);
    auto* videoGrid = new QGridLayout(video);
    videoGrid->addWidget(Label(QStringLiteral("Path"), m_videoPathEdit, this), 0, 0);
    videoGrid->addWidget(m_videoPathEdit, 0, 1);
    videoGrid->addWidget(Label(QStringLiteral("Params"), m_paramsEdit, this), 1, 0);
    videoGrid->addWidget(m_paramsEdit, 1, 1);

    auto* audio = new QGroupBox(QStringLiteral("Audio"), this);
    auto* audioGrid = new QGridLayout(audio);
    audioGrid->addWidget(Label(QStringLiteral("Path"), m_audioPathEdit, this), 0, 0);
    audioGrid->addWidget(m_audioPathEdit, 0, 1);
    audioGrid->addWidget(Label(QStringLiteral("Format"), m_audioFormatCombo, this), 1, 0);
    audioGrid->addWidget(m_audioFormatCombo, 1, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_okButton = buttons->button(QDialogButtonBox::Ok);
    m_okButton->setObjectName(Id(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Id(2));
    // OK goes to OnOK and not directly to accept, so the dialog closes only after the checks have
    // passed.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* model = new QHBoxLayout;
    model->addWidget(Label(QStringLiteral("&Model"), m_modelCombo, this));
    model->addWidget(m_modelCombo, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(model);
    layout->addWidget(address);
    layout->addWidget(login);
    layout->addWidget(video);
    layout->addWidget(audio);
    layout->addWidget(buttons);

    connect(m_modelCombo, &QComboBox::currentIndexChanged, this, [this] { OnModelChange(); });
}

// One list of exchanges serves both directions: false loads the controls from the fields, true
// reads them back and checks them. Each limit follows the exchange of its own field, because it
// tests the value just read. Fields are written one by one, so after a refused save the ports that
// passed may already be updated; callers must go by the return value.
bool CIpCamConfigDlg::UpdateData(bool saveAndValidate)
{
    CDataExchange dx(saveAndValidate);
    DDX_Port(dx, m_httpEdit, m_httpPort);
    DDX_Port(dx, m_rtspEdit, m_rtspPort);
    DDX_Text(dx, m_userEdit, m_user);
    DDV_MaxChars(dx, m_userEdit, m_user, kMaxUserChars);
    DDX_Text(dx, m_passwordEdit, m_password);
    DDV_MaxChars(dx, m_passwordEdit, m_password, kMaxPasswordChars);
    DDX_Text(dx, m_videoPathEdit, m_videoPath);
    DDV_MaxChars(dx, m_videoPathEdit, m_videoPath, kMaxVideoPathChars);
    DDX_Text(dx, m_audioPathEdit, m_audioPath);
    DDX_CBIndex(dx, m_audioFormatCombo, m_audioFormat);
    DDX_Text(dx, m_paramsEdit, m_params);
    DDV_MaxChars(dx, m_paramsEdit, m_params, kMaxParamsChars);
    DDX_Text(dx, m_addressEdit, m_address);
    // A camera without an address, or with a port after it that no camera
    // can have, cannot connect: refused here, not when it starts.
    if (dx.m_bSaveAndValidate && !dx.Failed()) {
        // Tested only when saving and only if nothing failed before, so an earlier message and its
        // control are not replaced. The address is trimmed for the emptiness test, so spaces alone
        // count as no address.
        const std::optional<long long> port = AddressPort(m_address);
        if (m_address.trimmed().isEmpty())
            dx.Fail(m_addressEdit, kNoAddressText);
        else if (port && *port > kMaxPort)
            dx.Fail(m_addressEdit, kAddressPortRangeText);
    }
    if (dx.Failed() && dx.FailedControl()) {
        dx.FailedControl()->setFocus(Qt::OtherFocusReason);
        // The text is selected so that the next key replaces it. The cast gives null for a control
        // that is not a line edit, such as the combo box, which then only gets the focus.
        if (auto* edit = qobject_cast<QLineEdit*>(dx.FailedControl()))
            edit->selectAll();
    }
    return !dx.Failed();
}

void CIpCamConfigDlg::OnInitDialog()
{
    // exec() calls this each time; the guard keeps a second run from filling the list again.
    if (m_bInitialised)
        return;
    m_bInitialised = true;
    // With the flag off, the OnModelChange call below sets only the model, the OK button and the
    // enabled states; otherwise it would overwrite the paths and port loaded on the next line with
    // the model's defaults.
    m_modelChangeEnabled = false;
    UpdateData(false);

    // The entries go in with the selection signal held: the model-change
    // step runs once below, after the stored model is selected.
    const QSignalBlocker hold(m_modelCombo);
    m_modelCombo->clear();
    int stored = -1;
    int separator = -1;
    for (const CameraTypeRow& row : ParseCameraTypeList(m_typeList())) {
        // Models reached only through a maker's viewer control cannot
        // connect here: not offered (a camera that has one shows the
        // separator until another model is chosen).
        if (row.id >= 0 && FamilyOf(row.id) == ConnectionFamily::ViewerControl)
            continue;
        m_modelCombo->addItem(row.name, row.id);
        // The index is taken from the combo box and not from the row, because skipped rows shift
        // the positions: if the fourth row is left out, the fifth sits at index 3.
        const int index = m_modelCombo->count() - 1;
        // The first match wins when an id occurs more than once; the separator is found in the
        // same way.
        if (stored < 0 && row.id == m_model)
            stored = index;
        if (separator < 0 && row.name.startsWith(QStringLiteral("----")))
            separator = index;
    }
    // A stored model that is not offered selects the first separator, and without a separator the
    // index is -1, which means no selection. In the latter case OK is disabled until a model is
    // chosen.
    m_modelCombo->setCurrentIndex(stored >= 0 ? stored : separator);
    OnModelChange();
    m_modelChangeEnabled = true;
}

// Gives the id stored with the selected entry, or -1 when nothing is selected or the entry holds
// no number. Callers treat any negative result as no model.
int CIpCamConfigDlg::SelectedModel() const
{
    const int index = m_modelCombo->currentIndex();
    if (index < 0)
        return -1;
    bool ok = false;
    const int id = m_modelCombo->itemData(index).toInt(&ok);
    return ok ? id : -1;
}

// Follows the selected entry: updates m_model, allows OK only for a real model and opens the paths
// and audio format only for models edited by hand. Params stays editable for every model. The
// second half, which replaces values, runs only for a change made after loading.
void CIpCamConfigDlg::OnModelChange()
{
    m_model = SelectedModel();
    m_okButton->setEnabled(m_model >= 0);
    const bool byHand = PathsEditable(m_model);
    m_videoPathEdit->setEnabled(byHand);
    m_audioPathEdit->setEnabled(byHand);
    m_audioFormatCombo->setEnabled(byHand);
    m_paramsEdit->setEnabled(true);
    if (!m_modelChangeEnabled)
        return;

    // The model's own port, else the typed one (one out of range stays for
    // OK to refuse).
    if (const std::optional<int> port = RtspPortFromName(m_modelCombo->currentText()))
        m_rtspEdit->SetValue(*port);
    else if (m_rtspEdit->TypedFits())
        m_rtspEdit->ParseText();
    // Read back from the box after either branch, so the field and the box agree on the port in
    // force.
    m_rtspPort = m_rtspEdit->Value();

    // The current paths and audio format go in as starting values, so the defaults are applied on
    // top of what the boxes hold. The text of the params box is not passed on, so params typed for
    // the previous model are replaced.
    CameraTemplates templates {m_videoPathEdit->text(), QString(), m_audioPathEdit->text(),
        m_audioFormatCombo->currentIndex()};
    ApplyModelDefaults(m_model, templates);
    m_videoPathEdit->setText(templates.videoPath);
    m_paramsEdit->setText(templates.params);
    m_audioPathEdit->setText(templates.audioPath);
    m_audioFormatCombo->setCurrentIndex(templates.audioFormat);
}

// Confirms the dialog: checks the model first, then reads and validates the controls, and leaves
// the dialog open if either fails.
void CIpCamConfigDlg::OnOK()
{
    // The separator (or an empty list) is no model to confirm.
    if (SelectedModel() < 0 || !UpdateData(true))
        return;
    // Address and ports are normalised together and all three are taken back from the same result,
    // so they must not be updated singly.
    const CameraAddress stored
        = NormaliseCameraAddress(CameraAddress {m_address, m_httpPort, m_rtspPort});
    m_address = stored.address;
    m_httpPort = stored.httpPort;
    m_rtspPort = stored.rtspPort;
    if (m_modelCombo->currentIndex() >= 0)
        m_model = SelectedModel();
    // Trimming comes after the length check in UpdateData, so surrounding spaces still count
    // towards the limit there.
    m_videoPath = m_videoPath.trimmed();
    accept();
}

// Loading waits until here, so values assigned to the fields between construction and this call
// are the ones shown.
int CIpCamConfigDlg::exec()
{
    OnInitDialog();
    return QDialog::exec();
}
