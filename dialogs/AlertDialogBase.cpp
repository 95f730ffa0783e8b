/*
 * Builds the controls, settings access and button wiring that alert dialogs share. A mail dialog
 * goes through AddServerGroup and then LayOutMail, which makes the break row and calls LayOut, and
 * that ends in AddButtons. The builders store the widgets that EnableBreak, EnableServerOk and
 * OnServers later use without a null test, so they must run first. Widgets are named from numeric
 * ids through Name, and the OK button is found again by that name.
 */
#include "dialogs/AlertDialogBase.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "dialogs/MailAlertRules.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

// The Help button and OnServers call members of `m_services` without testing them, so they rely on
// what WithDefaults returns.
CAlertDialogBase::CAlertDialogBase(
    const QString& keyPath, QWidget* parent, AlertDialogServices services, const QString& helpTopic)
    : QDialog(parent)
    , m_keyPath(keyPath)
    , m_services(services.WithDefaults())
    , m_helpTopic(helpTopic)
{
}

zk::DWORD CAlertDialogBase::ReadDword(const char* name, zk::DWORD fallback) const
{
    return GetRegDword(
        CameraAppRoot(), m_keyPath, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
}

QString CAlertDialogBase::ReadString(const char* name, const QString& fallback) const
{
    return GetRegString(
        CameraAppRoot(), m_keyPath, QString::fromLatin1(name), fallback, KeyOpen::ExistingOnly);
}

void CAlertDialogBase::WriteDword(const char* name, zk::DWORD value) const
{
    SetRegDword(CameraAppRoot(), m_keyPath, QString::fromLatin1(name), value);
}

void CAlertDialogBase::WriteString(const char* name, const QString& value) const
{
    // The value comes before the name here, the reverse of SetRegDword; both are QStrings, so
    // swapping them would still compile.
    SetRegString(CameraAppRoot(), m_keyPath, value, QString::fromLatin1(name));
}

// Neither widget is put in a layout and the button is not connected: the caller places
// `m_pathEdit` and the returned button and handles the click.
QPushButton* CAlertDialogBase::AddPathEdit(int pathId, int browseId)
{
    m_pathEdit = new QLineEdit(this);
    m_pathEdit->setObjectName(Name(pathId));
    m_pathEdit->setReadOnly(true);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setObjectName(Name(browseId));
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then press this
    // one instead of OK.
    browse->setAutoDefault(false);
    return browse;
}

CTenthsEdit* CAlertDialogBase::AddTimeEdit(
    QHBoxLayout* row, int id, int spinId, const CTenthsEdit::TimeRange& range)
{
    auto* edit = new CTenthsEdit(range, this);
    edit->setObjectName(Name(id));
    edit->setMaximumWidth(70);
    CSpinButton* spin = edit->Buddy();
    spin->setObjectName(Name(spinId));
    // Tab then skips the arrows and goes from field to field.
    spin->Up()->setFocusPolicy(Qt::NoFocus);
    spin->Down()->setFocusPolicy(Qt::NoFocus);
    row->addWidget(edit);
    row->addWidget(spin);
    return edit;
}

QHBoxLayout* CAlertDialogBase::BreakRow(const QString& unit, const CTenthsEdit::TimeRange& range)
{
    // The row has no parent yet; the caller must add it to a layout, which takes ownership.
    auto* row = new QHBoxLayout;
    m_breakCheck = new QCheckBox(QStringLiteral("Wait at least"), this);
    m_breakCheck->setObjectName(Name(kBreakId));
    row->addWidget(m_breakCheck);
    m_breakEdit = AddTimeEdit(row, kBreakTimeId, kBreakSpinId, range);
    row->addWidget(new QLabel(unit, this));
    row->addStretch(1);
    // `clicked` comes from the user and not from setChecked(), so code that loads the check box
    // must call EnableBreak itself.
    connect(m_breakCheck, &QCheckBox::clicked, this, [this] { EnableBreak(); });
    return row;
}

void CAlertDialogBase::EnableBreak()
{
    const bool on = m_breakCheck->isChecked();
    m_breakEdit->setEnabled(on);
    m_breakEdit->Buddy()->setEnabled(on);
}

void CAlertDialogBase::LayOut(QGroupBox* top, QGroupBox* timer, int testId)
{
    auto* test = new QPushButton(QStringLiteral("Test"), this);
    test->setObjectName(Name(testId));
    test->setAutoDefault(false);

    // This becomes the dialog's own layout, and a widget takes only one, so LayOut is to be called
    // once per dialog.
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(top);
    layout->addWidget(timer);
    auto* testRow = new QHBoxLayout;
    testRow->addWidget(test);
    testRow->addStretch(1);
    layout->addLayout(testRow);
    AddButtons(layout);

    connect(test, &QPushButton::clicked, this, [this] { OnTest(); });
}

QGroupBox* CAlertDialogBase::AddServerGroup(int listId, int buttonId)
{
    auto* serverGroup = new QGroupBox(QStringLiteral("Outgoing (SMTP) server"), this);
    auto* serverRow = new QHBoxLayout(serverGroup);
    m_serverList = new QComboBox(this);
    m_serverList->setObjectName(Name(listId));
    auto* servers = new QPushButton(QStringLiteral("..."), this);
    servers->setObjectName(Name(buttonId));
    servers->setAutoDefault(false);
    serverRow->addWidget(m_serverList, 1);
    serverRow->addWidget(servers);
    connect(servers, &QPushButton::clicked, this, [this] { OnServers(); });
    // This also fires when code changes the selection, for instance when the first entry goes into
    // an empty list.
    connect(m_serverList, &QComboBox::currentIndexChanged, this, [this] { EnableServerOk(); });
    return serverGroup;
}

void CAlertDialogBase::LayOutMail(QGroupBox* servers, QGroupBox* message, int testId)
{
    // LayOut takes a single top box, so a flat one without margins holds both groups.
    auto* topBox = new QGroupBox(this);
    topBox->setFlat(true);
    auto* boxLayout = new QVBoxLayout(topBox);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->addWidget(servers);
    boxLayout->addWidget(message);

    auto* timer = new QGroupBox(QStringLiteral("Timer"), this);
    auto* timerLayout = new QVBoxLayout(timer);
    timerLayout->addLayout(BreakRow(QStringLiteral("min. between messages."), kBreakRange600));

    LayOut(topBox, timer, testId);
}

void CAlertDialogBase::EnableServerOk()
{
    // Null until AddButtons has run, which happens if the list is filled before the layout is
    // made; EnableServerOk must then be called again afterwards. An index of -1 means no server is
    // selected and disables OK.
    if (auto* ok = findChild<QPushButton*>(Name(1)))
        ok->setEnabled(m_serverList->currentIndex() >= 0);
}

void CAlertDialogBase::OnServers()
{
    // Read before the list is refilled, so that FillMailServerList can be given the earlier
    // choice.
    const QString current = m_serverList->currentText();
    m_services.showMailServers(this);
    FillMailServerList(m_serverList, current);
    // Called directly because a refill that ends on the same index need not leave OK in the right
    // state by signals alone.
    EnableServerOk();
}

void CAlertDialogBase::AddButtons(QVBoxLayout* layout)
{
    auto* buttons = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this);
    // EnableServerOk looks the button up under this name, so the two ids must stay the same.
    buttons->button(QDialogButtonBox::Ok)->setObjectName(Name(1));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(Name(2));
    buttons->button(QDialogButtonBox::Help)->setObjectName(Name(kHelpId));
    // Goes to OnOK and not to QDialog::accept, so OK closes the dialog only if OnOK does so;
    // Cancel closes it directly.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(
        buttons, &QDialogButtonBox::helpRequested, this, [this] { m_services.help(m_helpTopic); });
    layout->addWidget(buttons);
}
