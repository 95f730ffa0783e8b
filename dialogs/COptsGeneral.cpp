/*
 * Shows the version and the update host's link, and edits four update settings kept as numbers in
 * the registry. OnInitDialog loads the members before the base class call and touches the controls
 * only after it; from then on UpdateData copies the controls' states back into the members. OnOK
 * writes the members as they stand, so an exchange must have run before it. The two hooks stand
 * between the page and the running main window, so the page also works when there is none.
 */
#include "dialogs/COptsGeneral.h"

#include "app/MainFrameAccess.h"
#include "app/RegistryHelpers.h"
#include "app/Utilities.h"
#include "dialogs/CameraPage.h"
#include "dialogs/DataExchange.h"
#include "ui/MainFrame.h"
#include "ui/UpdateCheckDlg.h"
#include "ui/controls/BitmapResources.h"
#include "ui/controls/HyperLink.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

using zk::pages::Named;

namespace {

const QString kOptions = QStringLiteral("Options");

// The fallback goes through DWORD and back to int, so even a negative number survives the round
// trip; WriteValue casts the same way.
int ReadValue(const char* name, int fallback)
{
    return int(
        GetRegDword(kRegistryRoot, kOptions, QString::fromLatin1(name), zk::DWORD(fallback)));
}

void WriteValue(const char* name, int value)
{
    SetRegDword(kRegistryRoot, kOptions, QString::fromLatin1(name), zk::DWORD(value));
}

// Without a main window the cast gives null, and the dialog gets false and a default timer handle
// instead of the window's own.
int RunUpdateCheck(QWidget* parent)
{
    auto* frame = dynamic_cast<CMainFrame*>(GetMainFrame());
    CUpdateCheckDlg dialog(frame && frame->UpdateDownload() != nullptr,
        frame ? frame->Handle() : zk::TimerHandle(), parent);
    return dialog.exec();
}

// Why the update choices are greyed without an update host.
const QString kNoUpdateSource = QStringLiteral(
    "No update source is configured (the Options value \"updatehost\" is empty):\n"
    "this program is updated through the system's packages.");

void ApplyToMainFrame(int checkAtTime, int updateTime)
{
    if (auto* frame = dynamic_cast<CMainFrame*>(GetMainFrame()))
        frame->SetDailyUpdateCheck(checkAtTime, updateTime);
}

} // namespace

COptsGeneral::COptsGeneral(Hooks hooks)
    : CAppPropertyPage(kDialogId, QStringLiteral("About"), QString())
    , m_hooks(std::move(hooks))
{
    setObjectName(QStringLiteral("COptsGeneral"));
    // Empty hooks are replaced here, so OnCheckNow and OnOK can call them without a test.
    if (!m_hooks.runUpdateCheck)
        m_hooks.runUpdateCheck = RunUpdateCheck;
    if (!m_hooks.applyToFrame)
        m_hooks.applyToFrame = ApplyToMainFrame;
}

void COptsGeneral::CreateControls()
{
    auto* picture = new QLabel(this);
    const QImage image = zk::LoadBitmapResource(kBitmapId);
    // A bitmap that cannot be loaded leaves the label empty and the layout unchanged.
    if (!image.isNull())
        picture->setPixmap(QPixmap::fromImage(image));
    m_versionLabel = Named(new QLabel(this), kVersionId);
    m_hyperLink = Named(new CHyperLink(this), kLinkId);
    m_checkNow = Named(
        new QPushButton(QStringLiteral("Check for software update now"), this), kCheckNowId);
    m_checkUpdatesCheck
        = Named(new QCheckBox(QStringLiteral("Prompt at startup"), this), kCheckUpdatesId);
    m_checkAtTimeCheck
        = Named(new QCheckBox(QStringLiteral("Re-check every day at"), this), kCheckAtTimeId);
    m_timeEdit = Named(new QTimeEdit(this), kUpdateTimeId);
    m_timeEdit->setDisplayFormat(QStringLiteral("H:mm:ss"));
    m_autoUpdateCheck = Named(
        new QCheckBox(QStringLiteral("Automatic download and install"), this), kAutoUpdateId);

    auto* top = new QHBoxLayout;
    top->addWidget(picture);
    auto* about = new QVBoxLayout;
    about->addWidget(m_versionLabel);
    about->addWidget(m_hyperLink);
    about->addStretch(1);
    top->addLayout(about, 1);
    auto* updates = new QGroupBox(QStringLiteral("Software updates"), this);
    auto* updatesLayout = new QVBoxLayout(updates);
    updatesLayout->addWidget(m_checkNow, 0, Qt::AlignLeft);
    updatesLayout->addWidget(m_checkUpdatesCheck);
    auto* daily = new QHBoxLayout;
    daily->addWidget(m_checkAtTimeCheck);
    daily->addWidget(m_timeEdit);
    daily->addStretch(1);
    updatesLayout->addLayout(daily);
    updatesLayout->addWidget(m_autoUpdateCheck);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(updates);
    layout->addStretch(1);
    // clicked does not fire when the exchange sets the box. With toggled, loading a set box would
    // run OnDailyCheck in the middle of the load, and its UpdateData(true) could overwrite
    // m_autoUpdate and m_updateTime with what the unfilled controls hold.
    connect(m_checkAtTimeCheck, &QCheckBox::clicked, this, [this] { OnDailyCheck(); });
    connect(m_checkNow, &QPushButton::clicked, this, [this] { OnCheckNow(); });
}

void COptsGeneral::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_checkUpdatesCheck, m_checkUpdates);
    DDX_Check(dx, m_checkAtTimeCheck, m_checkAtTime);
    DDX_Check(dx, m_autoUpdateCheck, m_autoUpdate);
    if (dx.m_bSaveAndValidate)
        m_updateTime = m_timeEdit->time();
    else
        m_timeEdit->setTime(m_updateTime);
}

bool COptsGeneral::OnInitDialog()
{
    m_version = QStringLiteral("ZorvKelm version ") + BuildVersionText();
    m_checkUpdates = ReadValue("checkupdates", 1);
    m_checkAtTime = ReadValue("checkattime", 0);
    m_autoUpdate = ReadValue("autoupdate", 0);
    // Seconds after midnight, by default 2:00:00. A stored 90000 wraps to 1:00:00, and OK then
    // writes 3600.
    const int seconds = ReadValue("updatetime", 7200);
    // A stored time past the day's end shows as its time of day.
    m_updateTime = QTime(0, 0).addSecs(seconds);
    const QString host
        = GetRegString(kRegistryRoot, kOptions, QStringLiteral("updatehost"), QString());
    m_link = host.isEmpty() ? QString() : QStringLiteral("http://") + host + QLatin1Char('/');
    const bool ok = CAppPropertyPage::OnInitDialog();
    m_versionLabel->setText(m_version);
    m_hyperLink->SetLink(m_link, m_link);
    // No update host: no link to follow, and nothing for the checks at
    // start, every day or the download to ask.
    m_hyperLink->setVisible(!m_link.isEmpty());
    // Must be set before OnDailyCheck, which combines it with the daily check box.
    m_hasSource = !host.isEmpty();
    for (QWidget* control : std::initializer_list<QWidget*> {
             m_checkUpdatesCheck, m_checkAtTimeCheck, m_timeEdit, m_autoUpdateCheck}) {
        control->setEnabled(m_hasSource);
        control->setToolTip(m_hasSource ? QString() : kNoUpdateSource);
    }
    // The loop above enables the time edit by the update host alone; this call narrows that to a
    // set daily check.
    OnDailyCheck();
    return ok;
}

// The box's new state reaches m_checkAtTime only through UpdateData(true), so the exchange has to
// come before the test.
void COptsGeneral::OnDailyCheck()
{
    UpdateData(true);
    m_timeEdit->setEnabled(m_hasSource && m_checkAtTime != 0);
}

// Any result but a started download leaves the sheet open.
void COptsGeneral::OnCheckNow()
{
    if (m_hooks.runUpdateCheck(this) == kResultDownload)
        EndSheet(kResultDownload);
}

// Greyed controls still hold the loaded values, so without an update host this writes back what
// was loaded.
void COptsGeneral::OnOK()
{
    WriteValue("checkupdates", m_checkUpdates);
    WriteValue("autoupdate", m_autoUpdate);
    WriteValue("checkattime", m_checkAtTime);
    // 2:30:15 gives 7200 + 1800 + 15 = 9015, the unit OnInitDialog reads.
    const int seconds
        = m_updateTime.hour() * 3600 + m_updateTime.minute() * 60 + m_updateTime.second();
    m_hooks.applyToFrame(m_checkAtTime, seconds);
    WriteValue("updatetime", seconds);
}
