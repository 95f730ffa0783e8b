// The HTTP client's header collector, header lookup, Content-Length and
// "Location" parsing over arbitrary bytes. Beside the sanitizers it checks
// that the collected block stays under its cap and that every resolved
// redirect is an http or https URL with a host, a port and an absolute path.

#include "app/HttpHeaders.h"

#include <cstdlib>

namespace {

void CheckTarget(const std::optional<HttpTarget>& target)
{
    if (!target)
        return;
    if ((target->scheme != "http" && target->scheme != "https") || target->host.isEmpty()
        || target->port == 0 || !target->path.startsWith('/'))
        std::abort();
    const QByteArray url = target->Url();
    if (url.contains('\r') || url.contains('\n') || url.contains('\0'))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));

    // Lines as curl hands them over, each with its line end.
    HttpHeaderCollector collector;
    qsizetype pos = 0;
    while (pos < input.size()) {
        qsizetype end = input.indexOf('\n', pos);
        end = end < 0 ? input.size() : end + 1;
        if (!collector.AddLine(input.sliced(pos, end - pos)))
            break;
        if (std::size_t(collector.Raw().size()) > HttpHeaderCollector::kMaxBytes)
            std::abort();
        pos = end;
    }
    if (collector.Complete() && collector.Status() < 200)
        std::abort();

    const QByteArray& raw = collector.Raw();
    if (auto length = FindHeaderValue(raw, "content-length"))
        ParseContentLength(*length);
    const HttpTarget base {"http", "127.0.0.1", 8080, "/a/b?c"};
    if (auto location = FindHeaderValue(raw, "Location"))
        CheckTarget(ResolveLocation(base, *location));
    // The whole input as a "Location" value, too.
    CheckTarget(ResolveLocation(base, input));
    return 0;
}
