// The message log: the bounded list and the status block's counters as
// outside readers see them, the repaint, the log file and its lines, and many
// threads logging at once.
#include "app/MessageLog.h"

#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <QTimeZone>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using zk::test::TempDataRoot;

namespace {

// Logs messages and checks what comes of them in four places: the copied record list, the counters
// in the shared status block, the repaint callback and the log file. The MessageLog fixture maps
// and resets the block before it attaches the log, and the two fixtures derived from it add the
// Python readers and the file settings. The readers run as separate processes, so they see the
// block and the records as raw bytes, without the C++ declarations. The scripts are found in the
// source tree.
QString ScriptPath(const char* name)
{
    return zk::test::SourcePath(QStringLiteral("tests/app/") + QString::fromLatin1(name));
}

// Runs one of the Python readers beside this file and returns its JSON output.
QJsonDocument RunPython(const char* script, const QStringList& args)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()) {
        ADD_FAILURE() << "needs python3";
        return {};
    }
    QProcess reader;
    reader.start(python, QStringList {ScriptPath(script)} + args);
    // A timeout, a crash and a non-zero exit each add a test failure and give an empty document,
    // so the caller goes on with empty JSON values.
    if (!reader.waitForFinished(30000) || reader.exitStatus() != QProcess::NormalExit
        || reader.exitCode() != 0) {
        ADD_FAILURE() << script << " failed: " << reader.readAllStandardError().toStdString();
        return {};
    }
    return QJsonDocument::fromJson(reader.readAllStandardOutput());
}

// The unit is a string and not a single QChar, because a character such as U+1D11E takes two
// UTF-16 units: 500 of them give a string of size 1000.
QString Repeat(QStringView unit, int count)
{
    QString out;
    for (int i = 0; i < count; ++i)
        out += unit;
    return out;
}

// A data root, the owner's status block and an attached log whose repaint is
// queued to the GUI thread, as the application object does it.
class MessageLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        memory = MapSharedStatusBlock(StatusBlockRole::Owner);
        block = StatusBlockOf(memory);
        ASSERT_NE(block, nullptr);
        // The reset comes before the attach, so that the log starts on zeroed counters.
        ResetSharedStatusBlock(*block);
        Attach(block, false);
    }

    void TearDown() override
    {
        DetachMessageLog();
        // The list belongs to the process and not to the fixture, so it is emptied for the next
        // test.
        ClearLog();
    }

    // The log calls the callback on whichever thread logs. It only posts an event there; the
    // counting runs later on the thread of repaintTarget, so `repaints` needs no lock. A test may
    // call this again to replace the attachment made in SetUp.
    void Attach(SharedStatusBlock* b, bool console)
    {
        AttachMessageLog(b, console, [this] {
            QMetaObject::invokeMethod(
                &repaintTarget,
                [this] {
                    ++repaints;
                    repaintOnGuiThread = repaintOnGuiThread
                        && QThread::currentThread() == QCoreApplication::instance()->thread();
                },
                Qt::QueuedConnection);
        });
    }

    // Runs the queued repaints first, as reading the member alone would miss those still waiting.
    // Call it on the GUI thread.
    int Repaints()
    {
        QCoreApplication::processEvents();
        return repaints;
    }

    uint32_t Count() const { return LoadShared(block->logCount); }
    uint32_t Alerts() const { return LoadShared(block->logAlertCount); }

    TempDataRoot root;
    zk::SharedMemory memory;
    // Points into `memory` and is valid only as long as that stays mapped.
    SharedStatusBlock* block = nullptr;
    int repaints = 0;
    // Turns false at the first repaint on another thread and stays so, whatever follows.
    bool repaintOnGuiThread = true;
    // Queued repaints go to this object, so that those still pending when the
    // test ends are dropped with it.
    QObject repaintTarget;
};

// Integration: the counters are read from /dev/shm by status_block_reader.py
// and the records from a dumped copy by log_record_reader.py.
class MessageLogIntegration : public MessageLog {
protected:
    QJsonObject BlockHeader()
    {
        return RunPython("status_block_reader.py", {memory.name()}).object()["header"].toObject();
    }

    // Writes the records byte for byte as they lie in memory, so the reader depends on the exact
    // layout of LogRecord: a changed field needs a matching change in log_record_reader.py.
    QJsonArray DumpedRecords()
    {
        const std::vector<LogRecord> records = CopyLogRecords();
        const QString dump = root.file(QStringLiteral("records.bin"));
        QFile file(dump);
        if (!file.open(QIODevice::WriteOnly)) {
            ADD_FAILURE() << "cannot write the dump";
            return {};
        }
        file.write(reinterpret_cast<const char*>(records.data()),
            qint64(records.size() * sizeof(LogRecord)));
        // Closing writes out the buffered bytes before the script opens the file.
        file.close();
        return RunPython("log_record_reader.py", {dump}).array();
    }
};

// Each case starts from a cleared log and compares the counters, the number of records and the
// links between them, before its own check looks at the contents. Records come newest first, so
// first() is the last message logged.
TEST_F(MessageLogIntegration, ListAndCountersAsOutsideReadersSeeThem)
{
    const QString source60 = Repeat(u"s", 60);
    const QString text150 = Repeat(u"t", 150);
    struct Case {
        const char* what;
        std::function<void()> log;
        int count;
        int alerts;
        // Checks on the records, newest first.
        std::function<void(const QJsonArray&)> check;
    };
    const Case cases[] = {
        {"1001 messages keep the newest 1000",
            [] {
                // One message more than the list holds: "1" is dropped, which leaves "1001" at the
                // front and "2" at the end.
                for (int i = 1; i <= 1001; ++i)
                    LogMessage(QStringLiteral("Cam"), QString::number(i), 0);
            },
            1000, 0,
            [](const QJsonArray& r) {
                EXPECT_EQ(r.first()["text"].toString(), QStringLiteral("1001"));
                EXPECT_EQ(r.last()["text"].toString(), QStringLiteral("2"));
            }},
        {"a dropped warning lowers the warning count",
            [] {
                LogMessage(QStringLiteral("Cam"), QStringLiteral("old warning"), 1);
                LogMessage(QStringLiteral("Cam"), QStringLiteral("error"), 2);
                // 1 + 1 + 999 messages are again one too many. The warning is the oldest and drops
                // out, so the alert count falls from 2 to 1 and the error becomes the last record.
                for (int i = 0; i < 999; ++i)
                    LogMessage(QStringLiteral("Cam"), QString::number(i), 0);
            },
            1000, 1,
            [](const QJsonArray& r) {
                EXPECT_EQ(r.last()["text"].toString(), QStringLiteral("error"));
                EXPECT_EQ(r.last()["level"].toInt(), 2);
            }},
        {"a 60-character source is cut to 39",
            [&] { LogMessage(source60, QStringLiteral("x"), 0); }, 1, 0,
            [&](const QJsonArray& r) { EXPECT_EQ(r[0]["source"].toString(), source60.left(39)); }},
        {"a 150-character text is cut to 99",
            [&] { LogMessage(QStringLiteral("App"), text150, 1); }, 1, 1,
            [&](const QJsonArray& r) {
                EXPECT_EQ(r[0]["text"].toString(), text150.left(99));
                EXPECT_EQ(r[0]["level"].toInt(), 1);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearLog();
        c.log();
        const QJsonObject header = BlockHeader();
        // The fallback -1 keeps a missing field, as after a failed reader, from passing for a
        // count of 0.
        EXPECT_EQ(header["logCount"].toInt(-1), c.count);
        EXPECT_EQ(header["logAlertCount"].toInt(-1), c.alerts);
        const QJsonArray records = DumpedRecords();
        ASSERT_EQ(records.size(), c.count);
        for (qsizetype i = 0; i < records.size(); ++i) {
            const QJsonObject r = records[i].toObject();
            ASSERT_TRUE(r["dirtyTail"].toArray().isEmpty()) << "record " << i;
            ASSERT_FALSE(r["time"].toString().isEmpty());
            // The copy links every record to an older one but the last.
            ASSERT_EQ(r["next"].toInt() != 0, i + 1 < records.size()) << "record " << i;
        }
        c.check(records);
    }
}

TEST_F(MessageLog, WarningsCountAndRepaintOnTheGuiThread)
{
    struct Case {
        int level;
        uint32_t alerts;
        int repaints;
    };
    // Level 0 only adds to the list; levels 1 and 2 also count as an alert and ask for one repaint
    // each.
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ClearLog();
        // Pending repaints have to run before the counter is zeroed, or they would be added to
        // this case's count.
        Repaints(); // ClearLog's own repaint is not counted.
        repaints = 0;
        // Logged from another thread, so a repaint run directly in the callback would be caught on
        // the wrong thread. After the join its event is already queued, and Repaints() below finds
        // it.
        std::thread worker(
            [&] { LogMessage(QStringLiteral("Cam"), QStringLiteral("m"), c.level); });
        worker.join();
        EXPECT_EQ(Count(), 1u);
        EXPECT_EQ(Alerts(), c.alerts);
        EXPECT_EQ(Repaints(), c.repaints);
        EXPECT_TRUE(repaintOnGuiThread);
    }
}

TEST_F(MessageLog, NothingIsLoggedInAConsoleOrWithoutABlock)
{
    struct Case {
        const char* what;
        SharedStatusBlock* block;
        bool console;
    };
    const Case cases[] = {{"console", block, true}, {"no block", nullptr, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Attach(c.block, c.console);
        // Level 2 would raise both counters and ask for a repaint if the message were taken.
        LogMessage(QStringLiteral("Cam"), QStringLiteral("m"), 2);
        EXPECT_TRUE(CopyLogRecords().empty());
        EXPECT_EQ(Count(), 0u);
        EXPECT_EQ(Alerts(), 0u);
        EXPECT_EQ(Repaints(), 0);
    }
}

TEST_F(MessageLog, ClearLogEmptiesTheListAndZeroesTheCounters)
{
    // Levels 0, 1 and 2 make three records, two of them alerts.
    for (int level : {0, 1, 2})
        LogMessage(QStringLiteral("Cam"), QStringLiteral("m"), level);
    ASSERT_EQ(Count(), 3u);
    ASSERT_EQ(Alerts(), 2u);
    ClearLog();
    EXPECT_TRUE(CopyLogRecords().empty());
    EXPECT_EQ(Count(), 0u);
    EXPECT_EQ(Alerts(), 0u);
    // Logging goes on after a clear and the counters start from zero again: this message gives 1
    // and 1, not 4 and 3.
    LogMessage(QStringLiteral("Cam"), QStringLiteral("after"), 1);
    EXPECT_EQ(Count(), 1u);
    EXPECT_EQ(Alerts(), 1u);
}

TEST_F(MessageLog, LogMessageIdUsesTheStringTable)
{
    // The record receives the text that the id stands for, not the number.
    LogMessageId(QStringLiteral("App"), 58615, 0);
    const std::vector<LogRecord> records = CopyLogRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(QString::fromUtf16(records[0].text), QStringLiteral("Started"));
}

TEST(MessageLogTime, LocaleTextWithoutZone)
{
    const QDateTime time(QDate(2024, 3, 5), QTime(14, 7, 9), QTimeZone::utc());
    const QString text = FormatLocaleDateTime(time);
    EXPECT_LE(text.size(), 39);
    // The format follows the locale, so both the 24-hour and the 12-hour form are accepted.
    EXPECT_TRUE(
        text.contains(QStringLiteral("14:07:09")) || text.contains(QStringLiteral("2:07:09")))
        << text.toStdString();
    // Neither 2024 nor 14:07:09 contains a 5, so the digit can only come from the day.
    EXPECT_TRUE(text.contains(QStringLiteral("5"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("UTC"))) << text.toStdString();
    EXPECT_EQ(text, text.trimmed());
}

// Adds the log file to the fixture. "LogEnable" is written first, since the running log takes up
// changed options through ReloadLogSettings. The file tests do the same after changing "LogPath".
class MessageLogFile : public MessageLog {
protected:
    void SetUp() override
    {
        MessageLog::SetUp();
        ASSERT_TRUE(
            SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("LogEnable"), 1));
        ReloadLogSettings();
    }

    QByteArray FileBytes(const QString& path)
    {
        QFile file(path);
        // A file that is missing or cannot be opened reads as empty, so the comparison fails
        // instead of the helper.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QString DefaultPath() const { return root.file(QStringLiteral("Zorv Kelm.txt")); }
};

// A line is the level, the time, the source padded to 20 characters and the text, with blanks
// between them and "\r\n" at the end. "App" gets 17 blanks of padding. The 60-character source and
// the 150-character text appear in full here, although the list cuts them to 39 and 99.
TEST_F(MessageLogFile, LinesGoToTheDefaultFileInTheirFormat)
{
    const QString longSource = Repeat(u"S", 60);
    struct Case {
        QString source;
        QString text;
        int level;
    };
    const Case cases[] = {
        {QStringLiteral("App"), QStringLiteral("Started"), 0},
        {longSource, QStringLiteral("kept whole in the file"), 2},
        {QStringLiteral("Cam \u00c4"), Repeat(u"x", 150), 1},
    };
    QByteArray expected;
    for (const Case& c : cases) {
        LogMessage(c.source, c.text, c.level);
        // The time comes from the record just logged, the newest at the front, so the expected
        // line does not depend on reading the clock again.
        const QString time = QString::fromUtf16(CopyLogRecords().front().time);
        // The level is filled in on its own, the rest in a single arg() call, so a "%" in a source
        // or text would not be taken for a place marker.
        expected += QStringLiteral("%1 %2 %3 %4\r\n")
                        .arg(c.level)
                        .arg(time, c.source.leftJustified(20), c.text)
                        .toUtf8();
    }
    EXPECT_EQ(FileBytes(DefaultPath()), expected);
    // Users other than the owner and the group may neither read nor write the file.
    EXPECT_EQ(QFileInfo(DefaultPath()).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);
    EXPECT_EQ(LogFilePath(), DefaultPath());
}

TEST_F(MessageLogFile, ControlCharactersBecomeBlanksInTheFileOnly)
{
    const QString text = QStringLiteral("a\r\n0 forged line\tb");
    LogMessage(QStringLiteral("Cam\n"), text, 0);
    const QByteArray bytes = FileBytes(DefaultPath());
    // "\r\n" becomes two blanks and the tab one. Together with the newline in the source that
    // leaves a single line break, the one that ends the line, so a message cannot start a second
    // line.
    EXPECT_TRUE(bytes.endsWith(" a  0 forged line b\r\n")) << bytes.toStdString();
    EXPECT_EQ(bytes.count('\n'), 1);
    EXPECT_EQ(bytes.count('\r'), 1);
    // The list keeps the text as it was logged.
    EXPECT_EQ(QString::fromUtf16(CopyLogRecords().front().text), text);
}

TEST_F(MessageLogFile, LongNonAsciiLinesAreCutAtACharacterBoundary)
{
    const QString iconv = QStandardPaths::findExecutable(QStringLiteral("iconv"));
    ASSERT_FALSE(iconv.isEmpty()) << "needs iconv";
    // Two-, three- and four-byte characters, each about 2000 bytes, so the cut
    // falls inside a character for at least some of them.
    const QString texts[] = {Repeat(u"\u00e9", 1000), Repeat(u"\u20ac", 667),
        Repeat(u"\U0001D11E", 500), QStringLiteral("x") + Repeat(u"\u20ac", 667)};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.size());
        // The file must hold just this one line for the size checks, so LogMessage has to create
        // it afresh for each text.
        QFile::remove(DefaultPath());
        LogMessage(QStringLiteral("Cam"), text, 0);
        const QByteArray line = FileBytes(DefaultPath());
        EXPECT_LE(line.size(), 1023);
        // A line has at most 1023 bytes with its "\r\n". Stepping back to a character boundary may
        // cost a few bytes, but a line under 1019 would have lost more than the cut requires.
        EXPECT_GE(line.size(), 1023 - 4);
        EXPECT_TRUE(line.endsWith("\r\n"));
        QProcess check;
        // iconv exits with an error when a UTF-8 sequence is broken or incomplete, so exit code 0
        // shows that no character was split.
        check.start(iconv,
            {QStringLiteral("-f"), QStringLiteral("UTF-8"), QStringLiteral("-t"),
                QStringLiteral("UTF-16LE"), DefaultPath()});
        ASSERT_TRUE(check.waitForFinished(10000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
    }
}

TEST_F(MessageLogFile, ChosenPathIsUsedAndAnUnwritableOneSkipped)
{
    const QString chosen = root.file(QStringLiteral("chosen.log"));
    ASSERT_TRUE(
        SetRegString(kRegistryRoot, QStringLiteral("Options"), chosen, QStringLiteral("LogPath")));
    ReloadLogSettings();
    LogMessage(QStringLiteral("App"), QStringLiteral("one"), 0);
    EXPECT_TRUE(FileBytes(chosen).endsWith(" one\r\n"));
    // The chosen path replaces the default one; the message does not go to both.
    EXPECT_FALSE(QFileInfo::exists(DefaultPath()));

    // A path below a file cannot be created, not even by root.
    const QString unwritable = chosen + QStringLiteral("/below/log.txt");
    ASSERT_TRUE(SetRegString(
        kRegistryRoot, QStringLiteral("Options"), unwritable, QStringLiteral("LogPath")));
    ReloadLogSettings();
    LogMessage(QStringLiteral("App"), QStringLiteral("two"), 1);
    // A file that cannot be written costs only the file line: the message still enters the list
    // and the counters.
    EXPECT_EQ(Count(), 2u);
    EXPECT_EQ(Alerts(), 1u);
    // There is no falling back to the path used before, either.
    EXPECT_FALSE(FileBytes(chosen).contains("two"));
}

// Run under ThreadSanitizer as well: the list, the counters and the file are
// only changed under the message-list semaphore.
TEST_F(MessageLog, ManyThreadsKeepListAndCountersInStep)
{
    AttachMessageLog(block, false, [] {}); // no queued repaints for 40000 warnings
    constexpr int kThreads = 64;
    constexpr int kMessages = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([t] {
            // 64 threads log 1000 messages each, far more than the list holds, so records are
            // added and dropped at the same time. (t + i) % 3 mixes the levels, so the dropped
            // ones include alerts.
            const QString source = QStringLiteral("T%1").arg(t);
            for (int i = 0; i < kMessages; ++i)
                LogMessage(source, QString::number(i), (t + i) % 3);
        });
    }
    // Copies the list while the writers run; the size limit has to hold at those moments too, not
    // just at the end.
    std::thread reader([] {
        for (int i = 0; i < 50; ++i)
            EXPECT_LE(CopyLogRecords().size(), kMaxLogRecords);
    });
    for (std::thread& t : threads)
        t.join();
    reader.join();
    const std::vector<LogRecord> records = CopyLogRecords();
    ASSERT_EQ(records.size(), kMaxLogRecords);
    uint32_t warnings = 0;
    // Which messages survive depends on how the threads were scheduled, so the expected alert
    // count is taken from the records left and not from a fixed number.
    for (const LogRecord& r : records)
        warnings += r.level > 0 ? 1 : 0;
    EXPECT_EQ(Count(), 1000u);
    EXPECT_EQ(Alerts(), warnings);
}

} // namespace
