/*
 * Moves overlay items between memory and the registry. Loading enumerates a camera's values, turns
 * each binary one into an item through a zero-filled record and loads the picture where the
 * record's flag asks for it; saving builds 692-byte records and replaces the whole key in a batch.
 * Loading inserts at the front while saving writes the last item first, so the two orders must be
 * changed together.
 */
#include "camera/OverlayRecord.h"

#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr zk::DWORD kMaxOverlayValues = 100;

// A string field: up to its terminator or the field's end.
template <size_t N> QString FieldText(const char16_t (&field)[N])
{
    const auto end = std::find(field, field + N, u'\0');
    return zk::Utf16Text(field, qsizetype(end - field));
}

template <size_t N> QString FieldText(const char (&field)[N])
{
    const auto end = std::find(field, field + N, '\0');
    return QString::fromUtf8(field, qsizetype(end - field));
}

// Copies `text` with room for the terminator, never splitting a surrogate
// pair; the rest of the field stays zero.
template <size_t N> void SetFieldText(char16_t (&field)[N], const QString& text)
{
    // For a field of 260 at most 259 units are copied, or 258 if the last of them is a high
    // surrogate whose partner is cut off. No terminator is written, so the field must be zero
    // beforehand.
    qsizetype length = std::min<qsizetype>(text.size(), N - 1);
    if (length > 0 && length < text.size() && text.at(length - 1).isHighSurrogate())
        --length;
    std::memcpy(field, text.utf16(), size_t(length) * sizeof(char16_t));
}

uint32_t StoredAlignment(uint32_t value)
{
    const uint32_t low = value & 0xFF;
    return low == COverlayItem::kAlignLeft || low == COverlayItem::kAlignRight ? low : 0;
}

// Both record forms name their fields alike, so one body serves both. Place and weight are taken
// as stored; OverlayFont limits the weight when drawing.
template <typename Record> bool TakeRecord(const Record& record, COverlayItem& item)
{
    item.m_left = record.place[0];
    item.m_top = record.place[1];
    item.m_right = record.place[2];
    item.m_bottom = record.place[3];
    item.m_text = FieldText(record.text);
    item.m_font = FieldText(record.font);
    item.m_weight = record.weight;
    item.m_colour = record.colour;
    item.m_backColour = record.backColour;
    // Only the low byte counts: 200 becomes 100, and 256 becomes 0.
    item.m_opacity = std::min<int>(record.opacity & 0xFF, 100);
    item.m_alignment = StoredAlignment(record.alignment);
    item.m_outline = record.outline;
    return record.picture == 1;
}

// Copies a value of any size into a zero-filled record.
template <typename Record> Record Copied(std::span<const uint8_t> value)
{
    Record record {};
    // An empty span may hold a null pointer, which memcpy must not get even for 0 bytes. A 16-byte
    // value sets the place alone and leaves the other fields 0.
    if (!value.empty())
        std::memcpy(&record, value.data(), std::min(value.size(), sizeof(Record)));
    return record;
}

QString OverlayKeyPath(const QString& cameraKeyPath)
{
    return cameraKeyPath + QStringLiteral("\\Overlay");
}

} // namespace

bool ReadOverlayRecord(std::span<const uint8_t> value, COverlayItem& item)
{
    if (value.size() == sizeof(OverlayRecordOld))
        return TakeRecord(Copied<OverlayRecordOld>(value), item);
    return TakeRecord(Copied<OverlayRecord>(value), item);
}

OverlayRecordBytes WriteOverlayRecord(const COverlayItem& item)
{
    OverlayRecord record {};
    record.place[0] = item.m_left;
    record.place[1] = item.m_top;
    record.place[2] = item.m_right;
    record.place[3] = item.m_bottom;
    SetFieldText(record.text, item.m_text);
    SetFieldText(record.font, item.m_font);
    record.picture = item.HasPicture() ? 1 : 0;
    record.weight = item.m_weight;
    record.colour = item.m_colour;
    record.backColour = item.m_backColour;
    // Unclamped, -1 would be stored as 0xFFFFFFFF and read back as 100.
    record.opacity = uint32_t(std::clamp(item.m_opacity, 0, 100));
    record.alignment = item.m_alignment;
    record.outline = item.m_outline;
    OverlayRecordBytes bytes {};
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

OverlayList LoadOverlayItems(const QString& cameraKeyPath)
{
    OverlayList items;
    zk::HKEY key = nullptr;
    if (zk::RegOpenKeyEx(
            zk::HKEY_LOCAL_MACHINE, OverlayKeyPath(cameraKeyPath), 0, zk::KEY_READ, &key)
        != zk::ERROR_SUCCESS)
        return items;
    zk::UniqueHKEY holder(key);
    // The limit counts enumerated values, including those skipped for their type.
    for (zk::DWORD i = 0; i < kMaxOverlayValues; ++i) {
        QString name;
        zk::DWORD type = 0;
        zk::DWORD size = 0;
        if (zk::RegEnumValue(key, i, &name, &type, nullptr, &size) != zk::ERROR_SUCCESS)
            break;
        if (type != zk::REG_BINARY)
            continue;
        std::vector<uint8_t> value(size);
        if (size > 0
            && zk::RegEnumValue(key, i, &name, &type, value.data(), &size) != zk::ERROR_SUCCESS)
            break;
        // The second call sets `size` anew; the buffer may shrink to it but never grows.
        value.resize(std::min<size_t>(size, value.size()));
        auto item = std::make_unique<COverlayItem>();
        if (ReadOverlayRecord(value, *item))
            item->LoadPicture();
        items.insert(items.begin(), std::move(item));
    }
    return items;
}

zk::LONG SaveOverlayItems(
    const QString& cameraKeyPath, const OverlayList& items, const OverlayValueWriter& write)
{
    const QString path = OverlayKeyPath(cameraKeyPath);
    // The batch begins before the delete, so that a failure in a later step can bring the old
    // items back.
    zk::RegBatch batch;
    zk::LONG result = zk::RegDeleteTree(zk::HKEY_LOCAL_MACHINE, path);
    // A camera that has no such key yet has nothing to delete.
    if (result == zk::ERROR_FILE_NOT_FOUND)
        result = zk::ERROR_SUCCESS;
    zk::HKEY key = nullptr;
    if (result == zk::ERROR_SUCCESS)
        result = zk::RegCreateKeyEx(zk::HKEY_LOCAL_MACHINE, path, 0, zk::KEY_WRITE, &key);
    zk::UniqueHKEY holder(key);
    // The index is tested before it is decremented, so the unsigned count stops after item 0 and
    // an empty list writes no value.
    for (size_t i = items.size(); i-- > 0 && result == zk::ERROR_SUCCESS;) {
        const OverlayRecordBytes record = WriteOverlayRecord(*items[i]);
        const QString name = QString::number(i);
        result = write
            ? write(key, name, record)
            : zk::RegSetValueEx(key, name, zk::REG_BINARY, record.data(), zk::DWORD(record.size()));
    }
    if (result != zk::ERROR_SUCCESS) {
        batch.Rollback();
        return result;
    }
    return batch.Commit();
}

std::unique_ptr<COverlayItem> MakeDefaultOverlayItem(QSize frameSize)
{
    auto item = std::make_unique<COverlayItem>();
    // A wide frame with so few lines gets twice the thousandths, which keeps the text's pixel
    // height: 110 of 240 lines and 55 of 480 both make 26 in ScaleToRect.
    const bool halfHeight = frameSize.height() <= 288 && frameSize.width() >= 640;
    item->m_left = 500;
    item->m_top = halfHeight ? 875 : 930;
    item->m_right = 900;
    item->m_bottom = 985;
    item->m_text = QStringLiteral("%c");
    item->m_font = QStringLiteral("OCR A Extended");
    item->m_weight = 400;
    item->m_colour = 0xFFFFFF;
    item->m_backColour = 0;
    // With opacity 0, DrawText fills no background behind the text.
    item->m_opacity = 0;
    item->m_alignment = COverlayItem::kAlignCentre;
    item->m_outline = 1;
    return item;
}
