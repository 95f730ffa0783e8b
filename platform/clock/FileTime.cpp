#include "platform/clock/FileTime.h"

#include <QFile>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>

namespace zk {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kFileTimeEpochSeconds = int64_t(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);

// The zone's offset from UTC at the instant, in seconds.
int64_t LocalOffsetSeconds(int64_t unixSeconds)
{
    tm local {};
    const time_t seconds = time_t(unixSeconds);
    return localtime_r(&seconds, &local) ? int64_t(local.tm_gmtoff) : 0;
}

} // namespace

FILETIME FileTimeFromUnixSeconds(int64_t unixSeconds)
{
    if (unixSeconds < -kFileTimeEpochSeconds)
        return 0;
    return FILETIME(unixSeconds + kFileTimeEpochSeconds) * kFileTimeTicksPerSecond;
}

int64_t UnixSecondsFromFileTime(FILETIME fileTime)
{
    return int64_t(fileTime / kFileTimeTicksPerSecond) - kFileTimeEpochSeconds;
}

OleDateTime OleDateFromUnixSeconds(int64_t unixSeconds)
{
    const int64_t local = unixSeconds + LocalOffsetSeconds(unixSeconds);
    return {double(local) / double(kSecondsPerDay) + kOleDateUnixEpoch, true};
}

double OleDateNow()
{
    // The local wall time read as if it were UTC. Callers stamp many records
    // with it, so the zone is reloaded at most once a second; localtime_r in
    // between uses the loaded zone, its offsets and daylight changes included.
    static std::atomic<int64_t> zoneLoadedAt {std::numeric_limits<int64_t>::min()};
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t loadedAt = zoneLoadedAt.load(std::memory_order_relaxed);
    if (loadedAt != int64_t(now.tv_sec)
        && zoneLoadedAt.compare_exchange_strong(loadedAt, int64_t(now.tv_sec)))
        tzset();
    const int64_t ms
        = (int64_t(now.tv_sec) + LocalOffsetSeconds(now.tv_sec)) * 1000 + now.tv_nsec / 1000000;
    return double(ms) / 86400000.0 + kOleDateUnixEpoch;
}

std::optional<FileTimes> ReadFileTimes(const QString& path)
{
    return ReadFileTimesAt(AT_FDCWD, QFile::encodeName(path).constData());
}

std::optional<FileTimes> ReadFileTimesAt(int folderFd, const char* name)
{
    struct statx status { };
    if (statx(
            folderFd, name, AT_STATX_SYNC_AS_STAT, STATX_MTIME | STATX_BTIME | STATX_SIZE, &status)
        != 0)
        return std::nullopt;
    FileTimes times;
    times.lastWrite = status.stx_mtime.tv_sec;
    times.creation
        = (status.stx_mask & STATX_BTIME) != 0 ? int64_t(status.stx_btime.tv_sec) : times.lastWrite;
    times.sizeBytes = status.stx_size;
    return times;
}

} // namespace zk
