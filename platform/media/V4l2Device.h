#pragma once
// Video capture devices through V4L2, in the shape the Video for Windows
// capture source uses them: drivers 0 to 9 are /dev/video0 to /dev/video9
// with the capture capability, each described by its card name; connecting
// opens the device; the capabilities, the frame rate request and the format
// are the V4L2 calls of the same meaning. Also the picture controls a
// BT848/878 dialog sets.
//
// Every system call goes through a V4l2Io, so tests give a fake device.
//
// Threading: a V4l2Device is used by one thread at a time; V4l2Io's default
// functions are the system's own and may be called from any thread.

#include <QByteArray>
#include <QString>

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace zk {

// The system calls the layer makes; each returns what the system call
// returns and leaves the error in errno.
struct V4l2Io {
    std::function<int(const QByteArray& path, int flags)> open;
    std::function<int(int fd, unsigned long request, void* arg)> ioctl;
    std::function<int(int fd)> close;
    // Streaming: the buffers' memory and the wait for a filled one. Callers
    // that never stream may leave them empty.
    std::function<void*(void* addr, size_t length, int prot, int flags, int fd, off_t offset)> mmap;
    std::function<int(void* addr, size_t length)> munmap;
    std::function<int(pollfd* fds, nfds_t count, int timeoutMs)> poll;

    // The system's calls through libv4l2 (v4l2_fd_open, v4l2_ioctl retried on
    // EINTR, v4l2_close, v4l2_mmap, v4l2_munmap) and ::poll: formats the
    // device lacks are offered converted (emulated) by the library.
    static V4l2Io System();
};

inline constexpr int kV4l2DriverCount = 10;

// The card name of driver `index` (/dev/video<index>) when it is a capture
// device; empty otherwise.
QString V4l2DriverDescription(const V4l2Io& io, int index);

// The first driver (0 to 9) whose description equals `name`, ignoring case;
// -1 when none does.
int FindV4l2Driver(const V4l2Io& io, const QString& name);

// The frame format the device delivers.
struct V4l2Format {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixelFormat = 0; // fourcc
    uint32_t bytesPerLine = 0;
    uint32_t sizeImage = 0;
};

// The driver capabilities as the capture source keeps them.
struct V4l2Capabilities {
    QString card;
    QString driver;
    uint32_t capabilities = 0; // the device's own (device_caps when given)
};

class V4l2Device {
public:
    explicit V4l2Device(V4l2Io io = V4l2Io::System());
    ~V4l2Device();
    V4l2Device(const V4l2Device&) = delete;
    V4l2Device& operator=(const V4l2Device&) = delete;

    // Opens /dev/video<index> for reading and writing. False (errno set)
    // when it cannot be opened.
    bool Connect(int index);
    void Disconnect();
    bool IsConnected() const { return m_fd >= 0; }

    // VIDIOC_QUERYCAP; false when it fails or the device cannot capture.
    bool QueryCapabilities(V4l2Capabilities& caps);

    enum class ParmResult { Set, NotSupported, Failed };
    // Requests `microsecondsPerFrame` (VIDIOC_G_PARM, then VIDIOC_S_PARM).
    // NotSupported when the driver has no frame interval control.
    ParmResult SetFrameInterval(uint32_t microsecondsPerFrame);

    // VIDIOC_G_FMT of the capture stream.
    bool GetFormat(V4l2Format& format);

    // Sets control `id` (a V4L2_CID_*) to `position` of the range
    // [rangeMin, rangeMax], scaled to the control's own range
    // (VIDIOC_QUERYCTRL, then VIDIOC_S_CTRL). False when the control is
    // missing or cannot be set.
    bool SetScaledControl(uint32_t id, int position, int rangeMin, int rangeMax);

    // One frame as the grab hands it over: `used` bytes of the format
    // GetFormat gave, rows top-down.
    using FrameCallback = std::function<void(const uint8_t* data, uint32_t used)>;
    // The callback of every grabbed frame (the capture window's frame
    // callback). Set before the first grab.
    void SetFrameCallback(FrameCallback callback) { m_callback = std::move(callback); }
    // Hands the newest captured frame to the frame callback, waiting at most
    // `timeoutMs` for one; older frames waiting are skipped. Streams from the
    // first call on (memory-mapped buffers) until Disconnect. False when no
    // frame came or streaming could not start.
    bool GrabFrameNoStop(uint32_t timeoutMs);

private:
    bool StartStreaming();
    void StopStreaming();

    V4l2Io m_io;
    int m_fd = -1;
    FrameCallback m_callback;
    struct Buffer {
        void* memory = nullptr;
        size_t length = 0;
    };
    std::vector<Buffer> m_buffers;
    bool m_streaming = false;
};

// `position` of [fromMin, fromMax] moved onto [toMin, toMax], rounded to the
// nearest value and kept inside the target range.
int ScaleToRange(int position, int fromMin, int fromMax, int toMin, int toMax);

} // namespace zk
