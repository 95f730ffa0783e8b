#include "ui/ClipMail.h"

#include "platform/process/HandOverProgram.h"
#include "platform/process/RunProgram.h"

CMapiLibrary& CMapiLibrary::ForThisThread()
{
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
        return true;
    case Outcome::Exited:
        if (result.exitCode == 0)
            return true;
        show(kMailFailedFormat.arg(result.exitCode));
        return false;
    case Outcome::Crashed:
        show(kMailFailedFormat.arg(-1));
        return false;
    case Outcome::Missing:
        break;
    }
    show(kMailLibraryMissing);
    return false;
}
