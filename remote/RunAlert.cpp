/*
 * Builds the command for a run-program alert and starts it, either through a function the caller
 * supplies or through zk::ShellOpen.
 */
#include "remote/RunAlert.h"

#include "platform/paths/Paths.h"
#include "platform/process/ShellOpen.h"
#include "remote/AltThread.h"

RunAlertCommand PrepareRunAlert(const QString& storedPath, const QString& params,
    const std::optional<QString>& shortName, const std::optional<QString>& type)
{
    RunAlertCommand command;
    command.program = zk::MapWindowsPath(storedPath);
    // "/opt/a/run" gives "/opt/a". A program directly under the root needs its own case, since
    // cutting at position 0 would leave the folder empty.
    if (const qsizetype slash = command.program.lastIndexOf(u'/'); slash >= 0)
        command.folder = slash == 0 ? QStringLiteral("/") : command.program.left(slash);
    command.arguments = SplitRunParameters(params);
    for (QString& argument : command.arguments) {
        // A name that is present but empty removes the token.
        if (shortName)
            argument.replace(QStringLiteral("&CAM"), *shortName);
        if (type)
            argument.replace(QStringLiteral("&TYPE"), *type);
    }
    return command;
}

int StartRunAlert(const RunAlertCommand& command, const ShellOpenFunction& open)
{
    // Calling an empty std::function would throw, hence the test.
    if (open)
        return open(command.program, command.arguments, command.folder, command.show);
    return zk::ShellOpen(command.program, command.arguments, command.folder, command.show);
}
