#pragma once
// What the alert dialogs reach outside themselves: the file picker, Help,
// message boxes, the sound test's player and the run test's program start.
// Tests give their own; empty members get the program's.
//
// Threading: GUI thread only.

#include "platform/errors/Errors.h"
#include "remote/RunAlert.h"

#include <QString>

#include <functional>
#include <optional>

class QWidget;

struct AlertDialogServices {
    // An open-file picker: the chosen path, none when cancelled. An empty
    // `suffix` adds none to a typed name.
    std::function<std::optional<QString>(QWidget* owner, const QString& title,
        const QString& folder, const QString& filter, const QString& suffix)>
        pickFile;
    std::function<void(const QString& topic)> help;
    std::function<void(const QString& text)> message;
    // Plays a sound file once, replacing a sound still playing.
    std::function<zk::HRESULT(const QString& path)> playSound;
    ShellOpenFunction shellOpen;

    // These services with the program's own in place of the empty members.
    AlertDialogServices WithDefaults() const;
};

// The program's open-file picker (Qt's own dialog, one existing file): the
// chosen path, none when cancelled; `suffix` is added to a typed name.
std::optional<QString> PickOpenFile(QWidget* owner, const QString& title, const QString& folder,
    const QString& filter, const QString& suffix);

// The number "Alert sound error: %d" shows for a player's result: the system
// error inside a 0x8007xxxx result, else 2 (file not found).
int SoundErrorNumber(zk::HRESULT result);
