/*
 * Keeps the caller's m_newName and m_shortName in step with two line edits: InitPage loads them
 * into the edits, each user edit takes them back through UpdateNames, and OnOK writes the
 * settings. OkEnabled alone decides whether the sheet may be confirmed, for the button state as
 * for the accept handler. The caller must fill the public fields before DoModal, which loads them
 * once.
 */
#include "ui/CameraProps.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "res/strings/StringTable.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

CCameraProps::CCameraProps(QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(zk::LoadString(kIdsCaption));
    auto* form = new QFormLayout(this);
    m_nameEdit = new QLineEdit(this);
    m_nameEdit->setObjectName(QStringLiteral("name"));
    m_shortEdit = new QLineEdit(this);
    m_shortEdit->setObjectName(QStringLiteral("shortname"));
    form->addRow(QStringLiteral("&Name:"), m_nameEdit);
    form->addRow(QStringLiteral("&Short name:"), m_shortEdit);
    m_buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    form->addRow(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, [this] {
        if (!OkEnabled())
            return;
        OnOK();
        done(kIdOk);
    });
    connect(m_buttons, &QDialogButtonBox::rejected, this, [this] { done(kIdCancel); });
    connect(m_nameEdit, &QLineEdit::textEdited, this, [this] { UpdateNames(); });
    connect(m_shortEdit, &QLineEdit::textEdited, this, [this] { UpdateNames(); });
}

void CCameraProps::InitPage()
{
    if (m_pCamera)
        setWindowTitle(m_newName);
    m_nameEdit->setText(m_newName);
    m_shortEdit->setText(m_shortName);
    UpdateNames();
}

int CCameraProps::DoModal()
{
    InitPage();
    const int result = exec();
    // Escape or the close box ends exec with 0, which is neither accepted value, so that too comes
    // back as kIdCancel.
    return result == kIdOk || result == kImported ? result : kIdCancel;
}

void CCameraProps::UpdateNames()
{
    m_newName = m_nameEdit->text().trimmed();
    m_shortName = SanitizeShortName(m_shortEdit->text(), false);
    // textEdited fires for user input only, so this setText does not call UpdateNames again. It
    // would leave the cursor at the end, hence the saved position.
    if (m_shortEdit->text() != m_shortName) {
        const int cursor = m_shortEdit->cursorPosition();
        m_shortEdit->setText(m_shortName);
        m_shortEdit->setCursorPosition(cursor);
    }
    m_buttons->button(QDialogButtonBox::Ok)->setEnabled(OkEnabled());
}

bool CCameraProps::OkEnabled() const
{
    if (m_newName.isEmpty() || m_shortName.isEmpty())
        return false;
    for (const auto& [name, shortName] : m_otherCameras) {
        if (name.compare(m_newName, Qt::CaseInsensitive) == 0
            || shortName.compare(m_shortName, Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

void CCameraProps::OnOK()
{
    UpdateNames();
    const QString root = CameraAppRoot();
    const QString key = QStringLiteral("Cameras\\") + m_keyName;
    SetRegString(root, key, m_shortName, QStringLiteral("shortname"));
    // Writes back the value it reads: a key without one ends up with 1, and a stored 0 stays 0.
    SetRegDword(
        root, key, QStringLiteral("enabled"), GetRegDword(root, key, QStringLiteral("enabled"), 1));
}
