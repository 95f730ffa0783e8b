#pragma once
// Clips sent as mail attachments through the desktop's mail program
// (xdg-email): a message with a subject and files, no recipients, which the
// user completes and sends in the composer.
//
// Threading: GUI thread (the wait keeps the event loop running).

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

// The mail message the clips pane builds.
struct ClipMailMessage {
    QString subject;
    QString messageClass = QStringLiteral("IPM.Note");
    QStringList attachments; // full paths
};

// The calling thread's mail program: looked up in PATH on first use.
class CMapiLibrary {
public:
    static constexpr const char* kProgram = "xdg-email";

    static CMapiLibrary& ForThisThread();
    // The program's path; empty when there is none (looked up again then).
    const QString& Program();

private:
    QString m_program;
};

// Texts of the mail failures.
inline const QString kMailLibraryMissing
    = QStringLiteral("No mail program was found: mailing clips needs xdg-email (package xdg-utils) "
                     "and a mail program set up on the desktop.");
// What the user reads when xdg-email ends with `exitCode` other than 0 (-1:
// it crashed): the reason its exit code stands for, then the code.
QString MailFailedText(int exitCode);
// How long the composer is waited for; still running then counts as handed over.
inline constexpr std::chrono::milliseconds kMailWait {30000};

// The mail program's arguments: the subject, then one "--attach" per file,
// each path a single argument as it is.
QStringList MailArguments(const ClipMailMessage& message);

// Hands the message to the mail program; true when it took it. Failures are
// shown through `message`: no program gives kMailLibraryMissing, an exit code
// other than 0 MailFailedText.
bool SendClipByMapi(const ClipMailMessage& message,
    const std::function<void(const QString& text)>& show,
    std::chrono::milliseconds wait = kMailWait);
