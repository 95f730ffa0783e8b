#pragma once
// Installs the real camera and options sheets as the runners the lower
// layers open them through (app/SheetRequests.h), and the clip viewer's
// trim/export dialog. main() calls it once.

void InstallSheetRunners();
