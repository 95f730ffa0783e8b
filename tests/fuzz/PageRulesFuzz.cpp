// The page routes' parsers over arbitrary bytes: the template expander, the
// "/cam/" parse and the mapping of a URL into the web root. Beside the
// sanitizers it checks that an expansion without replacements never grows,
// that a PTZ id comes only from a position 0-23, and that a mapped path lies
// inside the root.

#include "remote/PageRules.h"
#include "remote/WebConnection.h"

#include "platform/paths/Paths.h"

#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>

using namespace zk::web;

namespace {

const QString& Root()
{
    static QTemporaryDir dir;
    static const QString root = [] {
        QDir().mkpath(dir.path() + QStringLiteral("/www/sub"));
        return zk::CanonicalPath(dir.path() + QStringLiteral("/www"));
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));

    const QByteArray dropped = ExpandTemplate(input, TokenLookup());
    if (dropped.size() > input.size())
        std::abort();
    const QByteArray replaced
        = ExpandTemplate(input, [](QByteArrayView) { return QByteArray("%%"); });
    (void)replaced;

    const QString text = QString::fromUtf8(input);
    const CamRequest request = ParseCamPath(QStringLiteral("/cam/") + text);
    if (const std::optional<int> id = PtzCommandId(request.pos)) {
        if (request.pos < 0 || request.pos > 23 || *id < 58686 || *id > 58740)
            std::abort();
    }

    static zk::Clock& clock = zk::SystemClock();
    auto settings = std::make_shared<ServerSettings>();
    settings->webRoot = Root();
    CWebConnection connection(settings, clock);
    const QString url = u'/' + text;
    if (!url.startsWith(QStringLiteral("/clips/"), Qt::CaseInsensitive)
        && !url.startsWith(QStringLiteral("/stored/"), Qt::CaseInsensitive)) {
        if (const std::optional<CWebConnection::MappedUrl> mapped = connection.MapUrl(url)) {
            if (mapped->path != Root() && !mapped->path.startsWith(Root() + u'/'))
                std::abort();
        }
    }
    return 0;
}
