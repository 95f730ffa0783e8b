#pragma once
// V4L2 capture devices behind ICaptureDevice. Every system call goes through
// a V4l2Io, so tests run this code on a fake device.
//
// Streaming uses memory-mapped buffers: a capture thread waits (poll, 100 ms
// at a time) for a filled buffer, dequeues it, hands it to the sink and
// queues it again.

#include "platform/media/CaptureDevice.h"
#include "platform/media/V4l2Device.h"

#include <QSize>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zk {

// Lists /dev/video0 to /dev/video63 that can capture; the friendly name is
// the card name, the device path the device node.
class V4l2CaptureProvider final : public ICaptureDeviceProvider {
public:
    explicit V4l2CaptureProvider(V4l2Io io = V4l2Io::System());
    std::vector<CaptureDeviceInfo> Enumerate() override;
    std::unique_ptr<ICaptureDevice> Open(const CaptureDeviceInfo& info) override;

    static constexpr int kMaxNodes = 64;

private:
    V4l2Io m_io;
};

class V4l2CaptureDevice final : public ICaptureDevice {
public:
    static constexpr int kBufferCount = 4;
    static constexpr int kPollMs = 100;

    // Takes `fd` (opened through `io`) and closes it.
    V4l2CaptureDevice(V4l2Io io, int fd, CaptureDeviceInfo info);
    ~V4l2CaptureDevice() override;
    V4l2CaptureDevice(const V4l2CaptureDevice&) = delete;
    V4l2CaptureDevice& operator=(const V4l2CaptureDevice&) = delete;

    // A stepwise or continuous size range offers this size when inside it.
    void SetWantedSize(QSize size) { m_wanted = size; }

    CaptureDeviceInfo Info() const override { return m_info; }
    std::vector<CaptureFormat> Capabilities() override;
    bool GetFormat(CaptureFormat& format) override;
    bool SetFormat(const CaptureFormat& format) override;
    bool SetStandard(uint64_t standard) override;
    std::vector<CaptureInput> Inputs() override;
    bool SelectInput(int index) override;
    bool HasUserControls() override;
    bool QueryControl(uint32_t id, CaptureControlRange& range) override;
    bool GetControl(uint32_t id, int32_t& value) override;
    bool SetControl(uint32_t id, int32_t value) override;
    std::vector<CaptureControlInfo> SettableControls() override;
    bool GetInput(int32_t& index) override;
    bool GetStandard(uint64_t& standard) override;
    bool StartStreaming(CaptureSink sink) override;
    bool StopStreaming(uint32_t timeoutMs = 1000) override;
    bool IsStreaming() const override { return m_streaming.load(); }

private:
    struct Buffer {
        void* memory = nullptr;
        size_t length = 0;
    };
    // Each stream call holds m_ioLock (the capture thread and SelectInput
    // from the sink share the buffers).
    bool MapAndQueueLocked();
    void UnmapLocked();
    bool QueueAllLocked();
    void CaptureLoop(std::shared_ptr<std::atomic<bool>> done);
    int Ioctl(unsigned long request, void* arg) const { return m_io.ioctl(m_fd, request, arg); }
    void AddSizes(uint32_t fourcc, bool emulated, std::vector<CaptureFormat>& out);
    uint32_t FirstIntervalHns(uint32_t fourcc, uint32_t width, uint32_t height);

    V4l2Io m_io;
    int m_fd = -1;
    CaptureDeviceInfo m_info;
    QSize m_wanted;

    std::mutex m_ioLock;
    std::vector<Buffer> m_buffers; // under m_ioLock
    // Counts stream restarts: a buffer dequeued before one is not queued again.
    uint64_t m_generation = 0; // under m_ioLock
    CaptureFormat m_streamFormat;
    CaptureSink m_sink;
    std::atomic<bool> m_streaming {false};
    std::atomic<bool> m_quit {false};
    std::thread m_thread;
    std::shared_ptr<std::atomic<bool>> m_threadDone;
};

} // namespace zk
