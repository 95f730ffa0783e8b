// The PTZ dispatcher's pure parts and steps: the alternative address, the
// protocol table resource, console forwarding, reversal, hold-off and send
// results, and protocol -1 on a fake camera control.
#include "tests/sources/PtzTestSupport.h"

#include "app/HttpClient.h"
#include "res/binary/BinaryResources.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace zk::test;

namespace {

TEST(PtzAltAddress, HostAndPortFromTheText)
{
    // An alternative address as typed, and the host and port expected after it has been applied
    // over "ip" and 7000. Whatever the text does not supply keeps those starting values.
    struct Case {
        const char* altip;
        const char* host;
        uint16_t port;
    };
    // Host and port are decided separately. A host counts only with a "." after its first
    // character, so "camhost:81" changes just the port. Without a colon the port stays 7000, and
    // with nothing behind the colon it becomes 0. 99999 is held at 65535 and does not wrap round
    // to 34463. Blanks around the text are dropped.
    const Case cases[] = {
        {":80", "ip", 80},
        {"10.1.2.3:8080", "10.1.2.3", 8080},
        {"camhost:81", "ip", 81},
        {" 1.2.3.4 ", "1.2.3.4", 7000},
        {".5:90", "ip", 90}, // a "." only as the first character
        {"cam.example:", "cam.example", 0},
        {"h.x:99999", "h.x", 65535},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.altip);
        // Both are changed in place by the call, so they are set anew for each case.
        QString host = QStringLiteral("ip");
        uint16_t port = 7000;
        ApplyAltAddress(QString::fromLatin1(c.altip), host, port);
        EXPECT_EQ(host, QString::fromLatin1(c.host));
        EXPECT_EQ(port, c.port);
    }
}

// The names by id, typed from the protocol list independently of the resource.
const char* const kNamesById[120] = {"Axis", "Intellinet 550710", "Trendnet",
    "Vivotek PZ6112/7135/7137", "Veo Observer", "Toshiba IK-WB01A/11A/AllNet", "Gadspot",
    "Panasonic BB,BL,KX", "Toshiba IK-WB15A/21A", "Intellinet 550260/550277 HTTP port ",
    "Panasonic WV", "SQ, GP-280", "NVC303 WIWA Pelco-P", "Linksys WVC200", "Gadspot 9603",
    "Gadspot 9211", "DLink", "AirLink101", "Sony RX/RZ", "Intellinet MPEG4 models, HTTP port",
    "Viliar", "Grandtec", "CIP-06", "Aviptek PT5000", "Acumen", "Sparklan/SMC", "ProQ M6820",
    "Av-tech avi321", "Digi-Lan TV7240", "Trendnet TV-IP422", "AirLink101 747/777", "NC601",
    "ABS MegaCam", "BSTI", "Rovio", "Linking", "VT9604", "Vivotek PZ7111/51", "Eyseo TV7230/40",
    "Sony SNC-M3", "Pelco-D", "Canon VB", "Axcell,Solwise,Yuxin,etc.", "Foscam", "Pixord",
    "LevelOne", "Trendnet TV-IP410", "Internet Eye M6840", "Edimax", "ACTi", "SCA0069", "Opal",
    "Skynet", "Netcomm N5380W", "BlueJay, ProQ M6830", "AirLive", "LevelOne WCS-0020", "CAMoIP-2",
    "CNB", "DLink DCS-5635", "Encore", "Hawking HNC720G", "Multipix HS700", "iCamView", "Instar",
    "Launch", "Compro ip540", "ACTi Pelco-D", "Digitus", "Astak Mole", "Vivotek IP7361",
    "Going GT-NMS-D2", "EasyN", "Shixin IP-109", "Toshiba IK-WR12A", "JVC VN-V685/6",
    "Etrovision EV6552R", "Cisco PVC-300", "Sanyo", "Pixord 1300", "SerComm RC8030", "ICS-1310",
    "Ezcam", "Wansview NC540/1", "Wansview NC530/1", "Asante", "Grandstream", "EyeSpy247PTZ",
    "Toshiba IK-WB16A", "Velleman Camip5", "S3", "Shixin RTSP", "Loftek", "SmartIndustry",
    "Trendnet TV-IP602/612", "Marmitek RoboCam", "Marshall Electronics VS-570", "Eversun TSI3200WN",
    "Abus", "Allnet ALL2282", "ProVideo H.264 Server", "Allnet ALL2298", "Instar IN-30xx,4010",
    "Coolcam", "Evocam ip003ptz36h", "Tenvis", "SmartIndustry DOZ27R", "7Links Robocam 2", "Zmodo",
    "Agasio A502,A512", "Apexis APM-J0xx/6xx", "EasyN HS-696A-A102", "Digital Media", "Agasio A522",
    "Cisco WVCxx", "Lorex", "Evocam ip001ptw", "DLink DCS-6511", "Panasonic WV-NS324",
    "Storage Options SON-IPC1"};

TEST(PtzProtocolList, ResourceHoldsEveryProtocolOnceInNameOrder)
{
    const QByteArray bytes = zk::LoadBinaryResource(kPtzProtocolListResource);
    ASSERT_TRUE(bytes.endsWith("\r\n"));
    // Equal counts of "\r\n" and "\n" mean that no line ends in a bare line feed. Together with
    // the ending checked above, that makes 120 complete lines and no unfinished one behind them.
    EXPECT_EQ(bytes.count("\r\n"), 120);
    EXPECT_EQ(bytes.count('\n'), 120);

    const std::vector<PtzProtocolRow> rows = ParsePtzProtocolList(bytes);
    ASSERT_EQ(rows.size(), 120u);
    // 120 rows whose ids all lie in 0 to 119 and never repeat must cover each id exactly once, so
    // no separate search for gaps is needed.
    std::set<int> ids;
    for (const PtzProtocolRow& row : rows) {
        // The range checks are fatal because the id indexes kNamesById two lines further down.
        ASSERT_GE(row.id, 0);
        ASSERT_LT(row.id, 120);
        EXPECT_TRUE(ids.insert(row.id).second) << row.id;
        EXPECT_EQ(row.name, QString::fromLatin1(kNamesById[row.id])) << row.id;
    }
    // Case-insensitive ASCII order, bytes breaking ties.
    for (size_t i = 1; i < rows.size(); ++i) {
        // The byte arrays are named variables because constData() points into them. On a tie after
        // folding, a must be strictly smaller, so two identical names in a row fail.
        const QByteArray a = rows[i - 1].name.toLatin1();
        const QByteArray b = rows[i].name.toLatin1();
        const int folded = qstricmp(a.constData(), b.constData());
        EXPECT_TRUE(folded < 0 || (folded == 0 && a < b))
            << a.constData() << " / " << b.constData();
    }
    // Digits come before letters in ASCII. In the next row the third letter decides: "abs" sorts
    // before "abu" once case is folded.
    EXPECT_EQ(rows.front().name, QStringLiteral("7Links Robocam 2"));
    EXPECT_EQ(rows[1].name, QStringLiteral("ABS MegaCam")); // before "Abus"
}

TEST(PtzEntry, ConsoleForwardsUnderTheMailslotLimit)
{
    std::vector<QString> posted;
    const auto post = [&](const QString& line) { posted.push_back(line); };
    // The middle flag is the one that makes this a console. The name is the camera's and becomes
    // the second field of each posted line.
    PtzEntryState console {true, true, true, QStringLiteral("Cam")};

    // False tells the caller not to carry the command out itself, here because it has been handed
    // on. A missing text is written as "(null)" so that the receiver can tell it from a text that
    // is there.
    EXPECT_FALSE(PtzEntry(console, 58722, QStringLiteral("Front door"), post));
    EXPECT_FALSE(PtzEntry(console, 58686, std::nullopt, post));
    EXPECT_EQ(posted,
        (std::vector<QString> {
            QStringLiteral("ptz:Cam:58722:Front door"), QStringLiteral("ptz:Cam:58686:(null)")}));

    // "ptz:Cam:58722:" is 14 characters; with the terminator the size in
    // bytes must stay under 1022.
    posted.clear();
    // Two bytes a character: (509 + 1) * 2 = 1020 fits, while (510 + 1) * 2 = 1022 is no longer
    // under the limit. The longer line is dropped whole, neither cut short nor run here, and the
    // result is false in both cases.
    EXPECT_FALSE(PtzEntry(console, 58722, QString(509 - 14, u'x'), post)); // 1020 bytes
    EXPECT_FALSE(PtzEntry(console, 58722, QString(510 - 14, u'x'), post)); // 1022 bytes
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].size(), 509);

    // Outside a console: live and enabled let it through, nothing is posted.
    posted.clear();
    // Only the first of these four goes through. The last one is a console whose first flag is
    // off: it gets false like the others and, unlike the console above, posts nothing.
    EXPECT_TRUE(PtzEntry({true, false, true, QStringLiteral("Cam")}, 58686, {}, post));
    EXPECT_FALSE(PtzEntry({false, false, true, QStringLiteral("Cam")}, 58686, {}, post));
    EXPECT_FALSE(PtzEntry({true, false, false, QStringLiteral("Cam")}, 58686, {}, post));
    EXPECT_FALSE(PtzEntry({false, true, true, QStringLiteral("Cam")}, 58686, {}, post));
    EXPECT_TRUE(posted.empty());

    // The owner turns "(null)" back into no text; "" stays a text.
    EXPECT_FALSE(PtzText(QStringLiteral("(null)")));
    // A null QString also counts as no text, so the result depends on Qt's difference between a
    // null string and an empty one.
    EXPECT_FALSE(PtzText(QString()));
    ASSERT_TRUE(PtzText(QStringLiteral("")));
    EXPECT_TRUE(PtzText(QStringLiteral(""))->isEmpty());
}

// One camera of the tests' protocol with a scripted HTTP side, in its own
// store.
class PtzDispatch : public ::testing::Test {
protected:
    PtzDispatch()
    {
        // m_dispatcher, a member, is built before this body runs and receives the table without
        // the protocol in it. The tests that use it rely on the protocol being looked up when a
        // command comes in.
        m_table.Register(kTestProtocol, TestProtocol());
        SetRegString(
            kRegistryRoot, kPtzCameraKey, QStringLiteral("10.0.0.9"), QStringLiteral("ip"));
        SetRegDword(kRegistryRoot, kPtzCameraKey, QStringLiteral("ip_port"), 8081);
    }
    void Run(int command, std::optional<QString> text)
    {
        m_dispatcher.Command(command, std::move(text));
    }

    // The order of the members matters: the data root comes before anything that touches the
    // store, the clock and HTTP side before the camera, and the camera, table and pad before the
    // dispatcher that is built on them.
    TempDataRoot m_root;
    zk::TestClock m_clock {1000};
    std::shared_ptr<FakePtzHttp> m_http = std::make_shared<FakePtzHttp>();
    FakePtzCamera m_camera {m_clock, m_http};
    PtzProtocolTable m_table;
    PtzPadPosition m_pad;
    PtzDispatcher m_dispatcher {m_camera, kTestProtocol, m_table, m_pad};
};

TEST_F(PtzDispatch, ReversalSwapsMovesAndMirrorsThePad)
{
    // The two reversal switches, the command given, the request the protocol must make of it, and
    // where the pad stands afterwards.
    struct Case {
        bool revh;
        bool revv;
        int command;
        const char* path; // with the pad as the protocol saw it
        QPoint padAfter;
    };
    // A reversed axis swaps its own two steps and leaves the other axis alone: with "revh", pan
    // left 58686 goes out as 58687, but tilt up stays 58688. A move keeps its number and mirrors
    // the pad instead, 30 to 100 - 30 = 70 across and 20 to 80 down.
    const Case cases[] = {
        {true, false, ptz::kPanLeft, "/echo?cmd=58687&x=30&y=20", {30, 20}},
        {true, false, ptz::kPanRight, "/echo?cmd=58686&x=30&y=20", {30, 20}},
        {true, false, ptz::kTiltUp, "/echo?cmd=58688&x=30&y=20", {30, 20}},
        {true, false, ptz::kMove, "/echo?cmd=58690&x=70&y=20", {70, 20}},
        {false, true, ptz::kTiltUp, "/echo?cmd=58689&x=30&y=20", {30, 20}},
        {false, true, ptz::kTiltDown, "/echo?cmd=58688&x=30&y=20", {30, 20}},
        {false, true, ptz::kPanLeft, "/echo?cmd=58686&x=30&y=20", {30, 20}},
        {false, true, ptz::kMove, "/echo?cmd=58690&x=30&y=80", {30, 80}},
        {true, true, ptz::kMove, "/echo?cmd=58690&x=70&y=80", {70, 80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Both switches are written in each case, because the store keeps the values of the case
        // before.
        SetRegDword(kRegistryRoot, kPtzKey, QStringLiteral("revh"), c.revh);
        SetRegDword(kRegistryRoot, kPtzKey, QStringLiteral("revv"), c.revv);
        // The mirrored position stays in the pad after a move, so it has to be put back or the
        // next move would mirror it a second time.
        m_pad.Set(QPoint(30, 20));
        m_http->paths.clear();
        // A fresh camera state: no press-and-release in between.
        PtzDispatcher dispatcher(m_camera, kTestProtocol, m_table, m_pad);
        // The move takes its target from the pad and needs no text. The steps get one, because a
        // step without a text would count as a press waiting for its release.
        dispatcher.Command(c.command,
            c.command == ptz::kMove ? std::nullopt : std::optional<QString>(QStringLiteral("")));
        EXPECT_EQ(m_http->paths, std::vector<QString> {QString::fromLatin1(c.path)});
        EXPECT_EQ(m_pad.Get(), c.padAfter);
    }
}

TEST_F(PtzDispatch, SettingsAddressAndHoldOff)
{
    // Read at every call: the camera's address and login, "ippw" empty by default.
    Run(ptz::kPreset, QStringLiteral("/p?1"));
    SetRegString(kRegistryRoot, kPtzCameraKey, QStringLiteral("op"), QStringLiteral("ipid"));
    SetRegString(kRegistryRoot, kPtzCameraKey, QStringLiteral("pw"), QStringLiteral("ippw"));
    // Stored in seconds: 7 here becomes a hold-off of 7000 for the next preset.
    SetRegDword(kRegistryRoot, kPtzKey, QStringLiteral("presettime"), 7);
    Run(ptz::kPreset, QStringLiteral("/p?2"));
    SetRegDword(kRegistryRoot, kPtzKey, QStringLiteral("useport"), 1);
    SetRegString(kRegistryRoot, kPtzKey, QStringLiteral("10.1.2.3:8080"), QStringLiteral("altip"));
    Run(ptz::kZoomIn, QStringLiteral(""));

    // One connect per command, all through the same dispatcher, so each change of the settings has
    // to show in the very next call.
    ASSERT_EQ(m_http->connects.size(), 3u);
    const auto& c = m_http->connects;
    EXPECT_EQ(std::tie(c[0].host, c[0].port, c[0].user, c[0].password),
        std::make_tuple(
            QStringLiteral("10.0.0.9"), uint16_t(8081), QStringLiteral("admin"), QString()));
    EXPECT_EQ(std::tie(c[1].user, c[1].password),
        std::make_tuple(QStringLiteral("op"), QStringLiteral("pw")));
    EXPECT_EQ(std::tie(c[2].host, c[2].port),
        std::make_tuple(QStringLiteral("10.1.2.3"), uint16_t(8080)));
    // A preset holds off for 10000 by default and for 7000 with the setting changed above. Zoom in
    // is not a preset and takes 5000, whatever "presettime" says.
    EXPECT_EQ(m_camera.HoldOffs(), (std::vector<uint32_t> {10000, 7000, 5000}));
}

TEST_F(PtzDispatch, SendResultsDecideLogAndAutomaticStop)
{
    // The results scripted for connect and request, and what the dispatcher must do about them:
    // take a hold-off, write a log line, start the timer for the automatic stop.
    struct Case {
        const char* name;
        zk::HRESULT connect;
        zk::HRESULT request;
        bool holdOff;
        const char* log; // nullptr: none
        bool timer;
    };
    // Any HTTP status counts as sent, 401 included, and so does an invalid response: the timer
    // runs and nothing is logged. A name that cannot be resolved or a timeout is logged and starts
    // no timer, though the hold-off has been taken. A failed connect ends the command before all
    // three.
    const Case cases[] = {
        {"200", 0, 200, true, nullptr, true},
        {"401", 0, 401, true, nullptr, true},
        {"not resolved", 0, ERROR_INTERNET_NAME_NOT_RESOLVED, true, "PTZ 12007: /p/go", false},
        {"invalid response", 0, ERROR_HTTP_INVALID_SERVER_RESPONSE, true, nullptr, true},
        {"timeout", 0, ERROR_INTERNET_TIMEOUT, true, "PTZ 12002: /p/go", false},
        {"connect fails", ERROR_INTERNET_INVALID_URL, 0, false, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new camera for each case, so its lists hold the effects of one command only. The HTTP
        // side is shared, and its scripted results are replaced each time.
        FakePtzCamera camera(m_clock, m_http);
        PtzDispatcher dispatcher(camera, kTestProtocol, m_table, m_pad);
        m_http->connectResults = {c.connect};
        m_http->requestResults = {c.request};
        // The query carries credentials on real cameras: it is never logged.
        dispatcher.Command(ptz::kPreset, QStringLiteral("/p/go?user=admin&pwd=secret"));
        EXPECT_EQ(camera.HoldOffs().size(), c.holdOff ? 1u : 0u);
        std::vector<std::pair<QString, int>> logs;
        // The expected text stops at "/p/go", in front of the question mark, so the check would
        // fail if any part of the query reached the log.
        if (c.log)
            logs.emplace_back(QString::fromLatin1(c.log), 1);
        EXPECT_EQ(camera.Logs(), logs);
        EXPECT_EQ(camera.Timers(),
            c.timer ? std::vector<uint32_t> {kTestDelayMs} : std::vector<uint32_t> {});
    }
}

TEST_F(PtzDispatch, SilentAndUnregisteredProtocolsSendNothing)
{
    // The silent protocol is registered on purpose: its silence must come from the dispatcher and
    // not from a missing entry in the table. The other three numbers have no entry here.
    m_table.Register(ptz::kSilentProtocol, TestProtocol());
    for (int protocol : {ptz::kSilentProtocol, 0, 119, ptz::kSerialProtocol}) {
        PtzDispatcher dispatcher(m_camera, protocol, m_table, m_pad);
        dispatcher.Command(ptz::kPanLeft, QStringLiteral(""));
        dispatcher.Command(ptz::kPreset, QStringLiteral("/p"));
    }
    EXPECT_TRUE(m_http->connects.empty());
    EXPECT_TRUE(m_camera.Timers().empty());
    EXPECT_TRUE(m_camera.HoldOffs().empty());
}

// A camera control that keeps its calls; tilt fails when told to.
class FakeCameraControl final : public IAMCameraControl {
public:
    // One Set call with the time on the test clock, so that a test can check the pause between two
    // calls as well as their values. The defaulted comparison lets whole lists be compared at
    // once.
    struct Call {
        long property;
        long value;
        long flags;
        uint64_t atMs;
        bool operator==(const Call&) const = default;
    };
    explicit FakeCameraControl(zk::Clock& clock)
        : m_clock(clock)
    {
    }
    // The control reports no range of its own. The limits and positions the commands work with
    // come from the camera's controlState, which the fixture below fills.
    zk::HRESULT GetRange(long, long*, long*, long*, long*, long*) override { return zk::E_NOTIMPL; }
    zk::HRESULT Get(long, long*, long*) override { return zk::E_NOTIMPL; }
    zk::HRESULT Set(long property, long value, long flags) override
    {
        // The call is recorded before its result is chosen, so a tilt that fails still appears in
        // the list.
        calls.push_back({property, value, flags, m_clock.NowMs()});
        return property == kCameraControlTilt && failTilt ? zk::E_FAIL : zk::S_OK;
    }
    // No lock guards this list. A test that runs a command on another thread may read it only
    // while that thread sleeps on the clock or after joining it.
    std::vector<Call> calls;
    bool failTilt = false;

private:
    zk::Clock& m_clock;
};

class PtzCameraControlProtocol : public PtzDispatch {
protected:
    PtzCameraControlProtocol()
    {
        m_camera.control = &m_control;
        auto& s = m_camera.controlState;
        // The first two numbers are the range, the third is the step and the last the current
        // position. Pan starts at 90 and tilt at -80, each less than a step from its limit, so
        // that the first step already has to be clamped. Zoom starts 10 short of 400.
        s.pan = {-100, 100, 40, 0, 2, 90};
        s.tilt = {-100, 100, 30, 0, 2, -80};
        s.zoom = {0, 0, 5, 0, 2, 390};
    }
    FakeCameraControl m_control {m_clock};
    PtzDispatcher m_cc {m_camera, ptz::kCameraControlProtocol, PtzProtocolTable::Default(), m_pad};
};

TEST_F(PtzCameraControlProtocol, StepsClampAndZoom)
{
    using Call = FakeCameraControl::Call;
    const QString empty = QStringLiteral("");
    for (int command :
        {ptz::kPanRight, ptz::kPanRight, ptz::kTiltUp, ptz::kPanLeft, ptz::kZoomIn, ptz::kZoomIn})
        m_cc.Command(command, empty);
    const auto& s = m_camera.controlState;
    // The second pan right finds the position at 100 and leaves it there, so pan left ends at 100
    // - 40 = 60. Tilt up goes from -80 by 30 past the limit and is held at -100.
    EXPECT_EQ(s.pan.current, 60); // 90 + 40 clamped at 100, then - 40
    EXPECT_EQ(s.tilt.current, -100);
    EXPECT_EQ(s.zoom.current, 400); // 390 + 10, then held at 400
    // Pan and tilt steps send the signed step with flags 0x12, in full even when the stored
    // position was clamped. Zoom sends a position with flags 2, halved: 400 goes out as 200, also
    // the second time, when nothing changes any more.
    EXPECT_EQ(m_control.calls,
        (std::vector<Call> {{kCameraControlPan, 40, 0x12, 1000},
            {kCameraControlPan, 40, 0x12, 1000}, {kCameraControlTilt, -30, 0x12, 1000},
            {kCameraControlPan, -40, 0x12, 1000}, {kCameraControlZoom, 200, 2, 1000},
            {kCameraControlZoom, 200, 2, 1000}}));

    // Zoom to the pad's vertical position: 50 % is 250, sent as half.
    m_control.calls.clear();
    m_pad.Set(QPoint(0, 50));
    m_cc.Command(ptz::kZoom, empty);
    m_cc.Command(ptz::kZoomOut, empty);
    // Zoom out continues from the position the pad has just set: 250 - 10 = 240, sent as 120.
    EXPECT_EQ(m_control.calls,
        (std::vector<Call> {
            {kCameraControlZoom, 125, 2, 1000}, {kCameraControlZoom, 120, 2, 1000}}));
    // Six steps and the two zooms above make eight. The steps that were clamped count like the
    // others.
    EXPECT_EQ(m_camera.HoldOffs(), std::vector<uint32_t>(8, 5000)); // one per command

    // Commands the control has no part in do nothing.
    m_cc.Command(ptz::kIrOn, empty);
    EXPECT_EQ(m_camera.HoldOffs().size(), 8u);
    EXPECT_TRUE(m_http->connects.empty());
}

TEST_F(PtzCameraControlProtocol, PadMovesPanThenTiltHalfASecondLater)
{
    using Call = FakeCameraControl::Call;
    // Percentages of the range -100 to 100: 25 gives -100 + 50 = -50 for pan and 75 gives -100 +
    // 150 = 50 for tilt. Both are sent as positions with flags 2.
    m_pad.Set(QPoint(25, 75));
    m_control.failTilt = true;
    // The command sleeps on the test clock between pan and tilt, so it needs a thread of its own
    // while this one moves the clock on.
    std::thread worker([&] { m_cc.Command(ptz::kMove, std::nullopt); });
    // The clock may be advanced only once the worker is asleep. Advanced too early, the 500 ms
    // would be over before the sleep began and nothing would wake the worker.
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    EXPECT_EQ(m_control.calls.size(), 1u);
    m_clock.Advance(500);
    worker.join();
    EXPECT_EQ(m_control.calls,
        (std::vector<Call> {{kCameraControlPan, -50, 2, 1000}, {kCameraControlTilt, 50, 2, 1500}}));
    // The log line holds the failed result in hex, 80004005 for E_FAIL, then the tilt range, its
    // step and its current position, still -80 after the failure.
    EXPECT_EQ(m_camera.Logs(),
        (std::vector<std::pair<QString, int>> {
            {QStringLiteral("Absolute PT: 80004005 -100 100 30 -80"), 1}}));
    // Pan and tilt belong to one command and take one hold-off between them, even when the tilt
    // fails.
    EXPECT_EQ(m_camera.HoldOffs(), std::vector<uint32_t> {5000});
}

} // namespace
