/*
 * Turns the dialog's typed text and model names into a bare address and port numbers. Digits are
 * read by LeadingNumber, which saturates instead of overflowing, and ClampPort narrows the result
 * to int. SplitAddress does the cutting for both NormaliseCameraAddress and AddressPort, so the
 * two agree about which number is the port.
 */
#include "sources/IpCamAddress.h"

#include <limits>
#include <utility>

namespace {

constexpr int kMaxPort = 65535;

// The leading decimal digits of `text` from `from`, saturated; none when
// there are none.
std::optional<long long> LeadingNumber(const QString& text, qsizetype from)
{
    long long value = 0;
    qsizetype i = from;
    for (; i < text.size() && text[i].isDigit() && text[i].unicode() < 128; ++i) {
        // Digits past this point are passed over but not added, so a long run cannot overflow:
        // 99999999999 stops at 9999999999, which ClampPort then turns into 65535.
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

namespace {

// The typed address without blanks and a leading "http://", cut at a ":"
// after its first character, and the port after that ":" when above 0.
std::pair<QString, std::optional<long long>> SplitAddress(const QString& typed)
{
    static const QString kScheme = QStringLiteral("http://");
    QString address = typed.trimmed();
    if (address.startsWith(kScheme, Qt::CaseInsensitive))
        address.remove(0, kScheme.size());
    std::optional<long long> port;
    // Starting at 1 leaves a text such as ":8080" whole, with no port taken from it.
    const qsizetype colon = address.indexOf(u':', 1);
    if (colon > 0) {
        port = LeadingNumber(address, colon + 1);
        // With "cam:0" the address is still cut to "cam", but the port box keeps its number.
        if (port && *port <= 0)
            port.reset();
        address.truncate(colon);
    }
    return {address, port};
}

} // namespace

CameraAddress NormaliseCameraAddress(CameraAddress typed)
{
    CameraAddress out = typed;
    const auto [address, port] = SplitAddress(typed.address);
    out.address = address;
    out.httpPort = ClampPort(port.value_or(out.httpPort));
    out.rtspPort = ClampPort(out.rtspPort);
    return out;
}

std::optional<long long> AddressPort(const QString& typedAddress)
{
    return SplitAddress(typedAddress).second;
}
