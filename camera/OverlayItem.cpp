/*
 * Converts an overlay item between its thousandths and a pixel rectangle, loads its picture and
 * applies the size rules of a tracker drag. ScaleToRect also sets the aspect that AdjustRect uses
 * for texts; until it has run, that aspect is 0. AdjustRect only gathers the item's picture or
 * text measure into a rule, and AdjustTrackerRect does the arithmetic without touching the item.
 */
#include "camera/OverlayItem.h"

#include "app/ExpandMacros.h"
#include "camera/OverlayRenderer.h"
#include "platform/clock/Clock.h"
#include "platform/paths/Paths.h"

#include <QFile>
#include <QFontMetrics>
#include <QImageReader>

#include <sys/stat.h>

#include <cmath>

namespace {

constexpr int kMinTrackerSize = 10;

} // namespace

COverlayItem::COverlayItem() = default;

COverlayItem::~COverlayItem() = default;

COverlayItem::COverlayItem(const COverlayItem& other) = default;

COverlayItem& COverlayItem::operator=(const COverlayItem& other)
{
    // The target keeps its own text, picture, thousandths and m_rc edges; a full copy needs the
    // copy constructor.
    CRectTracker::operator=(other);
    return *this;
}

void COverlayItem::ScaleToRect(const QRect& frame)
{
    const int frameLeft = frame.left();
    const int frameTop = frame.top();
    const int frameWidth = frame.width();
    const int frameHeight = frame.height();
    m_rcTop = frameTop + zk::MulDiv(frameHeight, m_top, 1000);
    m_rcLeft = frameLeft + zk::MulDiv(frameWidth, m_left, 1000);
    m_rcRight = frameLeft + zk::MulDiv(frameWidth, m_right, 1000);
    // The height is scaled from the difference, not from the bottom edge, so it is the same
    // wherever the item stands: 55 thousandths of 480 lines give (26400 + 500) / 1000 = 26.
    const int height = int((int64_t(m_bottom - m_top) * frameHeight + 500) / 1000);
    m_rcBottom = m_rcTop + height;
    m_rect = QRect(QPoint(m_rcLeft, m_rcTop), QPoint(m_rcRight - 1, m_rcBottom - 1));
    m_aspect = height > 0 ? double(m_rcRight - m_rcLeft) / height : 0.0;
}

void COverlayItem::RectToPerMille(const QRect& area)
{
    const int64_t width = area.width();
    const int64_t height = area.height();
    if (width <= 0 || height <= 0)
        return;
    const auto perMille
        = [](int64_t pixel, int64_t size) { return int((pixel * 1000 + size / 2) / size); };
    const int64_t left = m_rect.left();
    const int64_t top = m_rect.top();
    m_left = perMille(left, width);
    // Left plus width is the edge outside the rectangle, which QRect::right() is not. In an area
    // 640 wide, a left of 320 and a width of 256 become 500 and 900.
    m_right = perMille(left + m_rect.width(), width);
    m_top = perMille(top, height);
    m_bottom = perMille(top + m_rect.height(), height);
}

QString COverlayItem::FontFace() const
{
    return m_font.left(31);
}

bool COverlayItem::LoadPicture()
{
    const QString path = zk::MapWindowsPath(m_text);
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The reader keeps Qt's allocation limit: an oversized picture is refused.
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull())
        return false;
    // A new object, since copies of the item may share the old one; its null `ready` makes the
    // renderer prepare the picture again.
    auto picture = std::make_shared<OverlayPicture>();
    picture->image = image.convertToFormat(QImage::Format_RGB32);
    m_pImage = std::move(picture);
    // This time was taken before the file was read, so a file changed meanwhile differs from it
    // and RefreshPicture loads it again.
    m_fileTime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return true;
}

void COverlayItem::AdjustRect(int handle, TrackerRect& rect) const
{
    AdjustRule rule;
    if (m_pImage && m_pImage->image.height() > 0) {
        rule.picture = true;
        rule.keepProportions = KeepProportions();
        rule.aspect = double(m_pImage->image.width()) / m_pImage->image.height();
    } else {
        rule.aspect = m_aspect;
        rule.textWidth = [this](int height) {
            // DrawText halves the height in the same way, so the width is measured at the font
            // size drawn.
            if (m_halfHeight)
                height /= 2;
            if (height <= 0)
                return 0;
            QString text = m_text;
            ExpandMacros(text);
            return OverlayTextWidth(OverlayFont(*this, height), text + QStringLiteral("  "));
        };
    }
    AdjustTrackerRect(rule, handle, rect);
}

namespace {

// Sets the width to `width` by the handle's rule: the left handles move the
// left edge, top and bottom keep the middle, the others move the right edge.
void ApplyWidth(int handle, int width, TrackerRect& rect)
{
    switch (handle) {
    case 0:
    case 3:
    case 7:
        rect.left = rect.right - width;
        break;
    case 4:
    case 6:
        rect.left += (rect.right - rect.left - width) / 2;
        rect.right = rect.left + width;
        break;
    default:
        rect.right = rect.left + width;
        break;
    }
}

} // namespace

void AdjustTrackerRect(const AdjustRule& rule, int handle, TrackerRect& rect)
{
    // A side handle changes the width, so the height is derived from it first and the width then
    // made from that height: a picture of aspect 2 that keeps its proportions, pulled to width
    // 201, gets height 100 and width 200. The order matters, as the minimum height must be applied
    // before the width follows.
    const bool sideHandle = handle == 5 || handle == 7;
    // An aspect of 0 (an empty rectangle) leaves the bottom alone.
    if (sideHandle && rule.aspect > 0 && (!rule.picture || rule.keepProportions))
        rect.bottom = rect.top + int((rect.right - rect.left) / rule.aspect);
    if (rule.picture) {
        rect.right = std::max(rect.right, rect.left + kMinTrackerSize);
        rect.bottom = std::max(rect.bottom, rect.top + kMinTrackerSize);
        if (rule.keepProportions)
            ApplyWidth(handle, int(std::lround(rule.aspect * (rect.bottom - rect.top))), rect);
        return;
    }
    rect.bottom = std::max(rect.bottom, rect.top + kMinTrackerSize);
    if (rule.textWidth)
        ApplyWidth(handle, rule.textWidth(rect.bottom - rect.top), rect);
}
