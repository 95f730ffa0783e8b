#pragma once
// The crossbar chain in front of an analogue capture device: every path from
// a physical video connector through the crossbars to the capture device is
// one routing, found once by walking upstream from the capture input; an
// input is then selected by its number alone.
//
// The crossbars are reached through IAMCrossbar and ICrossbarInputPin, so the
// search runs on any model of them: the V4L2 adapter (one crossbar whose
// inputs are the device's analogue inputs) or a test's graph.
//
// Threading: not locked. The capture graph builds and selects on the
// camera's worker; a shared device switches inputs on its capture thread
// under the camera group's lock.

#include "platform/errors/Errors.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace zk {
class ICaptureDevice;
}

class IAMCrossbar;

// An input pin, as the search walks upstream from it.
class ICrossbarInputPin {
public:
    virtual ~ICrossbarInputPin() = default;
    // The crossbar whose output pin feeds this pin, with that pin's output
    // index; null when the pin is unconnected or fed by something else.
    virtual std::shared_ptr<IAMCrossbar> Upstream(long* outputIndex) = 0;
};

// DirectShow's crossbar interface, the calls the routing makes.
class IAMCrossbar {
public:
    virtual ~IAMCrossbar() = default;
    virtual zk::HRESULT get_PinCounts(long* outputs, long* inputs) = 0;
    virtual zk::HRESULT CanRoute(long output, long input) = 0;
    virtual zk::HRESULT Route(long output, long input) = 0;
    virtual zk::HRESULT get_CrossbarPinInfo(bool isInput, long index, long* related, long* type)
        = 0;
    // Input pin `index` of the crossbar filter.
    virtual std::shared_ptr<ICrossbarInputPin> InputPin(long index) = 0;
};

// The physical connector types (PhysicalConnectorType).
inline constexpr long kPhysConnVideoTuner = 1;
inline constexpr long kPhysConnVideoComposite = 2;
inline constexpr long kPhysConnVideoSVideo = 3;
inline constexpr long kPhysConnVideoYRYBY = 5;
inline constexpr long kPhysConnVideoDecoder = 12;
inline constexpr long kPhysConnAudioTuner = 0x1000;

// "Video Tuner", "Audio Line", ...; "Unknown" for other values.
QString PhysicalConnectorName(long type);

class CCrossbarRouting {
public:
    // One crossbar on a path.
    struct Entry {
        long videoInputIndex = 0;
        long videoOutputIndex = 0;
        long inputRelatedIndex = 0;
        long outputRelatedIndex = 0;
        std::shared_ptr<IAMCrossbar> crossbar;
        long inputPhysicalType = 0;
        long outputPhysicalType = 0;
        int depth = 0;
    };
    // Element 0 is the crossbar next to the connector, the last the one next
    // to the capture device.
    using Routing = std::vector<Entry>;

    // Searches upstream from `startingPin`; the result goes to `result`
    // (E_FAIL when the pin is not fed by a crossbar).
    CCrossbarRouting(std::shared_ptr<ICrossbarInputPin> startingPin, zk::HRESULT* result);
    virtual ~CCrossbarRouting();
    CCrossbarRouting(const CCrossbarRouting&) = delete;
    CCrossbarRouting& operator=(const CCrossbarRouting&) = delete;

    zk::HRESULT GetInputCount(int* count) const;
    zk::HRESULT GetInputType(int index, int* type) const;
    // The input's connector name, at most 519 characters.
    zk::HRESULT GetInputName(int index, QString* name) const;
    // Routes every crossbar of input `index`'s path, connector end first.
    virtual zk::HRESULT SetInputIndex(int index);
    zk::HRESULT GetInputIndex(int* index) const;

    const std::vector<Routing>& Routings() const { return m_routings; }

protected:
    // No routings at all (every call answers E_POINTER).
    CCrossbarRouting() = default;

private:
    zk::HRESULT Search(ICrossbarInputPin* pin, std::vector<Entry>& chain, int depth);

    std::shared_ptr<ICrossbarInputPin> m_startingPin;
    bool m_hasList = false;
    std::vector<Routing> m_routings;
    int m_currentIndex = 0;
};

// Destroys a routing made by the property pages.
void DeleteCrossbarRouting(CCrossbarRouting* routing);

// The crossbar model of a V4L2 device: one crossbar whose inputs are the
// device's analogue inputs (tuners, or inputs with video standards) and whose
// output feeds the capture pin; routing an input selects it (VIDIOC_S_INPUT).
// The returned pin is the capture device's analogue input; a device without
// analogue inputs has none (null). `logOnce` receives a failed switch's text.
std::shared_ptr<ICrossbarInputPin> MakeV4l2CrossbarPin(
    zk::ICaptureDevice& device, std::function<void(const QString&)> logOnce);
