// The real program on a desktop (Xvfb with a window manager), its motion
// mask edited with real input: the camera's context menu opens its sheet,
// the Motion sensor page opens the mask editor. The camera shows a grey
// scene with a white box sliding along a band and records on trigger. A
// picture masked out entirely triggers nothing until "Clear" and OK make it
// count; with nothing masked the box triggers until brush strokes over its
// band and OK mask it out (the motion level stays low and no recording
// follows while the box keeps moving). The store's "maskbits" follow each OK.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QJsonObject>
#include <QScopeGuard>
#include <QThread>

namespace zk::test::motion_mask_cases {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kRate = 10;
const QString kName = QStringLiteral("box");
const QString kMotionKey = QStringLiteral("Cameras\\box\\Motion");
// The box slides along rows 200 to 279 of the picture.
constexpr int kBandTop = 200;
constexpr int kBandBottom = 280;
// Pages switched with ctrl+Tab hand the focus on to the new page's first
// control ("Enabled" here); from it the keyboard reaches "Edit mask..." after
// every control above it on the page.
constexpr int kTabsToEditMask = 15;

// The box, inside `area`, of the camera's grey scene (and its white box):
// the rows and columns holding at least 100 of its pixels, so that the grey
// edges of letters and buttons do not count. The mask editor's drawing
// window while nothing is masked.
QRect SceneIn(const QImage& screen, const QRect& area)
{
    const QRect inside = area.intersected(screen.rect());
    if (inside.isEmpty())
        return {};
    std::vector<int> rows(size_t(inside.height())), columns(size_t(inside.width()));
    for (int y = 0; y < inside.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(inside.top() + y));
        for (int x = 0; x < inside.width(); ++x) {
            const QRgb p = line[inside.left() + x];
            const int r = qRed(p), g = qGreen(p), b = qBlue(p);
            if (std::abs(r - 128) < 28 && std::abs(g - r) < 12 && std::abs(b - r) < 12) {
                ++rows[size_t(y)];
                ++columns[size_t(x)];
            }
        }
    }
    const auto span = [](const std::vector<int>& counts) {
        int first = -1, last = -1;
        for (int i = 0; i < int(counts.size()); ++i) {
            if (counts[size_t(i)] >= 100) {
                first = first < 0 ? i : first;
                last = i;
            }
        }
        return std::pair {first, last};
    };
    const auto [top, bottom] = span(rows);
    const auto [left, right] = span(columns);
    if (top < 0 || left < 0)
        return {};
    return QRect(QPoint(inside.left() + left, inside.top() + top),
        QPoint(inside.left() + right, inside.top() + bottom));
}

// The bits of a stored mask: cell k is bit k mod 8 of byte k / 8.
bool CellActive(const std::vector<uint8_t>& bits, int x, int y)
{
    const size_t k = size_t(y) * kWidth + size_t(x);
    return (bits[k / 8] >> (k % 8)) & 1;
}

class ProgramMotionMaskIntegration : public ProgramFixture {
protected:
    std::vector<uint8_t> MaskBits()
    {
        UniqueHKEY key(OpenAppSubKey(kRegistryRoot, kMotionKey));
        if (!key)
            return {};
        std::vector<uint8_t> bits(kWidth * kHeight / 8 + 16);
        DWORD type = 0;
        DWORD size = DWORD(bits.size());
        if (RegQueryValueEx(key.get(), QStringLiteral("maskbits"), &type, bits.data(), &size)
            != ERROR_SUCCESS)
            return {};
        bits.resize(size);
        return bits;
    }
    QJsonObject Slot()
    {
        return ReadStatusBlock(DataRoot(), {0})
            .value(QStringLiteral("slots"))
            .toObject()
            .value(QStringLiteral("0"))
            .toObject();
    }
    // The camera records on trigger: its clips count the triggers.
    int Triggers() const
    {
        return int(QDir(m_root.file(QStringLiteral("New")))
                       .entryList({QStringLiteral("*.zkd")}, QDir::Files)
                       .size());
    }
    int Recording() { return Slot().value(QStringLiteral("recording")).toInt(-1); }
    // The detector's motion level: 1 and above is motion.
    double Level() { return Slot().value(QStringLiteral("motionValue")).toDouble(-1); }

    // The camera's picture on the layout, as the user finds it.
    QRect WaitForScene(XvfbSession& x, const QRect& area, int timeoutMs)
    {
        QRect scene;
        WaitUntil(
            [&] {
                scene = SceneIn(GrabScreen(x), area);
                return scene.width() >= 300 && scene.height() >= 200;
            },
            timeoutMs, 500);
        return scene;
    }

    // The context menu's "&Camera properties...", then the "Motion sensor"
    // page and its "Edit mask..." button: the editor's window.
    QByteArray OpenMaskEditor(XvfbSession& x, const QPoint& tile, const QString& shot)
    {
        x.Xdotool(
            {QStringLiteral("mousemove"), QString::number(tile.x()), QString::number(tile.y())});
        QThread::msleep(200);
        x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
        QThread::msleep(1000);
        x.Xdotool({QStringLiteral("key"), QStringLiteral("c")});
        m_sheet = FindWindow(x, QStringLiteral("^box$"), 20000);
        if (m_sheet.isEmpty()) {
            ADD_FAILURE() << "no camera sheet";
            return {};
        }
        SendKeys(x, m_sheet,
            {QStringLiteral("ctrl+Tab"), QStringLiteral("ctrl+Tab"), QStringLiteral("ctrl+Tab")});
        QThread::msleep(500);
        Screenshot(x, shot + QStringLiteral("-page"));
        SendKeys(x, m_sheet, QStringList(kTabsToEditMask, QStringLiteral("Tab")));
        QThread::msleep(300);
        SendKeys(x, m_sheet, {QStringLiteral("space")});
        const QByteArray editor = FindWindow(x, QStringLiteral("^Edit motion mask$"), 20000);
        if (editor.isEmpty())
            ADD_FAILURE() << "no mask editor";
        return editor;
    }
    // OK on the editor, then on the sheet.
    void ConfirmBoth(XvfbSession& x, const QByteArray& editor)
    {
        SendKeys(x, editor, {QStringLiteral("Return")});
        EXPECT_TRUE(WaitUntil(
            [&] { return FindWindow(x, QStringLiteral("^Edit motion mask$"), 0).isEmpty(); },
            10000))
            << "the editor stayed open";
        SendKeys(x, m_sheet, {QStringLiteral("Return")});
        EXPECT_TRUE(
            WaitUntil([&] { return FindWindow(x, QStringLiteral("^box$"), 0).isEmpty(); }, 10000))
            << "the sheet stayed open";
    }

    // Horizontal brush strokes (17 window pixels high) across the drawing
    // window, covering the band with a margin.
    static void PaintBand(XvfbSession& x, const QRect& drawing)
    {
        const double scale = double(drawing.width()) / kWidth;
        const int top = drawing.top() + int((kBandTop - 16) * scale);
        const int bottom = drawing.top() + int((kBandBottom + 16) * scale);
        const QString left = QString::number(drawing.left() + 1);
        const QString middle = QString::number(drawing.center().x());
        const QString right = QString::number(drawing.right() - 1);
        for (int y = top + 7; y < bottom + 9; y += 10) {
            const QString row = QString::number(y);
            x.Xdotool({QStringLiteral("mousemove"), left, row});
            x.Xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
            x.Xdotool({QStringLiteral("mousemove"), middle, row});
            x.Xdotool({QStringLiteral("mousemove"), right, row});
            x.Xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
            QThread::msleep(100);
        }
        QThread::msleep(700);
    }

    // The moving-box camera, its motion settings with every mask byte
    // `fill`, and the program on the desktop showing its picture.
    void StartWithMask(uint8_t fill)
    {
        MjpegCameraOptions options;
        options.size = QSize(kWidth, kHeight);
        options.rate = kRate;
        options.pattern = QStringLiteral("moving");
        options.extra = {QStringLiteral("--move-at"), QStringLiteral("0")};
        PeerProcess* camera = StartMjpegCamera(options);
        ASSERT_TRUE(camera);
        AddNetworkCamera(kName, camera->port(), kRate);
        // Motion detection on with a mask, recording on trigger.
        for (const auto& [name, value] : {std::pair {"enabled", 1}, {"sense", 7000}, {"mask", 1},
                 {"maskw", kWidth}, {"maskh", kHeight}})
            SetRegDword(kRegistryRoot, kMotionKey, QString::fromLatin1(name), DWORD(value));
        {
            const std::vector<uint8_t> stored(kWidth * kHeight / 8, fill);
            UniqueHKEY motion(OpenAppSubKey(kRegistryRoot, kMotionKey));
            ASSERT_TRUE(motion);
            ASSERT_EQ(RegSetValueEx(motion.get(), QStringLiteral("maskbits"), REG_BINARY,
                          stored.data(), DWORD(stored.size())),
                ERROR_SUCCESS);
        }
        const QString clips = QStringLiteral("Cameras\\box\\Clips");
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 2);
        SetRegDword(kRegistryRoot, clips, QStringLiteral("movieformat"), 1);
        SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);

        ASSERT_TRUE(m_x.Start()) << m_x.Error().toStdString();
        const QByteArray frame = StartOnDesktop(m_x);
        ASSERT_FALSE(frame.isEmpty()) << "no main window";
        // The camera starts with the program: longer beside other suites.
        m_tile = WaitForScene(m_x, m_x.WindowGeometry(frame), 90000);
        ASSERT_TRUE(m_tile.isValid()) << "the camera's picture did not show";
    }

    void TearDown() override
    {
        // The program goes before the display does.
        if (m_program) {
            m_program->kill();
            m_program->waitForFinished(5000);
        }
    }

    XvfbSession m_x;
    QRect m_tile;
    QByteArray m_sheet;
};

TEST_F(ProgramMotionMaskIntegration, ClearingAMaskedOutPictureLetsTheBoxTrigger)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_NO_FATAL_FAILURE(StartWithMask(0x00));
    XvfbSession& x = m_x;

    // ---- All masked out: the moving box triggers nothing. ----
    const uint32_t frames = FramesOfSlot(DataRoot(), 0);
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) >= frames + 40; }, 60000));
    EXPECT_EQ(Triggers(), 0);
    EXPECT_EQ(Recording(), 0);
    EXPECT_LT(Level(), 1.0);

    // ---- "Clear" and OK: every cell counts, the box triggers. ----
    const QByteArray editor
        = OpenMaskEditor(x, m_tile.center(), QStringLiteral("motion-mask-clear-1"));
    ASSERT_FALSE(editor.isEmpty());
    Screenshot(x, QStringLiteral("motion-mask-clear-2-editor"));
    // The editor opens with OK focused; "Clear" follows Cancel and Help.
    SendKeys(x, editor, {QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab")});
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("motion-mask-clear-3-focused"));
    SendKeys(x, editor, {QStringLiteral("space")});
    QThread::msleep(800);
    Screenshot(x, QStringLiteral("motion-mask-clear-4-cleared"));
    ConfirmBoth(x, editor);
    const std::vector<uint8_t> bits = MaskBits();
    ASSERT_EQ(bits.size(), size_t(kWidth * kHeight / 8));
    EXPECT_EQ(std::count(bits.begin(), bits.end(), uint8_t(0xFF)), ptrdiff_t(bits.size()));
    // The detector learns the scene again (2.5 s), then the make time.
    EXPECT_TRUE(WaitUntil([&] { return Triggers() >= 1; }, 30000)) << "no trigger";
    EXPECT_TRUE(WaitUntil([&] { return Recording() == 1; }, 10000));
    Screenshot(x, QStringLiteral("motion-mask-clear-5-triggered"));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

TEST_F(ProgramMotionMaskIntegration, PaintingOverTheBoxsPathStopsItsTriggers)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_NO_FATAL_FAILURE(StartWithMask(0xFF));
    XvfbSession& x = m_x;

    // ---- Nothing masked out: the box triggers a recording. ----
    ASSERT_TRUE(WaitUntil([&] { return Recording() == 1; }, 60000)) << "no trigger";

    // ---- Brush strokes over the box's band and OK: the box no longer counts. ----
    const QByteArray editor
        = OpenMaskEditor(x, m_tile.center(), QStringLiteral("motion-mask-paint-1"));
    ASSERT_FALSE(editor.isEmpty());
    // The camera's picture fills the drawing window, in the grid's aspect,
    // once the editor has painted (before, the layout's picture shows
    // through); the same box twice running.
    QRect drawing, before;
    ASSERT_TRUE(WaitUntil(
        [&] {
            before = std::exchange(drawing, SceneIn(GrabScreen(x), ClientArea(x, editor)));
            return drawing == before && drawing.width() >= 200
                && std::abs(drawing.width() * kHeight - drawing.height() * kWidth) < 2 * kWidth;
        },
        20000, 500))
        << "no camera picture in the editor: " << drawing.x() << "," << drawing.y() << " "
        << drawing.width() << "x" << drawing.height();
    PaintBand(x, drawing);
    Screenshot(x, QStringLiteral("motion-mask-paint-2-painted"));
    ConfirmBoth(x, editor);
    const std::vector<uint8_t> bits = MaskBits();
    ASSERT_EQ(bits.size(), size_t(kWidth * kHeight / 8));
    // The band the box slides along is masked out, the rest still counts.
    int bandActive = 0, restInactive = 0;
    for (int row = 0; row < kHeight; ++row) {
        for (int column = 0; column < kWidth; ++column) {
            if (row >= kBandTop && row < kBandBottom)
                bandActive += CellActive(bits, column, row);
            else if (row < kBandTop - 40 || row >= kBandBottom + 40)
                restInactive += !CellActive(bits, column, row);
        }
    }
    EXPECT_EQ(bandActive, 0);
    EXPECT_EQ(restInactive, 0);
    // The clip ends after the break time (5 s); no motion and no trigger
    // follow for ten seconds of the box moving.
    ASSERT_TRUE(WaitUntil([&] { return Recording() == 0; }, 40000)) << "the recording goes on";
    const int triggers = Triggers();
    // The pictures counted meanwhile (the sheet's OK may restart the camera,
    // which counts from 0 again).
    uint32_t counted = 0;
    uint32_t last = FramesOfSlot(DataRoot(), 0);
    double level = 0;
    bool recorded = false;
    WaitUntil(
        [&] {
            level = std::max(level, Level());
            recorded = recorded || Recording() != 0;
            const uint32_t now = FramesOfSlot(DataRoot(), 0);
            counted += now >= last ? now - last : now;
            last = now;
            return false;
        },
        10000, 200);
    EXPECT_LT(level, 1.0) << "motion while the band is masked out";
    EXPECT_FALSE(recorded);
    EXPECT_EQ(Triggers(), triggers);
    EXPECT_GE(counted, 20u) << "the camera stalled";
    Screenshot(x, QStringLiteral("motion-mask-paint-3-quiet"));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::motion_mask_cases
