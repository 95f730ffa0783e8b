#include "app/HttpClient.h"

#include "app/Base64.h"
#include "app/RegistryHelpers.h"
#include "platform/net/ReservedNames.h"
#include "platform/text/Text.h"

#include <curl/curl.h>

#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

using namespace zk;

namespace {

// Bytes of a non-200 body read (and dropped) so that the connection can serve
// the next request; a longer body ends the transfer instead.
constexpr std::size_t kMaxDiscardBytes = 64 * 1024;
// Body bytes an open file holds while its caller has not read them; curl's
// delivery is paused beyond this.
constexpr std::size_t kMaxStreamBufferBytes = 64 * 1024;
// The longest wait in one poll, so that the own time-out checks run.
constexpr int kPollSliceMs = 1000;

std::atomic<uint32_t> g_sequenceCounter {0};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void InitCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The WinINet number that stands for a curl result.
LONG WinInetErrorFromCurl(CURLcode code)
{
    switch (code) {
    case CURLE_OK:
        return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_INTERNET_TIMEOUT;
    case CURLE_URL_MALFORMAT:
        return ERROR_INTERNET_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_WEIRD_SERVER_REPLY:
        return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    default:
        return ERROR_INTERNET_INTERNAL_ERROR;
    }
}

} // namespace

namespace zk::detail {

struct Timeouts {
    uint32_t connectMs = kDefaultHttpTimeoutMs;
    uint32_t sendMs = kDefaultHttpTimeoutMs;
    uint32_t receiveMs = kDefaultHttpTimeoutMs;
};

// One session: the reused easy handle and the multi handle that drives it and
// keeps its connections. An open CHttpFile holds it while it reads.
struct HttpTransport {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool added = false; // The easy handle is in the multi handle.
    bool busy = false; // An open file uses the handle.
    Timeouts timeouts;

    HttpTransport() = default;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;
    ~HttpTransport()
    {
        if (added)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }

    static std::shared_ptr<HttpTransport> Create(const Timeouts& timeouts)
    {
        InitCurlOnce();
        auto t = std::make_shared<HttpTransport>();
        t->easy = curl_easy_init();
        t->multi = curl_multi_init();
        if (!t->easy || !t->multi)
            return nullptr;
        t->timeouts = timeouts;
        CURL* e = t->easy;
        bool ok = curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
            // No proxy, as the session asks for none.
            && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)) == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
        if (!ok || !t->ApplyTimeouts())
            return nullptr;
        return t;
    }

    bool ApplyTimeouts()
    {
        // curl measures the no-progress bound in whole seconds; send and
        // receive share it.
        const uint32_t progressMs = std::max(timeouts.sendMs, timeouts.receiveMs);
        const long progressSeconds = std::max<long>(1, long((progressMs + 999) / 1000));
        return curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(timeouts.connectMs))
            == CURLE_OK
            && curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, progressSeconds) == CURLE_OK;
    }
};

enum class BodySink {
    Buffer, // Request: the caller's buffer.
    Image, // GetImage: a growing array up to kMaxHttpImageBytes.
    Stream, // OpenRequest: a small buffer the file's reader empties.
};

// One request and its answer; the curl callbacks write into it.
struct HttpExchange {
    explicit HttpExchange(BodySink s)
        : sink(s)
    {
    }
    ~HttpExchange() { curl_slist_free_all(headerList); }
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    BodySink sink;
    QByteArray url;
    QByteArray postBody;
    bool post = false;
    curl_slist* headerList = nullptr;

    HttpHeaderCollector headers;
    bool headerOverflow = false;
    int64_t lastProgressMs = 0;
    bool done = false;
    CURLcode result = CURLE_OK;

    // BodySink::Buffer.
    char* buffer = nullptr;
    std::size_t capacity = 0; // Bytes of data that fit (the buffer's size - 1).
    std::size_t length = 0;
    bool truncated = false;
    // BodySink::Image.
    QByteArray image;
    std::optional<uint64_t> expectedLength;
    bool tooLarge = false;
    // Bodies of other statuses.
    std::size_t discarded = 0;
    // BodySink::Stream.
    std::vector<char> pending;
    std::size_t pendingPos = 0;
    bool paused = false;

    LONG Error() const
    {
        return headerOverflow ? ERROR_HTTP_INVALID_SERVER_RESPONSE : WinInetErrorFromCurl(result);
    }
};

namespace {

size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    auto& x = *static_cast<HttpExchange*>(user);
    const size_t len = size * count;
    x.lastProgressMs = NowMs();
    if (!x.headers.AddLine(QByteArrayView(data, qsizetype(len)))) {
        x.headerOverflow = true;
        return 0;
    }
    if (x.sink == BodySink::Image && x.headers.Complete() && x.headers.Status() == 200) {
        if (auto value = FindHeaderValue(x.headers.Raw(), "content-length")) {
            x.expectedLength = ParseContentLength(*value);
            if (x.expectedLength && *x.expectedLength > kMaxHttpImageBytes) {
                x.tooLarge = true;
                return 0;
            }
            // One allocation for the announced body, which is within the cap.
            if (x.expectedLength)
                x.image.reserve(qsizetype(*x.expectedLength));
        }
    }
    return len;
}

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    auto& x = *static_cast<HttpExchange*>(user);
    const size_t len = size * count;
    x.lastProgressMs = NowMs();
    if (x.headers.Status() != 200) {
        x.discarded += len;
        return x.discarded > kMaxDiscardBytes ? 0 : len;
    }
    switch (x.sink) {
    case BodySink::Buffer: {
        const size_t take = std::min(len, x.capacity - x.length);
        if (take)
            std::memcpy(x.buffer + x.length, data, take);
        x.length += take;
        if (take < len) {
            x.truncated = true;
            return 0;
        }
        return len;
    }
    case BodySink::Image:
        if (len > kMaxHttpImageBytes - std::size_t(x.image.size())) {
            x.tooLarge = true;
            return 0;
        }
        x.image.append(data, qsizetype(len));
        return len;
    case BodySink::Stream: {
        const size_t unread = x.pending.size() - x.pendingPos;
        if (unread && unread + len > kMaxStreamBufferBytes) {
            // curl delivers the same bytes again after the resume.
            x.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (x.pendingPos) {
            x.pending.erase(x.pending.begin(), x.pending.begin() + std::ptrdiff_t(x.pendingPos));
            x.pendingPos = 0;
        }
        x.pending.insert(x.pending.end(), data, data + len);
        return len;
    }
    }
    return 0;
}

bool StartExchange(HttpTransport& t, HttpExchange& x)
{
    CURL* e = t.easy;
    bool ok = t.ApplyTimeouts() && curl_easy_setopt(e, CURLOPT_URL, x.url.constData()) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headerList) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_HEADERDATA, &x) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody) == CURLE_OK
        && curl_easy_setopt(e, CURLOPT_WRITEDATA, &x) == CURLE_OK;
    if (ok && x.post) {
        ok = curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(x.postBody.size()))
                == CURLE_OK
            && curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.postBody.constData()) == CURLE_OK;
    } else if (ok) {
        ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    }
    if (!ok || curl_multi_add_handle(t.multi, e) != CURLM_OK) {
        x.done = true;
        x.result = CURLE_FAILED_INIT;
        return false;
    }
    t.added = true;
    x.lastProgressMs = NowMs();
    return true;
}

void FinishExchange(HttpTransport& t)
{
    if (t.added) {
        curl_multi_remove_handle(t.multi, t.easy);
        t.added = false;
    }
    t.busy = false;
}

// Runs curl once and waits up to `waitMs` for the sockets.
void Step(HttpTransport& t, HttpExchange& x, int waitMs)
{
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
        x.done = true;
        x.result = CURLE_FAILED_INIT;
        return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
            x.done = true;
            x.result = msg->data.result;
        }
    }
    // A paused transfer's socket is not polled; its reader goes first.
    const bool readerHasWork = x.paused || x.pending.size() > x.pendingPos;
    if (!x.done && running && waitMs > 0 && !readerHasWork)
        curl_multi_poll(t.multi, nullptr, 0, waitMs, nullptr);
}

CURLcode RunExchange(HttpTransport& t, HttpExchange& x)
{
    if (StartExchange(t, x)) {
        while (!x.done)
            Step(t, x, kPollSliceMs);
    }
    FinishExchange(t);
    return x.result;
}

// Runs the exchange until the final answer's headers are in, then ends it:
// what follows them is not read, and the connection goes with the transfer.
CURLcode RunUntilHeaders(HttpTransport& t, HttpExchange& x)
{
    if (StartExchange(t, x)) {
        while (!x.done && !x.headers.Complete())
            Step(t, x, kPollSliceMs);
    }
    FinishExchange(t);
    return x.result;
}

// The request headers in order; a header set again replaces the one of the
// same name (compared ignoring case) in place.
class HeaderList {
public:
    // No value: curl's own header of that name is left out.
    void Set(const QByteArray& name, const std::optional<QByteArray>& value)
    {
        for (auto& [n, v] : m_headers) {
            if (n.compare(name, Qt::CaseInsensitive) == 0) {
                n = name;
                v = value;
                return;
            }
        }
        m_headers.emplace_back(name, value);
    }
    bool Build(curl_slist*& list) const
    {
        for (const auto& [name, value] : m_headers) {
            // "Name;" is curl's way of sending a header with an empty value,
            // "Name:" of leaving its own header out.
            const QByteArray line = !value ? name + ':'
                : value->isEmpty()         ? name + ';'
                                           : name + ": " + *value;
            curl_slist* next = curl_slist_append(list, line.constData());
            if (!next)
                return false;
            list = next;
        }
        return true;
    }

private:
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_headers;
};

bool IsTokenChar(char c)
{
    return c > ' ' && c < 0x7F && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// Adds the caller's "Name: value" lines (CR LF or LF separated); lines that
// are not headers are skipped.
void AddExtraHeaders(HeaderList& list, const QString& text, bool allowAuthorization)
{
    const QByteArray bytes = ToAnsi(text);
    for (const QByteArray& rawLine : bytes.split('\n')) {
        const QByteArrayView line = QByteArrayView(rawLine).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.first(colon).trimmed().toByteArray();
        if (name.isEmpty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
            continue;
        if (!allowAuthorization && name.compare("Authorization", Qt::CaseInsensitive) == 0)
            continue;
        QByteArray value = line.sliced(colon + 1).trimmed().toByteArray();
        // No control character may reach the request.
        std::replace_if(
            value.begin(), value.end(), [](char c) { return (c >= 0 && c < ' ') && c != '\t'; },
            ' ');
        list.Set(name, value);
    }
}

} // namespace
} // namespace zk::detail

using zk::detail::BodySink;
using zk::detail::HttpExchange;
using zk::detail::HttpTransport;

// CHttpFile ------------------------------------------------------------------

CHttpFile::CHttpFile(
    std::shared_ptr<HttpTransport> transport, std::unique_ptr<HttpExchange> exchange)
    : m_transport(std::move(transport))
    , m_exchange(std::move(exchange))
{
}

CHttpFile::~CHttpFile()
{
    Close();
}

void CHttpFile::Close()
{
    if (m_transport)
        zk::detail::FinishExchange(*m_transport);
    m_transport.reset();
}

const QByteArray& CHttpFile::RawHeaders() const
{
    return m_exchange->headers.Raw();
}

LONG CHttpFile::Read(std::span<char> buffer, std::size_t& bytesRead)
{
    bytesRead = 0;
    HttpExchange& x = *m_exchange;
    // Only this call's wait counts towards the receive bound: while the
    // caller did not read, nothing drove the transfer, so the server's
    // bytes waited in the socket and no stall of it was seen.
    const int64_t calledMs = NowMs();
    for (;;) {
        const std::size_t unread = x.pending.size() - x.pendingPos;
        if (unread) {
            const std::size_t n = std::min(unread, buffer.size());
            std::memcpy(buffer.data(), x.pending.data() + x.pendingPos, n);
            x.pendingPos += n;
            if (x.pendingPos == x.pending.size()) {
                x.pending.clear();
                x.pendingPos = 0;
            }
            bytesRead = n;
            return 0;
        }
        if (x.done || !m_transport) {
            if (m_transport)
                zk::detail::FinishExchange(*m_transport);
            return x.done ? x.Error() : ERROR_INVALID_HANDLE;
        }
        if (buffer.empty())
            return 0;
        HttpTransport& t = *m_transport;
        if (x.paused) {
            x.paused = false;
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
            continue;
        }
        const int64_t idleMs = NowMs() - std::max(x.lastProgressMs, calledMs);
        if (idleMs >= int64_t(t.timeouts.receiveMs)) {
            zk::detail::FinishExchange(t);
            x.done = true;
            x.result = CURLE_OPERATION_TIMEDOUT;
            continue;
        }
        zk::detail::Step(t, x, int(std::min<int64_t>(kPollSliceMs, t.timeouts.receiveMs - idleMs)));
    }
}

// CHttpClient ----------------------------------------------------------------

CHttpClient::CHttpClient()
    : m_sequenceId(g_sequenceCounter.fetch_add(1, std::memory_order_relaxed))
{
}

CHttpClient::~CHttpClient()
{
    Close();
}

HRESULT CHttpClient::OpenSession()
{
    Close();
    m_session = HttpTransport::Create(zk::detail::Timeouts {});
    if (!m_session) {
        Close();
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CHttpClient::CloseConnection()
{
    if (m_connected) {
        m_connected = false;
        m_hostGiven = true;
        // A new transport drops the pooled connections; an open file keeps
        // the old one until it closes.
        if (m_session)
            m_session = HttpTransport::Create(m_session->timeouts);
    }
    return S_OK;
}

HRESULT CHttpClient::Close()
{
    CloseConnection();
    m_session.reset();
    return S_OK;
}

bool CHttpClient::SetTimeout(HttpTimeout which, uint32_t timeoutMs)
{
    if (!m_session)
        return false;
    switch (which) {
    case HttpTimeout::Connect:
        m_session->timeouts.connectMs = timeoutMs;
        break;
    case HttpTimeout::Send:
        m_session->timeouts.sendMs = timeoutMs;
        break;
    case HttpTimeout::Receive:
        m_session->timeouts.receiveMs = timeoutMs;
        break;
    }
    return m_session->ApplyTimeouts();
}

HRESULT CHttpClient::Connect(
    const std::optional<QString>& host, uint16_t port, const QString& user, const QString& password)
{
    m_hostGiven = true;
    m_user = user;
    m_password = password;
    if (!host) {
        return ConnectTo(GetRegString(kRegistryRoot, QStringLiteral("Options"),
                             QStringLiteral("updatehost"), QString()),
            port);
    }
    return ConnectTo(*host, port);
}

HRESULT CHttpClient::ConnectTo(const QString& host, uint16_t port)
{
    if (!m_session)
        return E_UNEXPECTED;
    m_connected = false;
    m_host = host;
    if (host.isEmpty() || zk::IsNeverResolvedName(ToAnsi(host).toStdString()))
        return ERROR_INTERNET_NAME_NOT_RESOLVED;
    QByteArray urlHost = ToAnsi(host);
    for (char c : urlHost) {
        if ((c >= 0 && c <= ' ') || c == 0x7F || std::strchr("/?#@\\", c))
            return ERROR_INTERNET_INVALID_URL;
    }
    if (urlHost.contains(':') && !urlHost.startsWith('['))
        urlHost = '[' + urlHost + ']';
    HttpTarget base {"http", urlHost, port ? port : uint16_t(80), "/"};
    // The host must make a valid URL with nothing else in it.
    const auto checked = ResolveLocation(base, base.Url());
    if (!checked || checked->port != base.port)
        return ERROR_INTERNET_INVALID_URL;
    m_urlHost = urlHost;
    m_port = base.port;
    m_connected = true;
    return S_OK;
}

HRESULT CHttpClient::EnsureConnected()
{
    if (m_connected)
        return S_OK;
    if (m_hostGiven)
        return E_UNEXPECTED;
    // A client never given a host (the update check) uses the default host.
    m_user.clear();
    m_password.clear();
    return ConnectTo(GetRegString(kRegistryRoot, QStringLiteral("Options"),
                         QStringLiteral("updatehost"), QString()),
        0);
}

HttpTransport& CHttpClient::FreeTransport()
{
    if (m_session->busy) {
        if (auto fresh = HttpTransport::Create(m_session->timeouts))
            m_session = std::move(fresh);
    }
    return *m_session;
}

HttpTarget CHttpClient::TargetOf(const QString& path) const
{
    QByteArray bytes = ToAnsi(path);
    if (!bytes.startsWith('/'))
        bytes.prepend('/');
    return HttpTarget {"http", m_urlHost, m_port, bytes};
}

bool CHttpClient::SendsCredentialsTo(const HttpTarget& target) const
{
    return target.port == m_port && target.host.compare(m_urlHost, Qt::CaseInsensitive) == 0;
}

bool CHttpClient::PrepareExchange(HttpExchange& x, const HttpTarget& target,
    const std::optional<QString>& body, const std::optional<QString>& extraHeaders,
    const char* accept) const
{
    x.url = target.Url();
    x.post = body && !body->isEmpty();
    zk::detail::HeaderList headers;
    // No "Expect: 100-continue" round trip before a body.
    headers.Set("Expect", std::nullopt);
    if (accept)
        headers.Set("Accept", accept);
    if (x.post) {
        x.postBody = ToAnsi(*body);
        headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    const bool trusted = SendsCredentialsTo(target);
    if (trusted && (!m_user.isEmpty() || !m_password.isEmpty())) {
        headers.Set(
            "Authorization", "Basic " + Base64Encode(m_user + u':' + m_password).toLatin1());
    }
    if (extraHeaders)
        zk::detail::AddExtraHeaders(headers, *extraHeaders, trusted);
    return headers.Build(x.headerList);
}

HRESULT CHttpClient::Request(const QString& path, const std::optional<QString>& body,
    std::span<char> buffer, std::size_t& length, const std::optional<QString>& extraHeaders)
{
    return RequestAnswer(path, body, buffer, length, extraHeaders, AnswerPart::Whole);
}

HRESULT CHttpClient::RequestStatus(const QString& path)
{
    std::size_t length = 0;
    return RequestAnswer(path, std::nullopt, {}, length, std::nullopt, AnswerPart::Head);
}

HRESULT CHttpClient::RequestAnswer(const QString& path, const std::optional<QString>& body,
    std::span<char> buffer, std::size_t& length, const std::optional<QString>& extraHeaders,
    AnswerPart part)
{
    length = 0;
    if (!buffer.empty())
        buffer[0] = 0;
    if (!m_session)
        return E_UNEXPECTED;
    if (const HRESULT hr = EnsureConnected(); hr != S_OK)
        return hr;

    HttpTarget target = TargetOf(path);
    for (int redirects = 0;; ++redirects) {
        HttpTransport& t = FreeTransport();
        HttpExchange x(BodySink::Buffer);
        x.buffer = buffer.data();
        x.capacity = buffer.empty() ? 0 : buffer.size() - 1;
        if (!PrepareExchange(x, target, body, extraHeaders, nullptr))
            return ERROR_INTERNET_INTERNAL_ERROR;
        if (part == AnswerPart::Head)
            zk::detail::RunUntilHeaders(t, x);
        else
            zk::detail::RunExchange(t, x);
        m_responseHeaders = Utf8OrLatin1ToString(x.headers.Raw());

        const int status = x.headers.Complete() ? x.headers.Status() : 0;
        if (status == 200) {
            if (!buffer.empty())
                buffer[x.length] = 0;
            length = x.length;
            // A head-only answer ends its transfer on purpose.
            if (part == AnswerPart::Head || x.result == CURLE_OK || x.truncated)
                return S_OK;
            return x.Error();
        }
        if (status == 0 || x.headerOverflow)
            return x.Error();
        if (status != 301 && status != 302 && status != 303)
            return status;
        if (redirects == kMaxHttpRedirects)
            return E_FAIL;
        const auto location = FindHeaderValue(x.headers.Raw(), "Location");
        if (!location)
            return E_FAIL;
        const auto next = ResolveLocation(target, *location);
        if (!next)
            return E_FAIL;
        target = *next;
    }
}

std::optional<QByteArray> CHttpClient::GetImage(const QString& path)
{
    if (!m_session || EnsureConnected() != S_OK)
        return std::nullopt;
    HttpTransport& t = FreeTransport();
    HttpExchange x(BodySink::Image);
    if (!PrepareExchange(x, TargetOf(path), std::nullopt, std::nullopt, "image/jpeg"))
        return std::nullopt;
    if (zk::detail::RunExchange(t, x) != CURLE_OK || x.tooLarge || !x.headers.Complete()
        || x.headers.Status() != 200)
        return std::nullopt;
    if (x.expectedLength && uint64_t(x.image.size()) < *x.expectedLength)
        return std::nullopt;
    return std::move(x.image);
}

HRESULT CHttpClient::OpenRequest(
    const QString& path, const std::optional<QString>& body, std::unique_ptr<CHttpFile>& file)
{
    file.reset();
    if (!m_session)
        return E_UNEXPECTED;
    if (const HRESULT hr = EnsureConnected(); hr != S_OK)
        return TopBitError(hr);
    const bool post = body && !body->isEmpty();
    auto x = std::make_unique<HttpExchange>(BodySink::Stream);
    if (!PrepareExchange(*x, TargetOf(post ? path + u'?' : path), body, std::nullopt, nullptr))
        return TopBitError(ERROR_INTERNET_INTERNAL_ERROR);
    FreeTransport();
    std::shared_ptr<HttpTransport> transport = m_session;
    HttpTransport& t = *transport;
    if (zk::detail::StartExchange(t, *x)) {
        t.busy = true;
        while (!x->done && !x->headers.Complete())
            zk::detail::Step(t, *x, kPollSliceMs);
    }
    if (!x->headers.Complete() || x->headerOverflow) {
        zk::detail::FinishExchange(t);
        return TopBitError(x->Error());
    }
    if (x->headers.Status() != 200) {
        zk::detail::FinishExchange(t);
        return TopBitError(x->headers.Status());
    }
    // From here the file's reader pauses the transfer while its caller does
    // not read. curl's own no-progress clock can count such a pause once the
    // transfer resumes, so CHttpFile::Read alone keeps the receive bound,
    // which restarts at every resume. The next exchange sets curl's bound again.
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, 0L);
    file.reset(new CHttpFile(std::move(transport), std::move(x)));
    return S_OK;
}
