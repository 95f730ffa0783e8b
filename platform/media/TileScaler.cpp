/*
 * Checks the sizes, rebuilds the libswscale context and output buffer when they change, then
 * scales into that buffer.
 */
#include "platform/media/TileScaler.h"

#include <algorithm>
#include <iterator>

extern "C" {
#include <libswscale/swscale.h>
}

namespace zk {

int TileScaler::Flags()
{
    return SWS_BILINEAR;
}

TileScaler::~TileScaler()
{
    sws_freeContext(m_sws);
}

const uint8_t* TileScaler::Scale(
    const uint8_t* source, int sourceWidth, int sourceHeight, int outWidth, int outHeight)
{
    if (!source || sourceWidth <= 0 || sourceHeight <= 0 || outWidth <= 0 || outHeight <= 0)
        return nullptr;
    const int key[4] = {sourceWidth, sourceHeight, outWidth, outHeight};
    // A context that could not be made leaves m_sws null, so the next call tries again even with
    // the same sizes.
    if (!m_sws || !std::equal(std::begin(key), std::end(key), std::begin(m_key))) {
        sws_freeContext(m_sws);
        m_sws = sws_getContext(sourceWidth, sourceHeight, AV_PIX_FMT_BGR0, outWidth, outHeight,
            AV_PIX_FMT_BGR0, Flags(), nullptr, nullptr, nullptr);
        std::copy(std::begin(key), std::end(key), std::begin(m_key));
        m_out.resize(size_t(outWidth) * size_t(outHeight) * 4);
    }
    if (!m_sws)
        return nullptr;
    // Rows are scaled in memory order, which keeps a bottom-up picture bottom-up without negative
    // strides.
    const uint8_t* const in[4] = {source, nullptr, nullptr, nullptr};
    const int inStride[4] = {sourceWidth * 4, 0, 0, 0};
    uint8_t* const out[4] = {m_out.data(), nullptr, nullptr, nullptr};
    const int outStride[4] = {outWidth * 4, 0, 0, 0};
    if (sws_scale(m_sws, in, inStride, 0, sourceHeight, out, outStride) != outHeight)
        return nullptr;
    // Owned by the scaler; the next call may overwrite or reallocate it.
    return m_out.data();
}

} // namespace zk
