#pragma once
// Brings a top-level window to the front and gives it the keyboard focus.
// The window manager has the last word: the result says whether the window
// is the active window afterwards. GUI thread only.

class QWidget;

bool ForceForegroundWindow(QWidget* window);
