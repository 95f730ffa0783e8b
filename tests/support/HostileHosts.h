#pragma once
// Host values a client (or a proxy passing one on) may send to split an
// answer or inject markup, and the check of the web server's answer to each:
// a value holding a control character is refused with 400; any other is
// taken as sent and reaches no header line, playlist line or markup of its
// own. Shared by the route tests and the whole-program case.

#include <QByteArray>
#include <string>
#include <vector>

namespace zk::test {

struct HostileHost {
    const char* name;
    QByteArray value;
    // The value stands in the request line's absolute URL, not in "Host".
    bool inRequestLine = false;
    bool refused = false; // 400 expected
};

inline const std::vector<HostileHost>& HostileHosts()
{
    static const std::vector<HostileHost> rows = {
        {"encoded CR LF", "a%0d%0aX-Injected:%201"},
        {"encoded blank line and script", "a%0d%0a%0d%0a<script>alert(1)</script>"},
        {"markup", "ZZMARK\"><script>alert(1)</script>"},
        {"quote and ampersand", "a'&b=\"c"},
        {"bare CR", "a\rX-Injected: 1", false, true},
        {"NUL", QByteArray("a\0X-Injected: 1", 15), false, true},
        {"tab", "a\tX-Injected: 1", false, true},
        {"DEL", "a\x7fX-Injected: 1", false, true},
        {"C1 control in UTF-8", "a\xc2\x85X-Injected: 1", false, true},
        {"encoded CR LF in the request line", "a%0d%0aX-Injected:%201", true, true},
    };
    return rows;
}

// The request for `path` ("/..." with its query) carrying the row's host.
inline QByteArray HostileRequest(const HostileHost& row, const QByteArray& path)
{
    if (row.inRequestLine)
        return "GET http://" + row.value + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return "GET " + path + " HTTP/1.1\r\nHost: " + row.value + "\r\n\r\n";
}

// What is wrong with `answer` (head and body as received) to the row's
// request; empty when nothing is.
inline std::string HostileAnswerFault(const HostileHost& row, const QByteArray& answer)
{
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    if (!answer.startsWith("HTTP/1.1 ") || headEnd < 0)
        return "no answer";
    const bool refused = answer.startsWith("HTTP/1.1 400 ");
    if (refused != row.refused)
        return "status " + answer.mid(9, 3).toStdString();
    for (const QByteArray& line : answer.left(headEnd).split('\n')) {
        if (line.indexOf('\r') >= 0 && line.indexOf('\r') != line.size() - 1)
            return "a CR inside a header line";
    }
    // No line of the head or of the body (a playlist) is the injected one.
    for (const QByteArray& line : answer.split('\n')) {
        if (line.trimmed().toLower().startsWith("x-injected"))
            return "an injected line";
    }
    const QByteArray body = answer.mid(headEnd + 4);
    if (body.contains("<script>alert(1)") || body.contains("ZZMARK\"") || body.contains("'&b"))
        return "the value unescaped in the body";
    if (refused && !body.isEmpty())
        return "a body with the refusal";
    return {};
}

} // namespace zk::test
