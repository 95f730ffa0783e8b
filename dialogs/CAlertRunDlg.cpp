/*
 * Edits the settings of an alert that runs a program, and can start that program as a trial.
 * Stored values fill the controls in the constructor, and TakeControls brings them back into the
 * members before Test or OK. Test builds its command from those members and the camera's short
 * name, so unsaved edits are tried without being written. Only OK stores them.
 */
#include "dialogs/CAlertRunDlg.h"

#include "camera/CameraWnd.h"
#include "res/strings/StringTable.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// The camera pointer may be null. Otherwise it is used again at each Test and must remain valid
// until then; addingShortName serves when there is no camera.
CAlertRunDlg::CAlertRunDlg(const QString& keyPath, QWidget* parent, CCameraWnd* camera,
    AlertDialogServices services, QString addingShortName)
    : CAlertDialogBase(keyPath, parent, std::move(services), QString::fromLatin1(kHelpTopic))
    , m_camera(camera)
    , m_addingShortName(std::move(addingShortName))
{
    setObjectName(Name(kDialogId));
    setWindowTitle(QStringLiteral("Configure Run Alert"));
    CreateControls();

    m_path = ReadString("run_path", QString());
    m_params = ReadString("run_params", QString());
    m_window = int(ReadDword("run_window", 1));
    m_break = int(ReadDword("run_break", 1));
    m_breakTime = int(ReadDword("run_breaktime", 10));

    m_pathEdit->setText(m_path);
    m_paramsEdit->setText(m_params);
    // A stored position outside the list shows the default, "Normal".
    m_windowList->setCurrentIndex(m_window >= 0 && m_window < m_windowList->count() ? m_window : 1);
    m_breakCheck->setChecked(m_break != 0);
    m_breakEdit->Load(m_breakTime);
    m_breakEdit->ParseText();
    EnableBreak();
}

void CAlertRunDlg::CreateControls()
{
    QPushButton* browse = AddPathEdit(kPathId, kBrowseId);
    m_paramsEdit = new QLineEdit(this);
    m_paramsEdit->setObjectName(Name(kParamsId));
    m_windowList = new QComboBox(this);
    m_windowList->setObjectName(Name(kWindowId));
    // The position in this list is the value stored as "run_window" and also the code handed to
    // WindowShowFromCode: 0 Hide, 1 Normal, 2 Minimized, 3 Maximized. Reordering the entries would
    // change the meaning of stored settings.
    m_windowList->addItems({QStringLiteral("Hide"), QStringLiteral("Normal"),
        QStringLiteral("Minimized"), QStringLiteral("Maximized")});

    auto* program = new QGroupBox(QStringLiteral("Program"), this);
    auto* form = new QFormLayout(program);
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(m_pathEdit, 1);
    fileRow->addWidget(browse);
    form->addRow(QStringLiteral("File:"), fileRow);
    form->addRow(QStringLiteral("Parameters:"), m_paramsEdit);
    form->addRow(QStringLiteral("Window:"), m_windowList);

    auto* timer = new QGroupBox(QStringLiteral("Timer"), this);
    auto* timerLayout = new QVBoxLayout(timer);
    timerLayout->addLayout(BreakRow(QStringLiteral("min. between runs.")));

    LayOut(program, timer, kTestId);

    connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
}

void CAlertRunDlg::TakeControls()
{
    // Parsing comes before Value is read, so that a break time just typed is included.
    m_breakEdit->ParseText();
    m_path = m_pathEdit->text();
    m_params = m_paramsEdit->text();
    m_window = m_windowList->currentIndex();
    m_break = m_breakCheck->isChecked() ? 1 : 0;
    m_breakTime = m_breakEdit->Value();
}

void CAlertRunDlg::OnBrowse()
{
    const std::optional<QString> chosen = m_services.pickFile(
        this, zk::LoadString(kIdsTitle), QString(), zk::LoadString(kIdsFilter), QString());
    if (!chosen)
        return;
    m_path = *chosen;
    // TakeControls reads the path from the edit, so setting the member alone would lose the
    // choice.
    m_pathEdit->setText(m_path);
}

// An existing camera's name takes precedence over the name given for one being added. With
// neither, the result is empty and the command is prepared without a short name.
std::optional<QString> CAlertRunDlg::CameraShortName() const
{
    if (m_camera)
        return m_camera->ShortName();
    if (!m_addingShortName.isEmpty())
        return m_addingShortName;
    return std::nullopt;
}

void CAlertRunDlg::OnTest()
{
    TakeControls();
    // The program starts as the alert would start it, in the window state
    // chosen. The result is not reported.
    RunAlertCommand command = PrepareRunAlert(m_path, m_params, CameraShortName(), std::nullopt);
    // Set after PrepareRunAlert, so the choice on screen replaces whatever state the command came
    // with. The lower bound matters because an index of -1, no selection, would otherwise become
    // 4294967295 in the cast.
    command.show = zk::WindowShowFromCode(uint32_t(std::max(0, m_window)));
    StartRunAlert(command, m_services.shellOpen);
}

void CAlertRunDlg::OnOK()
{
    // An out-of-range window position that was loaded is replaced here by the list's current one,
    // so OK stores 1 unless another entry was picked.
    TakeControls();
    WriteDword("run_break", zk::DWORD(m_break));
    WriteDword("run_window", zk::DWORD(m_window));
    WriteDword("run_breaktime", zk::DWORD(m_breakTime));
    WriteString("run_path", m_path);
    WriteString("run_params", m_params);
    accept();
}
