/*
 * Finds the picture size in an MPEG-4 video object layer header and restarts reception when it is
 * not the camera's current one. ReadMpeg4VolSize walks the header bit by bit, because the optional
 * fields ahead of the size shift its position. ParseMpeg4VolSize, a member of CIpCamSocket, checks
 * the result and ends the socket's session on a change. Both use up the reader they are given.
 */
#include "sources/Mpeg4VolSize.h"

#include "sources/IpCamSocket.h"

namespace {

constexpr uint64_t kStartPair0 = 0x0000010000000120ull;
constexpr uint64_t kStartPair1 = 0x0000010100000120ull;
constexpr int kShapeRectangular = 0;
constexpr int kShapeBinaryOnly = 2;
constexpr int kShapeGrayscale = 3;
constexpr int kExtendedPar = 15;
constexpr int kVbvParameterBits = 79;

// The bits of vop_time_increment: enough for resolution - 1, at least one.
int IncrementBits(uint32_t resolution)
{
    // Counts the bits of resolution - 1: 30000 gives 29999, which needs 15 bits; 25 gives 24 and 5
    // bits; 0 and 1 give the minimum of 1.
    int bits = 0;
    for (uint32_t v = resolution > 0 ? resolution - 1 : 0; v; v >>= 1)
        ++bits;
    return bits < 1 ? 1 : bits;
}

} // namespace

std::optional<QSize> ReadMpeg4VolSize(BitReader& bits)
{
    uint64_t window = 0;
    for (;;) {
        if (bits.BitsLeft() < 8)
            return std::nullopt;
        window = (window << 8) | bits.ReadBits(8);
        if (window == kStartPair0 || window == kStartPair1)
            break;
    }
    bits.ReadBits(1); // random_accessible_vol
    bits.ReadBits(8); // video_object_type_indication
    int verid = 1;
    if (bits.ReadBits(1)) { // is_object_layer_identifier
        verid = int(bits.ReadBits(4));
        bits.ReadBits(3); // priority
    }
    if (bits.ReadBits(4) == kExtendedPar)
        bits.ReadBits(16); // par_width, par_height
    if (bits.ReadBits(1)) { // vol_control_parameters
        bits.ReadBits(3); // chroma_format, low_delay
        if (bits.ReadBits(1)) {
            // Skips the 79 bits in four reads of 16 and a last one of 15.
            for (int left = kVbvParameterBits; left > 0; left -= 16)
                bits.ReadBits(left < 16 ? left : 16);
        }
    }
    const int shape = int(bits.ReadBits(2));
    if (shape == kShapeGrayscale && verid != 1)
        bits.ReadBits(4); // video_object_layer_shape_extension
    bits.ReadBits(1); // marker
    const uint32_t resolution = bits.ReadBits(16);
    bits.ReadBits(1); // marker
    if (bits.ReadBits(1)) // fixed_vop_rate
        bits.ReadBits(IncrementBits(resolution));
    if (shape == kShapeBinaryOnly || shape != kShapeRectangular)
        return std::nullopt;
    bits.ReadBits(1);
    const int width = int(bits.ReadBits(13));
    bits.ReadBits(1);
    const int height = int(bits.ReadBits(13));
    if (bits.ReadBits(1) != 1) // the marker after the height; missing when cut short
        return std::nullopt;
    return QSize(width, height);
}

bool CIpCamSocket::ParseMpeg4VolSize(BitReader& bits)
{
    const std::optional<QSize> size = ReadMpeg4VolSize(bits);
    if (!size || size->width() == 0 || size->height() == 0 || size->width() % 8 != 0
        || size->height() % 8 != 0 || !m_services.camera)
        return false;
    // An unchanged size needs no restart, so false tells the caller to go on decoding. True means
    // the socket is already shut down and in state 0.
    if (*size == m_services.camera->FrameSize())
        return false;
    m_services.camera->RequestSizeRestart(*size);
    ShutDown(2);
    m_state = 0;
    return true;
}
