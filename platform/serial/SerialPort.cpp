/*
 * Drives a Linux terminal device through COM-port style calls that return Windows error codes. A
 * port name is resolved to a device path, opened without sharing and put in raw mode; the settings
 * asked for are kept in a shadow block and translated to termios2 as a whole whenever one changes.
 * The descriptor is non-blocking, so waiting is done with poll around short reads and writes.
 * Bytes that an event wait takes in go to a read-ahead buffer, which reads empty before they ask
 * the kernel. The instance lock is recursive because opening a port calls other public methods
 * that take it again, while the name map and misuse handler are process-wide under a mutex of
 * their own.
 */
#include "platform/serial/SerialPort.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

namespace zk {
namespace {

// Guards the two hooks below. It is not recursive, so users copy a hook out under it and call the
// copy after releasing it; a hook may then install another one without deadlock.
std::mutex g_hooksMutex;
// A function-local static is built on first use, so the hook can be set even from another file's
// static initialisation.
std::function<QString(const QString&)>& PortMap()
{
    static std::function<QString(const QString&)> map;
    return map;
}
std::function<void(const QString&, const QString&)>& MisuseHandler()
{
    static std::function<void(const QString&, const QString&)> handler;
    return handler;
}

// The serial layer's own reading of errno: a port someone else holds is
// "access denied", as the callers expect of a busy port.
LONG SerialError(int err)
{
    switch (err) {
    case EBUSY:
    case EWOULDBLOCK:
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return ERROR_FILE_NOT_FOUND;
    default:
        return Win32ErrorFromErrno(err);
    }
}

// Pairs a plain bit rate with its termios code. A rate missing from the table still works:
// ApplySettings then passes the number itself with BOTHER.
struct Speed {
    DWORD baud;
    speed_t code;
};
constexpr Speed kSpeeds[] = {
    {50, B50},
    {75, B75},
    {110, B110},
    {134, B134},
    {150, B150},
    {200, B200},
    {300, B300},
    {600, B600},
    {1200, B1200},
    {1800, B1800},
    {2400, B2400},
    {4800, B4800},
    {9600, B9600},
    {19200, B19200},
    {38400, B38400},
    {57600, B57600},
    {115200, B115200},
    {230400, B230400},
    {460800, B460800},
    {500000, B500000},
    {576000, B576000},
    {921600, B921600},
    {1000000, B1000000},
    {1152000, B1152000},
    {1500000, B1500000},
    {2000000, B2000000},
    {2500000, B2500000},
    {3000000, B3000000},
    {3500000, B3500000},
    {4000000, B4000000},
};

// Opens a device path for reading and writing, refusing what is not a terminal.
// One read of what the device holds now: the byte count, 0 when nothing is
// waiting, -1 with `error` set when the read failed.
ssize_t ReadNow(int fd, void* out, size_t length, LONG& error)
{
    // An interrupted read is simply repeated. An empty queue may show as a zero-length read or as
    // EAGAIN, depending on VMIN and the non-blocking flag; both come out as 0, so callers need one
    // test for "nothing yet".
    for (;;) {
        const ssize_t n = ::read(fd, out, length);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return 0;
        error = SerialError(errno);
        return -1;
    }
}

// Resolves the name and opens the device for this process alone, giving the descriptor, or -1 with
// the reason in `error`. CheckPort and CSerialPort::Open both go through here, so a probe and a
// real open refuse a port for the same reasons.
int OpenDevice(const QString& name, LONG& error)
{
    const QString path = SerialDevicePath(name);
    if (path.isEmpty()) {
        error = ERROR_FILE_NOT_FOUND;
        return -1;
    }
    // O_NOCTTY keeps the port from becoming the process's controlling terminal. O_NONBLOCK stops
    // the open from waiting for carrier and lets the read and write loops fall back to poll.
    // O_CLOEXEC matters for the lock below: a program started from here would otherwise inherit
    // the descriptor and keep the lock alive after our close.
    const int fd
        = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = SerialError(errno);
        return -1;
    }
    // Files, pipes and other devices would open but reject the termios calls later. This code is
    // neither "not found" nor "access denied", so CheckPort reports -1.
    if (!::isatty(fd)) {
        ::close(fd);
        error = ERROR_INVALID_FUNCTION;
        return -1;
    }
    // No sharing: the advisory lock stops other users that lock as we do (and
    // every user when we are not root); TIOCEXCL stops later plain opens.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Translated before the close, which may change errno. A lock held elsewhere gives
        // EWOULDBLOCK and so ERROR_ACCESS_DENIED.
        error = SerialError(errno);
        ::close(fd);
        return -1;
    }
    ::ioctl(fd, TIOCEXCL);
    error = 0;
    return fd;
}

} // namespace

QString SerialDevicePath(const QString& name)
{
    if (name.startsWith(QLatin1String("/dev/")))
        return name;
    // Four characters is the shortest form, as in "COM1".
    if (name.size() < 4 || name.left(3).compare(QLatin1String("COM"), Qt::CaseInsensitive) != 0)
        return {};
    bool ok = false;
    const int n = name.mid(3).toInt(&ok);
    // toInt also accepts a sign or leading blanks, so the digit test is what turns away "COM+1"
    // and "COM 1".
    if (!ok || n < 1 || !name.at(3).isDigit())
        return {};
    // The map is copied under the lock and called outside it, so it may run on several threads at
    // once and must allow for that.
    std::function<QString(const QString&)> map;
    {
        std::lock_guard lock(g_hooksMutex);
        map = PortMap();
    }
    if (map) {
        // The name is rebuilt from the number, so "com01" and "COM1" both ask the map for "COM1".
        const QString mapped = map(QStringLiteral("COM%1").arg(n));
        if (!mapped.isEmpty())
            return mapped;
    }
    // COM names count from 1 and ttyS devices from 0: COM10 is /dev/ttyS9.
    return QStringLiteral("/dev/ttyS%1").arg(n - 1);
}

QStringList ListSerialDevices(const QString& devRoot)
{
    // At most six digits, so that the conversion to int below cannot overflow.
    static const QRegularExpression pattern(QStringLiteral("^tty(S|USB|ACM)(\\d{1,6})$"));
    static const QStringList kinds {
        QStringLiteral("S"), QStringLiteral("USB"), QStringLiteral("ACM")};
    struct Found {
        int kind;
        int number;
        QString name;
    };
    std::vector<Found> found;
    // Device nodes are not regular files; without QDir::System they would be left out of the list.
    const QStringList names = QDir(devRoot).entryList(
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (match.hasMatch())
            found.push_back(
                {int(kinds.indexOf(match.captured(1))), match.captured(2).toInt(), name});
    }
    // Comparing numbers puts ttyS2 before ttyS10, which plain name order would not. The name
    // settles ties such as ttyS1 and ttyS01.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.kind, a.number, a.name) < std::tie(b.kind, b.number, b.name);
    });
    QStringList devices;
    // The prefix is fixed: with another `devRoot` the entries found there are still given as /dev
    // paths.
    for (const Found& f : found)
        devices << QStringLiteral("/dev/") + f.name;
    return devices;
}

QString SerialPortSettingName(const QString& device, const QStringList& comNames)
{
    // Entries that are themselves /dev paths are passed over, since such a path resolves to itself
    // and would match without being a COM name.
    for (const QString& name : comNames) {
        if (!name.startsWith(QLatin1String("/dev/")) && SerialDevicePath(name) == device)
            return name;
    }
    static const QRegularExpression ttyS(QStringLiteral("^/dev/ttyS(\\d{1,6})$"));
    if (const QRegularExpressionMatch match = ttyS.match(device); match.hasMatch()) {
        // /dev/ttyS3 suggests COM4, but the map may send COM4 to another device. The name is
        // resolved back first, as a setting saved under it would otherwise open the wrong port.
        const QString name = QStringLiteral("COM%1").arg(match.captured(1).toInt() + 1);
        if (SerialDevicePath(name) == device)
            return name;
    }
    return device;
}

void SetSerialPortMap(std::function<QString(const QString&)> map)
{
    std::lock_guard lock(g_hooksMutex);
    PortMap() = std::move(map);
}

void SetSerialMisuseHandler(std::function<void(const QString&, const QString&)> handler)
{
    std::lock_guard lock(g_hooksMutex);
    MisuseHandler() = std::move(handler);
}

// Probes by really opening the port and closing it again. A port that this process already holds
// through a CSerialPort therefore counts as taken and gives 2.
int CheckPort(const QString& name)
{
    LONG error = 0;
    const int fd = OpenDevice(name, error);
    // The exclusive mark belongs to the terminal, not to this descriptor, so it is taken off
    // before closing; if someone else still had the device open, the mark would outlast the probe.
    if (fd >= 0) {
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        return 0;
    }
    if (error == ERROR_FILE_NOT_FOUND)
        return 1;
    if (error == ERROR_ACCESS_DENIED)
        return 2;
    return -1;
}

CSerialPort::CSerialPort() = default;

// Closes the device whatever the reference count says, so users sharing the instance must be done
// with it first.
CSerialPort::~CSerialPort()
{
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) {
        ::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);
    }
    m_fd = -1;
}

// Records the outcome and hands it back, so a method can store and return in one statement. The
// caller holds the instance lock.
LONG CSerialPort::Store(LONG error)
{
    m_lastError = error;
    return error;
}

LONG CSerialPort::LastError() const
{
    std::lock_guard lock(m_mutex);
    return m_lastError;
}

int CSerialPort::ReferenceCount() const
{
    std::lock_guard lock(m_mutex);
    return m_references;
}

bool CSerialPort::IsOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

// Lets a call through only when it is synchronous and has no finite time-out. Otherwise it shows
// the message, if a handler is set, and never returns: _exit ends the process without running
// destructors or exit handlers.
void CSerialPort::CheckCall(void* overlapped, DWORD timeout) const
{
    if (overlapped == nullptr && timeout == kSerialInfinite)
        return;
    std::function<void(const QString&, const QString&)> handler;
    {
        std::lock_guard lock(g_hooksMutex);
        handler = MisuseHandler();
    }
    if (handler)
        handler(QString::fromLatin1(kSerialMisuseText), QString::fromLatin1(kSerialMisuseCaption));
    ::_exit(0x0FFFFFFF);
}

LONG CSerialPort::Open(
    const QString& name, DWORD inQueue, DWORD outQueue, bool overlapped, DWORD baud)
{
    (void)inQueue;
    (void)outQueue; // the kernel sizes a terminal's queues itself
    std::lock_guard lock(m_mutex);
    Store(0);
    // Already open: only the count grows, and the name and baud rate given now are not looked at.
    // Each successful Open needs its own Close.
    if (m_fd >= 0) {
        ++m_references;
        return 0;
    }
    // Any non-null pointer trips the check; the address of m_fd is not used for anything else.
    if (overlapped)
        CheckCall(&m_fd, kSerialInfinite);
    LONG error = 0;
    m_fd = OpenDevice(name, error);
    if (m_fd < 0)
        return Store(error);
    // Set before the steps below, because their failure paths call CloseLocked, which closes the
    // device only when the count drops to zero.
    m_references = 1;
    m_readAhead.clear();
    m_lastEvents = 0;
    // Linux keeps a port's last settings; start from raw mode with no
    // handshake so that a write never waits on a line nobody drives.
    m_block = ControlBlock {};
    // These setters refuse a closed port, so they come after m_fd is set. They lock m_mutex again,
    // which the recursive mutex allows.
    if (const LONG e = SetEventMask(EV_RXCHAR | EV_BREAK | EV_ERR); e != 0) {
        CloseLocked();
        return Store(e);
    }
    // The fresh block has baud 0, so this only records the mode; the Setup call at the end writes
    // it to the device together with the line settings.
    if (const LONG e = SetReadMode(0); e != 0) {
        CloseLocked();
        return Store(e);
    }
    return Setup(baud, 8, kNoParity, kOneStopBit);
}

// Gives up one reference; the caller holds the lock. With a count of 2 the port stays open at 1,
// and the next call closes it. Closing a closed port succeeds. The last error is left alone, so
// Open can store the error that made it give up.
LONG CSerialPort::CloseLocked()
{
    if (m_fd < 0)
        return 0;
    if (--m_references > 0)
        return 0;
    m_references = 0;
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
    m_readAhead.clear();
    return 0;
}

LONG CSerialPort::Close()
{
    std::lock_guard lock(m_mutex);
    Store(0);
    return Store(CloseLocked());
}

// Translates a whole control block to the terminal, on an open port with the lock held. It never
// changes m_block: callers pass an edited copy and keep it only on success. Values out of range
// are refused before TCSETS2, so they leave the device as it was.
LONG CSerialPort::ApplySettings(const ControlBlock& block)
{
    // The present settings are read first and edited, so that flags not named below keep their
    // values. termios2 is used because it can carry a bit rate as a plain number.
    struct termios2 tio { };
    if (::ioctl(m_fd, TCGETS2, &tio) != 0)
        return SerialError(errno);
    tcflag_t size = CS8;
    switch (block.byteSize) {
    case 5:
        size = CS5;
        break;
    case 6:
        size = CS6;
        break;
    case 7:
        size = CS7;
        break;
    case 8:
        size = CS8;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    tcflag_t parity = 0;
    switch (block.parity) {
    case kNoParity:
        break;
    case kOddParity:
        parity = PARENB | PARODD;
        break;
    case kEvenParity:
        parity = PARENB;
        break;
    // CMSPAR makes the parity bit constant: 1 (mark) with PARODD set, 0 (space) without it.
    case kMarkParity:
        parity = PARENB | CMSPAR | PARODD;
        break;
    case kSpaceParity:
        parity = PARENB | CMSPAR;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    if (block.stopBits < kOneStopBit || block.stopBits > kTwoStopBits)
        return ERROR_INVALID_PARAMETER;
    // Zero also marks a block that has no settings yet, and to termios a speed of zero means hang
    // up.
    if (block.baud == 0)
        return ERROR_INVALID_PARAMETER;

    // Raw mode: no line editing, no translation, no echo.
    tio.c_iflag &= ~tcflag_t(
        IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~tcflag_t(OPOST);
    tio.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~tcflag_t(
        CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // CREAD turns the receiver on; CLOCAL makes the driver ignore the carrier line, so a cable
    // without it still works.
    tio.c_cflag |= size | parity | CREAD | CLOCAL;
    if (block.parityCheck && block.parity != kNoParity)
        tio.c_iflag |= INPCK;
    // The shadow block keeps the code as given, so after 1.5 was set GetStopBits still answers
    // kOneFiveStopBits while the line runs with 2.
    if (block.stopBits != kOneStopBit)
        tio.c_cflag |= CSTOPB; // 1.5 stop bits become 2
    // Linux has one flag for both directions of RTS/CTS, so either setting turns on both. The DSR
    // and DTR settings stay in the shadow block only.
    if (block.ctsFlow || block.rtsHandshake)
        tio.c_cflag |= CRTSCTS;
    if (block.xonXoff)
        tio.c_iflag |= IXON | IXOFF;
    tio.c_cc[VMIN] = m_readMode == 0 ? 0 : 1;
    tio.c_cc[VTIME] = 0;

    // BOTHER tells the kernel to take the rate from c_ispeed and c_ospeed. 9600 is in the table
    // and becomes B9600; 250000 is not and stays BOTHER with 250000 in the speed fields.
    speed_t code = BOTHER;
    for (const Speed& s : kSpeeds) {
        if (s.baud == block.baud)
            code = s.code;
    }
    tio.c_cflag |= code | (code << IBSHIFT);
    tio.c_ispeed = block.baud;
    tio.c_ospeed = block.baud;
    if (::ioctl(m_fd, TCSETS2, &tio) != 0)
        return SerialError(errno);
    return 0;
}

LONG CSerialPort::Setup(DWORD baud, int byteSize, int parity, int stopBits)
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    // Works on a copy so that a refused setting leaves the shadow block, and thus the getters,
    // unchanged. The handshake flags carry over from the last SetHandshake.
    ControlBlock block = m_block;
    block.baud = baud;
    block.byteSize = byteSize;
    block.parity = parity;
    block.stopBits = stopBits;
    block.parityCheck = parity != kNoParity;
    const LONG error = ApplySettings(block);
    if (error == 0)
        m_block = block;
    return Store(error);
}

// The character is not sent to the driver: WaitEvent looks for it in the bytes it reads. With
// `adjustMask`, EV_RXFLAG joins the mask, without which a match would not be reported.
LONG CSerialPort::SetEventChar(uint8_t ch, bool adjustMask)
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    if (adjustMask) {
        if (const LONG e = SetEventMask(m_eventMask | EV_RXFLAG); e != 0)
            return Store(e);
    }
    m_block.eventChar = ch;
    return 0;
}

LONG CSerialPort::SetEventMask(DWORD mask)
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    m_eventMask = mask;
    return 0;
}

// Blocks until an event in the mask occurs and leaves it for TakeEvents. Only bytes newly arriving
// at the device count; those already in the read-ahead buffer raise nothing.
LONG CSerialPort::WaitEvent(void* overlapped, DWORD timeout)
{
    CheckCall(overlapped, timeout);
    std::unique_lock lock(m_mutex);
    Store(0);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    const int fd = m_fd;
    // The counters are running totals, so breaks and line errors are found by comparing with an
    // earlier reading; this is the starting point.
    serial_icounter_struct before {};
    const bool counters = ::ioctl(fd, TIOCGICOUNT, &before) == 0;
    m_lastEvents = 0;
    for (;;) {
        pollfd p {fd, POLLIN, 0};
        // Drivers with counters are asked again now and then for breaks and
        // line errors; ptys have none and wait for bytes alone.
        const int ready = ::poll(&p, 1, counters ? 100 : -1);
        if (ready < 0 && errno != EINTR)
            return Store(SerialError(errno));
        DWORD events = 0;
        if (ready > 0 && (p.revents & POLLIN)) {
            char chunk[4096];
            LONG ignored = 0;
            const ssize_t n = ReadNow(fd, chunk, sizeof chunk, ignored);
            if (n > 0) {
                // Noticing the event character means taking the bytes out of the kernel queue.
                // They are kept here even if the mask drops the event, so that Read loses nothing.
                m_readAhead.append(chunk, n);
                events |= EV_RXCHAR;
                if (std::memchr(chunk, m_block.eventChar, size_t(n)) != nullptr)
                    events |= EV_RXFLAG;
            }
        } else if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            events |= EV_ERR;
        }
        if (counters) {
            serial_icounter_struct now {};
            if (::ioctl(fd, TIOCGICOUNT, &now) == 0) {
                if (now.brk != before.brk)
                    events |= EV_BREAK;
                if (now.frame != before.frame || now.overrun != before.overrun
                    || now.parity != before.parity || now.buf_overrun != before.buf_overrun)
                    events |= EV_ERR;
                // The next round compares with this reading, so one break is not seen twice.
                before = now;
            }
        }
        events &= m_eventMask;
        if (events != 0) {
            m_lastEvents = events;
            return 0;
        }
        // Reached when EV_ERR is masked out, or when a hang-up came along with POLLIN but no
        // bytes. Without this return, poll would report the same condition at once and the loop
        // would spin.
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return Store(ERROR_BROKEN_PIPE);
    }
}

// Takes 0 for none, 1 for hardware and 2 for XON/XOFF. Each kind sets every flow flag, so the
// previous kind is switched off in the same step.
LONG CSerialPort::SetHandshake(int kind)
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (kind < 0 || kind > 2)
        return Store(E_INVALIDARG);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    ControlBlock block = m_block;
    const bool hardware = kind == 1;
    block.ctsFlow = hardware;
    block.dsrFlow = hardware;
    block.dtrHandshake = hardware;
    block.rtsHandshake = hardware;
    block.xonXoff = kind == 2;
    const LONG error = ApplySettings(block);
    if (error == 0)
        m_block = block;
    return Store(error);
}

// Mode 0 makes Read return what is there; mode 1 makes it wait until the requested length is
// filled.
LONG CSerialPort::SetReadMode(int mode)
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (mode != 0 && mode != 1)
        return Store(E_INVALIDARG);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    m_readMode = mode;
    if (m_block.baud == 0)
        return 0; // Open applies it with the first settings
    return Store(ApplySettings(m_block));
}

template <class T, class F> T CSerialPort::Answer(T closed, F answer)
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0) {
        Store(ERROR_INVALID_HANDLE);
        return closed;
    }
    return answer();
}

int64_t CSerialPort::GetBaudRate()
{
    // The wide return type keeps the -1 of a closed port apart from any DWORD rate.
    return Answer<int64_t>(-1, [&] { return m_block.baud; });
}

int CSerialPort::GetByteSize()
{
    return Answer<int>(-1, [&] { return m_block.byteSize; });
}

int CSerialPort::GetParity()
{
    return Answer<int>(-1, [&] { return m_block.parityCheck ? m_block.parity : kNoParity; });
}

int CSerialPort::GetStopBits()
{
    return Answer<int>(-1, [&] { return m_block.stopBits; });
}

int CSerialPort::GetHandshake()
{
    // Works back from the flags SetHandshake stored: kind 1 sets both DTR and RTS, kind 2 only
    // xonXoff.
    return Answer<int>(-1, [&] {
        if (m_block.dtrHandshake && m_block.rtsHandshake)
            return 1;
        if (m_block.xonXoff)
            return 2;
        return 0;
    });
}

DWORD CSerialPort::GetEventMask()
{
    // 0 may be a real mask or a closed port; LastError tells which.
    return Answer<DWORD>(0, [&] { return m_eventMask; });
}

uint8_t CSerialPort::GetEventChar()
{
    return Answer<uint8_t>(0, [&] { return m_block.eventChar; });
}

LONG CSerialPort::WriteText(const char* text, DWORD* written, void* overlapped, DWORD timeout)
{
    // The closing zero is not sent, and a null text becomes an empty write.
    return Write(text, text ? DWORD(std::strlen(text)) : 0, written, overlapped, timeout);
}

// Returns once the kernel has taken the bytes, which may still be on their way out. On failure
// `written` holds how many were accepted before it.
LONG CSerialPort::Write(
    const void* data, DWORD length, DWORD* written, void* overlapped, DWORD timeout)
{
    DWORD ownCount = 0;
    DWORD& count = written ? *written : ownCount;
    count = 0;
    CheckCall(overlapped, timeout);
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    const auto* bytes = static_cast<const char*>(data);
    using Clock = std::chrono::steady_clock;
    // A write that makes no progress for the stall time plus the time its
    // remaining bytes take on the line gives up, so that a port with nothing
    // attached (or held by flow control) cannot stop its caller for ever.
    const auto boundFor = [&](DWORD remaining) {
        // Ten bits per byte: start, eight data, stop. The factor 1000 gives milliseconds: 960
        // bytes at 9600 baud make 9,600,000 / 9600 + 1 = 1001 ms, so with the stall time the bound
        // is 2001 ms. The 64-bit type keeps the product from overflowing.
        const uint64_t bits = uint64_t(remaining) * 10 * 1000;
        const uint64_t lineMs = m_block.baud ? bits / m_block.baud + 1 : 0;
        return Clock::now() + std::chrono::milliseconds(kWriteStallMs + lineMs);
    };
    auto deadline = boundFor(length);
    while (count < length) {
        const ssize_t n = ::write(m_fd, bytes + count, length - count);
        if (n > 0) {
            count += DWORD(n);
            // Progress starts a new bound for what remains, so a long write on a slow line is not
            // cut off while bytes still move.
            deadline = boundFor(length - count);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return Store(SerialError(errno));
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                  .count();
        // Drops what the driver still holds, so stale output does not go out later. Those bytes
        // remain included in `count`.
        if (left <= 0) {
            ::ioctl(m_fd, TCFLSH, TCOFLUSH);
            return Store(ERROR_TIMEOUT);
        }
        pollfd p {m_fd, POLLOUT, 0};
        // Waits in slices of at most a second, which also keeps the value within int; the deadline
        // is checked again after each one.
        if (::poll(&p, 1, int(std::min<long long>(left, 1000))) < 0 && errno != EINTR)
            return Store(SerialError(errno));
    }
    return 0;
}

LONG CSerialPort::Read(void* buffer, DWORD length, DWORD* read, void* overlapped, DWORD timeout)
{
    DWORD ownCount = 0;
    DWORD& count = read ? *read : ownCount;
    count = 0;
    CheckCall(overlapped, timeout);
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    auto* out = static_cast<char*>(buffer);
    // Bytes taken in by WaitEvent are older than those in the kernel queue, so they go out first
    // to keep the order. With 10 held and 4 asked for, 4 are copied and 6 stay.
    const DWORD early = DWORD(std::min<qsizetype>(m_readAhead.size(), length));
    if (early > 0) {
        std::memcpy(out, m_readAhead.constData(), early);
        m_readAhead.remove(0, early);
        count = early;
    }
    while (count < length) {
        LONG error = 0;
        const ssize_t n = ReadNow(m_fd, out + count, length - count, error);
        if (n < 0)
            return Store(error);
        if (n > 0) {
            count += DWORD(n);
            continue;
        }
        // An empty queue ends the read with success here, so a short or zero count is a normal
        // result in this mode.
        if (m_readMode == 0)
            break; // what was buffered
        pollfd p {m_fd, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR)
            return Store(SerialError(errno));
        if (p.revents & (POLLERR | POLLNVAL))
            return Store(ERROR_BROKEN_PIPE);
    }
    return 0;
}

LONG CSerialPort::Purge()
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    // The read-ahead buffer has to go along with the kernel queues, or the next Read would still
    // serve bytes from before the purge.
    m_readAhead.clear();
    if (::ioctl(m_fd, TCFLSH, TCIOFLUSH) != 0)
        return Store(SerialError(errno));
    return 0;
}

LONG CSerialPort::SendBreak()
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0)
        return Store(ERROR_INVALID_HANDLE);
    if (::ioctl(m_fd, TIOCSBRK) != 0)
        return Store(SerialError(errno));
    // The line is held in the break state for 100 ms with the instance lock kept, so no write
    // through this instance can fall inside the break.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (::ioctl(m_fd, TIOCCBRK) != 0)
        return Store(SerialError(errno));
    return 0;
}

// Hands over the events of the last WaitEvent once; a second call gives 0. The present mask is
// applied again, so an event masked out since then is dropped. It works on a closed port too.
DWORD CSerialPort::TakeEvents()
{
    std::lock_guard lock(m_mutex);
    Store(0);
    const DWORD events = m_lastEvents & m_eventMask;
    m_lastEvents = 0;
    return events;
}

// Sets a bit for each driver counter that is not zero. Without counters, as on a pty, the answer
// is 0 and the last error stays clear.
DWORD CSerialPort::GetCommErrors()
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0) {
        Store(ERROR_INVALID_HANDLE);
        return 0;
    }
    serial_icounter_struct c {};
    if (::ioctl(m_fd, TIOCGICOUNT, &c) != 0)
        return 0; // the driver keeps no error counters
    DWORD bits = 0;
    if (c.buf_overrun)
        bits |= CE_RXOVER;
    if (c.overrun)
        bits |= CE_OVERRUN;
    if (c.parity)
        bits |= CE_RXPARITY;
    if (c.frame)
        bits |= CE_FRAME;
    if (c.brk)
        bits |= CE_BREAK;
    return bits;
}

// Asks the driver for the modem lines and tests one TIOCM bit. False means a low line or a
// failure; LastError is 0 only in the first case.
bool CSerialPort::ModemBit(int bit)
{
    std::lock_guard lock(m_mutex);
    Store(0);
    if (m_fd < 0) {
        Store(ERROR_INVALID_HANDLE);
        return false;
    }
    int lines = 0;
    if (::ioctl(m_fd, TIOCMGET, &lines) != 0) {
        Store(SerialError(errno));
        return false;
    }
    return (lines & bit) != 0;
}

bool CSerialPort::GetCts()
{
    return ModemBit(TIOCM_CTS);
}
bool CSerialPort::GetDsr()
{
    return ModemBit(TIOCM_DSR);
}
bool CSerialPort::GetRing()
{
    return ModemBit(TIOCM_RI);
}
bool CSerialPort::GetRlsd()
{
    return ModemBit(TIOCM_CD);
}

} // namespace zk
