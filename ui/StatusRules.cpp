/*
 * Turns raw status data into what the status pages show: frame rates from tick rings, camera rows,
 * time spans, dates and field texts, plus records cut out of an answer's bytes. The functions keep
 * no state of their own; the connection comparison works on the address list and active count that
 * its caller passes in and must keep between calls. Camera rows hold pointers to their status
 * slots rather than copies, so the slots must outlive the rows.
 */
#include "ui/StatusRules.h"

#include "app/SharedStatusBlock.h"
#include "platform/text/Text.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zk::status {

// Rate over the ring's non-zero ticks: intervals divided by the largest distance back from the
// newest tick. Ticks 1000, 1040 and 1080 give 2 intervals over 80 ms, so 25 frames per second.
double FramesPerSecond(const uint32_t* ring, size_t size, size_t newest)
{
    if (size == 0)
        return 0.0;
    // The newest tick is the one written last; an empty entry there (a ring
    // read mid-reset) falls back to the largest tick.
    uint32_t top = ring[newest % size];
    if (top == 0) {
        for (size_t i = 0; i < size; ++i)
            top = std::max(top, ring[i]);
    }
    int count = 0;
    uint32_t span = 0;
    for (size_t i = 0; i < size; ++i) {
        if (ring[i] == 0)
            continue;
        ++count;
        // Unsigned subtraction keeps the distance right when the tick counter has wrapped between
        // the two entries.
        span = std::max(span, uint32_t(top - ring[i]));
    }
    // One tick has no interval, and equal ticks would divide by zero.
    if (count < 2 || span == 0)
        return 0.0;
    return double(count - 1) * 1000.0 / double(span);
}

double SlotFramesPerSecond(const CameraStatus& slot)
{
    uint32_t ring[kFrameTimeRingSize];
    for (int i = 0; i < kFrameTimeRingSize; ++i)
        ring[i] = LoadShared(slot.frameTimes[i]);
    // The newest entry lies one before the counter. Adding the ring size first lets counter 0 lead
    // to the last index instead of going below zero.
    const uint32_t counter = LoadShared(slot.frameTimeCounter);
    return FramesPerSecond(
        ring, kFrameTimeRingSize, (counter + kFrameTimeRingSize - 1) % kFrameTimeRingSize);
}

// Only %D is unbounded; the other fields wrap and are padded to two digits. With "%D %H:%M:%S",
// 93784 seconds give "1 02:03:04". Negative spans count as zero.
QString FormatSpan(int64_t seconds, const QString& format)
{
    seconds = std::max<int64_t>(seconds, 0);
    const auto two = [](int64_t value) {
        return QStringLiteral("%1").arg(qlonglong(value), 2, 10, QChar(u'0'));
    };
    QString out;
    out.reserve(format.size() + 8);
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        // A lone "%" at the end is kept as text, which also keeps the ++i below inside the string.
        if (c != u'%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        const QChar field = format[++i];
        switch (field.unicode()) {
        case u'D':
            out += QString::number(seconds / 86400);
            break;
        case u'H':
            out += two(seconds / 3600 % 24);
            break;
        case u'M':
            out += two(seconds / 60 % 60);
            break;
        case u'S':
            out += two(seconds % 60);
            break;
        case u'%':
            out += u'%';
            break;
        default:
            out += c;
            out += field;
            break;
        }
    }
    return out;
}

namespace {

StatusCameraRow CameraRow(const RowCamera& camera)
{
    StatusCameraRow row;
    // One arg call fills both places, so a "%2" inside the camera name is not replaced.
    row.text = QStringLiteral("%1 (%2)").arg(camera.name, camera.shortName);
    if (camera.slot && LoadShared(camera.slot->slotIndex) >= 0 && LoadShared(camera.slot->inUse))
        row.slot = camera.slot;
    return row;
}

} // namespace

// A camera listed in several groups gets a row under each. Without groups there are no headings at
// all.
std::vector<StatusCameraRow> BuildCameraRows(const std::vector<RowGroup>& groups,
    const std::vector<RowCamera>& sorted, const QString& otherCameras)
{
    std::vector<StatusCameraRow> rows;
    for (const RowGroup& group : groups) {
        rows.push_back({true, QStringLiteral("+") + group.name, nullptr});
        for (const RowCamera& member : group.members)
            rows.push_back(CameraRow(member));
    }
    if (!groups.empty())
        rows.push_back({true, otherCameras, nullptr});
    for (const RowCamera& camera : sorted) {
        if (!camera.hasOwnGroup)
            rows.push_back(CameraRow(camera));
    }
    return rows;
}

// The order of addresses counts: two swapped entries are enough for RedrawAll.
ConnectionsUpdate ChooseConnectionsUpdate(std::vector<uint32_t>& addresses, int& activeCount,
    const std::vector<ConnectionRecord>& records)
{
    ConnectionsUpdate update;
    const auto remember = [&] {
        addresses.clear();
        for (const ConnectionRecord& record : records)
            addresses.push_back(record.address);
    };
    if (records.size() != addresses.size()) {
        remember();
        update.kind = ConnectionsUpdate::Reset;
        return update;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].address != addresses[i]) {
            remember();
            update.kind = ConnectionsUpdate::RedrawAll;
            return update;
        }
    }
    // Counting stops at the first inactive record, so this relies on active records coming first.
    int active = 0;
    while (size_t(active) < records.size() && records[size_t(active)].active)
        ++active;
    update.kind = ConnectionsUpdate::RedrawLeading;
    // The larger count also covers rows that have just gone inactive: 3 active before and 1 now
    // redraws 3 rows.
    update.leadingRows = std::min(std::max(active, activeCount), int(records.size()));
    activeCount = active;
    return update;
}

std::vector<ConnectionRecord> ParseConnectionRecords(const QByteArray& bytes, size_t limit)
{
    std::vector<ConnectionRecord> records;
    const size_t whole = size_t(bytes.size()) / sizeof(ConnectionRecord);
    for (size_t i = 0; i < whole && records.size() < limit; ++i) {
        ConnectionRecord record;
        std::memcpy(&record, bytes.constData() + i * sizeof(ConnectionRecord), sizeof record);
        // The end marker is a record of its own and is not returned, unlike in ParseLogRecords,
        // where the final record is kept.
        if (record.last != 0)
            break;
        records.push_back(record);
    }
    return records;
}

std::vector<LogRecord> ParseLogRecords(const QByteArray& bytes, size_t limit)
{
    std::vector<LogRecord> records;
    const size_t whole = size_t(bytes.size()) / sizeof(LogRecord);
    for (size_t i = 0; i < whole && records.size() < limit; ++i) {
        LogRecord record;
        // Copied out because the byte buffer promises no alignment for the record type; a partial
        // record at the end is ignored.
        std::memcpy(&record, bytes.constData() + i * sizeof(LogRecord), sizeof record);
        records.push_back(record);
        if (record.next == 0)
            break;
    }
    return records;
}

// A field filled to capacity needs no terminating zero.
QString FieldText(const char16_t* field, size_t capacity)
{
    size_t length = 0;
    while (length < capacity && field[length] != 0)
        ++length;
    return zk::Utf16Text(field, qsizetype(length));
}

QDateTime OleDateToDateTime(double oleDate)
{
    const double days = std::floor(oleDate);
    const int64_t ms = std::llround((oleDate - days) * 86400000.0);
    const QDate date = QDate(1899, 12, 30).addDays(int64_t(days));
    // Adding milliseconds lets a fraction rounded up to 86400000 roll into the next day. For
    // example, 2.25 becomes 1900-01-01 06:00.
    return QDateTime(date, QTime(0, 0)).addMSecs(ms);
}

} // namespace zk::status
