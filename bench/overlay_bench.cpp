// Overlays drawn into 1920x1080 frames as the camera thread draws them (a
// view over the bottom-up frame, a flipped painter made per frame): the
// default text item with its outline, a 320x240 picture with its colour key
// at 50 % opacity, and three items together (default text, picture, a text
// with a half-opaque background) at 30 frames a second. Each figure is the
// median time per frame against memcpy of width x height x 4 bytes measured
// in the same run. A text is rasterised again only when it changes, so the
// default item is also measured with a new text in every frame.

#include "bench/BenchSupport.h"
#include "camera/OverlayRecord.h"
#include "camera/OverlayRenderer.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Draws the items from the last to the first, as the camera thread does.
void DrawFrame(std::vector<uint8_t>& frame, const std::vector<COverlayItem*>& items)
{
    QImage view(frame.data(), kWidth, kHeight, kWidth * 4, QImage::Format_RGB32);
    QPainter painter(&view);
    painter.setTransform(QTransform(1, 0, 0, -1, 0, kHeight));
    const QRect frameRect(0, 0, kWidth, kHeight);
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        COverlayRenderer::Draw(painter, **it, frameRect);
}

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home;
    setenv("ZORVKELM_HOME", QFile::encodeName(home.path()).constData(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);

    // A 320 x 240 picture with a magenta border to key out, one to one.
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(QColor(255, 0, 255));
    for (int y = 20; y < 220; ++y)
        for (int x = 20; x < 300; ++x)
            picture.setPixel(x, y, qRgb(x % 256, y % 256, 128));
    const QString picturePath = home.filePath(QStringLiteral("logo.png"));
    picture.save(picturePath);
    COverlayItem pictureItem;
    pictureItem.m_text = picturePath;
    pictureItem.m_left = 50;
    pictureItem.m_top = 50;
    pictureItem.m_right = 50 + 320 * 1000 / kWidth + 1;
    pictureItem.m_bottom = 50 + 240 * 1000 / kHeight + 1;
    pictureItem.m_backColour = 0xFF00FF;
    pictureItem.m_alignment = 1;
    pictureItem.m_opacity = 50;
    if (!pictureItem.LoadPicture()) {
        std::fprintf(stderr, "overlay_bench: the picture did not load\n");
        return 1;
    }

    const auto defaultItem = MakeDefaultOverlayItem({kWidth, kHeight});
    COverlayItem banner;
    banner.m_text = QStringLiteral("Gate %A %H:%M");
    banner.m_font = QStringLiteral("Arial");
    banner.m_left = 20;
    banner.m_top = 20;
    banner.m_right = 600;
    banner.m_bottom = 70;
    banner.m_colour = 0x00FFFF;
    banner.m_backColour = 0x400000;
    banner.m_opacity = 50;
    banner.m_alignment = 255;

    std::vector<uint8_t> frame(size_t(kWidth) * kHeight * 4, 0x40);
    std::vector<uint8_t> copy(frame.size());
    const int runs = zk::bench::Scaled(301, 21);
    // Warm the font and glyph caches.
    for (int i = 0; i < 10; ++i)
        DrawFrame(frame, {defaultItem.get(), &pictureItem, &banner});

    const double memcpyNs = zk::bench::MedianNs(runs, [&] {
        std::memcpy(copy.data(), frame.data(), frame.size());
        frame[size_t(copy[12345]) % frame.size()] ^= 1;
    });
    const double textNs = zk::bench::MedianNs(runs, [&] { DrawFrame(frame, {defaultItem.get()}); });
    // The text cache defeated: a different text every frame, as when the
    // clock's second changes.
    int tick = 0;
    const double freshTextNs = zk::bench::MedianNs(runs, [&] {
        QImage view(frame.data(), kWidth, kHeight, kWidth * 4, QImage::Format_RGB32);
        QPainter painter(&view);
        painter.setTransform(QTransform(1, 0, 0, -1, 0, kHeight));
        const QString text = QStringLiteral("12/13/26 10:%1:%2")
                                 .arg(tick / 60 % 60, 2, 10, QChar(u'0'))
                                 .arg(tick % 60, 2, 10, QChar(u'0'));
        ++tick;
        COverlayRenderer::Draw(&text, *defaultItem, painter, QRect(0, 0, kWidth, kHeight));
    });
    const double pictureNs = zk::bench::MedianNs(runs, [&] { DrawFrame(frame, {&pictureItem}); });
    const double threeNs = zk::bench::MedianNs(runs, [&] {
        DrawFrame(frame, {defaultItem.get(), &pictureItem, &banner});
    });

    std::printf("overlay_bench at %dx%d, median per frame against memcpy of w x h x 4 (%.0f us)\n",
        kWidth, kHeight, memcpyNs / 1000);
    struct Figure {
        const char* name;
        double ns;
        double limit;
    };
    const Figure figures[] = {
        {"default text item with outline", textNs, 0.25},
        {"  the same, its text new every frame", freshTextNs, 0},
        {"320x240 picture, key, 50% opacity", pictureNs, 0.25},
        {"three items together", threeNs, 0.6},
    };
    bool ok = true;
    for (const Figure& f : figures) {
        const double ratio = f.ns / memcpyNs;
        if (f.limit <= 0) {
            std::printf("  %-36s %8.0f us  %.3fx  (once a second: %.3fx a frame at 30 fps)\n",
                f.name, f.ns / 1000, ratio, ratio / 30);
            continue;
        }
        std::printf("  %-36s %8.0f us  %.3fx  (limit %.2fx)%s\n", f.name, f.ns / 1000, ratio,
            f.limit, ratio <= f.limit ? "" : "  OVER");
        ok = ok && ratio <= f.limit;
    }
    // At 30 frames a second the three items take this share of one core.
    std::printf("  three items at 30 fps: %.2f %% of one core\n", threeNs * 30 / 1e7);
    return ok ? 0 : 2;
}
