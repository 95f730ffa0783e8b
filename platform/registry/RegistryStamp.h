#pragma once

#include <cstdint>

namespace zk {

// Inside a RegReadSnapshot: a stamp of the state of the store this thread
// reads. While nothing has been committed since the thread's connection
// settled its stamp, the stamp is given without a read transaction;
// otherwise the snapshot's read starts here if no read has started it. Two
// snapshots with the same stamp read the same state (no commit by any
// connection of any process in between), so what was derived from reads under
// a stamp holds wherever the stamp is seen again. Different stamps may still
// read equal states. 0 when there is none (outside a snapshot, inside a
// batch, or when the store cannot be read).
uint64_t RegSnapshotStamp();

// A value derived from store reads, kept for the stamp it was read under and
// given again, without reading, while this thread's snapshots show that stamp.
// Meant for a thread_local: stamps are those of the thread's own connection.
template <class T> class StampedValue {
public:
    template <class Read> T Get(Read&& read)
    {
        const uint64_t stamp = RegSnapshotStamp();
        if (stamp != 0 && stamp == m_stamp)
            return m_value;
        T value = read();
        // A read that wrote (a key made on first use) ended the snapshot: the
        // value is then kept from the next request on.
        if (stamp != 0 && RegSnapshotStamp() == stamp) {
            m_stamp = stamp;
            m_value = value;
        }
        return value;
    }

private:
    uint64_t m_stamp = 0;
    T m_value {};
};

} // namespace zk
