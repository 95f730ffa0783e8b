// Macro expansion on a real store in a temporary data root, at fixed moments
// in a fixed time zone with summer time: the date and time letters against
// GNU date, the fixed forms, the hour shift, the "%" scan, user macros and
// file macros.
#include "app/ExpandMacros.h"

#include "app/MessageLog.h"
#include "app/RegistryHelpers.h"
#include "platform/process/RunProgram.h"
#include "platform/registry/Registry.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

using zk::test::ScopedEnv;
using zk::test::TempDataRoot;

namespace {

// Central European time: CET (+1), CEST (+2) from the last Sunday of March
// 02:00 to the last Sunday of October 03:00. The rule string gives the same
// zone where the zone database is missing.
const char* BerlinZone()
{
    return QFile::exists(QStringLiteral("/usr/share/zoneinfo/Europe/Berlin"))
        ? "Europe/Berlin"
        : "CET-1CEST,M3.5.0,M10.5.0/3";
}

// Moments used below, in Berlin time.
constexpr int64_t kTue0903 = 1709625787; // Tue 2024-03-05 09:03:07 CET
constexpr int64_t kTue2330 = 1709677800; // Tue 2024-03-05 23:30:00 CET
constexpr int64_t kLastSecond2024 = 1735685999; // Tue 2024-12-31 23:59:59 CET
constexpr int64_t kSpringBefore = 1711846799; // Sun 2024-03-31 01:59:59 CET
constexpr int64_t kAutumnFirst = 1729989000; // Sun 2024-10-27 02:30:00 CEST
constexpr int64_t kMon0007 = 1752444423; // Mon 2025-07-14 00:07:03 CEST

// Sets TZ and LC_ALL for one test (GNU date inherits them) and makes the C
// library read the zone again, also when the test ends.
class FixedZone {
public:
    explicit FixedZone(const char* zone = BerlinZone())
    {
        m_zone.emplace("TZ", zone);
        m_locale.emplace("LC_ALL", "C");
        ::tzset();
    }
    ~FixedZone()
    {
        m_zone.reset();
        m_locale.reset();
        ::tzset();
    }
    FixedZone(const FixedZone&) = delete;
    FixedZone& operator=(const FixedZone&) = delete;

private:
    std::optional<ScopedEnv> m_zone;
    std::optional<ScopedEnv> m_locale;
};

QString Expand(QString text, int64_t epoch = kTue0903)
{
    ExpandMacros(text, epoch);
    return text;
}

bool SetMacro(int n, const QString& value)
{
    return SetRegString(
        kRegistryRoot, QStringLiteral("macros"), value, QStringLiteral("%%1").arg(n));
}

// A template, what it expands to, and the moment.
struct Case {
    const char* text;
    const char* expected;
    int64_t epoch = kTue0903;
};

void ExpectExpansions(std::initializer_list<Case> cases)
{
    for (const Case& c : cases) {
        EXPECT_EQ(Expand(QString::fromUtf8(c.text), c.epoch), QString::fromUtf8(c.expected))
            << c.text;
    }
}

class MacroExpansion : public ::testing::Test {
protected:
    TempDataRoot root;
    FixedZone zone;
};

// --- Date and time letters ---

using MacroDate = MacroExpansion;

// The output of `LC_ALL=C date -d @<epoch> +<format>` without its line end.
QString GnuDate(int64_t epoch, const QString& format)
{
    const zk::ProgramResult result = zk::RunProgram(QStringLiteral("date"),
        {QStringLiteral("-d"), QStringLiteral("@%1").arg(epoch), u'+' + format},
        std::chrono::seconds(10));
    EXPECT_TRUE(result.succeeded()) << result.errorOutput.toStdString();
    QString text = QString::fromUtf8(result.output);
    if (text.endsWith(u'\n'))
        text.chop(1);
    return text;
}

TEST_F(MacroDate, LettersMatchGnuDate)
{
    if (zk::FindProgram(QStringLiteral("date")).isEmpty())
        GTEST_SKIP() << "GNU date is not installed";
    // GNU date has no "#"; its "-" flag drops the padding of one number, which
    // is what "#" does to the number fields.
    const QString letters = QStringLiteral("%a|%A|%b|%B|%d|%H|%I|%j|%m|%M|%p|%S|%U|%w|%W|%y|%Y|%Z");
    const QString hashes = QStringLiteral("%#d|%#H|%#I|%#j|%#m|%#M|%#S|%#U|%#w|%#W|%#y|%#Y");
    const QString dashes = QStringLiteral("%-d|%-H|%-I|%-j|%-m|%-M|%-S|%-U|%-w|%-W|%-y|%-Y");
    const struct {
        const char* what;
        int64_t epoch;
    } cases[] = {
        {"epoch start, Thursday 01:00", 0},
        {"1 January on a Sunday (week 1 for %U, 0 for %W)", 1672527600},
        {"1 January on a Monday (week 0 for %U, 1 for %W)", 1704063600},
        {"29 February 13:05:09", 1709208309},
        {"spring change: last second of CET", kSpringBefore},
        {"spring change: first second of CEST", kSpringBefore + 1},
        {"autumn change: 02:30 CEST", kAutumnFirst},
        {"autumn change: 02:30 CET", kAutumnFirst + 3600},
        {"31 December of a leap year, last second", kLastSecond2024},
        {"31 December on a Sunday, noon", 1704020400},
        {"midnight past: 12 AM", kMon0007},
        {"morning, single digits", kTue0903},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            Expand(letters + u'|' + hashes, c.epoch), GnuDate(c.epoch, letters + u'|' + dashes))
            << c.what;
    }
}

// With a shift the fields come from date arithmetic of our own. In UTC the
// naive shift equals the real one, so GNU date at the later moment must agree.
TEST_F(MacroDate, ShiftedLettersMatchGnuDateInUtc)
{
    if (zk::FindProgram(QStringLiteral("date")).isEmpty())
        GTEST_SKIP() << "GNU date is not installed";
    const FixedZone utc("UTC");
    const QString letters = QStringLiteral("%a|%A|%b|%B|%d|%H|%I|%j|%m|%M|%p|%S|%U|%w|%W|%y|%Y");
    constexpr int64_t kHours = 49;
    for (const int64_t epoch : {int64_t(0), int64_t(951782400), // 2000-02-29, a leap century
             int64_t(4107542400), // 2100-03-01 after a February of 28 days
             int64_t(1704067199), // 2023-12-31 23:59:59
             int64_t(1709208309), int64_t(-2208988800), // 1900-01-01, a Monday
             int64_t(253402300799)}) { // 9999-12-31 23:59:59
        EXPECT_EQ(Expand(QStringLiteral("{+%1}").arg(kHours) + letters, epoch - kHours * 3600),
            GnuDate(epoch, letters))
            << epoch;
    }
}

TEST_F(MacroDate, FixedFormsAndZone)
{
    ExpectExpansions({
        {"%x|%X|%#c", "03/05/24|09:03:07|3/5/24 9:3:7"},
        {"%#x|%#X", "3/5/24|9:3:7"},
        {"%#c", "7/14/25 0:7:3", kMon0007},
        {"%#c", "12/31/24 23:59:59", kLastSecond2024},
        {"%z|%Z|%#z|%#Z", "CET|CET|CET|CET"},
        {"%z|%Z", "CEST|CEST", kMon0007},
        {"%Z %Z", "CET CET", kSpringBefore},
        {"%Z", "CEST", kSpringBefore + 1},
        // "#" leaves names, words and numbers without leading zeros alone.
        {"%#a %#A %#b %#B %#p %#Y %#w", "Tue Tuesday Mar March AM 2024 2"},
        {"%#H %#M %#S %#I %#j", "0 7 3 12 195", kMon0007},
        {"%#y %#m %#d", "5 1 1", 1104577200}, // Sat 2005-01-01 12:00 CET
        {"%#j %#U %#W", "1 0 0", 1104577200},
    });
}

TEST_F(MacroDate, PercentCIsTheLogTimeText)
{
    for (int64_t epoch : {kTue0903, kMon0007, kLastSecond2024, kSpringBefore + 1}) {
        const QString log = FormatLocaleDateTime(QDateTime::fromSecsSinceEpoch(epoch));
        EXPECT_FALSE(log.isEmpty());
        EXPECT_EQ(Expand(QStringLiteral("%c"), epoch), log) << epoch;
        EXPECT_EQ(Expand(QStringLiteral("[%c]"), epoch), u'[' + log + u']') << epoch;
    }
    // Two hours on (no clock change in between) reads as the log two hours on.
    EXPECT_EQ(Expand(QStringLiteral("{+2}%c"), kTue2330),
        FormatLocaleDateTime(QDateTime::fromSecsSinceEpoch(kTue2330 + 7200)));
}

// --- The "%" scan ---

TEST_F(MacroExpansion, HourShift)
{
    ExpectExpansions({
        {"{+2}%H", "11"},
        {"{-1}", "{-1}"}, // four characters: no shift
        {"{+2%H", ""}, // no "}": everything goes
        {"{-3}x%H", "x06"},
        {"{+}%H:%M", "09:03"}, // strtol reads no digits: 0
        {"{+2x}%H", "11"}, // strtol stops at "x"; text up to "}" goes
        {"{+007}%H", "16"},
        {"{ 2}%H", "{ 2}09"}, // no sign: no shift
        {"x{+2}%H", "x{+2}09"},
        {"{+1}%d %H:%M %a", "06 00:30 Wed", kTue2330}, // over midnight
        {"{-10}%d %H", "04 23"},
        {"{+1}%Y-%m-%d %H %j %U %y", "2025-01-01 00 001 00 25", kLastSecond2024},
        {"{+49}%d %H", "02 13", 1709205600}, // from 29 February 12:20 into March
        // Naive arithmetic: across the spring change the clock would show 03:59:59.
        {"{+1}%H:%M:%S", "02:59:59", kSpringBefore},
        // Across the autumn change the clock would show 02:30 again.
        {"{+1}%H:%M", "03:30", kAutumnFirst},
        {"{+2}%Z", "CET"},
        {"{+24}%Z", "CEST", kSpringBefore},
        // Shifts beyond the range of the time used stop at its ends.
        {"{+99999999999999999999999}%Y-%m-%d %H:%M:%S", "9999-12-31 23:59:59"},
        {"{-99999999999999999999999}%Y-%m-%d %#Y", "0100-01-01 100"},
        // So do moments beyond it.
        {"%Y-%m-%d %H:%M:%S", "9999-12-31 23:59:59", std::numeric_limits<int64_t>::max()},
        {"{-1}%Y-%m-%d %H:%M:%S", "0100-01-01 00:00:00", std::numeric_limits<int64_t>::min()},
    });
}

TEST_F(MacroExpansion, PercentSigns)
{
    ExpectExpansions({
        {"%%", "%"},
        {"100%%H", "100%H"}, // the scan goes on after the "%" left
        {"a%%%H", "a%09"},
        {"%%%", "%"},
        {"abc%", "abc"},
        {"%", ""},
        {"%q %Q %e %%", "%q %Q %e %"},
        {"%#q %#", "%#q %#"},
        {"%#%H", "%#09"},
        {"%\xC3\xA9", "%\xC3\xA9"},
        {"%0", "     0"},
        {"[%0]", "[     0]"},
        {"%1", "Macro1"},
        {"%9-%5", "Macro9-Macro5"},
        {"a\\nb\\n", "a\nb\n"},
        {"\\\\n", "\\\n"},
        {"\\x \\N", "\\x \\N"},
        {"", ""},
    });
}

TEST_F(MacroExpansion, UserMacrosAreInsertedOnce)
{
    ASSERT_TRUE(SetMacro(2, QStringLiteral("%H")));
    ASSERT_TRUE(SetMacro(3, QStringLiteral("Gate\\nNorth")));
    ASSERT_TRUE(SetMacro(4, QString()));
    ASSERT_TRUE(SetMacro(5, QStringLiteral("%%1")));
    ExpectExpansions({
        {"%2", "%H"}, // a macro holding a field stays literal
        {"%2 %H", "%H 09"},
        {"%3\\n%H", "Gate\nNorth\n09"}, // "\n" becomes LF last, inside macros too
        {"<%4>", "<>"}, // an empty value is used as it is
        {"%5", "%%1"},
        {"%1", "Macro1"},
        {"{+1}%2%H", "%H10"},
    });
}

TEST_F(MacroExpansion, ThreadsExpandAtOnce)
{
    ASSERT_TRUE(SetMacro(1, QStringLiteral("Front")));
    const QString expected = Expand(QStringLiteral("%1 %c %Y-%m-%d %H:%M:%S %Z"));
    std::vector<std::future<bool>> results;
    for (int t = 0; t < 6; ++t) {
        results.push_back(std::async(std::launch::async, [&] {
            bool same = true;
            for (int i = 0; i < 100; ++i)
                same = same && Expand(QStringLiteral("%1 %c %Y-%m-%d %H:%M:%S %Z")) == expected;
            return same;
        }));
    }
    for (auto& result : results)
        EXPECT_TRUE(result.get());
}

// --- File macros ---

class MacroFile : public MacroExpansion {
protected:
    QString WriteFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = root.file(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // "%1" pointing at `path`, expanded.
    QString ExpandFile(const QString& path)
    {
        EXPECT_TRUE(SetMacro(1, QStringLiteral("file://") + path));
        return Expand(QStringLiteral("%1"));
    }
};

TEST_F(MacroFile, FirstBytesWithLineFeeds)
{
    QByteArray lines;
    while (lines.size() < 500)
        lines += "0123456789abcd\r\n";
    lines.truncate(500);
    const QByteArray a256(256, 'a');
    const struct {
        const char* what;
        QByteArray bytes;
        QString expected;
    } cases[] = {
        {"500 bytes of CR LF lines", lines,
            QString::fromLatin1(lines.left(259))
                .replace(QStringLiteral("\r\n"), QStringLiteral("\n"))},
        {"three-byte character over byte 259", a256 + "a" + "\xE2\x82\xAC" + "tail",
            QString::fromLatin1(a256 + "a")},
        {"two-byte character over byte 259", a256 + "aa" + "\xC3\xA9" + "tail",
            QString::fromLatin1(a256 + "aa")},
        {"two-byte character ending at byte 259", a256 + "a" + "\xC3\xA9" + "tail",
            QString::fromLatin1(a256 + "a") + QChar(0xE9)},
        {"four-byte character over byte 259", a256 + "\xF0\x9F\x98\x80" + "tail",
            QString::fromLatin1(a256)},
        {"Latin-1 byte at byte 259 is one character", a256 + "aa" + "\xE9" + "tail",
            QString::fromLatin1(a256 + "aa\xE9")},
        {"UTF-8 and Latin-1",
            "Gr\xC3\xBC\xC3\x9F"
            "e\r\ncaf\xE9\r\n\r",
            QStringLiteral("Gr\u00FC\u00DFe\ncaf\u00E9\n\r")},
        {"empty file", QByteArray(), QString()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExpandFile(WriteFile(QStringLiteral("macro.txt"), c.bytes)), c.expected)
            << c.what;

    // The file's text is not expanded again, "\n" in it still is.
    EXPECT_EQ(
        ExpandFile(WriteFile(QStringLiteral("f.txt"), "%H %1\\n")), QStringLiteral("%H %1\n"));
}

TEST_F(MacroFile, NoRegularFileGivesTheValueAtOnce)
{
    const QString fifo = root.file(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a FIFO without a writer would block a plain reader for ever;
    // when that happens, a writer is opened to set the expansion free.
    auto expanded = std::async(std::launch::async, [&] { return ExpandFile(fifo); });
    if (expanded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the FIFO blocked the expansion";
        ::close(::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(expanded.get(), QStringLiteral("file://") + fifo);

    for (const QString& path : {QStringLiteral("/dev/zero"), root.path(),
             root.file(QStringLiteral("missing.txt")), QString()}) {
        EXPECT_EQ(ExpandFile(path), QStringLiteral("file://") + path) << path.toStdString();
    }
    if (::geteuid() != 0) {
        const QString secret = WriteFile(QStringLiteral("secret.txt"), "hidden");
        ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0), 0);
        EXPECT_EQ(ExpandFile(secret), QStringLiteral("file://") + secret);
    }
}

// The child half of MacroFileIntegration, run as "nobody".
TEST(MacroFileChild, UnreadableFileGivesTheValue)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as the child of MacroFileIntegration";
    zk::RegUseStore(qEnvironmentVariable("ZK_TEST_STORE"));
    QString text = QStringLiteral("%1");
    ExpandMacros(text);
    EXPECT_EQ(text, QStringLiteral("file://") + qEnvironmentVariable("ZK_TEST_SECRET"));
}

TEST(MacroFileIntegration, UnreadableFileGivesTheValue)
{
    if (!zk::test::CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run a child as nobody";
    TempDataRoot root;
    const QString secret = root.file(QStringLiteral("secret.txt"));
    {
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("hidden");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(secret).constData(), 0600), 0);
    ASSERT_TRUE(SetMacro(1, QStringLiteral("file://") + secret));
    ASSERT_TRUE(root.ShareReadOnly());

    QString output;
    const int rc = zk::test::RunSelfAsChild(QStringLiteral("MacroFileChild.*"),
        {QStringLiteral("ZK_TEST_STORE=") + root.registryPath(),
            QStringLiteral("ZK_TEST_SECRET=") + secret},
        zk::test::RunAs::Nobody, &output);
    EXPECT_EQ(rc, 0) << output.toStdString();
    EXPECT_FALSE(output.contains(QLatin1String("[  SKIPPED ]"))) << output.toStdString();
}

} // namespace
