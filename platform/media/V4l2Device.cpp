/*
 * Finds video capture nodes by card name and drives one of them, with each system call going
 * through the functions of a V4l2Io. The free functions open a node just for one query, while
 * V4l2Device keeps its descriptor from Connect to Disconnect. Streaming starts with the first
 * grab: buffers are requested, mapped and queued, and grabs then dequeue them, pass one to the
 * callback and queue them again. StopStreaming undoes both a running stream and one that failed
 * halfway, and needs the descriptor still open.
 */
#include "platform/media/V4l2Device.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace zk {

namespace {

QByteArray DevicePath(int index)
{
    return "/dev/video" + QByteArray::number(index);
}

// The driver's text fields have a fixed size, so the length is bounded by the field and a missing
// terminator does not cause a read past its end.
QString FixedText(const uint8_t* text, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(text),
        qsizetype(strnlen(reinterpret_cast<const char*>(text), size)));
}

// `capabilities` covers the whole physical device, `device_caps` just the opened node. A webcam's
// metadata node can therefore list video capture in the first but not in the second, and must not
// count as a capture node.
uint32_t DeviceCaps(const v4l2_capability& cap)
{
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// Leaves `caps` untouched when the ioctl fails, but fills it in when the node answers and merely
// cannot capture, so callers must go by the result.
bool QueryCap(const V4l2Io& io, int fd, V4l2Capabilities& caps)
{
    v4l2_capability cap {};
    if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0)
        return false;
    caps.card = FixedText(cap.card, sizeof cap.card);
    caps.driver = FixedText(cap.driver, sizeof cap.driver);
    caps.capabilities = DeviceCaps(cap);
    return (caps.capabilities & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

} // namespace

V4l2Io V4l2Io::System()
{
    V4l2Io io;
    io.open = [](const QByteArray& path, int flags) {
        const int fd = ::open(path.constData(), flags);
        if (fd < 0)
            return fd;
        // On success libv4l2 takes over the descriptor, which is why it is later closed with
        // v4l2_close; on failure it is still ours and gets a plain close.
        const int wrapped = v4l2_fd_open(fd, 0);
        if (wrapped < 0) {
            // ::close may overwrite errno, and callers expect the reason the open failed.
            const int error = errno;
            ::close(fd);
            errno = error;
        }
        return wrapped;
    };
    io.ioctl = [](int fd, unsigned long request, void* arg) {
        int rc;
        // A signal can interrupt the call before it has done its work; repeating it keeps callers
        // from taking that for a device error.
        do {
            rc = v4l2_ioctl(fd, request, arg);
        } while (rc < 0 && errno == EINTR);
        return rc;
    };
    io.close = [](int fd) { return v4l2_close(fd); };
    io.mmap = [](void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
        return v4l2_mmap(addr, length, prot, flags, fd, int64_t(offset));
    };
    io.munmap = [](void* addr, size_t length) { return v4l2_munmap(addr, length); };
    io.poll
        = [](pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); };
    return io;
}

QString V4l2DriverDescription(const V4l2Io& io, int index)
{
    if (index < 0 || index >= kV4l2DriverCount)
        return {};
    const int fd = io.open(DevicePath(index), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    V4l2Capabilities caps;
    const bool capture = QueryCap(io, fd, caps);
    io.close(fd);
    return capture ? caps.card : QString();
}

int FindV4l2Driver(const V4l2Io& io, const QString& name)
{
    // Nodes that are missing or cannot capture have an empty description, so an empty name would
    // match the first of them.
    if (name.isEmpty())
        return -1;
    for (int i = 0; i < kV4l2DriverCount; ++i) {
        if (V4l2DriverDescription(io, i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// Position 50 of 0 to 100 moved onto 0 to 255 gives t = 0.5 and 127.5, rounded to 128. Positions
// outside the source range count as its nearest end, and an empty source range gives `toMin`
// instead of dividing by zero.
int ScaleToRange(int position, int fromMin, int fromMax, int toMin, int toMax)
{
    if (fromMax <= fromMin || toMax < toMin)
        return toMin;
    const double t = double(std::clamp(position, fromMin, fromMax) - fromMin) / (fromMax - fromMin);
    // The subtraction is done in double because the span of two ints may not fit in an int.
    const long value = std::lround(toMin + t * (double(toMax) - toMin));
    return int(std::clamp<long>(value, toMin, toMax));
}

V4l2Device::V4l2Device(V4l2Io io)
    : m_io(std::move(io))
{
}

V4l2Device::~V4l2Device()
{
    Disconnect();
}

bool V4l2Device::Connect(int index)
{
    // Comes before the index check, so a call with a bad index also ends the previous connection.
    Disconnect();
    if (index < 0 || index >= kV4l2DriverCount)
        return false;
    m_fd = m_io.open(DevicePath(index), O_RDWR | O_CLOEXEC);
    return m_fd >= 0;
}

void V4l2Device::Disconnect()
{
    // Must precede the close: stopping the stream and releasing its buffers are ioctls on this
    // descriptor.
    StopStreaming();
    if (m_fd >= 0) {
        m_io.close(m_fd);
        m_fd = -1;
    }
}

bool V4l2Device::QueryCapabilities(V4l2Capabilities& caps)
{
    return m_fd >= 0 && QueryCap(m_io, m_fd, caps);
}

V4l2Device::ParmResult V4l2Device::SetFrameInterval(uint32_t microsecondsPerFrame)
{
    if (m_fd < 0)
        return ParmResult::Failed;
    v4l2_streamparm parm {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Reading the current parameters first shows whether the interval can be set and lets the
    // request below change nothing else. ENOTTY means the driver lacks the call altogether.
    if (m_io.ioctl(m_fd, VIDIOC_G_PARM, &parm) < 0)
        return errno == ENOTTY ? ParmResult::NotSupported : ParmResult::Failed;
    if (!(parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME))
        return ParmResult::NotSupported;
    // 33333 us is 1/30 s; other requests keep microsecond precision.
    if (microsecondsPerFrame == 33333) {
        parm.parm.capture.timeperframe = {1, 30};
    } else {
        // 40000 becomes 40000/1000000 s, which is 25 frames per second. The driver may settle on
        // another interval; Set means that it accepted the request, and the value it chose is not
        // read back.
        parm.parm.capture.timeperframe = {microsecondsPerFrame, 1000000};
    }
    if (m_io.ioctl(m_fd, VIDIOC_S_PARM, &parm) < 0)
        return errno == ENOTTY ? ParmResult::NotSupported : ParmResult::Failed;
    return ParmResult::Set;
}

bool V4l2Device::GetFormat(V4l2Format& format)
{
    if (m_fd < 0)
        return false;
    v4l2_format fmt {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_io.ioctl(m_fd, VIDIOC_G_FMT, &fmt) < 0)
        return false;
    format.width = fmt.fmt.pix.width;
    format.height = fmt.fmt.pix.height;
    format.pixelFormat = fmt.fmt.pix.pixelformat;
    format.bytesPerLine = fmt.fmt.pix.bytesperline;
    format.sizeImage = fmt.fmt.pix.sizeimage;
    return format.width > 0 && format.height > 0;
}

bool V4l2Device::SetScaledControl(uint32_t id, int position, int rangeMin, int rangeMax)
{
    if (m_fd < 0)
        return false;
    v4l2_queryctrl query {};
    query.id = id;
    // The query supplies the control's own minimum and maximum, the target range for the scaling
    // below.
    if (m_io.ioctl(m_fd, VIDIOC_QUERYCTRL, &query) < 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED))
        return false;
    v4l2_control control {};
    control.id = id;
    control.value = ScaleToRange(position, rangeMin, rangeMax, query.minimum, query.maximum);
    return m_io.ioctl(m_fd, VIDIOC_S_CTRL, &control) >= 0;
}

bool V4l2Device::StartStreaming()
{
    if (m_streaming)
        return true;
    if (m_fd < 0 || !m_io.mmap || !m_io.munmap || !m_io.poll)
        return false;
    v4l2_requestbuffers req {};
    req.count = 4;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // The driver writes the number of buffers it granted back into `count`, which may differ from
    // the 4 requested, so the loop below uses that value.
    if (m_io.ioctl(m_fd, VIDIOC_REQBUFS, &req) < 0 || req.count == 0)
        return false;
    m_streaming = true; // from here StopStreaming undoes what was done
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (m_io.ioctl(m_fd, VIDIOC_QUERYBUF, &buf) < 0) {
            StopStreaming();
            return false;
        }
        // `m.offset` comes from QUERYBUF and identifies this buffer to mmap.
        void* memory = m_io.mmap(
            nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buf.m.offset);
        // This buffer is not in m_buffers yet, so StopStreaming would miss it and its mapping has
        // to be released here.
        if (memory == MAP_FAILED || m_io.ioctl(m_fd, VIDIOC_QBUF, &buf) < 0) {
            if (memory != MAP_FAILED)
                m_io.munmap(memory, buf.length);
            StopStreaming();
            return false;
        }
        m_buffers.push_back({memory, buf.length});
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (m_io.ioctl(m_fd, VIDIOC_STREAMON, &type) < 0) {
        StopStreaming();
        return false;
    }
    return true;
}

void V4l2Device::StopStreaming()
{
    if (!m_streaming)
        return;
    // The order matters: STREAMOFF takes the buffers back from the driver before they are
    // unmapped, and the request with count 0 then frees them, which a driver may refuse while they
    // are still mapped.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    m_io.ioctl(m_fd, VIDIOC_STREAMOFF, &type);
    for (const Buffer& b : m_buffers)
        m_io.munmap(b.memory, b.length);
    m_buffers.clear();
    v4l2_requestbuffers req {};
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    m_io.ioctl(m_fd, VIDIOC_REQBUFS, &req);
    m_streaming = false;
}

bool V4l2Device::GrabFrameNoStop(uint32_t timeoutMs)
{
    // Returns at once when already streaming; after a failed start, the next grab tries again from
    // the beginning.
    if (!StartStreaming())
        return false;
    pollfd p {m_fd, POLLIN, 0};
    if (m_io.poll(&p, 1, int(timeoutMs)) <= 0)
        return false;
    // Take every filled buffer; only the newest is handed over.
    v4l2_buffer newest {};
    bool have = false;
    for (size_t n = 0; n < m_buffers.size(); ++n) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (m_io.ioctl(m_fd, VIDIOC_DQBUF, &buf) < 0)
            break;
        // A later frame replaces the one held, whose buffer goes back to the driver at once, so at
        // most one buffer stays out of the queue.
        if (have)
            m_io.ioctl(m_fd, VIDIOC_QBUF, &newest);
        newest = buf;
        have = true;
    }
    if (!have)
        return false;
    // The callback reads the mapped memory directly, so its data is valid only until it returns,
    // and it must not disconnect the device. The size is capped at the mapped length.
    if (newest.index < m_buffers.size() && m_callback) {
        const Buffer& b = m_buffers[newest.index];
        m_callback(static_cast<const uint8_t*>(b.memory),
            std::min<uint32_t>(newest.bytesused, uint32_t(b.length)));
    }
    // Queued only after the callback, since the driver may overwrite the buffer from here on.
    m_io.ioctl(m_fd, VIDIOC_QBUF, &newest);
    return true;
}

} // namespace zk
