#pragma once
// The clip file type: ".zkd" files open in ZorvKelm. Where the Windows program
// wrote HKEY_CLASSES_ROOT ".zkd" and its open command, this layer writes the
// freedesktop equivalents for the current user:
//  - the shared-MIME-info package $XDG_DATA_HOME/mime/packages/zorvkelm-zkd.xml
//    (type application/x-zorvkelm-zkd, glob "*.zkd", comment "Zorv Kelm Video"),
//  - the desktop entry $XDG_DATA_HOME/applications/ZorvKelm.desktop that opens
//    one file with the program,
// rebuilds the user's MIME and desktop databases (update-mime-database from
// shared-mime-info, update-desktop-database from desktop-file-utils) and makes
// the entry the type's default (xdg-mime from xdg-utils).
//
// Every tool is run with an argument list and a time-out. A missing tool or a
// failing step is an error result, never a crash; callers log it and go on.
//
// Threading: the functions keep no state and may be called from any thread.
// The environment (XDG_DATA_HOME, HOME) is read at each call.

#include "platform/errors/Errors.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>
#include <utility>

namespace zk {

// The programs the registration runs: names looked up in PATH, or paths.
struct FileTypeTools {
    QString updateMimeDatabase = QStringLiteral("update-mime-database");
    QString updateDesktopDatabase = QStringLiteral("update-desktop-database");
    QString xdgMime = QStringLiteral("xdg-mime");
    // How long each run of a tool may take before it is killed.
    std::chrono::milliseconds timeout {30000};
};

struct FileTypeResult {
    // A Win32 error number: ERROR_FILE_NOT_FOUND for a tool that is not
    // installed, ERROR_INVALID_NAME for a program path a desktop entry cannot
    // name, ERROR_PATH_NOT_FOUND without XDG_DATA_HOME and HOME,
    // ERROR_TIMEOUT for a tool that hung, ERROR_INVALID_FUNCTION for a tool
    // that failed, else the mapping of the file error.
    LONG error = ERROR_SUCCESS;
    // Which step failed and what the tool said, for the log; empty on success.
    QString message;
    // True when Register wrote a file or ran a tool; false when the type was
    // registered for the program already.
    bool changed = false;

    bool ok() const { return error == ERROR_SUCCESS; }
};

class FileType {
public:
    static constexpr char kMimeType[] = "application/x-zorvkelm-zkd";
    static constexpr char kDesktopFileName[] = "ZorvKelm.desktop";

    explicit FileType(FileTypeTools tools = {})
        : m_tools(std::move(tools))
    {
    }

    // True when both files hold exactly what Register writes for `program`
    // (an absolute path) and xdg-mime names ZorvKelm.desktop as the default
    // application of the type. False when any tool is missing.
    bool IsRegistered(const QString& program) const;

    // Registers the type for `program`. Does nothing when IsRegistered; else
    // writes the files that differ (each replaced whole through a temporary
    // file) and runs the three tools, which also replaces another program as
    // the type's default. Checks for every tool first, so that a missing one
    // leaves everything as it was.
    FileTypeResult Register(const QString& program) const;

    // The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
    // $HOME/.local/share; empty when neither is known.
    static QString DataHome();
    static QString MimePackagePath();
    static QString DesktopFilePath();

    // The texts Register writes. The desktop entry is empty when `program` is
    // not an absolute path or holds a control character.
    static QByteArray MimePackageText();
    static std::optional<QByteArray> DesktopEntryText(const QString& program);

private:
    FileTypeTools m_tools;
};

} // namespace zk
