/*
 * Builds and takes apart the text of page answers: expanded templates, folder listing rows, links,
 * camera options and "/cam/" commands. A listing row is put together from separately made time,
 * size and link texts, which FormatTableText pads into a pattern from the string table. Links are
 * percent-encoded first and HTML-escaped only when they go into markup. The functions keep nothing
 * between calls, so they can be called in any order.
 */
#include "remote/PageRules.h"

#include "remote/ClipRules.h"
#include "remote/RequestRouting.h"
#include "res/strings/StringTable.h"

#include <QStringView>

#include <algorithm>
#include <cstring>

namespace zk::web {

namespace {

// "default.html\ndefault.htm\nindex.html\nindex.htm"
constexpr unsigned kIdsIndexPages = 115;
// "%m/%d/%y %H:%M"
constexpr unsigned kIdsListingTime = 57349;
// " %-15s %s <a href="%s">%s%-1s</a>\n"
constexpr unsigned kIdsListingRow = 57651;
// "  Folder"
constexpr unsigned kIdsListingFolder = 58554;

} // namespace

// Example: in "a%%X%%b" the marks are found at 1 and 4, the lookup gets "%%X%%", and copying
// resumes at 6. Replacements are appended without being scanned again, so a mark inside one stays
// as text.
QByteArray ExpandTemplate(QByteArrayView text, const TokenLookup& lookup)
{
    QByteArray out;
    out.reserve(text.size());
    qsizetype pos = 0;
    for (;;) {
        const qsizetype open = text.indexOf("%%", pos);
        if (open < 0) {
            out.append(text.sliced(pos));
            break;
        }
        out.append(text.sliced(pos, open - pos));
        // The search starts past the opening mark, which would otherwise be found as its own
        // close. "%%%%" is thus a token with nothing between its marks.
        const qsizetype close = text.indexOf("%%", open + 2);
        if (close < 0)
            break; // a lone mark: the rest goes
        // Calling an empty std::function would throw; without a lookup every token is simply
        // dropped.
        if (lookup) {
            if (const std::optional<QByteArray> replacement
                = lookup(text.sliced(open, close + 2 - open)))
                out.append(*replacement);
        }
        pos = close + 2;
    }
    return out;
}

QStringList IndexPageNames()
{
    // Empty parts are skipped so that a trailing line break in the table text does not yield an
    // empty file name.
    return zk::LoadString(kIdsIndexPages).split(u'\n', Qt::SkipEmptyParts);
}

QStringList DefaultPageNames(bool iphone, bool mobile, bool msie)
{
    if (iphone)
        return {QStringLiteral("iphone.htm")};
    if (mobile)
        return {QStringLiteral("cell.htm")};
    if (msie)
        return IndexPageNames();
    return {QStringLiteral("jpegpush.htm")};
}

QString HtmlEscapeText(const QString& text)
{
    return text.toHtmlEscaped();
}

QString ListingSizeText(bool folder, int64_t size)
{
    if (folder)
        return zk::LoadString(kIdsListingFolder);
    // Each numeric form shows as eight characters, entities counted as one. The largest size below
    // this limit is 4194303K, which just fills the seven-digit field. The results are already
    // markup and ListingRow inserts them unescaped.
    if (size >= (int64_t(1) << 32))
        return QStringLiteral("   &gt; 4GB");
    if (size > 1023)
        return FormatTableText(QStringLiteral("%7dK"), {QString::number(size / 1024)});
    return QStringLiteral("    &lt; 1K");
}

QString ListingTimeText(std::time_t modified)
{
    // localtime_r fills this local struct instead of a buffer shared between threads.
    std::tm local {};
    if (!localtime_r(&modified, &local))
        return {};
    // Only numeric fields: the same in every locale.
    const QByteArray format = zk::LoadString(kIdsListingTime).toUtf8();
    char text[64];
    // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so the
    // length comes from `n` and the text is then empty.
    const size_t n = std::strftime(text, sizeof text, format.constData(), &local);
    return QString::fromUtf8(text, qsizetype(n));
}

QString ListingLink(const QString& folderUrl, const QString& name)
{
    QString link = folderUrl;
    // Only the entry's name is encoded; the folder URL is copied as given.
    if (!link.endsWith(u'/'))
        link += u'/';
    return link + QString::fromLatin1(ClipUrlPath(name));
}

QString ListingParentLink(const QString& folderUrl)
{
    // Before encoding, "/clips/a/" becomes "/clips/a" and is cut after its last slash to
    // "/clips/". "/" is chopped to nothing, finds no slash and stays "/".
    QStringView path(folderUrl);
    while (path.endsWith(u'/'))
        path.chop(1);
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return QStringLiteral("/");
    return QString::fromLatin1(ClipUrlPath(path.first(slash + 1)));
}

QString ListingRow(
    const QString& timeText, const QString& sizeText, const QString& link, const QString& name)
{
    // The empty fourth argument fills the "%s" in front of the name. Without it the name would
    // land there and the last conversion would be empty.
    return FormatTableText(zk::LoadString(kIdsListingRow),
        {timeText, sizeText, HtmlEscapeText(link), QString(), HtmlEscapeText(name)});
}

QString PathToUrl(const QString& filePath, const QString& rootFolder, const QString& urlPrefix,
    const QString& host, const QString& portSuffix)
{
    // Cuts by length without comparing, so the file path must begin with the root folder. Root
    // "/srv/www" and file "/srv/www/a/b.jpg" leave "/a/b.jpg".
    QString rest = filePath.mid(rootFolder.size());
    rest.replace(u'\\', u'/');
    if (!rest.startsWith(u'/'))
        rest.prepend(u'/');
    return QStringLiteral("http://") + host + portSuffix + urlPrefix
        + QString::fromLatin1(ClipUrlPath(rest));
}

QString UrlHostText(const QString& host)
{
    constexpr char kHex[] = "0123456789ABCDEF";
    // The test for 0 is needed because strchr also matches the terminating null of its string.
    const auto plain = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || (c != 0 && std::strchr("-._~:[]", c) != nullptr);
    };
    const QByteArray bytes = host.toUtf8();
    if (std::all_of(bytes.begin(), bytes.end(), plain))
        return host;
    QByteArray out;
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        if (plain(c)) {
            out += c;
        } else {
            out += '%';
            // The cast keeps bytes from 0x80 up from becoming negative indexes where char is
            // signed: byte 0xC3 gives "%C3".
            out += kHex[uint8_t(c) >> 4];
            out += kHex[uint8_t(c) & 15];
        }
    }
    return QString::fromLatin1(out);
}

int CamListFlags(bool admin, bool ptzEnabled, bool ptzAdminOnly)
{
    return (admin ? 1 : 0) + (ptzEnabled && (admin || !ptzAdminOnly) ? 2 : 0);
}

QString CamListOption(bool selected, const QString& value, const QString& text, bool spacesAsNbsp)
{
    QString line;
    AppendCamListOption(line, selected, value, text, spacesAsNbsp);
    return line;
}

namespace {

// Appends `text` HTML-escaped as QString::toHtmlEscaped escapes it, spaces as
// "&nbsp;" when asked.
void AppendEscapedText(QString& out, QStringView text, bool spacesAsNbsp)
{
    // `plain` is the start of the run not yet copied. For "a<b" the loop appends "a" and "&lt;"
    // and sets it to 2, and the final append adds "b".
    qsizetype plain = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QLatin1StringView entity;
        switch (text[i].unicode()) {
        case u'<':
            entity = QLatin1StringView("&lt;");
            break;
        case u'>':
            entity = QLatin1StringView("&gt;");
            break;
        case u'&':
            entity = QLatin1StringView("&amp;");
            break;
        case u'"':
            entity = QLatin1StringView("&quot;");
            break;
        case u' ':
            if (spacesAsNbsp)
                entity = QLatin1StringView("&nbsp;");
            break;
        default:
            break;
        }
        if (entity.isNull())
            continue;
        out += text.mid(plain, i - plain);
        out += entity;
        plain = i + 1;
    }
    out += text.mid(plain);
}

} // namespace

void AppendCamListOption(
    QString& out, bool selected, QStringView value, QStringView text, bool spacesAsNbsp)
{
    // The views must not point into `out`, whose buffer may move as it grows. The value keeps
    // plain spaces because "&nbsp;" would hand the page a different character.
    out += selected ? QLatin1StringView("<option selected value=\"")
                    : QLatin1StringView("<option  value=\"");
    AppendEscapedText(out, value, false);
    out += QLatin1StringView("\">");
    AppendEscapedText(out, text, spacesAsNbsp);
    out += QLatin1StringView("</option>\n");
}

QString FormatTableText(const QString& format, const QStringList& args)
{
    QString out;
    out.reserve(format.size() + 64);
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c != u'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        qsizetype j = i + 1;
        if (format[j] == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        bool left = false;
        if (format[j] == u'-') {
            left = true;
            ++j;
        }
        int width = 0;
        // The bound keeps the width from overflowing: it stops at four significant digits.
        // "%12345s" stops before the 5, fails the conversion test, and is kept as text.
        while (j < format.size() && format[j].isDigit() && width < 1000)
            width = width * 10 + format[j++].digitValue();
        if (j >= format.size() || (format[j] != u's' && format[j] != u'd')) {
            // No argument is consumed here, so the following conversions still get theirs.
            out += format.mid(i, j - i); // not a conversion: kept as text
            i = j - 1;
            continue;
        }
        const QString arg = next < args.size() ? args[next] : QString();
        ++next;
        // Padding never shortens: an argument longer than the width is inserted whole.
        out += left ? arg.leftJustified(width) : arg.rightJustified(width);
        i = j;
    }
    return out;
}

CamRequest ParseCamPath(const QString& path)
{
    CamRequest request;
    // The path must begin with "/cam/", which is cut off unchecked. "/cam/c1/?pos=3" gives camera
    // "c1", rest "?pos=3" and position 3; without a second slash the whole remainder is the
    // camera.
    const QString after = path.mid(5); // "/cam/"
    const qsizetype slash = after.indexOf(u'/');
    request.camera = slash < 0 ? after : after.left(slash);
    request.rest = slash < 0 ? QString() : after.mid(slash + 1);
    const qsizetype pos = path.indexOf(QStringLiteral("pos="));
    if (pos >= 0) {
        request.hasPos = true;
        request.pos = ParseLong(QStringView(path).mid(pos + 4));
    }
    const qsizetype updown = path.indexOf(QStringLiteral("updown="));
    // "updown=0" counts the same as no "updown=" at all.
    request.updown = updown >= 0 && ParseLong(QStringView(path).mid(updown + 7)) != 0;
    return request;
}

std::optional<int> PtzCommandId(int32_t pos)
{
    if (pos < 0 || pos > 23)
        return std::nullopt;
    // The ids form two separate runs: 0 to 7 give 58686 to 58693, and 8 to 23 give 58725 to 58740.
    return pos < 8 ? 58686 + pos : 58717 + pos;
}

QString PtzCommandText(const QString& camera, int id, bool updown)
{
    // The last colon stays even when the argument is empty: camera "Gate" at position 8 gives
    // "ptz:Gate:58725:".
    return QStringLiteral("ptz:%1:%2:%3")
        .arg(camera)
        .arg(id)
        .arg(updown ? QStringLiteral("(null)") : QString());
}

} // namespace zk::web
