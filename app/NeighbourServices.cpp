/*
 * Keeps a camera group's composite picture and feeds it to the group's web subscribers.
 * MakeComposite sizes a black pixel buffer for a layout; camera threads then scale their frames
 * and copy them into their tiles, and a draw that finds the hand-out due pushes a copy of the
 * whole picture. Tile drawing reads the columns, rows and size before it takes the composite lock,
 * so those rest on the layout's drawing lock.
 */
#include "app/NeighbourServices.h"

#include "app/RegistryHelpers.h"
#include "platform/media/TileScaler.h"

#include <cstring>

CCameraGroup::CCameraGroup(QString groupName, zk::Clock& clock)
    : name(std::move(groupName))
    , m_clock(clock)
    , m_subscribers(std::make_shared<zk::live::SubscriberList>(clock.NowMs32()))
{
}

CCameraGroup::~CCameraGroup()
{
    // Clients still holding the list find it closed and empty.
    m_subscribers->DropAll(true);
}

bool CCameraGroup::HandOutComposite(const zk::live::FramePtr& composite)
{
    if (!composite || m_subscribers->Count() == 0)
        return false;
    const int quality = int(GetRegDword(kRegistryRoot, QStringLiteral("server"), QStringLiteral("castquality"), 85, KeyOpen::ExistingOnly));
    return m_subscribers->HandOut(composite, quality, m_clock.NowMs32());
}

void CCameraGroup::MakeComposite(const zk::groups::GroupGrid& grid)
{
    DropSubscribers();
    std::lock_guard lock(m_compositeLock);
    columns = grid.columns;
    rows = grid.rows;
    compositeSize = grid.composite.isEmpty() ? QSize() : grid.composite;
    m_composite.clear();
    // Without a grid the buffer stays empty, which makes CopyComposite return null.
    if (!compositeSize.isEmpty())
        m_composite.assign(size_t(compositeSize.width()) * size_t(compositeSize.height()) * 4, 0);
}

void CCameraGroup::FillBlack()
{
    std::lock_guard lock(m_compositeLock);
    std::fill(m_composite.begin(), m_composite.end(), uint8_t(0));
}

void CCameraGroup::DrawCameraTile(
    zk::TileScaler& scaler, const uint8_t* pixels, int width, int height, double aspect, int index)
{
    if (!pixels || compositeSize.isEmpty() || index < 0 || index >= columns * rows)
        return;
    const zk::groups::TileRect rect
        = zk::groups::PlaceInTile(compositeSize, columns, rows, index, aspect);
    // Scaled outside any lock, into the camera's own buffer.
    const uint8_t* tile = scaler.Scale(pixels, width, height, rect.width, rect.height);
    if (!tile)
        return;
    const int compositeHeight = compositeSize.height();
    const size_t compositeStride = size_t(compositeSize.width()) * 4;
    const size_t tileStride = size_t(rect.width) * 4;
    {
        std::lock_guard lock(m_compositeLock);
        // Row j of the picture from the top is row height - 1 - j of both
        // bottom-up buffers.
        for (int j = 0; j < rect.height; ++j) {
            const uint8_t* from = tile + size_t(rect.height - 1 - j) * tileStride;
            // With a composite 480 high and a tile at y 240, 240 high, j = 0 copies tile row 239
            // to composite row 239, and j = 239 copies row 0 to row 0.
            uint8_t* to = m_composite.data() + size_t(compositeHeight - 1 - (rect.y + j)) * compositeStride
                + size_t(rect.x) * 4;
            std::memcpy(to, from, tileStride);
        }
    }
    // Runs after the composite lock is released: CopyComposite takes the same non-recursive mutex.
    // Asking first also spares a full copy for each tile drawn in between.
    if (m_subscribers->Due(m_clock.NowMs32()))
        HandOutComposite(CopyComposite());
}

zk::live::FramePtr CCameraGroup::CopyComposite() const
{
    std::lock_guard lock(m_compositeLock);
    if (m_composite.empty())
        return nullptr;
    return std::make_shared<const zk::live::Frame>(
        compositeSize.width(), compositeSize.height(), m_clock.NowMs32(), m_composite.data());
}
