/*
 * Supplies the rules for posting pictures and webcasting: reading a typed size, deciding which
 * controls the flags enable, proposing a free port and showing a size estimate. The functions work
 * on their arguments alone and change nothing outside, so the caller applies the results.
 */
#include "dialogs/WebCamPageRules.h"

#include "platform/clock/Clock.h"

#include <algorithm>

namespace zk::webcampage {

namespace {

// The leading integer of `text` as atoi reads it: blanks, a sign, digits;
// 0 when there is none. Saturates instead of wrapping.
int LeadingInteger(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    int64_t value = 0;
    // Held at the 32-bit maximum, the value fits an int with either sign.
    for (; i < text.size() && text[i].isDigit() && text[i].unicode() < 128; ++i)
        value = std::min<int64_t>(value * 10 + (text[i].unicode() - u'0'), INT32_MAX);
    return int(negative ? -value : value);
}

bool Acceptable(int side)
{
    return side > 75 && side % 4 == 0 && side <= kMaxPostSide;
}

} // namespace

PostSize ParseTypedSize(const QString& text, PostSize current)
{
    const QString lower = text.toLower();
    const qsizetype x = lower.indexOf(u'x');
    if (x <= 0)
        return {};
    // Reading stops at the first character that is no digit, so the width needs no cutting at the
    // x. A missing number reads as 0, which Acceptable refuses: "640 x" keeps current, whereas a
    // text without an x gives a default PostSize.
    const int width = LeadingInteger(lower);
    const int height = LeadingInteger(QStringView(lower).mid(x + 1));
    if (Acceptable(width) && Acceptable(height))
        return {width, height};
    return current;
}

QString SizeText(PostSize size)
{
    if (size.width == 0 || size.height == 0)
        return kDefaultSizeText;
    return QStringLiteral("%1 x %2").arg(size.width).arg(size.height);
}

PostEnabling PostEnablingFor(const PostFlags& f)
{
    PostEnabling e;
    e.posting = f.enable;
    // Targets stay enabled for postStart even with enable off, and folder and ftp follow them; the
    // ring, rate and motion edits need enable itself.
    e.targets = f.enable || f.postStart;
    e.ringEdits = f.enable && f.ring;
    e.rateEdits = f.enable && f.timed;
    e.motionEdits = f.enable && f.motion;
    e.folder = e.targets && f.targetFile;
    e.ftp = e.targets && f.targetFtp;
    return e;
}

WebcastEnabling WebcastEnablingFor(const WebcastFlags& f)
{
    WebcastEnabling e;
    e.jpegEdits = f.jpeg;
    e.wmOptions = f.wm;
    // Pull and push exclude each other, and both are off without wm.
    e.pull = f.wm && !f.push;
    e.push = f.wm && f.push;
    e.addressList = f.wm && f.ipLimit;
    return e;
}

int ProposeWebcastPort(std::span<const int> ports)
{
    int port = kFirstProposedPort;
    // From the last camera to the first; after each increase the scan
    // starts again.
    for (bool again = true; again;) {
        again = false;
        for (auto at = ports.rbegin(); at != ports.rend(); ++at) {
            if (*at == port) {
                // Each increase moves past a port in the list, so the scan ends, and the result is
                // the lowest free port from the start value up, whatever the list order. With the
                // first two ports taken it proposes the third.
                ++port;
                again = true;
                break;
            }
        }
    }
    return port;
}

QSize ScaledSize(QSize image, int scale)
{
    // A 640 x 480 image at scale 50 gives 320 x 240.
    return {MulDiv(image.width(), scale, 100), MulDiv(image.height(), scale, 100)};
}

bool EstimateApplies(int scale, int quality)
{
    return scale >= kMinScale && scale <= kMaxScale && quality >= kMinQuality
        && quality <= kMaxQuality;
}

QString EstimateText(size_t bytes)
{
    // The number is padded to five characters: 1536 bytes show as "[  1.5 KB]".
    return QString::asprintf("[%5.1f KB]", double(bytes) / 1024.0);
}

} // namespace zk::webcampage
