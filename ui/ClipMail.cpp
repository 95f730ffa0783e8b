/*
 * Turns a clip message into a command line for the desktop's mail program, starts it and reports
 * failures as text. SendClipByMapi leads: it gets the program path from the calling thread's
 * CMapiLibrary, builds the arguments, hands over, then maps the outcome to true or to one shown
 * message.
 */
#include "ui/ClipMail.h"

#include "platform/process/HandOverProgram.h"
#include "platform/process/RunProgram.h"

CMapiLibrary& CMapiLibrary::ForThisThread()
{
    // One instance per thread, so the cached path needs no lock.
    thread_local CMapiLibrary library;
    return library;
}

const QString& CMapiLibrary::Program()
{
    // Looked up again when none was found or the one found went away.
    if (m_program.isEmpty() || zk::FindProgram(m_program).isEmpty())
        m_program = zk::FindProgram(QString::fromLatin1(kProgram));
    return m_program;
}

QString MailFailedText(int exitCode)
{
    const QString head
        = QStringLiteral("The desktop's mail program (xdg-email) did not take the clips: ");
    if (exitCode < 0)
        return head + QStringLiteral("it ended abnormally.");
    // xdg-email's exit codes.
    const char* reason = "it failed";
    switch (exitCode) {
    case 1:
        reason = "it did not understand the request";
        break;
    case 2:
        reason = "a clip file does not exist";
        break;
    case 3:
        reason = "no mail program is set up on the desktop";
        break;
    case 4:
        reason = "the mail program failed";
        break;
    case 5:
        reason = "a clip file cannot be read";
        break;
    default:
        break;
    }
    return head + QStringLiteral("%1 (exit code %2).").arg(QLatin1String(reason)).arg(exitCode);
}

QStringList MailArguments(const ClipMailMessage& message)
{
    QStringList arguments {QStringLiteral("--subject"), message.subject};
    for (const QString& path : message.attachments)
        arguments << QStringLiteral("--attach") << path;
    return arguments;
}

bool SendClipByMapi(const ClipMailMessage& message,
    const std::function<void(const QString& text)>& show, std::chrono::milliseconds wait)
{
    const QString program = CMapiLibrary::ForThisThread().Program();
    if (program.isEmpty()) {
        show(kMailLibraryMissing);
        return false;
    }
    const zk::HandOverResult result = zk::HandOverToProgram(program, MailArguments(message), wait);
    using Outcome = zk::HandOverResult::Outcome;
    switch (result.outcome) {
    case Outcome::StillRunning:
        // Outlasting the wait counts as success, since the user may still be writing in the
        // composer.
        return true;
    case Outcome::Exited:
        if (result.exitCode == 0)
            return true;
        show(MailFailedText(result.exitCode));
        return false;
    case Outcome::Crashed:
        show(MailFailedText(-1));
        return false;
    case Outcome::Missing:
        // The program can vanish between lookup and start, so this shares the missing-program text
        // below.
        break;
    }
    show(kMailLibraryMissing);
    return false;
}
