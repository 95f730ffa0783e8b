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
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kLines = 100000;
const QString kSource = QStringLiteral("stress");

int LevelOf(int line)
{
    return line % 3;
}

// What the reading thread found wrong in one copy of the list, or "".
std::string CheckCopy(const std::vector<LogRecord>& records, int& newestSeen)
{
    if (records.size() > kMaxLogRecords)
        return "the list holds " + std::to_string(records.size()) + " records";
    if (records.empty())
        return {};
    const int newest = zk::FixedText(records.front().text).toInt();
    for (size_t i = 0; i < records.size(); ++i) {
        const LogRecord& r = records[i];
        bool number = false;
        const int line = zk::FixedText(r.text).toInt(&number);
        if (!number || zk::FixedText(r.source) != kSource || r.level != LevelOf(line)
            || zk::FixedText(r.time).isEmpty() || r.next != (i + 1 < records.size() ? 1u : 0u))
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

    std::atomic<bool> done {false};
    std::string fault;
    int copies = 0;
    std::thread reader([&] {
        int newestSeen = -1;
        while (!done.load() && fault.empty()) {
            fault = CheckCopy(CopyLogRecords(), newestSeen);
            ++copies;
        }
    });
    for (int line = 0; line < kLines; ++line)
        LogMessage(kSource, QString::number(line), LevelOf(line));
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
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), kLines + 1); // after the last "\r\n" comes nothing
    int wrong = 0;
    for (int line = 0; line < kLines; ++line) {
        const QByteArray& text = lines[line];
        const QByteArray level = QByteArray::number(LevelOf(line)) + ' ';
        const QByteArray tail = ' ' + kSource.toUtf8().leftJustified(20) + ' '
            + QByteArray::number(line) + '\r';
        if ((!text.startsWith(level) || !text.endsWith(tail)) && wrong++ == 0)
            ADD_FAILURE() << "line " << line << " reads \"" << text.toStdString() << "\"";
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(lines.last().isEmpty());

    DetachMessageLog();
    ClearLog();
}

} // namespace
