/*
 * Turns the embedded string file and an optional override file into one hash table and looks texts
 * up in it by id. BuildTable runs the built-in bytes through ParseInto first and the override
 * second, so that later entries replace earlier ones. The finished table is published through a
 * shared pointer under a mutex, either by LoadStringTable or by the first LoadString. Once
 * published, a table is not modified; a reload replaces the pointer.
 */
#include "res/strings/StringTable.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringDecoder>
#include <QtDebug>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace zk {

namespace detail {
// res/strings/strings.txt as bytes, generated at build time (EmbedFile.cmake).
extern const unsigned char kBuiltInStrings[];
// Needed beside the array because sizeof cannot be applied to an array declared without a bound.
extern const std::size_t kBuiltInStringsSize;
} // namespace detail

namespace {

constexpr qint64 kMaxOverrideBytes = 16 * 1024 * 1024;

using Table = QHash<unsigned, QString>;

// Protects the pointer, not the lookups, which run on a table that no longer changes.
std::mutex g_tableMutex;
std::shared_ptr<const Table> g_table; // Guarded by g_tableMutex.

// Accepts digits only, without sign or spaces: "0x1F" gives 31, while a bare "0x" stays in base 10
// and fails at the x.
std::optional<unsigned> ParseId(QByteArrayView text)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text = text.sliced(2);
    }
    if (text.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        // Checked after every digit, so the 64-bit value cannot wrap: 4294967295 passes,
        // 4294967296 is rejected.
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return unsigned(value);
}

// An unknown escape or a lone backslash at the end rejects the whole text. Working on bytes before
// decoding is sound because UTF-8 never uses the backslash byte inside a longer sequence.
std::optional<QByteArray> Unescape(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            return std::nullopt;
        }
    }
    return out;
}

struct ParsedEntry {
    unsigned id;
    QString text;
};

std::optional<ParsedEntry> ParseLine(QByteArrayView line)
{
    const qsizetype tab = line.indexOf('\t');
    if (tab < 0)
        return std::nullopt;
    const std::optional<unsigned> id = ParseId(line.first(tab));
    if (!id)
        return std::nullopt;
    const std::optional<QByteArray> bytes = Unescape(line.sliced(tab + 1));
    if (!bytes)
        return std::nullopt;
    // Stateless makes a sequence cut off at the end of the text an error instead of leaving it
    // pending. ConvertInitialBom keeps a leading U+FEFF as part of the text.
    QStringDecoder decoder(QStringDecoder::Utf8,
        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The conversion happens when the result becomes a QString, so hasError must be asked
    // afterwards.
    QString text = decoder.decode(*bytes);
    if (decoder.hasError())
        return std::nullopt;
    return ParsedEntry {*id, std::move(text)};
}

struct ParseCounts {
    int entries = 0;
    int badLines = 0;
    int firstBadLine = 0;
};

// Parses one file's bytes into `table`. An entry replaces one from an earlier
// file; an id repeated within this file is a bad line.
ParseCounts ParseInto(Table& table, QByteArrayView data)
{
    ParseCounts counts;
    if (data.startsWith("\xEF\xBB\xBF"))
        data = data.sliced(3);
    QSet<unsigned> seen;
    int lineNumber = 0;
    while (!data.isEmpty()) {
        // Counts blank and comment lines too, so that reported numbers match a text editor's.
        ++lineNumber;
        qsizetype end = data.indexOf('\n');
        QByteArrayView line = end < 0 ? data : data.first(end);
        data = end < 0 ? QByteArrayView() : data.sliced(end + 1);
        if (line.endsWith('\r'))
            line.chop(1);
        // Trimming serves this test only; spaces in a text survive. A "#" after a leading space
        // does not start a comment.
        if (line.trimmed().isEmpty() || line.startsWith('#'))
            continue;
        std::optional<ParsedEntry> entry = ParseLine(line);
        // The first valid entry for an id wins within a file. `seen` is new for each call, which
        // is what lets the override replace built-in ids.
        if (!entry || seen.contains(entry->id)) {
            if (counts.badLines++ == 0)
                counts.firstBadLine = lineNumber;
            continue;
        }
        seen.insert(entry->id);
        table.insert(entry->id, std::move(entry->text));
        ++counts.entries;
    }
    return counts;
}

// No value means there is nothing to apply; an empty file still gives a value and counts as read.
std::optional<QByteArray> ReadOverride(const QString& path)
{
    if (path.isEmpty())
        return std::nullopt;
    const QFileInfo info(path);
    if (!info.exists())
        return std::nullopt;
    if (!info.isFile() || info.size() > kMaxOverrideBytes) {
        qWarning("string table: %s is not a regular file of at most %lld bytes; ignored",
            qUtf8Printable(path), kMaxOverrideBytes);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("string table: cannot read %s: %s", qUtf8Printable(path),
            qUtf8Printable(file.errorString()));
        return std::nullopt;
    }
    // The size was checked before opening; read no more than the cap in case
    // the file grew since.
    return file.read(kMaxOverrideBytes);
}

// Takes no lock and writes through `stats`, which must not be null.
std::shared_ptr<const Table> BuildTable(const QString& overridePath, StringTableStats* stats)
{
    auto table = std::make_shared<Table>();
    const ParseCounts builtIn = ParseInto(*table,
        QByteArrayView(reinterpret_cast<const char*>(detail::kBuiltInStrings),
            qsizetype(detail::kBuiltInStringsSize)));
    stats->builtInEntries = builtIn.entries;
    stats->builtInBadLines = builtIn.badLines;
    if (builtIn.badLines > 0)
        qWarning("string table: built-in table has %d bad lines (first at line %d)",
            builtIn.badLines, builtIn.firstBadLine);

    if (const std::optional<QByteArray> data = ReadOverride(overridePath)) {
        const ParseCounts counts = ParseInto(*table, *data);
        stats->overrideRead = true;
        stats->overrideEntries = counts.entries;
        stats->overrideBadLines = counts.badLines;
        if (counts.badLines > 0)
            qWarning("string table: %s: %d lines skipped (first at line %d)",
                qUtf8Printable(overridePath), counts.badLines, counts.firstBadLine);
    }
    return table;
}

} // namespace

// applicationDirPath needs the application object; the empty path returned without one makes
// ReadOverride find nothing.
QString StringOverridePath()
{
    if (!QCoreApplication::instance())
        return {};
    return QCoreApplication::applicationDirPath() + QStringLiteral("/ZorvKelmLOC.txt");
}

StringTableStats LoadStringTable(const QString& overridePath)
{
    StringTableStats stats;
    // Parsing happens before the lock is taken, so lookups go on using the old table meanwhile.
    std::shared_ptr<const Table> table = BuildTable(overridePath, &stats);
    const std::lock_guard lock(g_tableMutex);
    g_table = std::move(table);
    return stats;
}

QString LoadString(unsigned id)
{
    std::shared_ptr<const Table> table;
    {
        const std::lock_guard lock(g_tableMutex);
        // Building under the lock makes other first callers wait rather than parse again. If this
        // runs before the application object exists, the table has no override entries until
        // LoadStringTable is called.
        if (!g_table) {
            StringTableStats stats;
            g_table = BuildTable(StringOverridePath(), &stats);
        }
        table = g_table;
    }
    // The table is immutable; a reload meanwhile swaps in another one and this
    // one lives on until the lookup ends.
    return table->value(id);
}

} // namespace zk
