// CCameraWnd::Start and Stop with fakes for the camera's threads, the
// capture graph and the V4L2 device, and the small rules of the start.
#include "tests/camera/CameraFixture.h"

#include "camera/CameraStartSettings.h"
#include "camera/CapThread.h"
#include "camera/DeviceCaptureGraph.h"
#include "camera/OverlayRecord.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "tests/support/FakeV4l2Kernel.h"
#include "tests/support/WaitUntil.h"

#include <linux/videodev2.h>

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QScopeGuard>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

namespace zk::test::camera_start_cases {
namespace {

// ---------------------------------------------------------------------------
// Rules

TEST(CameraStartRules, DisplaySizeDoublesLowAndNarrowFramesAndShowsSquareOnesFourToThree)
{
    // The pairs sit on both sides of each limit. A height of 288 is doubled and 289 is kept; a
    // width of 320 is doubled at full height and 321 is kept. A square 480x480 frame is widened to
    // 640 with its height unchanged.
    const struct {
        QSize frame, shown;
    } cases[] = {
        {{704, 240}, {704, 480}},
        {{320, 480}, {640, 480}},
        {{480, 480}, {640, 480}},
        {{640, 288}, {640, 576}},
        {{640, 289}, {640, 289}},
        {{321, 480}, {321, 480}},
        {{640, 480}, {640, 480}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DisplaySize(c.frame), c.shown) << c.frame.width() << "x" << c.frame.height();
}

// The three planes are the bits of a profile number: plane 0 adds 1, plane 1 adds 2 and plane 2
// adds 4, so a minute set in planes 1 and 2 reads as profile 6.
TEST(CameraStartRules, ScheduleProfileReadsOneBitPerMinuteFromEachPlane)
{
    std::vector<uint8_t> schedule(kScheduleBytes, 0);
    // Sets one minute's bit in one plane. Monday 08:30 is minute (1 * 24 + 8) * 60 + 30 = 1950,
    // which is bit 6 of byte 243. The last minute of the week is 10079, bit 7 of byte 1259, so a
    // plane must hold at least 1260 bytes.
    const auto set = [&](int plane, int weekday, int hour, int minute) {
        const int m = (weekday * 24 + hour) * 60 + minute;
        schedule[size_t(plane * kSchedulePlaneBytes + m / 8)] |= uint8_t(1 << (m % 8));
    };
    set(0, 1, 8, 30); // Monday 08:30: 1
    set(1, 3, 12, 7); // Wednesday 12:07: 2
    set(2, 3, 12, 7); // ... and 4: 6
    set(0, 6, 23, 59); // the last minute of the week: 1 + 2 + 4
    set(1, 6, 23, 59);
    set(2, 6, 23, 59);
    // The neighbours of Monday 08:30 lie in the same byte, 08:29 at bit 5 and 08:31 at bit 7, so
    // their zeros show that single bits are tested and not whole bytes. Minute 0 of the week has
    // no bit set and gives profile 0.
    const struct {
        int weekday, hour, minute, profile;
    } cases[] = {
        {1, 8, 30, 1},
        {1, 8, 31, 0},
        {1, 8, 29, 0},
        {3, 12, 7, 6},
        {6, 23, 59, 7},
        {0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ScheduleProfile(schedule, c.weekday, c.hour, c.minute), c.profile)
            << c.weekday << " " << c.hour << ":" << c.minute;
    }
    // The default schedule: profile 1 at every minute of the week.
    const std::vector<uint8_t> fallback = DefaultSchedule();
    // The size is asserted first because the loop below reads the whole week, and taking the first
    // 10 elements of a span that holds fewer is undefined.
    ASSERT_EQ(fallback.size(), size_t(kScheduleBytes));
    // The minute number is split back into its parts: m / 1440 is the weekday, m / 60 % 24 the
    // hour and m % 60 the minute. For 10079 that gives 6, 167 % 24 = 23 and 59.
    for (int m = 0; m < kScheduleMinutes; ++m)
        ASSERT_EQ(ScheduleProfile(fallback, m / 1440, m / 60 % 24, m % 60), 1) << m;
    // A short schedule reads as zero past its end.
    EXPECT_EQ(ScheduleProfile(std::span(fallback).first(10), 6, 23, 59), 0);
}

// Some models force a sample rate, and a format value of 0 lowers 16 bits to 8. Model 5 is the
// exception in the table: with the value 0 it still keeps 16 bits, while model 0 with the same
// value drops to 8.
TEST(CameraStartRules, NetworkAudioFormatByModel)
{
    // Stereo at 11025 Hz with 16 bits: a rate that differs from both forced ones, 16000 and 32000,
    // so a row that expects 11025 shows that the configured rate was kept.
    const WAVEFORMATEX configured = MakePcmFormat(2, 11025, 16);
    const struct {
        int model;
        uint32_t aformat;
        uint32_t rate;
        int bits;
    } cases[] = {
        {5, 0, 11025, 16}, // keeps the settings, "ip_aformat" too
        {343, 1, 11025, 16},
        {10, 1, 16000, 16},
        {231, 0, 16000, 8},
        {146, 1, 32000, 16},
        {218, 1, 32000, 16},
        {0, 0, 11025, 8},
        {0, 1, 11025, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const WAVEFORMATEX f = NetworkAudioFormat(configured, c.model, c.aformat);
        EXPECT_EQ(f.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(f.nChannels, 2);
        EXPECT_EQ(f.nSamplesPerSec, c.rate);
        EXPECT_EQ(f.wBitsPerSample, c.bits);
        // The derived fields must be recomputed whenever the rate or the bits change. Model 10
        // gives 2 * 16 / 8 = 4 bytes a block and 16000 * 4 = 64000 bytes a second; model 231 gives
        // 2 and 32000.
        EXPECT_EQ(f.nBlockAlign, 2 * c.bits / 8);
        EXPECT_EQ(f.nAvgBytesPerSec, c.rate * f.nBlockAlign);
    }
}

// Cameras share a connection only when every setting it is opened with is
// the same; model 161's cameras share one whatever their input channel.
TEST(CameraStartRules, ConnectionKeySharesOnlyIdenticalConnections)
{
    // The second port and the password stay at their defaults here, so the rows that set them
    // below also differ from an identity where they were not given.
    ConnectionIdentity base;
    base.ip = QStringLiteral("10.0.0.5");
    base.port = 8080;
    base.path = QStringLiteral("/video.cgi");
    base.params = QStringLiteral("ch=2");
    base.model = 8;
    base.user = QStringLiteral("admin");
    base.cookie = QStringLiteral("session=secret-token");
    const QString key = ConnectionKey(base);
    // The readable start of the key is host, colon, port, path, slash, parameters. The path brings
    // its own leading slash. Only the start is compared, as the rest of the key stands for the
    // remaining settings.
    EXPECT_TRUE(key.startsWith(QStringLiteral("10.0.0.5:8080/video.cgi/ch=2")))
        << key.toStdString();
    EXPECT_FALSE(key.contains(QStringLiteral("secret"))) << "the cookie stays out of the key";
    // A second call must give the same text: two cameras build their keys separately and find each
    // other by comparing them.
    EXPECT_EQ(ConnectionKey(base), key);

    // The lambdas capture nothing, so they convert to plain function pointers and fit in a
    // constant table.
    const struct {
        const char* what;
        void (*change)(ConnectionIdentity&);
    } differences[] = {
        {"address", [](ConnectionIdentity& id) { id.ip = QStringLiteral("10.0.0.6"); }},
        {"port", [](ConnectionIdentity& id) { id.port = 8081; }},
        {"RTSP port", [](ConnectionIdentity& id) { id.port2 = 8554; }},
        {"path", [](ConnectionIdentity& id) { id.path = QStringLiteral("/other.cgi"); }},
        {"parameters", [](ConnectionIdentity& id) { id.params = QStringLiteral("ch=3"); }},
        {"model", [](ConnectionIdentity& id) { id.model = 57; }},
        {"user", [](ConnectionIdentity& id) { id.user = QStringLiteral("viewer"); }},
        {"password", [](ConnectionIdentity& id) { id.password = QStringLiteral("other"); }},
        {"cookie", [](ConnectionIdentity& id) { id.cookie = QStringLiteral("session=other"); }},
    };
    for (const auto& d : differences) {
        // Each row starts from a fresh copy of the base, so exactly one setting differs and a
        // failing row names the field that is missing from the key.
        ConnectionIdentity other = base;
        d.change(other);
        EXPECT_NE(ConnectionKey(other), key) << d.what;
    }

    // For this model the parameters hold the input channel. Channels 1 and 3 must give one key,
    // and the key has a blank straight after the path where other models show a slash and their
    // parameters.
    ConnectionIdentity channel1 = base;
    channel1.model = kChannelParamsModel;
    channel1.params = QStringLiteral("1");
    ConnectionIdentity channel3 = channel1;
    channel3.params = QStringLiteral("3");
    EXPECT_EQ(ConnectionKey(channel1), ConnectionKey(channel3));
    EXPECT_TRUE(ConnectionKey(channel1).startsWith(QStringLiteral("10.0.0.5:8080/video.cgi ")));
}

// Host names are case-blind, so a host in another case is the same camera;
// user names, passwords and paths are sent as they are, so any difference in
// them, case included, is another login and gets a connection of its own.
// The password never shows in the key, which is logged and shown.
TEST(CameraStartRules, ConnectionKeyFollowsTheProtocolsCaseRules)
{
    // The host is in lower case and the user name and password are set, so the rows below can
    // change the case of one part at a time and show whether that part is folded or compared
    // exactly.
    ConnectionIdentity base;
    base.ip = QStringLiteral("cam.example.net");
    base.port = 80;
    base.path = QStringLiteral("/video.mjpg");
    base.model = 8;
    base.user = QStringLiteral("viewer");
    base.password = QStringLiteral("Hunter2-pass");
    const std::string key = ConnectionKey(base).toStdString();

    const struct {
        const char* what;
        void (*change)(ConnectionIdentity&);
        bool shared;
    } cases[] = {
        {"host in upper case",
            [](ConnectionIdentity& id) { id.ip = QStringLiteral("CAM.Example.NET"); }, true},
        {"host with blanks around it",
            [](ConnectionIdentity& id) { id.ip = QStringLiteral(" cam.example.net "); }, true},
        {"user name in another case",
            [](ConnectionIdentity& id) { id.user = QStringLiteral("Viewer"); }, false},
        {"password in another case",
            [](ConnectionIdentity& id) { id.password = QStringLiteral("hunter2-pass"); }, false},
        {"another password",
            [](ConnectionIdentity& id) { id.password = QStringLiteral("Other-pass9"); }, false},
        {"no password", [](ConnectionIdentity& id) { id.password.clear(); }, false},
        {"path in another case",
            [](ConnectionIdentity& id) { id.path = QStringLiteral("/Video.mjpg"); }, false},
    };
    for (const auto& c : cases) {
        ConnectionIdentity other = base;
        c.change(other);
        const std::string otherKey = ConnectionKey(other).toStdString();
        if (c.shared)
            EXPECT_EQ(otherKey, key) << c.what;
        else
            EXPECT_NE(otherKey, key) << c.what;
        // An empty string is contained in every QString, so the row without a password would fail
        // this check for no reason. The search ignores case, so a password that was folded before
        // it went into the key would be found too.
        if (!other.password.isEmpty())
            EXPECT_FALSE(
                QString::fromStdString(otherKey).contains(other.password, Qt::CaseInsensitive))
                << c.what << ": " << otherKey;
    }
    EXPECT_FALSE(
        QString::fromStdString(key).contains(QStringLiteral("Hunter2"), Qt::CaseInsensitive))
        << key;
}

TEST(CameraStartRules, PreTriggerFramesAndInterval)
{

    // A missing recording type gives the same result as type 2: the configured 20 frames are kept
    // ahead of a trigger. Types 0 and 1 keep none, whatever the setting says.
    const struct {
        bool exists;
        uint32_t type, roll;
        int frames;
    } rolls[] = {{false, 0, 20, 20}, {true, 0, 20, 0}, {true, 1, 20, 0}, {true, 2, 20, 20}};
    for (const auto& c : rolls)
        EXPECT_EQ(PreTriggerFrames(c.exists, c.type, c.roll), c.frames) << c.exists << c.type;

    // Intervals count 100 ns units, so 10000 is 1 ms and the smallest value that is kept. Zero and
    // 9999 fall back to 2000000, which is 200 ms or five frames a second.
    const struct {
        uint32_t in, out;
    } intervals[] = {{0, 2000000}, {9999, 2000000}, {10000, 10000}, {333333, 333333}};
    for (const auto& c : intervals)
        EXPECT_EQ(EffectiveInterval(c.in), c.out) << c.in;
}

TEST(CameraStartRules, FileTemplateKeepsPathCharacters)
{
    // One input covers several steps: the outer blanks are trimmed, forward slashes become
    // backslashes, the camera mark is replaced by the given name and the inner blank becomes an
    // underscore. The drive colon, the folders and the percent code must survive, since the text
    // is a path and a time pattern at once.
    EXPECT_EQ(
        PrepareFileTemplate(QStringLiteral("  D:/clips/&CAM %Y.zkd "), QStringLiteral("door")),
        QStringLiteral("D:\\clips\\door_%Y.zkd"));
}

// ---------------------------------------------------------------------------
// Fakes

struct FakeThreads : ICameraThreadFactory {
    // One record per thread the camera asked for, in the order of the requests, which is what the
    // tests on start order compare.
    struct Started {
        QString camera;
        int index;
        ThreadPriority priority;
    };
    // Notes the request and hands back a body that returns 0 at once. The camera thus goes through
    // its whole start with thread objects of its own, but no camera work runs behind the test's
    // back.
    WorkerThread::Body MakeBody(int index, CCameraWnd& camera, ThreadPriority priority,
        std::shared_ptr<CameraThreadToken>) override
    {
        // Start may run on another thread than the test, so the list is locked here and in the two
        // readers below.
        std::lock_guard lock(mutex);
        started.push_back({camera.Name(), index, priority});
        return [] { return 0u; };
    }
    // Returns one camera's thread numbers in start order. The factory is shared by the cameras of
    // a test, so the records of the others have to be filtered out.
    std::vector<int> Indices(const QString& camera)
    {
        std::lock_guard lock(mutex);
        std::vector<int> result;
        for (const Started& s : started) {
            if (s.camera == camera)
                result.push_back(s.index);
        }
        return result;
    }
    // Counts one kind of thread over the cameras sharing this factory. For the network server
    // thread this is the number of connections that were opened.
    int Count(int index)
    {
        std::lock_guard lock(mutex);
        return int(std::count_if(
            started.begin(), started.end(), [&](const Started& s) { return s.index == index; }));
    }
    std::mutex mutex;
    std::vector<Started> started;
};

struct FakeGraph : ICaptureGraph {
    // Held through a shared pointer because the graph itself is moved into the camera: the test
    // keeps the log and can still read it afterwards. The three lists run in parallel, entry i
    // belonging to build i. They are plain vectors, so they may be read once Start has returned,
    // while the atomic counter can be polled earlier.
    struct Log {
        std::vector<bool> accepts;
        std::vector<uint64_t> times;
        std::vector<int> releasesBefore;
        int releases = 0;
        // Read by the test while Start runs on its own thread.
        std::atomic<int> builds {0};
    };
    FakeGraph(std::shared_ptr<Log> log, Clock& clock, QSize deviceSize)
        : log(std::move(log))
        , clock(clock)
        , deviceSize(deviceSize)
    {
    }
    // Plays a device with one fixed size. The frame size is both input and output: it comes in as
    // the wanted size and, on success, goes out as the device's own.
    HRESULT Build(CCameraWnd&, bool acceptDeviceSize, QSize& frameSize) override
    {
        log->accepts.push_back(acceptDeviceSize);
        log->times.push_back(clock.NowMs());
        log->releasesBefore.push_back(log->releases);
        // Counted after the lists are filled, so a test that sees the new count knows this build
        // has been logged.
        ++log->builds;
        // Checked before the sizes, so a graph set to fail does so on the last attempt too, when
        // another size would have been accepted.
        if (fail)
            return E_NOTIMPL;
        // Without permission to take the device's size, a mismatch fails the build. A camera that
        // wants 640x480 from a 352x288 device is refused twice and gets 352x288 on its third
        // attempt.
        if (!acceptDeviceSize && frameSize != deviceSize)
            return E_FAIL;
        frameSize = deviceSize;
        filter = true;
        return S_OK;
    }
    bool ApplyVideoProcAmp(CCameraWnd&, int) override { return procAmp; }
    // Counts the release even when no filter was built, because Start also releases after a failed
    // build and the tests check that order.
    void Release(CCameraWnd&) override
    {
        ++log->releases;
        filter = false;
    }
    bool HasCaptureFilter() const override { return filter; }

    std::shared_ptr<Log> log;
    Clock& clock;
    QSize deviceSize;
    // Atomic because Start may change it on its own thread while another one asks whether a filter
    // exists.
    std::atomic<bool> filter {false};
    bool procAmp = false;
    bool fail = false;
};

// One V4L2 capture device at /dev/video<index>; the first open is the
// driver search, the second the connection.
struct FakeV4l2 {
    // With index 2, the paths of devices 0 and 1 answer that there is no such file, so a search
    // that begins at 0 has to go on past missing devices.
    int index = 2;
    QByteArray card = "USB Camera";
    bool failConnect = false;
    bool failCapsAfterConnect = false;
    int sparmErrno = 0;
    bool failFormat = false;
    uint32_t width = 352, height = 288;
    int opens = 0;
    v4l2_fract requested {};

    // The open and ioctl functions keep a pointer to this object, so it must outlive the last call
    // the camera makes to them. The object must not be moved after this either.
    V4l2Io Io()
    {
        V4l2Io io;
        io.open = [this](const QByteArray& path, int) {
            if (path != "/dev/video" + QByteArray::number(index)) {
                errno = ENOENT;
                return -1;
            }
            // The counter goes up before the test, so the first open of the device succeeds even
            // with the failure switched on. Paths that do not exist return earlier and are not
            // counted.
            if (++opens > 1 && failConnect) {
                errno = EACCES;
                return -1;
            }
            // The descriptor tells the two opens apart: the search gets 11 and the connection 12.
            return 10 + opens;
        };
        io.ioctl = [this](int fd, unsigned long request, void* arg) {
            switch (request) {
            case VIDIOC_QUERYCAP: {
                // Only descriptors above 11 come from the connection, so the search still reads
                // the capabilities and finds the driver before this failure strikes.
                if (fd > 11 && failCapsAfterConnect) {
                    errno = EIO;
                    return -1;
                }
                auto* cap = static_cast<v4l2_capability*>(arg);
                // The bytes are copied without a terminating zero and the card field has room for
                // 32, so a name set in this fake has to be shorter than that.
                std::memcpy(cap->card, card.constData(), size_t(card.size()));
                // The flag for device capabilities tells the caller that the second field is
                // filled in. Both fields name video capture, so the device is accepted whichever
                // of them is read.
                cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_DEVICE_CAPS;
                cap->device_caps = V4L2_CAP_VIDEO_CAPTURE;
                return 0;
            }
            case VIDIOC_G_PARM:
                // Announces that the frame interval can be set. Without this capability a caller
                // has no reason to go on to the request below.
                static_cast<v4l2_streamparm*>(arg)->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
                return 0;
            case VIDIOC_S_PARM:
                // The error number is part of the case. ENOTTY means that the driver does not know
                // the request, which Start puts up with; EIO is a real failure and ends the start.
                if (sparmErrno) {
                    errno = sparmErrno;
                    return -1;
                }
                // Kept so that the test can check the fraction the camera asked for. It stays zero
                // when the request is refused.
                requested = static_cast<v4l2_streamparm*>(arg)->parm.capture.timeperframe;
                return 0;
            case VIDIOC_G_FMT: {
                if (failFormat) {
                    errno = EINVAL;
                    return -1;
                }
                auto* fmt = static_cast<v4l2_format*>(arg);
                fmt->fmt.pix.width = width;
                fmt->fmt.pix.height = height;
                fmt->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
                return 0;
            }
            default:
                // The usual answer of a driver to a request it does not implement, so a new
                // request made by the camera shows up as unsupported and not as a success with
                // empty data.
                errno = ENOTTY;
                return -1;
            }
        };
        // Captures nothing, so closing a descriptor still works after the fake device has gone.
        io.close = [](int) { return 0; };
        return io;
    }
};

// A layout whose camera-list semaphore waits on the test clock.
class ClockedFrame : public FakeMainFrame {
public:
    ClockedFrame(Clock& clock, FakeLayout& cameras)
        : m_layout(clock, cameras)
    {
    }
    ILayoutWnd& Layout() override { return m_layout; }
    Semaphore& ListSemaphore() { return m_layout.clocked; }

private:
    // Replaces just the semaphore. The camera list and the card pictures are passed on to the
    // fixture's own layout, so cameras made by the fixture are found here and a picture function
    // set there is used.
    struct ClockedLayout : FakeLayout {
        ClockedLayout(Clock& clock, FakeLayout& base)
            : clocked(true, clock)
            , base(base)
        {
        }
        Semaphore& CameraListSemaphore() override { return clocked; }
        std::vector<CCameraWnd*>& CameraList() override { return base.cameras; }
        bool CaptureCardImage(int channel, uint8_t* buffer, uint32_t& size) override
        {
            return base.CaptureCardImage(channel, buffer, size);
        }
        Semaphore clocked;
        FakeLayout& base;
    };
    ClockedLayout m_layout;
};

class CameraStart : public CameraFixture {
protected:
    // The camera reaches the layout through the application's main window, so the clocked frame
    // has to be in place before a test makes its first camera.
    CameraStart() { m_app.m_pMainWnd = &m_clockedFrame; }
    // The members of this class are destroyed right after this body and before the base fixture
    // cleans up. The pointer must therefore go back to the fixture's frame here, or that cleanup
    // would meet a frame that no longer exists.
    ~CameraStart() override { m_app.m_pMainWnd = &m_frame; }

    // Makes a camera through the fixture and gives it the recording thread factory. Tests that
    // want real camera threads call MakeCamera directly.
    CCameraWnd* Camera(const QString& name)
    {
        CCameraWnd* camera = MakeCamera(name);
        camera->SetThreadFactory(m_threads);
        return camera;
    }
    static QString Key(const QString& name) { return QStringLiteral("Cameras\\") + name; }
    // Writes a number under the camera's key, or under one of its subkeys when a name such as
    // Clips or Alerts is given.
    static void SetDword(
        const QString& camera, const QString& value, DWORD data, const QString& sub = {})
    {
        SetRegDword(
            kRegistryRoot, sub.isEmpty() ? Key(camera) : Key(camera) + u'\\' + sub, value, data);
    }
    static void SetText(const QString& camera, const QString& value, const QString& text)
    {
        SetRegString(kRegistryRoot, Key(camera), text, value);
    }
    // A missing value reads as 0xDEAD, so a test can tell a value that was not written from one
    // written as zero.
    static DWORD Dword(const QString& camera, const QString& value)
    {
        return GetRegDword(kRegistryRoot, Key(camera), value, 0xDEAD, KeyOpen::ExistingOnly);
    }
    // The marker for a missing value differs from the empty text, which is what a successful start
    // leaves in the error text.
    static QString Text(const QString& camera, const QString& value)
    {
        return GetRegString(
            kRegistryRoot, Key(camera), value, QStringLiteral("<none>"), KeyOpen::ExistingOnly);
    }
    // Counts messages that begin with the text and have exactly this level. The level is compared
    // first in meaning, not as a minimum, so an error does not count as a warning. Tests that use
    // one text in several cases clear the log between them.
    static int LogCount(const QString& text, int level)
    {
        int count = 0;
        for (const LogRecord& r : CopyLogRecords())
            count += QString::fromUtf16(r.text).startsWith(text) && r.level == level;
        return count;
    }

    // Start on its own thread, so the test can drive the clock it waits on.
    std::future<HRESULT> StartAsync(CCameraWnd& camera)
    {
        // The future made by std::async waits in its destructor until Start has returned, so the
        // test must move the clock far enough for that. The camera is captured by reference and
        // has to live as long.
        return std::async(std::launch::async, [&camera] { return camera.Start(); });
    }

    // Lets the 500 ms pause after each of the first two failed builds pass.
    void PassGraphRetries(const FakeGraph::Log& log)
    {
        // For each failed build the order is fixed: wait in real time for the build, wait until
        // Start sleeps on the clock, then advance 500 ms. Advancing before the sleep began would
        // spend the time on nothing and leave Start waiting. The third build has no pause after
        // it, so two rounds are enough.
        for (int i = 1; i <= 2; ++i) {
            for (int spin = 0; spin < 10000 && log.builds < i; ++spin)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // An ASSERT leaves this helper and not the calling test, and it can be used here
            // because the function returns void.
            ASSERT_EQ(log.builds, i);
            // The build has returned; its pause is the next sleep.
            ASSERT_TRUE(m_clock.WaitForSleepers(1));
            m_clock.Advance(500);
        }
    }

    // Refers to the clock and the layout of the base fixture, which exist by now because a base
    // class is built before the members of the derived one.
    ClockedFrame m_clockedFrame {m_clock, m_frame.layout};
    std::shared_ptr<FakeThreads> m_threads = std::make_shared<FakeThreads>();
};

const QString kDoor = QStringLiteral("door");
const QString kGate = QStringLiteral("gate");

// ---------------------------------------------------------------------------
// Start

TEST_F(CameraStart, AnEmptyKeyStartsANetworkCameraWithTheDefaults)
{
    CCameraWnd* camera = Camera(kDoor);
    // The position 7 is passed in by the caller and comes back unchanged, since the empty key
    // holds none of its own.
    const CameraStartSettings s = ReadCameraStartSettings(kRegistryRoot, Key(kDoor), 7);
    EXPECT_EQ(s.type, kNetworkSource);
    EXPECT_EQ(s.intervalHns, 2000000u);
    EXPECT_EQ(s.frameSize, QSize(640, 480));
    EXPECT_FALSE(s.audioEnabled);
    EXPECT_EQ(s.audioType, -1);
    EXPECT_EQ(s.audioFormat.nSamplesPerSec, 8000u);
    EXPECT_EQ(s.audioFormat.nBlockAlign, 2);
    EXPECT_EQ(s.pos, 7);
    EXPECT_EQ(s.shortName, QStringLiteral("Camera"));
    EXPECT_EQ(s.fileTemplate, QStringLiteral("Camera.%Y%m%d_%H%M%S"));
    EXPECT_EQ(s.ringSize, 200);
    EXPECT_EQ(s.ringDelay, 100);

    // The schedule switched on, with no "TimerData": profile 1 all week.
    SetDword(kDoor, QStringLiteral("TimerEnabled"), 1);
    ASSERT_EQ(camera->Start(), S_OK);
    CameraStatus* slot = camera->Slot();
    // The slot keeps the profile as an unsigned number, while -1 is also a valid state, hence the
    // cast before comparing.
    EXPECT_EQ(int32_t(LoadShared(slot->scheduleProfile)), 1);
    EXPECT_EQ(camera->FrameSize(), QSize(640, 480));
    EXPECT_EQ(camera->IntervalHns(), 2000000u);
    EXPECT_FALSE(camera->AudioEnabled());
    EXPECT_EQ(camera->Engine()->frameRing.Width(), 640);
    EXPECT_EQ(Dword(kDoor, QStringLiteral("err_num")), 0u);
    EXPECT_EQ(Dword(kDoor, QStringLiteral("err_sect")), 0u);
    EXPECT_EQ(Text(kDoor, QStringLiteral("err_text")), QString());
    EXPECT_EQ(Text(kDoor, QStringLiteral("dsname")), QStringLiteral("<none>"));
    // The device name begins with the connection key up to the first blank. With nothing stored
    // this is an empty host, port 80, the default path and a slash followed by empty parameters.
    EXPECT_EQ(camera->DeviceName().section(u' ', 0, 0), QStringLiteral(":80/jpg/image.jpg/"));
    EXPECT_TRUE(camera->Engine()->run);
    EXPECT_TRUE(camera->Engine()->live);
}

TEST_F(CameraStart, TheWorkerRunsStartAndAStopRequestRunsStop)
{
    // Built without the fixture's fake Start and Stop.
    auto* camera = new CCameraWnd(kDoor, m_clock);
    // The camera is put into the layout's list by hand, because MakeCamera, which the other tests
    // use, is bypassed here.
    m_frame.layout.cameras.push_back(camera);
    camera->SetThreadFactory(m_threads);
    SetDword(kDoor, QStringLiteral("type"), kCaptureCardSource);
    // The timer only requests the start. RunWorker then carries it out and Complete finishes the
    // request on the window's side, so the three calls belong together in this order, for the stop
    // below as well.
    camera->OnTimer(CCameraWnd::kStartTimerId);
    RunWorker(*camera);
    Complete(*camera);
    EXPECT_TRUE(camera->Engine()->run);
    // A capture-card camera without webcast starts four threads: camera, alert, web and capture.
    EXPECT_EQ(m_threads->Indices(kDoor).size(), 4u);
    EXPECT_TRUE(camera->Surface());

    camera->OnTimer(CCameraWnd::kStopTimerId);
    RunWorker(*camera);
    Complete(*camera);
    EXPECT_FALSE(camera->Engine()->run);
    EXPECT_FALSE(camera->Surface()); // Stop released it
    EXPECT_FALSE(camera->Engine()->HasThread(kCamThread));
    EXPECT_EQ(m_threads->Indices(kDoor).size(), 4u); // 666 does not restart
}

TEST_F(CameraStart, AStartClearsThePreviousErrorAndTheSlot)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("type"), kCaptureCardSource);
    SetDword(kDoor, QStringLiteral("err_num"), 0x80004005);
    SetText(kDoor, QStringLiteral("err_text"), QStringLiteral("old"));
    // The slot is fetched before the start and read through the same pointer afterwards, so Start
    // has to clear it in place. The name must be written after the clearing, or it would be lost
    // with the old values.
    CameraStatus* slot = camera->Slot();
    StoreShared(slot->errorCode, int32_t(-5));
    StoreShared(slot->framesProcessed, 99u);
    WriteStatusText(slot->errorText, QStringLiteral("old"));
    ASSERT_EQ(camera->Start(), S_OK);
    EXPECT_EQ(Dword(kDoor, QStringLiteral("err_num")), 0u);
    EXPECT_EQ(Text(kDoor, QStringLiteral("err_text")), QString());
    EXPECT_EQ(LoadShared(slot->errorCode), 0);
    EXPECT_EQ(LoadShared(slot->framesProcessed), 0u);
    EXPECT_EQ(ReadStatusText(slot->name), kDoor);
}

TEST_F(CameraStart, OverlayRecordsBecomeTheItemList)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("type"), kCaptureCardSource);
    // SaveOverlayItems takes the full path with the application's key in front, whereas the
    // fixture's helpers take the registry root and a relative key.
    const QString cameraKey = AppKeyPath(kRegistryRoot) + u'\\' + Key(kDoor);
    OverlayList items;
    for (const char* text : {"zero", "one"}) {
        items.push_back(std::make_unique<COverlayItem>());
        items.back()->m_text = QString::fromLatin1(text);
    }
    ASSERT_EQ(SaveOverlayItems(cameraKey, items), ERROR_SUCCESS);
    ASSERT_EQ(camera->Start(), S_OK);
    // The count is asserted before the items are indexed. The texts are chosen so that their order
    // in the list shows the order in the store.
    ASSERT_EQ(camera->m_overlays.size(), 2u);
    EXPECT_EQ(camera->m_overlays[0]->m_text, QStringLiteral("zero"));
    EXPECT_EQ(camera->m_overlays[1]->m_text, QStringLiteral("one"));
}

TEST_F(CameraStart, ScheduleAndInactiveVideoDecideWhatStarts)
{
    // The current minute in the store's schedule: plane bits give 2 or 0.
    const struct {
        const char* name;
        bool active;
        int inactiveVideo; // -1: missing
        int slotProfile;
        std::vector<int> threads;
    } cases[] = {
        {"active", true, 0, 2, {kCamThread, kAltThread, kWebThread, kCapThread}},
        {"inactive, video off", false, 0, -1, {kCapThread}},
        {"inactive, video on", false, 1, 0, {kCamThread, kAltThread, kWebThread, kCapThread}},
        {"inactive, value missing", false, -1, 0, {kCamThread, kAltThread, kWebThread, kCapThread}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("cam%1").arg(n++);
        CCameraWnd* camera = Camera(name);
        SetDword(name, QStringLiteral("type"), kCaptureCardSource);
        SetDword(name, QStringLiteral("TimerEnabled"), 1);
        if (c.inactiveVideo >= 0)
            SetDword(name, QStringLiteral("InactiveVideo"), DWORD(c.inactiveVideo));
        // An all-zero schedule means no profile at any minute, so the inactive rows hold at
        // whatever time the test runs.
        std::vector<uint8_t> schedule(kScheduleBytes, 0);
        if (c.active) {
            // Every minute of plane 1 (profile 2), so the test's minute is set.
            std::fill_n(schedule.begin() + kSchedulePlaneBytes, kSchedulePlaneBytes, 0xFF);
        }
        // The schedule is binary data, which the fixture's helpers for numbers and texts do not
        // write, so the key is opened and closed here directly.
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, AppKeyPath(kRegistryRoot) + u'\\' + Key(name),
                      0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
        RegSetValueEx(
            key, QStringLiteral("TimerData"), REG_BINARY, schedule.data(), DWORD(schedule.size()));
        RegCloseKey(key);

        EXPECT_EQ(camera->Start(), S_OK);
        EXPECT_EQ(int32_t(LoadShared(camera->Slot()->scheduleProfile)), c.slotProfile);
        EXPECT_EQ(m_threads->Indices(name), c.threads);
        // Even the camera that is inactive with its video off counts as running: its start
        // succeeded and its capture thread was launched.
        EXPECT_TRUE(camera->Engine()->run);
    }
}

TEST_F(CameraStart, ThreadsStartInOrderAtTheirPriorities)
{
    const struct {
        const char* name;
        int type;
        bool wmstream;
        bool enabled;
        // The expected threads in start order. The webcast thread comes before the camera thread
        // and the network server thread before both camera and alert threads. The server and
        // camera threads run above normal priority, the others at normal.
        std::vector<std::pair<int, ThreadPriority>> threads;
    } cases[] = {
        {"card", kCaptureCardSource, false, true,
            {{kCamThread, ThreadPriority::AboveNormal}, {kAltThread, ThreadPriority::Normal},
                {kWebThread, ThreadPriority::Normal}, {kCapThread, ThreadPriority::Normal}}},
        {"card with webcast", kCaptureCardSource, true, true,
            {{kWmThread, ThreadPriority::Normal}, {kCamThread, ThreadPriority::AboveNormal},
                {kAltThread, ThreadPriority::Normal}, {kWebThread, ThreadPriority::Normal},
                {kCapThread, ThreadPriority::Normal}}},
        {"network", kNetworkSource, false, true,
            {{kXServerThread, ThreadPriority::AboveNormal},
                {kCamThread, ThreadPriority::AboveNormal}, {kAltThread, ThreadPriority::Normal},
                {kWebThread, ThreadPriority::Normal}, {kCapThread, ThreadPriority::Normal}}},
        {"not enabled", kNetworkSource, true, false, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("cam%1").arg(n++);
        CCameraWnd* camera = Camera(name);
        SetDword(name, QStringLiteral("type"), DWORD(c.type));
        // The camera's unique name serves as its host, so no two cameras share a connection and
        // the network row is sure to get its own server thread.
        SetText(name, QStringLiteral("ip"), name); // every network camera leads
        SetDword(name, QStringLiteral("wmstream"), c.wmstream, QStringLiteral("WebCam"));
        SetDword(name, QStringLiteral("enabled"), c.enabled);
        // A camera that is not enabled still returns success. It starts no thread and leaves both
        // the run and the live flag down, even though webcast is switched on in that row.
        EXPECT_EQ(camera->Start(), S_OK);
        std::vector<std::pair<int, ThreadPriority>> seen;
        {
            std::lock_guard lock(m_threads->mutex);
            for (const auto& s : m_threads->started) {
                if (s.camera == name)
                    seen.emplace_back(s.index, s.priority);
            }
        }
        EXPECT_EQ(seen, c.threads);
        EXPECT_EQ(camera->Engine()->run.load(), c.enabled);
        EXPECT_EQ(camera->Engine()->live.load(), c.enabled);
    }
}

TEST_F(CameraStart, RealThreadsRunAndEndWithTheRunFlag)
{
    CCameraWnd* camera = MakeCamera(kDoor); // the default thread factory
    SetDword(kDoor, QStringLiteral("type"), kCaptureCardSource);
    ASSERT_EQ(camera->Start(), S_OK);
    CCameraEngine& engine = *camera->Engine();
    EXPECT_TRUE(engine.ThreadActive(kCapThread));
    engine.run = false;
    // The threads sleep on the camera's (test) clock: a thread that went to
    // sleep before the flag fell sees it when its sleep ends, so time moves on
    // while they end.
    for (int i = 0; i < 500 && engine.AnyThreadActive(); ++i) {
        m_clock.Advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A thread that has ended is no longer active, but the engine still holds its object. It is
    // released when the threads are joined, not when their bodies return.
    EXPECT_FALSE(engine.AnyThreadActive());
    EXPECT_TRUE(engine.HasThread(kCamThread));
}

// The alert thread runs on the camera's clock while the camera runs, fires
// the camera's alerts and ends with the run flag.
TEST_F(CameraStart, TheAlertThreadFiresWhileTheCameraRuns)
{
    CCameraWnd* camera = MakeCamera(kDoor, QStringLiteral("doorcam"));
    SetDword(kDoor, QStringLiteral("type"), kCaptureCardSource);
    // The alert points to a program that does not exist, so the launch fails with error 2, no such
    // file. The log line proves that the thread fired without a real program being run.
    SetDword(kDoor, QStringLiteral("run"), 1, QStringLiteral("Alerts"));
    SetRegString(kRegistryRoot, Key(kDoor) + QStringLiteral("\\Alerts"),
        m_root.file(QStringLiteral("missing-program")), QStringLiteral("run_path"));
    ASSERT_EQ(camera->Start(), S_OK);
    CCameraEngine& engine = *camera->Engine();
    ASSERT_TRUE(engine.ThreadActive(kAltThread));
    // Set after Start, because Start clears the slot: a profile stored before it would be
    // overwritten and the alert would not see it.
    StoreShared(m_block->paused, uint8_t(0));
    StoreShared(camera->Slot()->scheduleProfile, 1u);
    // The thread's ticks follow the clock; real time lets each run. The
    // camera is held triggered through its detector: each frame it shows
    // sets the slot's flag to the detector's, so a flag set in the slot alone
    // lasts only until the next frame (and the trigger itself until its end
    // time on the clock).
    for (int i = 0; i < 500 && LogCount(QStringLiteral("Run alert error: 2"), 1) == 0; ++i) {
        engine.motionDetector.Trigger();
        StoreShared(camera->Slot()->triggered, uint8_t(1));
        m_clock.Advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(LogCount(QStringLiteral("Run alert error: 2"), 1), 1);
    // The launch is counted although it failed.
    EXPECT_EQ(LoadShared(camera->Slot()->programsRun), 1u);
    engine.run = false;
    for (int i = 0; i < 500 && engine.ThreadActive(kAltThread); ++i) {
        m_clock.Advance(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(engine.ThreadActive(kAltThread));
}

TEST_F(CameraStart, NetworkCamerasShareOneConnectionByKey)
{
    // The last three fields have defaults, so a row lists them only when the second camera differs
    // in its RTSP port, user name or password. Rows without them describe two cameras with the
    // same login.
    const struct {
        const char* name;
        const char* ip2;
        const char* params1;
        const char* params2;
        int model;
        int connections;
        bool shared;
        int rtspPort2 = 554;
        const char* user2 = "admin";
        const char* password2 = "s3cret";
    } cases[] = {
        {"hosts differ only in case", "CAM%1.LOCAL", "ch=1", "ch=1", 0, 1, true},
        {"parameters differ only in case", "cam%1.local", "Ch=1", "ch=1", 0, 2, false},
        {"other parameters", "cam%1.local", "ch=1", "ch=2", 0, 2, false},
        {"model 161: parameters are the channel", "cam%1.local", "1", "2", 161, 1, true},
        {"other RTSP ports", "cam%1.local", "ch=1", "ch=1", 135, 2, false, 8554},
        {"user names differ only in case", "cam%1.local", "ch=1", "ch=1", 0, 2, false, 554,
            "Admin"},
        {"other passwords", "cam%1.local", "ch=1", "ch=1", 0, 2, false, 554, "admin", "0ther"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The factory is shared by all the cases, so the records of the previous one have to go
        // before the connections are counted.
        m_threads->started.clear();
        const QString first = QStringLiteral("lead%1").arg(n);
        const QString second = QStringLiteral("member%1").arg(n);
        // Each case on its own host, so no case finds an earlier one's leader.
        const QString host = QStringLiteral("cam%1.local").arg(n);
        for (const QString& name : {first, second}) {
            SetText(name, QStringLiteral("ip"),
                name == first ? host : QString::fromLatin1(c.ip2).arg(n));
            SetText(name, QStringLiteral("ip_params"),
                QString::fromLatin1(name == first ? c.params1 : c.params2));
            SetDword(name, QStringLiteral("ip_device"), DWORD(c.model));
            SetDword(name, QStringLiteral("ip_port2"), DWORD(name == first ? 554 : c.rtspPort2));
            SetText(name, QStringLiteral("ipid"),
                name == first ? QStringLiteral("admin") : QString::fromLatin1(c.user2));
            SetText(name, QStringLiteral("ippw"),
                name == first ? QStringLiteral("s3cret") : QString::fromLatin1(c.password2));
        }
        // Size and interval are stored for the first camera alone. A member that shows 800x600 can
        // therefore have got it only from its leader.
        SetDword(first, QStringLiteral("xres"), 800);
        SetDword(first, QStringLiteral("yres"), 600);
        SetDword(first, QStringLiteral("interval"), 5000); // below 1 ms: the default
        CCameraWnd* leader = Camera(first);
        CCameraWnd* member = Camera(second);
        // The order matters: the second camera can join only a leader that already has its
        // connection.
        ASSERT_EQ(leader->Start(), S_OK);
        ASSERT_EQ(member->Start(), S_OK);
        EXPECT_EQ(m_threads->Count(kXServerThread), c.connections);
        if (c.shared) {
            EXPECT_EQ(member->Leader(), leader);
            // A leader stands in its own list, in front of its members. The list therefore has one
            // entry when nobody has joined.
            EXPECT_EQ(leader->Members(), (std::vector<CCameraWnd*> {leader, member}));
            EXPECT_EQ(Dword(second, QStringLiteral("xres")), 800u);
            EXPECT_EQ(Dword(second, QStringLiteral("yres")), 600u);
            // The member's store gets the interval in effect, 2000000, and not the 5000 that is
            // stored for the leader.
            EXPECT_EQ(Dword(second, QStringLiteral("interval")), 2000000u);
            EXPECT_EQ(member->FrameSize(), QSize(800, 600));
            // For model 161 the key ends after the path, and the parameters 1 and 2 become the
            // input channels. That is how two cameras on one connection still show different
            // pictures.
            if (c.model == 161) {
                EXPECT_EQ(leader->DeviceName().section(u' ', 0, 0),
                    host + QStringLiteral(":80/jpg/image.jpg"));
                EXPECT_EQ(leader->InputChannel(), 1);
                EXPECT_EQ(member->InputChannel(), 2);
            }

            // The leader's next start asks its members to restart and
            // attach again.
            m_armed.clear();
            // Attaching null takes the server thread out of the engine, as if it had been joined.
            // The start below must then launch a new one.
            leader->Engine()->AttachThread(kXServerThread, nullptr, nullptr);
            ASSERT_EQ(leader->Start(), S_OK);
            EXPECT_EQ(leader->Engine()->HasThread(kXServerThread), true);

            // A member's stop leaves the list.
            member->Stop();
            EXPECT_EQ(member->Leader(), nullptr);
            EXPECT_EQ(leader->Members(), std::vector<CCameraWnd*> {leader});
        } else {
            EXPECT_EQ(member->Leader(), nullptr);
            EXPECT_EQ(leader->Members().size(), 1u);
            // A camera that opens its own connection writes no size to its store, so the value is
            // still missing.
            EXPECT_EQ(Dword(second, QStringLiteral("xres")), 0xDEADu);
        }
        ++n;
    }
}

TEST_F(CameraStart, Model152StaysANetworkCamera)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("ip_device"), 152);
    SetText(kDoor, QStringLiteral("ip"), QStringLiteral("10.1.1.9"));
    SetDword(kDoor, QStringLiteral("ip_port"), 8000);
    ASSERT_EQ(camera->Start(), S_OK);
    EXPECT_EQ(camera->Engine()->sourceType, kNetworkSource);
    EXPECT_EQ(
        camera->DeviceName().section(u' ', 0, 0), QStringLiteral("10.1.1.9:8000/jpg/image.jpg/"));
    EXPECT_EQ(m_threads->Indices(kDoor).front(), kXServerThread);
    // The type was not stored before the start and must not appear there afterwards: model 152 is
    // handled as a network camera without being converted in the store.
    EXPECT_EQ(Dword(kDoor, QStringLiteral("type")), 0xDEADu);
}

TEST_F(CameraStart, ALeaderRestartsItsMembersAfterOpeningItsSource)
{
    SetText(kDoor, QStringLiteral("ip"), QStringLiteral("cam.local"));
    SetText(kGate, QStringLiteral("ip"), QStringLiteral("cam.local"));
    CCameraWnd* leader = Camera(kDoor);
    CCameraWnd* member = Camera(kGate);
    // Each timer is packed into one number, id times 10000 plus the delay. The expected 776 with
    // 250 ms becomes 7760250, which holds as long as delays stay below 10000.
    std::vector<unsigned> memberTimers;
    member->Engine()->timerObserver
        = [&](unsigned id, unsigned ms) { memberTimers.push_back(id * 10000 + ms); };
    ASSERT_EQ(leader->Start(), S_OK);
    ASSERT_EQ(member->Start(), S_OK);
    // Joining a running leader needs no restart. The request has to come later, when the leader
    // opens its source again.
    EXPECT_TRUE(memberTimers.empty());
    // The leader restarts: its threads were joined and deleted.
    leader->Engine()->AttachThread(kXServerThread, nullptr, nullptr);
    ASSERT_EQ(leader->Start(), S_OK);
    EXPECT_EQ(memberTimers, std::vector<unsigned> {776u * 10000 + 250});
}

// A leader that restarts while another camera of the same source starts
// finds that camera leading: it joins it, and its own members, who would get
// no frames from it any more, restart to attach to the new leader.
TEST_F(CameraStart, ALeaderThatJoinsAnotherRestartsItsOwnMembers)
{
    const QString third = QStringLiteral("yard");
    for (const QString& name : {kDoor, kGate, third})
        SetText(name, QStringLiteral("ip"), QStringLiteral("cam.local"));
    CCameraWnd* first = Camera(kDoor);
    CCameraWnd* member = Camera(kGate);
    CCameraWnd* other = Camera(third);
    std::vector<unsigned> memberTimers;
    member->Engine()->timerObserver
        = [&](unsigned id, unsigned ms) { memberTimers.push_back(id * 10000 + ms); };
    ASSERT_EQ(first->Start(), S_OK);
    ASSERT_EQ(member->Start(), S_OK);
    ASSERT_EQ(member->Leader(), first);
    // The first camera stops to restart; meanwhile the third one starts and
    // finds no camera with a connection: it leads.
    first->Engine()->AttachThread(kXServerThread, nullptr, nullptr);
    ASSERT_EQ(other->Start(), S_OK);
    EXPECT_EQ(other->Leader(), nullptr);
    ASSERT_EQ(first->Start(), S_OK);
    EXPECT_EQ(first->Leader(), other);
    // Exactly one restart is asked of the old member: the first camera has become a member itself
    // and can no longer pass frames on.
    EXPECT_EQ(memberTimers, std::vector<unsigned> {776u * 10000 + 250});
}

TEST_F(CameraStart, ACaptureGraphIsTriedThreeTimesWithAStopBetween)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("type"), kDirectShowSource);
    SetText(kDoor, QStringLiteral("dsname"), QStringLiteral("USB Video"));
    SetText(kDoor, QStringLiteral("devpath"), QStringLiteral("usb-1"));
    auto log = std::make_shared<FakeGraph::Log>();
    // The camera wants the default 640x480 and the device offers 352x288, so the first two builds
    // fail on the size and the third one takes it.
    camera->SetCaptureGraph(std::make_unique<FakeGraph>(log, m_clock, QSize(352, 288)));

    const uint64_t start = m_clock.NowMs();
    std::future<HRESULT> result = StartAsync(*camera);
    PassGraphRetries(*log);
    ASSERT_EQ(result.get(), S_OK);
    // Only the third build may take the device's size. The builds lie 500 ms apart, and the
    // release counts 0, 1 and 2 show one release after each failure, so no attempt starts on a
    // half-built graph.
    EXPECT_EQ(log->accepts, (std::vector<bool> {false, false, true}));
    EXPECT_EQ(log->times, (std::vector<uint64_t> {start, start + 500, start + 1000}));
    EXPECT_EQ(log->releasesBefore, (std::vector<int> {0, 1, 2}));
    EXPECT_EQ(Dword(kDoor, QStringLiteral("xres")), 352u);
    EXPECT_EQ(Dword(kDoor, QStringLiteral("yres")), 288u);
    EXPECT_EQ(camera->FrameSize(), QSize(352, 288));
    // The display size equals the frame size here. The doubling that 640x288 gets does not apply
    // to a 352x288 picture.
    EXPECT_EQ(camera->DisplaySize(), QSize(352, 288));

    // A second camera on the same device and path becomes a member and
    // builds nothing; an IVC-100 card opens nothing either.
    const struct {
        const char* name;
        const char* dsname;
        const char* devpath;
    } members[] = {
        {"same device", "usb video", "USB-1"},
        {"IVC-100 channel", "IVC-100 Video 2", "usb-1"},
    };
    for (const auto& c : members) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        CCameraWnd* other = Camera(name);
        SetDword(name, QStringLiteral("type"), kDirectShowSource);
        SetText(name, QStringLiteral("dsname"), QString::fromLatin1(c.dsname));
        SetText(name, QStringLiteral("devpath"), QString::fromLatin1(c.devpath));
        auto otherLog = std::make_shared<FakeGraph::Log>();
        // This graph would deliver 640x480. Finding 352x288 afterwards shows that the size was
        // taken over from the running camera and that the graph was not used.
        other->SetCaptureGraph(std::make_unique<FakeGraph>(otherLog, m_clock, QSize(640, 480)));
        EXPECT_EQ(other->Start(), S_OK);
        EXPECT_TRUE(otherLog->accepts.empty());
        EXPECT_EQ(Dword(name, QStringLiteral("xres")), 352u);
        EXPECT_EQ(other->FrameSize(), QSize(352, 288));
    }
    EXPECT_EQ(camera->Members().size(), 2u); // the IVC-100 channel joins no list
}

TEST_F(CameraStart, AFailedSourceStopsTheCameraWithItsCode)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("type"), kDirectShowSource);
    // The stored size matches the device, so the failure is due to the graph and not to the size.
    // The expected 640x480 below shows that a failed start falls back to the default and drops the
    // stored 320x240.
    SetDword(kDoor, QStringLiteral("xres"), 320);
    SetDword(kDoor, QStringLiteral("yres"), 240);
    auto log = std::make_shared<FakeGraph::Log>();
    auto graph = std::make_unique<FakeGraph>(log, m_clock, QSize(320, 240));
    // Set while the test still owns the graph; after the move it belongs to the camera.
    graph->fail = true;
    camera->SetCaptureGraph(std::move(graph));
    std::future<HRESULT> result = StartAsync(*camera);
    PassGraphRetries(*log);
    EXPECT_EQ(result.get(), E_NOTIMPL);
    EXPECT_EQ(log->builds, 3);
    EXPECT_EQ(LoadShared(camera->Slot()->errorCode), E_NOTIMPL);
    EXPECT_EQ(camera->FrameSize(), QSize(640, 480));
    // Start does not stop the camera itself when its source fails. It arms the stop timer with 250
    // ms, and the stop then comes as a separate request.
    EXPECT_TRUE(Armed(CCameraWnd::kStopTimerId, 250));
    EXPECT_EQ(Dword(kDoor, QStringLiteral("err_num")), DWORD(E_NOTIMPL));
    EXPECT_EQ(Text(kDoor, QStringLiteral("err_text")), QString());
    EXPECT_TRUE(m_threads->Indices(kDoor).empty());
}

// Values a store may hold that no camera can run with: a port outside
// 1-65535 stops the camera with its error shown; a value with a default
// falls back to it. Each is logged as an error.
TEST_F(CameraStart, StoredValuesOutOfRangeStopTheCameraOrFallBack)
{
    // The subkey is empty for values directly under the camera's key. The flag tells whether the
    // value stops the camera or is replaced by its default.
    struct Case {
        const char* value;
        const char* sub;
        DWORD stored;
        const char* logged; // the start of the message
        bool stops;
    };
    // A port is logged as a signed number, so 0xFFFFFFFF appears as -1, while the interval is
    // logged unsigned as 4294967295. 65536 is the first port past the range. A bad width or height
    // drops the pair, since the message and the fallback name both.
    const Case cases[] = {
        {"ip_port", "", 70000, "Setting ip_port 70000 is out of range (1-65535)", true},
        {"ip_port", "", 0xFFFFFFFFu, "Setting ip_port -1 is out of range (1-65535)", true},
        {"ip_port", "", 0, "Setting ip_port 0 is out of range", true},
        {"ip_port2", "", 65536, "Setting ip_port2 65536 is out of range", true},
        {"xres", "", 100000,
            "Setting xres,yres 100000x480 is out of range (16-8192): using 640x480", false},
        {"yres", "", 0, "Setting xres,yres 640x0 is out of range", false},
        {"interval", "", 0xFFFFFFFFu, "Setting interval 4294967295 is out of range", false},
        {"movieformat", "Clips", 7, "Setting movieformat 7 is not a clip format (0-2): using 0",
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The value's name and number together make the camera's name, so each row has a key and a
        // slot of its own and finds no setting from an earlier row.
        const QString name = QStringLiteral("cam_%1_%2").arg(QLatin1String(c.value)).arg(c.stored);
        SetDword(name, QString::fromLatin1(c.value), c.stored, QString::fromLatin1(c.sub));
        CCameraWnd* camera = Camera(name);
        const HRESULT hr = camera->Start();
        const QString logged = QString::fromLatin1(c.logged);
        EXPECT_EQ(LogCount(logged, 2), 1);
        CameraStatus* slot = camera->Slot();
        // A stopping value leaves the same message in the log, the slot and the store, arms the
        // stop timer and starts no thread. A replaced one leaves no error behind, and the camera
        // runs at 640x480 and 200 ms.
        if (c.stops) {
            EXPECT_EQ(hr, E_INVALIDARG);
            EXPECT_EQ(LoadShared(slot->errorCode), E_INVALIDARG);
            EXPECT_TRUE(ReadStatusText(slot->errorText).startsWith(logged));
            EXPECT_TRUE(Text(name, QStringLiteral("err_text")).startsWith(logged));
            EXPECT_TRUE(Armed(CCameraWnd::kStopTimerId, 250));
            EXPECT_TRUE(m_threads->Indices(name).empty());
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(LoadShared(slot->errorCode), 0);
            EXPECT_EQ(camera->FrameSize(), QSize(640, 480));
            EXPECT_EQ(camera->IntervalHns(), 2000000u);
            EXPECT_FALSE(m_threads->Indices(name).empty());
        }
    }
}

// An empty short name would make every clip and folder of the camera a
// hidden file: the default name is used.
TEST_F(CameraStart, AnEmptyShortNameTakesTheDefault)
{
    SetText(kDoor, QStringLiteral("shortname"), QString());
    // Reads the settings directly first, so the default is shown to come from the reader, file
    // pattern included. Together with the start below, the message must still be logged just once.
    const CameraStartSettings s = ReadCameraStartSettings(kRegistryRoot, Key(kDoor), 0);
    EXPECT_EQ(s.shortName, QStringLiteral("Camera"));
    EXPECT_EQ(s.fileTemplate, QStringLiteral("Camera.%Y%m%d_%H%M%S"));
    CCameraWnd* camera = Camera(kDoor);
    ASSERT_EQ(camera->Start(), S_OK);
    EXPECT_EQ(camera->ShortName(), QStringLiteral("Camera"));
    EXPECT_EQ(LogCount(QStringLiteral("Setting shortname is empty: using \"Camera\""), 2), 1);
}

TEST_F(CameraStart, TheRingFailingGivesOutOfMemory)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("type"), kCaptureCardSource);
    // Makes the allocation of every ring slot fail. The source has been opened by then, yet no
    // thread may start, because the threads work on the ring.
    camera->Engine()->frameRing.m_failSlotAllocation = [](int) { return true; };
    EXPECT_EQ(camera->Start(), E_OUTOFMEMORY);
    EXPECT_EQ(Dword(kDoor, QStringLiteral("err_num")), DWORD(E_OUTOFMEMORY));
    EXPECT_TRUE(Armed(CCameraWnd::kStopTimerId, 250));
    EXPECT_TRUE(m_threads->Indices(kDoor).empty());
}

TEST_F(CameraStart, PreTriggerSlotsFollowTheRecordingMode)
{
    // The ring gets the ten extra slots just for type 2 and for a missing type, in line with the
    // rule tested above. The recording settings live in the Clips subkey.
    const struct {
        int movietype; // -1: missing
        int extra;
    } cases[] = {{-1, 10}, {0, 0}, {1, 0}, {2, 10}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.movietype);
        const QString name = QStringLiteral("cam%1").arg(n++);
        CCameraWnd* camera = Camera(name);
        SetDword(name, QStringLiteral("type"), kCaptureCardSource);
        SetDword(name, QStringLiteral("movieroll"), 10, QStringLiteral("Clips"));
        if (c.movietype >= 0)
            SetDword(
                name, QStringLiteral("movietype"), DWORD(c.movietype), QStringLiteral("Clips"));
        ASSERT_EQ(camera->Start(), S_OK);
        EXPECT_EQ(camera->Engine()->frameRing.ExtraSlots(), c.extra);
    }
}

TEST_F(CameraStart, AudioFormatFollowsTheModelAndFailuresSwitchAudioOff)
{
    // Audio that cannot work does not stop the camera. A network stream on a card camera and a
    // local input that is not found both leave audio off and the format zeroed, while Start
    // succeeds.
    const struct {
        const char* name;
        int type;
        int audioType;
        int model;
        int aformat; // -1: missing
        bool audioOn;
        uint32_t rate;
        int bits;
    } cases[] = {
        {"model 5 keeps the settings", kNetworkSource, -1, 5, 0, true, 11025, 16},
        {"model 10", kNetworkSource, -1, 10, -1, true, 16000, 16},
        {"model 146", kNetworkSource, -1, 146, -1, true, 32000, 16},
        {"ip_aformat 0", kNetworkSource, -1, 0, 0, true, 11025, 8},
        {"network stream on a card camera", kCaptureCardSource, -1, 0, -1, false, 0, 0},
        {"local device fails", kCaptureCardSource, 1, 0, -1, false, 0, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same message is counted in several rows, so the log must be empty at the start of
        // each.
        ClearLog();
        const QString name = QStringLiteral("cam%1").arg(n++);
        CCameraWnd* camera = Camera(name);
        SetDword(name, QStringLiteral("type"), DWORD(c.type));
        SetText(name, QStringLiteral("ip"), name);
        SetDword(name, QStringLiteral("audio"), 1);
        SetDword(name, QStringLiteral("audio_type"), DWORD(c.audioType));
        // No input has this name.
        SetText(name, QStringLiteral("audio_name"), QStringLiteral("No Such Input"));
        SetDword(name, QStringLiteral("audio_samplerate"), 11025);
        SetDword(name, QStringLiteral("ip_device"), DWORD(c.model));
        if (c.aformat >= 0)
            SetDword(name, QStringLiteral("ip_aformat"), DWORD(c.aformat));
        ASSERT_EQ(camera->Start(), S_OK);
        EXPECT_EQ(camera->AudioEnabled(), c.audioOn);
        EXPECT_EQ(camera->AudioFormat().nSamplesPerSec, c.rate);
        EXPECT_EQ(camera->AudioFormat().wBitsPerSample, c.bits);
        // 80004005 is E_FAIL in hexadecimal. It is logged for the local input that cannot be
        // found; the card camera with network audio is switched off without a message.
        EXPECT_EQ(LogCount(QStringLiteral("Audio: 80004005"), 2), c.audioType == 1 ? 1 : 0);
    }
}

TEST_F(CameraStart, MotionBuffersAndProcAmpAroundTheDisplay)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("type"), kDirectShowSource);
    SetDword(kDoor, QStringLiteral("xres"), 704);
    SetDword(kDoor, QStringLiteral("yres"), 240);
    SetDword(kDoor, QStringLiteral("defprofile"), 3, QStringLiteral("Motion"));
    // The graph offers exactly the stored size, so the first build succeeds. Start then has no
    // retry pause, and the test can call it without a second thread to move the clock.
    auto graph
        = std::make_unique<FakeGraph>(std::make_shared<FakeGraph::Log>(), m_clock, QSize(704, 240));
    graph->procAmp = true;
    camera->SetCaptureGraph(std::move(graph));
    std::vector<int> loaded;
    std::vector<uint32_t> holdOffs;
    // Motion buffers that cannot be made are logged with the frame size and its 32 bits, and the
    // start goes on: the profile from the Motion subkey is still loaded and the hold-off still
    // set.
    camera->m_hooks.allocateMotion = [](CCameraWnd&, const BITMAPINFOHEADER&) { return E_FAIL; };
    camera->m_hooks.loadMotionSettings
        = [&](CCameraWnd&, int profile) { loaded.push_back(profile); };
    camera->m_hooks.holdOffMotion = [&](CCameraWnd&, uint32_t ms) { holdOffs.push_back(ms); };
    ASSERT_EQ(camera->Start(), S_OK);
    EXPECT_EQ(LogCount(QStringLiteral("Motion failed: 704x240x32"), 2), 1);
    EXPECT_EQ(loaded, std::vector<int> {3});
    EXPECT_EQ(holdOffs, std::vector<uint32_t> {2000});
    // The display is doubled to 704x480 for the viewer, while the surface keeps the 704x240 of the
    // frames, which it receives unscaled.
    EXPECT_EQ(camera->DisplaySize(), QSize(704, 480));
    ASSERT_TRUE(camera->Surface());
    EXPECT_EQ(camera->Surface()->Size(), QSize(704, 240));
}

TEST_F(CameraStart, EmailAlertsPrepareAnImageOrAPrivateClipPath)
{
    // Attachment modes 1 and 2 need a picture, mode 3 a clip, and 0 neither. Start prepares just
    // what the mode needs, so the unused one stays empty.
    const struct {
        int attach;
        bool image;
        bool clip;
    } cases[] = {{1, true, false}, {2, true, false}, {3, false, true}, {0, false, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attach);
        const QString name = QStringLiteral("cam%1").arg(n++);
        CCameraWnd* camera = Camera(name);
        SetDword(name, QStringLiteral("type"), kCaptureCardSource);
        SetText(name, QStringLiteral("shortname"), QStringLiteral("Front door"));
        SetDword(name, QStringLiteral("email"), 1, QStringLiteral("Alerts"));
        SetDword(name, QStringLiteral("email_attach"), DWORD(c.attach), QStringLiteral("Alerts"));
        ASSERT_EQ(camera->Start(), S_OK);
        // The image is sized at the start for a 32-bit frame, 640 * 480 * 4 = 1228800 bytes, so
        // later copies need no allocation.
        EXPECT_EQ(camera->AlertImage().size(), c.image ? size_t(640 * 480 * 4) : 0u);
        // A motion start's frame fills the image and marks it ready; a frame
        // of another size does not.
        const std::vector<uint8_t> frame(size_t(640 * 480 * 4), 0x5A);
        // Lowered by hand so that the checks below see just the effect of the copies. The short
        // frame lacks one pixel; it must be refused before the full frame is tried, because that
        // one raises the flag.
        camera->m_alertImageReady = false;
        EXPECT_FALSE(camera->CopyAlertImage(frame.data(), frame.size() - 4));
        EXPECT_EQ(camera->CopyAlertImage(frame.data(), frame.size()), c.image);
        EXPECT_EQ(camera->m_alertImageReady.load(), c.image);
        if (c.image) {
            EXPECT_EQ(camera->AlertImage(), frame);
        }
        if (c.clip) {
            // The blank in the short name becomes an underscore in the file name.
            EXPECT_EQ(
                camera->EmailClipPath(), m_root.file(QStringLiteral("tmp/alert_Front_door.mp4")));
            struct stat info { };
            ASSERT_EQ(
                ::stat(QFile::encodeName(m_root.file(QStringLiteral("tmp"))).constData(), &info),
                0);
            // The mask removes the file type and leaves the permission bits: the folder for clips
            // waiting to be mailed may be opened by its owner alone.
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else {
            EXPECT_TRUE(camera->EmailClipPath().isEmpty());
        }
        camera->Stop();
        EXPECT_TRUE(camera->EmailClipPath().isEmpty());
        EXPECT_TRUE(camera->AlertImage().empty());
    }
}

TEST_F(CameraStart, VideoForWindowsStepsOverV4l2)
{
    // The step number is the stage that was reached: 2003 for the search, 2004 for the connection,
    // 2006 for the capabilities, 2008 for the frame rate and 2009 for the format. A full success
    // also ends at 2009, so the stored error code has to be read with it.
    const struct {
        const char* name;
        void (*setup)(FakeV4l2&);
        const char* vfwname;
        HRESULT result;
        DWORD step;
    } cases[] = {
        {"no such driver", [](FakeV4l2&) {}, "Other Camera", E_FAIL, 2003},
        {"connect refused", [](FakeV4l2& f) { f.failConnect = true; }, "usb camera", E_FAIL, 2004},
        {"capabilities fail", [](FakeV4l2& f) { f.failCapsAfterConnect = true; }, "USB Camera",
            E_FAIL, 2006},
        {"frame rate refused", [](FakeV4l2& f) { f.sparmErrno = EIO; }, "USB Camera", E_FAIL, 2008},
        {"format fails", [](FakeV4l2& f) { f.failFormat = true; }, "USB Camera", E_FAIL, 2009},
        {"frame rate not supported", [](FakeV4l2& f) { f.sparmErrno = ENOTTY; }, "USB Camera", S_OK,
            2009},
        {"success", [](FakeV4l2&) {}, "USB Camera", S_OK, 2009},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stop timer armed by a failed row would otherwise be found again in the next one.
        m_armed.clear();
        ClearLog();
        const QString name = QStringLiteral("cam%1").arg(n++);
        CCameraWnd* camera = Camera(name);
        SetDword(name, QStringLiteral("type"), kVideoForWindowsSource);
        SetText(name, QStringLiteral("vfwname"), QString::fromLatin1(c.vfwname));
        // A new device for each row starts its count of opens at zero, which the split between
        // search and connection depends on. A camera that started is stopped before the device
        // goes out of scope.
        FakeV4l2 device;
        c.setup(device);
        camera->m_hooks.v4l2 = device.Io();
        EXPECT_EQ(camera->Start(), c.result);
        EXPECT_EQ(Dword(name, QStringLiteral("err_sect")), c.step);
        EXPECT_EQ(Dword(name, QStringLiteral("err_num")), DWORD(c.result));
        EXPECT_EQ(Armed(CCameraWnd::kStopTimerId, 250), c.result != S_OK);
        // The device that cannot be opened is the capture window that could
        // not be made.
        EXPECT_EQ(LogCount(QStringLiteral("capCreate: %1").arg(EACCES), 2), device.failConnect);
        if (c.result == S_OK) {
            EXPECT_EQ(camera->FrameSize(), QSize(352, 288));
            EXPECT_EQ(camera->VfwFormat().pixelFormat, uint32_t(V4L2_PIX_FMT_YUYV));
            EXPECT_TRUE(camera->VfwConnected());
            // The camera asks for 1/30 of a second although its own interval is the default 200
            // ms. When the request was refused there is nothing to compare.
            if (!device.sparmErrno) {
                EXPECT_EQ(device.requested.numerator, 1u);
                EXPECT_EQ(device.requested.denominator, 30u);
            }
            camera->Stop();
            EXPECT_FALSE(camera->VfwConnected());
        } else {
            EXPECT_EQ(camera->FrameSize(), QSize(640, 480));
        }
    }
}

TEST_F(CameraStart, ABusyCameraListFailsTheSourceAndIsNeverReleasedByTheLoser)
{
    // Both kinds of source search the camera list for a leader, so both have to wait for it. The
    // device name matters for the second type: such a card opens no graph, which leaves the list
    // as the thing that can fail.
    for (int type : {kNetworkSource, kDirectShowSource}) {
        SCOPED_TRACE(type);
        const QString name = QStringLiteral("cam%1").arg(type);
        CCameraWnd* camera = Camera(name);
        SetDword(name, QStringLiteral("type"), DWORD(type));
        SetText(name, QStringLiteral("dsname"), QStringLiteral("IVC-100 Video 1"));
        Semaphore& list = m_clockedFrame.ListSemaphore();
        ASSERT_TRUE(list.Acquire(0));
        std::future<HRESULT> result = StartAsync(*camera);
        ASSERT_TRUE(m_clock.WaitForSleepers(1));
        // The wait lasts 5000 ms. At 4999 the start must still be pending, which the short
        // real-time wait checks, and the last millisecond ends it.
        m_clock.Advance(4999);
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        m_clock.Advance(1);
        EXPECT_EQ(result.get(), E_FAIL);
        EXPECT_EQ(ReadStatusText(camera->Slot()->errorText), QStringLiteral("Camera list busy"));
        EXPECT_EQ(Text(name, QStringLiteral("err_text")), QStringLiteral("Camera list busy"));
        // The camera that timed out did not get the semaphore and must not release it. The test
        // can therefore still release it once, and a second release fails because the count is
        // already at its limit.
        EXPECT_FALSE(list.Acquire(0)); // still the holder's
        EXPECT_TRUE(list.Release());
        EXPECT_FALSE(list.Release()); // the count is 1, not 2
        EXPECT_TRUE(list.Acquire(0));
        EXPECT_TRUE(list.Release());
    }
}

TEST_F(CameraStart, ScreenCaptureWritesTheFilterSettingsOrFillsABuffer)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("type"), kScreenCaptureSource);
    // An interval in 100 ns units becomes a rate: 10000000 / 666666 is 15, the number expected in
    // the filter's settings.
    SetDword(kDoor, QStringLiteral("interval"), 666666); // 15 frames a second
    camera->SetCaptureGraph(
        std::make_unique<FakeGraph>(std::make_shared<FakeGraph::Log>(), m_clock, QSize(640, 480)));
    EXPECT_EQ(camera->Start(), S_OK);
    const QString filter = QStringLiteral("SOFTWARE\\Unreal\\Live\\UScreenCapture");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, filter, 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD rate = 0, size = sizeof rate;
    EXPECT_EQ(
        RegQueryValueEx(key, QStringLiteral("FrameRate"), nullptr, &rate, &size), ERROR_SUCCESS);
    EXPECT_EQ(rate, 15u);
    DWORD right = 0;
    // The size is input and output of the query, so it is set again before each use.
    size = sizeof right;
    EXPECT_EQ(RegQueryValueEx(key, QStringLiteral("Right"), nullptr, &right, &size), ERROR_SUCCESS);
    EXPECT_GT(right, 0u);
    RegCloseKey(key);
    EXPECT_EQ(camera->DeviceName(), QStringLiteral("UScreenCapture"));
    // With a graph, the screen camera carries on as a DirectShow source. Code that looks at the
    // source type after the start will not see the screen type.
    EXPECT_EQ(camera->Engine()->sourceType, kDirectShowSource);

    CCameraWnd* buffered = Camera(kGate);
    SetDword(kGate, QStringLiteral("type"), kScreenCaptureSource);
    // This setting makes the camera fill a buffer of its own, 320 * 240 * 4 = 307200 bytes. No
    // graph is supplied, as none is needed.
    SetDword(kGate, QStringLiteral("screencap"), 1);
    SetDword(kGate, QStringLiteral("xres"), 320);
    SetDword(kGate, QStringLiteral("yres"), 240);
    ASSERT_EQ(buffered->Start(), S_OK);
    EXPECT_EQ(buffered->ScreenBuffer().size(), size_t(320 * 240 * 4));
}

TEST_F(CameraStart, SettingsKeptAsTheyAre)
{
    CCameraWnd* camera = Camera(kDoor);
    SetDword(kDoor, QStringLiteral("type"), kCaptureCardSource);
    SetText(kDoor, QStringLiteral("dsname"), QStringLiteral("DS-4004 card 3"));
    SetRegString(kRegistryRoot, Key(kDoor) + QStringLiteral("\\Clips"), QStringLiteral("MJPG"),
        QStringLiteral("vcodec"));
    SetRegString(kRegistryRoot, Key(kDoor) + QStringLiteral("\\VFilters"),
        QStringLiteral("{58C1FE30-DD8E-11d3-9057-000000000000}"), QStringLiteral("0"));
    // A number where a filter's identifier is expected. It must not turn up in the list, which
    // holds just the text stored under 0.
    SetRegDword(kRegistryRoot, Key(kDoor) + QStringLiteral("\\VFilters"), QStringLiteral("1"), 5);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, AppKeyPath(kRegistryRoot) + u'\\' + Key(kDoor), 0,
                  KEY_ALL_ACCESS, &key),
        ERROR_SUCCESS);
    // The codec's saved state is found under the codec's own name followed by a suffix, so it is
    // tied to the codec chosen in the Clips subkey. The bytes must come back unchanged.
    const uint8_t state[] = {1, 2, 3, 4, 5};
    RegSetValueEx(key, QStringLiteral("MJPG_config"), REG_BINARY, state, sizeof state);
    RegCloseKey(key);
    ASSERT_EQ(camera->Start(), S_OK);
    EXPECT_EQ(camera->CodecState(), std::vector<uint8_t>(std::begin(state), std::end(state)));
    EXPECT_EQ(
        camera->Filters(), QStringList {QStringLiteral("{58C1FE30-DD8E-11d3-9057-000000000000}")});
    // The index is the number at the end of the device name.
    EXPECT_EQ(camera->CardIndex(), 3);
    EXPECT_FALSE(camera->Composition());
}

} // namespace

TEST_F(CameraStart, VideoForWindowsFramesReachTheRing)
{
    // Four blocks top-down: red, green over blue, white (BGR24 rows).
    constexpr int w = 32, h = 24;
    std::vector<uint8_t> bgr(size_t(w * h * 3));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The bytes of a pixel are blue, green, red. Blue fills the lower half, green the
            // right half, and red the upper left and lower right blocks, which leaves white at the
            // lower right. A picture that is flipped or has red and blue swapped gives another set
            // of four colours.
            uint8_t* p = &bgr[size_t((y * w + x) * 3)];
            const bool right = x >= w / 2, bottom = y >= h / 2;
            p[0] = bottom ? 255 : 0;
            p[1] = (right && !bottom) || (right && bottom) ? 255 : 0;
            p[2] = !bottom && !right ? 255 : (right && bottom ? 255 : 0);
        }
    }
    // Reads one pixel in the middle of each block, for 32x24 at (8,6), (24,6), (8,18) and (24,18).
    // That is away from the edges, where JPEG blurs the colours into each other.
    const auto blocks = [](const QImage& image) {
        std::vector<uint32_t> c;
        for (const QPoint p : {QPoint(1, 1), QPoint(3, 1), QPoint(1, 3), QPoint(3, 3)}) {
            // Channels rounded to full: JPEG is lossy.
            const QRgb v = image.pixel(p.x() * image.width() / 4, p.y() * image.height() / 4);
            const auto full = [](int x) { return x > 128 ? 255u : 0u; };
            c.push_back(full(qRed(v)) << 16 | full(qGreen(v)) << 8 | full(qBlue(v)));
        }
        return c;
    };
    const std::vector<uint32_t> upright = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    // The image uses the vector's memory without copying it, with rows of 32 * 3 = 96 bytes, so
    // the vector must stay as it is until the JPEG has been saved.
    QImage bgrImage(bgr.data(), w, h, w * 3, QImage::Format_BGR888);
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        bgrImage.save(&buffer, "JPG", 95);
    }
    const struct {
        const char* name;
        uint32_t fourcc;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"raw", V4L2_PIX_FMT_BGR24, bgr},
        {"mjpeg", V4L2_PIX_FMT_MJPEG, std::vector<uint8_t>(jpeg.begin(), jpeg.end())},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("vfw%1").arg(n++);
        CCameraWnd* camera = Camera(name);
        SetDword(name, QStringLiteral("type"), kVideoForWindowsSource);
        SetText(name, QStringLiteral("vfwname"), QStringLiteral("Fake Camera"));
        SetDword(name, QStringLiteral("interval"), 1000000);
        FakeV4l2Kernel kernel;
        FakeV4l2Device device;
        device.formats = {FakeV4l2Format {c.fourcc, {{uint32_t(w), uint32_t(h)}}}};
        kernel.AddDevice(std::move(device));
        camera->m_hooks.v4l2 = kernel.Io();
        ASSERT_EQ(camera->Start(), S_OK);
        FGCB& ring = camera->Engine()->frameRing;
        ASSERT_EQ(ring.Width(), w);
        // One frame is pushed and one is grabbed, so the ring must hold exactly one. Reading it
        // back checks the conversion from both raw and compressed input.
        kernel.PushFrame(0, c.frame);
        ASSERT_TRUE(camera->VfwDevice()->GrabFrameNoStop(2000));
        ASSERT_EQ(ring.WriteCount(), 1);
        FrameView view;
        ASSERT_TRUE(ring.ReadFrame(&view, false));
        EXPECT_EQ(blocks(view.ToImage()), upright);

        // Nothing read: the ring fills and further frames are dropped.
        kernel.SetFeed(0, {c.frame});
        // Three rounds more than the ring has slots, so the last ones are sure to meet a full
        // ring. The clock moves one interval, 100 ms, for each frame.
        for (int i = 0; i < ring.RingSize() + 3; ++i) {
            m_clock.Advance(100);
            camera->VfwDevice()->GrabFrameNoStop(2000);
        }
        // A full ring holds one frame less than it has slots, so the unread count stops at the
        // ring size minus one.
        EXPECT_EQ(ring.WriteCount() - ring.ReadCount(), ring.RingSize() - 1);
        camera->Stop();
    }
}

} // namespace zk::test::camera_start_cases

namespace zk::test::camera_start_cases {

TEST_F(CameraStart, LocalDeviceStreamsIntoTheRingUntilDeleted)
{
    // Declared before the camera, which is deleted inside the test, so the fake device is still
    // there when the capture thread makes its last call.
    FakeV4l2Kernel kernel;
    FakeV4l2Device device;
    device.formats = {FakeV4l2Format {V4L2_PIX_FMT_YUYV, {{64, 48}, {32, 24}}}};
    kernel.AddDevice(std::move(device));
    // YUYV takes two bytes a pixel, hence 64 * 48 * 2 = 6144 bytes for one frame.
    kernel.SetFeed(0, {std::vector<uint8_t>(64 * 48 * 2, 0x80)});
    const QString name = QStringLiteral("local");
    CCameraWnd* camera = Camera(name);
    SetDword(name, QStringLiteral("type"), kDirectShowSource);
    SetText(name, QStringLiteral("dsname"), QStringLiteral("Fake Camera"));
    // The device offers this size, so the first build succeeds. Start runs on the test's own
    // thread here, and a retry would sleep on a clock that nobody moves.
    SetDword(name, QStringLiteral("xres"), 64);
    SetDword(name, QStringLiteral("yres"), 48);
    std::vector<std::shared_ptr<ICaptureDeviceProvider>> providers {
        std::make_shared<V4l2CaptureProvider>(kernel.Io())};
    camera->SetCaptureGraph(std::make_unique<DeviceCaptureGraph>(providers));
    ASSERT_EQ(camera->Start(), S_OK);
    EXPECT_TRUE(camera->CaptureGraph().HasCaptureFilter());
    EXPECT_EQ(LoadShared(camera->Slot()->captureStartStep), 1019u);
    // Width in the upper and height in the lower 16 bits. The smaller size comes first although
    // the device lists the larger one first.
    EXPECT_EQ(LoadShared(camera->Slot()->captureSizes[0]), (32u << 16) | 24u);
    EXPECT_EQ(LoadShared(camera->Slot()->captureSizes[1]), (64u << 16) | 48u);
    EXPECT_TRUE(camera->m_bCaptureSubtype.load());
    FGCB& ring = camera->Engine()->frameRing;
    // The frames come from a real thread, so the wait is in real time, up to five seconds.
    // Deleting the camera is a meaningful check only once that thread is delivering.
    ASSERT_TRUE(WaitUntil([&] { return ring.WriteCount() >= 1; }, 5000));

    // Deleting the camera joins the capture thread first: nothing reaches
    // the freed ring (ASan).
    auto& cameras = m_frame.layout.cameras;
    // Taken out of the list before the delete, so that neither another camera nor the fixture
    // finds a pointer to freed memory.
    cameras.erase(std::find(cameras.begin(), cameras.end(), camera));
    delete camera;
    // Time for a capture thread that was still running to touch the freed ring and be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

} // namespace zk::test::camera_start_cases

namespace zk::test::camera_start_cases {

// The pacing thread on a started Video for Windows camera: reads of the fake
// device, never more than the frames due, put their frames in the ring
// through the capture window's callback; a cleared run flag ends it within a
// round with the device closed.
TEST_F(CameraStart, PacingThreadReadsTheVideoForWindowsDeviceAtItsRate)
{
    constexpr uint32_t w = 32, h = 24;
    const QString name = QStringLiteral("paced");
    CCameraWnd* camera = Camera(name);
    SetDword(name, QStringLiteral("type"), kVideoForWindowsSource);
    SetText(name, QStringLiteral("vfwname"), QStringLiteral("Fake Camera"));
    SetDword(name, QStringLiteral("interval"), 1000000); // 100 ms
    FakeV4l2Kernel kernel;
    FakeV4l2Device device;
    device.formats = {FakeV4l2Format {V4L2_PIX_FMT_BGR24, {{w, h}}}};
    kernel.AddDevice(std::move(device));
    kernel.SetFeed(0, {std::vector<uint8_t>(w * h * 3, 0x40)});
    // Each single-frame read waits on the device once.
    auto reads = std::make_shared<std::atomic<int>>(0);
    zk::V4l2Io io = kernel.Io();
    // The capture takes the original function before the member is replaced. Calling the member
    // from inside the new function would make it call itself.
    io.poll = [reads, poll = io.poll](pollfd* fds, nfds_t count, int timeoutMs) {
        ++*reads;
        return poll(fds, count, timeoutMs);
    };
    camera->m_hooks.v4l2 = io;
    ASSERT_EQ(camera->Start(), S_OK);
    FGCB& ring = camera->Engine()->frameRing;
    // Others may already sleep on the clock after the start. Waiting for one more than these means
    // that the pacing thread is asleep.
    const size_t others = m_clock.Sleepers();
    auto token = std::make_shared<CameraThreadToken>();
    std::atomic<bool> ended {false};
    // The fixture's factory runs no real body, so the pacing function gets a thread of its own
    // here. It refers to a local flag, so it must be joined before the test ends.
    std::thread pacing([camera, token, &ended] {
        CapThread(*camera, token);
        ended = true;
    });

    // A second of rounds 30 ms apart: frames due at 0, 100, ... 1000 ms
    // (each half an interval early).
    for (int t = 0; t < 1020; t += 30) {
        ASSERT_TRUE(m_clock.WaitForSleepers(others + 1));
        m_clock.Advance(30);
    }
    ASSERT_TRUE(m_clock.WaitForSleepers(others + 1));
    // The interval is given in microseconds here, 100000 for 100 ms. Frames fall due at 0, 100 and
    // so on up to 1000 ms, which makes 11 after 1020 ms.
    const int64_t due = FramesDue(m_clock.NowMs(), m_clock.NowMs() - 1020, 100000);
    EXPECT_EQ(due, 11);
    // The device's own wait also sleeps on the clock, so rounds and steps
    // do not pair up here (the per-round count has its table case).
    EXPECT_GE(reads->load(), 1);
    // An upper bound and not an exact count: the thread may fall behind the clock, but it must not
    // read more frames than are due.
    EXPECT_LE(reads->load(), due);
    EXPECT_GE(ring.WriteCount(), 1);

    camera->Engine()->run = false;
    // The flag is looked at when the sleep ends, so the clock has to move once more before the
    // join, or the join would wait for good.
    m_clock.Advance(30);
    pacing.join();
    EXPECT_FALSE(camera->VfwDevice()->IsConnected());
    camera->Stop();
}

// A network camera's pacing thread sleeps half a second between its rounds;
// the camera's stop request wakes it, so it ends with the clock standing
// still, not at the end of its sleep.
TEST_F(CameraStart, PacingThreadOfANetworkCameraEndsAtTheStopRequest)
{
    CCameraWnd* camera = Camera(kDoor);
    // The source type and the run flag are set by hand, without a start, so no other camera thread
    // or connection takes part.
    camera->Engine()->sourceType = FGCB::kNetworkCamera;
    camera->Engine()->run = true;
    const size_t others = m_clock.Sleepers();
    auto token = std::make_shared<CameraThreadToken>();
    std::atomic<bool> ended {false};
    std::thread pacing([camera, token, &ended] {
        CapThread(*camera, token);
        ended = true;
    });
    ASSERT_TRUE(m_clock.WaitForSleepers(others + 1));
    // The thread has to be in its long sleep when the stop arrives. Otherwise it could end by
    // reaching its next check, and the test would prove nothing about being woken.
    EXPECT_GE(m_clock.EarliestDeadlineMs(), m_clock.NowMs() + CapThreadLoop::kOtherSleepMs);
    const uint64_t stoppedAt = m_clock.NowMs();
    camera->OnTimer(CCameraWnd::kStopTimerId);
    // Waits in real time and leaves the test clock alone; the unchanged time checked below shows
    // that the sleep did not simply run out.
    EXPECT_TRUE(WaitUntil([&] { return ended.load(); }, 10000));
    pacing.join();
    EXPECT_EQ(m_clock.NowMs(), stoppedAt);
    // The request woke the pacing thread. The stop itself still has to be carried out by the
    // worker and then completed.
    RunWorker(*camera);
    Complete(*camera);
    EXPECT_FALSE(camera->Engine()->run);
}

} // namespace zk::test::camera_start_cases

namespace zk::test::camera_start_cases {

// The pacing thread on a started capture-card camera: it pulls the pictures
// of its own channel from the layout window's card library, and each lands
// in the ring as ffmpeg itself converts the same planar 4:2:2 picture.
TEST_F(CameraStart, PacingThreadPullsTheCardChannelIntoTheRing)
{
    constexpr int w = 640, h = 480;
    // Smooth planes, so that where the two conversions place chroma makes
    // no difference.
    std::vector<uint8_t> picture(size_t(w) * h * 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Brightness rises from left to right within 16 to 234. The first colour plane changes
            // from top to bottom and the second from left to right, so swapped planes or wrong row
            // lengths show up as large differences.
            picture[size_t(y * w + x)] = uint8_t(16 + x * 219 / w);
            if (x % 2 == 0) {
                picture[size_t(w * h + y * w / 2 + x / 2)] = uint8_t(64 + y * 128 / h);
                picture[size_t(w * h * 3 / 2 + y * w / 2 + x / 2)] = uint8_t(192 - x * 128 / w);
            }
        }
    }
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        {"-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv422p", "-s", "640x480", "-i", "pipe:0",
            "-f", "rawvideo", "-pix_fmt", "bgra", "pipe:1"});
    ASSERT_TRUE(ffmpeg.waitForStarted(10000));
    ffmpeg.write(reinterpret_cast<const char*>(picture.data()), qint64(picture.size()));
    // Ends the input. ffmpeg reads until its input is closed and would not finish otherwise.
    ffmpeg.closeWriteChannel();
    ASSERT_TRUE(ffmpeg.waitForFinished(30000));
    const QByteArray expected = ffmpeg.readAllStandardOutput();
    // Checked before the comparison, which reads four bytes for each of the 640 * 480 pixels. On
    // failure ffmpeg's own message is shown.
    ASSERT_EQ(expected.size(), w * h * 4) << ffmpeg.readAllStandardError().toStdString();

    std::vector<int> channels;
    std::mutex asked;
    // The picture function refers to locals of this test. The guard is declared after them and so
    // runs before they are destroyed, also when an ASSERT leaves the test early.
    const auto unhook = qScopeGuard([this] { m_frame.layout.cardImage = {}; });
    // Runs on the pacing thread, hence the lock around the list of channels. The size comes in as
    // the room in the buffer and goes out as the bytes written; a buffer that is too small is
    // refused.
    m_frame.layout.cardImage = [&](int channel, uint8_t* buffer, uint32_t& size) {
        {
            std::lock_guard lock(asked);
            channels.push_back(channel);
        }
        if (size < picture.size())
            return false;
        std::memcpy(buffer, picture.data(), picture.size());
        size = uint32_t(picture.size());
        return true;
    };
    const QString name = QStringLiteral("card");
    CCameraWnd* camera = Camera(name);
    SetDword(name, QStringLiteral("type"), kCaptureCardSource);
    SetDword(name, QStringLiteral("input_port"), 2);
    SetDword(name, QStringLiteral("xres"), w);
    SetDword(name, QStringLiteral("yres"), h);
    SetDword(name, QStringLiteral("interval"), 1000000); // 100 ms
    ASSERT_EQ(camera->Start(), S_OK);
    FGCB& ring = camera->Engine()->frameRing;
    auto token = std::make_shared<CameraThreadToken>();
    std::atomic<bool> ended {false};
    std::thread pacing([camera, token, &ended] {
        CapThread(*camera, token);
        ended = true;
    });
    // The first round sets up; each later one pulls a picture. The clock
    // goes on to each next wake-up once the thread sleeps towards it.
    const auto asleep = [this] {
        const uint64_t deadline = m_clock.EarliestDeadlineMs();
        return deadline != UINT64_MAX && deadline > m_clock.NowMs();
    };
    // Jumps from one wake-up to the next, so the test does not depend on how the thread divides
    // its sleep. The limit of 100 steps ends the loop if no frames arrive.
    for (int step = 0; step < 100 && ring.WriteCount() < 2; ++step) {
        ASSERT_TRUE(WaitUntil(asleep, 10000));
        m_clock.Advance(m_clock.EarliestDeadlineMs() - m_clock.NowMs());
    }
    EXPECT_GE(ring.WriteCount(), 2);
    // A cleared run flag ends the thread within its current sleep step.
    camera->Engine()->run = false;
    // The condition also moves the clock, since the thread looks at the flag between sleep steps
    // and would not get past the current one in a standing clock.
    EXPECT_TRUE(WaitUntil(
        [&] {
            if (asleep())
                m_clock.Advance(m_clock.EarliestDeadlineMs() - m_clock.NowMs());
            return ended.load();
        },
        10000));
    pacing.join();
    {
        std::lock_guard lock(asked);
        ASSERT_FALSE(channels.empty());
        // Every request must name channel 2, the input port stored above. The list is known not to
        // be empty, as the comparison would pass without a single request.
        EXPECT_EQ(channels, std::vector<int>(channels.size(), 2));
    }

    FrameView view;
    ASSERT_TRUE(ring.ReadFrame(&view, false));
    const QImage image = view.ToImage();
    ASSERT_EQ(image.size(), QSize(w, h));
    int worst = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const QRgb seen = image.pixel(x, y);
            // The expected pixels are in the order blue, green, red, alpha, so index 0 is compared
            // with blue. Alpha is left out of the comparison.
            const auto* want
                = reinterpret_cast<const uint8_t*>(expected.constData()) + (y * w + x) * 4;
            worst = std::max({worst, std::abs(qBlue(seen) - want[0]),
                std::abs(qGreen(seen) - want[1]), std::abs(qRed(seen) - want[2])});
        }
    }
    // The two converters round differently, so a difference of up to 3 out of 255 in a channel is
    // accepted. The largest one is collected first to give one result and not a message for each
    // pixel.
    EXPECT_LE(worst, 3);
    camera->Stop();
}

} // namespace zk::test::camera_start_cases
