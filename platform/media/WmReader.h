#pragma once
// A Windows Media (ASF) stream reader on libavformat's ASF demuxer and
// libavcodec's decoders: it opens a URL itself (MMS over HTTP or TCP, RTSP,
// plain HTTP) or reads a caller's byte source, reports its outputs, and once
// started delivers decoded pictures and packed 16-bit PCM, paced to their
// presentation times at rate 1.0.
//
// Threading: one reader thread per object does all the opening, demuxing
// and decoding and calls the callback; every other call comes from the
// owner's thread. The thread holds shared ownership of the callback and of
// the byte source, so a thread that does not end within the owner's bound
// can be left to finish on its own.

#include "platform/clock/Clock.h"
#include "platform/errors/Errors.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct AVFrame;

namespace zk::wm {

// The reader's status reports, by their numbers.
enum class WmStatus : int {
    Opened = 1,
    Eof = 4,
    Started = 11,
    Stopped = 12,
    Closed = 13,
};

enum class WmOutputType { Video, Audio, Other };

// One output of an opened stream, as its header describes it.
struct WmOutput {
    WmOutputType type = WmOutputType::Other;
    int width = 0; // video
    int height = 0;
    int bitCount = 24;
    int sampleRate = 0; // audio, delivered as 16-bit PCM
    int channels = 0;
    int bitsPerSample = 16;
};

// The bytes a stream is read from. Read returns S_OK with 0 bytes at the end.
class WmByteSource {
public:
    virtual ~WmByteSource() = default;
    virtual HRESULT Read(void* buffer, uint32_t count, uint32_t& bytesRead) = 0;
    // origin 0 start, 1 current, 2 end.
    virtual HRESULT Seek(int64_t distance, int origin, uint64_t& position) = 0;
    // Whether the source goes back; libavformat only skips forward otherwise.
    virtual bool Seekable() const = 0;
};

// Opens the byte source on the reader thread (an HTTP request may wait).
using WmSourceOpener = std::function<HRESULT(std::shared_ptr<WmByteSource>& source)>;

class WmReaderCallback {
public:
    virtual ~WmReaderCallback() = default;
    virtual void OnStatus(WmStatus status, HRESULT result) = 0;
    virtual void OnVideo(int output, const AVFrame* picture) = 0;
    virtual void OnAudio(int output, const uint8_t* pcm, size_t length) = 0;
};

struct WmReaderOptions {
    Clock* clock = &SystemClock();
    // Ends any wait of the reader thread at once (the owner's quit or
    // reconnect). Called on the reader thread.
    std::function<bool()> interrupted;
    // How long opening may take, on `clock`.
    uint32_t openBoundMs = 12000;
    // Samples go at their presentation times (off: as fast as they decode).
    bool pace = true;
};

// The URLs a "reader opens it itself" address is tried as, in order: "http"
// goes over MMS-over-HTTP first, then as a plain HTTP byte stream (an empty
// entry: the caller's fallback source); "mms" over HTTP, then TCP; "mmsh",
// "mmst" and "rtsp" as they are.
struct WmUrlAttempt {
    std::string url; // for libavformat; empty: the fallback byte source
};
std::vector<WmUrlAttempt> WmUrlAttempts(const std::string& url);

class WmReader {
public:
    explicit WmReader(WmReaderOptions options);
    ~WmReader();
    WmReader(const WmReader&) = delete;
    WmReader& operator=(const WmReader&) = delete;

    // Starts the thread, which opens the URL (its attempts in order; the
    // fallback through `fallback`) and reports Opened. S_OK or E_UNEXPECTED
    // when already open.
    HRESULT OpenUrl(const std::string& url, WmSourceOpener fallback,
        std::shared_ptr<WmReaderCallback> callback);
    // The same over a byte source the opener makes.
    HRESULT OpenStream(WmSourceOpener opener, std::shared_ptr<WmReaderCallback> callback);

    // After Opened: the outputs (index = output number).
    std::vector<WmOutput> Outputs() const;
    // Before Start: the audio outputs are left out (no decoder is opened).
    void DeselectAudio();

    // Starts delivery (Started, then samples, then Eof at the end).
    HRESULT Start();
    // Ends delivery; the thread reports Stopped.
    HRESULT Stop();
    // Ends the thread, which reports Closed. The destructor joins a thread
    // that has ended and leaves one that has not detached.
    HRESULT Close();
    // Whether the reader thread has ended.
    bool Ended() const;

    struct State;

private:
    HRESULT Launch(std::shared_ptr<WmReaderCallback> callback);
    std::shared_ptr<State> m_state;
};

} // namespace zk::wm
