#pragma once
// SaveRingThread: replays the compressed pre-trigger history into a clip,
// one thirtieth of a second per slot, with the camera's overlays drawn on
// every frame. Nothing fills the history today (the frame ring answers with
// no entries), so nothing in the program starts it; it reads the history
// through IRingHistory so it can be shown to work on one.
//
// Threading: a worker of its own; it draws on copies of the camera's items.

#include "app/WaveFormat.h"
#include "camera/OverlayItem.h"
#include "platform/media/Bitmap.h"
#include "recording/MovieFile.h"

#include <QString>

#include <cstdint>
#include <vector>

class CCameraWnd;
class FGCB;

// The compressed pre-trigger history: Motion JPEG entries with a text each,
// and the audio of each thirtieth of a second.
class IRingHistory {
public:
    virtual ~IRingHistory() = default;
    // Entry `index` (0 the oldest): its compressed picture and text. False
    // when there is none.
    virtual bool GetHistoryEntry(
        int index, const uint8_t** data, uint32_t* size, QString* text, double* seconds) const = 0;
    // The audio of thirtieth `index`; false when there is none.
    virtual bool GetHistoryAudio(int index, const uint8_t** data, uint32_t* length) const = 0;
};

// The frame ring's history, and no audio history.
class FrameRingHistory final : public IRingHistory {
public:
    explicit FrameRingHistory(const FGCB& ring)
        : m_ring(ring)
    {
    }
    bool GetHistoryEntry(int index, const uint8_t** data, uint32_t* size, QString* text,
        double* seconds) const override;
    bool GetHistoryAudio(int, const uint8_t**, uint32_t*) const override { return false; }

private:
    const FGCB& m_ring;
};

struct SaveRingJob {
    zk::BITMAPINFOHEADER format {}; // the ring's: 32-bit bottom-up
    uint32_t intervalHns = 0; // the camera's frame interval
    bool audio = false; // the camera's audio queue is active
    WAVEFORMATEX audioFormat {};
    std::vector<uint8_t> codecState;
    int preTriggerLength = 0; // entries and slots: this x 30 / 10
    std::vector<COverlayItem> overlays; // copies, in the camera's order
};

// Writes the history into `clip` at `path`. The log texts go to the source
// "SaveRing". Returns 0.
uint32_t SaveRing(
    SaveRingJob job, const IRingHistory& history, CMovieFile& clip, const QString& path);

// The worker over the camera's own ring and clip writer settings.
uint32_t SaveRingThread(CCameraWnd& camera, const QString& clipPath);

// Tests: SaveRing finds no Motion JPEG decompressor while this is set (errno
// ENOENT), as on a system without one.
void FailMjpegDecompressorForTesting(bool fail);
