#pragma once
// The application's eight serial ports, shared by the cameras whose PTZ heads
// hang on a local port. A port name (any case) keeps one instance while it is
// open; each further name takes a free instance.

#include "platform/serial/SerialPort.h"

#include <array>
#include <memory>
#include <mutex>

namespace zk {

class SerialPortPool {
public:
    static constexpr int kSize = 8;

    SerialPortPool();

    // Opens `name` at `baud` on its instance (a second user only counts a
    // reference) and returns it; the user closes it with Close. Null with
    // `error` 0 for a name that is no port, with the Open error when the port
    // would not open, with ERROR_TOO_MANY_OPEN_FILES when all eight are taken.
    CSerialPort* Open(const QString& name, DWORD baud, LONG& error);

    CSerialPort& At(int index) { return *m_ports[size_t(index)]; }

private:
    std::mutex m_mutex;
    std::array<std::unique_ptr<CSerialPort>, kSize> m_ports;
    std::array<QString, kSize> m_names;
};

} // namespace zk
