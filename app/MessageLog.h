#pragma once
// The program's message log: one list of records in memory, newest first, at
// most 1000, counted in the shared status block and, when "LogEnable" is set,
// appended as UTF-8 lines to the log file. Any thread may log. A console logs
// nothing itself.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class QDateTime;
struct SharedStatusBlock;

#pragma pack(push, 1)
// One message. It is also the record of the "mlist" stream, so its bytes are
// fixed: UTF-16 texts zero-terminated and zero-filled behind the terminator.
struct LogRecord {
    char16_t time[40]; // 0: time text, at most 39 characters.
    char16_t source[40]; // 80: at most 39 characters.
    char16_t text[100]; // 160: at most 99 characters.
    int32_t level; // 360: 0 information, 1 warning, 2 error.
    // 364: 0 in the list; in a copy (CopyLogRecords) non-zero in every record
    // but the last, as the link to the next (older) record was.
    uint32_t next;
};
#pragma pack(pop)
static_assert(offsetof(LogRecord, time) == 0);
static_assert(offsetof(LogRecord, source) == 80);
static_assert(offsetof(LogRecord, text) == 160);
static_assert(offsetof(LogRecord, level) == 360);
static_assert(offsetof(LogRecord, next) == 364);
static_assert(sizeof(LogRecord) == 368);

// The list never holds more records than this.
inline constexpr std::size_t kMaxLogRecords = 1000;
// A file line, "\r\n" included, never has more bytes than this.
inline constexpr int kMaxLogLineBytes = 1023;
inline constexpr int kMaxTimeTextChars = 39;

// Adds one record (level 0 information, 1 warning, 2 error).
void LogMessage(const QString& source, const QString& text, int level);
// LogMessage with the text of a string-table entry.
void LogMessageId(const QString& source, unsigned stringId, int level);
// Deletes every record and zeroes both counters.
void ClearLog();

// Set up by the application object once the run mode and the status block are
// known; until then (and after DetachMessageLog) logging does nothing.
// `repaintStatusBar` may be called from any thread and must only queue work.
void AttachMessageLog(
    SharedStatusBlock* block, bool consoleMode, std::function<void()> repaintStatusBar);
void DetachMessageLog();

// With no window to show the list (headless or service mode), every record
// is also written to standard error as one line, "<level> <source>: <text>",
// for a terminal or the system journal. Off until switched on.
void EchoMessageLogToStandardError(bool on);

// The list as it is now, newest first, copied under the message-list
// semaphore (for the "mlist" stream and the status window).
std::vector<LogRecord> CopyLogRecords();

// The date and time text of the log and of "%c": the system locale's short
// date, a blank and its long time without the time-zone field, at most 39
// characters. Thread-safe.
QString FormatLocaleDateTime(const QDateTime& time);

// The log reads "LogEnable" and "LogPath" at most once a second; code that
// changes them calls this so the next message uses the new values.
inline constexpr int64_t kLogSettingsMaxAgeMs = 1000;
void ReloadLogSettings();

// The "Options" value "LogPath" (a Windows path is mapped to this system),
// or "<data root>/Zorv Kelm.txt" when it is missing or empty.
QString LogFilePath();
