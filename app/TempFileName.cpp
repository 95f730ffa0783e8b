/*
 * Builds a temporary file's name from a tick number and the extension of a given name, and creates
 * the file.
 */
#include "app/TempFileName.h"

#include "platform/clock/Clock.h"
#include "platform/paths/Paths.h"

QString TempFileExtension(const QString& name)
{
    // "a.b.WAV" gives "wav", while "call." gives an empty extension.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return QStringLiteral("wav");
    return name.mid(dot + 1).toLower();
}

QString MakeTempFileName(const QString& name, const std::function<uint32_t()>& tick)
{
    uint32_t number = tick ? tick() : uint32_t(zk::TickMs());
    const QString suffix = u'.' + TempFileExtension(name);
    // Each attempt takes the next number: 0x1a2b gives "00001a2b", then "00001a2c".
    std::optional<zk::TempFile> file = zk::detail::CreateTempFile({}, suffix,
        [&number] { return QStringLiteral("%1").arg(number++, 8, 16, QLatin1Char('0')); });
    if (!file)
        return {};
    file->Close();
    file->Keep();
    return file->path();
}
