/*
 * Edits a camera's enabled state, names and group, and offers reset, delete, export and import.
 * The names live in the request shared with the sheet: typing updates newName and shortName there
 * at once, and a check of both switches the sheet's OK button. Loading and storing use the key of
 * request.keyName, which typing a new name leaves alone. Delete and import end the sheet with a
 * result code and a changed newName, so the request has to be set before EndSheet.
 */
#include "dialogs/CCamGeneral.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/CameraNames.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "dialogs/NewCameraSettings.h"
#include "platform/errors/Errors.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>

namespace {

using Services = CCameraProps::Services;

const QString kEnabled = QStringLiteral("enabled");
const QString kGroup = QStringLiteral("group");
const QString kGroupLeader = QStringLiteral("groupleader");
const QString kShortName = QStringLiteral("shortname");
const QString kNoPrivilege = QStringLiteral("You must have administrator privileges.");

using zk::pages::Id;

// A file name beside `target` that does not exist yet (RegSaveKey creates it).
QString FreshSiblingName(const QString& target)
{
    // The name stays in the target's directory, so the later rename does not cross file systems.
    // The random number is padded to 16 hex digits: for cams/porch.reg and the number 0xab12 the
    // result is cams/.porch.reg.000000000000ab12.part. The arg call applies to the last literal
    // alone, so a percent sign in the target's own name is left as it is.
    const QFileInfo info(target);
    for (;;) {
        const QString candidate = info.path() + QStringLiteral("/.") + info.fileName()
            + QStringLiteral(".%1.part")
                  .arg(qulonglong(QRandomGenerator::system()->generate64()), 16, 16, QChar(u'0'));
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

} // namespace

CCamGeneral::CCamGeneral()
    : CAppPropertyPage(0, QStringLiteral("General"), QStringLiteral("::/Camera.htm"))
{
    setObjectName(QStringLiteral("General"));
}

CCameraProps* CCamGeneral::Props() const
{
    return static_cast<CCameraProps*>(Sheet());
}

QString CCamGeneral::CameraKey(const QString& name) const
{
    return QStringLiteral("Cameras\\") + name;
}

void CCamGeneral::CreateControls()
{
    m_enabledCheck = new QCheckBox(QStringLiteral("Enabled"), this);
    m_nameEdit = new QLineEdit(this);
    m_shortNameEdit = new QLineEdit(this);
    m_groupCombo = new QComboBox(this);
    m_leaderCheck = new QCheckBox(QStringLiteral("Leader"), this);
    m_resetButton = new QPushButton(QStringLiteral("&Reset camera"), this);
    m_deleteButton = new QPushButton(QStringLiteral("&Delete this camera"), this);
    m_importButton = new QPushButton(QStringLiteral("&Import settings..."), this);
    m_exportButton = new QPushButton(QStringLiteral("&Export settings..."), this);
    m_enabledCheck->setObjectName(Id(kEnabledId));
    m_nameEdit->setObjectName(Id(kNameId));
    m_shortNameEdit->setObjectName(Id(kShortNameId));
    m_groupCombo->setObjectName(Id(kGroupId));
    m_leaderCheck->setObjectName(Id(kLeaderId));
    m_resetButton->setObjectName(Id(kResetId));
    m_deleteButton->setObjectName(Id(kDeleteId));
    m_importButton->setObjectName(Id(kImportId));
    m_exportButton->setObjectName(Id(kExportId));
    // Qt makes a dialog's push buttons auto-default, and Enter in a name edit could then press
    // Reset or Delete.
    for (QPushButton* button : {m_resetButton, m_deleteButton, m_importButton, m_exportButton})
        button->setAutoDefault(false);

    m_groupCombo->setEditable(true);
    m_groupCombo->setInsertPolicy(QComboBox::InsertAlphabetically);
    // The group box takes lower case only, as it is typed.
    connect(m_groupCombo, &QComboBox::editTextChanged, this, [this](const QString& text) {
        // setText below emits this signal again; the second pass finds the text already in lower
        // case and returns, which ends the recursion. setText also moves the cursor to the end, so
        // its position is saved and restored to let typing go on in mid-word.
        const QString lower = text.toLower();
        if (lower == text)
            return;
        QLineEdit* edit = m_groupCombo->lineEdit();
        const int cursor = edit->cursorPosition();
        edit->setText(lower);
        edit->setCursorPosition(cursor);
    });
    // The hidden box still takes part in DoDataExchange, so a stored leader flag passes through it
    // and is written back by OnOK.
    m_leaderCheck->setVisible(false);
    m_leaderCheck->setEnabled(false);

    auto* grid = new QGridLayout(this);
    grid->addWidget(m_enabledCheck, 0, 0, 1, 3);
    auto* nameLabel = new QLabel(QStringLiteral("&Name"), this);
    nameLabel->setBuddy(m_nameEdit);
    grid->addWidget(nameLabel, 1, 0);
    grid->addWidget(m_nameEdit, 1, 1, 1, 2);
    auto* shortNameLabel = new QLabel(QStringLiteral("&Short name"), this);
    shortNameLabel->setBuddy(m_shortNameEdit);
    grid->addWidget(shortNameLabel, 2, 0);
    grid->addWidget(m_shortNameEdit, 2, 1);
    grid->addWidget(
        new QLabel(QStringLiteral("(used in URLs and as a filename prefix)"), this), 2, 2);
    grid->addWidget(new QLabel(QStringLiteral("Group name"), this), 3, 0);
    grid->addWidget(m_groupCombo, 3, 1);
    grid->addWidget(m_leaderCheck, 3, 2);
    grid->addWidget(m_resetButton, 4, 0);
    grid->addWidget(m_deleteButton, 4, 1);
    grid->addWidget(m_importButton, 5, 0);
    grid->addWidget(m_exportButton, 5, 1);
    grid->setRowStretch(6, 1);

    // textEdited reports typing but not setText, so filling the edits on loading does not change
    // the request.
    connect(m_nameEdit, &QLineEdit::textEdited, this, [this] { OnNameChange(); });
    connect(m_shortNameEdit, &QLineEdit::textEdited, this, [this] { OnShortNameChange(); });
    connect(m_resetButton, &QPushButton::clicked, this, [this] { OnReset(); });
    connect(m_deleteButton, &QPushButton::clicked, this, [this] { OnDelete(); });
    connect(m_importButton, &QPushButton::clicked, this, [this] { OnImport(); });
    connect(m_exportButton, &QPushButton::clicked, this, [this] { OnExport(); });
}

void CCamGeneral::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_enabledCheck, m_enabled);
    DDX_Text(dx, m_nameEdit, m_name);
    DDX_Text(dx, m_shortNameEdit, m_shortName);
    DDV_MaxChars(dx, m_shortNameEdit, m_shortName, kMaxShortNameChars);
    DDX_CBString(dx, m_groupCombo, m_group);
    DDX_Check(dx, m_leaderCheck, m_leader);
}

// The members are loaded before the base call, which shows them. A missing value gets its default:
// enabled, no group, not leader, and the request's short name.
bool CCamGeneral::OnInitDialog()
{
    CameraSheetRequest& request = Props()->Request();
    m_name = request.newName;
    const QString root = CameraAppRoot();
    const QString key = CameraKey(request.keyName);
    m_enabled = int(GetRegDword(root, key, kEnabled, 1, KeyOpen::ExistingOnly));
    m_group = GetRegString(root, key, kGroup, QString(), KeyOpen::ExistingOnly).toLower();
    m_leader = int(GetRegDword(root, key, kGroupLeader, 0, KeyOpen::ExistingOnly));
    m_shortName = GetRegString(root, key, kShortName, request.shortName, KeyOpen::ExistingOnly);
    CAppPropertyPage::OnInitDialog();

    for (const QString& group : request.groups)
        m_groupCombo->addItem(group);
    m_groupCombo->model()->sort(0);
    // Adding the first item to an empty combo box makes it current and puts its text in the edit
    // line, so the camera's own group has to be set after the list is filled.
    m_groupCombo->setEditText(m_group);

    const bool editing = request.camera != nullptr;
    m_resetButton->setEnabled(editing);
    m_deleteButton->setEnabled(editing);
    m_exportButton->setEnabled(editing);
    m_importButton->setEnabled(true);
    OnShortNameChange();
    return true;
}

// The leading :: calls the free function; without it the name would mean this method. The sheet
// may have no OK button, and then just the result counts.
bool CCamGeneral::CheckCameraNames()
{
    CameraSheetRequest& request = Props()->Request();
    const bool pass = ::CheckCameraNames(request.newName, request.shortName, request.otherCameras);
    if (QPushButton* ok = Props()->OkButton())
        ok->setEnabled(pass);
    return pass;
}

// The trimmed name goes to the request and the window title, while m_name waits for the next data
// exchange. The check's result also switches Export.
void CCamGeneral::OnNameChange()
{
    const QString name = m_nameEdit->text().trimmed();
    Props()->Request().newName = name;
    Props()->setWindowTitle(name.isEmpty() ? zk::LoadString(kIdsNoName) : name);
    m_exportButton->setEnabled(CheckCameraNames());
}

// The request gets the cleaned short name, while the edit keeps the text as typed.
void CCamGeneral::OnShortNameChange()
{
    Props()->Request().shortName = SanitizeShortName(m_shortNameEdit->text().trimmed(), false);
    CheckCameraNames();
}

// The short name written is the cleaned one from the request, not m_shortName, and the group is
// cleaned the same way here. The values go under keyName even when the name was edited.
void CCamGeneral::OnOK()
{
    CAppPropertyPage::OnOK();
    const QString group = SanitizeShortName(m_group.trimmed(), false);
    const QString root = CameraAppRoot();
    const QString key = CameraKey(Props()->Request().keyName);
    WriteGeneralPage(root, key, {m_enabled, group, m_leader, Props()->Request().shortName});
}

void CCamGeneral::OnReset()
{
    if (Props()->Request().camera)
        Props()->SheetServices().cameraCommand(CCameraProps::kResetCommand);
}

// Removes nothing itself: an empty newName together with the OK result is how the sheet's caller
// learns of the deletion.
void CCamGeneral::OnDelete()
{
    CameraSheetRequest& request = Props()->Request();
    const QString question
        = zk::LoadString(kIdsDeleteQuestion).replace(QStringLiteral("%s"), request.keyName);
    if (!Props()->SheetServices().askYesNo(question))
        return;
    request.newName.clear();
    EndSheet(CCameraProps::kIdOk);
}

bool CCamGeneral::HavePrivilege() const
{
    return zk::RegStoreWritable();
}

// Returns 0 on success, -1 if the camera's key does not open, and otherwise an error code.
// OnExport shows a message for positive values.
long CCamGeneral::SaveKeyReplacing(const QString& keyName, const QString& target)
{
    zk::UniqueHKEY key(OpenAppSubKey(CameraAppRoot(), CameraKey(keyName), KeyOpen::ExistingOnly));
    if (!key)
        return -1;
    // The earlier file stays until the new one is complete.
    const QString fresh = FreshSiblingName(target);
    long error = Props()->SheetServices().saveKey(key.get(), fresh);
    // The rename is tried after a successful save and puts the complete file in the target's
    // place. Its errno is converted, so callers get one kind of error code.
    if (error == zk::ERROR_SUCCESS
        && std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(target).constData())
            != 0)
        error = zk::Win32ErrorFromErrno(errno);
    if (error != zk::ERROR_SUCCESS)
        QFile::remove(fresh);
    return error;
}

void CCamGeneral::OnExport()
{
    const Services& services = Props()->SheetServices();
    if (!HavePrivilege()) {
        services.message(kNoPrivilege);
        return;
    }
    const QString initial
        = zk::DataRoot() + u'/' + Props()->Request().shortName + QStringLiteral(".reg");
    const std::optional<QString> path = services.pickSaveFile(
        this, QStringLiteral("Export camera settings..."), initial.left(260));
    if (!path)
        return;
    // The file is saved from the stored key, so edits on the pages have to be committed first.
    // Doing it after the file choice means a cancelled export commits nothing.
    Props()->CommitPagesForExport();
    const long error = SaveKeyReplacing(Props()->Request().keyName, *path);
    if (error > 0)
        services.message(QStringLiteral("Error exporting the camera's settings: %1").arg(error));
}

void CCamGeneral::OnImport()
{
    const Services& services = Props()->SheetServices();
    if (!HavePrivilege()) {
        services.message(kNoPrivilege);
        return;
    }
    CameraSheetRequest& request = Props()->Request();
    const std::optional<QString> path = services.pickOpenFile(this,
        QStringLiteral("Import camera settings..."), zk::DataRoot() + u'/' + request.shortName);
    if (!path)
        return;
    const QString name = ImportTargetName(
        ImportCameraName(*path), request.keyName, request.newName, request.otherCameras);
    if (name.isEmpty())
        return;
    const QString root = CameraAppRoot();
    // This has to be found out before the next call, which creates a missing key and would make
    // every camera look existing.
    const bool existed
        = zk::UniqueHKEY(OpenAppSubKey(root, CameraKey(name), KeyOpen::ExistingOnly)) != nullptr;
    zk::UniqueHKEY key(OpenAppSubKey(root, CameraKey(name)));
    if (!key)
        return;
    const zk::LONG error = zk::RegRestoreKey(key.get(), *path);
    if (error != zk::ERROR_SUCCESS) {
        services.message(QStringLiteral("Error importing the camera's settings: %1").arg(error));
        // The handle is closed before the key it refers to may be deleted.
        key.reset();
        // Only a key this import created goes again; an existing camera
        // keeps its settings.
        if (!existed)
            DeleteCameraSettings(name, std::nullopt);
        return;
    }
    m_name = name;
    request.newName = name;
    // EndSheet does not leave this method, so the key is closed by hand before the sheet's result
    // is set.
    key.reset();
    EndSheet(CCameraProps::kImported);
}
