#pragma once
// The program's message boxes. They are modal only while a display is
// visible: in service mode, or on the offscreen platform where nobody could
// answer, the text goes to standard error and the log instead and the call
// returns at once.

#include "app/AppUi.h"

#include <QString>

// Whether boxes are shown (and block) in this process.
bool MessageBoxesAreModal();

void ZkMessageBox(const QString& text, BoxIcon icon = BoxIcon::Information);

// Writes the text of a box that is not shown to standard error and the log.
void ReportUnshownBox(const QString& text, int level);
