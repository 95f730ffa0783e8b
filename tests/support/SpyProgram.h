#pragma once
// A stand-in program for the cases that check what the code runs: a shell
// script that records its working folder and its arguments, one a line, in the
// file named by ZK_SPY_OUT (written whole, then moved into place).

#include <QFile>
#include <QString>

#include <string>

namespace zk::test {

// Writes the spy as the executable `path`; false when it cannot be written.
inline bool WriteSpyProgram(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\n"
               "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$ZK_SPY_OUT.part\"\n"
               "mv \"$ZK_SPY_OUT.part\" \"$ZK_SPY_OUT\"\n");
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// The spy's record in `out` as "folder|arg|arg..."; empty when unreadable.
inline std::string ReadSpyRecord(const QString& out)
{
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(file.readAll());
    text.chop(1);
    return text.replace(u'\n', u'|').toStdString();
}

} // namespace zk::test
