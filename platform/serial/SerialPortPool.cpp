/*
 * Hands out serial port instances by name under one mutex, which stays held through the device
 * open, so two callers cannot pick the same free instance.
 */
#include "platform/serial/SerialPortPool.h"

namespace zk {

SerialPortPool::SerialPortPool()
{
    for (auto& port : m_ports)
        port = std::make_unique<CSerialPort>();
}

CSerialPort* SerialPortPool::Open(const QString& name, DWORD baud, LONG& error)
{
    error = 0;
    if (SerialDevicePath(name).isEmpty())
        return nullptr;
    std::lock_guard lock(m_mutex);
    int chosen = -1;
    // Names are compared only on open instances, so a name left behind by a closed port never
    // matches.
    for (int i = 0; i < kSize && chosen < 0; ++i) {
        if (m_ports[size_t(i)]->IsOpen()
            && m_names[size_t(i)].compare(name, Qt::CaseInsensitive) == 0)
            chosen = i;
    }
    for (int i = 0; i < kSize && chosen < 0; ++i) {
        if (!m_ports[size_t(i)]->IsOpen())
            chosen = i;
    }
    if (chosen < 0) {
        error = ERROR_TOO_MANY_OPEN_FILES;
        return nullptr;
    }
    CSerialPort& port = *m_ports[size_t(chosen)];
    error = port.Open(name, 0, 0, false, baud);
    if (error != 0)
        return nullptr;
    m_names[size_t(chosen)] = name;
    return &port;
}

} // namespace zk
