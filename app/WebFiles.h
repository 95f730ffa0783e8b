#pragma once
// Start-up step 31: web files shipped beside the program move into the web
// root.

#include <QString>

// For every regular file directly in `programFolder` (symbolic links and
// folders stay): names ending in "htm", "jpg" or "png" (any case) replace the
// file of that name in `webRoot`; names ending in "cab" or "jar", and
// "MorlexInstall.exe" (any case), replace the one in `webRoot`/applet. The
// target folders are created when missing. "morlex.ocx" stays: there is no
// ActiveX control to update. Failures are ignored.
void MoveShippedWebFiles(const QString& programFolder, const QString& webRoot);

// The pages shipped inside the program (the default pages of the web
// server's folders and the missing-thumbnail picture) are copied into
// `webRoot` when missing; a page already there, edited or not, is kept.
// Returns how many were copied.
int InstallShippedWebPages(const QString& webRoot);
