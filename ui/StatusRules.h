#pragma once
// The status window's rules without widgets: the frame rate of a frame-time
// ring, time spans as "%D:%H:%M:%S", the Cameras page's rows from the camera
// groups and the cameras, the Connections page's update choice, and the
// records of the console's "clist" and "mlist" answers.

#include "app/ConnectionRecord.h"
#include "app/MessageLog.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <vector>

struct CameraStatus;

namespace zk::status {

// Frames per second of a frame-time ring (ticks, 0 = empty entry; `newest`
// is the index written last): (n - 1) x 1000 / span over the n non-zero
// entries, the span being the largest unsigned 32-bit difference between the
// newest entry and the others. 0 with fewer than two entries or a span of 0.
double FramesPerSecond(const uint32_t* ring, size_t size, size_t newest);
// The same for a camera slot's ring, read field by field.
double SlotFramesPerSecond(const CameraStatus& slot);

// `seconds` (not negative) as `format` with %D whole days, %H hours, %M
// minutes and %S seconds (the last three two digits), %% a percent sign.
QString FormatSpan(int64_t seconds, const QString& format);

// One row of the Cameras page.
struct StatusCameraRow {
    bool isGroup = false;
    QString text;
    CameraStatus* slot = nullptr; // none: the camera has no slot in use
};

// A camera as the rows need it.
struct RowCamera {
    QString name;
    QString shortName;
    CameraStatus* slot = nullptr; // none, or a slot whose index may be negative
    bool hasOwnGroup = false;
};
struct RowGroup {
    QString name;
    std::vector<RowCamera> members;
};

// `groups`: the listed groups (group 0 left out), `sorted`: every camera in
// layout order. Group rows "+name" with their members, then, when there are
// groups, `otherCameras` as a group row, then every camera without an own
// group. A camera's row is "name (short name)".
std::vector<StatusCameraRow> BuildCameraRows(const std::vector<RowGroup>& groups,
    const std::vector<RowCamera>& sorted, const QString& otherCameras);

// What a Connections refresh does to the list.
struct ConnectionsUpdate {
    enum Kind { Reset, RedrawAll, RedrawLeading } kind = Reset;
    int leadingRows = 0; // RedrawLeading: rows 0 to leadingRows - 1
};
// `addresses` and `activeCount` are the page's memory and are brought up to
// date; `records` the new list.
ConnectionsUpdate ChooseConnectionsUpdate(std::vector<uint32_t>& addresses, int& activeCount,
    const std::vector<ConnectionRecord>& records);

// The records of a "clist" answer: whole records while the end marker is 0,
// at most `limit` of them; a cut record at the end is dropped.
inline constexpr size_t kMaxConnectionRecords = 1024;
inline constexpr size_t kMaxMessageRecords = 1000;
std::vector<ConnectionRecord> ParseConnectionRecords(
    const QByteArray& bytes, size_t limit = kMaxConnectionRecords);
// The records of an "mlist" answer: whole records up to and including the
// first whose `next` is 0, at most `limit`.
std::vector<LogRecord> ParseLogRecords(const QByteArray& bytes, size_t limit = kMaxMessageRecords);

// A zero-terminated UTF-16 field as text.
QString FieldText(const char16_t* field, size_t capacity);
// An OLE automation date (days since 1899-12-30, local time) as a date-time.
class QDateTime OleDateToDateTime(double oleDate);

} // namespace zk::status
