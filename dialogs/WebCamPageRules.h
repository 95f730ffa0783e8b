#pragma once
// The pure rules of the camera sheet's Post and Webcast pages: the typed
// size of posted images, which controls the two pages' checks enable, the
// pull port proposed for a camera without one and the arithmetic of the
// JPEG size estimate.
//
// Threading: none; plain functions.

#include <QSize>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>

namespace zk::webcampage {

// A posted image size; 0 x 0 is the camera's own size.
struct PostSize {
    int width = 0;
    int height = 0;
    bool operator==(const PostSize&) const = default;
};

// The largest side a typed size may have: the posting thread allocates its
// image at that size.
inline constexpr int kMaxPostSide = 8192;

// The size list's item data: width << 16 | height.
constexpr uint32_t SizeItemData(int width, int height)
{
    return uint32_t(width) << 16 | uint32_t(height);
}
constexpr PostSize SizeOfItemData(uint32_t data)
{
    return {int(data >> 16), int(data & 0xFFFF)};
}

// The typed size, lower-cased: no "x", or an "x" first, is 0 x 0; otherwise
// the leading integer and the integer after the "x" become the size when both
// are above 75, multiples of 4 and at most kMaxPostSide; else `current`
// stays.
PostSize ParseTypedSize(const QString& text, PostSize current);

// "%d x %d", or "(default)" when either side is 0.
QString SizeText(PostSize size);
inline const QString kDefaultSizeText = QStringLiteral("(default)");

// The Post page's checks.
struct PostFlags {
    bool enable = false; // "enable"
    bool postStart = false; // "poststart"
    bool ring = false;
    bool timed = false;
    bool motion = false;
    bool targetFile = false;
    bool targetFtp = false;
};

// What they enable.
struct PostEnabling {
    bool posting
        = false; // size, quality, file name, schedule, snapshot, timer, motion, ring checks
    bool targets = false; // the two target checks
    bool ringEdits = false; // ring size edit and spin, "preserve time order"
    bool rateEdits = false; // update period edit and spin
    bool motionEdits = false; // motion period edit and spin
    bool folder = false; // folder edit and its "..."
    bool ftp = false; // server list, its "..." and the remote folder edit
    bool operator==(const PostEnabling&) const = default;
};
PostEnabling PostEnablingFor(const PostFlags& f);

// The Webcast page's checks and radio buttons.
struct WebcastFlags {
    bool jpeg = false; // "jpegstream"
    bool wm = false; // "wmstream"
    bool push = false; // "push": push to a server, else pull from a port
    bool ipLimit = false; // "iplimit"
};

struct WebcastEnabling {
    bool jpegEdits = false; // quality and scale edits and spins
    bool wmOptions = false; // radios, audio/video list, "Profile...", "Limit IP access:"
    bool pull = false; // port and client-limit edits and spins
    bool push = false; // push server, user and password edits
    bool addressList = false; // the address list edit
    bool operator==(const WebcastEnabling&) const = default;
};
WebcastEnabling WebcastEnablingFor(const WebcastFlags& f);

// The first pull port proposed for a camera without one.
inline constexpr int kFirstProposedPort = 8880;
// From kFirstProposedPort upward, the first port that none of `ports` (the
// running cameras' webcast ports) holds.
int ProposeWebcastPort(std::span<const int> ports);

// The JPEG estimate's ranges.
inline constexpr int kMinScale = 10;
inline constexpr int kMaxScale = 100;
inline constexpr int kMinQuality = 0;
inline constexpr int kMaxQuality = 100;

// The picture size at `scale` percent (MulDiv rounding).
QSize ScaledSize(QSize image, int scale);
// Whether an estimate is made for these figures.
bool EstimateApplies(int scale, int quality);
// "[%5.1f KB]" of `bytes` / 1024.
QString EstimateText(size_t bytes);

} // namespace zk::webcampage
