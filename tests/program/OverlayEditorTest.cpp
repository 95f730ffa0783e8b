// The real program on a desktop (Xvfb with a window manager), its overlays
// edited with real input: the camera's context menu opens its sheet, the
// Video page's "Edit..." opens the layout editor over the camera's picture
// (a 320 x 240 red-over-blue Motion JPEG camera), "Add text/time..." adds a
// white "%Y", a drag moves it from the middle to the upper part, and OK on
// the editor and the sheet store it. The camera's key then holds one
// 692-byte record at the moved place, and the camera's JPEG on the web
// server shows the text there and nothing in the middle.
#include "app/RegistryHelpers.h"
#include "camera/OverlayRecord.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QThread>

namespace zk::test::overlay_editor_cases {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
const QString kName = QStringLiteral("ov");
const QString kKey = QStringLiteral("Cameras\\ov");
const QString kEditorTitle = QStringLiteral("^Text and Graphics Video Overlay$");
const QString kTextTitle = QStringLiteral("^Text overlay$");
// Pages switched with ctrl+Tab hand the focus on to the Video page's device
// list, grey for a network camera, so on to "Configure..."; from there the
// keyboard reaches "Edit..." after the size and rate boxes, the two flips
// and the de-interlace list.
constexpr int kTabsToEdit = 6;

class ProgramOverlayEditorIntegration : public ProgramFixture {
protected:
    // The sizes of the values under the camera's "Overlay" key.
    std::vector<DWORD> RecordSizes()
    {
        std::vector<DWORD> sizes;
        UniqueHKEY key(OpenAppSubKey(
            kRegistryRoot, kKey + QStringLiteral("\\Overlay"), KeyOpen::ExistingOnly));
        if (!key)
            return sizes;
        for (DWORD i = 0;; ++i) {
            QString name;
            DWORD type = 0;
            DWORD size = 0;
            if (RegEnumValue(key.get(), i, &name, &type, nullptr, &size) != ERROR_SUCCESS)
                break;
            sizes.push_back(size);
        }
        return sizes;
    }
    // The camera's picture from the web server, or a null image.
    QImage Served()
    {
        QImage image;
        const HttpAnswer answer = Fetch(QStringLiteral("/image/ov.jpg"), 10);
        if (answer.status != 200 || !image.loadFromData(answer.body, "JPG"))
            return {};
        return image.convertToFormat(QImage::Format_RGB32);
    }
    // The near-white pixels of `image` inside `rect`: the text, where the
    // camera shows only red and blue.
    static int WhiteIn(const QImage& image, const QRect& rect)
    {
        int white = 0;
        const QRect inside = rect.intersected(image.rect());
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QRgb p = image.pixel(x, y);
                white += qRed(p) > 180 && qGreen(p) > 180 && qBlue(p) > 180 ? 1 : 0;
            }
        return white;
    }
};

TEST_F(ProgramOverlayEditorIntegration, ATextAddedAndMovedInTheEditorIsStoredAndServed)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    PeerProcess camera = RedOverBlueShellCamera();
    ASSERT_TRUE(camera.start()) << camera.error().toStdString();
    AddNetworkCamera(kName, camera.port(), 10, QStringLiteral("/"));
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("ip_device"), 144);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("xres"), kWidth);
    SetRegDword(kRegistryRoot, kKey, QStringLiteral("yres"), kHeight);
    // Live at once, not after the start-up countdown.
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";
    // "Edit..." needs a camera with a picture.
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 40000)) << "no picture";

    const QByteArray sheet = OpenCameraSheetPage(x, frame, QStringLiteral("^ov$"), 1);
    ASSERT_FALSE(sheet.isEmpty()) << "no camera sheet";
    SendKeys(x, sheet, QStringList(kTabsToEdit, QStringLiteral("Tab")));
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("overlay-editor-xvfb-1-page"));
    SendKeys(x, sheet, {QStringLiteral("space")});
    const QByteArray editor = FindWindow(x, kEditorTitle, 20000);
    ASSERT_FALSE(editor.isEmpty()) << "no overlay editor";
    QThread::msleep(500);

    // "Add text/time..." has the editor's first focus; the text dialog's
    // first is its text.
    SendKeys(x, editor, {QStringLiteral("space")});
    const QByteArray text = FindWindow(x, kTextTitle, 20000);
    ASSERT_FALSE(text.isEmpty()) << "no text dialog";
    QThread::msleep(500);
    TypeText(x, text, QStringLiteral("%Y"));
    SendKeys(x, text, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil([&] { return FindWindow(x, kTextTitle, 0).isEmpty(); }, 10000))
        << "the text dialog stayed open";

    // The editor's window is the camera's picture; the new text stands in
    // its middle. Dragged a quarter of the window's height up.
    QRect window;
    ASSERT_TRUE(WaitUntil(
        [&] {
            window = RedOverBlueIn(GrabScreen(x), ClientArea(x, editor));
            return window.width() >= 200 && window.height() >= 150;
        },
        10000, 300))
        << "no picture in the editor";
    const QPoint from = window.center();
    const QPoint to = from - QPoint(0, window.height() / 4);
    x.Xdotool({QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y())});
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    for (int step = 1; step <= 4; ++step) {
        const QPoint at = from + (to - from) * step / 4;
        QThread::msleep(100);
        x.Xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
    }
    QThread::msleep(200);
    x.Xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    QThread::msleep(300);
    Screenshot(x, QStringLiteral("overlay-editor-xvfb-2-moved"));

    SendKeys(x, editor, {QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntil([&] { return FindWindow(x, kEditorTitle, 0).isEmpty(); }, 10000))
        << "the editor stayed open";
    SendKeys(x, sheet, {QStringLiteral("Return")});
    ASSERT_TRUE(
        WaitUntil([&] { return FindWindow(x, QStringLiteral("^ov$"), 0).isEmpty(); }, 10000))
        << "the sheet stayed open";

    // One record, in the stored form, at the moved place: centred across,
    // a quarter of the height above the middle.
    const QString keyPath = AppKeyPath(kRegistryRoot) + QStringLiteral("\\") + kKey;
    ASSERT_TRUE(WaitUntil([&] { return !LoadOverlayItems(keyPath).empty(); }, 10000))
        << "no overlay stored";
    EXPECT_EQ(RecordSizes(), std::vector<DWORD> {692});
    const OverlayList items = LoadOverlayItems(keyPath);
    ASSERT_EQ(items.size(), 1u);
    const COverlayItem& item = *items[0];
    EXPECT_EQ(item.m_text, QStringLiteral("%Y"));
    EXPECT_EQ(item.m_colour, 0x00FFFFFFu);
    EXPECT_NEAR((item.m_top + item.m_bottom) / 2, 250, 40) << item.m_top << " " << item.m_bottom;
    EXPECT_NEAR((item.m_left + item.m_right) / 2, 500, 40) << item.m_left << " " << item.m_right;

    // The restarted camera's picture shows the text there, not in the middle.
    const QRect stored(QPoint(item.m_left * kWidth / 1000, item.m_top * kHeight / 1000),
        QPoint(item.m_right * kWidth / 1000, item.m_bottom * kHeight / 1000));
    const QRect middle(kWidth / 4, kHeight / 2 - 10, kWidth / 2, 20);
    QImage served;
    EXPECT_TRUE(WaitUntil(
        [&] {
            served = Served();
            return served.size() == QSize(kWidth, kHeight) && WhiteIn(served, stored) >= 20;
        },
        40000, 300))
        << "no text in the served picture";
    EXPECT_EQ(WhiteIn(served, middle), 0);
    served.save(BuildPath(QStringLiteral("test-output/overlay-editor-xvfb-3-served.png")));

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::overlay_editor_cases
