// The DDE service's transactions: the pure reading of topic, item, format
// and data as a table, and the callback's effects on fake cameras, the main
// window, the shared status block and the store.
#include "app/DdeCommands.h"

#include "app/GoTime.h"
#include "app/RegistryHelpers.h"
#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"
#include "platform/clock/Clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>

namespace {

using Kind = DdeAction::Kind;
using zk::DdeOp;

// Writes each unit low byte first, as UTF-16 text is laid out in DDE data, and by default adds a
// two-byte zero. The length is given for that zero because a plain C string would end at once.
QByteArray Utf16(const QString& text, bool zero = true)
{
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    if (zero)
        bytes.append("\0\0", 2);
    return bytes;
}

// Calls only the parser, without an application, so the table tests look at how bytes are read and
// at nothing that follows from it.
DdeAction Poke(const QByteArray& topic, const QByteArray& item, const QByteArray& data,
    uint32_t format = zk::kCfText)
{
    return ParseDdeTransaction(DdeOp::Poke, topic, item, format, data);
}

DdeAction Request(const QByteArray& topic, const QByteArray& item)
{
    return ParseDdeTransaction(DdeOp::Request, topic, item, zk::kCfText, {});
}

TEST(DdeTransactionParse, TopicsItemsAndRequests)
{
    // Connecting is accepted for any topic; an unknown one is turned down later, when a request or
    // poke names it.
    EXPECT_EQ(ParseDdeTransaction(DdeOp::Connect, "anything", {}, 0, {}).kind, Kind::Accept);
    const DdeAction camera = Request("camera", "Front");
    EXPECT_EQ(camera.kind, Kind::RequestCamera);
    EXPECT_EQ(camera.camera, QStringLiteral("Front"));
    // The item is read as UTF-8, so the two bytes C3 A4 become one character.
    EXPECT_EQ(Request("camera", "K\xc3\xa4m").camera, QStringLiteral("K\u00e4m"));
    EXPECT_EQ(Request("camera", QByteArray(300, 'n')).camera.size(), kDdeMaxCameraNameChars);
    EXPECT_EQ(Request("global", "signal").kind, Kind::RequestSignal);
    // Topics and items compare exactly.
    EXPECT_EQ(Request("Camera", "Front").kind, Kind::None);
    EXPECT_EQ(Request("Global", "signal").kind, Kind::None);
    EXPECT_EQ(Request("global", "Signal").kind, Kind::None);
    EXPECT_EQ(Request("macro", "1").kind, Kind::None);
    // A topic is read up to 79 bytes and its zero.
    EXPECT_EQ(Request(QByteArray("camera\0x", 8), "Front").kind, Kind::RequestCamera);
    // The item is cut at 79 bytes as well, but the spaces that remain are not trimmed, so it
    // doesn't equal "signal".
    EXPECT_EQ(Request("global", QByteArray("signal") + QByteArray(80, ' ')).kind, Kind::None);
    EXPECT_EQ(Request(QByteArray(79, 'a') + "camera", "x").kind, Kind::None);
    // Execute and advise do nothing.
    for (DdeOp op : {DdeOp::Execute, DdeOp::AdviseStart, DdeOp::AdviseStop})
        EXPECT_EQ(ParseDdeTransaction(op, "camera", "Front", 1, "trigger").kind, Kind::None);
}

TEST(DdeTransactionParse, CameraVerbs)
{
    // Verbs ignore case, unlike topics, but must match in full from the first byte: "trig" and "
    // trigger" are refused. The value starts after the first equals sign, so "profile=2=x" gives
    // "2=x", and "trigger=" is the same as "trigger". Text after a zero byte is ignored. An absent
    // verb in a row means that the poke is refused.
    const struct {
        QByteArray data;
        std::optional<DdeCameraVerb> verb;
        QString value;
    } cases[] = {
        {"ptzpreset=3", DdeCameraVerb::PtzPreset, QStringLiteral("3")},
        {"trigger", DdeCameraVerb::Trigger, {}},
        {QByteArray("SNAPSHOT\0junk", 13), DdeCameraVerb::Snapshot, {}},
        {"record", DdeCameraVerb::Record, {}},
        {"recstart", DdeCameraVerb::RecStart, {}},
        {"RecStop", DdeCameraVerb::RecStop, {}},
        {"reset", DdeCameraVerb::Reset, {}},
        {"ENABLE", DdeCameraVerb::Enable, {}},
        {"disable", DdeCameraVerb::Disable, {}},
        {"alerts=0", DdeCameraVerb::Alerts, QStringLiteral("0")},
        {"schedule=1", DdeCameraVerb::Schedule, QStringLiteral("1")},
        {"profile=2=x", DdeCameraVerb::Profile, QStringLiteral("2=x")},
        {"trigger=", DdeCameraVerb::Trigger, {}},
        {"trig", std::nullopt, {}},
        {"", std::nullopt, {}},
        {" trigger", std::nullopt, {}},
        // The verb is read in the first 127 bytes only.
        {QByteArray(127, ' ') + "trigger", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.toStdString());
        const DdeAction action = Poke("camera", "Front", c.data);
        if (!c.verb) {
            EXPECT_EQ(action.kind, Kind::None);
            continue;
        }
        EXPECT_EQ(action.kind, Kind::CameraPoke);
        EXPECT_EQ(action.camera, QStringLiteral("Front"));
        EXPECT_EQ(action.verb, *c.verb);
        EXPECT_EQ(action.value, c.value);
    }
    // A value cut at 127 bytes keeps whole characters.
    const QByteArray cut = "ptzpreset=" + QByteArray(116, 'a') + "\xc3\xa4";
    // "ptzpreset=" takes 10 bytes and the letters 116, which leaves the two-byte character at
    // bytes 127 and 128. The cut falls between them, and the half character is dropped along with
    // its first byte.
    ASSERT_EQ(cut.size(), 128);
    EXPECT_EQ(Poke("camera", "x", cut).value, QString(116, u'a'));

    // Pairs of timer id and delay in milliseconds. Reset, enable and disable share timer 777, and
    // the verbs without a timer act directly on the camera or its settings.
    const struct {
        DdeCameraVerb verb;
        std::optional<DdeTimer> timer;
    } timers[] = {
        {DdeCameraVerb::PtzPreset, DdeTimer {1000, 10}},
        {DdeCameraVerb::Trigger, DdeTimer {103, 1}},
        {DdeCameraVerb::Record, DdeTimer {100, 1}},
        {DdeCameraVerb::RecStart, DdeTimer {101, 1}},
        {DdeCameraVerb::RecStop, DdeTimer {102, 1}},
        {DdeCameraVerb::Reset, DdeTimer {777, 250}},
        {DdeCameraVerb::Enable, DdeTimer {777, 250}},
        {DdeCameraVerb::Disable, DdeTimer {777, 250}},
        {DdeCameraVerb::Snapshot, std::nullopt},
        {DdeCameraVerb::Alerts, std::nullopt},
        {DdeCameraVerb::Schedule, std::nullopt},
        {DdeCameraVerb::Profile, std::nullopt},
    };
    for (const auto& t : timers)
        EXPECT_EQ(DdeVerbTimer(t.verb), t.timer) << int(t.verb);
}

TEST(DdeTransactionParse, SignalAndMacroPokes)
{
    // The number is read from the start of the text: leading blanks are skipped and whatever
    // follows the digits is ignored, so " 2x" is 2. Text without digits counts as 0, not as an
    // error. Values outside 0 to 2 are refused, including one too large for 32 bits.
    const struct {
        QByteArray data;
        int signal; // -1: refused
    } signalCases[] = {
        {"0", 0}, {"1", 1}, {QByteArray("2\0", 2), 2}, {" 2x", 2}, {"7", -1}, {"-1", -1},
        {"abc", 0}, {"99999999999", -1},
    };
    for (const auto& s : signalCases) {
        const DdeAction action = Poke("global", "signal", s.data);
        EXPECT_EQ(action.kind, s.signal < 0 ? Kind::None : Kind::SignalPoke) << s.data.data();
        if (s.signal >= 0) {
            EXPECT_EQ(action.signal, s.signal) << s.data.data();
        }
    }
    // The arguments are the paused flag and the countdown in milliseconds. Unpaused gives "1"
    // whatever the countdown; paused gives "0" without a countdown and "2" with one. The length of
    // 2 takes in the terminating zero, which is part of the answer.
    EXPECT_EQ(DdeSignalText(false, 0), QByteArray("1", 2));
    EXPECT_EQ(DdeSignalText(false, 500), QByteArray("1", 2));
    EXPECT_EQ(DdeSignalText(true, 0), QByteArray("0", 2));
    EXPECT_EQ(DdeSignalText(true, 30000), QByteArray("2", 2));

    // Macro numbers run from 1 to 9; the loop below checks both neighbours, 0 and 10, along with
    // an empty item and text that is no such number.
    for (int n = 1; n <= 9; ++n) {
        const DdeAction action = Poke("macro", QByteArray::number(n), "abc");
        EXPECT_EQ(action.kind, Kind::MacroPoke);
        EXPECT_EQ(action.macro, n);
    }
    for (const char* refused : {"0", "10", "", "x", "-1"})
        EXPECT_EQ(Poke("macro", refused, "abc").kind, Kind::None) << refused;

    // Each format read as itself: "abc" arrives intact both ways.
    EXPECT_EQ(Poke("macro", "1", QByteArray("abc\0", 4)).text, QStringLiteral("abc"));
    EXPECT_EQ(Poke("macro", "1", Utf16(QStringLiteral("abc")), zk::kCfUnicodeText).text,
        QStringLiteral("abc"));
    EXPECT_EQ(Poke("macro", "1", "K\xc3\xa4m").text, QStringLiteral("K\u00e4m"));
    // UTF-16 up to 128 bytes (64 characters), 8-bit text up to 127 bytes cut
    // at a whole character.
    EXPECT_EQ(Poke("macro", "1", Utf16(QString(100, u'w')), zk::kCfUnicodeText).text,
        QString(64, u'w'));
    // 126 letters and a two-byte character make 128 bytes. The cut after 127 would halve the
    // character, so 126 letters remain, while the next line's plain letters fill all 127 bytes.
    EXPECT_EQ(Poke("macro", "1", QByteArray(126, 'a') + "\xc3\xa4").text, QString(126, u'a'));
    EXPECT_EQ(Poke("macro", "1", QByteArray(200, 'a')).text, QString(127, u'a'));
}

// ---- the callback on fakes ----

struct FakeCamera {
    QString name;
};

// The handle serves only as an identity: the fakes turn it back with NameOf, and nothing may use
// it as a real camera window.
CCameraWnd* Handle(FakeCamera& camera)
{
    return reinterpret_cast<CCameraWnd*>(&camera);
}

QString NameOf(CCameraWnd& camera)
{
    return reinterpret_cast<FakeCamera*>(&camera)->name;
}

// Records what the callback asks of a camera under the camera's own stored name, so a poke to
// "fRoNt" shows which of the two cameras matching that name was chosen.
class LoggingDispatch : public ICameraDispatch {
public:
    QString Name(CCameraWnd& camera) override { return NameOf(camera); }
    void ArmTimer(CCameraWnd& camera, unsigned id, unsigned ms) override
    {
        log << QStringLiteral("timer %1 %2 %3").arg(NameOf(camera)).arg(id).arg(ms);
    }
    // The callback tests expect nothing from this method, so it leaves no entry.
    void SetNewName(CCameraWnd&, const QString&) override { }
    void OnCommand(CCameraWnd& camera, unsigned id) override
    {
        log << QStringLiteral("command %1 %2").arg(NameOf(camera)).arg(id);
    }
    void PtzCommand(CCameraWnd&, int, const QString&) override { }
    CCameraWnd* CreateCamera(const QString&) override { return nullptr; }
    // The flag is the reverse of the command's: "alerts=0" arrives here as noAlerts true and is
    // logged as 1.
    void SetNoAlerts(CCameraWnd& camera, bool noAlerts) override
    {
        log << QStringLiteral("noalerts %1 %2").arg(NameOf(camera)).arg(int(noAlerts));
    }
    void SetScheduleEnabled(CCameraWnd& camera, bool enabled) override
    {
        log << QStringLiteral("schedule %1 %2").arg(NameOf(camera)).arg(int(enabled));
    }
    QStringList log;
};

class SignalFrame : public FakeMainFrame {
public:
    // Collects the bitmap numbers in order, so a test can tell both which one was set last and
    // that none was set.
    void SetSignalBitmap(int bitmap) override { bitmaps.push_back(bitmap); }
    std::vector<int> bitmaps;
};

class DdeCallbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The callback reaches the window, the status block and the cameras through these
        // pointers, so they must be in place before the first transaction runs.
        m_app.m_pMainWnd = &m_frame;
        m_app.m_pStatus = m_block.get();
        m_app.m_cameraDispatch = &m_dispatch;
        for (FakeCamera& camera : m_cameras)
            m_frame.layout.cameras.push_back(Handle(camera));
    }
    void TearDown() override { m_app.m_pMainWnd = nullptr; }

    // Builds a transaction by hand and calls the callback directly, so no DDE client or server
    // takes part and the reply can be checked at once.
    zk::DdeReply Run(DdeOp op, const QByteArray& topic, const QByteArray& item,
        const QByteArray& data = {}, uint32_t format = zk::kCfText)
    {
        zk::DdeTransaction t;
        t.op = op;
        t.topic = topic;
        t.item = item;
        t.format = format;
        t.data = data;
        return DdeCallback(m_app, t);
    }
    QString Key(const QString& camera) { return QStringLiteral("Cameras\\") + camera; }
    // The default of 99 differs from the 0, 1 and 3 that the tests expect, so a missing value
    // can't pass for a stored one. The key is opened only if it exists, so looking doesn't create
    // it.
    zk::DWORD Dword(const QString& key, const char* name, zk::DWORD missing = 99)
    {
        return GetRegDword(
            m_app.m_registryRoot, key, QString::fromLatin1(name), missing, KeyOpen::ExistingOnly);
    }

    zk::test::TempDataRoot m_root;
    zk::TestClock m_clock;
    FakeAppUi m_ui;
    SignalFrame m_frame;
    LoggingDispatch m_dispatch;
    // Two cameras named "Front" ignoring case: the last one is meant.
    std::deque<FakeCamera> m_cameras {
        {QStringLiteral("FRONT")}, {QStringLiteral("Back")}, {QStringLiteral("Front")}};
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
};

TEST_F(DdeCallbackTest, CameraRequestsAndVerbs)
{
    // Only the key of "Front" is marked enabled, not that of "FRONT", so the answer "Enabled" also
    // shows that the last of the two matching cameras was taken.
    SetRegDword(m_app.m_registryRoot, Key(QStringLiteral("Front")), QStringLiteral("enabled"), 1);
    // The answer includes its terminating zero: 7 letters and 1 byte make 8 here, and "Disabled"
    // makes 9. "Back" has nothing stored and counts as disabled.
    EXPECT_EQ(Run(DdeOp::Request, "camera", "front").data, QByteArray("Enabled", 8));
    EXPECT_EQ(Run(DdeOp::Request, "camera", "Back").data, QByteArray("Disabled", 9));
    EXPECT_FALSE(Run(DdeOp::Request, "camera", "Side").data.has_value());
    EXPECT_FALSE(Run(DdeOp::Request, "Camera", "front").data.has_value());
    EXPECT_EQ(Run(DdeOp::Connect, "whatever", {}).result, 1u);

    // Snapshot sends a command at once, the timed verbs arm a timer, and "profile=3" also turns
    // the schedule off.
    const struct {
        const char* data;
        QStringList effect;
    } cases[] = {
        {"ptzpreset=4", {"timer Front 1000 10"}},
        {"trigger", {"timer Front 103 1"}},
        {"snapshot", {"command Front 58473"}},
        {"record", {"timer Front 100 1"}},
        {"recstart", {"timer Front 101 1"}},
        {"recstop", {"timer Front 102 1"}},
        {"reset", {"timer Front 777 250"}},
        {"disable", {"timer Front 777 250"}},
        {"ENABLE", {"timer Front 777 250"}},
        {"alerts=0", {"noalerts Front 1"}},
        {"schedule=1", {"schedule Front 1"}},
        {"profile=3", {"schedule Front 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        m_dispatch.log.clear();
        EXPECT_EQ(Run(DdeOp::Poke, "camera", "fRoNt", c.data).result, zk::kDdeFack);
        EXPECT_EQ(m_dispatch.log, c.effect);
    }
    // The store now shows what the last writer of each value left: "ENABLE" came after "disable",
    // so enabled is 1, and "profile=3" came after "schedule=1", so TimerEnabled is back to 0.
    // Moving the rows would change these results.
    const QString front = Key(QStringLiteral("Front"));
    EXPECT_EQ(GetRegString(m_app.m_registryRoot, front, QStringLiteral("ddepreset"), {}),
        QStringLiteral("4"));
    EXPECT_EQ(Dword(front, "enabled"), 1u);
    EXPECT_EQ(Dword(front + QStringLiteral("\\Motion"), "noalerts"), 1u);
    EXPECT_EQ(Dword(front + QStringLiteral("\\Motion"), "defprofile"), 3u);
    EXPECT_EQ(Dword(front, "TimerEnabled"), 0u);

    m_dispatch.log.clear();
    EXPECT_EQ(Run(DdeOp::Poke, "camera", "Back", "alerts=1").result, zk::kDdeFack);
    EXPECT_EQ(Dword(Key(QStringLiteral("Back")) + QStringLiteral("\\Motion"), "noalerts"), 0u);
    EXPECT_EQ(Run(DdeOp::Poke, "camera", "Back", "disable").result, zk::kDdeFack);
    EXPECT_EQ(Dword(Key(QStringLiteral("Back")), "enabled"), 0u);
    // An unknown camera, an unknown verb and an execute transaction are answered with 0 and reach
    // no camera, so the log checked below holds just the two earlier pokes to "Back".
    EXPECT_EQ(Run(DdeOp::Poke, "camera", "Side", "trigger").result, 0u);
    EXPECT_EQ(Run(DdeOp::Poke, "camera", "Back", "jump").result, 0u);
    EXPECT_EQ(Run(DdeOp::Execute, "camera", {}, "trigger").result, 0u);
    EXPECT_EQ(m_dispatch.log,
        (QStringList {QStringLiteral("noalerts Back 0"), QStringLiteral("timer Back 777 250")}));
}

TEST_F(DdeCallbackTest, SignalStatesAndButton)
{
    // A stored 5 gives 30000 ms, since one unit is 6000 ms.
    SetRegDword(m_app.m_registryRoot, QStringLiteral("Options"), QStringLiteral("gotime"), 5);
    EXPECT_EQ(Run(DdeOp::Poke, "global", "signal", "2").result, zk::kDdeFack);
    EXPECT_EQ(LoadShared(m_block->paused), 1);
    EXPECT_EQ(LoadShared(m_block->goTimeMs), 30000u);
    EXPECT_EQ(Run(DdeOp::Request, "global", "signal").data, QByteArray("2", 2));

    // Going to 1 clears the countdown as well as the pause, so nothing is left over to turn the
    // following "0" into a "2".
    EXPECT_EQ(Run(DdeOp::Poke, "global", "signal", "1").result, zk::kDdeFack);
    EXPECT_EQ(LoadShared(m_block->paused), 0);
    EXPECT_EQ(LoadShared(m_block->goTimeMs), 0u);
    EXPECT_EQ(Run(DdeOp::Request, "global", "signal").data, QByteArray("1", 2));

    EXPECT_EQ(Run(DdeOp::Poke, "global", "signal", "0").result, zk::kDdeFack);
    EXPECT_EQ(LoadShared(m_block->paused), 1);
    EXPECT_EQ(Run(DdeOp::Request, "global", "signal").data, QByteArray("0", 2));

    EXPECT_EQ(Run(DdeOp::Poke, "global", "signal", "7").result, 0u);
    // One bitmap for each accepted poke, in the order 2, 1, 0. The refused "7" adds none.
    EXPECT_EQ(m_frame.bitmaps, (std::vector<int> {227, 172, 170}));

    // A service has no button to redraw.
    m_app.serviceMode = true;
    // The poke is still acknowledged in service mode; only the bitmap count stays at 3.
    EXPECT_EQ(Run(DdeOp::Poke, "global", "signal", "1").result, zk::kDdeFack);
    EXPECT_EQ(m_frame.bitmaps.size(), 3u);
}

// "signal 2" starts the countdown the signal button starts: the stored
// "gotime", or the same default when none is stored, never none at all (a
// countdown of 0 would hold recording for good).
TEST_F(DdeCallbackTest, SignalTwoCountsDownAsTheSignalButtonDoes)
{
    // The default, 3 and 100 units give 30000, 18000 and 600000 ms. The row without a stored value
    // must come first, because the later rows write to the same store and nothing removes the
    // value again.
    const struct {
        const char* name;
        std::optional<zk::DWORD> stored; // first case: nothing stored yet
        uint32_t goTimeMs;
    } cases[] = {
        {"none stored", std::nullopt, kDefaultGoTime * kGoTimeUnitMs},
        {"three tenths", 3, 18000},
        {"ten minutes", 100, 600000},
    };
    ASSERT_EQ(kDefaultGoTime * kGoTimeUnitMs, 30000u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            ASSERT_TRUE(SetRegDword(m_app.m_registryRoot, QStringLiteral("Options"),
                QStringLiteral("gotime"), *c.stored));
        // Checks the starting point of the row: 99 means that the value is really absent, so the
        // default is what gets tested.
        ASSERT_EQ(Dword(QStringLiteral("Options"), "gotime"), c.stored.value_or(99));
        // From green, recording.
        ResetSharedStatusBlock(*m_block);
        // Puts the signal at "1" first, so the pause and the countdown seen afterwards come from
        // this row's "2" and not from the row before.
        ASSERT_EQ(Run(DdeOp::Poke, "global", "signal", "1").result, zk::kDdeFack);
        ASSERT_EQ(Run(DdeOp::Request, "global", "signal").data, QByteArray("1", 2));

        EXPECT_EQ(Run(DdeOp::Poke, "global", "signal", "2").result, zk::kDdeFack);
        EXPECT_EQ(LoadShared(m_block->paused), 1);
        EXPECT_EQ(LoadShared(m_block->goTimeMs), c.goTimeMs);
        // The countdown must also equal what the shared helper works out from the store, which
        // ties this path to the one value and not just to the numbers in the table.
        EXPECT_EQ(LoadShared(m_block->goTimeMs), StoredGoTimeMs(m_app.m_registryRoot));
        EXPECT_EQ(Run(DdeOp::Request, "global", "signal").data, QByteArray("2", 2));
        EXPECT_EQ(m_frame.bitmaps.back(), 227);
    }
}

TEST_F(DdeCallbackTest, MacrosAreWrittenInBothFormats)
{
    // The 8-bit text has no terminating zero here, while the UTF-16 text below has one; both must
    // be stored as the plain "abc".
    EXPECT_EQ(Run(DdeOp::Poke, "macro", "1", "abc").result, zk::kDdeFack);
    EXPECT_EQ(Run(DdeOp::Poke, "macro", "9", Utf16(QStringLiteral("abc")), zk::kCfUnicodeText)
                  .result,
        zk::kDdeFack);
    EXPECT_EQ(Run(DdeOp::Poke, "macro", "10", "x").result, 0u);
    EXPECT_EQ(Run(DdeOp::Poke, "macro", "0", "x").result, 0u);
    const auto macro = [&](const char* n) {
        return GetRegString(m_app.m_registryRoot, QStringLiteral("macros"),
            QString::fromLatin1(n), QStringLiteral("<none>"));
    };
    EXPECT_EQ(macro("%1"), QStringLiteral("abc"));
    EXPECT_EQ(macro("%9"), QStringLiteral("abc"));
    EXPECT_EQ(macro("%0"), QStringLiteral("<none>"));
}

} // namespace
