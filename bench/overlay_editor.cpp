// One paint of the overlay editor's drawing window (704 x 528) over a
// 1280 x 960 camera picture holding 10 items (texts with the time and
// pictures, one keyed and half opaque), against stretching the picture alone
// into a window of that size in the same run. The real window paints,
// offscreen. Medians of many runs; the ratio is the figure that counts.

#include "bench/BenchSupport.h"
#include "dialogs/COverlayLayoutDlg.h"

#include <QApplication>
#include <QPainter>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QImage background(1280, 960, QImage::Format_RGB32);
    for (int y = 0; y < background.height(); ++y)
        for (int x = 0; x < background.width(); ++x)
            background.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, (x + y) & 0xFF));
    QTemporaryDir dir;
    QImage logo(160, 80, QImage::Format_RGB32);
    logo.fill(QColor(0, 200, 0));
    const QString logoPath = dir.filePath(QStringLiteral("logo.png"));
    logo.save(logoPath);

    OverlayList items;
    for (int i = 0; i < 10; ++i) {
        auto item = std::make_unique<COverlayItem>();
        const int left = 50 + (i % 5) * 180;
        const int top = 50 + (i / 5) * 400;
        item->m_left = left;
        item->m_top = top;
        if (i % 2 == 0) {
            item->m_text = QStringLiteral("Cam %1 %a %Y-%m-%d %H:%M:%S").arg(i);
            item->m_font = QStringLiteral("DejaVu Sans");
            item->m_colour = 0xFFFFFF;
            item->m_opacity = 50;
            item->m_outline = 1;
            item->m_right = left + 300;
            item->m_bottom = top + 40;
        } else {
            item->m_text = logoPath;
            item->m_right = left + 150;
            item->m_bottom = top + 100;
            item->m_opacity = i == 1 ? 50 : 100;
            item->m_alignment = i == 1 ? 1 : 0;
            item->m_backColour = 0;
            item->LoadPicture();
        }
        items.push_back(std::move(item));
    }
    COverlayLayoutWnd wnd(background, items, nullptr);
    wnd.resize(704, 528);
    wnd.show();
    QApplication::processEvents();
    QImage target(704, 528, QImage::Format_RGB32);

    const int kRuns = zk::bench::Scaled(101, 11);
    for (int warm = 0; warm < 5; ++warm)
        wnd.repaint();
    // A paint as the window gets one: into its backing store.
    const double paintNs = zk::bench::MedianNs(kRuns, [&] { wnd.repaint(); });
    const double composeNs = zk::bench::MedianNs(kRuns, [&] { wnd.Compose(); });
    const double stretchNs = zk::bench::MedianNs(kRuns, [&] {
        QPainter painter(&target);
        painter.drawImage(QRect(0, 0, 704, 528), background);
    });
    std::printf("overlay editor paint, 10 items on 1280x960 into 704x528: %.2f ms per paint "
                "(%.2f ms of it composing), background stretch alone: %.2f ms, ratio %.2fx "
                "(target <= 2x)\n",
        paintNs / 1e6, composeNs / 1e6, stretchNs / 1e6, paintNs / stretchNs);
    return 0;
}
