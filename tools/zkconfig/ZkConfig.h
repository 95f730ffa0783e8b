#pragma once
// zkconfig: every setting of the program's store from the command line,
// through the same registry layer and helpers the program uses.
//
//   zkconfig list [KEY]
//   zkconfig get KEY NAME [--show-passwords]
//   zkconfig set KEY NAME (--dword N | --sz TEXT | --expand-sz TEXT |
//                          --multi-sz TEXT... | --binary HEX | --password)
//                         [--force]
//   zkconfig delete KEY [NAME]
//   zkconfig export [KEY] [--show-passwords]
//   zkconfig import
//   zkconfig camera add NAME --url URL [--model mjpeg|jpeg|rtsp]
//                                     [--short SHORTNAME] [--password]
//   zkconfig camera list
//   zkconfig camera remove NAME
//
// KEY is relative to the application key ("Cameras\front\Clips",
// "server\sip\office"); NAME "@" is the key's default value. set refuses a
// key or value name the program does not read, a type other than the one it
// reads the value as, a number outside the range it takes and a value under
// a camera that does not exist; --force writes it anyway. Every command but
// help first checks the store whole: a damaged one is reported, not read.
// camera remove returns once the camera is gone from the store. Exit status:
// 0 done, 1 not found, a damaged store or the store refused, 2 bad use or bad
// input.
//
// Threading: one call at a time per thread; the store may be used by the
// program at the same time.

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

namespace zk::config {

struct Io {
    // Standard input (import), read whole on demand.
    std::function<QByteArray()> readInput;
    // A password typed without echo; none when nothing could be read.
    std::function<std::optional<QString>(const QString& prompt)> readPassword;
    // Sends a command to the running program; false when none owns the
    // cameras.
    std::function<bool(const QString& command)> postCommand;
    // Whether a program owns the cameras now; none counts as no program.
    std::function<bool()> programRunning;
    // Waits `ms` milliseconds, while the command waits for the program.
    std::function<void(int ms)> pause;
    QByteArray out;
    QByteArray err;
};

// The program's own Io pieces: standard input, the terminal without echo
// (standard input's first line when it is no terminal) and the command
// mailslot.
Io ProcessIo();

// Runs one command; the arguments without the program name, as the raw bytes
// the command line carried.
int Run(const std::vector<QByteArray>& args, Io& io);

// How a password value is stored: as the web users' and the tray password
// (a salted hash), as a camera's own password (plain text), or as every other
// password (Base64 of its UTF-8 text). `key` is relative to the application
// key.
enum class PasswordForm { Hash, Plain, Base64 };
PasswordForm PasswordFormOf(const QString& key, const QString& name);
// Values that get, list and export hide unless asked.
bool IsSecretValue(const QString& name);

} // namespace zk::config
