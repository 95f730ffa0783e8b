#include "app/MessageLog.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "platform/paths/Paths.h"
#include "platform/registry/Registry.h"
#include "platform/sync/Sync.h"
#include "platform/text/Text.h"
#include "res/strings/StringTable.h"

#include <QDateTime>
#include <QFile>
#include <QLocale>

#include <cerrno>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>

namespace {

// Everything below is guarded by `semaphore`, except `attached`, which lets a
// message skip its formatting when nobody keeps a log (console, start-up).
struct LogState {
    zk::Semaphore semaphore {true};
    std::deque<LogRecord> records; // Newest first.
    SharedStatusBlock* block = nullptr;
    std::shared_ptr<const std::function<void()>> repaint;
    std::atomic<bool> attached {false};
    std::atomic<bool> echo {false};
};

// Never destroyed: threads still logging at exit may use it.
LogState& State()
{
    static LogState* state = new LogState;
    return *state;
}

// Control characters become blanks so that a text from outside (a camera's
// reply, a peer's name) cannot start a line of its own in the file.
QString BlankControls(const QString& text)
{
    QString out = text;
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F
            || (c.unicode() >= 0x80 && c.unicode() < 0xA0))
            c = QLatin1Char(' ');
    }
    return out;
}

// "%d %s %-20s %s\r\n" in UTF-8, cut at a character boundary so that the line
// with its "\r\n" fits in kMaxLogLineBytes.
QByteArray BuildLogLine(
    int level, const QString& timeText, const QString& source, const QString& text)
{
    QString body = QString::number(level);
    body += QLatin1Char(' ');
    body += timeText;
    body += QLatin1Char(' ');
    const QString cleanSource = BlankControls(source);
    body += cleanSource;
    for (qsizetype i = cleanSource.size(); i < 20; ++i)
        body += QLatin1Char(' ');
    body += QLatin1Char(' ');
    body += BlankControls(text);
    QByteArray line = zk::ToAnsi(body);
    const qsizetype maxBody = kMaxLogLineBytes - 2;
    if (line.size() > maxBody) {
        qsizetype cut = maxBody;
        // Step back over continuation bytes to the start of the cut character.
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
            --cut;
        line.truncate(cut);
    }
    line += "\r\n";
    return line;
}

// One write, so that lines of threads logging at once do not mix.
void WriteAll(int fd, const QByteArray& line)
{
    const char* data = line.constData();
    qsizetype left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        data += n;
        left -= n;
    }
}

void AppendToFile(const QString& path, const QByteArray& line)
{
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return; // Skipped silently, as every file error of the log.
    WriteAll(fd, line);
    ::close(fd);
}

// The format of the locale's long time with its time-zone field ("t") and
// the separators around it removed; quoted literals stay as they are.
QString TimeFormatWithoutZone(const QString& format)
{
    QString out;
    bool quoted = false;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c == QLatin1Char('\'')) {
            quoted = !quoted;
            out += c;
        } else if (!quoted && c == QLatin1Char('t')) {
            // Drop the blanks written before the zone as well.
            while (out.endsWith(QLatin1Char(' ')))
                out.chop(1);
        } else {
            out += c;
        }
    }
    return out.trimmed();
}

// "LogEnable" and "LogPath" as last read. Reading them from the store for
// every message would cost more than the rest of LogMessage, so they are
// re-read once a second, at once after ReloadLogSettings, and whenever the
// process switches to another store.
struct LogSettings {
    bool enabled = false;
    QString path;
};

class LogSettingsCache {
public:
    LogSettings Get()
    {
        const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
        const QString store = zk::RegStorePath();
        {
            std::lock_guard lock(m_mutex);
            if (m_valid && store == m_store && nowMs - m_readMs < kLogSettingsMaxAgeMs)
                return m_settings;
        }
        LogSettings fresh;
        fresh.enabled
            = GetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 0)
            != 0;
        if (fresh.enabled)
            fresh.path = LogFilePath();
        std::lock_guard lock(m_mutex);
        m_settings = fresh;
        m_store = store;
        m_readMs = nowMs;
        m_valid = true;
        return fresh;
    }

    void Invalidate()
    {
        std::lock_guard lock(m_mutex);
        m_valid = false;
    }

private:
    std::mutex m_mutex;
    bool m_valid = false;
    int64_t m_readMs = 0;
    QString m_store;
    LogSettings m_settings;
};

LogSettingsCache& SettingsCache()
{
    static LogSettingsCache* cache = new LogSettingsCache;
    return *cache;
}

} // namespace

namespace {

// "<level> <source>: <text>\n", control characters blanked.
QByteArray EchoLine(int level, const QString& source, const QString& text)
{
    static const char* const kLevels[] = {"info", "warning", "error"};
    const char* word = level >= 0 && level <= 2 ? kLevels[level] : "error";
    QByteArray line = word;
    line += ' ';
    line += BlankControls(source).toUtf8();
    line += ": ";
    line += BlankControls(text).toUtf8();
    line += '\n';
    return line;
}

} // namespace

void EchoMessageLogToStandardError(bool on)
{
    State().echo.store(on, std::memory_order_relaxed);
}

void ReloadLogSettings()
{
    SettingsCache().Invalidate();
}

QString FormatLocaleDateTime(const QDateTime& time)
{
    const QLocale locale = QLocale::system();
    const QString format = locale.dateFormat(QLocale::ShortFormat) + QLatin1Char(' ')
        + TimeFormatWithoutZone(locale.timeFormat(QLocale::LongFormat));
    QString text = locale.toString(time, format);
    if (text.size() > kMaxTimeTextChars)
        text.truncate(kMaxTimeTextChars);
    return text;
}

QString LogFilePath()
{
    const QString defaultPath = zk::JoinPath(zk::DataRoot(), kAppName + QStringLiteral(".txt"));
    const QString path = GetRegString(
        kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogPath"), QString());
    if (path.isEmpty())
        return defaultPath;
    return zk::MapWindowsPath(path);
}

void AttachMessageLog(
    SharedStatusBlock* block, bool consoleMode, std::function<void()> repaintStatusBar)
{
    LogState& state = State();
    zk::SemaphoreGuard guard(state.semaphore);
    state.block = consoleMode ? nullptr : block;
    state.repaint = repaintStatusBar
        ? std::make_shared<const std::function<void()>>(std::move(repaintStatusBar))
        : nullptr;
    state.attached.store(state.block != nullptr, std::memory_order_release);
}

void DetachMessageLog()
{
    LogState& state = State();
    zk::SemaphoreGuard guard(state.semaphore);
    state.attached.store(false, std::memory_order_release);
    state.block = nullptr;
    state.repaint = nullptr;
}

void LogMessage(const QString& source, const QString& text, int level)
{
    LogState& state = State();
    if (!state.attached.load(std::memory_order_acquire))
        return;

    // Everything that takes time happens before the semaphore: the time text,
    // the record, the settings and the file line.
    const QString timeText = FormatLocaleDateTime(QDateTime::currentDateTime());
    LogRecord record {};
    zk::SetFixedText(record.time, timeText);
    zk::SetFixedText(record.source, source);
    zk::SetFixedText(record.text, text);
    record.level = level;
    record.next = 0;

    const LogSettings settings = SettingsCache().Get();
    const bool toFile = settings.enabled;
    const QString& path = settings.path;
    QByteArray line;
    if (toFile)
        line = BuildLogLine(level, timeText, source, text);
    const QByteArray echoLine = state.echo.load(std::memory_order_relaxed)
        ? EchoLine(level, source, text)
        : QByteArray();

    std::shared_ptr<const std::function<void()>> repaint;
    {
        zk::SemaphoreGuard guard(state.semaphore);
        SharedStatusBlock* block = state.block;
        if (!block)
            return; // Detached meanwhile.
        try {
            state.records.push_front(record);
            AddShared(block->logCount, 1u);
            if (state.records.size() > kMaxLogRecords) {
                if (state.records.back().level > 0)
                    AddShared(block->logAlertCount, static_cast<uint32_t>(-1));
                state.records.pop_back();
                AddShared(block->logCount, static_cast<uint32_t>(-1));
            }
        } catch (const std::bad_alloc&) {
            // The record is lost; the counter and the file line still follow.
        }
        if (level > 0) {
            AddShared(block->logAlertCount, 1u);
            repaint = state.repaint;
        }
        if (toFile)
            AppendToFile(path, line);
        // Under the semaphore, so the lines keep the list's order.
        if (!echoLine.isEmpty())
            WriteAll(STDERR_FILENO, echoLine);
    }
    if (repaint && *repaint)
        (*repaint)();
}

void LogMessageId(const QString& source, unsigned stringId, int level)
{
    LogMessage(source, zk::LoadString(stringId), level);
}

void ClearLog()
{
    LogState& state = State();
    std::shared_ptr<const std::function<void()>> repaint;
    {
        zk::SemaphoreGuard guard(state.semaphore);
        state.records.clear();
        state.records.shrink_to_fit();
        if (SharedStatusBlock* block = state.block) {
            StoreShared(block->logCount, 0u);
            StoreShared(block->logAlertCount, 0u);
        }
        repaint = state.repaint;
    }
    if (repaint && *repaint)
        (*repaint)();
}

std::vector<LogRecord> CopyLogRecords()
{
    LogState& state = State();
    std::vector<LogRecord> copy;
    {
        zk::SemaphoreGuard guard(state.semaphore);
        copy.assign(state.records.begin(), state.records.end());
    }
    // A stream reader tells the last record by its zero link.
    for (size_t i = 0; i + 1 < copy.size(); ++i)
        copy[i].next = 1;
    return copy;
}
