/*
 * Captures video from Linux devices through V4L2. The provider probes the /dev/video nodes and
 * hands an open descriptor to a V4l2CaptureDevice, which owns it from then on. Formats, inputs and
 * controls are direct driver queries. Streaming maps driver buffers and runs CaptureLoop on a
 * thread that dequeues a buffer, lends it to the sink and queues it again. m_ioLock keeps those
 * queue calls apart from an input switch and the teardown, and m_generation tells the loop that
 * the buffer it holds has been taken back. SetFormat belongs before StartStreaming, which records
 * the format then in force.
 */
#include "platform/media/V4l2CaptureDevice.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

namespace zk {

namespace {

// The length is bounded by the array, so a name that fills it without a terminating zero is not
// read past its end.
QString FixedText(const uint8_t* text, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(text),
        qsizetype(strnlen(reinterpret_cast<const char*>(text), size)));
}

// Seconds as a fraction to units of 100 ns: 1/30 gives 333,333. The product needs 64 bits, as
// 1001/30000 already reaches 10,010,000,000 before the division. A zero denominator gives 0, the
// value also used for an unknown interval.
uint32_t ToHns(const v4l2_fract& f)
{
    if (f.denominator == 0)
        return 0;
    return uint32_t(uint64_t(f.numerator) * 10000000u / f.denominator);
}

// The interval is not part of this structure; GetFormat fills it in from a second query.
CaptureFormat FromPix(const v4l2_pix_format& pix)
{
    CaptureFormat format;
    format.fourcc = pix.pixelformat;
    format.width = int(pix.width);
    format.height = int(pix.height);
    format.bytesPerLine = pix.bytesperline;
    format.sizeImage = pix.sizeimage;
    return format;
}

// Menus longer than this are cut.
constexpr int32_t kMaxMenuEntries = 64;

// Steps count from the minimum: with 160 and a step of 16, 640 fits (480 is a multiple) and 650
// does not (490 leaves 10). A step of 0 or 1 accepts the whole range. The comparison with min
// comes first, so the subtraction cannot wrap.
bool Inside(uint32_t value, uint32_t min, uint32_t max, uint32_t step)
{
    return value >= min && value <= max && (step <= 1 || (value - min) % step == 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Provider

V4l2CaptureProvider::V4l2CaptureProvider(V4l2Io io)
    : m_io(std::move(io))
{
}

std::vector<CaptureDeviceInfo> V4l2CaptureProvider::Enumerate()
{
    std::vector<CaptureDeviceInfo> devices;
    for (int i = 0; i < kMaxNodes; ++i) {
        const QByteArray path = "/dev/video" + QByteArray::number(i);
        // Node numbers may have gaps, so a failed open moves on to the next number instead of
        // ending the search.
        const int fd = m_io.open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        v4l2_capability cap {};
        if (m_io.ioctl(fd, VIDIOC_QUERYCAP, &cap) >= 0) {
            // `capabilities` describes the whole physical device and device_caps just this node.
            // Without the distinction, a camera's metadata node could be listed as a second
            // camera.
            const uint32_t caps
                = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
                devices.push_back(
                    {FixedText(cap.card, sizeof cap.card), QString::fromLatin1(path)});
        }
        m_io.close(fd);
    }
    return devices;
}

std::unique_ptr<ICaptureDevice> V4l2CaptureProvider::Open(const CaptureDeviceInfo& info)
{
    // Non-blocking mode matters later: a dequeue without a ready frame returns at once instead of
    // sleeping with m_ioLock held.
    const int fd = m_io.open(info.devicePath.toLocal8Bit(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The descriptor now belongs to the device, whose destructor closes it.
    return std::make_unique<V4l2CaptureDevice>(m_io, fd, info);
}

// ---------------------------------------------------------------------------
// Formats

V4l2CaptureDevice::V4l2CaptureDevice(V4l2Io io, int fd, CaptureDeviceInfo info)
    : m_io(std::move(io))
    , m_fd(fd)
    , m_info(std::move(info))
{
}

V4l2CaptureDevice::~V4l2CaptureDevice()
{
    // The capture thread uses the descriptor and the mapped buffers, so it has to end before the
    // close.
    StopStreaming();
    if (m_fd >= 0)
        m_io.close(m_fd);
}

// Asks for index 0 only. For a range the minimum interval is taken, which is the highest frame
// rate; 0 means the driver lists none.
uint32_t V4l2CaptureDevice::FirstIntervalHns(uint32_t fourcc, uint32_t width, uint32_t height)
{
    v4l2_frmivalenum ival {};
    ival.pixel_format = fourcc;
    ival.width = width;
    ival.height = height;
    if (Ioctl(VIDIOC_ENUM_FRAMEINTERVALS, &ival) < 0)
        return 0;
    return ToHns(ival.type == V4L2_FRMIVAL_TYPE_DISCRETE ? ival.discrete : ival.stepwise.min);
}

void V4l2CaptureDevice::AddSizes(uint32_t fourcc, bool emulated, std::vector<CaptureFormat>& out)
{
    const auto add = [&](uint32_t w, uint32_t h) {
        CaptureFormat format;
        format.fourcc = fourcc;
        format.width = int(w);
        format.height = int(h);
        format.emulated = emulated;
        format.intervalHns = FirstIntervalHns(fourcc, w, h);
        out.push_back(format);
    };
    // The driver's refusal of an index ends the list. A format without any listed size therefore
    // adds no entry.
    for (uint32_t index = 0;; ++index) {
        v4l2_frmsizeenum size {};
        size.index = index;
        size.pixel_format = fourcc;
        if (Ioctl(VIDIOC_ENUM_FRAMESIZES, &size) < 0)
            break;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            add(size.discrete.width, size.discrete.height);
            continue;
        }
        // A range: its two ends, and the wanted size when the range holds it.
        const v4l2_frmsize_stepwise& s = size.stepwise;
        add(s.min_width, s.min_height);
        if (m_wanted.isValid()
            && Inside(uint32_t(m_wanted.width()), s.min_width, s.max_width, s.step_width)
            && Inside(uint32_t(m_wanted.height()), s.min_height, s.max_height, s.step_height)
            && (uint32_t(m_wanted.width()) != s.min_width
                || uint32_t(m_wanted.height()) != s.min_height))
            add(uint32_t(m_wanted.width()), uint32_t(m_wanted.height()));
        add(s.max_width, s.max_height);
        // A range is described completely by its first entry, so there is no further index to ask
        // for.
        break;
    }
}

// Formats that are emulated by software conversion go after the native ones, so a caller that
// takes the first match prefers a native format. Within both groups the driver's order is kept.
std::vector<CaptureFormat> V4l2CaptureDevice::Capabilities()
{
    std::vector<CaptureFormat> native;
    std::vector<CaptureFormat> emulated;
    for (uint32_t index = 0;; ++index) {
        v4l2_fmtdesc desc {};
        desc.index = index;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (Ioctl(VIDIOC_ENUM_FMT, &desc) < 0)
            break;
        const bool isEmulated = (desc.flags & V4L2_FMT_FLAG_EMULATED) != 0;
        AddSizes(desc.pixelformat, isEmulated, isEmulated ? emulated : native);
    }
    native.insert(native.end(), emulated.begin(), emulated.end());
    return native;
}

bool V4l2CaptureDevice::GetFormat(CaptureFormat& format)
{
    v4l2_format fmt {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(VIDIOC_G_FMT, &fmt) < 0)
        return false;
    format = FromPix(fmt.fmt.pix);
    v4l2_streamparm parm {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A driver that cannot report its rate is still usable; the interval then keeps its default.
    if (Ioctl(VIDIOC_G_PARM, &parm) >= 0)
        format.intervalHns = ToHns(parm.parm.capture.timeperframe);
    return format.width > 0 && format.height > 0;
}

bool V4l2CaptureDevice::SetFormat(const CaptureFormat& format)
{
    // A negative height is accepted and its absolute value is sent to the driver, which knows no
    // bottom-up sizes.
    if (format.width <= 0 || format.height == 0)
        return false;
    v4l2_format fmt {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.pixelformat = format.fourcc;
    fmt.fmt.pix.width = uint32_t(format.width);
    fmt.fmt.pix.height = uint32_t(std::abs(format.height));
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (Ioctl(VIDIOC_S_FMT, &fmt) < 0)
        return false;
    // S_FMT adjusts instead of refusing: a changed format or size is a
    // refusal of the one asked for.
    if (fmt.fmt.pix.pixelformat != format.fourcc || int(fmt.fmt.pix.width) != format.width
        || int(fmt.fmt.pix.height) != std::abs(format.height))
        return false;
    if (format.intervalHns != 0) {
        v4l2_streamparm parm {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The interval becomes a fraction over 10,000,000: 333,333 asks for about 30 frames a
        // second.
        parm.parm.capture.timeperframe = {format.intervalHns, 10000000};
        Ioctl(VIDIOC_S_PARM, &parm); // a driver without rate control keeps its own
    }
    return true;
}

bool V4l2CaptureDevice::SetStandard(uint64_t standard)
{
    v4l2_std_id id = standard;
    return Ioctl(VIDIOC_S_STD, &id) >= 0;
}

// ---------------------------------------------------------------------------
// Inputs and controls

std::vector<CaptureInput> V4l2CaptureDevice::Inputs()
{
    std::vector<CaptureInput> inputs;
    // The limit ends the loop even with a driver that never refuses an index.
    for (uint32_t index = 0; index < 256; ++index) {
        v4l2_input input {};
        input.index = index;
        if (Ioctl(VIDIOC_ENUMINPUT, &input) < 0)
            break;
        CaptureInput entry;
        entry.index = int(index);
        entry.name = FixedText(input.name, sizeof input.name);
        entry.tuner = input.type == V4L2_INPUT_TYPE_TUNER;
        // A tuner counts as analogue even if it does not announce video standards.
        entry.analogue = entry.tuner || (input.capabilities & V4L2_IN_CAP_STD) != 0;
        inputs.push_back(entry);
    }
    return inputs;
}

bool V4l2CaptureDevice::SelectInput(int index)
{
    // Held for the whole switch, so the capture loop can neither dequeue nor queue a buffer
    // between the stop and the restart.
    std::lock_guard lock(m_ioLock);
    int value = index;
    if (Ioctl(VIDIOC_S_INPUT, &value) >= 0)
        return true;
    // errno still comes from the failed switch, so no other call may be put in between.
    if (errno != EBUSY || !m_streaming)
        return false;
    // Drivers refuse a switch while they stream: stop the stream, switch and
    // start it again with every buffer queued afresh.
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(VIDIOC_STREAMOFF, &type) < 0)
        return false;
    // Stopping the stream takes back the driver's buffers, and QueueAllLocked queues the full set
    // again. The new number keeps the capture loop from queueing the one it is holding a second
    // time.
    ++m_generation;
    value = index;
    const bool switched = Ioctl(VIDIOC_S_INPUT, &value) >= 0;
    // The restart is tried even when the switch failed, so the old input goes on delivering
    // frames.
    const bool restarted = QueueAllLocked() && Ioctl(VIDIOC_STREAMON, &type) >= 0;
    return switched && restarted;
}

// The NEXT_CTRL flag makes the driver return the next control above the given id, in ascending
// order. The first one from another class therefore means that the user class holds nothing
// usable.
bool V4l2CaptureDevice::HasUserControls()
{
    v4l2_queryctrl query {};
    query.id = V4L2_CTRL_CLASS_USER | V4L2_CTRL_FLAG_NEXT_CTRL;
    while (Ioctl(VIDIOC_QUERYCTRL, &query) >= 0) {
        if (V4L2_CTRL_ID2CLASS(query.id) != V4L2_CTRL_CLASS_USER)
            return false;
        if (!(query.flags & V4L2_CTRL_FLAG_DISABLED) && query.type != V4L2_CTRL_TYPE_CTRL_CLASS)
            return true;
        // The driver has replaced the id with that of the control it found, without the flag, so
        // the flag is set again to move on.
        query.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return false;
}

std::vector<CaptureControlInfo> V4l2CaptureDevice::SettableControls()
{
    std::vector<CaptureControlInfo> controls;
    v4l2_queryctrl query {};
    query.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (Ioctl(VIDIOC_QUERYCTRL, &query) >= 0) {
        const uint32_t id = query.id;
        // Stays empty for other types, such as buttons and strings, and those controls are left
        // out.
        std::optional<CaptureControlInfo::Kind> kind;
        if (query.type == V4L2_CTRL_TYPE_INTEGER)
            kind = CaptureControlInfo::Kind::Integer;
        else if (query.type == V4L2_CTRL_TYPE_BOOLEAN)
            kind = CaptureControlInfo::Kind::Boolean;
        else if (query.type == V4L2_CTRL_TYPE_MENU || query.type == V4L2_CTRL_TYPE_INTEGER_MENU)
            kind = CaptureControlInfo::Kind::Menu;
        // Disabled and read-only controls are dropped. Inactive or grabbed ones are listed with a
        // mark, since that state can change while the device is in use.
        if (kind && !(query.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_READ_ONLY))) {
            CaptureControlInfo info;
            info.id = id;
            info.name = FixedText(query.name, sizeof query.name);
            info.kind = *kind;
            info.range = {query.minimum, query.maximum, query.step, query.default_value,
                (query.flags & (V4L2_CTRL_FLAG_INACTIVE | V4L2_CTRL_FLAG_GRABBED)) != 0};
            // The kind is tested in the loop condition, so for integers and booleans the body does
            // not run. A menu from 0 to 99 is cut after entry 63.
            for (int32_t value = query.minimum; *kind == CaptureControlInfo::Kind::Menu
                 && value <= query.maximum && value - query.minimum < kMaxMenuEntries;
                 ++value) {
                v4l2_querymenu menu {};
                menu.id = id;
                menu.index = uint32_t(value);
                if (Ioctl(VIDIOC_QUERYMENU, &menu) < 0)
                    continue; // a gap in the menu
                info.menu.emplace_back(value,
                    query.type == V4L2_CTRL_TYPE_MENU ? FixedText(menu.name, sizeof menu.name)
                                                      : QString::number(menu.value));
            }
            controls.push_back(std::move(info));
        }
        // The structure is cleared before reuse, so nothing from the last answer goes into the
        // next query. The saved id carries the position forward.
        query = {};
        query.id = id | V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return controls;
}

bool V4l2CaptureDevice::GetInput(int32_t& index)
{
    // The driver writes to a local, so `index` is unchanged when the query fails.
    int value = 0;
    if (Ioctl(VIDIOC_G_INPUT, &value) < 0)
        return false;
    index = value;
    return true;
}

bool V4l2CaptureDevice::GetStandard(uint64_t& standard)
{
    v4l2_std_id id = 0;
    if (Ioctl(VIDIOC_G_STD, &id) < 0)
        return false;
    standard = id;
    return true;
}

// Looks up exactly this id, without NEXT_CTRL. Unlike in SettableControls, a read-only control is
// reported here, marked inactive.
bool V4l2CaptureDevice::QueryControl(uint32_t id, CaptureControlRange& range)
{
    v4l2_queryctrl query {};
    query.id = id;
    if (Ioctl(VIDIOC_QUERYCTRL, &query) < 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED))
        return false;
    range.minimum = query.minimum;
    range.maximum = query.maximum;
    range.step = query.step;
    range.defaultValue = query.default_value;
    range.inactive = (query.flags & (V4L2_CTRL_FLAG_INACTIVE | V4L2_CTRL_FLAG_READ_ONLY)) != 0;
    return true;
}

bool V4l2CaptureDevice::GetControl(uint32_t id, int32_t& value)
{
    v4l2_control control {};
    control.id = id;
    if (Ioctl(VIDIOC_G_CTRL, &control) < 0)
        return false;
    value = control.value;
    return true;
}

// The value is not compared with the control's range here; the result is the driver's answer.
bool V4l2CaptureDevice::SetControl(uint32_t id, int32_t value)
{
    v4l2_control control {};
    control.id = id;
    control.value = value;
    return Ioctl(VIDIOC_S_CTRL, &control) >= 0;
}

// ---------------------------------------------------------------------------
// Streaming

bool V4l2CaptureDevice::QueueAllLocked()
{
    // The caller holds m_ioLock, and none of the buffers may be queued already. A position in
    // m_buffers is also the driver's buffer index, because they were mapped in that order.
    for (size_t i = 0; i < m_buffers.size(); ++i) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = uint32_t(i);
        if (Ioctl(VIDIOC_QBUF, &buf) < 0)
            return false;
    }
    return true;
}

bool V4l2CaptureDevice::MapAndQueueLocked()
{
    // These functions may be unset in the table, in which case streaming is refused before the
    // driver is touched.
    if (!m_io.mmap || !m_io.munmap || !m_io.poll)
        return false;
    v4l2_requestbuffers req {};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (Ioctl(VIDIOC_REQBUFS, &req) < 0 || req.count == 0)
        return false;
    // The driver writes back the count it granted, which may differ from kBufferCount, so the loop
    // goes by req.count. After a failure the buffers mapped so far remain in m_buffers for the
    // caller's UnmapLocked.
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer buf {};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (Ioctl(VIDIOC_QUERYBUF, &buf) < 0)
            return false;
        // The mapping is shared, so the frames the driver writes are visible here without a copy.
        void* memory = m_io.mmap(
            nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buf.m.offset);
        if (memory == MAP_FAILED)
            return false;
        m_buffers.push_back({memory, buf.length});
    }
    return QueueAllLocked();
}

// Unmapping comes first because a driver may refuse to free buffers that are still mapped.
// Requesting a count of 0 then frees them. With no buffers mapped, munmap is not called, so this
// also works when the table lacks it.
void V4l2CaptureDevice::UnmapLocked()
{
    for (const Buffer& b : m_buffers)
        m_io.munmap(b.memory, b.length);
    m_buffers.clear();
    v4l2_requestbuffers req {};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    Ioctl(VIDIOC_REQBUFS, &req);
}

bool V4l2CaptureDevice::StartStreaming(CaptureSink sink)
{
    if (m_streaming || !sink)
        return false;
    // Stored before the thread starts, because the loop reads it without a lock.
    if (!GetFormat(m_streamFormat))
        return false;
    {
        std::lock_guard lock(m_ioLock);
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!MapAndQueueLocked() || Ioctl(VIDIOC_STREAMON, &type) < 0) {
            UnmapLocked();
            return false;
        }
        // Separates this run's buffers from those of earlier runs.
        ++m_generation;
    }
    m_sink = std::move(sink);
    m_quit = false;
    // The state is complete before the thread is created, since the loop may reach the sink
    // immediately. The loop keeps its own reference to the done flag.
    m_streaming = true;
    m_threadDone = std::make_shared<std::atomic<bool>>(false);
    m_thread = std::thread([this, done = m_threadDone] { CaptureLoop(done); });
    return true;
}

void V4l2CaptureDevice::CaptureLoop(std::shared_ptr<std::atomic<bool>> done)
{
    // Raw formats have a known frame size; a shorter frame is damaged.
    const CaptureFormat& f = m_streamFormat;
    // A row length of 0 marks a compressed format, whose frames vary in size. For a raw 640 x 480
    // picture with 1280 bytes a row, frames under 614,400 bytes are dropped.
    const uint32_t packedRow = f.bytesPerLine ? f.bytesPerLine : 0;
    const bool compressed = packedRow == 0;
    const uint64_t rawBytes = uint64_t(packedRow) * uint64_t(std::abs(f.height));
    while (!m_quit) {
        pollfd p {m_fd, POLLIN, 0};
        const int ready = m_io.poll(&p, 1, kPollMs);
        // A timeout or an interrupted wait goes back to the loop condition, so a stop request is
        // noticed even when no frames arrive.
        if (ready <= 0 || m_quit)
            continue;
        v4l2_buffer buf {};
        uint64_t generation;
        {
            std::lock_guard lock(m_ioLock);
            buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buf.memory = V4L2_MEMORY_MMAP;
            if (Ioctl(VIDIOC_DQBUF, &buf) < 0)
                continue; // EAGAIN: another wait
            // Read under the same lock as the dequeue, so the number belongs to the run this
            // buffer came from.
            generation = m_generation;
        }
        // A frame flagged as damaged skips the sink but is still queued again below; otherwise the
        // driver would run out of buffers.
        if (buf.index < m_buffers.size() && !(buf.flags & V4L2_BUF_FLAG_ERROR)) {
            const Buffer& b = m_buffers[buf.index];
            const uint32_t used = std::min<uint32_t>(buf.bytesused, uint32_t(b.length));
            if (used > 0 && (compressed || used >= rawBytes)) {
                CapturedFrame frame;
                frame.data = static_cast<const uint8_t*>(b.memory);
                frame.bytesUsed = used;
                frame.format = f;
                // Called without the lock, so a slow sink does not block an input switch. The data
                // points into the mapped buffer, which goes back to the driver afterwards, so the
                // sink has to copy what it wants to keep.
                m_sink(frame);
            }
        }
        std::lock_guard lock(m_ioLock);
        // After a restart in the meantime the buffer is already queued, and queueing it again
        // would be an error.
        if (generation == m_generation)
            Ioctl(VIDIOC_QBUF, &buf);
    }
    done->store(true);
}

// Must not be called from the sink, which runs on the thread joined here. The timeout does not cut
// the wait short; it only decides whether the result says that the loop ended in time.
bool V4l2CaptureDevice::StopStreaming(uint32_t timeoutMs)
{
    if (!m_streaming)
        return true;
    m_quit = true;
    bool inTime = true;
    if (m_thread.joinable()) {
        // The loop ends within one poll unless the sink is held up; the
        // sink's own waits are bounded, so the join below always ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_threadDone->load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inTime = m_threadDone->load();
        // The join has to come before the unmapping, as the sink may still be reading a mapped
        // buffer, and before the lock, which the loop takes to return its last buffer.
        m_thread.join();
    }
    std::lock_guard lock(m_ioLock);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Ioctl(VIDIOC_STREAMOFF, &type);
    ++m_generation;
    UnmapLocked();
    // Released after the thread has ended, along with whatever the sink had captured.
    m_sink = nullptr;
    m_streaming = false;
    return inTime;
}

} // namespace zk
