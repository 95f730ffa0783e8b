/*
 * Packs plain connection values into fixed-size records and exposes records as raw bytes. Both
 * makers clear the whole record first, which supplies the zero fields and the text terminators.
 */
#include "app/ConnectionRecord.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies at most N - 1 units, 62 of the 63 here, and writes no terminator: the field must already
// be zero.
template <size_t N> void CopyText(char16_t (&field)[N], const QString& text)
{
    const size_t count = std::min(size_t(text.size()), N - 1);
    std::memcpy(field, text.utf16(), count * sizeof(char16_t));
}

} // namespace

ConnectionRecord MakeConnectionRecord(const ConnectionFacts& facts)
{
    ConnectionRecord r;
    std::memset(&r, 0, sizeof r);
    r.active = facts.active ? 1 : 0;
    r.address = facts.address;
    CopyText(r.user, facts.user);
    CopyText(r.object, facts.object);
    r.kbps = facts.kbps;
    r.framesPerSecond = facts.framesPerSecond;
    r.secondsConnected = facts.secondsConnected;
    r.connectTime = facts.connectTime;
    r.previousSeconds = facts.previousSeconds;
    r.units = facts.units;
    r.visits = facts.visits;
    return r;
}

ConnectionRecord ClosingConnectionRecord()
{
    ConnectionRecord r;
    std::memset(&r, 0, sizeof r);
    r.last = 1;
    return r;
}

// Makes a deep copy, so the records may go away afterwards.
QByteArray RecordBytes(const ConnectionRecord* records, size_t count)
{
    return QByteArray(reinterpret_cast<const char*>(records), qsizetype(count * sizeof *records));
}
