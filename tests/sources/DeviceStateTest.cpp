// The proc amp over a fake V4L2 device (its property table, the order and
// flags of an apply, what a save stores), the saved device state container,
// and the state files of the camera window with "persist" on and off,
// restored by a later open of the capture graph.
#include "sources/DeviceState.h"
#include "sources/VideoProcAmp.h"
#include "tests/support/FakeV4l2Kernel.h"
#include "tests/support/TempDataRoot.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "camera/CameraWnd.h"
#include "platform/media/V4l2CaptureDevice.h"
#include "sources/CaptureGraph.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <linux/videodev2.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

using namespace zk;
using zk::test::FakeV4l2Control;
using zk::test::FakeV4l2Device;
using zk::test::FakeV4l2Format;
using zk::test::FakeV4l2Kernel;

namespace {

// One control call as the driver saw it.
struct Call {
    // The ioctl code, which Calls and Restored use as their filter.
    unsigned long request;
    // The control's id, or 0 for input and standard calls, which address no control.
    uint32_t id;
    // The value written. A read is stored as 0, since it is recorded before the driver has filled
    // in an answer.
    int32_t value;
    // Lets tests compare whole vectors, so a wrong order or a surplus call fails as surely as a
    // wrong value.
    bool operator==(const Call&) const = default;
};

// The device most tests here start from. Gain starts automatic because its companion
// V4L2_CID_AUTOGAIN is 1, while brightness starts manual because V4L2_CID_AUTOBRIGHTNESS is 0.
// Saturation, sharpness, gamma, white balance and backlight have no control, which gives the tests
// their missing properties. The order counts too: the persist test reaches hue as controls[2].
FakeV4l2Device PictureDevice()
{
    FakeV4l2Device d;
    d.formats = {FakeV4l2Format {V4L2_PIX_FMT_YUYV, {{32, 24}}}};
    d.inputs = {{"Composite", 2, true}, {"SVideo", 2, true}};
    d.controls = {
        {V4L2_CID_BRIGHTNESS, 0, 255, 1, 128, 128, 1, V4L2_CID_AUTOBRIGHTNESS},
        {V4L2_CID_CONTRAST, 0, 100, 1, 50, 50},
        {V4L2_CID_HUE, -180, 180, 1, 0, 0},
        {V4L2_CID_COLOR_KILLER, 0, 1, 1, 0, 0, V4L2_CTRL_TYPE_BOOLEAN},
        {V4L2_CID_AUTOGAIN, 0, 1, 1, 1, 1, V4L2_CTRL_TYPE_BOOLEAN},
        {V4L2_CID_GAIN, 0, 63, 1, 10, 10, 1, V4L2_CID_AUTOGAIN},
        {V4L2_CID_AUTOBRIGHTNESS, 0, 1, 1, 0, 0, V4L2_CTRL_TYPE_BOOLEAN},
        {V4L2_CID_POWER_LINE_FREQUENCY, 0, 2, 1, 1, 1, V4L2_CTRL_TYPE_MENU, 0,
            {"Disabled", "50 Hz", "60 Hz"}},
    };
    return d;
}

// Puts a recording layer between the capture provider and the fake kernel. A test opens a device,
// acts on it, then checks the recorded calls for order and the kernel's own control values for the
// outcome.
class DeviceFixture : public ::testing::Test {
protected:
    // Adds the device to the fake kernel, wraps its ioctl and opens the result through a real
    // provider. It expects exactly one enumerated device, so a test that needs a second one adds
    // it to m_kernel and opens it by path through m_provider.
    std::unique_ptr<ICaptureDevice> Open(FakeV4l2Device device)
    {
        m_kernel.AddDevice(std::move(device));
        V4l2Io io = m_kernel.Io();
        // The init capture copies the old callable before the assignment replaces it. Calling
        // io.ioctl from inside the lambda instead would lead back into the hook.
        io.ioctl = [this, inner = io.ioctl](int fd, unsigned long request, void* arg) {
            if (request == VIDIOC_S_CTRL || request == VIDIOC_G_CTRL) {
                const auto* c = static_cast<v4l2_control*>(arg);
                // Recording comes before the call is passed on, so a write the driver refuses is
                // listed too. The count of hue writes in the persist test depends on that.
                Record({request, c->id, request == VIDIOC_S_CTRL ? c->value : 0});
            } else if (request == VIDIOC_S_INPUT) {
                Record({request, 0, *static_cast<int*>(arg)});
            } else if (request == VIDIOC_S_STD) {
                // The standard is a 64-bit mask cut to 32 bits here. V4L2_STD_NTSC_M fits, but two
                // standards that differ only in the upper half would look alike.
                Record({request, 0, int32_t(*static_cast<v4l2_std_id*>(arg))});
            }
            return inner(fd, request, arg);
        };
        m_provider = std::make_shared<V4l2CaptureProvider>(io);
        const auto devices = m_provider->Enumerate();
        EXPECT_EQ(devices.size(), 1u);
        return devices.empty() ? nullptr : m_provider->Open(devices[0]);
    }
    void Record(const Call& call)
    {
        // The hook runs on whichever thread issues the ioctl, so m_calls is only touched under
        // this lock.
        std::lock_guard lock(m_lock);
        m_calls.push_back(call);
    }
    // Returns a copy of the calls with this request, in the order they were made.
    std::vector<Call> Calls(unsigned long request)
    {
        std::lock_guard lock(m_lock);
        std::vector<Call> out;
        for (const Call& c : m_calls) {
            if (c.request == request)
                out.push_back(c);
        }
        return out;
    }
    void ClearCalls()
    {
        std::lock_guard lock(m_lock);
        m_calls.clear();
    }
    // Reads the value straight from the fake kernel, so the look itself adds nothing to m_calls. A
    // control the device lacks gives INT32_MIN, which lies outside the ranges used here and so
    // fails a comparison with an ordinary value.
    int32_t Control(uint32_t id)
    {
        return m_kernel.Locked([&] {
            for (const FakeV4l2Control& c : m_kernel.Device(0).controls) {
                if (c.id == id)
                    return c.value;
            }
            return INT32_MIN;
        });
    }

    FakeV4l2Kernel m_kernel;
    std::shared_ptr<V4l2CaptureProvider> m_provider;
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

// Settings in memory, with every key a read or write used.
struct MemorySettings {
    // Stored numbers by settings key and value name. A property takes two entries, its value and
    // the same name with "_Flags".
    std::map<std::pair<QString, QString>, int32_t> values;
    // Grows with each access through Settings(), repeats included. Set bypasses it, so preparing a
    // test leaves no trace here.
    std::vector<QString> keys;

    // Both callables keep a pointer to this object, so it must outlive the returned settings.
    ProcAmpSettings Settings()
    {
        ProcAmpSettings s;
        s.read = [this](const QString& key, const QString& name, int32_t fallback) {
            keys.push_back(key);
            // A find rather than operator[], so reading an absent name does not create it and the
            // entry count stays meaningful.
            const auto it = values.find({key, name});
            return it == values.end() ? fallback : it->second;
        };
        s.write = [this](const QString& key, const QString& name, int32_t value) {
            keys.push_back(key);
            values[{key, name}] = value;
        };
        return s;
    }
    // Stores a pair as an earlier save would have left it. Flags of -1 mark a pair that an apply
    // has to skip.
    void Set(const QString& key, const char* name, int32_t value, int32_t flags)
    {
        values[{key, QString::fromLatin1(name)}] = value;
        values[{key, QString::fromLatin1(name) + QStringLiteral("_Flags")}] = flags;
    }
};

// ---------------------------------------------------------------------------
// Proc amp

TEST(VideoProcAmpTable, NamesKeysAndOrder)
{
    const char* names[] = {"VPA_Bright", "VPA_Cont", "VPA_Hue", "VPA_Sat", "VPA_Sharp", "VPA_Gamma",
        "VPA_Color", "VPA_White", "VPA_Back", "VPA_Gain"};
    for (int i = 0; i < kProcAmpProperties; ++i) {
        // The table is indexed by property number, so an entry moved out of place would address
        // another property.
        EXPECT_EQ(ProcAmpProperties()[size_t(i)].property, i);
        EXPECT_STREQ(ProcAmpProperties()[size_t(i)].valueName, names[i]);
    }
    EXPECT_EQ(ProcAmpFlagsName(ProcAmpProperties()[0]), QStringLiteral("VPA_Bright_Flags"));
    // Property 6, colour enable, is moved to the front; the others keep ascending order.
    const std::array<long, 10> order {6, 0, 1, 2, 3, 4, 5, 7, 8, 9};
    EXPECT_EQ(ProcAmpApplyOrder(), order);
    // Numbers count from 1 and the first has no suffix: 2 gives "Motion\\1" and 3 gives
    // "Motion\\2". Zero shares the key of 1.
    EXPECT_EQ(ProcAmpKey(1), QStringLiteral("Motion"));
    EXPECT_EQ(ProcAmpKey(0), QStringLiteral("Motion"));
    EXPECT_EQ(ProcAmpKey(2), QStringLiteral("Motion\\1"));
    EXPECT_EQ(ProcAmpKey(3), QStringLiteral("Motion\\2"));
}

TEST_F(DeviceFixture, ProcAmpAppliesColourFirstAndSkipsUnappliedPairs)
{
    auto device = Open(PictureDevice());
    ASSERT_TRUE(device);
    MemorySettings m;
    const QString key = QStringLiteral("Motion\\2");
    // The pairs are stored in a different order than they are applied, so the order checked below
    // must come from the apply.
    m.Set(key, "VPA_Gain", 40, kProcAmpFlagsManual);
    m.Set(key, "VPA_Bright", 90, kProcAmpFlagsManual);
    // The flags of -1 make the apply pass over this pair: hue must still be 0 at the end although
    // 30 is stored.
    m.Set(key, "VPA_Hue", 30, -1);
    m.Set(key, "VPA_Color", 0, kProcAmpFlagsManual);
    // Flags of 0 ask for neither manual nor automatic, so just the value is written and no
    // companion is touched.
    m.Set(key, "VPA_Cont", 70, 0);
    // Another profile's pairs are not read.
    m.Set(QStringLiteral("Motion"), "VPA_Sat", 5, kProcAmpFlagsManual);

    // Number 3 reads from "Motion\\2"; the check of the keys proves that no other key was read.
    EXPECT_TRUE(ApplyVideoProcAmp(3, device.get(), m.Settings()));
    for (const QString& k : m.keys)
        EXPECT_EQ(k, key);
    const std::vector<Call> sets = Calls(VIDIOC_S_CTRL);
    // A manual property with a companion takes two writes, the companion off first and then the
    // value, because the driver refuses a value while its companion is on. Contrast has no
    // companion and takes one.
    const std::vector<Call> expected {
        {VIDIOC_S_CTRL, V4L2_CID_COLOR_KILLER, 1}, // colour off: the killer on
        {VIDIOC_S_CTRL, V4L2_CID_AUTOBRIGHTNESS, 0},
        {VIDIOC_S_CTRL, V4L2_CID_BRIGHTNESS, 90},
        {VIDIOC_S_CTRL, V4L2_CID_CONTRAST, 70},
        {VIDIOC_S_CTRL, V4L2_CID_AUTOGAIN, 0},
        {VIDIOC_S_CTRL, V4L2_CID_GAIN, 40},
    };
    EXPECT_EQ(sets, expected);
    EXPECT_EQ(Control(V4L2_CID_HUE), 0);
    EXPECT_EQ(Control(V4L2_CID_GAIN), 40);
    EXPECT_EQ(Control(V4L2_CID_AUTOGAIN), 0);
}

TEST_F(DeviceFixture, ProcAmpFlagsMapToTheAutomaticCompanion)
{
    auto device = Open(PictureDevice());
    ASSERT_TRUE(device);
    auto amp = MakeV4l2VideoProcAmp(*device);
    ASSERT_TRUE(amp);
    // The rows run in order on one device and build on each other. Gain is refused in the second
    // row because the first left it automatic, and contrast is still 60 after the refused 500
    // because an earlier row set it.
    const struct {
        long property;
        long value;
        long flags;
        bool ok;
        // Control values expected after the call, whether it succeeded or not; a refused call must
        // leave the old value in place.
        std::vector<std::pair<uint32_t, int32_t>> after;
    } cases[] = {
        {kProcAmpGain, 0, kProcAmpFlagsAuto, true, {{V4L2_CID_AUTOGAIN, 1}}},
        // While automatic the value itself is refused.
        {kProcAmpGain, 20, 0, false, {{V4L2_CID_GAIN, 10}}},
        {kProcAmpGain, 20, kProcAmpFlagsManual, true,
            {{V4L2_CID_AUTOGAIN, 0}, {V4L2_CID_GAIN, 20}}},
        {kProcAmpBrightness, 0, kProcAmpFlagsAuto, true, {{V4L2_CID_AUTOBRIGHTNESS, 1}}},
        {kProcAmpBrightness, 200, kProcAmpFlagsManual, true,
            {{V4L2_CID_AUTOBRIGHTNESS, 0}, {V4L2_CID_BRIGHTNESS, 200}}},
        // Auto without a companion fails that property only.
        {kProcAmpContrast, 0, kProcAmpFlagsAuto, false, {{V4L2_CID_CONTRAST, 50}}},
        {kProcAmpContrast, 60, kProcAmpFlagsManual, true, {{V4L2_CID_CONTRAST, 60}}},
        // The fake's hue has no companion listed: HUE_AUTO is missing.
        {kProcAmpHue, 0, kProcAmpFlagsAuto, false, {{V4L2_CID_HUE, 0}}},
        {kProcAmpColorEnable, 1, kProcAmpFlagsManual, true, {{V4L2_CID_COLOR_KILLER, 0}}},
        // Missing controls and values out of range.
        {kProcAmpSharpness, 3, kProcAmpFlagsManual, false, {}},
        {kProcAmpContrast, 500, kProcAmpFlagsManual, false, {{V4L2_CID_CONTRAST, 60}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.property << " flags " << c.flags);
        EXPECT_EQ(amp->Set(c.property, c.value, c.flags) == S_OK, c.ok);
        for (const auto& [id, value] : c.after)
            EXPECT_EQ(Control(id), value);
    }
    long value = 0, flags = 0;
    // The third row left gain at 20 with its companion off, and no later row touches it.
    ASSERT_EQ(amp->Get(kProcAmpGain, &value, &flags), S_OK);
    EXPECT_EQ(value, 20);
    EXPECT_EQ(flags, kProcAmpFlagsManual);
    ASSERT_EQ(amp->Set(kProcAmpGain, 0, kProcAmpFlagsAuto), S_OK);
    ASSERT_EQ(amp->Get(kProcAmpGain, &value, &flags), S_OK);
    EXPECT_EQ(flags, kProcAmpFlagsAuto);
}

TEST_F(DeviceFixture, ProcAmpWithoutDeviceOrControlsAppliesNothing)
{
    MemorySettings m;
    m.Set(QStringLiteral("Motion"), "VPA_Bright", 90, kProcAmpFlagsManual);
    // A null device is tolerated: apply reports false and save E_FAIL. A device that exists but
    // has no controls gives E_NOINTERFACE from save instead.
    EXPECT_FALSE(ApplyVideoProcAmp(1, static_cast<ICaptureDevice*>(nullptr), m.Settings()));
    EXPECT_EQ(SaveVideoProcAmp(1, static_cast<ICaptureDevice*>(nullptr), m.Settings()), E_FAIL);

    FakeV4l2Device bare = PictureDevice();
    bare.controls.clear();
    auto device = Open(std::move(bare));
    ASSERT_TRUE(device);
    EXPECT_FALSE(MakeV4l2VideoProcAmp(*device));
    EXPECT_FALSE(ApplyVideoProcAmp(1, device.get(), m.Settings()));
    EXPECT_EQ(SaveVideoProcAmp(1, device.get(), m.Settings()), E_NOINTERFACE);
    EXPECT_TRUE(Calls(VIDIOC_S_CTRL).empty());
    // Only brightness was asked for and the device has none: false.
    FakeV4l2Device other = PictureDevice();
    // A second node next to the first, reachable as /dev/video1. It is opened directly because
    // Open expects a single device.
    other.node = 1;
    other.controls = {{V4L2_CID_CONTRAST, 0, 100, 1, 50, 50}};
    m_kernel.AddDevice(std::move(other));
    auto contrastOnly
        = m_provider->Open({QStringLiteral("Fake Camera"), QStringLiteral("/dev/video1")});
    ASSERT_TRUE(contrastOnly);
    EXPECT_FALSE(ApplyVideoProcAmp(1, contrastOnly.get(), m.Settings()));
}

TEST_F(DeviceFixture, ProcAmpSaveWritesEveryPropertyAndMarksFailedReads)
{
    auto device = Open(PictureDevice());
    ASSERT_TRUE(device);
    MemorySettings m;
    // A value left from an earlier save must not survive a failed read.
    m.Set(QStringLiteral("Motion\\1"), "VPA_Sharp", 7, kProcAmpFlagsManual);
    // Number 2 saves under "Motion\\1", the key that holds the stale sharpness.
    ASSERT_EQ(SaveVideoProcAmp(2, device.get(), m.Settings()), S_OK);
    const QString key = QStringLiteral("Motion\\1");
    // Properties the device lacks get -1 for both value and flags. Colour is the inverse of the
    // killer, so a killer of 0 is saved as 1. Gain is saved as automatic because V4L2_CID_AUTOGAIN
    // starts at 1.
    const struct {
        const char* name;
        int32_t value;
        int32_t flags;
    } rows[] = {
        {"VPA_Bright", 128, kProcAmpFlagsManual},
        {"VPA_Cont", 50, kProcAmpFlagsManual},
        {"VPA_Hue", 0, kProcAmpFlagsManual},
        {"VPA_Sat", -1, -1},
        {"VPA_Sharp", -1, -1},
        {"VPA_Gamma", -1, -1},
        {"VPA_Color", 1, kProcAmpFlagsManual},
        {"VPA_White", -1, -1},
        {"VPA_Back", -1, -1},
        {"VPA_Gain", 10, kProcAmpFlagsAuto},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // operator[] creates a missing entry as 0, so hue's expected 0 alone would not notice an
        // unwritten value. The flags check and the entry count below complete it.
        EXPECT_EQ((m.values[{key, QString::fromLatin1(r.name)}]), r.value);
        EXPECT_EQ(
            (m.values[{key, QString::fromLatin1(r.name) + QStringLiteral("_Flags")}]), r.flags);
    }
    // Ten properties with two entries each; the stale sharpness pair was overwritten, not added
    // to.
    EXPECT_EQ(m.values.size(), 20u);
    // Applied back, the failed reads are skipped and the rest go through.
    ClearCalls();
    EXPECT_TRUE(ApplyVideoProcAmp(2, device.get(), m.Settings()));
    const std::vector<Call> sets = Calls(VIDIOC_S_CTRL);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front().id, uint32_t(V4L2_CID_COLOR_KILLER));
    // Gain is last in the apply order and was saved as automatic, so the final write switches the
    // companion on and no gain value follows.
    EXPECT_EQ(sets.back(), (Call {VIDIOC_S_CTRL, V4L2_CID_AUTOGAIN, 1}));
}

// ---------------------------------------------------------------------------
// State container

TEST(DeviceStateContainer, RoundTripAndDamagedFiles)
{
    DeviceState state;
    state.controls = {{V4L2_CID_BRIGHTNESS, 200}, {V4L2_CID_HUE, -90}};
    state.input = 1;
    state.standard = V4L2_STD_NTSC_M;
    const QByteArray file = EncodeDeviceState(state);
    ASSERT_TRUE(file.startsWith("ZKDS"));
    EXPECT_EQ(DecodeDeviceState(file), state);
    // A state with no controls, input or standard is still a valid file, distinct from one that
    // fails to decode.
    EXPECT_EQ(DecodeDeviceState(EncodeDeviceState(DeviceState {})), DeviceState {});

    // Magic 0..3, version 4..7, name length 8..11, name 12..19, stream
    // length 20..23, stream from 24 (its pair count first, the standard's
    // presence byte 9 from the end).
    QByteArray foreign = file;
    // Each copy below changes one thing in a valid file, so a refusal points to the check for that
    // thing.
    foreign[0] = 'X';
    QByteArray version = file;
    version[4] = 2;
    QByteArray name = file;
    name[12] = 'V';
    QByteArray longer = file;
    longer[20] = char(0x7F); // the stream length
    QByteArray count = file;
    // The state holds two pairs, while a first count byte of 0x30 claims at least 48. The decoder
    // has to compare the count with the bytes left before it reads pairs.
    count[24] = char(0x30); // more pairs than the stream holds
    QByteArray flag = file;
    // Only 0 and 1 make sense for a presence byte. It sits 9 from the end because the 8 bytes of
    // the standard follow it.
    flag[flag.size() - 9] = 2; // the standard's presence byte
    QByteArray oversized = file;
    // Appending the full limit puts the file above it whatever the length of the valid part.
    oversized.append(QByteArray(kDeviceStateMaxBytes, '\0'));
    const struct {
        const char* what;
        QByteArray bytes;
    } damaged[] = {
        {"empty", {}},
        {"truncated", file.left(file.size() - 1)},
        {"header only", file.left(12)},
        {"trailing byte", file + 'x'},
        {"foreign magic", foreign},
        {"other version", version},
        {"other stream name", name},
        {"stream length", longer},
        {"pair count", count},
        {"presence byte", flag},
        {"oversized", oversized},
    };
    for (const auto& d : damaged)
        EXPECT_FALSE(DecodeDeviceState(d.bytes)) << d.what;
}

TEST(DeviceStateContainer, PathsStayInTheCamerasFolder)
{
    test::TempDataRoot root;
    const QString cameras = root.file(QStringLiteral("Cameras"));
    ASSERT_TRUE(QDir().mkpath(cameras + QStringLiteral("/front")));
    // The expected path is built from the canonical folder, since the temporary root may itself be
    // reached through a symbolic link. An empty suffix stands for "filters".
    EXPECT_EQ(DeviceStatePath(cameras, QStringLiteral("front"), {}),
        QFileInfo(cameras).canonicalFilePath() + QStringLiteral("/front/filters.dat"));
    EXPECT_EQ(DeviceStatePath(cameras, QStringLiteral("front"), QStringLiteral("crossbar2")),
        QFileInfo(cameras).canonicalFilePath() + QStringLiteral("/front/crossbar2.dat"));
    // Names that are empty, climb out, are absolute or hold a separator give an empty path instead
    // of a corrected one.
    for (const char* bad : {"", ".", "..", "../front", "front/..", "/etc", "a\\b"})
        EXPECT_TRUE(DeviceStatePath(cameras, QString::fromLatin1(bad), {}).isEmpty()) << bad;
}

// ---------------------------------------------------------------------------
// State files of the camera window

class StateFiles : public DeviceFixture {
protected:
    // The camera's folder has to exist first, because Write creates files but no folders.
    void SetUp() override
    {
        m_folder = m_root.file(QStringLiteral("Cameras/front"));
        ASSERT_TRUE(QDir().mkpath(m_folder));
    }
    void Persist(uint32_t on)
    {
        ASSERT_TRUE(
            SetRegDword(CameraAppRoot(), QStringLiteral("Options"), QStringLiteral("persist"), on));
    }
    QString File(const char* suffix) const
    {
        return m_folder + QLatin1Char('/') + QLatin1String(suffix) + QStringLiteral(".dat");
    }
    // A file that cannot be opened reads as empty, so this cannot tell a missing file from an
    // empty one; tests use QFile::exists for that.
    static QByteArray Bytes(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Returns void because gtest's ASSERT macros return from the function they stand in.
    static void Write(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // Opens the device through a capture graph that restores the saved
    // states as the camera start does.
    void OpenThroughGraph()
    {
        CaptureGraphServices s;
        s.restoreSavedStates = [this](ICaptureDevice& device) {
            CCameraWnd::RestoreFilterStates(QStringLiteral("front"), device);
            // The input routing that follows the restore is not looked at.
            std::lock_guard lock(m_lock);
            // Copied as soon as the restore returns, so calls the graph makes afterwards stay out.
            // Calls made since the last ClearCalls but before the restore are included, which is
            // why tests clear first.
            m_restored = m_calls;
        };
        // Set by Open, so a test must have opened the device once before it goes through the
        // graph.
        s.providers = {m_provider};
        CCaptureGraph graph(std::move(s));
        CCaptureGraph::Camera c;
        c.deviceName = QStringLiteral("Fake Camera");
        ASSERT_EQ(graph.OpenCaptureFilter(c), S_OK);
    }

    // The calls the restore made.
    std::vector<Call> Restored(unsigned long request)
    {
        std::lock_guard lock(m_lock);
        std::vector<Call> out;
        for (const Call& c : m_restored) {
            if (c.request == request)
                out.push_back(c);
        }
        return out;
    }

    test::TempDataRoot m_root;
    QString m_folder;
    std::vector<Call> m_restored;
};

TEST_F(StateFiles, PersistOffTouchesNothing)
{
    auto device = Open(PictureDevice());
    ASSERT_TRUE(device);
    const QString path = File("filters");
    Write(path, "old state");
    // Times are compared as well as bytes, because rewriting the same contents would leave the
    // bytes equal.
    struct stat before { };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    Persist(0);
    CCameraWnd::SaveFilterState(QStringLiteral("front"), {}, device.get());
    CCameraWnd::SaveFilterState(QStringLiteral("front"), QStringLiteral("crossbar"), device.get());
    EXPECT_EQ(Bytes(path), QByteArray("old state"));
    struct stat after { };
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_FALSE(QFile::exists(File("crossbar")));

    // A valid file is not read either.
    Write(path, EncodeDeviceState(DeviceState {{{V4L2_CID_CONTRAST, 99}}, 1, {}}));
    ClearCalls();
    OpenThroughGraph();
    EXPECT_TRUE(Restored(VIDIOC_S_CTRL).empty());
    EXPECT_TRUE(Restored(VIDIOC_S_INPUT).empty());
}

TEST_F(StateFiles, PersistOnSavesAndTheNextOpenRestores)
{
    // Hue's automatic companion comes after it: the restore meets hue
    // refused once.
    FakeV4l2Device withHueAuto = PictureDevice();
    withHueAuto.controls[2].autoCompanion = V4L2_CID_HUE_AUTO;
    withHueAuto.controls.push_back({V4L2_CID_HUE_AUTO, 0, 1, 1, 1, 1, V4L2_CTRL_TYPE_BOOLEAN});
    // Copied before the move below empties the device; it later puts the factory values back.
    const std::vector<FakeV4l2Control> fresh = withHueAuto.controls;
    auto device = Open(std::move(withHueAuto));
    ASSERT_TRUE(device);
    Persist(1);
    Write(File("filters"), "old state");
    // The companion goes off before its value is set, as the driver would refuse hue otherwise.
    // Gain below follows the same order.
    ASSERT_TRUE(device->SetControl(V4L2_CID_HUE_AUTO, 0));
    ASSERT_TRUE(device->SetControl(V4L2_CID_HUE, -40));
    ASSERT_TRUE(device->SetControl(V4L2_CID_CONTRAST, 77));
    ASSERT_TRUE(device->SetControl(V4L2_CID_AUTOGAIN, 0));
    ASSERT_TRUE(device->SetControl(V4L2_CID_GAIN, 33));
    ASSERT_TRUE(device->SelectInput(1));
    ASSERT_TRUE(device->SetStandard(V4L2_STD_NTSC_M));
    CCameraWnd::SaveFilterState(QStringLiteral("front"), {}, device.get());
    CCameraWnd::SaveFilterState(QStringLiteral("front"), QStringLiteral("crossbar"), device.get());
    const std::optional<DeviceState> saved = DecodeDeviceState(Bytes(File("filters")));
    ASSERT_TRUE(saved);
    // The state is split over two files: controls and standard go to "filters", the input alone to
    // "crossbar".
    EXPECT_FALSE(saved->input);
    EXPECT_EQ(saved->standard, uint64_t(V4L2_STD_NTSC_M));
    // The eight controls of PictureDevice and the added V4L2_CID_HUE_AUTO.
    EXPECT_EQ(saved->controls.size(), 9u);
    EXPECT_EQ(DecodeDeviceState(Bytes(File("crossbar"))), (DeviceState {{}, 1, {}}));
    EXPECT_TRUE(QDir(m_folder).entryList({QStringLiteral("*.tmp")}, QDir::Files).isEmpty());

    // The device forgets (a replug); the camera restarts and opens it again.
    device.reset();
    m_kernel.Locked([&] {
        FakeV4l2Device& d = m_kernel.Device(0);
        // With every value back at its start, whatever matches the saved state below can only come
        // from the restore.
        d.controls = fresh;
        d.curInput = 0;
        d.curStandard = V4L2_STD_PAL;
        return 0;
    });
    ClearCalls();
    OpenThroughGraph();
    EXPECT_EQ(Restored(VIDIOC_S_INPUT), (std::vector<Call> {{VIDIOC_S_INPUT, 0, 1}}));
    EXPECT_EQ(Restored(VIDIOC_S_STD), (std::vector<Call> {{VIDIOC_S_STD, 0, V4L2_STD_NTSC_M}}));
    EXPECT_EQ(Control(V4L2_CID_CONTRAST), 77);
    EXPECT_EQ(Control(V4L2_CID_AUTOGAIN), 0);
    EXPECT_EQ(Control(V4L2_CID_GAIN), 33);
    EXPECT_EQ(Control(V4L2_CID_HUE_AUTO), 0);
    EXPECT_EQ(Control(V4L2_CID_HUE), -40);
    int hueSets = 0;
    for (const Call& c : Restored(VIDIOC_S_CTRL))
        hueSets += c.id == V4L2_CID_HUE;
    // The first write is refused while V4L2_CID_HUE_AUTO is still 1. Once the restore has set that
    // to 0, a second attempt gets -40 through.
    EXPECT_EQ(hueSets, 2);
}

TEST_F(StateFiles, ObjectWithoutStateLeavesNoFile)
{
    FakeV4l2Device bare = PictureDevice();
    // Without controls and inputs neither file has anything to hold. The save must then delete the
    // old file, or the next open would restore a state that no longer applies.
    bare.controls.clear();
    bare.inputs.clear();
    auto device = Open(std::move(bare));
    ASSERT_TRUE(device);
    Persist(1);
    for (const char* suffix : {"filters", "crossbar"}) {
        SCOPED_TRACE(suffix);
        Write(File(suffix), "old state");
        CCameraWnd::SaveFilterState(
            QStringLiteral("front"), QString::fromLatin1(suffix), device.get());
        EXPECT_FALSE(QFile::exists(File(suffix)));
    }
    Write(File("filters"), "old state");
    // A null device counts as an object without state and also removes the file.
    CCameraWnd::SaveFilterState(QStringLiteral("front"), {}, nullptr);
    EXPECT_FALSE(QFile::exists(File("filters")));
    // An empty short name names no file.
    Write(File("filters"), "old state");
    CCameraWnd::SaveFilterState(QString(), {}, nullptr);
    EXPECT_TRUE(QFile::exists(File("filters")));
}

TEST_F(StateFiles, DamagedFilesChangeNothing)
{
    auto device = Open(PictureDevice());
    ASSERT_TRUE(device);
    // The device was opened only to set up m_provider; the graph opens its own below.
    device.reset();
    Persist(1);
    const QByteArray good
        = EncodeDeviceState(DeviceState {{{V4L2_CID_CONTRAST, 99}}, 1, V4L2_STD_NTSC_M});
    QByteArray foreign = good;
    foreign[1] = 'Q';
    const struct {
        const char* what;
        QByteArray bytes;
    } files[] = {
        {"truncated", good.left(good.size() - 3)},
        {"foreign magic", foreign},
        {"oversized", good + QByteArray(kDeviceStateMaxBytes, 'x')},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.what);
        Write(File("filters"), f.bytes);
        Write(File("crossbar"), f.bytes);
        ClearCalls();
        OpenThroughGraph();
        EXPECT_TRUE(Restored(VIDIOC_S_CTRL).empty());
        EXPECT_TRUE(Restored(VIDIOC_S_INPUT).empty());
        EXPECT_TRUE(Restored(VIDIOC_S_STD).empty());
    }
}

TEST_F(StateFiles, FailureBeforeTheRenameLeavesNoHalfFile)
{
    const QString path = File("filters");
    Write(path, "old state");
    const DeviceState state {{{V4L2_CID_CONTRAST, 99}}, {}, {}};
    bool asked = false;
    // The callable runs once the temporary is written and before it is renamed; returning false
    // stops the write there.
    EXPECT_FALSE(WriteDeviceStateFile(path, state, [&] {
        asked = true;
        // The temporary is complete at this point.
        const QStringList temps = QDir(m_folder).entryList({QStringLiteral("*.tmp")}, QDir::Files);
        EXPECT_EQ(temps.size(), 1);
        return false;
    }));
    EXPECT_TRUE(asked);
    // The old file is gone as well as the temporary, so a later open finds no state rather than an
    // outdated one.
    EXPECT_TRUE(QDir(m_folder).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(WriteDeviceStateFile(path, state));
    EXPECT_EQ(ReadDeviceStateFile(path), state);
    EXPECT_EQ(QDir(m_folder).entryList(QDir::Files), QStringList {QStringLiteral("filters.dat")});
}

} // namespace
