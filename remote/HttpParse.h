#pragma once
// Pure parsers of the web server: the HTTP dates, the request head, the
// "bytes=" Range header and the check-IP answer. No sockets, no files, so
// they are fuzzed and tested on their own.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>

namespace zk::web {

// "%a, %d %b %Y %H:%M:%S GMT" with English names whatever the locale.
QByteArray FormatHttpDate(std::time_t t);
// The RFC 1123, RFC 850 and asctime forms, every field checked, as UTC.
std::optional<std::time_t> ParseHttpDate(std::string_view text);

// The longest request head (request line and headers with their line ends).
inline constexpr int kMaxHeadBytes = 8192;

enum class HeadState {
    Incomplete, // more bytes needed
    Complete, // `consumed` bytes form the head
    TooLarge, // no end within kMaxHeadBytes
};
// Where the head in `bytes` ends: after the empty line, or after the request
// line when that line has no version.
HeadState FindHeadEnd(QByteArrayView bytes, qsizetype& consumed);

struct RequestHead {
    QString method; // as sent
    QString url; // path, query removed, decoded twice
    QString version;
    QString queryText;
    std::map<QString, QString> query; // names as sent
    // Lower-case names; the last wins. Values as sent (nothing decoded),
    // without the blanks around them.
    std::map<QString, QString> headers;
    bool msie = false;
    bool mobile = false;
    bool iphone = false;
    // A NUL or control character in the decoded path.
    bool badPath = false;
    // A header line folded onto the one before (it starts with a blank), or
    // one with blanks before its colon.
    bool badHeaderLine = false;
};
// Parses a complete head (as FindHeadEnd delimited it).
RequestHead ParseRequestHead(QByteArrayView head);

// A C0 or C1 control character or DEL (CR and LF among them).
bool HoldsControlCharacter(QStringView text);
// The status a head is refused with before anything else is looked at, or 0:
// 400 for a method that is not a token or holds "%", for a version that is
// not "HTTP/" digit "." digit, for a folded header line or blanks before a
// header's colon, for an HTTP/1.1 request without Host, and for a Host or
// Authorization value (both written into answers) holding a control
// character; 505 for a version other than 1.0 and 1.1. A request line
// without a version passes.
int HeadRefusal(const RequestHead& head);

// Percent-decoding: "%XX" (either case) becomes the byte; with `percentPairs`
// "%%" becomes "%" as well. Anything else passes.
QByteArray PercentDecode(QByteArrayView text, bool percentPairs = false);

// A "Range" header against a file of `size` bytes, as RFC 7233 reads it: an
// end past the file is the file's last byte; a header with a part that is
// not a byte range, or whose end comes before its start, is ignored (None);
// parts that start past the end (and suffixes of 0) are left out, and when
// none is left the header is unsatisfiable. More than one range left is
// answered with the whole file (None), never with a multipart body.
struct ByteRange {
    int64_t start = 0;
    int64_t end = 0; // inclusive
};
enum class RangeResult {
    None, // no "bytes=" header, or one to ignore: the whole file, 200
    Range, // `range` is used, 206
    Unsatisfiable, // 416
};
RangeResult ParseRangeHeader(std::string_view header, int64_t size, ByteRange& range);

// The check-IP answer: skip to the first digit, four numbers each followed
// by any run of "."; the first must not be 0.
std::optional<QString> ParseExternalIp(QByteArrayView answer);

} // namespace zk::web
