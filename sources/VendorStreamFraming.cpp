/*
 * Cuts MPEG-4 and H.264 streams at their start codes inside a caller's buffer and takes 00 00 01
 * F5 records out of it. The frame and unit searches hand different predicates to one shared scan.
 * Records go either by compacting the buffer in one pass, or through a view that lists the
 * surviving ranges and moves bytes only when a requested range spans a gap. Both ways share one
 * record search and one length rule, so they keep the same bytes. The view points into the buffer,
 * so its list holds only while those bytes stay put.
 */
#include "sources/VendorStreamFraming.h"

#include <algorithm>
#include <cstring>

int FindStartCode(const uint8_t* p, int held, int from, bool (*accept)(uint8_t next))
{
    for (int i = std::max(from, 0); i + 3 < held; ++i) {
        // A byte above 1 at i + 2 can belong to no 00 00 01 that starts at i, i + 1 or i + 2, so
        // the scan goes straight to i + 3: two here and one from the loop.
        if (p[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && accept(p[i + 3]))
            return i;
    }
    return -1;
}

int FindVideoObjectStart(const uint8_t* p, int held, bool layerBehind)
{
    for (int at = FindStartCode(p, held, 0, [](uint8_t b) { return b == 0x00; }); at >= 0;
         at = FindStartCode(p, held, at + 1, [](uint8_t b) { return b == 0x00; })) {
        if (!layerBehind)
            return at;
        if (at + 7 < held && p[at + 7] == 0x20)
            return at;
        // The deciding byte is not held yet. A later candidate would lie even nearer the end, so
        // the search stops; a code at 10 needs 18 held bytes.
        if (at + 7 >= held)
            return -1;
    }
    return -1;
}

int Mpeg4FrameEnd(const uint8_t* p, int held, bool zeroEnds)
{
    const int picture = FindStartCode(p, held, 0, [](uint8_t b) { return b == 0xB6; });
    if (picture < 0)
        return -1;
    // Searching from picture + 4 keeps the picture's own code from ending its frame. Whatever
    // precedes that code counts as part of the frame.
    if (zeroEnds)
        return FindStartCode(p, held, picture + 4,
            [](uint8_t b) { return b == 0xB0 || b == 0xB6 || b == 0x00; });
    return FindStartCode(p, held, picture + 4, [](uint8_t b) { return b == 0xB0 || b == 0xB6; });
}

int H264UnitEnd(const uint8_t* p, int held)
{
    // Starting at 4 passes over the unit's own start code at 0. A next byte of 0x67 gives type 7
    // and ends the unit; 0x7C gives 28 and does not.
    return FindStartCode(p, held, 4, [](uint8_t b) {
        const int type = b & 0x1F;
        return type >= 1 && type <= 23;
    });
}

int CapHeld(uint8_t* p, int held)
{
    if (held < kCapThreshold)
        return held;
    std::memmove(p, p + (held - kCapKeep), size_t(kCapKeep));
    return kCapKeep;
}

namespace {

// The first record start (00 00 01 F5) at or after `read` and below
// `scanEnd`; -1 when none.
int FindF5Record(const uint8_t* p, int held, int read, int scanEnd)
{
    // A record starting at scanEnd - 1 has its F5 at scanEnd + 2, so the search range ends just
    // behind that byte.
    const uint8_t* limit = p + std::min(held, scanEnd + 3);
    for (const uint8_t* at = static_cast<const uint8_t*>(
             std::memchr(p + read, 0xF5, size_t(limit - (p + read))));
         at; at = static_cast<const uint8_t*>(std::memchr(at + 1, 0xF5, size_t(limit - (at + 1))))) {
        const int i = int(at - p) - 3;
        if (i >= read && i < scanEnd && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return i;
        if (at + 1 >= limit)
            break;
    }
    return -1;
}

int F5RecordLength(const uint8_t* p, int record)
{
    // The floor of 6 makes the callers' read position advance even when the length field is 0.
    return std::max<int>(ReadLe16(p + record + 4), 6);
}

} // namespace

int StripF5Records(uint8_t* p, int held, bool* waiting, int* moved)
{
    if (waiting)
        *waiting = false;
    int movedBytes = 0;
    // One pass: the bytes behind a removed record move once, however many
    // records follow.
    int write = 0;
    int read = 0;
    const int scanEnd = held - 40;
    while (read < scanEnd) {
        const int record = FindF5Record(p, held, read, scanEnd);
        if (record < 0)
            break;
        const int length = F5RecordLength(p, record);
        // `read` still stands before this record, so the closing move keeps the record and
        // everything behind it for the next call.
        if (record + length > held) {
            if (waiting)
                *waiting = true;
            break;
        }
        if (write != read) {
            std::memmove(p + write, p + read, size_t(record - read));
            movedBytes += record - read;
        }
        write += record - read;
        read = record + length;
    }
    // With 100 bytes held and a 20-byte record at 10, write is 10 and read is 30: the last 70
    // bytes move down and 80 are left.
    if (write != read) {
        std::memmove(p + write, p + read, size_t(held - read));
        movedBytes += held - read;
    }
    if (moved)
        *moved = movedBytes;
    return held - (read - write);
}

F5StrippedView::F5StrippedView(uint8_t* p, int begin, int end)
    : m_p(p)
{
    const uint8_t* q = p + begin;
    const int held = end - begin;
    const int scanEnd = held - 40;
    int read = 0;
    // Same walk as StripF5Records, but noting ranges instead of moving. A 20-byte record at 10 of
    // 100 bytes gives the pieces 0-10 at view position 0 and 30-100 at 10. Empty stretches get no
    // piece.
    while (read < scanEnd) {
        const int record = FindF5Record(q, held, read, scanEnd);
        if (record < 0)
            break;
        const int length = F5RecordLength(q, record);
        if (record + length > held) {
            m_waiting = true;
            break;
        }
        if (record > read) {
            m_pieces.push_back({begin + read, begin + record, m_size});
            m_size += record - read;
        }
        read = record + length;
    }
    if (held > read) {
        m_pieces.push_back({begin + read, end, m_size});
        m_size += held - read;
    }
}

size_t F5StrippedView::PieceOf(int at) const
{
    // A position past the end yields the last piece and an empty list yields 0, so callers check
    // the range first.
    size_t k = 0;
    while (k + 1 < m_pieces.size() && m_pieces[k + 1].at <= at)
        ++k;
    return k;
}

uint8_t F5StrippedView::ByteAt(int at) const
{
    const Piece& piece = m_pieces[PieceOf(at)];
    return m_p[piece.begin + (at - piece.at)];
}

int F5StrippedView::H264UnitEnd(int from) const
{
    const auto accept = [](uint8_t next) {
        const int type = next & 0x1F;
        return type >= 1 && type <= 23;
    };
    const int first = from + 4;
    if (from < 0 || first + 3 >= m_size)
        return -1;
    for (size_t k = PieceOf(first); k < m_pieces.size(); ++k) {
        const Piece& piece = m_pieces[k];
        const int pieceEnd = piece.at + (piece.end - piece.begin);
        // Start codes wholly inside the piece.
        const int start = std::max(first, piece.at);
        const int found = FindStartCode(m_p, piece.end, piece.begin + (start - piece.at), accept);
        if (found >= 0)
            return piece.at + (found - piece.begin) - from;
        // Start codes running on into the next pieces.
        for (int i = std::max(start, pieceEnd - 3); i < pieceEnd && i + 3 < m_size; ++i) {
            // A code starting in a piece's last three bytes continues behind a removed record, so
            // each byte is fetched by its view position.
            if (ByteAt(i) == 0 && ByteAt(i + 1) == 0 && ByteAt(i + 2) == 1 && accept(ByteAt(i + 3)))
                return i - from;
        }
    }
    return -1;
}

uint8_t* F5StrippedView::Contiguous(int from, int length, uint64_t* moved)
{
    if (length <= 0 || m_pieces.empty())
        return m_p + (m_pieces.empty() ? 0 : m_pieces.back().end);
    // The range must lie inside the view. Only its own bytes and the gaps between its pieces are
    // overwritten, so the other view bytes keep their content and positions.
    const size_t first = PieceOf(from);
    const size_t last = PieceOf(from + length - 1);
    Piece& head = m_pieces[first];
    if (first == last)
        return m_p + head.begin + (from - head.at);
    // The bytes of the range before the last piece, and those in it.
    Piece& tail = m_pieces[last];
    const int before = tail.at - from;
    const int after = from + length - tail.at;
    std::vector<Piece> pieces(m_pieces.begin(), m_pieces.begin() + long(first));
    uint8_t* range;
    // With pieces 0-10 and 30-100, from 6 and length 10 give before 4 and after 6: four bytes move
    // up to 26. From 2, the split is 8 and 2, so two bytes move down to 10.
    if (before <= after) {
        // The earlier bytes move up against the last piece, last first.
        int to = tail.begin;
        // Going backwards, each piece lands in space already vacated or in a gap, so no unmoved
        // source is overwritten.
        for (size_t k = last; k-- > first;) {
            const Piece& piece = m_pieces[k];
            const int begin = piece.begin + std::max(0, from - piece.at);
            const int bytes = piece.end - begin;
            to -= bytes;
            std::memmove(m_p + to, m_p + begin, size_t(bytes));
        }
        *moved += uint64_t(before);
        if (from > head.at)
            pieces.push_back({head.begin, head.begin + (from - head.at), head.at});
        pieces.push_back({to, tail.end, from});
        range = m_p + to;
    } else {
        // The later bytes move down behind the first piece's bytes.
        int to = head.end;
        for (size_t k = first + 1; k <= last; ++k) {
            const Piece& piece = m_pieces[k];
            const int bytes = k == last ? after : piece.end - piece.begin;
            std::memmove(m_p + to, m_p + piece.begin, size_t(bytes));
            to += bytes;
        }
        const int headBytes = head.end - head.begin - (from - head.at);
        *moved += uint64_t(length - headBytes);
        pieces.push_back({head.begin, to, head.at});
        if (tail.begin + after < tail.end)
            pieces.push_back({tail.begin + after, tail.end, from + length});
        range = m_p + head.begin + (from - head.at);
    }
    pieces.insert(pieces.end(), m_pieces.begin() + long(last) + 1, m_pieces.end());
    m_pieces = std::move(pieces);
    return range;
}

int RemoveZeroRunTails(uint8_t* p, int& held, int& frameEnd)
{
    int removed = 0;
    for (int i = 4; i < frameEnd - 4; ++i) {
        if (p[i] != 0)
            continue;
        int k = 0;
        while (i + k < frameEnd - 4 && p[i + k] == 0)
            ++k;
        // The loop's own increment then lands on the first byte behind the short run.
        if (k < 4) {
            i += k - 1;
            continue;
        }
        // Only bytes of the frame are taken.
        const int take = std::min(k, frameEnd - (i + k));
        // i stays on the run, so the next round sees it one byte shorter. Five zeros take 5 bytes,
        // then as a run of four take 4 more, if a nonzero byte follows.
        std::memmove(p + i + k, p + i + k + take, size_t(held - (i + k + take)));
        held -= take;
        frameEnd -= take;
        removed += take;
    }
    return removed;
}
