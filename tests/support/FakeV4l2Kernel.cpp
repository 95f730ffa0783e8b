/*
 * Plays a V4L2 driver from plain memory, so capture code can run without a camera. Io() hands out
 * callbacks that take m_lock, turn a descriptor into a device through m_open and act on that
 * device's state; ioctls go through Ioctl to DeviceIoctl. A client has to request buffers before
 * it can queue them or start streaming, and frames leave through DQBUF, pushed ones before the
 * feed. Poll sleeps on m_frameReady, which is signalled when a frame, a queued buffer or a stream
 * start may have made a device ready.
 */
#include "tests/support/FakeV4l2Kernel.h"

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zk::test {

namespace {

int Fail(int error)
{
    errno = error;
    return -1;
}

} // namespace

// Bytes in one row without padding: 640 pixels of YUYV take 1280. For NV12 and YUV420 this is the
// luma row alone. Zero marks a format as compressed, which FrameBytes, ENUM_FMT and the format
// calls branch on.
uint32_t FakeV4l2Kernel::PackedRow(uint32_t fourcc, uint32_t width)
{
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
        return width * 2;
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24:
        return width * 3;
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_XBGR32:
        return width * 4;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
        return width;
    default:
        return 0;
    }
}

uint32_t FakeV4l2Kernel::FrameBytes(
    uint32_t fourcc, uint32_t width, uint32_t height, uint32_t padding)
{
    const uint32_t row = PackedRow(fourcc, width);
    if (row == 0)
        return width * height * 3 + 4096; // room for a compressed picture
    // The chroma planes add half the luma size: 640x480 without padding gives 640 * 480 * 3 / 2 =
    // 460800 bytes.
    if (fourcc == V4L2_PIX_FMT_NV12 || fourcc == V4L2_PIX_FMT_YUV420)
        return (row + padding) * height * 3 / 2;
    return (row + padding) * height;
}

// Each device lives in its own heap block, so the returned reference stays valid when later calls
// grow m_devices.
FakeV4l2Device& FakeV4l2Kernel::AddDevice(FakeV4l2Device device)
{
    std::lock_guard lock(m_lock);
    auto d = std::make_unique<FakeV4l2Device>(std::move(device));
    if (!d->formats.empty()) {
        const FakeV4l2Format& f = d->formats.front();
        d->curFourcc = f.fourcc;
        if (!f.sizes.empty()) {
            d->curWidth = f.sizes.front().first;
            d->curHeight = f.sizes.front().second;
        } else if (f.stepwise) {
            // A stepwise format starts at its largest size.
            d->curWidth = (*f.stepwise)[2];
            d->curHeight = (*f.stepwise)[3];
        }
        d->curIntervalHns = f.intervalHns;
    }
    m_devices.push_back(std::move(d));
    return *m_devices.back();
}

// Takes no lock: m_lock is not recursive, so locking here would deadlock a test that calls this
// inside Locked. An unknown node aborts the program.
FakeV4l2Device& FakeV4l2Kernel::Device(int node)
{
    for (auto& d : m_devices) {
        if (d->node == node)
            return *d;
    }
    std::abort();
}

// Callers hold m_lock. Null means that the descriptor is not open or that its node has no device.
FakeV4l2Device* FakeV4l2Kernel::ForFd(int fd)
{
    const auto it = m_open.find(fd);
    if (it == m_open.end())
        return nullptr;
    for (auto& d : m_devices) {
        if (d->node == it->second.node)
            return d.get();
    }
    return nullptr;
}

// Frames may be pushed before streaming starts; Ready holds them back until then. A frame for an
// unknown node is dropped.
void FakeV4l2Kernel::PushFrame(int node, std::vector<uint8_t> frame)
{
    {
        std::lock_guard lock(m_lock);
        for (auto& d : m_devices) {
            if (d->node == node)
                d->pending.push_back(std::move(frame));
        }
    }
    m_frameReady.notify_all();
}

void FakeV4l2Kernel::SetFeed(int node, std::vector<std::vector<uint8_t>> frames)
{
    {
        std::lock_guard lock(m_lock);
        for (auto& d : m_devices) {
            if (d->node == node) {
                d->feed = std::move(frames);
                // Clearing the marks makes FillFromFeed write the new frames over the old ones
                // when each buffer is next delivered.
                d->filled.assign(d->buffers.size(), 0);
            }
        }
    }
    m_frameReady.notify_all();
}

// Puts feed frame index modulo the feed's size into the buffer, unless its mark says it is there
// already. With 3 frames, buffer 4 takes frame 1 and is marked 2; the next delivery then copies
// nothing.
void FakeV4l2Kernel::FillFromFeed(FakeV4l2Device& d, uint32_t index)
{
    if (d.feed.empty() || index >= d.buffers.size() || d.filled.size() != d.buffers.size())
        return;
    const size_t frame = index % d.feed.size();
    if (d.filled[index] == frame + 1)
        return;
    const auto& bytes = d.feed[frame];
    std::memcpy(
        d.buffers[index].get(), bytes.data(), std::min<size_t>(bytes.size(), d.bufferLength));
    d.filled[index] = frame + 1;
}

// Poll and DQBUF share this test, so a device that polls as ready also has a frame to give, unless
// another thread takes it first.
bool FakeV4l2Kernel::Ready(const FakeV4l2Device& d) const
{
    return d.streaming && !d.queued.empty() && (!d.pending.empty() || !d.feed.empty());
}

// The callbacks capture this, so the kernel object must outlive every copy of the returned V4l2Io.
zk::V4l2Io FakeV4l2Kernel::Io()
{
    zk::V4l2Io io;
    io.open = [this](const QByteArray& path, int) {
        std::lock_guard lock(m_lock);
        for (auto& d : m_devices) {
            if (path == "/dev/video" + QByteArray::number(d->node)) {
                const int fd = m_nextFd++;
                m_open[fd] = {d->node};
                return fd;
            }
        }
        return Fail(ENOENT);
    };
    io.close = [this](int fd) {
        std::lock_guard lock(m_lock);
        // Closing forgets only the descriptor: the device keeps its buffers, format and streaming
        // state.
        return m_open.erase(fd) ? 0 : Fail(EBADF);
    };
    io.ioctl = [this](int fd, unsigned long request, void* arg) { return Ioctl(fd, request, arg); };
    io.mmap = [this](void*, size_t length, int, int, int fd, off_t offset) -> void* {
        std::lock_guard lock(m_lock);
        FakeV4l2Device* d = ForFd(fd);
        // Undoes the offset QUERYBUF gave out: 8192 / 4096 is buffer 2. The offset is a label, not
        // a byte position, so buffers longer than 4096 bytes do not overlap.
        const size_t index = size_t(offset) / 4096;
        if (!d || index >= d->buffers.size() || length > d->bufferLength) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        return d->buffers[index].get();
    };
    // The memory belongs to the device's buffers, so there is nothing to release here. REQBUFS
    // frees it, and pointers from mmap must not be used after that.
    io.munmap = [](void*, size_t) { return 0; };
    io.poll = [this](pollfd* fds, nfds_t count, int timeoutMs) {
        std::unique_lock lock(m_lock);
        // Looks the descriptors up again on each wake-up, since the wait gives up m_lock and
        // another thread may close one or take the frame meanwhile.
        const auto anyReady = [&] {
            for (nfds_t i = 0; i < count; ++i) {
                FakeV4l2Device* d = ForFd(fds[i].fd);
                if (d && Ready(*d))
                    return true;
            }
            return false;
        };
        m_frameReady.wait_for(lock, std::chrono::milliseconds(timeoutMs), anyReady);
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            FakeV4l2Device* d = ForFd(fds[i].fd);
            fds[i].revents = (d && Ready(*d)) ? POLLIN : 0;
            ready += fds[i].revents ? 1 : 0;
        }
        return ready;
    };
    return io;
}

int FakeV4l2Kernel::Ioctl(int fd, unsigned long request, void* arg)
{
    int rc;
    {
        std::lock_guard lock(m_lock);
        FakeV4l2Device* d = ForFd(fd);
        if (!d)
            return Fail(EBADF);
        rc = DeviceIoctl(*d, request, arg);
    }
    // Either request can supply the last condition Ready needs, so a poll in another thread must
    // look again. A failed call signals too, which only costs a recheck.
    if (request == VIDIOC_QBUF || request == VIDIOC_STREAMON)
        m_frameReady.notify_all();
    return rc;
}

// Changes the request in place to something the device offers; an unknown fourcc falls back to the
// first format. The device needs at least one format, and a format without a stepwise range needs
// at least one size.
void FakeV4l2Kernel::AdjustFormat(
    FakeV4l2Device& d, uint32_t& fourcc, uint32_t& width, uint32_t& height)
{
    const auto it = std::find_if(d.formats.begin(), d.formats.end(),
        [&](const FakeV4l2Format& f) { return f.fourcc == fourcc; });
    const FakeV4l2Format& f = it != d.formats.end() ? *it : d.formats.front();
    fourcc = f.fourcc;
    if (f.stepwise) {
        const auto& s = *f.stepwise;
        width = std::clamp(width, s[0], s[2]);
        height = std::clamp(height, s[1], s[3]);
        return;
    }
    // The nearest discrete size.
    uint64_t best = UINT64_MAX;
    std::pair<uint32_t, uint32_t> chosen = f.sizes.front();
    for (const auto& size : f.sizes) {
        // Signed 64-bit differences, because a size may be smaller than the request. For 700x500,
        // 640x480 scores 60 * 60 + 20 * 20 = 4000 and 1280x720 scores 384800, so 640x480 wins. On
        // a tie the size listed first stays.
        const int64_t dw = int64_t(size.first) - width;
        const int64_t dh = int64_t(size.second) - height;
        const uint64_t distance = uint64_t(dw * dw + dh * dh);
        if (distance < best) {
            best = distance;
            chosen = size;
        }
    }
    width = chosen.first;
    height = chosen.second;
}

// Runs under the m_lock that Ioctl holds, so no branch may lock it again. The request alone
// decides how arg is read.
int FakeV4l2Kernel::DeviceIoctl(FakeV4l2Device& d, unsigned long request, void* arg)
{
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        *cap = {};
        std::strncpy(reinterpret_cast<char*>(cap->card), d.card.constData(), sizeof cap->card - 1);
        std::strncpy(reinterpret_cast<char*>(cap->driver), "fakev4l2", sizeof cap->driver - 1);
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* desc = static_cast<v4l2_fmtdesc*>(arg);
        if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= d.formats.size())
            return Fail(EINVAL);
        const FakeV4l2Format& f = d.formats[desc->index];
        desc->pixelformat = f.fourcc;
        desc->flags = f.emulated ? V4L2_FMT_FLAG_EMULATED : 0;
        if (PackedRow(f.fourcc, 1) == 0)
            desc->flags |= V4L2_FMT_FLAG_COMPRESSED;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<v4l2_frmsizeenum*>(arg);
        const auto it = std::find_if(d.formats.begin(), d.formats.end(),
            [&](const FakeV4l2Format& f) { return f.fourcc == size->pixel_format; });
        if (it == d.formats.end())
            return Fail(EINVAL);
        if (it->stepwise) {
            if (size->index != 0)
                return Fail(EINVAL);
            const auto& s = *it->stepwise;
            size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            // The kernel struct takes minimum, maximum and step for the width and then for the
            // height, while s lists both minimums first. The one step serves both axes.
            size->stepwise = {s[0], s[2], s[4], s[1], s[3], s[4]};
            return 0;
        }
        if (size->index >= it->sizes.size())
            return Fail(EINVAL);
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete = {it->sizes[size->index].first, it->sizes[size->index].second};
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* ival = static_cast<v4l2_frmivalenum*>(arg);
        const auto it = std::find_if(d.formats.begin(), d.formats.end(),
            [&](const FakeV4l2Format& f) { return f.fourcc == ival->pixel_format; });
        if (it == d.formats.end() || ival->index != 0)
            return Fail(EINVAL);
        ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        // Intervals count units of 100 ns, 10000000 to the second, so 333333 is about 30 frames
        // per second. The requested size plays no part.
        ival->discrete = {it->intervalHns, 10000000};
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT: {
        auto* fmt = static_cast<v4l2_format*>(arg);
        if (fmt->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return Fail(EINVAL);
        v4l2_pix_format& pix = fmt->fmt.pix;
        if (request == VIDIOC_S_FMT && d.streaming)
            return Fail(EBUSY);
        if (request != VIDIOC_G_FMT) {
            AdjustFormat(d, pix.pixelformat, pix.width, pix.height);
            // TRY_FMT gets the same adjusted answer but leaves the device as it was.
            if (request == VIDIOC_S_FMT) {
                d.curFourcc = pix.pixelformat;
                d.curWidth = pix.width;
                d.curHeight = pix.height;
            }
        } else {
            pix.pixelformat = d.curFourcc;
            pix.width = d.curWidth;
            pix.height = d.curHeight;
        }
        const uint32_t row = PackedRow(pix.pixelformat, pix.width);
        pix.bytesperline = row ? row + d.rowPadding : 0;
        pix.sizeimage = FrameBytes(pix.pixelformat, pix.width, pix.height, d.rowPadding);
        pix.field = V4L2_FIELD_NONE;
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto* parm = static_cast<v4l2_streamparm*>(arg);
        // A zero denominator leaves the interval alone, as it cannot be divided by. 1/30 s becomes
        // 1 * 10000000 / 30 = 333333, with the product taken in 64 bits so that a large numerator
        // does not overflow.
        if (request == VIDIOC_S_PARM && parm->parm.capture.timeperframe.denominator != 0)
            d.curIntervalHns = uint32_t(uint64_t(parm->parm.capture.timeperframe.numerator)
                * 10000000u / parm->parm.capture.timeperframe.denominator);
        parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parm->parm.capture.timeperframe = {d.curIntervalHns, 10000000};
        return 0;
    }
    case VIDIOC_S_STD: {
        if (d.inputs.empty() || !d.inputs[size_t(d.curInput)].standards)
            return Fail(ENODATA);
        d.standardsSet.push_back(*static_cast<v4l2_std_id*>(arg));
        d.curStandard = *static_cast<v4l2_std_id*>(arg);
        return 0;
    }
    case VIDIOC_G_STD: {
        if (d.inputs.empty() || !d.inputs[size_t(d.curInput)].standards)
            return Fail(ENODATA);
        *static_cast<v4l2_std_id*>(arg) = d.curStandard;
        return 0;
    }
    case VIDIOC_ENUMINPUT: {
        auto* input = static_cast<v4l2_input*>(arg);
        if (input->index >= d.inputs.size())
            return Fail(EINVAL);
        const FakeV4l2Input& in = d.inputs[input->index];
        std::strncpy(reinterpret_cast<char*>(input->name), in.name, sizeof input->name - 1);
        input->type = in.type;
        input->capabilities = in.standards ? V4L2_IN_CAP_STD : 0;
        input->std = in.standards ? V4L2_STD_ALL : 0;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *static_cast<int*>(arg) = d.curInput;
        return 0;
    case VIDIOC_S_INPUT: {
        const int index = *static_cast<int*>(arg);
        // A device that lists no inputs still accepts input 0, hence the minimum of 1.
        if (index < 0 || size_t(index) >= std::max<size_t>(d.inputs.size(), 1))
            return Fail(EINVAL);
        if (d.streaming && d.inputBusyWhileStreaming)
            return Fail(EBUSY);
        d.curInput = index;
        d.inputsSet.push_back(index);
        return 0;
    }
    case VIDIOC_QUERYCTRL: {
        auto* query = static_cast<v4l2_queryctrl*>(arg);
        // With the flag, the search finds the smallest id above the given one, whatever order the
        // controls are listed in: among 30, 10 and 20, asking after 10 finds 20. Without it the id
        // must match exactly.
        const bool next = (query->id & V4L2_CTRL_FLAG_NEXT_CTRL) != 0;
        const uint32_t id = query->id & ~V4L2_CTRL_FLAG_NEXT_CTRL;
        const FakeV4l2Control* found = nullptr;
        for (const FakeV4l2Control& c : d.controls) {
            // Hidden from both kinds of query, yet G_CTRL and S_CTRL still reach such a control.
            if (std::count(d.missingControls.begin(), d.missingControls.end(), c.id))
                continue;
            if (next ? (c.id > id && (!found || c.id < found->id)) : c.id == id)
                found = &c;
        }
        if (!found)
            return Fail(EINVAL);
        *query = {};
        query->id = found->id;
        query->type = found->type;
        query->minimum = found->minimum;
        query->maximum = found->maximum;
        query->step = found->step;
        query->default_value = found->defaultValue;
        std::strncpy(reinterpret_cast<char*>(query->name), found->name, sizeof query->name - 1);
        for (const FakeV4l2Control& c : d.controls) {
            if (c.id == found->autoCompanion && c.value)
                query->flags |= V4L2_CTRL_FLAG_INACTIVE;
        }
        return 0;
    }
    case VIDIOC_QUERYMENU: {
        auto* menu = static_cast<v4l2_querymenu*>(arg);
        for (const FakeV4l2Control& c : d.controls) {
            if (c.id == menu->id && menu->index < c.menu.size()) {
                std::strncpy(reinterpret_cast<char*>(menu->name), c.menu[menu->index],
                    sizeof menu->name - 1);
                return 0;
            }
        }
        return Fail(EINVAL);
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
        auto* control = static_cast<v4l2_control*>(arg);
        for (FakeV4l2Control& c : d.controls) {
            if (c.id != control->id)
                continue;
            if (request == VIDIOC_G_CTRL) {
                control->value = c.value;
                return 0;
            }
            // Comes before the range check, so a value out of range also gives EBUSY while the
            // companion is on. Reading is not blocked.
            for (const FakeV4l2Control& a : d.controls) {
                if (a.id == c.autoCompanion && a.value)
                    return Fail(EBUSY);
            }
            if (control->value < c.minimum || control->value > c.maximum)
                return Fail(ERANGE);
            c.value = control->value;
            return 0;
        }
        return Fail(EINVAL);
    }
    case VIDIOC_REQBUFS: {
        auto* req = static_cast<v4l2_requestbuffers*>(arg);
        if (req->memory != V4L2_MEMORY_MMAP)
            return Fail(EINVAL);
        if (d.streaming)
            return Fail(EBUSY);
        // The old buffers go even when the count is 0. Their queued indices must go with them,
        // since DQBUF uses a queued index without checking it.
        d.buffers.clear();
        d.queued.clear();
        // The length is fixed here from the current format; a later S_FMT does not resize the
        // buffers.
        d.bufferLength = FrameBytes(d.curFourcc, d.curWidth, d.curHeight, d.rowPadding);
        for (uint32_t i = 0; i < req->count; ++i)
            d.buffers.push_back(std::make_unique<uint8_t[]>(d.bufferLength));
        d.filled.assign(d.buffers.size(), 0);
        return 0;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (buf->index >= d.buffers.size())
            return Fail(EINVAL);
        if (request == VIDIOC_QUERYBUF) {
            buf->length = d.bufferLength;
            buf->m.offset = buf->index * 4096;
            return 0;
        }
        // An index may be queued only once, or DQBUF would hand the same buffer out twice.
        if (std::count(d.queued.begin(), d.queued.end(), buf->index))
            return Fail(EINVAL);
        d.queued.push_back(buf->index);
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* buf = static_cast<v4l2_buffer*>(arg);
        if (!d.streaming)
            return Fail(EINVAL);
        if (!Ready(d))
            return Fail(EAGAIN);
        std::vector<uint8_t> pushed;
        const bool wasPushed = !d.pending.empty();
        if (wasPushed) {
            pushed = std::move(d.pending.front());
            d.pending.pop_front();
        }
        const uint32_t index = d.queued.front();
        d.queued.pop_front();
        size_t used = 0;
        if (wasPushed) {
            // The device writes the frame into the buffer, as DMA would.
            used = std::min<size_t>(pushed.size(), d.bufferLength);
            std::memcpy(d.buffers[index].get(), pushed.data(), used);
            // The pushed frame overwrote any feed picture, so the mark is cleared and FillFromFeed
            // writes it again at this buffer's next feed delivery.
            if (index < d.filled.size())
                d.filled[index] = 0;
        } else {
            // Feed frames sit in the buffers already (FillFromFeed): like
            // DMA, the delivery costs the reader no copy.
            used = std::min<size_t>(d.feed[index % d.feed.size()].size(), d.bufferLength);
            FillFromFeed(d, index);
        }
        buf->index = index;
        buf->bytesused = uint32_t(used);
        // Counts deliveries over the device's life; stopping the stream does not reset it.
        buf->sequence = uint32_t(d.sequence++);
        buf->flags = V4L2_BUF_FLAG_DONE;
        return 0;
    }
    case VIDIOC_STREAMON:
        if (d.buffers.empty())
            return Fail(EINVAL);
        d.streaming = true;
        ++d.streamOns;
        return 0;
    case VIDIOC_STREAMOFF:
        d.streaming = false;
        // The client has to queue its buffers again for the next stream. Pushed frames that are
        // still pending survive the stop.
        d.queued.clear();
        return 0;
    default:
        return Fail(ENOTTY);
    }
}

} // namespace zk::test
