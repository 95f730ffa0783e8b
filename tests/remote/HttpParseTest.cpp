/*
 * Checks the HTTP parsing functions on plain byte strings, without a server or socket. Most cases
 * are tables whose rows pair an input with its expected result, and the loop prints the row's
 * input when one fails. Request heads go through ParseRequestHead first; HeadRefusal then judges
 * the parsed result and gives a status, with 0 for a head that may go on. Only the first date case
 * touches process-wide state, the time zone and the locale, and it sets both again before it ends.
 */
#include "remote/HttpParse.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

using namespace zk::web;

TEST(HttpParseTest, DatesFormatInEnglishUtcWhateverTheLocale)
{
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    // From then on oldTz only tells whether TZ was set at all.
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    // Kolkata is five and a half hours ahead of UTC, so formatting in local time would give
    // 14:19:37 instead of 08:49:37.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    // 1994-11-06 08:49:37 UTC, a Sunday.
    EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Reading the date as local time would be off by 19800 seconds here. EXPECT, unlike ASSERT,
    // goes on after a mismatch, so the lines that reset the locale and TZ still run.
    EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    std::setlocale(LC_ALL, "C");
    // An empty TZ is not the same as an unset one, so a variable that was absent is removed rather
    // than set to "".
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(HttpParseTest, DatesMatchThePrintfFormOverTheYears)
{
    // From year 0 to past 9999, every day of week and month, odd seconds:
    // the written date is the C library's formatting of the same fields.
    static const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Fixed English names, because strftime's %a and %b would follow the locale.
    static const char* const kMonthNames[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The step is 37 days, 5 hours, 1 minute and 6 seconds, so the weekday, the day of the month
    // and the time all shift from one date to the next, over some 98,000 dates. The first ones lie
    // shortly before year 0, where %04d writes a negative year such as -002; the last have
    // five-digit years.
    for (std::time_t t = -62200000000; t < 253500000000; t += 86400 * 37 + 3601 * 5 + 61) {
        std::tm parts {};
        ASSERT_NE(gmtime_r(&t, &parts), nullptr);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT",
            kDayNames[parts.tm_wday], parts.tm_mday, kMonthNames[parts.tm_mon], parts.tm_year + 1900,
            parts.tm_hour, parts.tm_min, parts.tm_sec);
        // ASSERT ends the case at the first wrong date, which keeps one mistake from printing
        // thousands of failures.
        ASSERT_EQ(FormatHttpDate(t), QByteArray(expected)) << t;
    }
}

TEST(HttpParseTest, DateForms)
{
    struct Row {
        const char* text;
        std::optional<std::time_t> expected;
    };
    // The first three rows are the same second in the three forms HTTP knows. Two-digit years need
    // a century: 94 becomes 1994, but 50 becomes 2050. That day is a Saturday, so the "Monday" row
    // also shows that the weekday is not checked against the date. 31 Feb is refused, not carried
    // over into March.
    const Row rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"sun, 06 nov 1994 08:49:37 GMT", 784111777},
        {"Thu, 01 Jan 2026 00:00:00 GMT", 1767225600},
        {"Monday, 01-Jan-50 00:00:00 GMT", 2524608000},
        {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 0000 08:49:37 GMT", std::nullopt},
        {"Sun, 0x Nov 1994 08:49:37 GMT", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"Sun, 06", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ParseHttpDate(row.text), row.expected) << row.text;
}

TEST(HttpParseTest, RangeTable)
{
    struct Row {
        const char* header;
        int64_t size;
        RangeResult result;
        int64_t start;
        int64_t end;
    };
    // Both ends are inclusive, so 0-99 is 100 bytes. A suffix counts from the end: -500 of 1000
    // bytes starts at 1000 - 500 = 500, and -2000 is cut to the whole file. Ranges that start past
    // the end drop out before the rest are counted, so "5000-6000,10-19" leaves the single range
    // 10-19. The last row lies beyond 4 GiB, where 32-bit offsets would wrap.
    const Row rows[] = {
        {"bytes=0-99", 1000, RangeResult::Range, 0, 99},
        {"bytes=-500", 1000, RangeResult::Range, 500, 999},
        {"bytes=-2000", 1000, RangeResult::Range, 0, 999},
        {"bytes=900-", 1000, RangeResult::Range, 900, 999},
        // Several ranges: the whole file, never one range spanning them.
        {"bytes=0-99,200-299", 1000, RangeResult::None, 0, 0},
        {"bytes=200-299, 0-9", 1000, RangeResult::None, 0, 0},
        {"bytes=0-9,-10", 1000, RangeResult::None, 0, 0},
        {"bytes=0-9,0-9", 1000, RangeResult::None, 0, 0},
        {"bytes=5000-", 1000, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=1000-1000", 1000, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=5000-6000, 1200-", 1000, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=0-0", 0, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, RangeResult::Unsatisfiable, 0, 0},
        {"bytes=-5", 0, RangeResult::Unsatisfiable, 0, 0},
        // An end past the file ends at its last byte.
        {"bytes=0-1000", 1000, RangeResult::Range, 0, 999},
        {"bytes=100-99999999999999999999999999", 1000, RangeResult::Range, 100, 999},
        {"bytes=5000-6000,10-19", 1000, RangeResult::Range, 10, 19},
        {"bytes=0-9,", 1000, RangeResult::Range, 0, 9},
        // Not a byte range set: the header is ignored.
        {"bytes=9-3", 1000, RangeResult::None, 0, 0},
        {"bytes=100-50", 1000, RangeResult::None, 0, 0},
        {"bytes=abc", 1000, RangeResult::None, 0, 0},
        {"bytes=0-9,x", 1000, RangeResult::None, 0, 0},
        {"bytes=-1-2", 1000, RangeResult::None, 0, 0},
        {"Bytes=0-9", 1000, RangeResult::None, 0, 0},
        {"bytes=4831838208-4831838217", 5368709120, RangeResult::Range, 4831838208, 4831838217},
    };
    for (const Row& row : rows) {
        // No valid range holds -1, so a write to the range on None or Unsatisfiable shows up
        // below.
        ByteRange range {-1, -1};
        EXPECT_EQ(ParseRangeHeader(row.header, row.size, range), row.result) << row.header;
        // The caller's whole-file range stays as it was unless one is used.
        EXPECT_EQ(range.start, row.result == RangeResult::Range ? row.start : -1) << row.header;
        EXPECT_EQ(range.end, row.result == RangeResult::Range ? row.end : -1) << row.header;
    }
}

TEST(HttpParseTest, HeadEnds)
{
    struct Row {
        QByteArray bytes;
        HeadState state;
        qsizetype consumed;
    };
    // The first row consumes 16 + 9 + 2 = 27 bytes and leaves "rest" alone. A request line without
    // a version is complete at its own line end, while one with a version waits for the empty
    // line.
    const Row rows[] = {
        {"GET / HTTP/1.0\r\nHost: x\r\n\r\nrest", HeadState::Complete, 27},
        {"GET / HTTP/1.0\nHost: x\n\n", HeadState::Complete, 24},
        {"GET /\r\n", HeadState::Complete, 7},
        {"GET / HTTP/1.0\r\nHost: x\r\n", HeadState::Incomplete, 0},
        {"GET / HTTP/1.0\r\nX: " + QByteArray(8200, 'a'), HeadState::TooLarge, 0},
        {QByteArray(8192, 'a'), HeadState::TooLarge, 0},
    };
    for (const Row& row : rows) {
        qsizetype consumed = 0;
        EXPECT_EQ(FindHeadEnd(row.bytes, consumed), row.state) << row.bytes.left(40).constData();
        // The count has a meaning only for a complete head; the 0 in the other rows is not
        // compared.
        if (row.state == HeadState::Complete) {
            EXPECT_EQ(consumed, row.consumed);
        }
    }
}

TEST(HttpParseTest, RequestLineQueryAndAgents)
{
    // The path comes out as if decoded twice: %2520 becomes %20 and then a blank, and %25%25
    // becomes %% and then a single %. The query is split before it is decoded, and only once, so
    // the %26 in x stays part of the value instead of starting a new parameter.
    const RequestHead head = ParseRequestHead(
        "GET /a%2520b/c%25%25d?x=1%262&flag&=v&n%3D=q HTTP/1.1\r\n"
        "Host: h\r\nUser-Agent: Mozilla (iPhone; Mobile) MSIE\r\nuser-agent: Mozilla (iPad)\r\n\r\n");
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.url, "/a b/c%d");
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.query.at("x"), "1&2");
    EXPECT_EQ(head.query.at("flag"), "");
    // An equals sign at the very start does not separate a name from a value; it belongs to the
    // name.
    EXPECT_EQ(head.query.at("=v"), "");
    EXPECT_EQ(head.query.at("n="), "q");
    // Header names are stored in lower case and the later of two equal names wins. The iPad value
    // counts as iphone, while the words MSIE and Mobile, found only in the earlier value, set
    // nothing.
    EXPECT_EQ(head.headers.at("user-agent"), "Mozilla (iPad)");
    EXPECT_TRUE(head.iphone);
    EXPECT_FALSE(head.msie);
    EXPECT_FALSE(head.mobile);
    EXPECT_FALSE(head.badPath);

    // The path is judged after decoding: an escaped NUL or line feed marks it as bad.
    EXPECT_TRUE(ParseRequestHead("GET /a%00b HTTP/1.0\r\n\r\n").badPath);
    EXPECT_TRUE(ParseRequestHead("GET /a%0Ab HTTP/1.0\r\n\r\n").badPath);
    const RequestHead bare = ParseRequestHead("GET /x\r\n");
    EXPECT_EQ(bare.url, "/x");
    EXPECT_TRUE(bare.version.isEmpty());
}

TEST(HttpParseTest, HeaderValuesAreTakenAsSent)
{
    // Only the blanks and tabs around a value are removed. Decoding %0d%0a in Host would put a
    // line break into the value, and a lone CR, as in Odd, does not end a header line.
    const RequestHead head = ParseRequestHead("GET / HTTP/1.1\r\n"
                                              "Host: a%0d%0aX-Injected:%201\r\n"
                                              "Authorization: \t Basic YTpi%3D \t\r\n"
                                              "Cookie: n=%41%42\r\n"
                                              "Range:bytes=0-9\r\n"
                                              "Odd: a\rb\r\n\r\n");
    EXPECT_EQ(head.headers.at("host"), "a%0d%0aX-Injected:%201");
    EXPECT_EQ(head.headers.at("authorization"), "Basic YTpi%3D");
    EXPECT_EQ(head.headers.at("cookie"), "n=%41%42");
    EXPECT_EQ(head.headers.at("range"), "bytes=0-9");
    EXPECT_EQ(head.headers.at("odd"), "a\rb");
    EXPECT_FALSE(head.headers.count("x-injected"));
}

TEST(HttpParseTest, HeadRefusals)
{
    // A well-formed version other than 1.0 and 1.1 gives 505, a malformed one such as 1.10 or
    // lower-case http gives 400. Host is required for 1.1 but not for 1.0. Control characters are
    // refused in Host and Authorization, including the two-byte UTF-8 form C2 85, while the letter
    // C3 BC passes. The row with a NUL is joined from pieces because a plain literal would end
    // there.
    const struct {
        QByteArray head;
        int status;
    } rows[] = {
        {"GET / HTTP/1.1\r\nHost: h:8080\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 0}, // an empty Host is a Host
        {"GET / HTTP/1.0\r\n\r\n", 0},
        {"GET /\r\n", 0}, // the one-line form
        {"BREW / HTTP/1.1\r\nHost: h\r\n\r\n", 0}, // a well-formed method passes here; the routes answer it 501
        {"GET / HTTP/1.1\r\n\r\n", 400}, // HTTP/1.1 without Host
        {"GET / HTTP/1.1\r\nX-Host: h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding : chunked\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A\t: 1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n b\r\n\r\n", 400}, // folded
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\tb\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\n Host: h\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a : b\r\n\r\n", 0}, // a blank after the colon is the value's
        {"HEAD / HTTP/1.9\r\nHost: h\r\n\r\n", 505},
        {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", 505},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/0.9\r\n\r\n", 505},
        {"GET / HTTP/3.0\r\n\r\n", 505},
        {"GET / http/1.1\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1\r\nHost: h\r\n\r\n", 400},
        {"GET / FOO\r\nHost: h\r\n\r\n", 400},
        {"GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", 400},
        {"G%45T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"G\xc3\x89T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {" / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"garbage\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\rX: 1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\x7f\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\xc2\x85\r\n\r\n", 400},
        {QByteArray("GET / HTTP/1.1\r\nHost: a") + '\0' + "b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic \x01YTpi\r\n\r\n", 400},
        // Escapes and markup are not control characters: taken as sent.
        {"GET / HTTP/1.1\r\nHost: a%0d%0a\"><b>\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: t\xc3\xbcr\r\n\r\n", 0},
        // Headers the server never writes back may hold anything.
        {"GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: a\x01b\r\n\r\n", 0},
    };
    // toStdString keeps the text after a NUL in the failure message, where constData would stop at
    // it.
    for (const auto& row : rows)
        EXPECT_EQ(HeadRefusal(ParseRequestHead(row.head)), row.status) << row.head.toStdString();
}

TEST(HttpParseTest, PercentDecodeTable)
{
    struct Row {
        const char* text;
        // Whether "%%" stands for one literal percent sign.
        bool pairs;
        QByteArray decoded;
    };
    // Incomplete or non-hex escapes stay as they are. Without pairs, the first % of "%%41" stays
    // and %41 becomes A, giving "%A"; with pairs, "%%" becomes % and the 41 after it is plain
    // text. The row with %00 gives its length, since the bytes would otherwise end at the NUL.
    const Row rows[] = {
        {"plain/path", false, "plain/path"},
        {"", false, ""},
        {"%41bc", false, "Abc"},
        {"ab%7e", false, "ab~"},
        {"a%2", false, "a%2"},
        {"a%zz%4", false, "a%zz%4"},
        {"100%", false, "100%"},
        {"%%41", false, "%A"},
        {"%%41", true, "%41"},
        {"a%00b", false, QByteArray("a\0b", 3)},
        {"%E2%82%AC %25", false, "\xE2\x82\xAC %"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PercentDecode(row.text, row.pairs), row.decoded) << row.text << " pairs " << row.pairs;
}

TEST(HttpParseTest, ExternalIpAnswers)
{
    struct Row {
        QByteArray answer;
        std::optional<QString> expected;
    };
    const Row rows[] = {
        {"203.0.113.7", QStringLiteral("203.0.113.7")},
        {"Current IP Address: 198.51.100.23\n", QStringLiteral("198.51.100.23")},
        {"<html><body>ip 10..2.3...4</body></html>", QStringLiteral("10.2.3.4")},
        {"1.2", QStringLiteral("1.2.0.0")},
        {"0.1.2.3", std::nullopt},
        {"no digits here", std::nullopt},
        {"", std::nullopt},
        {"999.1.1.1", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ParseExternalIp(row.answer), row.expected) << row.answer.constData();
}

} // namespace
