#pragma once
// The command mailslot "\\.\mailslot\vurovu": one text command per message,
// "verb" or "verb:argument", written by PostCommand (UTF-16 with the FF FE
// mark and a terminator) or by other programs as 8-bit text, and executed by
// DispatchCommands in the instance that owns the cameras.

#include "app/CameraCommandAccess.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

class CZorvKelmApp;

inline const QString kCommandMailslotName = QStringLiteral("\\\\.\\mailslot\\vurovu");

// Callers send a command only when its UTF-16 size with the terminator is
// under this many bytes.
inline constexpr int kMaxCommandBytes = 1022;

// The message PostCommand writes: FF FE, the UTF-16LE text, a zero character.
QByteArray EncodeCommand(QStringView text);

// Writes `text` as one message to the owning instance's mailslot. False when
// no instance owns it, when the queue stayed full for 1000 ms, or when the
// text's size with its terminator is not under kMaxCommandBytes (not sent).
// Any thread.
bool PostCommand(QStringView text);

struct MailslotCommand {
    QString verb;
    QString argument;
};

// Decodes one message. A message starting with byte FF is UTF-16LE after its
// two-byte mark (a final odd byte is ignored); any other is 8-bit text, read
// as UTF-8 when it is valid UTF-8 and as Latin-1 otherwise. The text ends at
// its first zero character or at the end of the data, whichever comes first.
// The verb is the text before the first ":", the argument what follows it.
MailslotCommand ParseMailslotCommand(const QByteArray& message);

// The camera command a dispatched command carries, none for other verbs.
// "audio:<camera>" is command 32820 (live audio on/off) for the window.
// "ptz:<camera>:<id>:<text>": the camera name is the text before the first
// ":" (the whole argument without one), the id the number before the next
// ":" (0 when there is none), the text what follows it; presets 58725 to
// 58740 are window commands, any other id is a PTZ command with the text.
std::optional<CameraCommand> CameraCommandOf(const MailslotCommand& command);

// Executes every pending message of the application's mailslot (what is
// done to cameras through the application's m_cameraDispatch), then polls
// the digital inputs once. Does nothing when re-entered or when the
// application owns no mailslot. GUI thread.
void DispatchCommands(CZorvKelmApp& app);
