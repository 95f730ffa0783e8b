#pragma once
// The command mailslot "\\.\mailslot\vurovu": one text command per message,
// "verb" or "verb:argument", written by PostCommand (UTF-16 with the FF FE
// mark and a terminator) or by other programs as 8-bit text, and executed by
// DispatchCommands in the instance that owns the cameras.

#include <QByteArray>
#include <QString>
#include <QStringView>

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

// Executes every pending message of the application's mailslot, then polls
// the digital inputs once. Does nothing when re-entered or when the
// application owns no mailslot. GUI thread.
void DispatchCommands(CZorvKelmApp& app);
