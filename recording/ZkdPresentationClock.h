#pragma once
// Presentation times of a zkd clip's video records for playback: the first
// video record read is shown at 0, later ones at their distance from the first
// record of their run, and every run (flag 0x08) continues from the last video
// record's presentation time, so pauses in the recording never show.
//
// Threading: one object per player thread.

#include <cstdint>

namespace zk::zkd {

class ZkdPresentationClock {
public:
    // The presentation time (ms) of the next video record read.
    uint32_t Next(uint32_t time, uint32_t flags);
    // The presentation time of the last video record; preroll records queued
    // on a resynchronisation carry it.
    uint32_t Current() const { return m_last; }
    void Reset() { *this = ZkdPresentationClock(); }

private:
    bool m_started = false;
    uint32_t m_runStartTime = 0; // record time of the run's first record
    uint32_t m_runStartPresentation = 0;
    uint32_t m_last = 0;
};

} // namespace zk::zkd
