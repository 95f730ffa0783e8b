/*
 * Gathers response header lines into one raw block with a status, and turns redirect text into a
 * checked target. AddLine feeds the block, FindHeaderValue searches it, and the value found can go
 * on to ParseContentLength or ResolveLocation. Header text is compared byte by byte with ASCII
 * case folding, so the locale plays no part, while URL splitting is left to libcurl. Only the
 * collector holds state; the other functions work on their arguments alone.
 */
#include "app/HttpHeaders.h"

#include <curl/curl.h>

#include <memory>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

QByteArrayView Trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && (IsBlank(v.front()) || v.front() == '\r' || v.front() == '\n'))
        v = v.sliced(1);
    while (!v.isEmpty() && (IsBlank(v.back()) || v.back() == '\r' || v.back() == '\n'))
        v.chop(1);
    return v;
}

bool EqualsIgnoringCase(QByteArrayView a, QByteArrayView b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// "HTTP/<version> <3 digits>[ reason]" gives the status, else 0.
int ParseStatusLine(QByteArrayView line)
{
    if (!line.startsWith("HTTP/"))
        return 0;
    const qsizetype space = line.indexOf(' ');
    // Guarantees that the three digits can be read: "HTTP/1.1 200" has its space at 8 and size 12,
    // so indexes 9 to 11 exist.
    if (space < 0 || line.size() < space + 4)
        return 0;
    int status = 0;
    for (int i = 1; i <= 3; ++i) {
        const char c = line[space + i];
        if (c < '0' || c > '9')
            return 0;
        status = status * 10 + (c - '0');
    }
    // A fourth digit makes the line invalid, so "HTTP/1.1 2000" is not read as status 200.
    if (line.size() > space + 4 && line[space + 4] != ' ')
        return 0;
    return status;
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
    void operator()(char* p) const { curl_free(p); }
};
using UniqueCurlText = std::unique_ptr<char, CurlTextDeleter>;

std::optional<QByteArray> UrlPart(CURLU* url, CURLUPart part, unsigned flags)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK)
        return std::nullopt;
    // curl allocated the text, so it must go back through curl_free; the returned array is a copy
    // made before that.
    UniqueCurlText owned(text);
    return QByteArray(text);
}

} // namespace

bool HttpHeaderCollector::AddLine(QByteArrayView line)
{
    const QByteArrayView content = Trimmed(line);
    const int status = ParseStatusLine(content);
    // A line that fails to parse as a status line gives 0 and is appended like a header, leaving
    // the current status alone.
    if (status) {
        m_raw.clear();
        m_status = status;
        m_complete = false;
    }
    // The 2 is for the CR LF appended below; checking first keeps a refused line out of the block
    // entirely.
    if (m_raw.size() + content.size() + 2 > qsizetype(kMaxBytes))
        return false;
    m_raw.append(content);
    m_raw.append("\r\n");
    // The empty line after a 100 answer, or one before any status line, does not complete the
    // block.
    if (content.isEmpty() && m_status >= 200)
        m_complete = true;
    return true;
}

void HttpHeaderCollector::Reset()
{
    m_raw.clear();
    m_status = 0;
    m_complete = false;
}

std::optional<QByteArray> FindHeaderValue(QByteArrayView raw, QByteArrayView name)
{
    qsizetype pos = 0;
    bool first = true;
    while (pos < raw.size()) {
        qsizetype end = raw.indexOf('\n', pos);
        if (end < 0)
            end = raw.size();
        const QByteArrayView line = raw.sliced(pos, end - pos);
        pos = end + 1;
        const bool statusLine = first && line.startsWith("HTTP/");
        first = false;
        if (statusLine)
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        // The name is compared untrimmed, so a blank before the colon prevents a match; trimming
        // the value also removes the CR left by splitting at LF.
        if (EqualsIgnoringCase(line.first(colon), name))
            return Trimmed(line.sliced(colon + 1)).toByteArray();
    }
    return std::nullopt;
}

std::optional<uint64_t> ParseContentLength(QByteArrayView value)
{
    value = Trimmed(value);
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop cannot
    // overflow. Leading zeros count towards the limit.
    if (value.isEmpty() || value.size() > 19)
        return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
    }
    return n;
}

QByteArray HttpTarget::Url() const
{
    return scheme + "://" + host + ':' + QByteArray::number(port) + path;
}

std::optional<HttpTarget> ResolveLocation(const HttpTarget& base, QByteArrayView location)
{
    const QByteArray text = Trimmed(location).toByteArray();
    // A URL never holds a zero byte; curl would cut the text at it.
    if (text.isEmpty() || text.contains('\0') || text.size() > 8192)
        return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url)
        return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, base.Url().constData(), 0) != CURLUE_OK)
        return std::nullopt;
    // Relative references resolve against the URL already set.
    if (curl_url_set(url.get(), CURLUPART_URL, text.constData(), 0) != CURLUE_OK)
        return std::nullopt;
    HttpTarget target;
    auto scheme = UrlPart(url.get(), CURLUPART_SCHEME, 0);
    auto host = UrlPart(url.get(), CURLUPART_HOST, 0);
    // With this flag curl supplies the scheme's port when the URL names none, such as 443 for
    // https.
    auto port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto path = UrlPart(url.get(), CURLUPART_PATH, 0);
    if (!scheme || !host || host->isEmpty() || !port || !path)
        return std::nullopt;
    target.scheme = scheme->toLower();
    if (target.scheme != "http" && target.scheme != "https")
        return std::nullopt;
    bool ok = false;
    const uint port16 = port->toUInt(&ok);
    if (!ok || port16 == 0 || port16 > 65535)
        return std::nullopt;
    target.host = *host;
    target.port = static_cast<uint16_t>(port16);
    target.path = path->isEmpty() ? QByteArray("/") : *path;
    // A missing query is normal and leaves the path as it is. The fragment is not copied:
    // "/a?x=1#top" becomes "/a?x=1".
    if (auto query = UrlPart(url.get(), CURLUPART_QUERY, 0))
        target.path += '?' + *query;
    return target;
}
