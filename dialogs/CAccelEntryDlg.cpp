/*
 * Lets the user edit one keyboard shortcut record in two modal steps. CAccelEntryDlg holds a
 * working copy of the record; its function list and its key button each change their part of it,
 * then UpdateOk decides whether OK is available. The key comes from a replaceable capture
 * function, by default one that runs CTypeCommandDlg and reads its code and flags after it is
 * accepted. The copy is changed in place even if the user then cancels, so a caller must check the
 * dialog's result before using Entry().
 */
#include "dialogs/CAccelEntryDlg.h"

#include "dialogs/CameraPage.h"
#include "ui/accel/AccelKeys.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using zk::pages::Named;

CTypeCommandDlg::CTypeCommandDlg(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QString::number(kDialogId));
    setWindowTitle(QStringLiteral("Type a command"));
    auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), this), 2);
    // Keys go to the dialog itself, never to the button.
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->setAutoDefault(false);
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Press the key combination to use."), this));
    layout->addWidget(cancel, 0, Qt::AlignRight);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Overrides event rather than keyPressEvent because QWidget handles Tab as a focus change before
// keyPressEvent is called.
bool CTypeCommandDlg::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const std::optional<uint16_t> vk = zk::VirtualKeyOfQtKey(key->key(), key->modifiers());
        // The code and flags are stored before accept() ends the dialog, as the caller reads them
        // once exec returns.
        if (vk && zk::IsCapturableVirtualKey(*vk)) {
            m_vk = *vk;
            m_flags = zk::CapturedKeyFlags(key->modifiers());
            key->accept();
            accept();
            return true;
        }
        if (vk && *vk == 0x12) { // Alt alone: swallowed
            key->accept();
            return true;
        }
        // Escape gets this far only if it was not captured above; it then falls through to
        // QDialog, which rejects the dialog.
        if (key->key() != Qt::Key_Escape) {
            // Modifier keys and keys without a code change nothing.
            key->accept();
            return true;
        }
    }
    // Accepting the override tells Qt that the key is wanted here, so it is delivered as a normal
    // KeyPress instead of setting off a shortcut.
    if (event->type() == QEvent::ShortcutOverride) {
        // Every key comes here first, shortcuts of other windows included.
        event->accept();
        return true;
    }
    return QDialog::event(event);
}

CAccelEntryDlg::CAccelEntryDlg(const zk::AccelRecord& entry, QWidget* parent, KeyCapture capture)
    : QDialog(parent)
    , m_entry(entry)
    , m_capture(std::move(capture))
{
    setObjectName(QString::number(kDialogId));
    setWindowTitle(QStringLiteral("Edit aceelerator map entry..."));
    if (!m_capture) {
        m_capture = [](QWidget* owner) -> std::optional<zk::AccelRecord> {
            CTypeCommandDlg dialog(owner);
            if (dialog.exec() != QDialog::Accepted)
                return std::nullopt;
            // The command is left 0 because OnTypeKey takes only the key and flags from this
            // record.
            return zk::AccelRecord {dialog.Flags(), dialog.VirtualKey(), 0};
        };
    }
    m_functions = Named(new QComboBox(this), kFunctionId);
    m_keyEdit = Named(new QLineEdit(this), kKeyId);
    m_keyEdit->setReadOnly(true);
    auto* typeKey
        = Named(new QPushButton(QStringLiteral("Set to next command typed"), this), kTypeKeyId);
    m_ok = Named(new QPushButton(QStringLiteral("OK"), this), kOkId);
    auto* cancel = Named(new QPushButton(QStringLiteral("Cancel"), this), kCancelId);
    m_ok->setDefault(true);

    auto* function = new QGroupBox(QStringLiteral("Function"), this);
    (new QVBoxLayout(function))->addWidget(m_functions);
    auto* key = new QGroupBox(QStringLiteral("Keyboard shortcut"), this);
    auto* keyLayout = new QHBoxLayout(key);
    keyLayout->addWidget(m_keyEdit, 1);
    keyLayout->addWidget(typeKey);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(function);
    layout->addWidget(key);
    layout->addLayout(buttons);

    for (uint16_t command : zk::kAssignableCommands) {
        QString name = zk::GetCommandShortName(command);
        if (name.isEmpty())
            name = QString::number(command);
        // The command travels as item data, so the row order and the shown text have no effect on
        // what is stored.
        m_functions->addItem(name, int(command));
    }
    // A command that is not in the list gives index -1, which leaves no row selected.
    m_functions->setCurrentIndex(m_functions->findData(int(m_entry.command)));
    if (m_entry.key != 0)
        m_keyEdit->setText(zk::FormatAccelKey(m_entry));
    // The signals are connected only below, so this call sets the first state. With no row
    // selected it turns the record's command to 0, and OK stays disabled until a function is
    // chosen.
    OnFunctionChanged();

    connect(m_functions, &QComboBox::currentIndexChanged, this, [this] { OnFunctionChanged(); });
    connect(typeKey, &QPushButton::clicked, this, [this] { OnTypeKey(); });
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CAccelEntryDlg::OnFunctionChanged()
{
    m_selection = m_functions->currentIndex();
    m_entry.command = m_selection < 0 ? 0 : uint16_t(m_functions->itemData(m_selection).toInt());
    UpdateOk();
}

void CAccelEntryDlg::OnTypeKey()
{
    const std::optional<zk::AccelRecord> key = m_capture(this);
    // A cancelled capture leaves the previous key and its text in place.
    if (!key)
        return;
    m_entry.key = key->key;
    m_entry.flags = key->flags;
    m_keyEdit->setText(zk::FormatAccelKey(m_entry));
    UpdateOk();
    // Must follow UpdateOk, since a disabled button does not take the focus. With no function
    // chosen yet, OK is still disabled and the focus does not move.
    m_ok->setFocus();
}

void CAccelEntryDlg::UpdateOk()
{
    m_ok->setEnabled(m_entry.command != 0 && m_entry.key != 0);
}
