/*
 * Drives a digital I/O device through a library whose functions are looked up by name at run time.
 * Open loads the library and switches all outputs off. PulseOutput switches one on and notes when
 * it is due off, and Poll later switches it off and refreshes the stored inputs. Poll must
 * therefore be called regularly, because apart from it only closing ends a pulse. m_mutex guards
 * the device calls and deadlines, while m_open and m_inputs are atomics.
 */
#include "remote/SeaMaxDio.h"

#include <algorithm>

namespace {

// Our own prototypes of the library's calls. Each returns a negative number
// on failure. The channel calls take the first channel, the channel count
// and one byte of bits.
using OpenProc = int (*)(void** handle, const char* device);
using ConfigProc = int (*)(void* handle, void* config);
using BitsProc = int (*)(void* handle, int first, int count, unsigned char* bits);
using CloseProc = int (*)(void* handle);

// Indexed by Entry, so the order must follow that enum.
constexpr const char* kEntryNames[] = {"SM_Close", "SM_Open", "SM_GetDeviceConfig",
    "SM_ReadDigitalInputs", "SM_ReadDigitalOutputs", "SM_WriteDigitalOutputs"};
constexpr char kDeviceName[] = "SeaDAC Lite 0";
// Room for the device configuration, which is not looked at.
constexpr size_t kConfigBytes = 4096;
constexpr uint8_t kChannelMask = 0x0F;

} // namespace

CSeaMaxDio::CSeaMaxDio(zk::Clock& clock, QByteArray library)
    : m_clock(clock)
    , m_library(std::move(library))
{
}

CSeaMaxDio::~CSeaMaxDio()
{
    Close();
}

// m_looked tells "not searched yet" from "searched and absent", so a missing function is looked up
// only once per load.
void* CSeaMaxDio::Proc(Entry entry)
{
    if (!m_looked[entry]) {
        m_procs[entry] = GetProc(kEntryNames[entry]);
        m_looked[entry] = true;
    }
    return m_procs[entry];
}

// Like the wrappers below, answers -1 when the function is missing, which callers treat like a
// failure of the device.
int CSeaMaxDio::SmOpen(void** handle)
{
    auto proc = reinterpret_cast<OpenProc>(Proc(kOpen));
    return proc ? proc(handle, kDeviceName) : -1;
}

int CSeaMaxDio::SmGetDeviceConfig()
{
    auto proc = reinterpret_cast<ConfigProc>(Proc(kGetDeviceConfig));
    alignas(16) unsigned char config[kConfigBytes] = {};
    return proc ? proc(m_handle, config) : -1;
}

int CSeaMaxDio::SmReadInputs(uint8_t* bits)
{
    auto proc = reinterpret_cast<BitsProc>(Proc(kReadInputs));
    return proc ? proc(m_handle, 0, kOutputCount, bits) : -1;
}

int CSeaMaxDio::SmReadOutputs(uint8_t* bits)
{
    auto proc = reinterpret_cast<BitsProc>(Proc(kReadOutputs));
    return proc ? proc(m_handle, 0, kOutputCount, bits) : -1;
}

int CSeaMaxDio::SmWriteOutputs(uint8_t bits)
{
    auto proc = reinterpret_cast<BitsProc>(Proc(kWriteOutputs));
    return proc ? proc(m_handle, 0, kOutputCount, &bits) : -1;
}

int CSeaMaxDio::SmClose()
{
    auto proc = reinterpret_cast<CloseProc>(Proc(kClose));
    return proc ? proc(m_handle) : -1;
}

bool CSeaMaxDio::Open()
{
    std::lock_guard lock(m_mutex);
    if (m_open)
        return true;
    SetName(m_library);
    AddRef();
    // Remembered even if loading fails, so that CloseLocked gives the reference back exactly once.
    m_referenced = true;
    if (IsLoaded()) {
        void* handle = nullptr;
        if (SmOpen(&handle) >= 0) {
            // Stored before the next check because the wrappers use m_handle, and because
            // CloseLocked needs it to close the device if that check fails.
            m_handle = handle;
            if (SmGetDeviceConfig() >= 0) {
                SmWriteOutputs(0);
                m_open.store(true, std::memory_order_release);
                return true;
            }
        }
    }
    CloseLocked();
    return false;
}

void CSeaMaxDio::Close()
{
    std::lock_guard lock(m_mutex);
    CloseLocked();
}

// The caller holds m_mutex. The device is switched off and closed before Release, since those
// calls run code inside the library. It also cleans up after an Open that got only part of the
// way.
void CSeaMaxDio::CloseLocked()
{
    if (m_handle) {
        SmWriteOutputs(0);
        SmClose();
        m_handle = nullptr;
    }
    m_open.store(false, std::memory_order_release);
    // Drops pending pulses, so none carries over into the next Open.
    m_offAt.fill(std::nullopt);
    if (m_referenced) {
        m_referenced = false;
        Release();
    }
    // The entry points go with the library.
    m_procs.fill(nullptr);
    // Makes the next Open look the functions up afresh.
    m_looked.fill(false);
}

void CSeaMaxDio::PulseOutput(int output)
{
    if (output < 0 || output >= kOutputCount || !IsOpen())
        return;
    std::lock_guard lock(m_mutex);
    // Close may have run between the first test and taking the lock.
    if (!m_open)
        return;
    uint8_t bits = 0;
    // Without the outputs' state a write could switch other outputs.
    if (SmReadOutputs(&bits) < 0)
        return;
    const uint64_t now = m_clock.NowMs();
    std::optional<uint64_t>& offAt = m_offAt[size_t(output)];
    // A pulse already running is extended, not written again: a second call 300 ms after the first
    // moves the end 300 ms later. For a new pulse of output 2, bits 0001 become 0101, leaving
    // output 0 on.
    if (!offAt)
        SmWriteOutputs(uint8_t(bits | (1u << output)));
    offAt = std::max(offAt.value_or(0), now + kPulseMs);
}

void CSeaMaxDio::Poll()
{
    if (!IsOpen())
        return;
    std::lock_guard lock(m_mutex);
    if (!m_open)
        return;
    const uint64_t now = m_clock.NowMs();
    const bool pulsing
        = std::any_of(m_offAt.begin(), m_offAt.end(), [](const auto& at) { return at.has_value(); });
    uint8_t bits = 0;
    // If the outputs can't be read, the deadlines stay and the next Poll tries again. Pulses that
    // end together share one write.
    if (pulsing && SmReadOutputs(&bits) >= 0) {
        bool changed = false;
        for (int n = 0; n < kOutputCount; ++n) {
            std::optional<uint64_t>& offAt = m_offAt[size_t(n)];
            if (offAt && now >= *offAt) {
                offAt.reset();
                bits = uint8_t(bits & ~(1u << n));
                changed = true;
            }
        }
        if (changed)
            SmWriteOutputs(bits);
    }
    uint8_t inputs = 0;
    // A failed read keeps the last known inputs. The mask keeps the four lowest bits, so 0xF3 is
    // stored as 0x03.
    if (SmReadInputs(&inputs) >= 0)
        m_inputs.store(uint8_t(inputs & kChannelMask), std::memory_order_relaxed);
}
