/*
 * Checks the table that LoadStringTable fills and LoadString reads: the built-in entries, an
 * override file laid over them, the lines and files that are refused, the default override path,
 * and lookups while a reload runs. The table outlives a single test, so the fixture reloads it
 * without an override on both sides of each one. A test writes its override, loads it, and
 * compares the returned counts and the looked-up texts with what the file should give.
 */
#include "res/strings/StringTable.h"

#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <atomic>
#include <thread>
#include <vector>

namespace zk {
namespace {

using namespace Qt::Literals::StringLiterals;

constexpr unsigned kTitleId = 1;
// The built-in text of string 1.
const QString kTitle = u"Shutting down"_s;

// Each test starts and ends with the built-in table alone.
class StringTable : public ::testing::Test {
protected:
    void SetUp() override { LoadStringTable(QString()); }
    void TearDown() override { LoadStringTable(QString()); }

    // Each call truncates the same file, so a test can load several overrides in turn but has only
    // one on disk at a time. The QFile closes as the function returns, so the content is written
    // out before the caller loads the path.
    QString WriteOverride(const QByteArray& content)
    {
        const QString path = m_root.file("ZorvKelmLOC.txt");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        return path;
    }

    test::TempDataRoot m_root;
};

TEST_F(StringTable, BuiltInTableIsCleanAndLooksUp)
{
    const StringTableStats stats = LoadStringTable(QString());
    EXPECT_GE(stats.builtInEntries, 1);
    EXPECT_EQ(stats.builtInBadLines, 0); // Also catches an id entered twice.
    EXPECT_FALSE(stats.overrideRead);
    EXPECT_EQ(LoadString(kTitleId), kTitle);
    // An id that is not in the table gives an empty string, tried here at both ends of the 32-bit
    // range.
    EXPECT_TRUE(LoadString(0).isEmpty());
    EXPECT_TRUE(LoadString(0xFFFFFFFFu).isEmpty());
}

TEST_F(StringTable, OverrideReplacesAndAddsEntries)
{
    // The lines mix CRLF and LF ends, decimal and hexadecimal ids (0x10 is looked up as 16) and
    // the three escapes. 4294967295 is 0xFFFFFFFF, the largest id accepted.
    const QString path = WriteOverride("\xEF\xBB\xBF" // A byte-order mark, as editors write it.
                                       "1\tZorv Kelm \xE2\x80\x93 Test\r\n"
                                       "0x10\tLine\\nTwo\\tTab\\\\End\n"
                                       "4294967295\tLast id\n");
    const StringTableStats stats = LoadStringTable(path);
    EXPECT_TRUE(stats.overrideRead);
    EXPECT_EQ(stats.overrideEntries, 3);
    EXPECT_EQ(stats.overrideBadLines, 0);
    EXPECT_EQ(LoadString(kTitleId), u"Zorv Kelm \u2013 Test"_s);
    EXPECT_EQ(LoadString(16), u"Line\nTwo\tTab\\End"_s);
    EXPECT_EQ(LoadString(0xFFFFFFFFu), u"Last id"_s);

    // Entries the override does not name keep their built-in text.
    LoadStringTable(WriteOverride("2\tOnly two\n"));
    // The title set by the first override is gone too: a load starts from the built-in table, not
    // from the one before it.
    EXPECT_EQ(LoadString(kTitleId), kTitle);
    EXPECT_EQ(LoadString(2), u"Only two"_s);
}

TEST_F(StringTable, BadOverrideLinesAreSkipped)
{
    struct Line {
        QByteArray text;
        unsigned id; // The id to look up afterwards.
        QString expected; // Its text then (empty: not in the table).
        bool bad;
    };
    // Of two lines with one id the first wins and the second counts as bad, yet replacing a
    // built-in entry is no duplicate. Only the first tab separates, so later ones belong to the
    // text. Blank and # lines are neither entries nor errors.
    const Line lines[] = {
        {"100\tgood", 100, u"good"_s, false},
        {"101 no tab", 101, {}, true},
        {"x102\tletter in the id", 102, {}, true},
        {"\tno id", 0, {}, true},
        {"0x\tempty hexadecimal id", 0, {}, true},
        {"-103\tsigned id", 103, {}, true},
        {"4294967296\tid above 32 bits", 0, {}, true},
        {"104\tunknown \\q escape", 104, {}, true},
        {"105\ttrailing backslash\\", 105, {}, true},
        {"106\tbad \xFF UTF-8", 106, {}, true},
        {"107\tfirst", 107, u"first"_s, false},
        {"107\tsecond", 107, u"first"_s, true},
        {"# 108\tcomment", 108, {}, false},
        {"", 0, {}, false},
        {"   ", 0, {}, false},
        {"0x6D\thex id with\ttab inside", 109, u"hex id with\ttab inside"_s, false},
        {"1\ttitle after bad lines", kTitleId, u"title after bad lines"_s, false},
    };
    QByteArray content;
    int bad = 0;
    for (const Line& line : lines) {
        content += line.text + '\n';
        // The expected count comes from the table itself, 10 here, so a new row needs only its own
        // flag.
        bad += line.bad ? 1 : 0;
    }
    content += "110\tlast line without a newline";

    const StringTableStats stats = LoadStringTable(WriteOverride(content));
    EXPECT_EQ(stats.overrideBadLines, bad);
    for (const Line& line : lines)
        EXPECT_EQ(LoadString(line.id), line.expected) << line.text.toStdString();
    EXPECT_EQ(LoadString(110), u"last line without a newline"_s);
}

TEST_F(StringTable, UnusableOverrideFilesAreIgnoredWhole)
{
    struct Case {
        const char* name;
        QString path;
    };
    // A file over the 16 MiB cap (sparse, so it costs no disk).
    const QString big = WriteOverride("1\tfrom a huge file\n");
    // The first line stays valid, so a missed cap would show as a changed title.
    ASSERT_TRUE(QFile::resize(big, 16 * 1024 * 1024 + 1));
    ASSERT_TRUE(QDir().mkpath(m_root.file("folder")));
    const Case cases[] = {
        {"missing", m_root.file("missing.txt")},
        {"too large", big},
        {"a folder", m_root.file("folder")},
    };
    for (const Case& c : cases) {
        const StringTableStats stats = LoadStringTable(c.path);
        EXPECT_FALSE(stats.overrideRead) << c.name;
        EXPECT_EQ(LoadString(kTitleId), kTitle) << c.name;
    }
}

TEST_F(StringTable, DefaultOverrideSitsBesideTheProgram)
{
    const QString path = StringOverridePath();
    ASSERT_EQ(path, QCoreApplication::applicationDirPath() + u"/ZorvKelmLOC.txt"_s);
    ASSERT_FALSE(QFile::exists(path)) << "a stray override beside the test program";
    // Removes the file on every way out, a failed ASSERT included; a leftover would fail the
    // exists check above on the next run. It is declared after that check, so a file that was
    // already there is not deleted.
    struct Remove {
        QString path;
        ~Remove() { QFile::remove(path); }
    } remove {path};
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("1\tBeside the program\n");
    file.close();

    EXPECT_TRUE(LoadStringTable().overrideRead);
    EXPECT_EQ(LoadString(kTitleId), u"Beside the program"_s);
}

TEST_F(StringTable, LookupsDuringReloadSeeAWholeTable)
{
    const QString path = WriteOverride("1\tOverride\n");
    std::atomic<int> unexpected {0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        // Readers only count odd results, an empty text among them; the count is checked once both
        // have been joined.
        readers.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                const QString text = LoadString(kTitleId);
                if (text != kTitle && text != u"Override"_s)
                    ++unexpected;
            }
        });
    }
    // Even rounds load the built-in table and odd ones the override, so the title keeps changing
    // under the readers.
    for (int i = 0; i < 50; ++i)
        LoadStringTable(i % 2 ? path : QString());
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(unexpected.load(), 0);
}

} // namespace
} // namespace zk
