/*
 * Builds path, size and version texts from the string table, integer arithmetic and macros set by
 * the build.
 */
#include "app/Utilities.h"

#include "res/strings/StringTable.h"

#ifndef ZK_VERSION_MAJOR
#error "ZK_VERSION_MAJOR, ZK_VERSION_MINOR, ZK_VERSION_PATCH, ZK_VERSION_TEXT and ZK_GIT_DESCRIBE come from the build"
#endif

namespace {

constexpr unsigned kAllFilesString = 116;

void AppendSeparator(QString& path)
{
    // An empty path does not end with a slash, so it becomes "/".
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
}

} // namespace

void AppendBackslashResString(QString& path)
{
    AppendSeparator(path);
    path += zk::LoadString(kAllFilesString);
}

void AppendBackslashText(QString& path, const QString& text)
{
    AppendSeparator(path);
    path += text;
}

QString PrefixBackslash(const QString& text)
{
    return QLatin1Char('/') + text;
}

void LoadResString(QString& text, unsigned id)
{
    text = zk::LoadString(id);
}

QString FormatSize(uint32_t kilobytes)
{
    // 64-bit products: k * 100 overflows 32 bits for the largest sizes.
    const uint64_t k = kilobytes;
    uint64_t v;
    if (k < 10240) {
        // The value is held in hundredths: 1536 KB gives 150, shown as "1.50M". The padding to two
        // digits keeps 5 hundredths from reading as ".5".
        v = k * 100 / 1024;
        return QStringLiteral("%1.%2M").arg(v / 100).arg(v % 100, 2, 10, QLatin1Char('0'));
    }
    if (k < 1024000) {
        v = k * 10 / 1024;
        return QStringLiteral("%1.%2M").arg(v / 10).arg(v % 10);
    }
    if (k < 10485760) {
        // Dividing by 1024 twice goes from kilobytes to gigabytes: 1024000 KB is 1000 MB, then
        // 100000 / 1024 = 97, shown as "0.97G".
        v = (k / 1024) * 100 / 1024;
        return QStringLiteral("%1.%2G").arg(v / 100).arg(v % 100, 2, 10, QLatin1Char('0'));
    }
    v = (k / 1024) * 10 / 1024;
    return QStringLiteral("%1.%2G").arg(v / 10).arg(v % 10);
}

int GetExeVersion()
{
    // Version 1.2.3 becomes 10203. Minor and patch must stay below 100, or they carry into the
    // field above.
    return ZK_VERSION_MAJOR * 10000 + ZK_VERSION_MINOR * 100 + ZK_VERSION_PATCH;
}

QString BuildVersionText()
{
    const QString commit = QStringLiteral(ZK_GIT_DESCRIBE);
    const QString version = QStringLiteral(ZK_VERSION_TEXT);
    return commit.isEmpty() ? version : version + QStringLiteral(" (") + commit + u')';
}
