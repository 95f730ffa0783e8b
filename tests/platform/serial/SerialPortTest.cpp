/*
 * Exercises the serial port layer against pseudo-terminals, so no hardware is needed: what a port
 * writes is read at the master side, and the settings it makes are read back with tcgetattr on the
 * terminal side. Port names such as COM3 reach those terminals through the map given to
 * SetSerialPortMap. That map outlives the call that sets it, so the tests that install one put the
 * empty map back before they finish. Further tests cover name mapping and device listing without
 * opening a port, the pool that hands out one port object per name, and misuse that ends the
 * process.
 */
#include "platform/serial/SerialPort.h"
#include "platform/serial/SerialPortPool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace zk {
namespace {

// A pseudo-terminal pair: the port opens the terminal side by its path
// (mapped to COM3); the test reads and writes at the other side and looks at
// the line settings through its own descriptor of the terminal.
class SerialPortTest : public ::testing::Test {
protected:
    // The map's lambda takes its own copy of the path, so it does not depend on the fixture
    // object. A name other than exactly COM3 gets an empty string from it.
    void SetUp() override
    {
        char name[256] = {};
        ASSERT_EQ(::openpty(&m_master, &m_terminal, name, nullptr, nullptr), 0);
        m_path = QString::fromLocal8Bit(name);
        const QString path = m_path;
        SetSerialPortMap(
            [path](const QString& com) { return com == QLatin1String("COM3") ? path : QString(); });
    }
    // The map goes first, so COM3 no longer leads to a terminal that is about to close.
    void TearDown() override
    {
        SetSerialPortMap({});
        ::close(m_master);
        ::close(m_terminal);
    }

    // Line settings belong to the terminal and not to a descriptor, so m_terminal shows what the
    // port set through its own one. A failed tcgetattr is reported but still returns the zeroed
    // struct, which the caller's checks then see.
    termios Settings() const
    {
        termios t {};
        EXPECT_EQ(::tcgetattr(m_terminal, &t), 0);
        return t;
    }

    // Reads up to `want` bytes at the far side, waiting at most 5 s.
    QByteArray ReadFar(size_t want)
    {
        QByteArray got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Polls in steps of 100 ms so that the 5 s limit is checked even when nothing arrives. On
        // time-out the bytes so far are returned, and the caller's comparison fails instead of the
        // test hanging.
        while (size_t(got.size()) < want && std::chrono::steady_clock::now() < end) {
            pollfd p {m_master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buf[256];
            // Never asks for more than is still wanted, so surplus bytes stay queued for the next
            // call. With want = 300 and 256 bytes got, the next read asks for 44.
            const ssize_t n
                = ::read(m_master, buf, std::min(sizeof buf, want - size_t(got.size())));
            if (n > 0)
                got.append(buf, n);
        }
        return got;
    }

    int m_master = -1;
    // Kept open for the whole test: the terminal side then has a holder even while no port is
    // open, and Settings() works at any time.
    int m_terminal = -1;
    QString m_path;
};

TEST_F(SerialPortTest, OpenCountsReferencesAndKeepsTheFirstSettings)
{
    CSerialPort port;
    ASSERT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 9600), 0);
    // The second Open succeeds and raises the count, but its 19200 is dropped; the line and the
    // getter below still say 9600.
    EXPECT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 19200), 0);
    EXPECT_EQ(port.ReferenceCount(), 2);
    const termios t = Settings();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(port.GetBaudRate(), 9600);
    EXPECT_EQ(port.GetEventMask(), EV_RXCHAR | EV_BREAK | EV_ERR);

    // Closes pair with opens: the count goes from 2 to 1 and the port stays open, and the next
    // Close releases it. A further Close on the closed port still answers 0.
    EXPECT_EQ(port.Close(), 0);
    EXPECT_TRUE(port.IsOpen());
    // Still held: no one else may have it.
    EXPECT_EQ(CheckPort(QStringLiteral("COM3")), 2);
    EXPECT_EQ(port.Close(), 0);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(CheckPort(QStringLiteral("COM3")), 0);
    EXPECT_EQ(port.Close(), 0);
}

// The answers of CheckPort told apart here: 0 free, 1 no such port, 2 held by someone, -1 present
// but not a terminal.
TEST_F(SerialPortTest, CheckPortTellsMissingHeldAndNotATerminal)
{
    EXPECT_EQ(CheckPort(QStringLiteral("/dev/zk-no-such-port")), 1);
    EXPECT_EQ(CheckPort(QStringLiteral("COMX")), 1);
    EXPECT_EQ(CheckPort(QStringLiteral("/dev/null")), -1);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("plain"));
    std::FILE* f = std::fopen(file.toLocal8Bit().constData(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // mid(1) drops the leading slash, so a file /tmp/x/plain becomes /dev/../tmp/x/plain: a path
    // that begins with /dev/ yet leads to an ordinary file.
    EXPECT_EQ(CheckPort(QStringLiteral("/dev/") + QStringLiteral("../") + file.mid(1)), -1);

    // Another user's lock (root ignores TIOCEXCL, so the lock is what counts).
    const int other = ::open(m_path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    // flock ties the lock to this one open() of the terminal, so it conflicts with other opens
    // even inside the same process. Closing the descriptor below drops it, after which the port
    // counts as free again.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(CheckPort(QStringLiteral("COM3")), 2);
    CSerialPort port;
    EXPECT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 9600), ERROR_ACCESS_DENIED);
    EXPECT_EQ(port.LastError(), ERROR_ACCESS_DENIED);
    ::close(other);
    EXPECT_EQ(CheckPort(QStringLiteral("COM3")), 0);
}

TEST(SerialDevicePathTest, MapsComNamesAndKeepsDevicePaths)
{
    SetSerialPortMap({});
    // COM numbers start at 1 and ttyS numbers at 0, hence COM1 is ttyS0 and COM10 is ttyS9. Case
    // does not matter, and COM0 has no counterpart, so it gives an empty string like the malformed
    // names.
    EXPECT_EQ(SerialDevicePath(QStringLiteral("COM1")), QStringLiteral("/dev/ttyS0"));
    EXPECT_EQ(SerialDevicePath(QStringLiteral("com10")), QStringLiteral("/dev/ttyS9"));
    EXPECT_EQ(SerialDevicePath(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("/dev/ttyUSB0"));
    for (const char* bad : {"COM0", "COMX", "COM", "LPT1", "COM-1", ""})
        EXPECT_EQ(SerialDevicePath(QString::fromLatin1(bad)), QString()) << bad;
}

// The devices of a stand-in /dev: only the three serial kinds with a number,
// kind by kind and numerically within a kind.
TEST(SerialDeviceList, ListsTheSerialKindsInNumberOrder)
{
    QTemporaryDir dev;
    ASSERT_TRUE(dev.isValid());
    // ttyS10 next to ttyS2 catches sorting by text, which would put 10 first. The others are near
    // misses: no number, letters before the number, a prefix in front, or another kind of
    // terminal.
    for (const char* name : {"ttyUSB1", "ttyS10", "ttyS2", "ttyACM0", "ttyUSB0", "tty1", "ttyS",
             "ttySX1", "ttyprintk", "console", "ttyS0", "xttyS3", "ttyAMA0"}) {
        QFile file(dev.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name;
    }
    // Results are named under /dev whatever directory was scanned.
    EXPECT_EQ(ListSerialDevices(dev.path()),
        (QStringList {"/dev/ttyS0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0", "/dev/ttyUSB1",
            "/dev/ttyACM0"}));
    EXPECT_TRUE(ListSerialDevices(dev.filePath(QStringLiteral("none"))).isEmpty());
}

// The name a setting keeps for a chosen device, with COM3 and COM1 mapped by
// the application's map (COM1 away from /dev/ttyS0).
TEST(SerialDeviceList, SettingNamesPreferTheMapThenTheComNameThenThePath)
{
    // An empty answer from the map means it has no entry, and the usual numbering applies: COM2
    // still stands for /dev/ttyS1 in the cases below.
    SetSerialPortMap([](const QString& name) {
        if (name == QLatin1String("COM3"))
            return QStringLiteral("/dev/ttyUSB0");
        if (name == QLatin1String("COM1"))
            return QStringLiteral("/dev/ttyACM0");
        return QString();
    });
    const QStringList mapped {QStringLiteral("COM3"), QStringLiteral("COM1")};
    struct Case {
        const char* device;
        QStringList comNames;
        const char* setting;
    } const cases[] = {
        {"/dev/ttyUSB0", mapped, "COM3"}, {"/dev/ttyACM0", mapped, "COM1"},
        {"/dev/ttyS1", mapped, "COM2"}, {"/dev/ttyS9", mapped, "COM10"},
        // COM1 leads elsewhere, so the first port is kept by its path.
        {"/dev/ttyS0", mapped, "/dev/ttyS0"},
        // COM3 is mapped but its name is not passed: still found as COM3's
        // device only through the names given.
        {"/dev/ttyUSB0", {}, "/dev/ttyUSB0"}, {"/dev/ttyUSB1", mapped, "/dev/ttyUSB1"},
        {"/dev/ttyS2", mapped, "/dev/ttyS2"}, // COM3 leads to /dev/ttyUSB0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SerialPortSettingName(QString::fromLatin1(c.device), c.comNames),
            QString::fromLatin1(c.setting))
            << c.device;
    }
    // Without the map COM1 leads to /dev/ttyS0 again, so the device that had to be kept by path
    // above now gets its COM name.
    SetSerialPortMap({});
    EXPECT_EQ(SerialPortSettingName(QStringLiteral("/dev/ttyS0"), mapped), QStringLiteral("COM1"));
}

TEST_F(SerialPortTest, SetupSetsTheLine)
{
    // One line setting and what termios should show for it. Mark and space parity are PARENB with
    // CMSPAR, PARODD telling mark from space; one and a half stop bits share CSTOPB with two.
    struct Case {
        DWORD baud;
        int size;
        int parity;
        int stop;
        speed_t speed;
        tcflag_t parityBits; // of PARENB | PARODD | CMSPAR
        bool twoStops;
    } const cases[] = {
        {9600, 8, kNoParity, kOneStopBit, B9600, 0, false},
        {19200, 7, kOddParity, kOneStopBit, B19200, PARENB | PARODD, false},
        {2400, 8, kEvenParity, kTwoStopBits, B2400, PARENB, true},
        {115200, 5, kMarkParity, kOneFiveStopBits, B115200, PARENB | PARODD | CMSPAR, true},
        {4800, 6, kSpaceParity, kOneStopBit, B4800, PARENB | CMSPAR, false},
    };
    CSerialPort port;
    ASSERT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 9600), 0);
    // The port stays open across the cases, so each starts from the settings of the one before.
    // This also shows that old bits are cleared: even parity after odd must drop PARODD, and space
    // after mark must drop it but keep CMSPAR.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_EQ(port.Setup(c.baud, c.size, c.parity, c.stop), 0);
        const termios t = Settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // The pty driver keeps CS8 and clears PARENB whatever is asked; the
        // odd and stick bits and the getters show what was set.
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parityBits & (PARODD | CMSPAR));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
        // Line editing, echo and signal characters must be off, or bytes such as 0x03 and 0x04
        // would be acted on instead of delivered.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(port.GetBaudRate(), int64_t(c.baud));
        EXPECT_EQ(port.GetByteSize(), c.size);
        EXPECT_EQ(port.GetParity(), c.parity);
        EXPECT_EQ(port.GetStopBits(), c.stop);
    }
    // A speed without a B-code goes by its number.
    ASSERT_EQ(port.Setup(250000, 8, kNoParity, kOneStopBit), 0);
    EXPECT_EQ(port.GetBaudRate(), 250000);
    EXPECT_EQ(Settings().c_cflag & CBAUD, tcflag_t(0010000)); // BOTHER
    // A known state that differs from the refused call in speed, size and parity, so a partly
    // applied Setup would show in the size or in CMSPAR.
    ASSERT_EQ(port.Setup(4800, 6, kSpaceParity, kOneStopBit), 0);
    // A size termios has not: refused, the line as it was.
    EXPECT_EQ(port.Setup(9600, 9, kNoParity, kOneStopBit), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(port.GetByteSize(), 6);
    EXPECT_EQ(Settings().c_cflag & CMSPAR, tcflag_t(CMSPAR));
}

// Kind 0 is no handshake, 1 is RTS/CTS and 2 is XON/XOFF. The kinds exclude each other, so going
// from 1 to 2 must clear CRTSCTS as well as set the IXON and IXOFF bits.
TEST_F(SerialPortTest, HandshakeKindsAndARefusedOne)
{
    CSerialPort port;
    ASSERT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 9600), 0);
    EXPECT_EQ(port.GetHandshake(), 0);
    ASSERT_EQ(port.SetHandshake(1), 0);
    EXPECT_NE(Settings().c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(Settings().c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(port.GetHandshake(), 1);
    ASSERT_EQ(port.SetHandshake(2), 0);
    EXPECT_EQ(Settings().c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(Settings().c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    EXPECT_EQ(port.GetHandshake(), 2);
    // A refused kind sets LastError and leaves both the getter and the line at kind 2.
    EXPECT_EQ(port.SetHandshake(3), E_INVALIDARG);
    EXPECT_EQ(port.LastError(), E_INVALIDARG);
    EXPECT_EQ(port.GetHandshake(), 2);
    EXPECT_EQ(Settings().c_iflag & (IXON | IXOFF), tcflag_t(IXON | IXOFF));
    ASSERT_EQ(port.SetHandshake(0), 0);
    EXPECT_EQ(port.GetHandshake(), 0);
    EXPECT_EQ(Settings().c_iflag & (IXON | IXOFF), 0u);
}

TEST_F(SerialPortTest, WriteArrivesExactlyAndReadModes)
{
    CSerialPort port;
    ASSERT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 9600), 0);
    // Holds a zero byte and control characters, so it arrives whole only if Write goes by the
    // length given and the terminal changes nothing.
    const char frame[] = {char(0xFF), 0x03, 0x00, 0x04, 0x24, 0x00, 0x2B};
    // Preset to a value the call cannot produce, so the check shows that Write really stored the
    // count.
    DWORD written = 99;
    ASSERT_EQ(port.Write(frame, sizeof frame, &written, nullptr, kSerialInfinite), 0);
    EXPECT_EQ(written, sizeof frame);
    EXPECT_EQ(ReadFar(sizeof frame), QByteArray(frame, sizeof frame));
    ASSERT_EQ(port.WriteText("AT\r", nullptr, nullptr, kSerialInfinite), 0);
    EXPECT_EQ(ReadFar(3), QByteArray("AT\r"));

    char buf[8] = {};
    DWORD got = 99;
    const auto start = std::chrono::steady_clock::now();
    // In the read mode a port opens with, Read returns at once with what is there, here nothing,
    // even though the time-out is infinite.
    ASSERT_EQ(port.Read(buf, sizeof buf, &got, nullptr, kSerialInfinite), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    // Mode 1 makes Read wait until the buffer is full. The refused mode 2 must leave mode 1 in
    // force, since the read below depends on it.
    ASSERT_EQ(port.SetReadMode(1), 0);
    EXPECT_EQ(port.SetReadMode(2), E_INVALIDARG);
    // Sends 3 and then 5 bytes with a pause between, together the 8 of buf. A read that ended with
    // the first arrival would return 3.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(m_master, "abc", 3), 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(::write(m_master, "defgh", 5), 5);
    });
    ASSERT_EQ(port.Read(buf, sizeof buf, &got, nullptr, kSerialInfinite), 0);
    later.join();
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(QByteArray(buf, 8), QByteArray("abcdefgh"));
}

TEST_F(SerialPortTest, WaitEventSeesTheEventCharAndReadServesWhatItTookIn)
{
    CSerialPort port;
    ASSERT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 9600), 0);
    // Enabling the event character adds EV_RXFLAG to the mask the port opened with.
    ASSERT_EQ(port.SetEventChar('\n', true), 0);
    EXPECT_EQ(port.GetEventChar(), '\n');
    EXPECT_EQ(port.GetEventMask(), EV_RXCHAR | EV_BREAK | EV_ERR | EV_RXFLAG);
    ASSERT_EQ(::write(m_master, "ok\n", 3), 3);
    ASSERT_EQ(port.WaitEvent(nullptr, kSerialInfinite), 0);
    // Both events come from one wait, for bytes arriving and for the newline among them. Taking
    // the events clears them, so the second call gets 0.
    EXPECT_EQ(port.TakeEvents(), EV_RXCHAR | EV_RXFLAG);
    EXPECT_EQ(port.TakeEvents(), 0u);
    char buf[8] = {};
    DWORD got = 0;
    // Finding the event character means taking bytes in from the terminal; Read must still hand
    // them over, complete and in order.
    ASSERT_EQ(port.Read(buf, sizeof buf, &got, nullptr, kSerialInfinite), 0);
    EXPECT_EQ(QByteArray(buf, int(got)), QByteArray("ok\n"));
}

TEST_F(SerialPortTest, AWriteNobodyReadsEndsWithinItsBound)
{
    CSerialPort port;
    // The high speed keeps the line time small: 262144 bytes at 10 bits each over 4000000 baud is
    // about 0.66 s. The time taken is then mostly the stall limit.
    ASSERT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 4000000), 0);
    const QByteArray lots(256 * 1024, 'x');
    DWORD written = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Write(lots.constData(), DWORD(lots.size()), &written, nullptr, kSerialInfinite),
        ERROR_TIMEOUT);
    const auto took = std::chrono::steady_clock::now() - start;
    // Nobody reads the master, so the kernel's buffer fills and the write stops short of the full
    // amount.
    EXPECT_LT(written, DWORD(lots.size()));
    EXPECT_GE(took, std::chrono::milliseconds(CSerialPort::kWriteStallMs));
    // 1 s of stall plus the line time of the rest (under 0.7 s), with room.
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(SerialPortTest, AClosedPortAnswersInvalidHandle)
{
    CSerialPort port;
    char buf[4];
    // Preset to 7 to show that a refused Write still sets the count to 0.
    DWORD n = 7;
    EXPECT_EQ(port.Write("x", 1, &n, nullptr, kSerialInfinite), ERROR_INVALID_HANDLE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port.Read(buf, 4, nullptr, nullptr, kSerialInfinite), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.Setup(9600, 8, 0, 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.SetHandshake(1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.SetReadMode(1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.Purge(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.SendBreak(), ERROR_INVALID_HANDLE);
    // The getters answer -1 because 0 is a valid parity, stop bit and handshake value.
    EXPECT_EQ(port.GetBaudRate(), -1);
    EXPECT_EQ(port.GetByteSize(), -1);
    EXPECT_EQ(port.GetParity(), -1);
    EXPECT_EQ(port.GetStopBits(), -1);
    EXPECT_EQ(port.GetHandshake(), -1);
    EXPECT_EQ(port.LastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(port.GetEventMask(), 0u);
    EXPECT_FALSE(port.GetCts());
    // Closing a port that is not open counts as success and also clears the last error.
    EXPECT_EQ(port.Close(), 0);
    EXPECT_EQ(port.LastError(), 0);
}

TEST_F(SerialPortTest, BreakAndPurgeOnAnOpenPort)
{
    CSerialPort port;
    ASSERT_EQ(port.Open(QStringLiteral("COM3"), 0, 0, false, 9600), 0);
    ASSERT_EQ(::write(m_master, "stale", 5), 5);
    // The five bytes sent before are dropped, so the read that follows finds nothing and, in the
    // opening read mode, returns at once.
    EXPECT_EQ(port.Purge(), 0);
    char buf[8];
    DWORD got = 9;
    ASSERT_EQ(port.Read(buf, sizeof buf, &got, nullptr, kSerialInfinite), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(port.SendBreak(), 0);
    EXPECT_EQ(port.GetCommErrors(), 0u); // ptys keep no counters
}

TEST(SerialPortPoolTest, OneInstanceAName)
{
    // Nine terminals named COM1..COM9; COM10 maps to the second.
    struct Pty {
        int master = -1;
        int terminal = -1;
        QString path;
    };
    // Sized once and not changed after, as the map below holds a reference to it. The map must
    // therefore be cleared before this function ends.
    std::vector<Pty> ptys(9);
    for (Pty& p : ptys) {
        char name[256] = {};
        ASSERT_EQ(::openpty(&p.master, &p.terminal, name, nullptr, nullptr), 0);
        p.path = QString::fromLocal8Bit(name);
    }
    SetSerialPortMap([&ptys](const QString& com) {
        // The number after the three letters picks the terminal: COM4 gives 4 and ptys[3], while
        // COMX gives 0 and so an empty path.
        const int n = com.mid(3).toInt();
        return n == 10 ? ptys[1].path : n >= 1 && n <= 9 ? ptys[size_t(n - 1)].path : QString();
    });
    SerialPortPool pool;
    LONG error = -1;
    CSerialPort* com1 = pool.Open(QStringLiteral("COM1"), 9600, error);
    ASSERT_NE(com1, nullptr);
    // The pool matches names without regard to case, so this is a second reference to the same
    // port, and the 4800 is ignored.
    CSerialPort* again = pool.Open(QStringLiteral("com1"), 4800, error);
    EXPECT_EQ(again, com1);
    EXPECT_EQ(com1->ReferenceCount(), 2);
    // COM10 is a port of its own at its own speed.
    CSerialPort* com10 = pool.Open(QStringLiteral("COM10"), 2400, error);
    ASSERT_NE(com10, nullptr);
    EXPECT_NE(com10, com1);
    EXPECT_EQ(com10->GetBaudRate(), 2400);
    EXPECT_EQ(com1->GetBaudRate(), 9600);
    // Different bytes through the two ports show that COM10 and COM1 reach separate terminals,
    // although one name begins with the other.
    ASSERT_EQ(com10->Write("A", 1, nullptr, nullptr, kSerialInfinite), 0);
    ASSERT_EQ(com1->Write("B", 1, nullptr, nullptr, kSerialInfinite), 0);
    char c = 0;
    ASSERT_EQ(::read(ptys[1].master, &c, 1), 1);
    EXPECT_EQ(c, 'A');
    ASSERT_EQ(::read(ptys[0].master, &c, 1), 1);
    EXPECT_EQ(c, 'B');

    // A name that leads to no device gives a null pointer with error 0, which sets it apart from
    // an open that failed.
    EXPECT_EQ(pool.Open(QStringLiteral("COMX"), 9600, error), nullptr);
    EXPECT_EQ(error, 0);
    // COM1 and COM10 already hold two instances; these six make eight, so COM9 finds no free one.
    // COM2 is left out because COM10 uses its terminal.
    for (int n = 3; n <= 8; ++n)
        ASSERT_NE(pool.Open(QStringLiteral("COM%1").arg(n), 9600, error), nullptr) << n;
    EXPECT_EQ(pool.Open(QStringLiteral("COM9"), 9600, error), nullptr);
    EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
    // A port that closes frees its instance for another name.
    com10->Close();
    EXPECT_NE(pool.Open(QStringLiteral("COM9"), 9600, error), nullptr);

    SetSerialPortMap({});
    // Closes until each port is really shut, since COM1 was opened twice and one Close would leave
    // it open.
    for (int i = 0; i < SerialPortPool::kSize; ++i) {
        while (pool.At(i).IsOpen())
            pool.At(i).Close();
    }
    for (Pty& p : ptys) {
        ::close(p.master);
        ::close(p.terminal);
    }
}

using SerialPortDeathTest = SerialPortTest;

TEST_F(SerialPortDeathTest, OverlappedOrTimedCallsEndTheProgram)
{
    // The threadsafe style starts the test program anew for each death check, so SetUp runs again
    // in the child and COM3 leads to a terminal of its own there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto misuse = [](bool overlapped) {
        // Prints to stderr because that is the text EXPECT_EXIT matches. The handler returns
        // normally, so the exit with 255 comes from the library and not from here.
        SetSerialMisuseHandler([](const QString& text, const QString& caption) {
            std::fprintf(stderr, "%s: %s\n", caption.toLocal8Bit().constData(),
                text.toLocal8Bit().constData());
        });
        CSerialPort port;
        port.Open(QStringLiteral("COM3"), 0, 0, false, 9600);
        // Its address serves just as a non-null overlapped argument. The other branch passes null
        // there but a finite time-out of 1000, the second kind of misuse.
        int record = 0;
        char c = 0;
        if (overlapped)
            port.Write("x", 1, nullptr, &record, kSerialInfinite);
        else
            port.Read(&c, 1, nullptr, nullptr, 1000);
    };
    EXPECT_EXIT(misuse(true), ::testing::ExitedWithCode(255),
        "Serial library: Overlapped I/O and time-outs are not supported, when overlapped I/O is "
        "disabled.");
    EXPECT_EXIT(misuse(false), ::testing::ExitedWithCode(255), "Serial library");
}

} // namespace
} // namespace zk
