#pragma once
// Parsing of HTTP response headers for CHttpClient: the collector of the raw
// header block of the final response, header lookup and the resolution of a
// redirect's "Location". Everything here reads hostile input: every length is
// checked and the collected block never grows past its cap.

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <optional>

// Collects the header lines of one response as they arrive, one line per call,
// as raw headers: the status line and each header line ending in CR LF, then
// an empty line. A new status line starts the block again, so the informational
// 1xx answers before the final one are not kept.
class HttpHeaderCollector {
public:
    static constexpr std::size_t kMaxBytes = 64 * 1024;

    // Adds one line (with or without its line end). Returns false, and keeps
    // nothing more, when the block would grow past kMaxBytes.
    bool AddLine(QByteArrayView line);
    void Reset();

    // The status of the last status line, 0 when none was valid.
    int Status() const { return m_status; }
    // True once the empty line of a final (non-1xx) response arrived.
    bool Complete() const { return m_complete; }
    const QByteArray& Raw() const { return m_raw; }

private:
    QByteArray m_raw;
    int m_status = 0;
    bool m_complete = false;
};

// The value of the first header named `name` (compared ignoring case) in a raw
// header block, without leading and trailing blanks; none when absent. The
// status line is never taken for a header.
std::optional<QByteArray> FindHeaderValue(QByteArrayView raw, QByteArrayView name);

// A decimal Content-Length value; none when it is not one, or too large.
std::optional<uint64_t> ParseContentLength(QByteArrayView value);

// Where a request goes: "http" or "https", the host as written in a URL (an
// IPv6 address in brackets), the port and the path with its query.
struct HttpTarget {
    QByteArray scheme;
    QByteArray host;
    uint16_t port = 0;
    QByteArray path;

    QByteArray Url() const;
};

// Resolves a "Location" value, absolute or relative, against the target that
// answered. None when it is not a valid http or https URL.
std::optional<HttpTarget> ResolveLocation(const HttpTarget& base, QByteArrayView location);
