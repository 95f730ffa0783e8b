#pragma once
// The settings command's text form of keys and values, readable and exact:
//
//   [Cameras\front]
//   "shortname"=sz:"front"
//   "interval"=dword:2000000
//   "hosts"=multi-sz:"a","b"
//   "mask"=binary:00ff10
//   "odd"=hex(2):41004200
//   @=sz:"the key's default value"
//
// A key line names a key relative to the application key ("[]" is the
// application key itself). Texts are UTF-8 between quotes with \\, \", \n,
// \r, \t and \uXXXX (a UTF-16 unit) escapes. A value whose bytes are not
// exactly what its readable form gives back (text without its terminator,
// a DWORD of other than four bytes, an unknown type) is written as
// hex(<type>) with its bytes, so every value reads back with its type and
// bytes unchanged. Lines starting with ";" or "#" are comments.
//
// Threading: pure functions.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace zk::config {

struct StoredValue {
    QString name;
    uint32_t type = 0;
    QByteArray data;
};

// The key path split at "\"; none when it has an empty part ("a\\b", a
// leading or trailing "\"). The empty path is the application key.
std::optional<QStringList> SplitKeyPath(const QString& path);

// "<type>:<data>" of a value.
QString FormatData(uint32_t type, const QByteArray& data);
// The quoted, escaped name, or "@" for the default value.
QString FormatName(const QString& name);
// A whole value line.
QString FormatValueLine(const StoredValue& value);

// The bytes of the readable forms.
QByteArray SzBytes(const QString& text);
QByteArray MultiSzBytes(const QStringList& strings);
QByteArray DwordBytes(uint32_t value);

// A DWORD argument: decimal or 0x hexadecimal from 0 to 4294967295.
std::optional<uint32_t> ParseDword(const QString& text);
// Hexadecimal digits in pairs, optionally separated by "," or blanks.
std::optional<QByteArray> ParseHex(const QString& text);

// What an import file holds, in file order.
struct ImportKey {
    QString path;
    std::vector<StoredValue> values;
};
struct ImportResult {
    std::vector<ImportKey> keys;
    // Set on the first fault: "line N: why".
    QString error;
};
// Reads a whole file; the bytes must be valid UTF-8.
ImportResult ParseImport(const QByteArray& bytes);

// Strict UTF-8 decoding: none for bytes that are not valid UTF-8.
std::optional<QString> DecodeUtf8(const QByteArray& bytes);

} // namespace zk::config
