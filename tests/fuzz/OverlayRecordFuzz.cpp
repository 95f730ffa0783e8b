// The overlay record reader over values of any size and content. Beside the
// sanitizers it checks the bounds of what it reads and that writing the item
// and reading it again gives the same item.

#include "camera/OverlayRecord.h"

#include <cstdlib>

namespace {

// A string as the writer stores it: room for the terminator, no half pair.
QString Stored(const QString& text, qsizetype field)
{
    QString cut = text.left(field - 1);
    if (cut.size() < text.size() && !cut.isEmpty() && cut.back().isHighSurrogate())
        cut.chop(1);
    return cut;
}

bool SameFields(const COverlayItem& a, const COverlayItem& b)
{
    return a.m_left == b.m_left && a.m_top == b.m_top && a.m_right == b.m_right
        && a.m_bottom == b.m_bottom && Stored(a.m_text, 260) == b.m_text
        && Stored(a.m_font, 64) == b.m_font && a.m_weight == b.m_weight && a.m_colour == b.m_colour
        && a.m_backColour == b.m_backColour && a.m_opacity == b.m_opacity
        && a.m_alignment == b.m_alignment && a.m_outline == b.m_outline;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    COverlayItem item;
    ReadOverlayRecord(std::span(data, size), item);
    if (item.m_text.size() > 260 || item.m_font.size() > 64)
        std::abort();
    if (item.m_opacity < 0 || item.m_opacity > 100)
        std::abort();
    if (item.m_alignment != 0 && item.m_alignment != 1 && item.m_alignment != 255)
        std::abort();

    const OverlayRecordBytes written = WriteOverlayRecord(item);
    COverlayItem again;
    if (ReadOverlayRecord(written, again) || !SameFields(item, again))
        std::abort();
    return 0;
}
