/*
 * Shows one web user's values for editing and hands them back through the public fields once OK is
 * accepted. The caller fills those fields after construction; exec() copies them into the controls
 * and then runs the modal loop. While the dialog is open, UpdateOk and UpdateEnabling keep the
 * buttons in step with the edits and check boxes. accept() checks lengths, emptiness and name
 * clashes, works out the password to store, and writes its results to the fields only when every
 * step has passed. Questions to the outside, such as the group chooser or the hash, go through
 * EditUserServices, so a caller can replace each one.
 */
#include "dialogs/CEditUserDlg.h"

#include "app/Base64.h"
#include "app/PasswordHash.h"
#include "dialogs/COptsEntryList.h"
#include "dialogs/CSelectGroupsDlg.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "platform/paths/Paths.h"
#include "res/strings/StringTable.h"
#include "ui/MessageBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using zk::pages::Named;

QString ChooseWaveSound(QWidget* parent)
{
    // The file dialog must be Qt's own widget here, because the native option is switched off
    // below; only a single existing file can be accepted.
    QFileDialog dialog(parent, QStringLiteral("Select sound file..."),
        zk::JoinPath(zk::DataRoot(), u"Sounds"), QStringLiteral("Wave sound files (*.wav)"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // A name typed without an extension gets this one, so "ding" is looked up as "ding.wav".
    dialog.setDefaultSuffix(QStringLiteral("wav"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().first();
}

// Works on a copy and fills only the callbacks that are empty, so what the caller set is kept and
// the original stays unchanged. The dialog calls its services without testing them, which relies
// on this having run in the constructor.
EditUserServices EditUserServices::WithDefaults() const
{
    EditUserServices s = *this;
    // An empty answer means the name is free, so without a caller's check no name counts as taken.
    if (!s.clashingName)
        s.clashingName = [](const QString&) { return QString(); };
    if (!s.selectGroups)
        s.selectGroups = [](QWidget* parent, const QString& groups) {
            return CSelectGroupsDlg::Run(parent, groups);
        };
    if (!s.chooseSound)
        s.chooseSound = ChooseWaveSound;
    if (!s.hashPassword)
        s.hashPassword = [](const QString& password) { return HashPassword(password); };
    if (!s.message)
        s.message = [](QWidget*, const QString& text) { ZkMessageBox(text, BoxIcon::Exclamation); };
    return s;
}

CEditUserDlg::CEditUserDlg(EditUserServices services, QWidget* parent)
    : QDialog(parent)
    , m_services(services.WithDefaults())
{
    setObjectName(QStringLiteral("CEditUserDlg"));
    setWindowTitle(QStringLiteral("Edit user"));
    CreateControls();
}

// Builds the controls, groups them in three boxes and wires the signals. No stored values are
// loaded here, since the caller sets the fields only after the constructor has returned; exec()
// does that.
void CEditUserDlg::CreateControls()
{
    m_nameEdit = Named(new QLineEdit(this), kNameId);
    m_passwordEdit = Named(new QLineEdit(this), kPasswordId);
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_adminCheck = Named(new QCheckBox(QStringLiteral("Administrator"), this), kAdminId);
    m_remoteAudioCheck
        = Named(new QCheckBox(QStringLiteral("Remote audio streaming"), this), kRemoteAudioId);
    m_useGroupsCheck
        = Named(new QCheckBox(QStringLiteral("Limit to camera groups"), this), kUseGroupsId);
    m_selectGroups = Named(new QPushButton(QStringLiteral("Select..."), this), kSelectGroupsId);
    m_soundCheck
        = Named(new QCheckBox(QStringLiteral("On connect play sound"), this), kSoundOnConnectId);
    m_pathEdit = Named(new QLineEdit(this), kConnectPathId);
    // The path can change only through the browse button, so a typed path never has to be checked.
    m_pathEdit->setReadOnly(true);
    m_browse = Named(new QPushButton(QStringLiteral("..."), this), kBrowseId);

    auto* id = new QGroupBox(QStringLiteral("ID"), this);
    auto* idGrid = new QGridLayout(id);
    idGrid->addWidget(new QLabel(QStringLiteral("Name"), this), 0, 0);
    idGrid->addWidget(m_nameEdit, 0, 1);
    idGrid->addWidget(new QLabel(QStringLiteral("Password"), this), 1, 0);
    idGrid->addWidget(m_passwordEdit, 1, 1);
    auto* access = new QGroupBox(QStringLiteral("Access"), this);
    auto* accessGrid = new QGridLayout(access);
    accessGrid->addWidget(m_adminCheck, 0, 0, 1, 2);
    accessGrid->addWidget(m_remoteAudioCheck, 1, 0, 1, 2);
    accessGrid->addWidget(m_useGroupsCheck, 2, 0);
    accessGrid->addWidget(m_selectGroups, 2, 1);
    auto* alert = new QGroupBox(QStringLiteral("Alert"), this);
    auto* alertGrid = new QGridLayout(alert);
    alertGrid->addWidget(m_soundCheck, 0, 0, 1, 2);
    alertGrid->addWidget(m_pathEdit, 1, 0);
    alertGrid->addWidget(m_browse, 1, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("1"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("2"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(id);
    layout->addWidget(access);
    layout->addWidget(alert);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &CEditUserDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_nameEdit, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    connect(m_passwordEdit, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    // clicked fires for the user's own clicks but not for setChecked, so loading the boxes in
    // exec() does not reach these handlers and exec() calls UpdateEnabling itself.
    connect(m_soundCheck, &QCheckBox::clicked, this, [this] { UpdateEnabling(); });
    connect(m_useGroupsCheck, &QCheckBox::clicked, this, [this] { UpdateEnabling(); });
    connect(m_selectGroups, &QPushButton::clicked, this, [this] {
        // The optional tells Cancel from an empty list: no value keeps the old groups, while an
        // empty text is a real answer and replaces them.
        if (const std::optional<QString> groups = m_services.selectGroups(this, m_selGroups))
            m_selGroups = *groups;
    });
    connect(m_browse, &QPushButton::clicked, this, [this] {
        const QString path = m_services.chooseSound(this);
        // An empty path means Cancel, so the path shown before stays.
        if (!path.isEmpty())
            m_pathEdit->setText(path);
    });
}

// Loads the fields into the controls, sets the button states from them and runs the dialog. The
// final two updates are needed even when no text changed, because textChanged stays silent if an
// edit keeps its content, and the stored password, which counts for OK, is not visible to any
// signal.
int CEditUserDlg::exec()
{
    CDataExchange dx(false);
    // A longer stored name is shown whole, so that OK refuses it rather
    // than renaming the user to a cut-short name.
    m_nameEdit->setMaxLength(std::max(kMaxChars, int(m_name.size())));
    DDX_Text(dx, m_nameEdit, m_name);
    m_passwordEdit->setMaxLength(kMaxChars);
    // The stored value itself is never put in the edit; the placeholder only tells the user that
    // leaving it empty keeps the password.
    if (!m_storedPassword.isEmpty())
        m_passwordEdit->setPlaceholderText(QStringLiteral("(unchanged)"));
    DDX_Check(dx, m_adminCheck, m_admin);
    DDX_Check(dx, m_remoteAudioCheck, m_remoteAudio);
    DDX_Check(dx, m_useGroupsCheck, m_useGroups);
    DDX_Check(dx, m_soundCheck, m_soundOnConnect);
    m_pathEdit->setText(m_connectPath);
    UpdateEnabling();
    UpdateOk();
    return QDialog::exec();
}

void CEditUserDlg::UpdateOk()
{
    // Spaces alone do not count as a password, just as accept() trims the typed text before it
    // tests it. With a stored password the edit may stay empty.
    const bool password
        = !m_passwordEdit->text().trimmed().isEmpty() || !m_storedPassword.isEmpty();
    m_ok->setEnabled(!m_nameEdit->text().trimmed().isEmpty() && password);
}

void CEditUserDlg::UpdateEnabling()
{
    m_browse->setEnabled(m_soundCheck->isChecked());
    m_selectGroups->setEnabled(m_useGroupsCheck->isChecked());
}

// Picks the value to store in order of precedence: a typed password is hashed, an existing hash is
// kept as it is, and an old Base64 value is decoded and hashed. accept() calls it only when a
// typed or a stored password exists.
QString CEditUserDlg::StoredPassword(const QString& typed) const
{
    if (!typed.isEmpty())
        return m_services.hashPassword(typed);
    if (IsPasswordHash(m_storedPassword))
        return m_storedPassword;
    // An old Base64 value becomes a hash of the password it holds.
    QString decoded = m_storedPassword;
    // Decoding changes its argument, so it runs on a copy; a value that does not decode, or
    // decodes to nothing, is kept unchanged instead of being lost.
    if (!Base64Decode(decoded) || decoded.isEmpty())
        return m_storedPassword;
    return m_services.hashPassword(decoded);
}

void CEditUserDlg::accept()
{
    // accept() can be called without a click on the button, so the enabled state is tested again
    // here.
    if (!m_ok->isEnabled())
        return;
    CDataExchange dx(true);
    QString name;
    QString typed;
    DDX_Text(dx, m_nameEdit, name);
    DDV_MaxChars(dx, m_nameEdit, name, kMaxChars);
    DDX_Text(dx, m_passwordEdit, typed);
    DDV_MaxChars(dx, m_passwordEdit, typed, kMaxChars);
    // The length limits apply to the text before trimming. On failure the dialog stays open with
    // the focus on the control that was refused.
    if (dx.Failed()) {
        dx.FailedControl()->setFocus();
        return;
    }
    // The name is brought to its stored form before the clash test, so the test sees what would be
    // saved: " a\b " becomes "a/b".
    name = name.trimmed().replace(u'\\', u'/');
    typed = typed.trimmed();
    if (name.isEmpty() || (typed.isEmpty() && m_storedPassword.isEmpty()))
        return;
    if (ReportNameTaken(
            this, m_nameEdit, m_services.message, kIdsNameTaken, name, m_services.clashingName(name)))
        return;

    // Override cursors form a stack, so the restore comes directly after the hashing and before
    // the early return below, which would otherwise leave the wait cursor on.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QString stored = StoredPassword(typed);
    QApplication::restoreOverrideCursor();
    // No field has been written by this method yet, so a failed hash leaves the dialog open with
    // the old name and password still in place.
    if (stored.isEmpty())
        return;

    m_name = name;
    m_storedPassword = stored;
    m_admin = m_adminCheck->isChecked() ? 1 : 0;
    m_remoteAudio = m_remoteAudioCheck->isChecked() ? 1 : 0;
    m_useGroups = m_useGroupsCheck->isChecked() ? 1 : 0;
    m_soundOnConnect = m_soundCheck->isChecked() ? 1 : 0;
    // The path is stored even when the sound box is off, so switching the sound on again later
    // finds the earlier file.
    m_connectPath = m_pathEdit->text();
    QDialog::accept();
}
