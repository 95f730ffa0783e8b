// The camera's error state, its device check, short names and overlay
// placement.
#include "tests/camera/CameraFixture.h"

#include "camera/CameraSettings.h"
#include "camera/OverlayItem.h"

namespace zk::test {
namespace {

using CameraErrors = CameraFixture;

// Returns the registry type and raw bytes of one value under `Cameras\door`, so a test can check
// how a value is stored as well as what it holds. The result is empty both when the key can't be
// opened and when the value is absent. The key is fixed, so a test that uses this must name its
// camera "door".
std::optional<std::pair<DWORD, QByteArray>> ReadValue(const QString& name)
{
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE,
            AppKeyPath(kRegistryRoot) + QStringLiteral("\\Cameras\\door"), 0, KEY_READ, &key)
        != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::pair<DWORD, QByteArray>> result;
    // The call without a buffer only fetches the type and size; the second one fills a buffer of
    // exactly that size.
    if (RegQueryValueEx(key, name, &type, nullptr, &size) == ERROR_SUCCESS) {
        QByteArray data(int(size), '\0');
        RegQueryValueEx(key, name, &type, data.data(), &size);
        result = std::make_pair(type, data);
    }
    RegCloseKey(key);
    return result;
}

// With `showErrors` at 0 an error only reaches the log. With 1 it also goes to the status slot and
// the registry, and the stop timer is armed.
TEST_F(CameraErrors, SetErrorStopsInTheErrorStateOnlyWhileShowErrorsIsSet)
{
    CCameraWnd* camera = MakeCamera(QStringLiteral("door"), QStringLiteral("Door 1"));
    CameraStatus* slot = camera->Slot();
    // 150 characters in three distinct runs: cut to 100, the text must hold every a and b and no
    // c, which shows that the head is kept.
    const QString text = QString(50, u'a') + QString(50, u'b') + QString(50, u'c');

    camera->Engine()->showErrors = 0;
    camera->SetError(E_FAIL, text);
    EXPECT_EQ(LoadShared(slot->errorCode), 0);
    // MakeCamera has already stored the short name under this key, so an empty result means that
    // `err_num` itself was not written.
    EXPECT_FALSE(ReadValue(QStringLiteral("err_num")));
    EXPECT_TRUE(m_armed.empty());
    std::vector<LogRecord> log = CopyLogRecords();
    ASSERT_EQ(log.size(), 1u);
    // The log names the camera by its sanitized short name: "Door 1" becomes "Door_1".
    EXPECT_EQ(QString::fromUtf16(log[0].source), QStringLiteral("Door_1"));
    EXPECT_EQ(log[0].level, 2);

    camera->Engine()->showErrors = 1;
    camera->SetError(E_FAIL, text);
    EXPECT_EQ(LoadShared(slot->errorCode), E_FAIL);
    EXPECT_EQ(ReadStatusText(slot->errorText), text.left(100));
    const auto errNum = ReadValue(QStringLiteral("err_num"));
    ASSERT_TRUE(errNum);
    EXPECT_EQ(errNum->first, REG_DWORD);
    EXPECT_EQ(
        GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door"), QStringLiteral("err_num"), 0),
        DWORD(E_FAIL));
    const auto errText = ReadValue(QStringLiteral("err_text"));
    ASSERT_TRUE(errText);
    EXPECT_EQ(errText->first, REG_SZ);
    EXPECT_EQ(GetRegString(
                  kRegistryRoot, QStringLiteral("Cameras\\door"), QStringLiteral("err_text"), {}),
        text.left(100));
    // The stop is only requested here. The test never fires the timer, so it checks the arming and
    // not the stop itself.
    EXPECT_TRUE(Armed(CCameraWnd::kStopTimerId, 250));
    // Logged either way.
    EXPECT_EQ(CopyLogRecords().size(), 2u);
}

// A connection the camera's thread retries: the error shows at every try
// and is logged once for each new failure; the camera is not stopped. The
// first pictures after it clear it, logged once.
TEST_F(CameraErrors, ConnectionFailuresAreShownAtEachTryLoggedOnceAndClearedOnce)
{
    CCameraWnd* camera = MakeCamera(QStringLiteral("door"), QStringLiteral("Door 1"));
    CameraStatus* slot = camera->Slot();
    CCameraEngine& e = *camera->Engine();
    e.showErrors = 1;
    // Counts records whose whole text matches, so other log entries don't disturb the counts
    // below.
    const auto logged = [](const QString& text) {
        int n = 0;
        for (const LogRecord& r : CopyLogRecords())
            n += QString::fromUtf16(r.text) == text;
        return n;
    };
    const QString refused = QStringLiteral("OnConnect: 10061 (connection refused)");
    e.ReportConnectionRestored(); // nothing failed: nothing to say
    EXPECT_EQ(logged(QStringLiteral("Connected again")), 0);
    for (int i = 0; i < 3; ++i) {
        StoreShared(slot->errorCode, int32_t(0)); // a restart cleared the tile
        e.ReportConnectionFailure(E_FAIL, refused);
        EXPECT_EQ(LoadShared(slot->errorCode), E_FAIL);
        EXPECT_EQ(ReadStatusText(slot->errorText), refused);
    }
    // Three reports of the same failure leave one record, while the loop saw the slot's error code
    // set again after each reset.
    EXPECT_EQ(logged(refused), 1);
    // A different text counts as a new failure, even with the same error code.
    e.ReportConnectionFailure(E_FAIL, QStringLiteral("Socket error"));
    EXPECT_EQ(logged(QStringLiteral("Socket error")), 1);
    // Unlike SetError with `showErrors` at 1, reporting a connection failure arms no stop timer.
    EXPECT_TRUE(m_armed.empty());

    e.ReportConnectionRestored();
    e.ReportConnectionRestored();
    EXPECT_EQ(logged(QStringLiteral("Connected again")), 1);
    EXPECT_EQ(LoadShared(slot->errorCode), 0);
    EXPECT_EQ(ReadStatusText(slot->errorText), QString());
    // The default of 1 tells a stored 0 from a missing value, which would read as 1.
    EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\door"), QStringLiteral("err_num"), 1), 0u);
    // The same failure after the return is news again.
    e.ReportConnectionFailure(E_FAIL, refused);
    EXPECT_EQ(logged(refused), 2);
}

// Answers Pause and Run with the results fixed at construction, so each table row can choose which
// call fails.
class FakeMediaControl : public IMediaControl {
public:
    FakeMediaControl(long pause, long run)
        : m_pause(pause)
        , m_run(run)
    {
    }
    long Pause() override { return m_pause; }
    long Run() override { return m_run; }

private:
    long m_pause, m_run;
};

TEST_F(CameraErrors, CheckGraphRestartsAFailedDevice)
{
    struct Case {
        const char* name;
        int stateCode;
        int sourceType;
        int32_t slotError;
        // A `pause` of 1 makes the loop pass a null media control; `run` is then unused.
        long pause, run; // 1: no media control
        bool restart;
    };
    // The first three rows share the slot error. Only `stateCode` separates the first from the
    // second, and only `sourceType` the second from the third, so each condition is tested alone.
    const Case cases[] = {
        {"request pending", 776, 2, E_FAIL, 1, 1, false},
        {"DirectShow device with a slot error", 0, 2, E_FAIL, 1, 1, true},
        {"network camera with a slot error", 0, 4, E_FAIL, 1, 1, false},
        {"healthy graph", 0, 2, 0, S_OK, S_OK, false},
        {"pause fails", 0, 2, 0, E_FAIL, S_OK, true},
        {"run fails", 0, 2, 0, S_OK, E_FAIL, true},
        {"no graph", 0, 2, 0, 1, 1, false},
    };
    CCameraWnd* camera = MakeCamera(QStringLiteral("door"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows use one camera and one timer list; without this, a restart armed by an earlier
        // row would count for the next.
        m_armed.clear();
        camera->Engine()->stateCode = c.stateCode;
        camera->Engine()->sourceType = c.sourceType;
        StoreShared(camera->Slot()->errorCode, c.slotError);
        FakeMediaControl control(c.pause, c.run);
        camera->m_pMediaControl = c.pause == 1 ? nullptr : &control;
        camera->CheckGraph();
        EXPECT_EQ(Armed(CCameraWnd::kRestartTimerId, 250), c.restart);
        // The total is checked too, so that a second timer or one with another id fails the row.
        EXPECT_EQ(m_armed.size(), c.restart ? 1u : 0u);
    }
    // The camera outlives the loop and must not keep a pointer to a `control` that ended with its
    // round. The last row already leaves null, but this holds for any row order.
    camera->m_pMediaControl = nullptr;
    camera->Engine()->stateCode = 0;
}

// Each replaced character becomes one underscore, with no merging of runs. With `keepPath`, the
// colon, backslash, dot, percent, hash and caret stay, but spaces and forward slashes are still
// replaced. Letters outside ASCII are kept in both modes.
TEST(SanitizeShortName, ReplacesReservedCharactersAndKeepsPathOnesWhenAsked)
{
    struct Case {
        const char16_t* text;
        bool keepPath;
        const char16_t* expected;
    };
    const Case cases[] = {
        {u"Front door", false, u"Front_door"},
        {u"a/b\\c", false, u"a_b_c"},
        {u"x:y.z%1#2^3", false, u"x_y_z_1_2_3"},
        {u"x:y.z%1#2^3", true, u"x:y.z%1#2^3"},
        {u"C:\\clips\\%c cam/1.avi", true, u"C:\\clips\\%c_cam_1.avi"},
        {u"tab\there\x01", false, u"tab_here_"},
        {u"\"*?<>|$&+,;=@{}~[]`", false, u"___________________"},
        {u"Caf\u00e9-\u65e5_1", false, u"Caf\u00e9-\u65e5_1"},
        {u"", false, u""},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(SanitizeShortName(text, c.keepPath), QString::fromUtf16(c.expected));
    }
}

// Item edges are thousandths of the frame, and the frame's origin is added. In a 640x480 frame,
// left 500 gives 320 and top 930 gives 446.4, cut to 446. The aspect comes from the resulting
// pixels: (576 - 320) / (472 - 446) = 256 / 26. It is 0 when the bottom is not below the top,
// which also avoids a division by zero.
TEST(OverlayItem, ScaleToRectPlacesTheItemInTheFrame)
{
    struct Case {
        int left, top, right, bottom;
        QRect frame;
        int rcLeft, rcTop, rcRight, rcBottom;
        double aspect;
    };
    const Case cases[] = {
        {500, 930, 900, 985, QRect(0, 0, 640, 480), 320, 446, 576, 472, 256.0 / 26},
        {0, 0, 1000, 1000, QRect(10, 20, 320, 240), 10, 20, 330, 260, 320.0 / 240},
        // No height: no aspect.
        {100, 500, 200, 500, QRect(0, 0, 640, 480), 64, 240, 128, 240, 0.0},
        {100, 500, 200, 400, QRect(0, 0, 640, 480), 64, 240, 128, 193, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top);
        COverlayItem item;
        item.m_left = c.left;
        item.m_top = c.top;
        item.m_right = c.right;
        item.m_bottom = c.bottom;
        item.ScaleToRect(c.frame);
        EXPECT_EQ(item.m_rcLeft, c.rcLeft);
        EXPECT_EQ(item.m_rcTop, c.rcTop);
        EXPECT_EQ(item.m_rcRight, c.rcRight);
        EXPECT_EQ(item.m_rcBottom, c.rcBottom);
        EXPECT_DOUBLE_EQ(item.m_aspect, c.aspect);
    }
    // An item that was never placed: its defaults are an empty rectangle, full opacity, no flags
    // and no image.
    const COverlayItem empty;
    EXPECT_TRUE(empty.m_rect.isEmpty());
    EXPECT_EQ(empty.m_nStyle, CRectTracker::resizeInside);
    EXPECT_EQ(empty.m_opacity, 100);
    EXPECT_FALSE(empty.m_selected || empty.m_halfHeight || empty.m_pImage);
}

} // namespace
} // namespace zk::test
