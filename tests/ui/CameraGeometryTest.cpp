// The camera window's geometry, zoom, pan, status texts and name strip as
// tables of cases.
#include "ui/CameraGeometry.h"
#include "ui/CameraPainter.h"

#include "platform/net/AsyncSocket.h"
#include "res/strings/StringTable.h"
#include "tests/support/TempDataRoot.h"

#include <QFile>
#include <QFont>
#include <QFontMetrics>

#include <gtest/gtest.h>

#include <cerrno>

namespace zk::camview {
namespace {

TEST(CameraGeometry, VideoRectangleForSizeAspectAndNames)
{
    struct Case {
        QSize client;
        QSize aspect;
        bool names;
        QRect expected;
    };
    const Case cases[] = {
        // Area 320 x 240 (2 px margins): fits exactly.
        {{324, 244}, {320, 240}, false, {2, 2, 320, 240}},
        // Wider area: bands left and right, offset (340 - 320) / 2.
        {{344, 244}, {320, 240}, false, {12, 2, 320, 240}},
        // Taller area: bands above and below, offset (300 - 240) / 2.
        {{324, 304}, {320, 240}, false, {2, 32, 320, 240}},
        // Names: the area starts 15 px down; 242 * 4 / 3 = 322.67 truncates.
        {{344, 259}, {320, 240}, true, {11, 15, 322, 242}},
        // Height doubled for a half-height frame (display aspect 704 x 480).
        {{400, 300}, {704, 480}, false, {2, 15, 396, 270}},
        // Aspect not known yet (0 x 0, 0 x 240, 320 x 0): the whole area.
        {{200, 100}, {0, 0}, false, {2, 2, 196, 96}},
        {{200, 100}, {0, 240}, true, {2, 15, 196, 83}},
        {{200, 100}, {320, 0}, false, {2, 2, 196, 96}},
        // A window smaller than its margins: an empty rectangle, no negative size.
        {{3, 10}, {320, 240}, true, {2, 15, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.client.width() << "x" << c.client.height() << " aspect "
                                        << c.aspect.width() << "x" << c.aspect.height()
                                        << (c.names ? " names" : ""));
        const QRect got = CalcVideoRect(QRect(QPoint(0, 0), c.client), c.aspect, c.names);
        EXPECT_EQ(got, c.expected) << got.x() << "," << got.y() << " " << got.width() << "x"
                                   << got.height();
    }
}

TEST(CameraGeometry, WheelZoomAndPan)
{
    const QSize image(640, 480);
    const QRect whole(0, 0, 640, 480);
    const QRect video(10, 20, 320, 240); // half the image's size on screen
    const QPoint centre(0, 0);

    struct Case {
        const char* what;
        ZoomView start;
        int steps;
        QPoint point;
        double factor;
        QRect source; // empty: not checked
    };
    const Case cases[] = {
        {"one notch towards the user", {whole, 1.0}, -1, centre, 0.9, {32, 24, 576, 432}},
        {"away from the user on a whole image", {whole, 1.0}, 1, centre, 1.0, whole},
        {"many notches in stop at 0.1", {whole, 1.0}, -40, centre, 0.1, {288, 216, 64, 48}},
        {"back out to 0.98 or more is whole", {{32, 24, 576, 432}, 0.9}, 1, centre, 1.0, whole},
        {"0.95 stays zoomed", {whole, 0.95 * 0.9}, 1, centre, 0.95, {}},
        {"top-left corner keeps the source inside", {whole, 1.0}, -3, {10, 20}, 0.729,
            {0, 0, 466, 349}},
        {"bottom-right corner", {whole, 1.0}, -3, {329, 259}, 0.729, {173, 130, 466, 349}},
        // Without the clamp these would start at -64 or end at 704.
        {"out at the bottom-right moves the source back inside", {{0, 0, 576, 432}, 0.9}, 1,
            {329, 259}, 1.0, whole},
        {"out at the top-left moves the source back inside", {{64, 48, 576, 432}, 0.9}, 1,
            {10, 20}, 1.0, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ZoomView got = ZoomAt(c.start, image, video, c.steps, c.point);
        EXPECT_NEAR(got.factor, c.factor, 1e-9);
        EXPECT_TRUE(whole.contains(got.source)) << got.source.x() << "," << got.source.y();
        if (!c.source.isEmpty()) {
            EXPECT_EQ(got.source, c.source)
                << got.source.x() << "," << got.source.y() << " " << got.source.width() << "x"
                << got.source.height();
        }
    }

    // The image point under the cursor stays under it (within a pixel).
    ZoomView view {whole, 1.0};
    const QPoint cursor(10 + 97, 20 + 61);
    const auto imagePoint = [&](const ZoomView& v) {
        return QPointF(v.source.left() + (cursor.x() - video.left()) * double(v.source.width()) / video.width(),
            v.source.top() + (cursor.y() - video.top()) * double(v.source.height()) / video.height());
    };
    for (int steps : {-1, -2, -5, 3, -1}) {
        const QPointF before = imagePoint(view);
        view = ZoomAt(view, image, video, steps, cursor);
        const QPointF now = imagePoint(view);
        EXPECT_NEAR(now.x(), before.x(), 1.0) << steps;
        EXPECT_NEAR(now.y(), before.y(), 1.0) << steps;
    }

    // Pan: one pixel per pixel, clamped at every edge.
    const QRect zoomed(100, 100, 320, 240);
    EXPECT_EQ(PanSource(zoomed, image, {5, -7}), QRect(105, 93, 320, 240));
    EXPECT_EQ(PanSource(zoomed, image, {-500, -500}), QRect(0, 0, 320, 240));
    EXPECT_EQ(PanSource(zoomed, image, {500, 500}), QRect(320, 240, 320, 240));

    // Wheel deltas: a small delta is one notch in its direction.
    const std::pair<int, int> deltas[] = {{0, 0}, {1, 1}, {-119, -1}, {120, 1}, {-240, -2},
        {359, 2}, {-360, -3}};
    for (const auto& [delta, steps] : deltas)
        EXPECT_EQ(WheelSteps(delta), steps) << delta;
}

TEST(CameraPainterText, StatusTextRowsInOrder)
{
    test::TempDataRoot root;
    LoadStringTable(QString());
    struct Case {
        const char* what;
        StatusInputs in;
        QString expected;
    };
    StatusInputs base;
    base.hasSlot = true;
    base.errorText = QStringLiteral("No route");
    base.errorSection = 1010;
    base.startupDone = true;
    const auto with = [&](auto change) {
        StatusInputs in = base;
        change(in);
        return in;
    };
    const Case cases[] = {
        {"disabled", with([](StatusInputs& in) {
             in.enabled = false;
             in.errorCode = 123;
         }),
            QStringLiteral("Disabled")},
        {"profile < 0", with([](StatusInputs& in) { in.profile = -1; }),
            QStringLiteral("Inactive")},
        {"text only", with([](StatusInputs& in) { in.errorCode = 0x80000000u; }),
            QStringLiteral("No route")},
        {"other code", with([](StatusInputs& in) { in.errorCode = 0x80000002u; }),
            QStringLiteral("Error: 80000002 (No route), block: 1010")},
        {"123", with([](StatusInputs& in) { in.errorCode = 123; }),
            QStringLiteral("Invalid device name")},
        {"1167 with the top bit", with([](StatusInputs& in) { in.errorCode = 0x80000000u | 1167; }),
            QStringLiteral("Device not connected")},
        {"2404", with([](StatusInputs& in) { in.errorCode = 2404; }),
            QStringLiteral("Device is already in use")},
        {"surface failure", with([](StatusInputs& in) { in.errorCode = 0x80070057u; }),
            QStringLiteral("Error: 80070057 (No route), block: 1010")},
        {"remote mode", with([](StatusInputs& in) { in.remoteMode = 1; }),
            QStringLiteral("Remote desktop session detected")},
        {"console", with([](StatusInputs& in) { in.console = true; }),
            QStringLiteral("Running as service")},
        // Code 0 is no error: the later rows decide.
        {"code 0 after start-up", base, QStringLiteral("Initializing")},
        {"no slot", with([](StatusInputs& in) {
             in.hasSlot = false;
             in.profile = -5;
         }),
            QStringLiteral("Initializing")},
        {"otherwise", with([](StatusInputs& in) { in.startupDone = false; }),
            QStringLiteral("Shutting down")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusText(c.in), c.expected) << c.what;

    // An override of the error text is no printf format, and a "%s" in the
    // camera's error text is shown as it is.
    const QString path = root.file(QStringLiteral("ZorvKelmLOC.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("58528\t%n%n%s %d %x %08x %s\n");
    file.close();
    LoadStringTable(path);
    StatusInputs odd = base;
    odd.errorCode = 0x80000002u;
    odd.errorText = QStringLiteral("50%s");
    EXPECT_EQ(StatusText(odd), QStringLiteral("%n%n50%s 1010 %x 80000002 %s"));
    LoadStringTable(QString());
}

// A camera that cannot reach its address shows on its tile where it tried and
// why, in words, from the socket error the connection reported; the code
// stays in the slot for whoever reads it.
TEST(CameraPainterText, ASocketErrorShowsWhereAndWhyInWords)
{
    test::TempDataRoot root;
    LoadStringTable(QString());
    const struct {
        int error;
        const char* host;
        int port;
        const char* shown;
    } cases[] = {
        {WSAECONNREFUSED, "192.0.2.10", 8080,
            "Cannot connect to 192.0.2.10:8080: connection refused"},
        {WSAETIMEDOUT, "192.0.2.10", 80, "Cannot connect to 192.0.2.10:80: connection timed out"},
        {WSAEHOSTUNREACH, "192.0.2.10", 554, "Cannot connect to 192.0.2.10:554: host unreachable"},
        {WSAENETUNREACH, "192.0.2.10", 80, "Cannot connect to 192.0.2.10:80: network unreachable"},
        {WSAHOST_NOT_FOUND, "cam.example.invalid", 80,
            "Cannot connect to cam.example.invalid:80: name not resolved"},
        // Without words the number is the reason.
        {10000 + EPROTO, "192.0.2.10", 80, "Cannot connect to 192.0.2.10:80 (socket error 10071)"},
        {WSAEINVAL, "", 80, "Cannot connect: no address is set"},
        {WSAECONNREFUSED, "::1", 80, "Cannot connect to [::1]:80: connection refused"},
    };
    for (const auto& c : cases) {
        StatusInputs in;
        in.hasSlot = true;
        in.startupDone = true;
        in.errorCode = 0x80000000u | uint32_t(c.error);
        in.errorText = ConnectFailedText(QString::fromLatin1(c.host), c.port, c.error);
        EXPECT_EQ(StatusText(in), QString::fromLatin1(c.shown)) << c.error;
    }
    EXPECT_EQ(ConnectionLostText(QStringLiteral("192.0.2.10"), 80, WSAECONNRESET),
        QStringLiteral("Connection to 192.0.2.10:80 lost: connection reset"));
}

TEST(CameraPainterText, NameStripAndPathEllipsis)
{
    struct Case {
        bool recording;
        QString path;
        bool selected;
        int width;
        QString text;
        uint32_t colour;
    };
    const Case cases[] = {
        {false, {}, false, 120, QStringLiteral("Front door (Cam1)"), kTextNormal},
        {false, {}, true, 119, QStringLiteral("Front door"), kTextSelected},
        {true, QStringLiteral("/clips/Cam1/a.zkd"), false, 400, QStringLiteral("[/clips/Cam1/a.zkd]"),
            kRecordingNormal},
        {true, {}, true, 400, QStringLiteral("..."), kRecordingSelected},
    };
    for (const Case& c : cases) {
        const NameStrip strip = NameStripText(
            QStringLiteral("Front door"), QStringLiteral("Cam1"), c.recording, c.path, c.selected, c.width);
        EXPECT_EQ(strip.text, c.text);
        EXPECT_EQ(strip.colour, c.colour) << c.text.toStdString();
        EXPECT_EQ(strip.path, c.recording);
    }

    QFont font(QStringLiteral("Lucida Sans Console"));
    font.setPixelSize(12);
    const QFontMetrics metrics(font);
    const QString path = QStringLiteral("[/srv/clips/Front door/2026/12/12/clip_0001.zkd]");
    EXPECT_EQ(ElidePath(path, metrics, 10000), path);
    const int narrow = metrics.horizontalAdvance(QStringLiteral("[/srv/...clip_0001.zkd]")) + 2;
    const QString elided = ElidePath(path, metrics, narrow);
    EXPECT_TRUE(elided.endsWith(QStringLiteral(".../clip_0001.zkd]"))) << elided.toStdString();
    EXPECT_TRUE(elided.startsWith(QStringLiteral("[/"))) << elided.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(elided), narrow);
    // Too narrow even for the file name: the file name is kept whole.
    EXPECT_EQ(ElidePath(path, metrics, 5), QStringLiteral(".../clip_0001.zkd]"));
}

} // namespace
} // namespace zk::camview
