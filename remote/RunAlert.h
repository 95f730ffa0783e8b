#pragma once
// What a run-program alert starts: the program, its working folder and its
// arguments, prepared the same way for the alert thread and for the Test
// button of the run alert dialog. Nothing here goes through a shell: the
// stored parameters are split into arguments first and the names are put in
// afterwards, so a replaced name can neither split an argument nor join two.
//
// Threading: pure functions, any thread.

#include "platform/process/WindowShow.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

struct RunAlertCommand {
    QString program; // the stored path mapped to a local one
    QString folder; // the program's folder; empty for a bare name
    QStringList arguments;
    zk::WindowShow show = zk::WindowShow::Normal;
};

// Prepares `storedPath` with `params`: "&CAM" becomes `shortName` and
// "&TYPE" becomes `type`; a name given as none leaves its token as typed.
RunAlertCommand PrepareRunAlert(const QString& storedPath, const QString& params,
    const std::optional<QString>& shortName, const std::optional<QString>& type);

// Opens a program the way ShellOpen does; the shell's result number.
using ShellOpenFunction = std::function<int(
    const QString& file, const QStringList& arguments, const QString& folder, zk::WindowShow show)>;

// Starts the prepared command through `open` (ShellOpen when empty).
int StartRunAlert(const RunAlertCommand& command, const ShellOpenFunction& open = {});
