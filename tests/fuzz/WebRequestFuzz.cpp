// Whole requests through the web server's parsing and routing decisions, as
// a connection takes them: the head, the host, the route, the scaling and
// clip numbers of the query, the live names, the Range header against a
// file, the credentials, the "/cam/" command and the mapping of the path into
// a folder. Beside the sanitizers it checks what the routes rely on: a
// mapped path lies inside its folder, a used range inside the file, a JPEG's
// sides within their bounds, a clip's speed and start within the clip, and
// the host as written into answers URL-safe.

#include "platform/paths/Paths.h"
#include "remote/ClipRules.h"
#include "remote/HttpParse.h"
#include "remote/LiveRoutes.h"
#include "remote/LiveStream.h"
#include "remote/PageRules.h"
#include "remote/RequestRouting.h"

#include <QDir>

#include <cstdlib>
#include <cstring>

using namespace zk::web;

namespace {

std::optional<int32_t> QueryNumber(const RequestHead& head, const char* name)
{
    const auto it = head.query.find(QString::fromLatin1(name));
    if (it == head.query.end())
        return std::nullopt;
    return ParseLong(it->second);
}

// The folder the paths are mapped into: canonical, made once.
const QString& Folder()
{
    static const QString folder = [] {
        const QString path = QDir::tempPath() + QStringLiteral("/zk-web-request-fuzz/www");
        QDir().mkpath(path);
        return zk::CanonicalPath(path);
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    qsizetype consumed = 0;
    if (FindHeadEnd(input, consumed) != HeadState::Complete)
        return 0;
    const RequestHead head = ParseRequestHead(input.first(consumed));
    QString path = head.url;
    QString host = QStringLiteral("127.0.0.1");
    QString portSuffix;
    const auto hostHeader = head.headers.find(QStringLiteral("host"));
    ApplyRequestHost(path, hostHeader == head.headers.end() ? QString() : hostHeader->second, host, portSuffix);
    // A host the server writes into its answers holds nothing that could end
    // a header line or leave a URL.
    if (HeadRefusal(head) == 0 && !HoldsControlCharacter(host)) {
        for (const QChar c : UrlHostText(host)) {
            if (c.unicode() >= 0x80
                || !(c.isLetterOrNumber() || QStringView(u"-._~:[]%").contains(c)))
                std::abort();
        }
    }
    const Route route = RouteForPath(path);

    // The picture size asked for, for a camera of any size.
    const ScaleQuery scale = ParseScaleQuery(head.query);
    for (const QSize frame : {QSize(1, 1), QSize(320, 240), QSize(4096, 2)}) {
        const zk::live::JpegKey key = JpegOutputSize(frame.width(), frame.height(), scale, 100, 85);
        if (key.width < 1 || key.height < 1 || key.width > kMaxJpegSide || key.height > kMaxJpegSide)
            std::abort();
    }
    // A clip's speed and start frame.
    const int32_t speed = ClipSpeed(QueryNumber(head, "speed"));
    if (speed < -kMaxClipSpeedPercent || speed > kMaxClipSpeedPercent)
        std::abort();
    const ClipStart start = ClipStartFrame(QueryNumber(head, "pos"), QueryNumber(head, "time"), 10.0, 100);
    if (start.frame < 0 || start.frame >= 100)
        std::abort();

    // The route's own reading of the path.
    if (route == Route::Image)
        (void)ImageName(path);
    if (route == Route::H264 || route == Route::Mjpg || route == Route::Video || route == Route::Audio)
        (void)SegmentExtension(SplitLiveName(path, path.indexOf(u'/', 1) + 1).rest);
    if (route == Route::Cam)
        (void)ParseCamPath(path + u'?' + head.queryText);

    // The Range header against a file of a few sizes.
    if (const auto range = head.headers.find(QStringLiteral("range")); range != head.headers.end()) {
        const std::string text = range->second.toStdString();
        for (const int64_t fileSize : {int64_t(0), int64_t(1), int64_t(1000), int64_t(5) << 30}) {
            ByteRange used {};
            if (ParseRangeHeader(text, fileSize, used) == RangeResult::Range
                && (used.start < 0 || used.start > used.end || used.end >= fileSize))
                std::abort();
        }
    }
    if (const auto login = head.headers.find(QStringLiteral("authorization")); login != head.headers.end()) {
        if (const std::optional<Credentials> credentials = ParseBasicCredentials(login->second)) {
            if (!IsAcceptableUserName(credentials->user))
                std::abort();
        }
    }

    // A file path: inside the folder or refused.
    if (!head.badPath && route == Route::Other && !path.contains(QStringLiteral(".."))) {
        QString rest = path;
        while (rest.startsWith(u'/') || rest.startsWith(u'\\'))
            rest.remove(0, 1);
        if (const std::optional<QString> mapped = zk::PathInsideCanonicalFolder(Folder(), rest)) {
            if (*mapped != Folder() && !mapped->startsWith(Folder() + u'/'))
                std::abort();
        }
    }
    return 0;
}
