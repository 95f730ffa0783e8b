#pragma once
// The capture graph of one camera whose source is a local device: finds the
// device by device path or friendly name, routes its analogue input, sets the
// analogue standard and the capture format, prepares the decoder and the
// camera control, and streams the device's frames to the camera's grabber
// (its frame ring's BufferCB) on the device's capture thread.
//
// There are no filters and renderers: each build step still writes its
// number (1000 to 1019) into the camera's status slot, and the grabber gets
// what a sample grabber would give it (CaptureFrameConverter).
//
// Threading: built, run, stopped and released on the camera's worker (or the
// GUI thread for the property commands), never two at once. The grabber is
// called on the capture thread; StopCaptureGraph joins it, so no call follows.

#include "app/WaveFormat.h"
#include "platform/errors/Errors.h"
#include "platform/media/CaptureDevice.h"
#include "sources/CameraControl.h"
#include "sources/CaptureFormats.h"
#include "sources/CrossbarRouting.h"
#include "sources/JpegHandOff.h"
#include "sources/VideoFilters.h"

#include <QSize>
#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// What the graph reaches of its camera.
struct CaptureGraphServices {
    // The camera's settings, read at the moment of use.
    std::function<uint32_t(const QString& name, uint32_t fallback)> readDword;
    std::function<QString(const QString& name, const QString& fallback)> readString;
    // The log, with the camera's short name as the source.
    std::function<void(const QString& text, int level)> log;
    // The status slot.
    std::function<void(uint32_t step)> setStartStep;
    std::function<void(const zk::capture::SlotFigures& figures)> setDeviceFormat;
    std::function<void(const std::array<uint32_t, zk::capture::SizeList::kEntries>& sizes)>
        setSizes;
    std::function<void(const QString& text)> setInputText;
    // The grabber: one picture in the format the build chose (BufferCB, time
    // -1). Called on the capture thread.
    std::function<void(uint8_t* buffer, long length)> grab;
    // MJPEG pictures decoded straight into the ring's next slot (FGCB's
    // DecodeIntoSlot); without it, or without a slot, they go through grab.
    std::function<SlotFillResult(long length, const SlotFill& fill, const SlotSource& source)>
        fillNextSlot;
    // The device audio of the capture device `devicePath` into the camera's
    // audio queue, its format normalised by the graph afterwards; a failure
    // fails the build.
    std::function<zk::HRESULT(const QString& devicePath, WAVEFORMATEX& format)> startDeviceAudio;
    // Restores the device's saved states when "Options" "persist" is set;
    // called once the device is open, before its input is routed.
    std::function<void(zk::ICaptureDevice& device)> restoreSavedStates;
    // The stored options of the video filter `id` (a catalogue id).
    std::function<zk::vfilters::Options(const QString& id)> readFilterOptions;
    // Where devices are found, in order.
    std::vector<std::shared_ptr<zk::ICaptureDeviceProvider>> providers;
};

// What a build sets up beyond the frame size.
struct CaptureGraphState {
    bool dv = false;
    bool mpeg2 = false;
    bool yuy2 = false;
    uint32_t pageFlags = 0;
    zk::capture::CameraControlState cameraControl;
    WAVEFORMATEX audioFormat {};
};

class CCaptureGraph {
public:
    // The source type the build treats as the screen source (type 0 rules).
    static constexpr const char* kScreenDevice = "UScreenCapture";

    explicit CCaptureGraph(CaptureGraphServices services);
    ~CCaptureGraph();
    CCaptureGraph(const CCaptureGraph&) = delete;
    CCaptureGraph& operator=(const CCaptureGraph&) = delete;

    // The camera's fields the build reads.
    struct Camera {
        QString deviceName; // "dsname"
        QString devicePath; // "devpath"
        uint32_t intervalHns = 2000000;
        int inputPort = 0; // "input_port"
        bool audio = false;
        int audioType = -1;
        bool ptzEnabled = false;
        int ptzProtocol = 0;
        QStringList videoFilters; // "VFilters"
    };

    // Finds and opens the device, routes its input. 0x8000007B without a
    // device name, 0x8000048F when no device matches.
    zk::HRESULT OpenCaptureFilter(const Camera& camera);
    // Opens, builds and runs. Without `acceptDeviceSize` another size than
    // "xres" x "yres" fails with E_FAIL; with it `frameSize` becomes the
    // device's size.
    zk::HRESULT BuildCaptureGraph(const Camera& camera, bool acceptDeviceSize, QSize& frameSize);
    zk::HRESULT RunCaptureGraph();
    // Stops streaming; the capture thread is joined within 1000 ms.
    zk::HRESULT StopCaptureGraph();
    // Nothing is connected downstream of a device: clears the built flag.
    void RemoveDownstream() { }
    void TearDownCaptureFilters();
    void ReleaseCaptureGraph();

    bool HasCaptureFilter() const { return m_hasDevice.load(); }
    bool Running() const { return m_running; }
    const CaptureGraphState& State() const { return m_state; }
    CCrossbarRouting* Crossbar() const { return m_crossbar.get(); }
    zk::ICaptureDevice* Device() const { return m_device.get(); }
    // The video filters the build set up (null without any); they run on
    // the capture thread between the decoded picture and the grabber.
    std::shared_ptr<zk::vfilters::VideoFilterChain> FilterChain() const
    {
        std::lock_guard lock(m_chainLock);
        return m_chain;
    }
    // The device's camera control, when PTZ protocol -1 asked for it.
    IAMCameraControl* CameraControl() const { return m_cameraControl.get(); }

private:
    uint32_t Dword(const char* name, uint32_t fallback) const;
    void Step(uint32_t step) const;
    void Log(const QString& text, int level) const;
    void SetUpCrossbar(const Camera& camera);
    zk::HRESULT ChooseCaptureFormat(const Camera& camera, bool accept, QSize& frameSize);
    zk::HRESULT StartDeviceAudio(const Camera& camera);
    void ReadCameraControl();
    void SetUpFilterChain(const Camera& camera);

    CaptureGraphServices m_services;
    std::unique_ptr<zk::ICaptureDevice> m_device;
    std::atomic<bool> m_hasDevice {false};
    std::unique_ptr<CCrossbarRouting> m_crossbar;
    std::unique_ptr<IAMCameraControl> m_cameraControl;
    // Set on the worker, read by the GUI thread (filter properties).
    mutable std::mutex m_chainLock;
    std::shared_ptr<zk::vfilters::VideoFilterChain> m_chain;
    zk::capture::FormatChoice m_choice;
    CaptureGraphState m_state;
    bool m_screen = false;
    bool m_built = false;
    bool m_running = false;
    int m_dvLowres = 0;
    size_t m_formatCount = 0;
};
