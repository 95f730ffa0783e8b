#include "sources/IpCamAddress.h"

#include <limits>

namespace {

constexpr int kMaxPort = 65535;

// The leading decimal digits of `text` from `from`, saturated; none when
// there are none.
std::optional<long long> LeadingNumber(const QString& text, qsizetype from)
{
    long long value = 0;
    qsizetype i = from;
    for (; i < text.size() && text[i].isDigit() && text[i].unicode() < 128; ++i) {
        if (value < std::numeric_limits<int>::max())
            value = value * 10 + (text[i].unicode() - u'0');
    }
    if (i == from)
        return std::nullopt;
    return value;
}

int ClampPort(long long port)
{
    return port < 0 || port > kMaxPort ? kMaxPort : int(port);
}

} // namespace

std::optional<int> RtspPortFromName(const QString& name)
{
    static const QString kPort = QStringLiteral("port ");
    const qsizetype at = name.indexOf(kPort, 0, Qt::CaseSensitive);
    if (at < 0)
        return std::nullopt;
    const std::optional<long long> port = LeadingNumber(name, at + kPort.size());
    if (!port)
        return std::nullopt;
    return ClampPort(*port);
}

CameraAddress NormaliseCameraAddress(CameraAddress typed)
{
    static const QString kScheme = QStringLiteral("http://");
    CameraAddress out = typed;
    out.address = typed.address.trimmed();
    if (out.address.startsWith(kScheme, Qt::CaseInsensitive))
        out.address.remove(0, kScheme.size());
    const qsizetype colon = out.address.indexOf(u':', 1);
    if (colon > 0) {
        const std::optional<long long> port = LeadingNumber(out.address, colon + 1);
        if (port && *port > 0)
            out.httpPort = ClampPort(*port);
        out.address.truncate(colon);
    }
    out.httpPort = ClampPort(out.httpPort);
    out.rtspPort = ClampPort(out.rtspPort);
    return out;
}
