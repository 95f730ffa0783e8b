#pragma once
// The verbs of the command mailslot and the pure parts of their arguments.

#include "app/CommandMailslot.h"

#include <QString>

class CZorvKelmApp;

// How long the dispatcher waits for a semaphore before it drops the verb.
inline constexpr uint32_t kDispatchWaitMs = 2000;

// "rename:<old>~<new>": split at the first "~" unless that is the first
// character. Without a split the whole argument is the old name and the new
// name is empty.
struct RenameArgument {
    QString oldName;
    QString newName;
};
RenameArgument ParseRenameArgument(const QString& argument);

// Why "addcam" refuses a name, or nothing when it is accepted: empty, control
// characters, "\", more than 99 characters.
std::optional<QString> AddCamNameFault(const QString& name);

// Executes one command. GUI thread.
void ExecuteCommand(CZorvKelmApp& app, const MailslotCommand& command);
