#pragma once
// CHttpClient: the program's one small HTTP client (camera requests and JPEG
// snapshots, PTZ commands, the update check and download, the address
// lookup), on one libcurl easy handle that is reused, so one TCP connection
// serves its requests.
//
// Results keep the Windows numbers: 0, an HTTP status, E_FAIL, E_UNEXPECTED or
// a WinINet error number (ERROR_INTERNET_*). Nothing is logged here; callers
// log or retry.
//
// Threading: a client and the files it opens are used by one thread at a
// time; each camera, PTZ protocol, update download and address lookup has its
// own client. Only the program-wide sequence counter is shared (atomic).

#include "app/HttpHeaders.h"
#include "platform/errors/Errors.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// WinINet error numbers the client returns.
inline constexpr zk::LONG ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr zk::LONG ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr zk::LONG ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr zk::LONG ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr zk::LONG ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr zk::LONG ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr zk::LONG ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr zk::LONG ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr zk::LONG ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;

// The time-outs of InternetSetOption, by their option numbers.
enum class HttpTimeout {
    Connect = 2,
    Send = 5,
    Receive = 6,
};
inline constexpr uint32_t kDefaultHttpTimeoutMs = 10000;

// The bytes `GetImage` accepts at most.
inline constexpr std::size_t kMaxHttpImageBytes = 16 * 1024 * 1024;
// Redirects one `Request` follows at most.
inline constexpr int kMaxHttpRedirects = 5;

namespace zk::detail {
struct HttpTransport;
struct HttpExchange;
} // namespace zk::detail

// The open answer of `CHttpClient::OpenRequest`: a 200 response whose body
// the caller reads piece by piece. Memory stays flat: curl's delivery is
// paused while the caller does not read. The destructor closes it.
class CHttpFile {
public:
    ~CHttpFile();
    CHttpFile(const CHttpFile&) = delete;
    CHttpFile& operator=(const CHttpFile&) = delete;

    // Blocks until some of the body, its end or an error arrives. Returns 0
    // with `bytesRead` bytes (0 at the end of the body), or a WinINet error
    // number; ERROR_INTERNET_TIMEOUT after the receive time-out passed
    // without progress.
    zk::LONG Read(std::span<char> buffer, std::size_t& bytesRead);
    void Close();

    // The raw headers of the response, CR LF separated.
    const QByteArray& RawHeaders() const;

private:
    friend class CHttpClient;
    CHttpFile(std::shared_ptr<zk::detail::HttpTransport> transport,
        std::unique_ptr<zk::detail::HttpExchange> exchange);

    std::shared_ptr<zk::detail::HttpTransport> m_transport;
    std::unique_ptr<zk::detail::HttpExchange> m_exchange;
};

class CHttpClient {
public:
    CHttpClient();
    ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // Closes first, then opens a new session with the three time-outs at
    // 10000 ms. 0, or E_FAIL.
    zk::HRESULT OpenSession();

    // Stores the credentials and the host (none: the default host, the
    // "Options" value "updatehost"); port 0 is the protocol's default. 0, or a
    // WinINet error: ERROR_INTERNET_NAME_NOT_RESOLVED for an empty host,
    // ERROR_INTERNET_INVALID_URL for one that is not a host name. Without a
    // session E_UNEXPECTED.
    zk::HRESULT Connect(const std::optional<QString>& host, uint16_t port, const QString& user,
        const QString& password);

    // GET `path`, or POST the non-empty `body` (UTF-8, form content type), with
    // Basic credentials when a user or password is set and the caller's
    // `extraHeaders` ("Name: value" lines) replacing headers of the same name.
    // On 200 the body goes into `buffer`: at most buffer.size() - 1 bytes and a
    // zero behind them, `length` their count, result 0 (a longer body is cut
    // and its transfer ended). 301, 302 and 303 are followed up to
    // kMaxHttpRedirects times (then E_FAIL); credentials go only to the host
    // given to Connect. Any other status is returned as it is. A transfer
    // error keeps what was read (terminated, with its length) and returns its
    // WinINet number.
    zk::HRESULT Request(const QString& path, const std::optional<QString>& body,
        std::span<char> buffer, std::size_t& length,
        const std::optional<QString>& extraHeaders = std::nullopt);

    // GET `path` for the answer's status and headers only: the transfer ends
    // once they are in, so a body that streams on, or comes late, is never
    // waited for. Redirects, credentials and results as Request; the headers
    // go to ResponseHeaders.
    zk::HRESULT RequestStatus(const QString& path);

    // The body of a 200 answer to a GET with "Accept: image/jpeg"; none for
    // any other answer, an error, a body shorter than its Content-Length, or
    // one larger than kMaxHttpImageBytes.
    std::optional<QByteArray> GetImage(const QString& path);

    // Opens `path` (with a non-empty body: `path` + "?" as a POST). 0 and the
    // open file on 200; otherwise no file and the status, or the WinINet
    // error, with the top bit set.
    zk::HRESULT OpenRequest(
        const QString& path, const std::optional<QString>& body, std::unique_ptr<CHttpFile>& file);

    // Closes the connection; the session stays. Requests then return
    // E_UNEXPECTED until the next Connect. Returns 0.
    zk::HRESULT CloseConnection();
    // Closes the connection, then the session. Returns 0.
    zk::HRESULT Close();

    // InternetSetOption for a time-out of the open session. The send and
    // receive time-outs bound the time without progress of a transfer (curl
    // counts them in whole seconds). False without a session.
    bool SetTimeout(HttpTimeout which, uint32_t timeoutMs);

    // The raw headers of the last `Request`'s final answer, CR LF separated.
    const QString& ResponseHeaders() const { return m_responseHeaders; }
    const QString& Host() const { return m_host; }
    uint32_t SequenceId() const { return m_sequenceId; }

private:
    // How much of an answer a request reads.
    enum class AnswerPart { Whole, Head };
    zk::HRESULT RequestAnswer(const QString& path, const std::optional<QString>& body,
        std::span<char> buffer, std::size_t& length, const std::optional<QString>& extraHeaders,
        AnswerPart part);
    zk::HRESULT ConnectTo(const QString& host, uint16_t port);
    zk::HRESULT EnsureConnected();
    zk::detail::HttpTransport& FreeTransport();
    bool PrepareExchange(zk::detail::HttpExchange& exchange, const HttpTarget& target,
        const std::optional<QString>& body, const std::optional<QString>& extraHeaders,
        const char* accept) const;
    HttpTarget TargetOf(const QString& path) const;
    bool SendsCredentialsTo(const HttpTarget& target) const;

    QString m_host;
    QString m_user;
    QString m_password;
    QString m_responseHeaders;
    uint32_t m_sequenceId;
    std::shared_ptr<zk::detail::HttpTransport> m_session;
    // The connection: the target of requests, once connected.
    bool m_connected = false;
    // Set by Connect and by closing a connection: from then on a request
    // without a connection fails instead of connecting to the default host.
    bool m_hostGiven = false;
    QByteArray m_urlHost;
    uint16_t m_port = 0;
};
