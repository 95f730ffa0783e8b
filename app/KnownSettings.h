#pragma once
// The settings the program reads: the keys under the application key, the
// value names with the type each is read as, and the range of the numbers
// the program checks when it reads them. zkconfig refuses names and values
// the program would not use; the program reads the ranged numbers through
// ReadCheckedNumber, so both take the same ranges from here.
//
// Key paths are relative to the application key and split at "\"; names
// compare case-insensitively, as the store does.
//
// Threading: plain functions over constant tables; ReadCheckedNumber reads
// the store and may run on any thread.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace zk::settings {

// How the program reads a value.
enum class Kind {
    Number, // REG_DWORD
    Text, // REG_SZ (or REG_EXPAND_SZ)
    Bytes, // REG_BINARY
    Any, // read as more than one type, or named by the user
};

struct Range {
    uint32_t min = 0;
    uint32_t max = UINT32_MAX;
};

inline constexpr Range kPortRange {1, 65535};
inline constexpr Range kFrameSideRange {16, 8192};
// 100-ns units, one frame a minute at most; values under 10000 mean unset.
inline constexpr Range kIntervalRange {0, 600000000};
// The clip containers: 0 AVI, 1 zkd, 2 Windows Media.
inline constexpr Range kMovieFormatRange {0, 2};
inline constexpr Range kLiveFpsRange {1, 30};

struct KnownValue {
    Kind kind = Kind::Any;
    std::optional<Range> range;
};

// A name the program does not know, and the known one nearest to it (empty
// when none is near).
struct UnknownName {
    QString name;
    QString nearest;
};

// The first part of the key path the program never reads there; none when
// the whole path is known. Camera, user, line and profile names are free.
std::optional<UnknownName> UnknownKeyPart(const QStringList& keyParts);

// How the program reads value `name` of the key; none when it never reads it
// there, also when it reads the name in other keys only ("authenticate" is
// the web server's, not Options'). Keys whose value names are the user's own
// (macros, serial ports, the key map, overlays, filter options) know every
// name as Kind::Any.
std::optional<KnownValue> FindValue(const QStringList& keyParts, const QString& name);

// The keys the program reads value `name` in, as "server" or
// "Cameras\<camera>\Clips" (a part in <> stands for any name); empty when
// the name is unknown or read in any key.
QStringList KeysReading(const QString& name);

// The value name read in the key that is nearest to `name` by edits (a swap
// of two neighbours counts one); empty when none is within two edits (one
// for names of three letters or fewer).
QString NearestValueName(const QStringList& keyParts, const QString& name);

// "1-65535"
QString RangeText(const Range& range);

// A number the program checks as it reads it: the stored value when it is a
// number inside its range, else `fallback` and the line that says so
// ("Setting port 70000 is out of range (1-65535): using 80"). A missing
// value is `fallback` with no problem.
struct CheckedNumber {
    uint32_t value = 0;
    QString problem;
};
CheckedNumber ReadCheckedNumber(const QString& root, const QString& keyPath, const QString& name,
    uint32_t fallback, Range range);

} // namespace zk::settings
