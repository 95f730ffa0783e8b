// The telephone alert's step as a state machine over a scripted line on a
// test clock: the state codes it keeps, an unreadable status, the message
// repeat, and what one step does with each outcome of the line.
#include "remote/PhoneAlert.h"

#include "app/SharedStatusBlock.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// A line whose answers the test sets; records every call.
class FakeLine final : public PhoneLine {
public:
    int32_t Open(uint32_t, uint32_t* line) override
    {
        calls.push_back("open");
        *line = 7;
        return openResult;
    }
    int32_t MakeCall(uint32_t, std::atomic<uint32_t>* call, const QString& number) override
    {
        calls.push_back("call " + number.toStdString());
        // Call 9 is stored even when callResult is an error. The step must go by the result: after
        // a failed placing the tests expect the line closed but no "drop 9".
        call->store(9);
        return callResult;
    }
    // Not written to calls, and neither is WaitMessageEvent, so the expected lists hold only what
    // acts on the line or the message.
    int32_t CallStatus(uint32_t, zk::LineCallStatus* s) override
    {
        *s = status;
        return statusResult;
    }
    int32_t Drop(uint32_t call) override
    {
        calls.push_back("drop " + std::to_string(call));
        return 1;
    }
    int32_t Close(uint32_t line) override
    {
        calls.push_back("close " + std::to_string(line));
        return 0;
    }
    zk::HRESULT PlayMessage(uint32_t, int, const QString& path) override
    {
        calls.push_back("play " + path.toStdString());
        return 0;
    }
    void StopMessage() override { calls.push_back("stop"); }
    bool WaitMessageEvent(uint32_t, long* code) override
    {
        // An empty queue means no event is pending; otherwise each call takes one code from the
        // front.
        if (events.empty())
            return false;
        *code = events.front();
        events.pop_front();
        return true;
    }
    void RewindMessage() override { calls.push_back("rewind"); }
    void RunMessage() override { calls.push_back("run"); }

    int32_t openResult = 0;
    int32_t callResult = 1;
    int32_t statusResult = 0;
    zk::LineCallStatus status {zk::LINECALLSTATE_DIALING, 0};
    std::deque<long> events;
    std::vector<std::string> calls;
};

// Holds one alert at a time and its surroundings: the shared status slot, the collected log lines
// as "level text", and the time that Step moves on.
class PhoneAlertTest : public ::testing::Test {
protected:
    PhoneAlert& Make(PhoneSettings s)
    {
        auto fake = std::make_unique<FakeLine>();
        // alert owns the fake, so this pointer is good until the next Make replaces the alert.
        line = fake.get();
        PhoneAlert::Hooks hooks;
        hooks.slot = &slot;
        hooks.log = [this](const QString& text, int level) {
            logs.push_back(std::to_string(level) + " " + text.toStdString());
        };
        alert = std::make_unique<PhoneAlert>(std::move(fake), std::move(s), hooks);
        return *alert;
    }
    void Step(bool triggered = true)
    {
        alert->Step(now, triggered, false);
        // One tick is 100 ms. The time moves on after the step, so the last step ran at now - 100,
        // which the time checks below rely on.
        now += 100;
    }

    CameraStatus slot {};
    FakeLine* line = nullptr;
    std::unique_ptr<PhoneAlert> alert;
    std::vector<std::string> logs;
    uint32_t now = 1'000'000;
};

TEST_F(PhoneAlertTest, StateCodesAnUnreadableStatusAndTheAnsweredEnd)
{
    PhoneSettings s;
    s.durationS = 2;
    s.retries = 3;
    s.audio = true;
    s.soundPath = QStringLiteral("/m.wav");
    s.number = QStringLiteral("100");
    PhoneAlert& a = Make(s);
    Step();
    EXPECT_EQ(line->calls, (std::vector<std::string> {"open", "call 100", "play /m.wav"}));
    EXPECT_EQ(a.StateCode(), 0);
    // The rows run in order on one call, so a row marked unchanged expects the code of the row
    // before it.
    struct Case {
        uint32_t state;
        int32_t result;
        int code;
    } table[] = {
        {zk::LINECALLSTATE_DIALTONE, 0, 1},
        {zk::LINECALLSTATE_DIALING, 0, 2},
        {zk::LINECALLSTATE_PROCEEDING, 0, 2}, // unknown to the step: unchanged
        {zk::LINECALLSTATE_RINGBACK, 0, 3},
        {zk::LINECALLSTATE_DIALTONE, zk::LINEERR_INVALCALLHANDLE, 3}, // unreadable: unchanged
        {zk::LINECALLSTATE_CONNECTED, 0, 4},
    };
    for (const Case& c : table) {
        line->status.state = c.state;
        line->statusResult = c.result;
        Step();
        EXPECT_EQ(a.StateCode(), c.code) << c.state;
        EXPECT_TRUE(a.CallUp());
    }
    // The message ends: rewound and run again.
    line->calls.clear();
    line->events.push_back(1);
    Step();
    EXPECT_EQ(line->calls, (std::vector<std::string> {"rewind", "run"}));
    // (now - placed + 500) / 1000 reaches 2 at 1.5 s: stop, drop, close.
    while (a.CallUp())
        Step();
    EXPECT_EQ(line->calls, (std::vector<std::string> {"rewind", "run", "stop", "drop 9", "close 7"}));
    // The call was placed at 1'000'000. At 1400 ms the sum gives 1900 / 1000 = 1, at 1500 ms it
    // gives 2, which is durationS.
    EXPECT_EQ(now - 100 - 1'000'000, 1500u);
    EXPECT_EQ(a.AttemptsLeft(), 0) << "answered: the alert is done";
    EXPECT_EQ(a.WaitTicks(), 0);
    EXPECT_TRUE(logs.empty());
    // The one placed call is counted in the shared slot, and an answered call logs nothing.
    EXPECT_EQ(LoadShared(slot.callsMade), 1u);
}

TEST_F(PhoneAlertTest, OutcomesOfTheLine)
{
    PhoneSettings s;
    s.retries = 2;
    s.number = QStringLiteral("100");
    PhoneAlert& a = Make(s);
    // The line is busy elsewhere: nothing else happens, tried every tick.
    line->openResult = zk::LINEERR_ALLOCATED;
    Step();
    Step();
    EXPECT_EQ(line->calls, (std::vector<std::string> {"open", "open"}));
    // A line that does not open uses up no attempt and starts no wait, so the next tick can try
    // again.
    EXPECT_EQ(a.AttemptsLeft(), 2);
    // Busy: ends at once, one attempt used, 300 ticks of waiting.
    line->openResult = 0;
    Step();
    line->status.state = zk::LINECALLSTATE_BUSY;
    Step();
    EXPECT_FALSE(a.CallUp());
    EXPECT_EQ(a.AttemptsLeft(), 1);
    // 300 ticks of 100 ms are the 30 seconds named in the log.
    EXPECT_EQ(a.WaitTicks(), 300);
    EXPECT_EQ(logs, (std::vector<std::string> {"1 Phone call: busy... retry in 30 seconds."}));
    // Not triggered any more: the wait runs down, then the last attempt.
    for (int i = 0; i < 300; ++i)
        Step(false);
    EXPECT_FALSE(a.CallUp());
    // Only the state changes and the disconnect mode stays 0, which is logged as "unavailable".
    // The step that places the call does not end it on this status; the step after it does.
    line->status.state = zk::LINECALLSTATE_DISCONNECTED;
    Step(false);
    EXPECT_TRUE(a.CallUp());
    Step(false);
    EXPECT_EQ(logs.back(), "2 Phone call: unavailable... giving up.");
    EXPECT_EQ(a.AttemptsLeft(), 0);
    // A placing that fails gives up at once and closes the line.
    line->calls.clear();
    line->callResult = zk::LINEERR_INVALADDRESS;
    // 60 s later the attempts are armed again, so this trigger places a call although the previous
    // one gave up.
    now += 10 * 6000; // the break has passed
    Step();
    EXPECT_EQ(line->calls, (std::vector<std::string> {"open", "call 100", "close 7"}));
    EXPECT_EQ(logs.back(), "2 Phone call: not placed... giving up.");
    EXPECT_EQ(a.AttemptsLeft(), 0);
    // The two calls that were placed count; the refused openings and the failed placing do not.
    EXPECT_EQ(LoadShared(slot.callsMade), 2u);
}

TEST_F(PhoneAlertTest, TheLogNamesHowAnUnansweredCallEnded)
{
    struct Case {
        zk::LineCallStatus status; // read on the tick before the call ends
        bool timeRunsOut; // still up when its duration ends
        const char* log;
    } table[] = {
        {{zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_BUSY, 486}, false,
            "1 Phone call: busy (486)... retry in 30 seconds."},
        {{zk::LINECALLSTATE_BUSY, 0, 0}, false, "1 Phone call: busy... retry in 30 seconds."},
        {{zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_NOANSWER, 480}, false,
            "1 Phone call: no answer (480)... retry in 30 seconds."},
        {{zk::LINECALLSTATE_RINGBACK, 0, 0}, true, "1 Phone call: no answer... retry in 30 seconds."},
        {{zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_REJECT, 603}, false,
            "1 Phone call: rejected (603)... retry in 30 seconds."},
        {{zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_BADADDRESS, 404}, false,
            "1 Phone call: unknown number (404)... retry in 30 seconds."},
        {{zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_UNREACHABLE, 0}, false,
            "1 Phone call: line unreachable... retry in 30 seconds."},
        {{zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_UNAVAIL, 503}, false,
            "1 Phone call: unavailable (503)... retry in 30 seconds."},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.log);
        PhoneSettings s;
        s.retries = 2;
        s.durationS = 1;
        // A new alert for each row, so no wait or used attempt carries over from the row before.
        PhoneAlert& a = Make(s);
        logs.clear();
        Step();
        ASSERT_TRUE(a.CallUp());
        line->status = c.status;
        int ticks = 0;
        // The bound of 20 makes a call that does not end fail the test instead of looping forever.
        for (; ticks < 20 && a.CallUp(); ++ticks)
            Step();
        EXPECT_FALSE(a.CallUp());
        // With durationS 1 the call is over when (elapsed + 500) / 1000 reaches 1, at 500 ms,
        // which is the fifth tick after the placing. A final status ends it on the first.
        EXPECT_EQ(ticks, c.timeRunsOut ? 5 : 1) << "ended by its duration, or at once";
        EXPECT_EQ(logs, std::vector<std::string> {c.log});
    }
}

TEST_F(PhoneAlertTest, TheRetryComesWhenTheLogSaysEvenWhenTheBreakReArmsFirst)
{
    // Without the break the attempts re-arm 6 s after a placing, long before
    // the 30 s the log names.
    PhoneSettings s;
    s.breakOn = false;
    s.retries = 3;
    s.number = QStringLiteral("100");
    PhoneAlert& a = Make(s);
    Step();
    line->status = {zk::LINECALLSTATE_DISCONNECTED, zk::LINEDISCONNECTMODE_BUSY, 486};
    Step();
    ASSERT_FALSE(a.CallUp());
    // The step that saw the call end ran one tick before now.
    const uint32_t endedAt = now - 100;
    ASSERT_EQ(logs, std::vector<std::string> {"1 Phone call: busy (486)... retry in 30 seconds."});
    line->status = {zk::LINECALLSTATE_RINGBACK, 0, 0};
    // Gives up after 60 s on the test's clock, so a retry that does not come fails the checks
    // below.
    while (!a.CallUp() && now - endedAt < 60000)
        Step();
    // With the wait of 30 s and the 100 ms tick that is 30100 ms, far later than the re-arming
    // after 6 s would allow by itself.
    EXPECT_EQ(now - 100 - endedAt, PhoneAlert::kRetryWaitS * 1000 + PhoneAlert::kStepMs)
        << "the 300 ticks of waiting pass, the next tick places the call";
    EXPECT_EQ(a.AttemptsLeft(), 3) << "the break re-armed the attempts meanwhile";
}

TEST_F(PhoneAlertTest, AStoppingLinePlacesNothingAndLogsNothing)
{
    // The lines refuse to open from the start of the program's stop.
    PhoneSettings s;
    s.number = QStringLiteral("100");
    PhoneAlert& a = Make(s);
    line->openResult = zk::LINEERR_OPERATIONFAILED;
    for (int i = 0; i < 5; ++i)
        Step();
    EXPECT_FALSE(a.CallUp());
    // Each of the five ticks tries to open the line and stops there: nothing is placed, closed,
    // logged or counted.
    EXPECT_EQ(line->calls, std::vector<std::string>(5, "open"));
    EXPECT_TRUE(logs.empty());
    EXPECT_EQ(LoadShared(slot.callsMade), 0u);
}

} // namespace
