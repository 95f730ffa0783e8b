#pragma once
// The sounds shipped inside the program (":/sounds/...", the default alarm
// among them) are copied into "<program folder>/Sounds" at start, so a sound
// setting that names them plays something. A file already there is left as
// it is: the user may have replaced it.
//
// Threading: any thread; touches only the file system.

#include <QString>

// Copies each shipped sound that is missing; returns how many were copied.
int InstallShippedSounds(const QString& programFolder);

// Copies each file of the resource folder `resourceFolder` (":/...") that is
// missing from `folder` (created when missing); returns how many were copied.
int CopyMissingShippedFiles(const QString& resourceFolder, const QString& folder);
