#pragma once
// What the alert dialogs reach outside themselves: the file picker, Help,
// message boxes, the sound test's player, the run test's program start, the
// options sheet, the modal test dialogs, the message recorder and the
// program's telephone lines. Tests give their own; empty members get the
// program's.
//
// Threading: GUI thread only.

#include "platform/errors/Errors.h"
#include "remote/RunAlert.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class CCameraWnd;
class QDialog;
class QImage;
class QWidget;

namespace zk {
class Clock;
class InstantMessenger;
class Telephony;
}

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
    // Runs the options sheet at its e-mail servers page.
    std::function<void(QWidget* owner)> showMailServers;
    // Runs a test dialog modally.
    std::function<int(QDialog& dialog)> runModal;
    // The message recording dialog: the recorded file, none when cancelled.
    std::function<std::optional<QString>(QWidget* owner)> recordMessage;
    // The program's telephone lines; none when they are not open.
    std::function<std::shared_ptr<zk::Telephony>()> telephony;
    // The last line reply: cleared before a call is placed, then watched.
    std::function<void()> clearLastReply;
    std::function<int32_t()> lastReply;
    // The program's messenger; none when it cannot be made.
    std::function<std::shared_ptr<zk::InstantMessenger>()> messenger;
    // The clock of the messenger waits' bound; none: the system's.
    zk::Clock* clock = nullptr;
    // The camera's newest picture.
    std::function<QImage(CCameraWnd& camera)> cameraImage;
    // The audio output devices' names.
    std::function<QStringList()> outputDevices;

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

// The telephony reply the program's lines noted last; 0 without the program.
int32_t AppLastReply();
