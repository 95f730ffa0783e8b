#pragma once
// The restore password of the main window (Options "password"): asked before
// the window comes back from the tray. It is stored as a salted hash
// (app/PasswordHash); an older Base64 value still matches once and is then
// stored as a hash. An empty value means no password.
//
// The dialog that asks for it lives in dialogs/; main() installs its factory
// (tests install the same or a fake).
//
// Threading: GUI thread only.

#include <QString>

#include <functional>
#include <memory>

class QDialog;
class QWidget;

class IPasswordDialog {
public:
    virtual ~IPasswordDialog() = default;
    virtual QDialog& Dialog() = 0;
    // The text entered.
    virtual QString Password() const = 0;
};

using PasswordDialogFactory = std::function<std::unique_ptr<IPasswordDialog>(QWidget* parent)>;
void SetPasswordDialogFactory(PasswordDialogFactory factory);
// A new dialog, or none while no factory is installed.
std::unique_ptr<IPasswordDialog> CreatePasswordDialog(QWidget* parent);

// Whether a restore password is set under `registryRoot`.
bool HasRestorePassword(const QString& registryRoot);
// Checks `entered` against the stored password; an old Base64 value that
// matches is rewritten as a hash.
bool CheckRestorePassword(const QString& registryRoot, const QString& entered);
