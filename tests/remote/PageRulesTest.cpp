// The pure rules of the file and page routes, by tables.
#include "remote/PageRules.h"

#include "res/strings/StringTable.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

#include <ctime>

namespace {

using namespace zk::web;

// The lookup below has a known token with text, a known token with empty text and no others, so
// the rows can show that an empty value and a missing one both leave nothing behind.
TEST(PageRules, TemplateExpansion)
{
    // The lookup is handed the whole token with both of its marks, so it compares with "%%A%%" and
    // not with "A".
    const TokenLookup lookup = [](QByteArrayView token) -> std::optional<QByteArray> {
        if (token == "%%A%%")
            return QByteArray("alpha");
        if (token == "%%E%%")
            return QByteArray();
        return std::nullopt;
    };
    // Expansion runs from left to right, and a closing mark is used up before the next token may
    // open. "a%%A%%b%%c" gives "a", "alpha" and "b", then the second opening mark finds no partner
    // and "%%c" is dropped. The byte rows pass their lengths, 12 and 8, because a QByteArray made
    // from a plain pointer would stop at the zero byte.
    const struct {
        QByteArray in;
        QByteArray out;
    } rows[] = {
        {"", ""},
        {"plain", "plain"},
        {"x%%A%%y", "xalphay"},
        {"%%A%%%%A%%", "alphaalpha"},
        {"x%%E%%y", "xy"},
        {"x%%UNKNOWN%%y", "xy"}, // unknown tokens go
        {"x%%%%y", "xy"}, // an empty token too
        {"keep%%lone", "keep"}, // a lone mark: the rest goes
        {"a%%A%%b%%c", "aalphab"},
        {"100% sure %A%", "100% sure %A%"},
        {QByteArray("caf\xe9 %%A%% \xff", 12),
            QByteArray("caf\xe9 alpha \xff", 12)}, // bytes pass unchanged
        {QByteArray("a\0b%%A%%", 8), QByteArray("a\0balpha", 8)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in.toStdString());
        EXPECT_EQ(ExpandTemplate(row.in, lookup), row.out);
    }
    // A default-made lookup must be accepted as well: the token is then removed as an unknown one
    // would be.
    EXPECT_EQ(ExpandTemplate("a%%A%%b", TokenLookup()), "ab");
}

TEST(PageRules, DefaultPagesByClientClass)
{
    // List equality includes the order, so this also fixes which index name comes first.
    const QStringList index {"default.html", "default.htm", "index.html", "index.htm"};
    EXPECT_EQ(IndexPageNames(), index);
    // The flags have a rank: iphone wins over mobile, and mobile wins over msie, as the third row
    // shows. Only a client with msie alone gets the whole index list; one with no flag gets the
    // push page.
    const struct {
        bool iphone, mobile, msie;
        QStringList names;
    } rows[] = {
        {true, true, false, {"iphone.htm"}},
        {false, true, false, {"cell.htm"}},
        {false, true, true, {"cell.htm"}},
        {false, false, true, index},
        {false, false, false, {"jpegpush.htm"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(DefaultPageNames(row.iphone, row.mobile, row.msie), row.names);
}

TEST(PageRules, ListingColumnsAndRows)
{
    // Each text fills eight columns once the browser shows "&lt;" or "&gt;" as one character.
    // Sizes are whole kilobytes rounded down: 5 * 1024 * 1024 + 10 bytes give 5120K. The last size
    // shown as a number is one byte below 4 GB, 4194303K, which just fits the column. A folder's
    // size is ignored.
    const struct {
        bool folder;
        int64_t size;
        const char* text;
    } sizes[] = {
        {false, 0, "    &lt; 1K"},
        {false, 1023, "    &lt; 1K"},
        {false, 1024, "      1K"},
        {false, 5 * 1024 * 1024 + 10, "   5120K"},
        {false, (int64_t(1) << 32) - 1, "4194303K"},
        {false, int64_t(1) << 32, "   &gt; 4GB"},
        {false, int64_t(5) << 30, "   &gt; 4GB"},
        {true, 4096, "  Folder"},
    };
    for (const auto& row : sizes)
        EXPECT_EQ(ListingSizeText(row.folder, row.size), QString::fromLatin1(row.text)) << row.size;

    // tm counts years from 1900 and months from 0, so month 2 is March. With tm_isdst at -1,
    // mktime works out daylight saving itself; the time is built from local fields, so the
    // expected text does not depend on the zone of the test machine.
    std::tm local {};
    local.tm_year = 2021 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_isdst = -1;
    EXPECT_EQ(ListingTimeText(std::mktime(&local)), QStringLiteral("03/04/21 05:06"));

    // The folder and name are joined with one slash, and "#" must be escaped or a browser would
    // take the rest of the name for a fragment.
    EXPECT_EQ(ListingLink(QStringLiteral("/clips"), QStringLiteral("a b#c.zkd")),
        QStringLiteral("/clips/a%20b%23c.zkd"));
    // A percent sign is escaped twice in links, "%" to "%25" to "%2525", while a space is escaped
    // once. The root folder adds no second slash.
    EXPECT_EQ(ListingLink(QStringLiteral("/"), QStringLiteral("100%.txt")),
        QStringLiteral("/100%2525.txt"));
    // Other characters are escaped byte by byte from their UTF-8 form, so one letter becomes two
    // escapes here.
    EXPECT_EQ(
        ListingLink(QStringLiteral("/x/"), QStringLiteral("\u00e9")), QStringLiteral("/x/%C3%A9"));
    // The time is padded on the right to 14 characters, the length of "03/04/21 05:06", and two
    // spaces follow before the size text. The one-letter time in the next check makes that padding
    // visible.
    EXPECT_EQ(ListingRow(QStringLiteral("03/04/21 05:06"), QStringLiteral("    &lt; 1K"),
                  QStringLiteral("/a.txt"), QStringLiteral("a.txt")),
        QStringLiteral(" 03/04/21 05:06      &lt; 1K <a href=\"/a.txt\">a.txt</a>\n"));
    // Names and links are escaped for HTML.
    EXPECT_EQ(ListingRow(QStringLiteral("t"), QStringLiteral("s"), QStringLiteral("/x\"<"),
                  QStringLiteral("<b>&")),
        QStringLiteral(" t               s <a href=\"/x&quot;&lt;\">&lt;b&gt;&amp;</a>\n"));
}

TEST(PageRules, ParentFolderLinkGoesUpOneFolder)
{
    // Trailing slashes are ignored before the last folder is cut off, so "/a/b/c//" gives "/a/b/".
    // The result ends in a slash, and the root and an empty folder both give "/". Percent signs
    // are escaped twice here too, as in ListingLink.
    const struct {
        const char* folder;
        const char* parent;
    } rows[] = {
        {"/sub", "/"},
        {"/sub/", "/"},
        {"/clips/", "/"},
        {"/clips/cam1", "/clips/"},
        {"/clips/cam1/", "/clips/"},
        {"/a/b/c//", "/a/b/"},
        {"/a b/100%/x", "/a%20b/100%2525/"},
        {"/", "/"},
        {"", "/"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ListingParentLink(QString::fromUtf8(row.folder)), QString::fromLatin1(row.parent))
            << row.folder;
}

TEST(PageRules, HostForUrls)
{
    // Colons and brackets stay, so IPv6 hosts keep their form. Unlike in the listing links, a
    // percent sign is escaped once: "%0d" becomes "%250d", which decodes back to the text "%0d"
    // and not to a line break.
    const struct {
        const char* host;
        const char* url;
    } rows[] = {
        {"camera-1.example_x~", "camera-1.example_x~"},
        {"127.0.0.1", "127.0.0.1"},
        {"[::1]", "[::1]"},
        {"a%0d%0a", "a%250d%250a"},
        {"a b/c?d#e", "a%20b%2Fc%3Fd%23e"},
        {"\"><script>", "%22%3E%3Cscript%3E"},
        {"'&=", "%27%26%3D"},
        {"t\u00fcr", "t%C3%BCr"},
        {"", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(UrlHostText(QString::fromUtf8(row.host)), QString::fromLatin1(row.url))
            << row.host;
}

TEST(PageRules, TableTextFormatting)
{
    // Arguments are texts even for "%7dK", where "12" is padded on the left to seven characters. A
    // minus sign pads on the right, and an empty argument still fills its width, so "%-1s" gives
    // one space.
    const struct {
        const char* format;
        QStringList args;
        const char* out;
    } rows[] = {
        {"%s|%s", {"a", "b"}, "a|b"},
        {"%-5s|", {"ab"}, "ab   |"},
        {"%5s|", {"ab"}, "   ab|"},
        {"%7dK", {"12"}, "     12K"},
        {"100%%", {}, "100%"},
        {"%s %s %s", {"a"}, "a  "}, // missing arguments are empty
        {"%n%x%", {"a"}, "%n%x%"}, // other conversions stay text
        {"%-1s", {""}, " "},
    };
    for (const auto& row : rows)
        EXPECT_EQ(FormatTableText(QString::fromLatin1(row.format), row.args),
            QString::fromLatin1(row.out))
            << row.format;
}

TEST(PageRules, UrlOfAServedFile)
{
    // The root is cut from the front of the path and the prefix put in its place:
    // "/data/New/cam1/iphone.htm" leaves "/cam1/iphone.htm", which becomes
    // "/clips/cam1/iphone.htm". The port text brings its own colon, so an empty one adds nothing.
    const struct {
        const char* path;
        const char* root;
        const char* prefix;
        const char* host;
        const char* port;
        const char* url;
    } rows[] = {
        {"/data/www/jpegpush.htm", "/data/www", "", "h", "", "http://h/jpegpush.htm"},
        {"/data/www/sub/cell.htm", "/data/www", "", "h", ":8080", "http://h:8080/sub/cell.htm"},
        {"/data/New/cam1/iphone.htm", "/data/New", "/clips", "h", "",
            "http://h/clips/cam1/iphone.htm"},
        {"/data/Storage/index.htm", "/data/Storage", "/stored", "h", ":81",
            "http://h:81/stored/index.htm"},
        {"/data/www/a b.htm", "/data/www", "", "h", "", "http://h/a%20b.htm"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PathToUrl(QString::fromLatin1(row.path), QString::fromLatin1(row.root),
                      QString::fromLatin1(row.prefix), QString::fromLatin1(row.host),
                      QString::fromLatin1(row.port)),
            QString::fromLatin1(row.url));
}

TEST(PageRules, CameraListFlagsAndOptions)
{
    // Bit 1 stands for admin and bit 2 for ptz. With adminOnly set, bit 2 is withheld from users
    // who are not admins; for admins adminOnly changes nothing.
    const struct {
        bool admin, ptz, adminOnly;
        int flags;
    } rows[] = {
        {false, false, false, 0},
        {false, false, true, 0},
        {false, true, false, 2},
        {false, true, true, 0},
        {true, false, false, 1},
        {true, false, true, 1},
        {true, true, false, 3},
        {true, true, true, 3},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CamListFlags(row.admin, row.ptz, row.adminOnly), row.flags);
    EXPECT_EQ(CamListOption(true, QStringLiteral("v"), QStringLiteral("Front door"), true),
        QStringLiteral("<option selected value=\"v\">Front&nbsp;door</option>\n"));
    // Two spaces stay before "value" when the option is not selected, because the word between
    // them is simply left out.
    EXPECT_EQ(CamListOption(false, QStringLiteral("a\"b"), QStringLiteral("x <y>"), false),
        QStringLiteral("<option  value=\"a&quot;b\">x &lt;y&gt;</option>\n"));
    // As the line was made before: escaped by Qt, then spaces replaced.
    const QString texts[] = {QString(), QStringLiteral("  &amp; <\"x\"> 'q' %1 é😀 "),
        QStringLiteral("&&"), QStringLiteral("plain")};
    // Each sample serves both as value and as text. The one holding "%1" shows that
    // placeholder-like input must come through as plain text.
    for (const QString& value : texts) {
        for (const QString& text : texts) {
            for (const bool nbsp : {false, true}) {
                // Escaping has to come before the replacement, or the "&" of "&nbsp;" would itself
                // be escaped to "&amp;nbsp;".
                QString shown = text.toHtmlEscaped();
                if (nbsp)
                    shown.replace(u' ', QStringLiteral("&nbsp;"));
                // Passing all three texts to a single arg call fills the places in one pass, so a
                // "%1" inside a value is not filled again. Only the shown text gets hard spaces;
                // the value keeps its plain ones.
                EXPECT_EQ(CamListOption(nbsp, value, text, nbsp),
                    QStringLiteral("<option %1 value=\"%2\">%3</option>\n")
                        .arg(nbsp ? QStringLiteral("selected") : QString(),
                            value.toHtmlEscaped(), shown));
            }
        }
    }
}

// The PTZ help page tells web users the "/cam/" address and its numbers:
// each documented move and preset is the command the route gives that
// number (its name in the string table), and no page is said to move it.
TEST(PageRules, PtzHelpDescribesTheCamAddress)
{
    // The page is read from the source tree, and the test stops here if it can't be opened, since
    // the later checks all need its text.
    QFile page(zk::test::SourcePath(QStringLiteral("res/help/ptz.htm")));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString help = QString::fromUtf8(page.readAll());
    EXPECT_TRUE(help.contains(QStringLiteral("/cam/&lt;short name&gt;/pos=&lt;n&gt;")));
    EXPECT_FALSE(help.contains(QStringLiteral("from the program and its web pages")));
    // The name is the part of the string after its first line break, in lower case. Without a
    // break indexOf gives -1, so mid starts at 0 and the whole string is compared. A number with
    // no command looks up string 0 instead of reading an empty optional.
    const auto shortName = [](int pos) {
        const QString text = zk::LoadString(unsigned(PtzCommandId(pos).value_or(0)));
        return text.mid(text.indexOf(u'\n') + 1).toLower();
    };
    // The first capture is the number and the second the full move name; the inner groups don't
    // capture, so the numbering stays at two.
    const QRegularExpression move(
        QStringLiteral("<code>(\\d+)</code> ((?:pan|tilt|zoom) (?:left|right|up|down|in|out))"));
    int moves = 0;
    for (const QRegularExpressionMatch& m : move.globalMatch(help)) {
        SCOPED_TRACE(m.captured(0).toStdString());
        EXPECT_EQ(shortName(m.captured(1).toInt()), m.captured(2));
        ++moves;
    }
    // The loop would pass without a single match if the page's wording changed, so the count is
    // checked too.
    EXPECT_EQ(moves, 6);
    // The captures are the first and last address numbers, then the first and last preset numbers.
    const QRegularExpressionMatch presets = QRegularExpression(
        QStringLiteral(
            "<code>(\\d+)</code> to <code>(\\d+)</code>: go to preset (\\d+) to (\\d+),"))
                                                .match(help);
    ASSERT_TRUE(presets.hasMatch());
    const int first = presets.captured(1).toInt();
    const int last = presets.captured(2).toInt();
    EXPECT_EQ(shortName(first), QStringLiteral("ptz preset ") + presets.captured(3));
    // Only the first preset's name is compared. The rest of the range is held by equal widths: as
    // many address numbers as presets, and as many command ids.
    EXPECT_EQ(last - first, presets.captured(4).toInt() - presets.captured(3).toInt());
    EXPECT_EQ(*PtzCommandId(last) - *PtzCommandId(first), last - first);
    // The number after the documented range must have no command, so the page can't stop short of
    // the last preset.
    EXPECT_FALSE(PtzCommandId(presets.captured(2).toInt() + 1));
}

TEST(PageRules, CameraCommandParse)
{
    // The camera name ends at the next slash and the rest is kept as it came, even a leading "?".
    // hasPos says that "pos=" is there, not that a number follows: "pos=x" gives true with 0. A
    // number too large for an int is held at 2147483647.
    const struct {
        const char* path;
        const char* camera;
        const char* rest;
        bool hasPos;
        int pos;
        bool updown;
    } rows[] = {
        {"/cam/cam1/pos=9", "cam1", "pos=9", true, 9, false},
        {"/cam/cam1/pos=3&updown=1", "cam1", "pos=3&updown=1", true, 3, true},
        {"/cam/cam1/pos=3&updown=0", "cam1", "pos=3&updown=0", true, 3, false},
        {"/cam/cam1/?pos=100", "cam1", "?pos=100", true, 100, false},
        {"/cam/cam1/hello there", "cam1", "hello there", false, 0, false},
        {"/cam/cam1", "cam1", "", false, 0, false},
        {"/cam/", "", "", false, 0, false},
        {"/cam/c/pos=-1", "c", "pos=-1", true, -1, false},
        {"/cam/c/pos=99999999999", "c", "pos=99999999999", true, 2147483647, false},
        {"/cam/c/pos=x", "c", "pos=x", true, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const CamRequest request = ParseCamPath(QString::fromLatin1(row.path));
        EXPECT_EQ(request.camera, QString::fromLatin1(row.camera));
        EXPECT_EQ(request.rest, QString::fromLatin1(row.rest));
        EXPECT_EQ(request.hasPos, row.hasPos);
        EXPECT_EQ(request.pos, row.pos);
        EXPECT_EQ(request.updown, row.updown);
    }
    // The ids run in two blocks: 0 to 7 start at 58686, and 8 to 23 start at 58725, so 23 gives
    // 58725 + 15 = 58740. Numbers outside 0 to 23, negative ones included, give no id.
    const struct {
        int pos;
        std::optional<int> id;
    } ids[] = {{0, 58686}, {3, 58689}, {7, 58693}, {8, 58725}, {9, 58726}, {23, 58740},
        {24, std::nullopt}, {-1, std::nullopt}, {100, std::nullopt}};
    for (const auto& row : ids)
        EXPECT_EQ(PtzCommandId(row.pos), row.id) << row.pos;
    EXPECT_EQ(
        PtzCommandText(QStringLiteral("cam1"), 58726, false), QStringLiteral("ptz:cam1:58726:"));
    // With the last argument true, the final field is the literal text "(null)"; with false it is
    // empty, but its colon stays.
    EXPECT_EQ(PtzCommandText(QStringLiteral("cam1"), 58689, true),
        QStringLiteral("ptz:cam1:58689:(null)"));
}

} // namespace
