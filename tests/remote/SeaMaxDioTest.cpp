// The digital I/O binding against a fake vendor library that logs every call
// with a monotonic time stamp.
#include "remote/SeaMaxDio.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

using zk::test::ScopedEnv;

// A stand-in vendor library of the build tree.
QByteArray FakeSeaMax(const char* relative)
{
    return QFile::encodeName(zk::test::BuildPath(QString::fromUtf8(relative)));
}

struct Call {
    double seconds = 0;
    std::string text; // the call and its arguments
};

class SeaMaxDioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_log = m_dir.filePath(QStringLiteral("calls.log"));
    }
    std::vector<Call> Calls() const
    {
        std::vector<Call> calls;
        QFile file(m_log);
        if (!file.open(QIODevice::ReadOnly))
            return calls;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const qsizetype space = line.indexOf(' ');
            if (space > 0)
                calls.push_back({line.left(space).toDouble(), line.mid(space + 1).toStdString()});
        }
        return calls;
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const Call& call : Calls())
            texts.push_back(call.text);
        return texts;
    }
    // Only the output writes, as "bits".
    std::vector<std::string> Writes() const
    {
        std::vector<std::string> writes;
        const std::string prefix = "SM_WriteDigitalOutputs 0 4 ";
        for (const Call& call : Calls()) {
            if (call.text.rfind(prefix, 0) == 0)
                writes.push_back(call.text.substr(prefix.size()));
        }
        return writes;
    }
    void ClearLog() const { QFile::remove(m_log); }

    QTemporaryDir m_dir;
    QString m_log;
    ScopedEnv m_logEnv {"ZK_FAKE_SEAMAX_LOG", m_dir.filePath(QStringLiteral("calls.log"))};
    zk::TestClock m_clock {5000};
};

using Lines = std::vector<std::string>;

TEST_F(SeaMaxDioTest, OpenConfiguresAndSwitchesOffCloseSwitchesOffFirst)
{
    CSeaMaxDio dio(m_clock, FakeSeaMax(ZK_FAKE_SEAMAX_PATH));
    ASSERT_TRUE(dio.Open());
    EXPECT_TRUE(dio.IsOpen());
    EXPECT_EQ(Texts(), (Lines {"SM_Open SeaDAC Lite 0", "SM_GetDeviceConfig", "SM_WriteDigitalOutputs 0 4 0"}));
    ClearLog();
    dio.PulseOutput(1);
    dio.Close();
    EXPECT_FALSE(dio.IsOpen());
    EXPECT_EQ(Texts(), (Lines {"SM_ReadDigitalOutputs 0 4", "SM_WriteDigitalOutputs 0 4 2",
                           "SM_WriteDigitalOutputs 0 4 0", "SM_Close"}));
    // Closed: nothing reaches the library any more.
    ClearLog();
    dio.PulseOutput(1);
    dio.Poll();
    EXPECT_TRUE(Texts().empty());
}

TEST_F(SeaMaxDioTest, PulsesCombineAndEndOnTheirOwnDeadlines)
{
    CSeaMaxDio dio(m_clock, FakeSeaMax(ZK_FAKE_SEAMAX_PATH));
    ASSERT_TRUE(dio.Open());
    ClearLog();
    // Time (ms after the start) of each pulse or poll, and the writes it
    // makes.
    constexpr int kPoll = -100;
    struct Step {
        uint64_t atMs;
        int action; // an output to pulse, or kPoll
        std::vector<std::string> writes;
    } steps[] = {
        {0, 0, {"1"}},
        {300, 2, {"5"}},
        {400, 4, {}},
        {400, -1, {}},
        {400, kPoll, {}},
        {500, 0, {}}, // already on: extended to 1500 without a write
        {900, kPoll, {}},
        {1400, kPoll, {"1"}}, // output 2 ended at 1300
        {1499, kPoll, {}},
        {1500, kPoll, {"0"}},
        {2000, kPoll, {}},
    };
    uint64_t now = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        m_clock.Advance(step.atMs - now);
        now = step.atMs;
        ClearLog();
        if (step.action != kPoll)
            dio.PulseOutput(step.action);
        else
            dio.Poll();
        EXPECT_EQ(Writes(), step.writes);
    }
}

TEST_F(SeaMaxDioTest, InputsAndFailedOutputRead)
{
    const ScopedEnv inputs("ZK_FAKE_SEAMAX_INPUTS", "10");
    CSeaMaxDio dio(m_clock, FakeSeaMax(ZK_FAKE_SEAMAX_PATH));
    ASSERT_TRUE(dio.Open());
    EXPECT_EQ(dio.Inputs(), 0);
    dio.Poll();
    EXPECT_EQ(dio.Inputs(), 10);

    dio.PulseOutput(3);
    ClearLog();
    {
        const ScopedEnv failRead("ZK_FAKE_SEAMAX_FAIL_READ", "1");
        dio.PulseOutput(1);
        m_clock.Advance(2000);
        dio.Poll();
        EXPECT_TRUE(Writes().empty());
    }
    // Once the outputs can be read again the ended pulse is switched off.
    dio.Poll();
    EXPECT_EQ(Writes(), (std::vector<std::string> {"0"}));
}

TEST_F(SeaMaxDioTest, NoLibraryMissingEntryOrRefusedDeviceStayClosed)
{
    struct Case {
        const char* what;
        QByteArray library;
        const char* openResult;
        Lines calls;
    } cases[] = {
        {"no library", FakeSeaMax(ZK_FAKE_SEAMAX_PATH) + ".missing", "0", {}},
        {"SM_Open fails", FakeSeaMax(ZK_FAKE_SEAMAX_PATH), "-3", {"SM_Open SeaDAC Lite 0"}},
        {"no SM_GetDeviceConfig", FakeSeaMax(ZK_FAKE_SEAMAX_NO_CONFIG_PATH), "0",
            {"SM_Open SeaDAC Lite 0", "SM_WriteDigitalOutputs 0 4 0", "SM_Close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv open("ZK_FAKE_SEAMAX_OPEN", c.openResult);
        ClearLog();
        CSeaMaxDio dio(m_clock, c.library);
        EXPECT_FALSE(dio.Open());
        EXPECT_FALSE(dio.IsLoaded());
        dio.PulseOutput(0);
        dio.Poll();
        EXPECT_EQ(dio.Inputs(), 0);
        dio.Close();
        EXPECT_EQ(Texts(), c.calls);
    }
}

double MonotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

class SeaMaxDioIntegration : public SeaMaxDioTest { };

// The real clock and a 500 ms dispatcher: each output goes off 1.0 to 1.5 s
// after its own last pulse.
TEST_F(SeaMaxDioIntegration, RealDispatcherEndsPulsesWithinHalfASecond)
{
    CSeaMaxDio real(zk::SystemClock(), FakeSeaMax(ZK_FAKE_SEAMAX_PATH));
    ASSERT_TRUE(real.Open());
    std::atomic<bool> stop {false};
    // Polls on a fixed 500 ms beat, as a timer would: sleeping 500 ms after
    // each poll let a slow poll push every later one back, until one poll
    // found both outputs due.
    std::thread dispatcher([&] {
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            real.Poll();
            next += std::chrono::milliseconds(500);
            std::this_thread::sleep_until(next);
        }
    });
    ClearLog();
    const double pulse0 = MonotonicSeconds();
    real.PulseOutput(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double pulse2 = MonotonicSeconds();
    real.PulseOutput(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    const double lastPulse0 = MonotonicSeconds();
    real.PulseOutput(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    stop = true;
    dispatcher.join();

    // When each output's bit was last written on, and then off.
    double on0 = 0, on2 = 0, off0 = 0, off2 = 0;
    const std::string prefix = "SM_WriteDigitalOutputs 0 4 ";
    for (const Call& call : Calls()) {
        if (call.text.rfind(prefix, 0) != 0)
            continue;
        const int bits = std::stoi(call.text.substr(prefix.size()));
        if ((bits & 1) && on0 == 0)
            on0 = call.seconds;
        if ((bits & 4) && on2 == 0)
            on2 = call.seconds;
        if (!(bits & 1) && on0 != 0 && off0 == 0)
            off0 = call.seconds;
        if (!(bits & 4) && on2 != 0 && off2 == 0)
            off2 = call.seconds;
    }
    EXPECT_NEAR(on0, pulse0, 0.05);
    EXPECT_NEAR(on2, pulse2, 0.05);
    EXPECT_GE(off2 - pulse2, 1.0);
    EXPECT_LE(off2 - pulse2, 1.55);
    EXPECT_GE(off0 - lastPulse0, 1.0);
    EXPECT_LE(off0 - lastPulse0, 1.55);
    // Output 2 went off while output 0 stayed on.
    EXPECT_LT(off2, off0);
}

} // namespace
