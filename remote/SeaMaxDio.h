#pragma once
// CSeaMaxDio: one digital I/O module with four inputs and four outputs,
// reached through the vendor library "SeaMAX.DLL" (a shared object here, see
// platform/process/Library.h), loaded by name when the device is opened.
// Alert threads pulse outputs; each pulse keeps its output on for at least
// kPulseMs, and Poll (the command dispatcher's pass, about every 500 ms)
// switches outputs off once their time has run out and reads the inputs for
// the motion detectors. Without the library or the module nothing happens
// and nothing is reported.
//
// Threading: PulseOutput from any thread, Open/Close/Poll from the main
// thread; a mutex guards the device and the output state, so pulses from
// several cameras combine. Inputs() may be read from any thread.

#include "app/DllHolder.h"
#include "platform/clock/Clock.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

class CSeaMaxDio : public CDllHolder {
public:
    static constexpr int kOutputCount = 4;
    static constexpr uint64_t kPulseMs = 1000;

    // `library` is the library's Windows name or a path (tests give a path).
    explicit CSeaMaxDio(zk::Clock& clock = zk::SystemClock(),
        QByteArray library = QByteArrayLiteral("SeaMAX.DLL"));
    ~CSeaMaxDio() override;
    CSeaMaxDio(const CSeaMaxDio&) = delete;
    CSeaMaxDio& operator=(const CSeaMaxDio&) = delete;

    // Loads the library, opens the device "SeaDAC Lite 0", reads its
    // configuration and switches every output off. True when the device is
    // ready; on any failure everything is closed again.
    bool Open();
    // Switches every output off, closes the device and releases the library.
    void Close();
    // Switches off the outputs whose pulse has ended and reads the inputs.
    void Poll();
    // Switches output `output` (0..3) on, or keeps it on, for kPulseMs from
    // now; other numbers and a closed device are ignored.
    void PulseOutput(int output);

    bool IsOpen() const { return m_open.load(std::memory_order_acquire); }
    // The input bits of the last poll (bit n = input n).
    uint8_t Inputs() const { return m_inputs.load(std::memory_order_relaxed); }

private:
    enum Entry { kClose, kOpen, kGetDeviceConfig, kReadInputs, kReadOutputs, kWriteOutputs, kEntryCount };
    void* Proc(Entry entry);
    int SmOpen(void** handle);
    int SmGetDeviceConfig();
    int SmReadInputs(uint8_t* bits);
    int SmReadOutputs(uint8_t* bits);
    int SmWriteOutputs(uint8_t bits);
    int SmClose();
    void CloseLocked();

    zk::Clock& m_clock;
    const QByteArray m_library;
    std::mutex m_mutex;
    // Entry points, each looked up once while the library is loaded.
    std::array<void*, kEntryCount> m_procs {};
    std::array<bool, kEntryCount> m_looked {};
    bool m_referenced = false;
    void* m_handle = nullptr;
    std::atomic<bool> m_open {false};
    std::atomic<uint8_t> m_inputs {0};
    // When each pulsing output goes off (clock milliseconds); none while off.
    std::array<std::optional<uint64_t>, kOutputCount> m_offAt {};
};
