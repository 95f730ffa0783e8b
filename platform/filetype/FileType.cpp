/*
 * Registers the clip type for the current user by comparing what is on disk with generated text
 * and changing only what differs. The path and text functions compute the wanted state;
 * IsRegistered compares it with the files and with the answer of xdg-mime, and Register uses that
 * check to decide whether anything needs doing. Register then writes both files, rebuilds the two
 * databases and sets the default, in that order, since each step reads what the earlier ones left.
 * The first failure ends the run with a Win32 error and a message, and steps already done are not
 * undone.
 */
#include "platform/filetype/FileType.h"

#include "platform/paths/Paths.h"
#include "platform/process/RunProgram.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace zk {

namespace {

constexpr char kMimePackageName[] = "zorvkelm-zkd.xml";

// Folders this layer creates under the user's data folder; the user's own
// data, so no one else needs to read them.
constexpr mode_t kFolderMode = 0700;

// Borrows the program name from the caller's FileTypeTools, so an instance must not outlive it.
struct Tool {
    const QString& program;
    const char* package; // the Debian package that ships it, for the message
};

// One argument of an Exec line, as freedesktop desktop entries are read:
// the string escapes are undone first, then the quoting, then "%%" becomes
// "%". A path without reserved characters stays bare, which is also the only
// form xdg-mime can map back to an installed program when it checks a default.
// (GLib looks for the program before it turns "%%" back into "%", so a
// program path holding "%" is written correctly but GLib-based desktops skip
// the entry.)
QString ExecArgument(const QString& program)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString arg;
    // The backslash is in the reserved set too, so a path holding one takes the quoted branch,
    // where it is escaped.
    const bool quote
        = std::any_of(program.begin(), program.end(), [](QChar c) { return reserved.contains(c); });
    if (quote) {
        arg += u'"';
        for (QChar c : program) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                arg += u'\\';
            arg += c;
        }
        arg += u'"';
    } else {
        arg = program;
    }
    arg.replace(u'%', QStringLiteral("%%"));
    // Must come after the quoting, because readers undo this layer first; it also doubles the
    // backslashes the quoting added. For /a$b the quoting gives "/a\$b" and this line "/a\\$b"; a
    // single backslash in the path ends up as four.
    arg.replace(u'\\', QStringLiteral("\\\\"));
    return arg;
}

// Words a failed run for the log. ERROR_SUCCESS here means the tool ran to its end, so its exit
// code and error output tell the story; the other cases have no exit code worth reporting.
QString ToolFailure(const QString& program, const ProgramResult& result)
{
    switch (result.error) {
    case ERROR_TIMEOUT:
        return QStringLiteral("%1 did not finish in time").arg(program);
    case ERROR_FILE_NOT_FOUND:
        return QStringLiteral("%1 could not be started").arg(program);
    case ERROR_SUCCESS:
        break;
    default:
        return QStringLiteral("%1 was ended by a signal").arg(program);
    }
    QString text = QStringLiteral("%1 failed with exit code %2").arg(program).arg(result.exitCode);
    // Caps the quoted tool output at 500 characters so that a chatty tool cannot flood the log.
    const QString said = QString::fromLocal8Bit(result.errorOutput).trimmed().left(500);
    if (!said.isEmpty())
        text += QStringLiteral(": ") + said;
    return text;
}

FileTypeResult Failure(LONG error, QString message)
{
    FileTypeResult result;
    result.error = error;
    result.message = std::move(message);
    return result;
}

// A file that is missing or cannot be opened counts as different, which makes Register try to
// write it.
bool HasContent(const QString& path, const QByteArray& expected)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Read one byte more than expected, so a longer file never compares equal.
    return file.read(expected.size() + 1) == expected;
}

// Replaces `path` whole with `content` (mode 0644) through a temporary file
// renamed over it, unless it holds that already. Returns the Win32 error.
LONG WriteIfDifferent(const QString& path, const QByteArray& content)
{
    if (HasContent(path, content))
        return ERROR_SUCCESS;
    if (!EnsureDirectory(QFileInfo(path).path(), kFolderMode))
        return Win32ErrorFromErrno(errno);

    // The temporary file sits in the target's own folder, because rename replaces a file
    // atomically only within one file system.
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return Win32ErrorFromErrno(errno);
    // mkostemp creates the file with mode 0600, so the wider mode has to be set explicitly.
    bool ok = ::fchmod(fd, 0644) == 0;
    for (qsizetype done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.constData() + done, size_t(content.size() - done));
        // A signal before any byte was written is no failure; done has not moved, so the same
        // range is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? n : 0;
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on a
    // file with missing content.
    ok = ok && ::fsync(fd) == 0;
    // Kept now because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (ok && ::rename(temp.constData(), QFile::encodeName(path).constData()) == 0)
        return ERROR_SUCCESS;
    // When ok still holds, the rename is what failed and errno is its own; otherwise the error
    // saved before close applies.
    const int renameErr = ok ? errno : err;
    ::unlink(temp.constData());
    return Win32ErrorFromErrno(renameErr);
}

// Returns an empty string when the query fails, which never equals kDesktopFileName, so callers
// treat it as not registered.
QString QueryDefault(const FileTypeTools& tools)
{
    const ProgramResult result = RunProgram(tools.xdgMime,
        {QStringLiteral("query"), QStringLiteral("default"),
            QString::fromLatin1(FileType::kMimeType)},
        tools.timeout);
    if (!result.succeeded())
        return {};
    return QString::fromUtf8(result.output).trimmed();
}

} // namespace

// A relative XDG_DATA_HOME is ignored as if unset, and a relative HOME gives an empty result,
// which the path functions pass on.
QString FileType::DataHome()
{
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (xdg.startsWith(u'/'))
        return xdg;
    const QString home = qEnvironmentVariable("HOME");
    if (!home.startsWith(u'/'))
        return {};
    return JoinPath(home, u".local/share");
}

QString FileType::MimePackagePath()
{
    const QString dataHome = DataHome();
    return dataHome.isEmpty()
        ? QString()
        : JoinPath(dataHome, u"mime/packages", QString::fromLatin1(kMimePackageName));
}

QString FileType::DesktopFilePath()
{
    const QString dataHome = DataHome();
    return dataHome.isEmpty()
        ? QString()
        : JoinPath(dataHome, u"applications", QString::fromLatin1(kDesktopFileName));
}

// The type name in this text must stay equal to kMimeType, which the query and the default step
// use.
QByteArray FileType::MimePackageText()
{
    return QByteArrayLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"application/x-zorvkelm-zkd\">\n"
        "    <comment>Zorv Kelm Video</comment>\n"
        "    <glob pattern=\"*.zkd\"/>\n"
        "  </mime-type>\n"
        "</mime-info>\n");
}

std::optional<QByteArray> FileType::DesktopEntryText(const QString& program)
{
    if (!program.startsWith(u'/'))
        return std::nullopt;
    // A line feed in the path would end the Exec line and let the rest be read as further keys.
    for (QChar c : program) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
    }
    // NoDisplay: the entry exists to open clips; menus are the installation's.
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Version=1.0\n"
                             "Name=Zorv Kelm\n"
                             "Comment=Open Zorv Kelm Video clips\n"
                             "Exec=")
        + ExecArgument(program).toUtf8()
        + QByteArrayLiteral(" %f\n"
                            "MimeType=application/x-zorvkelm-zkd;\n"
                            "Terminal=false\n"
                            "NoDisplay=true\n");
}

bool FileType::IsRegistered(const QString& program) const
{
    const std::optional<QByteArray> desktopEntry = DesktopEntryText(program);
    if (!desktopEntry || DataHome().isEmpty())
        return false;
    // The file comparisons come first, so xdg-mime is started only when both files already match.
    return HasContent(MimePackagePath(), MimePackageText())
        && HasContent(DesktopFilePath(), *desktopEntry)
        && QueryDefault(m_tools) == QLatin1String(kDesktopFileName);
}

FileTypeResult FileType::Register(const QString& program) const
{
    const std::optional<QByteArray> desktopEntry = DesktopEntryText(program);
    if (!desktopEntry)
        return Failure(ERROR_INVALID_NAME,
            QStringLiteral("a desktop entry cannot name the program \"%1\"").arg(program));
    const QString dataHome = DataHome();
    if (dataHome.isEmpty())
        return Failure(
            ERROR_PATH_NOT_FOUND, QStringLiteral("neither XDG_DATA_HOME nor HOME names a folder"));

    const Tool tools[] = {
        {m_tools.updateMimeDatabase, "shared-mime-info"},
        {m_tools.updateDesktopDatabase, "desktop-file-utils"},
        {m_tools.xdgMime, "xdg-utils"},
    };
    for (const Tool& tool : tools) {
        if (FindProgram(tool.program).isEmpty())
            return Failure(ERROR_FILE_NOT_FOUND,
                QStringLiteral("%1 is not installed (package %2)")
                    .arg(tool.program, QLatin1String(tool.package)));
    }

    // The default result has changed false and ERROR_SUCCESS, which tells the caller that nothing
    // was touched.
    if (IsRegistered(program))
        return {};

    // From here on something changes, also when a later step fails.
    FileTypeResult result;
    result.changed = true;
    // Unlike Failure, this keeps changed set, so a caller can tell a half-done registration from
    // one refused up front.
    const auto fail = [&result](LONG error, QString message) {
        result.error = error;
        result.message = std::move(message);
        return result;
    };

    const struct {
        QString path;
        QByteArray content;
    } files[] = {
        {MimePackagePath(), MimePackageText()},
        {DesktopFilePath(), *desktopEntry},
    };
    for (const auto& file : files) {
        const LONG error = WriteIfDifferent(file.path, file.content);
        if (error != ERROR_SUCCESS)
            return fail(error, QStringLiteral("cannot write %1").arg(file.path));
    }

    // update-mime-database takes the mime folder, the parent of packages, not the package file.
    const struct {
        const QString& program;
        QStringList arguments;
    } steps[] = {
        {m_tools.updateMimeDatabase, {JoinPath(dataHome, u"mime")}},
        {m_tools.updateDesktopDatabase, {JoinPath(dataHome, u"applications")}},
        {m_tools.xdgMime,
            {QStringLiteral("default"), QString::fromLatin1(kDesktopFileName),
                QString::fromLatin1(kMimeType)}},
    };
    for (const auto& step : steps) {
        const ProgramResult run = RunProgram(step.program, step.arguments, m_tools.timeout);
        // A tool that ended by itself without succeeding carries ERROR_SUCCESS; passing that on
        // would make ok() true for a failed step, so ERROR_INVALID_FUNCTION replaces it.
        if (!run.succeeded())
            return fail(run.error != ERROR_SUCCESS ? run.error : ERROR_INVALID_FUNCTION,
                ToolFailure(step.program, run));
    }

    // Asks again, since a zero exit code from xdg-mime does not prove that the default it reports
    // is now this entry.
    const QString now = QueryDefault(m_tools);
    if (now != QLatin1String(kDesktopFileName))
        return fail(ERROR_INVALID_FUNCTION,
            QStringLiteral("xdg-mime still names \"%1\" as the default for %2")
                .arg(now, QLatin1String(kMimeType)));
    return result;
}

} // namespace zk
