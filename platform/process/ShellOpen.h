#pragma once
// Opening a file the way a desktop shell does with its "open" verb: a program
// is started with an argument list in a working folder, any other existing
// file is handed to xdg-open. Nothing goes through a shell, so no argument is
// ever parsed as a command.
//
// Results keep the shell's numbering: above 32 on success, else one of the
// error numbers below.
//
// Threading: any thread. The call returns once the program has been started
// (or has failed to start); it never waits for the program to end, and the
// started program is not a child of this process (nothing to reap).

#include "platform/process/WindowShow.h"

#include <QString>
#include <QStringList>

namespace zk {

inline constexpr int kShellOpenStarted = 42;
inline constexpr int kShellFileNotFound = 2;
inline constexpr int kShellPathNotFound = 3;
inline constexpr int kShellAccessDenied = 5;
inline constexpr int kShellNoAssociation = 31;

// Opens `file`:
//  - a name without "/" is a program looked up in PATH;
//  - a path naming an executable regular file is run as a program;
//  - any other existing path is opened by `xdg-open <file>` (found in PATH;
//    `arguments` are not passed on).
// A program gets `arguments` as its argv[1..] and runs in `workingFolder`
// (the current folder when empty), with standard input from /dev/null.
// `show` Hide starts a program without the display's variables (DISPLAY,
// WAYLAND_DISPLAY), so it opens no window; Minimized and Maximized put its
// first window in that state once it shows (PlaceProgramWindow).
// Returns kShellOpenStarted, or kShellFileNotFound (no such file or program),
// kShellPathNotFound (the working folder does not exist), kShellAccessDenied
// (not allowed to read or run it) or kShellNoAssociation (no xdg-open, or the
// file cannot be run).
int ShellOpen(const QString& file, const QStringList& arguments, const QString& workingFolder,
    WindowShow show = WindowShow::Normal);

} // namespace zk
