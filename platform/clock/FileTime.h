#pragma once
// Calendar times in the forms the clip code keeps them: FILETIME (100 ns since
// 1601-01-01 UTC), OLE dates (days since 1899-12-30 00:00 local time, the time
// of day as the fraction) and the creation and last-write times of a file.
//
// Local time is the process's time zone (TZ), daylight saving included: an
// instant converts with the offset in force at that instant.
//
// Threading: plain functions; any thread.

#include <QString>

#include <cstdint>
#include <optional>

namespace zk {

// 100-ns intervals since 1601-01-01 00:00 UTC.
using FILETIME = uint64_t;

// FILETIME of the Unix epoch (1970-01-01 00:00 UTC).
inline constexpr FILETIME kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr FILETIME kFileTimeTicksPerSecond = 10000000ull;

// The OLE date of 1970-01-01 00:00.
inline constexpr double kOleDateUnixEpoch = 25569.0;

// A date-time as COleDateTime holds it: OLE days and a validity status.
struct OleDateTime {
    double days = 0.0;
    bool valid = false;

    friend bool operator==(const OleDateTime&, const OleDateTime&) = default;
};

// Whole seconds since the Unix epoch and FILETIME. Instants before 1601 give 0.
FILETIME FileTimeFromUnixSeconds(int64_t unixSeconds);
// Whole seconds (rounded toward the past).
int64_t UnixSecondsFromFileTime(FILETIME fileTime);

// The instant as a local OLE date (its local wall time read as days).
OleDateTime OleDateFromUnixSeconds(int64_t unixSeconds);

// The current local time as an OLE date, to the millisecond. The zone is
// reloaded (tzset stats the zone file) at most once a second.
double OleDateNow();

// The two times of a file the clip index keys on, in whole seconds since the
// Unix epoch. `creation` is the birth time where the file system keeps one
// (statx STATX_BTIME), else the last-write time.
struct FileTimes {
    int64_t creation = 0;
    int64_t lastWrite = 0;
    uint64_t sizeBytes = 0;
};

// Nothing (errno set) when the file's status cannot be read.
std::optional<FileTimes> ReadFileTimes(const QString& path);
// The same for `name` in the open folder `folderFd` (a listing's own folder,
// which spares the walk down the path).
std::optional<FileTimes> ReadFileTimesAt(int folderFd, const char* name);

} // namespace zk
