// The message log under load from two threads: one logs 100000 lines while the
// other copies the list as the status window and the "mlist" stream do. Every
// line must reach the log file whole and in order, and every copy must hold
// whole, consecutive records. scripts/test-tsan runs this under
// ThreadSanitizer, which checks the list's hand-off under the message-list
// semaphore on every line.
#include "app/MessageLog.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "platform/text/Text.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kLines = 100000;
const QString kSource = QStringLiteral("stress");

int LevelOf(int line)
{
    return line % 3;
}

// The text of a fixed field up to its terminator, without a copy: the
// reading thread checks a thousand records a copy, hundreds of copies.
template <std::size_t N> QStringView View(const char16_t (&field)[N])
{
    std::size_t n = 0;
    while (n < N && field[n] != 0)
        ++n;
    return QStringView(field, qsizetype(n));
}

// The line number a record's text holds, or -1 when it is no number.
template <std::size_t N> int LineOf(const char16_t (&text)[N])
{
    const QStringView digits = View(text);
    if (digits.isEmpty() || digits.size() > 9)
        return -1;
    int line = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return -1;
        line = line * 10 + (c.unicode() - u'0');
    }
    return line;
}

// What the reading thread found wrong in one copy of the list, or "".
std::string CheckCopy(const std::vector<LogRecord>& records, int& newestSeen)
{
    if (records.size() > kMaxLogRecords)
        return "the list holds " + std::to_string(records.size()) + " records";
    if (records.empty())
        return {};
    const int newest = LineOf(records.front().text);
    for (size_t i = 0; i < records.size(); ++i) {
        const LogRecord& r = records[i];
        const int line = LineOf(r.text);
        if (line < 0 || View(r.source) != kSource || r.level != LevelOf(line)
            || View(r.time).isEmpty() || r.next != (i + 1 < records.size() ? 1u : 0u))
            return "record " + std::to_string(i) + " is not whole: \""
                + zk::FixedText(r.text).toStdString() + "\"";
        if (line != newest - int(i))
            return "record " + std::to_string(i) + " holds line " + std::to_string(line)
                + " below line " + std::to_string(newest);
    }
    if (newest < newestSeen)
        return "line " + std::to_string(newest) + " came after line " + std::to_string(newestSeen);
    newestSeen = newest;
    return {};
}

TEST(MessageLogStress, EveryLineArrivesWholeWhileAnotherThreadCopiesTheList)
{
    zk::test::TempDataRoot root;
    zk::SharedMemory memory = MapSharedStatusBlock(StatusBlockRole::Owner);
    SharedStatusBlock* block = StatusBlockOf(memory);
    ASSERT_NE(block, nullptr);
    ResetSharedStatusBlock(*block);
    ASSERT_TRUE(SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1));
    ReloadLogSettings();
    AttachMessageLog(block, false, [] {});

    // The reader copies the list again once the writer has logged another
    // kLinesPerCopy lines, some five hundred copies in all, and waits without
    // taking a core from the writer: copying back to back, it held the list's
    // lock for most of the run, and on two busy cores under ThreadSanitizer the
    // writer waited for it on each line past the test's time-out. The writer's
    // count is relaxed, so it orders nothing the log's own locking has to.
    constexpr int kLinesPerCopy = 200;
    std::atomic<int> written {0};
    std::atomic<bool> done {false};
    std::string fault;
    int copies = 0;
    std::thread reader([&] {
        int newestSeen = -1;
        while (!done.load() && fault.empty()) {
            const int next = written.load(std::memory_order_relaxed) + kLinesPerCopy;
            fault = CheckCopy(CopyLogRecords(), newestSeen);
            ++copies;
            while (!done.load() && written.load(std::memory_order_relaxed) < next)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    for (int line = 0; line < kLines; ++line) {
        LogMessage(kSource, QString::number(line), LevelOf(line));
        written.store(line + 1, std::memory_order_relaxed);
    }
    done = true;
    reader.join();
    EXPECT_EQ(fault, "");
    EXPECT_GT(copies, 0);

    // The list keeps the newest lines; the counters count what it holds.
    const std::vector<LogRecord> records = CopyLogRecords();
    ASSERT_EQ(records.size(), kMaxLogRecords);
    int newestSeen = -1;
    EXPECT_EQ(CheckCopy(records, newestSeen), "");
    EXPECT_EQ(newestSeen, kLines - 1);
    uint32_t alerts = 0;
    for (const LogRecord& r : records)
        alerts += r.level > 0 ? 1 : 0;
    EXPECT_EQ(LoadShared(block->logCount), uint32_t(kMaxLogRecords));
    EXPECT_EQ(LoadShared(block->logAlertCount), alerts);

    // The file has every line, whole and in order.
    QFile file(LogFilePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray all = file.readAll();
    std::vector<std::string_view> lines;
    lines.reserve(kLines + 1);
    for (qsizetype start = 0;;) {
        const qsizetype end = all.indexOf('\n', start);
        lines.emplace_back(all.constData() + start, size_t((end < 0 ? all.size() : end) - start));
        if (end < 0)
            break;
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), size_t(kLines) + 1); // after the last "\r\n" comes nothing
    const std::string source = ' ' + kSource.toUtf8().leftJustified(20).toStdString() + ' ';
    int wrong = 0;
    for (int line = 0; line < kLines; ++line) {
        const std::string_view text = lines[size_t(line)];
        const std::string level = std::to_string(LevelOf(line)) + ' ';
        const std::string tail = source + std::to_string(line) + '\r';
        if ((!text.starts_with(level) || !text.ends_with(tail)) && wrong++ == 0)
            ADD_FAILURE() << "line " << line << " reads \"" << text << "\"";
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(lines.back().empty());

    DetachMessageLog();
    ClearLog();
}

} // namespace
