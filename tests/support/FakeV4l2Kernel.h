#pragma once
// A V4L2 driver in the test process, behind zk::V4l2Io, answering as the
// kernel documents: ENUM_* calls give EINVAL past their last index, S_FMT
// adjusts the format to one the device has (and EBUSY while streaming),
// DQBUF gives EAGAIN when no frame is ready, controls have ranges, menus and
// automatic companions, S_INPUT may be busy while streaming. Frames come from
// the test (PushFrame) or an endless feed of frames (SetFeed), for example
// pictures ffmpeg wrote into a file.
//
// Threading: every call may come from any thread.

#include "platform/media/V4l2Device.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace zk::test {

struct FakeV4l2Format {
    uint32_t fourcc = 0;
    // Discrete sizes; empty with a stepwise range below.
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    // Stepwise range: min w, min h, max w, max h, step.
    std::optional<std::array<uint32_t, 5>> stepwise;
    bool emulated = false;
    uint32_t intervalHns = 333333;
};

struct FakeV4l2Input {
    const char* name = "";
    uint32_t type = 2; // V4L2_INPUT_TYPE_CAMERA
    bool standards = false;
};

struct FakeV4l2Control {
    uint32_t id = 0;
    int32_t minimum = 0;
    int32_t maximum = 0;
    int32_t step = 1;
    int32_t defaultValue = 0;
    int32_t value = 0;
    uint32_t type = 1; // V4L2_CTRL_TYPE_INTEGER
    // The automatic companion (for example V4L2_CID_AUTOGAIN of GAIN): while
    // it is set, this control is inactive and refuses writes with EBUSY.
    uint32_t autoCompanion = 0;
    std::vector<const char*> menu;
    const char* name = "";
};

class FakeV4l2Device {
public:
    QByteArray card = "Fake Camera";
    int node = 0;
    std::vector<FakeV4l2Format> formats;
    std::vector<FakeV4l2Input> inputs;
    std::vector<FakeV4l2Control> controls;
    // Padding bytes at the end of each row of raw formats.
    uint32_t rowPadding = 0;
    // S_INPUT answers EBUSY while streaming.
    bool inputBusyWhileStreaming = false;
    // QUERYCTRL of these ids fails (EINVAL).
    std::vector<uint32_t> missingControls;

    // What the driver was asked (under the kernel's lock; read after the
    // calls ended).
    std::vector<int> inputsSet;
    std::vector<uint64_t> standardsSet;
    int streamOns = 0;

    // Kernel state.
    uint32_t curFourcc = 0;
    uint32_t curWidth = 0;
    uint32_t curHeight = 0;
    uint32_t curIntervalHns = 333333;
    int curInput = 0;
    uint64_t curStandard = 0x000000FF; // V4L2_STD_PAL
    bool streaming = false;
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    uint32_t bufferLength = 0;
    std::deque<uint32_t> queued;
    std::deque<std::vector<uint8_t>> pending;
    std::vector<std::vector<uint8_t>> feed;
    // Which feed frame (+ 1) each buffer holds; 0: none.
    std::vector<size_t> filled;
    uint64_t sequence = 0;
};

class FakeV4l2Kernel {
public:
    FakeV4l2Kernel() = default;
    FakeV4l2Kernel(const FakeV4l2Kernel&) = delete;
    FakeV4l2Kernel& operator=(const FakeV4l2Kernel&) = delete;

    // Adds a device at /dev/video<node>; its current format becomes the
    // first size of the first format.
    FakeV4l2Device& AddDevice(FakeV4l2Device device);
    // The device at /dev/video<node>; touch it inside Locked while calls run.
    FakeV4l2Device& Device(int node);

    zk::V4l2Io Io();

    // Queues one frame for the next DQBUF of device `node`.
    void PushFrame(int node, std::vector<uint8_t> frame);
    // Frames handed out endlessly when nothing was pushed: buffer i holds
    // frame i modulo their count, written once (no copy per delivery).
    void SetFeed(int node, std::vector<std::vector<uint8_t>> frames);
    // Runs `f` under the kernel lock (to read the recorded calls).
    template <typename F> auto Locked(F&& f)
    {
        std::lock_guard lock(m_lock);
        return f();
    }

    // The row length and frame size of a raw fourcc at a width (0 for
    // compressed formats).
    static uint32_t PackedRow(uint32_t fourcc, uint32_t width);
    static uint32_t FrameBytes(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t padding);

private:
    struct Open {
        int node = 0;
    };
    int Ioctl(int fd, unsigned long request, void* arg);
    int DeviceIoctl(FakeV4l2Device& d, unsigned long request, void* arg);
    void AdjustFormat(FakeV4l2Device& d, uint32_t& fourcc, uint32_t& width, uint32_t& height);
    bool Ready(const FakeV4l2Device& d) const;
    void FillFromFeed(FakeV4l2Device& d, uint32_t index);
    FakeV4l2Device* ForFd(int fd);

    std::mutex m_lock;
    std::condition_variable m_frameReady;
    std::vector<std::unique_ptr<FakeV4l2Device>> m_devices;
    std::map<int, Open> m_open;
    int m_nextFd = 1000;
};

} // namespace zk::test
