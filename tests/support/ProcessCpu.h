#pragma once
// Processor time another process has used, and its threads and
// descriptors, read from /proc.

#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <unistd.h>

namespace zk::test {

// User and system seconds of process `pid` so far (0 when it cannot be read).
inline double ProcessCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which ends at the last ')'.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// Entries of a /proc folder of process `pid`: "task" (its threads) or "fd"
// (its descriptors).
inline int ProcEntries(qint64 pid, const char* folder)
{
    return int(QDir(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(folder)))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

} // namespace zk::test
