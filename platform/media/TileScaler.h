#pragma once
// Scales bottom-up 32-bit BGRX pictures into a buffer of its own, keeping one
// libswscale context for as long as the sizes stay the same.
//
// Threading: one scaler belongs to one thread (a camera thread keeps one per
// tile it draws).

#include <cstdint>
#include <vector>

struct SwsContext;

namespace zk {

class TileScaler {
public:
    // The libswscale flags of every scale.
    static int Flags();

    TileScaler() = default;
    ~TileScaler();
    TileScaler(const TileScaler&) = delete;
    TileScaler& operator=(const TileScaler&) = delete;

    // Scales `source` (rows of sourceWidth * 4 bytes) to outWidth x outHeight;
    // returns the rows (outWidth * 4 bytes each, bottom-up as the source), or
    // null for an empty size or a failed scale.
    const uint8_t* Scale(
        const uint8_t* source, int sourceWidth, int sourceHeight, int outWidth, int outHeight);

private:
    SwsContext* m_sws = nullptr;
    int m_key[4] = {0, 0, 0, 0};
    std::vector<uint8_t> m_out;
};

} // namespace zk
