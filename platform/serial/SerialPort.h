#pragma once
// A serial port over a Linux terminal device, with the COM-port operations the
// program uses: open with a reference count, line settings, handshake, read
// modes, events, bounded writes and the modem status lines.
//
// "COMn" names map to a device through a port map the application installs
// (default /dev/ttyS<n-1>); a name starting "/dev/" is used as it stands.
// Settings that termios has no place for (DTR/DSR flow, the event character)
// are kept in a shadow control block, so the getters answer what was set.
//
// Threading: each instance has its own lock around its operations and its
// reference count, so several cameras' PTZ workers may share one instance.

#include "platform/errors/Errors.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <mutex>

namespace zk {

inline constexpr DWORD kSerialInfinite = 0xFFFFFFFFu;

// Event bits of SetEventMask / WaitEvent.
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;

// Parity and stop bit codes of Setup.
inline constexpr int kNoParity = 0;
inline constexpr int kOddParity = 1;
inline constexpr int kEvenParity = 2;
inline constexpr int kMarkParity = 3;
inline constexpr int kSpaceParity = 4;
inline constexpr int kOneStopBit = 0;
inline constexpr int kOneFiveStopBits = 1;
inline constexpr int kTwoStopBits = 2;

// Error bits of GetCommErrors.
inline constexpr DWORD CE_RXOVER = 0x0001;
inline constexpr DWORD CE_OVERRUN = 0x0002;
inline constexpr DWORD CE_RXPARITY = 0x0004;
inline constexpr DWORD CE_FRAME = 0x0008;
inline constexpr DWORD CE_BREAK = 0x0010;

// The device path of a port name: "/dev/..." as it stands; "COMn" (any case,
// n >= 1) the map's answer when it has one, else /dev/ttyS<n-1>; anything
// else empty.
QString SerialDevicePath(const QString& name);

// The machine's serial devices: the entries ttyS<n>, ttyUSB<n> and ttyACM<n>
// of `devRoot` (the /dev folder unless a test names another), each named by
// its /dev path; ttyS first, then ttyUSB, then ttyACM, each kind by number.
QStringList ListSerialDevices(const QString& devRoot = QStringLiteral("/dev"));

// The name a port setting keeps for `device` (a /dev path): the first of
// `comNames` (the map's names) that leads to it, else "COM<n+1>" for
// /dev/ttyS<n> while that name leads there, else the path itself, which the
// layer opens as it stands.
QString SerialPortSettingName(const QString& device, const QStringList& comNames);

// The application's "COMn" map (its "SerialPorts" values); it answers an
// empty text for a name it does not map. Empty function: no map.
void SetSerialPortMap(std::function<QString(const QString& comName)> map);

// What the program shows when a caller asks for overlapped I/O or a finite
// time-out; the process then ends with status 0x0FFFFFFF.
void SetSerialMisuseHandler(
    std::function<void(const QString& text, const QString& caption)> handler);
inline constexpr char kSerialMisuseText[]
    = "Overlapped I/O and time-outs are not supported, when overlapped I/O is disabled.";
inline constexpr char kSerialMisuseCaption[] = "Serial library";

// 0 when the port can be opened exclusively, 1 when it does not exist, 2 when
// another user holds it, -1 for anything else (not a terminal included).
int CheckPort(const QString& name);

class CSerialPort {
public:
    CSerialPort();
    virtual ~CSerialPort();
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    virtual LONG Open(
        const QString& name, DWORD inQueue, DWORD outQueue, bool overlapped, DWORD baud);
    virtual LONG Close();
    virtual LONG Setup(DWORD baud, int byteSize, int parity, int stopBits);
    virtual LONG SetEventChar(uint8_t ch, bool adjustMask);
    virtual LONG SetEventMask(DWORD mask);
    virtual LONG WaitEvent(void* overlapped, DWORD timeout);
    virtual LONG SetHandshake(int kind);
    virtual LONG SetReadMode(int mode);
    virtual int64_t GetBaudRate();
    virtual int GetByteSize();
    virtual int GetParity();
    virtual int GetStopBits();
    virtual int GetHandshake();
    virtual DWORD GetEventMask();
    virtual uint8_t GetEventChar();
    virtual LONG WriteText(const char* text, DWORD* written, void* overlapped, DWORD timeout);
    virtual LONG Write(
        const void* data, DWORD length, DWORD* written, void* overlapped, DWORD timeout);
    virtual LONG Read(void* buffer, DWORD length, DWORD* read, void* overlapped, DWORD timeout);

    LONG Purge();
    LONG SendBreak();
    DWORD TakeEvents();
    DWORD GetCommErrors();
    bool GetCts();
    bool GetDsr();
    bool GetRing();
    bool GetRlsd();

    LONG LastError() const;
    int ReferenceCount() const;
    bool IsOpen() const;

    // Longest a write may go without progress beyond the time of its bytes.
    static constexpr uint32_t kWriteStallMs = 1000;

private:
    // The settings as they were set, termios or not.
    struct ControlBlock {
        DWORD baud = 0;
        int byteSize = 8;
        int parity = kNoParity;
        int stopBits = kOneStopBit;
        bool parityCheck = false;
        bool ctsFlow = false;
        bool dsrFlow = false;
        bool dtrHandshake = false;
        bool rtsHandshake = false;
        bool xonXoff = false;
        uint8_t eventChar = 0;
    };

    LONG Store(LONG error);
    // A getter: the last error cleared, then `closed` with
    // ERROR_INVALID_HANDLE on a closed port, else what `answer` gives.
    template <class T, class F> T Answer(T closed, F answer);
    bool ModemBit(int bit);
    void CheckCall(void* overlapped, DWORD timeout) const;
    LONG ApplySettings(const ControlBlock& block);
    LONG CloseLocked();

    mutable std::recursive_mutex m_mutex;
    LONG m_lastError = 0;
    int m_fd = -1;
    DWORD m_lastEvents = 0;
    int m_references = 0;
    DWORD m_eventMask = 0;
    int m_readMode = 0;
    ControlBlock m_block;
    QByteArray m_readAhead; // bytes WaitEvent took in; Read serves them first
};

} // namespace zk
