/*
 * Edits the stored FTP servers and can try one out by uploading a small file. COptsFTP fills a
 * CFtpServerDlg from the registry, runs it, keeps the accepted fields in its own members and
 * writes them when the base class calls WriteEntry. The dialog's fields carry the data both ways:
 * exec copies them to the controls, accept reads them back and tidies them. A test is a state
 * machine stepped by a GUI timer, while Connect and StartUpload run on a worker thread. m_state is
 * -1 when no test runs; until then OK and Cancel do nothing.
 */
#include "dialogs/COptsFTP.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "dialogs/COptsEmail.h"
#include "dialogs/CameraPage.h"
#include "platform/fd/WriteAll.h"
#include "res/strings/StringTable.h"
#include "ui/MessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

using zk::pages::Named;

namespace {

// The name on the server only; the local file gets a temporary name of its own.
const QString kTestFileName = QStringLiteral("ftptest.txt");

// "Test file" and a carriage return as UTF-16LE without byte-order mark.
QByteArray TestFileBytes()
{
    const QString text = QStringLiteral("Test file\r");
    QByteArray bytes;
    for (const QChar c : text) {
        // Low byte first: "T" (0x54) becomes 54 00. The ten characters give 20 bytes.
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

} // namespace

// Makes the folder end in "/" so that a file name can be appended directly. "clips" gives
// "clips/", "/clips/" first becomes "/clips//" and then "/clips/", and an empty folder gives "/".
// Since the replacement is a single pass, "a///b" ends up as "a//b/".
QString NormaliseFtpBaseFolder(const QString& folder)
{
    QString normal = folder.trimmed() + u'/';
    // QString::replace works left to right without looking at what it put in.
    normal.replace(QLatin1String("//"), QLatin1String("/"));
    return normal;
}

FtpServerServices FtpServerServices::WithDefaults() const
{
    FtpServerServices s = *this;
    // Without a check no name counts as taken, as an empty answer means no clash.
    if (!s.clashingName)
        s.clashingName = [](const QString&) { return QString(); };
    if (!s.message)
        s.message = [](QWidget*, const QString& text) { ZkMessageBox(text, BoxIcon::Exclamation); };
    return s;
}

CFtpServerDlg::CFtpServerDlg(FtpServerServices services, QWidget* parent)
    : QDialog(parent)
    , m_services(services.WithDefaults())
{
    setObjectName(QStringLiteral("CFtpServerDlg"));
    setWindowTitle(QStringLiteral("Edit FTP server"));
    CreateControls();
}

// The worker uses the session through a plain pointer, so it must be joined before the session
// goes. Destroying a thread that is still joinable would also end the program.
CFtpServerDlg::~CFtpServerDlg()
{
    // The session's bounds end a blocked call.
    if (m_worker.joinable())
        m_worker.join();
    m_session.reset();
}

void CFtpServerDlg::CreateControls()
{
    const auto edit = [this](int id) { return Named(new QLineEdit(this), id); };
    m_descriptionEdit = edit(kDescriptionId);
    m_presetList = Named(new QComboBox(this), kPresetId);
    m_presetList->addItem(zk::LoadString(59008));
    m_serverEdit = edit(kServerId);
    m_folderEdit = edit(kFolderId);
    m_loginEdit = edit(kLoginId);
    m_passwordEdit = edit(kPasswordId);
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_passiveCheck
        = Named(new QCheckBox(QStringLiteral("Passive transfer mode"), this), kPassiveId);
    m_tempFilesCheck
        = Named(new QCheckBox(QStringLiteral("Use temporary files"), this), kTempFilesId);
    m_log = Named(new QPlainTextEdit(this), kLogId);
    m_log->setReadOnly(true);
    m_log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_log->setMinimumHeight(90);

    auto* top = new QGridLayout;
    top->addWidget(new QLabel(QStringLiteral("Description:"), this), 0, 0);
    top->addWidget(m_descriptionEdit, 0, 1);
    top->addWidget(new QLabel(QStringLiteral("Preset:"), this), 1, 0);
    top->addWidget(m_presetList, 1, 1);
    auto* connection = new QGroupBox(QStringLiteral("Connection"), this);
    auto* grid = new QGridLayout(connection);
    grid->addWidget(new QLabel(QStringLiteral("Server address:"), this), 0, 0);
    grid->addWidget(m_serverEdit, 0, 1);
    grid->addWidget(new QLabel(QStringLiteral("Base folder:"), this), 1, 0);
    grid->addWidget(m_folderEdit, 1, 1);
    grid->addWidget(new QLabel(QStringLiteral("Login:"), this), 2, 0);
    grid->addWidget(m_loginEdit, 2, 1);
    grid->addWidget(new QLabel(QStringLiteral("Password:"), this), 3, 0);
    grid->addWidget(m_passwordEdit, 3, 1);
    auto* options = new QGroupBox(QStringLiteral("Options"), this);
    auto* optionsLayout = new QVBoxLayout(options);
    optionsLayout->addWidget(m_passiveCheck);
    optionsLayout->addWidget(m_tempFilesCheck);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    m_ok->setObjectName(QStringLiteral("1"));
    m_cancel = buttons->button(QDialogButtonBox::Cancel);
    m_cancel->setObjectName(QStringLiteral("2"));
    // A button with the action role neither accepts nor rejects, so the dialog stays open during
    // the test.
    m_test
        = Named(buttons->addButton(QStringLiteral("Test"), QDialogButtonBox::ActionRole), kTestId);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(connection);
    layout->addWidget(options);
    layout->addWidget(m_log);
    layout->addWidget(buttons);

    // The timer is only set up here; OnTest starts it and EndTest stops it.
    m_timer = new QTimer(this);
    m_timer->setInterval(kTimerMs);
    connect(m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
    connect(buttons, &QDialogButtonBox::accepted, this, &CFtpServerDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CFtpServerDlg::reject);
    connect(m_test, &QPushButton::clicked, this, [this] { OnTest(); });
    // Only these two fields decide whether OK and Test are enabled; the login, password and folder
    // may stay empty.
    for (QLineEdit* e : {m_descriptionEdit, m_serverEdit})
        connect(e, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
}

// Takes the texts as typed. Trimming is left to the users of the fields: accept does it for
// saving, OnTimer for the connection.
void CFtpServerDlg::ReadControls()
{
    m_description = m_descriptionEdit->text();
    m_preset = m_presetList->currentText();
    m_server = m_serverEdit->text();
    m_folder = m_folderEdit->text();
    m_login = m_loginEdit->text();
    m_password = m_passwordEdit->text();
    m_passive = m_passiveCheck->isChecked() ? 1 : 0;
    m_tempFiles = m_tempFilesCheck->isChecked() ? 1 : 0;
}

void CFtpServerDlg::OnInitDialog()
{
    m_descriptionEdit->setText(m_description);
    SelectPreset(m_presetList, m_preset);
    m_serverEdit->setText(m_server);
    m_folderEdit->setText(m_folder);
    m_loginEdit->setText(m_login);
    m_passwordEdit->setText(m_password);
    m_passiveCheck->setChecked(m_passive != 0);
    m_tempFilesCheck->setChecked(m_tempFiles != 0);
    // The address can be typed only with the first preset selected, so SelectPreset must have run
    // before this line.
    m_serverEdit->setEnabled(m_presetList->currentIndex() == 0);
    // Needed although setText signals changes: setting an empty text on an empty edit signals
    // nothing, and the buttons would keep their initial state.
    UpdateOk();
}

// The fields are loaded here and not in the constructor, so the caller can set them between
// creating the dialog and running it.
int CFtpServerDlg::exec()
{
    OnInitDialog();
    return QDialog::exec();
}

void CFtpServerDlg::UpdateOk()
{
    const bool ok = !m_serverEdit->text().trimmed().isEmpty()
        && !m_descriptionEdit->text().trimmed().isEmpty();
    m_ok->setEnabled(ok);
    m_test->setEnabled(ok);
}

// The name is tidied before the clash check, so the check sees what will be stored: " Site\A " is
// looked up as "Site/A". On a clash the dialog stays open with the typed text, and the next OK
// reads the controls again.
void CFtpServerDlg::accept()
{
    if (m_state != -1 || !m_ok->isEnabled())
        return;
    ReadControls();
    m_server = m_server.trimmed();
    m_folder = NormaliseFtpBaseFolder(m_folder);
    // A '\' would make a nested key.
    m_description = m_description.trimmed().replace(u'\\', u'/');
    m_login = m_login.trimmed().replace(u'\\', u'/');
    m_password = m_password.trimmed();
    if (ReportNameTaken(this, m_descriptionEdit, m_services.message, kIdsNameTaken, m_description,
            m_services.clashingName(m_description)))
        return;
    QDialog::accept();
}

// Esc and the window's close button come through here too, so none of them can end the dialog
// while a test runs.
void CFtpServerDlg::reject()
{
    if (m_state != -1)
        return;
    QDialog::reject();
}

void CFtpServerDlg::Log(const QString& line)
{
    m_logText += line + QStringLiteral("\r\n");
    // insertPlainText writes at the cursor, which the user may have moved by clicking in the log,
    // so it goes to the end first.
    m_log->moveCursor(QTextCursor::End);
    m_log->insertPlainText(line + QStringLiteral("\r\n"));
    QScrollBar* bar = m_log->verticalScrollBar();
    // The scroll bar limits the value to its maximum, so the large step simply brings the last
    // line into view.
    bar->setValue(bar->value() + 100 * bar->singleStep());
}

// Cancel is switched along with the inputs, but OK and Test are not, as they depend on the texts
// and belong to UpdateOk.
void CFtpServerDlg::SetInputsEnabled(bool on)
{
    zk::pages::SetEnabled({m_descriptionEdit, m_presetList, m_serverEdit, m_folderEdit, m_loginEdit,
                              m_passwordEdit, m_passiveCheck, m_tempFilesCheck, m_cancel},
        on);
}

// Reads the controls once and locks them, so the test runs on one fixed set of values. No
// connection is made here: the first timer tick does that.
void CFtpServerDlg::OnTest()
{
    if (m_state != -1)
        return;
    ReadControls();
    m_log->clear();
    m_logText.clear();
    SetInputsEnabled(false);
    m_test->setEnabled(false);
    m_ok->setEnabled(false);
    Log(QStringLiteral("Connecting to ") + m_server.trimmed());
    // An error left from an earlier test would otherwise hide this test's result in EndTest.
    m_failure.reset();
    m_state = 0;
    m_timer->start();
}

// Must be called only when no worker is joinable, since assigning over a joinable std::thread ends
// the program. The result is stored before the flag is set with release order, so a reader that
// sees the flag also sees the result.
void CFtpServerDlg::RunOnWorker(std::function<zk::LONG()> call)
{
    m_workerDone = false;
    m_worker = std::thread([this, call = std::move(call)] {
        m_workerResult = call();
        m_workerDone.store(true, std::memory_order_release);
    });
}

std::optional<zk::LONG> CFtpServerDlg::WorkerResult()
{
    if (!m_workerDone.load(std::memory_order_acquire))
        return std::nullopt;
    // The call has returned by now, so the join is short. It leaves m_worker not joinable, which
    // OnTimer takes to mean that no call is running.
    m_worker.join();
    m_workerDone = false;
    return m_workerResult;
}

// Takes at most one step per tick: 0 connects, 1 prepares the file, 2 starts the upload, 3 waits
// for its end and 4 finishes. States 0 and 2 last several ticks: the first starts the worker, and
// later ones return at once until its result is there. This keeps the GUI responsive.
void CFtpServerDlg::OnTimer()
{
    ++m_ticks;
    switch (m_state) {
    case 0: {
        if (!m_worker.joinable()) {
            // The session is made for the first test and used again by later ones; EndTest only
            // disconnects it.
            if (!m_session)
                m_session = std::make_unique<CFtpSession>(m_services.limits);
            const QString server = m_server.trimmed();
            const QString login = m_login.trimmed().replace(u'\\', u'/');
            const QString password = m_password.trimmed();
            const bool passive = m_passive != 0;
            const bool temp = m_tempFiles != 0;
            CFtpSession* session = m_session.get();
            // The lambda copies local values and the session pointer, so the worker touches
            // neither the dialog's fields nor its controls.
            RunOnWorker([=] { return session->Connect(server, login, password, passive, temp); });
            return;
        }
        const std::optional<zk::LONG> result = WorkerResult();
        if (!result)
            return;
        if (*result == 0) {
            Log(QStringLiteral("Connected"));
            m_state = 1;
        } else {
            // Goes straight to state 4, so the file is neither made nor sent when there is no
            // connection.
            m_failure = *result;
            m_state = 4;
        }
        return;
    }
    case 1: {
        // The folder "clips" gives "clips/ftptest.txt" and an empty one "/ftptest.txt".
        m_remoteName = NormaliseFtpBaseFolder(m_folder) + kTestFileName;
        // A file of our own in the private folder, never a name another user
        // could have planted a link at.
        m_localFile = zk::CreateTempFile(u"ftptest_", u".txt");
        if (m_localFile) {
            const QByteArray bytes = TestFileBytes();
            zk::WriteAll(m_localFile->fd(), bytes.constData(), size_t(bytes.size()));
            // Closed before the upload, which gets only the path. The object itself is kept until
            // EndTest.
            m_localFile->Close();
        }
        m_state = 2;
        return;
    }
    case 2: {
        if (!m_worker.joinable()) {
            Log(QStringLiteral("Uploading to ") + m_remoteName);
            const QString local = m_localFile ? m_localFile->path() : QString();
            const QString remote = m_remoteName;
            CFtpSession* session = m_session.get();
            RunOnWorker([=] { return session->StartUpload(remote, local); });
            return;
        }
        const std::optional<zk::LONG> result = WorkerResult();
        if (!result)
            return;
        if (*result == 0) {
            Log(QStringLiteral("Sending"));
            m_state = 3;
        } else {
            m_failure = *result;
            m_state = 4;
        }
        return;
    }
    case 3:
        // 0 means still sending; any other status ends the wait, and EndTest tells success from
        // failure.
        if (m_session->Status() != 0)
            m_state = 4;
        return;
    case 4:
        EndTest();
        return;
    default:
        m_timer->stop();
        return;
    }
}

// Reached after success and failure alike. The upload is stopped before the local file is
// released, and the server's reply is read before disconnecting.
void CFtpServerDlg::EndTest()
{
    m_session->StopUpload();
    // An error from connecting or starting the upload comes first, as the session's status is
    // about the transfer.
    const zk::LONG status = m_failure ? *m_failure : m_session->Status();
    if (status == 1)
        Log(QStringLiteral("Successful"));
    else if (status == ERROR_CANCELLED)
        ;
    else if (status == ERROR_INTERNET_EXTENDED_ERROR)
        Log(QStringLiteral("FTP 12003: %1, %2")
                .arg(m_session->ResponseCode())
                .arg(m_session->ResponseText()));
    else
        Log(QStringLiteral("FTP send error: %1").arg(status));
    m_session->Disconnect();
    m_localFile.reset();
    m_state = -1;
    m_timer->stop();
    SetInputsEnabled(true);
    // SetInputsEnabled has just enabled the address whatever the preset, so the rule for it is
    // applied again.
    m_serverEdit->setEnabled(m_presetList->currentIndex() == 0);
    UpdateOk();
}

COptsFTP::COptsFTP(
    EntryListHooks hooks, FtpServerServices services, std::function<QStringList()> cameraNames)
    : COptsEntryList(kDialogId, QStringLiteral("FTP servers"), QStringLiteral("::/options.htm#FTP"),
        {QStringLiteral("server\\ftp"),
            {{QStringLiteral("Description"), 150}, {QStringLiteral("Preset"), 150},
                {QStringLiteral("Server"), 200}},
            QStringLiteral("FTP %1")},
        std::move(hooks))
    , m_services(std::move(services))
    , m_cameraNames(cameraNames ? std::move(cameraNames) : LayoutCameraNames)
{
    setObjectName(QStringLiteral("COptsFTP"));
}

// The two texts belong under Preset and Server, so their order must match the columns given in the
// constructor.
QStringList COptsFTP::ColumnTexts(const QString& name) const
{
    return {EntryText(name, "preset", QString()), EntryText(name, "server", QString())};
}

// A new entry has no key yet, so its dialog opens with the fallbacks: folder "/" and both options
// on. A cancelled dialog leaves the members as they were.
std::optional<QString> COptsFTP::RunEntryDialog(const QString& name, bool isNew)
{
    // Works on a copy because the clash check is bound to this one entry and must not stay in the
    // page's services.
    FtpServerServices services = m_services;
    services.clashingName = ClashCheck(name, isNew);
    CFtpServerDlg dialog(services, this);
    dialog.m_description = name;
    dialog.m_server = EntryText(name, "server", QString());
    dialog.m_folder = EntryText(name, "folder", QStringLiteral("/"));
    dialog.m_login = EntryText(name, "user", QString());
    dialog.m_password = EntryPassword(name);
    // The posting thread and the clip backup take a missing value as on.
    dialog.m_passive = EntryDword(name, "passive", 1);
    dialog.m_tempFiles = EntryDword(name, "tempfiles", 1);
    dialog.m_preset = EntryText(name, "preset", QString());
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    m_passive = dialog.m_passive;
    m_tempFiles = dialog.m_tempFiles;
    m_server = dialog.m_server;
    m_folder = dialog.m_folder;
    m_preset = dialog.m_preset;
    m_login = dialog.m_login;
    m_password = dialog.m_password;
    return dialog.m_description;
}

bool COptsFTP::WriteEntry(const QString& keyPath)
{
    const auto dword = [&keyPath](const char* value, int number) {
        return WriteEntryDword(keyPath, value, number);
    };
    const auto text = [&keyPath](const char* value, const QString& content) {
        return WriteEntryText(keyPath, value, content);
    };
    bool ok = dword("passive", m_passive);
    // The write stands before "&& ok" so that it runs even after an earlier one failed. A single
    // failure still makes the result false, and OnEdit then rolls the batch back.
    ok = dword("tempfiles", m_tempFiles) && ok;
    ok = text("Server", m_server) && ok;
    ok = text("folder", m_folder) && ok;
    ok = text("preset", m_preset) && ok;
    ok = text("user", m_login) && ok;
    // Encoded here because EntryPassword decodes on reading; the two must change together.
    ok = text("password", Base64Encode(m_password)) && ok;
    return ok;
}

// Cameras and the clips settings refer to a server by its name. For a camera "Door" the value is
// "ftpserver" under "Cameras\Door\WebCam". OnEdit calls this inside its batch, before the entry is
// written under its new name.
void COptsFTP::OnRenamed(const QString& oldName, const QString& newName)
{
    for (const QString& camera : m_cameraNames()) {
        FollowRename(QStringLiteral("Cameras\\") + camera + QStringLiteral("\\WebCam"),
            QStringLiteral("ftpserver"), oldName, newName);
    }
    FollowRename(QStringLiteral("clips"), QStringLiteral("ftpserver"), oldName, newName);
}
