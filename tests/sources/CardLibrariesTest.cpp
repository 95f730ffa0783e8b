// The capture-card bindings against stand-in libraries found through the
// name map. The test program's folder holds no card library, so the parent
// process sees the library absent; each other case runs in a child whose
// LD_LIBRARY_PATH names one folder of stand-ins.
#include "app/MessageLog.h"
#include "app/SharedStatusBlock.h"
#include "sources/Ds40xxSdk.h"
#include "sources/PvPropertyDll.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>

#include <dlfcn.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace {

using zk::test::IsChildRun;
using zk::test::RunAs;
using zk::test::RunSelfAsChild;

bool Mapped(const char* fileName)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(fileName);
}

// The stand-in's call log, read without loading it.
QByteArray CallLog(const char* fileName)
{
    // RTLD_NOLOAD finds the library only if it is already loaded, but still adds a reference;
    // without the dlclose below, the checks that it gets unmapped would fail.
    void* handle = ::dlopen(fileName, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return "<not loaded>";
    auto log = reinterpret_cast<const char* (*)()>(::dlsym(handle, "ZkFakeCallLog"));
    // Copied before the dlclose, as the text belongs to the library.
    QByteArray text = log ? QByteArray(log()) : QByteArray("<no log>");
    ::dlclose(handle);
    return text;
}

QByteArray Ds40xxLog()
{
    return CallLog("libDS40xxSDK.so");
}

// `to` is excluded: from 0 to 4 gives the calls for channels 0 to 3.
QByteArray Calls(const char* name, int from, int to)
{
    QByteArray text;
    for (int i = from; i < to; ++i)
        text += QByteArray(name) + '(' + QByteArray::number(i) + ");";
    return text;
}

// One pull into a buffer of the pacing thread's size: the picture's first
// byte and size, or none.
std::optional<std::pair<uint8_t, uint32_t>> Pull(CDs40xxSdk& sdk, int channel)
{
    std::vector<uint8_t> buffer(CDs40xxSdk::kPictureBufferBytes, 0xEE);
    // Goes in as the buffer's capacity and comes back as the picture's length.
    uint32_t size = uint32_t(buffer.size());
    if (!sdk.GetImage(channel, buffer.data(), &size))
        return std::nullopt;
    // Takes the picture's last byte: with a size of 16 that is index 15, still 0xEE if the data
    // did not reach that far.
    return std::make_pair(buffer[size - 1], size);
}

void RunChild(const char* test, const char* folder, QStringList env = {})
{
    // The dynamic loader reads LD_LIBRARY_PATH when a process starts, so a running test cannot
    // switch folders and needs a child for it.
    env << QStringLiteral("LD_LIBRARY_PATH=%1/%2").arg(zk::test::BuildPath(QStringLiteral(ZK_FAKE_CARDS)), folder);
    QString output;
    EXPECT_EQ(
        RunSelfAsChild(QStringLiteral("CardLibraryChild.") + test, env, RunAs::Self, &output), 0)
        << output.toStdString();
}

#define CHILD_ONLY()                                                                               \
    if (!IsChildRun())                                                                             \
    GTEST_SKIP() << "runs as a child of CardLibraries"

TEST(CardLibraries, AbsentLibrariesLeaveEveryCallEmptyAndLogNothing)
{
    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    AttachMessageLog(block.get(), false, [] {});
    // Records left by earlier tests would fail the emptiness check at the end.
    ClearLog();
    {
        CDs40xxSdk sdk;
        EXPECT_FALSE(sdk.Init());
        EXPECT_FALSE(sdk.IsOpen());
        EXPECT_FALSE(Pull(sdk, 0));
        uint8_t buffer[16];
        uint32_t size = sizeof buffer;
        EXPECT_EQ(sdk.GetOriginalImage(nullptr, buffer, &size), 0);
        EXPECT_FALSE(Mapped("libDS40xxSDK.so"));
        sdk.Close();

        CPvPropertyDll pv;
        EXPECT_FALSE(pv.Load());
        EXPECT_EQ(pv.InitProperty(), 0);
        EXPECT_EQ(pv.SetWDT(1, 0), 0);
        pv.Release();
    }
    // Checked after the inner block, so the two destructors are covered too; the log is detached
    // before `block` is freed.
    EXPECT_TRUE(CopyLogRecords().empty());
    DetachMessageLog();
}

TEST(CardLibraries, InitDspsZeroOpensNoChannel)
{
    RunChild("InitDspsZero", "whole", {"ZK_FAKE_INIT_DSPS=0", "ZK_FAKE_TOTAL_DSPS=4"});
}
TEST(CardLibraryChild, InitDspsZero)
{
    CHILD_ONLY();
    {
        CDs40xxSdk sdk;
        EXPECT_FALSE(sdk.Init());
        EXPECT_TRUE(Mapped("fakecards/whole/libDS40xxSDK.so"));
        // InitDSPs returned 0, so none of the four DSPs is opened, and the Close further down does
        // not even call DeInitDSPs.
        EXPECT_EQ(Ds40xxLog(), "InitDSPs;");
        EXPECT_FALSE(Pull(sdk, 0));
        sdk.Close();
        EXPECT_EQ(Ds40xxLog(), "InitDSPs;");
    }
    EXPECT_FALSE(Mapped("libDS40xxSDK.so"));
}

TEST(CardLibraries, FourDspsOpenFourChannelsOnceAndCloseThemOnce)
{
    RunChild("FourDsps", "whole", {"ZK_FAKE_INIT_DSPS=4", "ZK_FAKE_TOTAL_DSPS=4"});
}
TEST(CardLibraryChild, FourDsps)
{
    CHILD_ONLY();
    {
        CDs40xxSdk sdk;
        ASSERT_TRUE(sdk.Init());
        EXPECT_TRUE(Mapped("fakecards/whole/libDS40xxSDK.so"));
        const QByteArray opened
            = "InitDSPs;" + Calls("ChannelOpen", 0, 4) + Calls("GetVideoPara", 0, 4);
        EXPECT_EQ(Ds40xxLog(), opened);
        EXPECT_EQ(sdk.ChannelCount(), 4);
        EXPECT_EQ(sdk.VideoStandard(2), 12);

        // A second Init calls nothing and leaves the cards working.
        EXPECT_FALSE(sdk.Init());
        EXPECT_EQ(Ds40xxLog(), opened);

        // With four channels, 3 is the last valid one; 4, 64 and -1 are turned away before the
        // library is called, so the expected log grows only for rows with a picture.
        struct {
            int channel;
            bool picture;
        } cases[] = {{0, true}, {3, true}, {4, false}, {64, false}, {-1, false}};
        QByteArray expected = opened;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.channel);
            const auto picture = Pull(sdk, c.channel);
            EXPECT_EQ(picture.has_value(), c.picture);
            if (c.picture) {
                expected += "GetOriginalImage(" + QByteArray::number(c.channel) + ",811008);";
                EXPECT_EQ(picture, std::make_pair(uint8_t(c.channel), 16u));
            }
            EXPECT_EQ(Ds40xxLog(), expected);
        }

        sdk.Close();
        expected += Calls("ChannelClose", 0, 4) + "DeInitDSPs;";
        EXPECT_EQ(Ds40xxLog(), expected);
        EXPECT_FALSE(Pull(sdk, 0));
        // The layout closes the binding and then destroys it: nothing is
        // closed twice.
        sdk.Close();
        EXPECT_EQ(Ds40xxLog(), expected);
        EXPECT_TRUE(Mapped("libDS40xxSDK.so"));
    }
    EXPECT_FALSE(Mapped("libDS40xxSDK.so"));
}

TEST(CardLibraries, SeventyDspsHandleSixtyFour)
{
    RunChild("SeventyDsps", "whole", {"ZK_FAKE_INIT_DSPS=70", "ZK_FAKE_TOTAL_DSPS=70"});
}
TEST(CardLibraryChild, SeventyDsps)
{
    CHILD_ONLY();
    CDs40xxSdk sdk;
    ASSERT_TRUE(sdk.Init());
    // The binding handles at most 64 channels: of 70 DSPs, 64 to 69 are not opened, so 63 is the
    // last that yields a picture.
    EXPECT_EQ(
        Ds40xxLog(), "InitDSPs;" + Calls("ChannelOpen", 0, 64) + Calls("GetVideoPara", 0, 64));
    EXPECT_EQ(sdk.ChannelCount(), 64);
    EXPECT_TRUE(Pull(sdk, 63));
    EXPECT_FALSE(Pull(sdk, 64));
    sdk.Close();
    EXPECT_TRUE(Ds40xxLog().endsWith(Calls("ChannelClose", 0, 64) + "DeInitDSPs;"));
}

TEST(CardLibraries, AMissingExportReturnsZeroWhileTheRestWork)
{
    RunChild("MissingExport", "partial", {"ZK_FAKE_INIT_DSPS=1", "ZK_FAKE_TOTAL_DSPS=2"});
}
TEST(CardLibraryChild, MissingExport)
{
    CHILD_ONLY();
    CDs40xxSdk sdk;
    ASSERT_TRUE(sdk.Init());
    EXPECT_TRUE(Mapped("fakecards/partial/libDS40xxSDK.so"));
    // The channel count follows the total of 2 and not the 1 returned by InitDSPs. No GetVideoPara
    // call reaches this library's log, and VideoStandard gives 0.
    EXPECT_EQ(Ds40xxLog(), "InitDSPs;" + Calls("ChannelOpen", 0, 2));
    EXPECT_EQ(sdk.VideoStandard(1), 0);
    EXPECT_EQ(Pull(sdk, 1), std::make_pair(uint8_t(1), 16u));
}

TEST(CardLibraries, PropertyLibraryCallsInOrderWithTheirArguments)
{
    RunChild("PvOrder", "whole");
}
TEST(CardLibraryChild, PvOrder)
{
    CHILD_ONLY();
    const char* const kFile = "libPVPROP143N.so";
    CPvPropertyDll pv;
    ASSERT_TRUE(pv.Load());
    EXPECT_TRUE(Mapped("fakecards/whole/libPVPROP143N.so"));
    EXPECT_FALSE(pv.Load()); // a second reference loads nothing
    const int channel = 3;
    EXPECT_EQ(pv.InitProperty(), 1);
    EXPECT_EQ(pv.SetVideoSource(channel, CPvPropertyDll::kVideoSource), 1);
    EXPECT_EQ(pv.SelectVideoSwitch(channel, CPvPropertyDll::kVideoSwitch), 1);
    EXPECT_EQ(pv.SetWDT(channel, CPvPropertyDll::kWatchdogRunning), 1);
    EXPECT_EQ(pv.SetWDT(channel, CPvPropertyDll::kWatchdogStopped), 1);
    EXPECT_EQ(pv.UnInitProperty(), 1);
    EXPECT_EQ(CallLog(kFile),
        "PV_InitProperty;PV_SetVideoSource(3,8);PV_SelectVideoSwitch(3,0);PV_SetWDT(3,0);"
        "PV_SetWDT(3,2);PV_UnInitProperty;");
    // Two Loads need two Releases, although the second Load returned false: the first Release
    // leaves the library mapped, the second unmaps it, and calls then return 0 as if it were
    // absent.
    pv.Release();
    EXPECT_TRUE(Mapped(kFile));
    pv.Release();
    EXPECT_FALSE(Mapped(kFile));
    EXPECT_EQ(pv.InitProperty(), 0);

    // The next graph open loads the library afresh; its entry points are
    // looked up again rather than reused from the unmapped copy.
    ASSERT_TRUE(pv.Load());
    EXPECT_EQ(pv.SetWDT(5, 2), 1);
    // The earlier calls are gone from the log because the library was mapped anew.
    EXPECT_EQ(CallLog(kFile), "PV_SetWDT(5,2);");
    pv.Release();
}

} // namespace
