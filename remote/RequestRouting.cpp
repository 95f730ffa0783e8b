/*
 * Turns the text of a web request into values the router can act on: host and port, numbers,
 * flags, a route, credentials and access decisions. The functions keep no state between calls and
 * work on their arguments alone. ParseLong serves both the port and the scaler values, and
 * ParseBasicCredentials passes the decoded name through IsAcceptableUserName before it returns
 * anything.
 */
#include "remote/RequestRouting.h"

#include "app/Base64.h"

#include <limits>

namespace zk::web {

void ApplyRequestHost(QString& url, const QString& hostHeader, QString& host, QString& portSuffix)
{
    const qsizetype scheme = url.indexOf(QStringLiteral("://"));
    if (scheme >= 0) {
        url.remove(0, scheme + 3);
        qsizetype slash = url.indexOf(u'/');
        if (slash < 0)
            slash = url.size();
        host = url.left(slash);
        url.remove(0, slash);
    } else if (!hostHeader.isEmpty()) {
        host = hostHeader;
    } else {
        // No host named by the client: the server address and the listening
        // port's suffix stay as they are.
        return;
    }
    if (host.isEmpty())
        return;
    portSuffix.clear();
    const qsizetype colon = host.indexOf(u':');
    if (colon < 0)
        return;
    const int32_t port = ParseLong(QStringView(host).mid(colon + 1));
    // 80 is the default port of HTTP, so it needs no suffix.
    if (port != 80)
        portSuffix = QStringLiteral(":%1").arg(port);
    host.truncate(colon);
}

// Stops at the first character that is not a digit: "12px" gives 12, and text without digits gives
// 0.
int32_t ParseLong(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    // The negative limit is one larger, so "-2147483648" is exact while "2147483648" becomes
    // 2147483647. Testing after each digit keeps `value` far inside 64 bits.
    const int64_t limit = negative ? -int64_t(std::numeric_limits<int32_t>::min())
                                   : int64_t(std::numeric_limits<int32_t>::max());
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i].unicode() - u'0');
        if (value > limit) {
            value = limit;
            break;
        }
    }
    return int32_t(negative ? -value : value);
}

bool QueryFlagSet(const std::map<QString, QString>& query, const QString& name)
{
    const auto it = query.find(name);
    if (it == query.end())
        return false;
    // Text that does not parse as an int counts as set, the empty value included: "0" and " 00 "
    // are off, while "", "no" and "5" are on.
    bool number = false;
    const int value = it->second.trimmed().toInt(&number);
    return !(number && value == 0);
}

// Values are passed on as parsed, without range checks, so negative ones reach the caller.
ScaleQuery ParseScaleQuery(const std::map<QString, QString>& query)
{
    const auto value = [&](const char* name) {
        const auto it = query.find(QString::fromLatin1(name));
        return it == query.end() ? 0 : ParseLong(it->second);
    };
    return ScaleQuery {value("w"), value("h"), value("s"), value("q")};
}

Route RouteForPath(QStringView path)
{
    static const struct {
        const char16_t* prefix;
        Route route;
    } kRoutes[] = {
        {u"/h264/", Route::H264},
        {u"/audio/", Route::Audio},
        {u"/mjpg/", Route::Mjpg},
        {u"/file/", Route::File},
        {u"/image/", Route::Image},
        {u"/video/", Route::Video},
        {u"/cam/", Route::Cam},
        {u"/thumbs/", Route::Thumbs},
        {u"/admin", Route::Admin},
    };
    // "/admin" has no closing slash and so matches the bare path too, whereas "/video" without its
    // slash falls through to Other.
    for (const auto& entry : kRoutes) {
        if (path.startsWith(QStringView(entry.prefix), Qt::CaseInsensitive))
            return entry.route;
    }
    return Route::Other;
}

bool PathNeedsLogin(QStringView path)
{
    return !path.startsWith(u"/applet/", Qt::CaseInsensitive);
}

bool IsAcceptableUserName(QStringView name)
{
    if (name.isEmpty())
        return false;
    for (QChar c : name) {
        // A backslash separates registry keys, so a name holding one would reach a different key.
        // The last range is DEL and the control characters that follow it.
        if (c == u'\\' || c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() < 0xa0))
            return false;
    }
    return true;
}

std::optional<Credentials> ParseBasicCredentials(const QString& header)
{
    if (!header.startsWith(QStringLiteral("Basic "), Qt::CaseInsensitive))
        return std::nullopt;
    const QString encoded = header.mid(6).trimmed();
    QByteArray bytes = encoded.toLatin1();
    // Decoding happens in place, so from here on `bytes` holds the plain "user:password". A result
    // of 0 counts as failure.
    if (bytes.size() != encoded.size() || Base64DecodeBytes(bytes) == 0)
        return std::nullopt;
    // Only the first colon splits, so "u:a:b" gives the user "u" and the password "a:b". An empty
    // password is accepted.
    const qsizetype colon = bytes.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    Credentials result {Utf8OrLatin1ToString(QByteArrayView(bytes).first(colon)),
        Utf8OrLatin1ToString(QByteArrayView(bytes).sliced(colon + 1))};
    if (!IsAcceptableUserName(result.user))
        return std::nullopt;
    return result;
}

bool GroupNameListed(const QString& allowedGroups, QStringView groupName)
{
    if (groupName.isEmpty())
        return false;
    // The semicolons around the name force a whole match: "a" becomes ";a;", which is not found in
    // ";ab;". The list must therefore begin and end with a semicolon.
    const QString needle = u';' + groupName.toString().toLower() + u';';
    return allowedGroups.contains(needle, Qt::CaseInsensitive);
}

bool GroupAccessAllowed(const UserRights& rights, QStringView groupName)
{
    return rights.admin || !rights.limitedToGroups || GroupNameListed(rights.allowedGroups, groupName);
}

} // namespace zk::web
