// One full paint of the main window's status bar, 1920 pixels wide, with 64
// camera slots and every lamp lit, against the same layers (background,
// wells at a third of full opacity, nine lamps) and the two texts drawn with
// QPainter from pixmaps already scaled into the same buffer, measured in the
// same run. Also a paint right after a size change (the scaled layers
// rebuilt). Offscreen; medians of many runs, the ratios are the figures.

#include "app/SharedStatusBlock.h"
#include "bench/BenchSupport.h"
#include "remote/AltThread.h"
#include "ui/MainStatusBar.h"
#include "ui/StatusLamps.h"
#include "ui/controls/BitmapResources.h"

#include <QApplication>
#include <QPainter>

#include <cstdio>
#include <memory>
#include <vector>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    constexpr int kWidth = 1920, kHeight = 22, kCameras = 64;

    auto block = std::make_unique<SharedStatusBlock>();
    ResetSharedStatusBlock(*block);
    std::vector<const CameraStatus*> cameraSlots;
    for (int i = 0; i < kCameras; ++i) {
        CameraStatus& slot = block->cameras[i];
        // Only the last camera lights the lamps: every slot is looked at.
        const uint8_t on = i == kCameras - 1 ? 1 : 0;
        for (int a = 0; a < 5; ++a)
            slot.alertActivity[a] = on;
        slot.postingActivity = on;
        slot.recording = on;
        slot.triggered = on;
        cameraSlots.push_back(&slot);
    }
    block->remoteActive = 1;
    block->logAlertCount = 2;

    CMainStatusBar bar(nullptr);
    bar.SetHooks({.lamps = [&]() -> std::optional<StatusLampSet> {
        return ComputeStatusLamps(*block, cameraSlots);
    }});
    bar.resize(kWidth, kHeight);
    bar.SetPaneText(0, QStringLiteral("Going live in 0:29..."));
    bar.SetPaneText(1, QStringLiteral("512K"));
    QPixmap buffer(kWidth, kHeight);

    // The reference: the layers scaled once, then only drawn.
    const QImage background = zk::LoadBitmapResource(CMainStatusBar::kBackgroundBitmap);
    QPixmap backgroundLayer(kWidth, kHeight);
    {
        QPainter p(&backgroundLayer);
        p.drawImage(QRect(0, 0, kWidth - 180, kHeight), background,
                    QRect(0, 0, background.width() - 180, background.height()));
        p.drawImage(QPoint(kWidth - 180, 0), background,
                    QRect(background.width() - 180, 0, 180, background.height()));
    }
    const QRect strip = bar.LampStripRect();
    const QPixmap wellsLayer = QPixmap::fromImage(
        zk::LoadBitmapResource(CMainStatusBar::kWellsBitmap).scaled(strip.size()));
    const QImage lamps = zk::LoadBitmapResource(CMainStatusBar::kLampsBitmap);
    std::vector<QPixmap> lampLayers;
    for (int k = 0; k < kLampCount; ++k)
        lampLayers.push_back(QPixmap::fromImage(
            lamps.copy(22 * k, 0, 22, lamps.height()).scaled(22, strip.height())));
    QFont font(QStringLiteral("Lucida Sans Console"));
    font.setPixelSize(12);
    const auto reference = [&] {
        QPainter p(&buffer);
        p.drawPixmap(0, 0, backgroundLayer);
        p.setPen(Qt::white);
        p.setFont(font);
        p.drawText(bar.PartRect(0).adjusted(6, 1, 0, -2), Qt::AlignLeft | Qt::AlignVCenter,
                   bar.PaneText(0));
        p.drawText(bar.PartRect(1).adjusted(6, 1, 0, -2), Qt::AlignLeft | Qt::AlignVCenter,
                   bar.PaneText(1));
        p.setOpacity(0.33);
        p.drawPixmap(strip.topLeft(), wellsLayer);
        p.setOpacity(1.0);
        for (int k = 0; k < kLampCount; ++k)
            p.drawPixmap(strip.left() + 22 * k, strip.top(), lampLayers[size_t(k)]);
    };

    const int kRuns = zk::bench::Scaled(2001, 101);
    for (int warm = 0; warm < 50; ++warm) {
        bar.Render(buffer);
        reference();
    }
    const double paintNs = zk::bench::MedianNs(kRuns, [&] { bar.Render(buffer); });
    const double referenceNs = zk::bench::MedianNs(kRuns, reference);
    int width = kWidth;
    const double resizedNs = zk::bench::MedianNs(201, [&] {
        width = width == kWidth ? kWidth - 1 : kWidth;
        bar.resize(width, kHeight);
        bar.Render(buffer);
    });
    std::printf("status bar paint %dpx, %d cameras, 9 lamps: %.1f us, layers from scaled "
                "pixmaps: %.1f us, ratio %.2fx (target <= 1.5x)\n",
                kWidth, kCameras, paintNs / 1e3, referenceNs / 1e3, paintNs / referenceNs);
    std::printf("paint after a size change (layers rebuilt): %.1f us, ratio %.2fx\n",
                resizedNs / 1e3, resizedNs / referenceNs);
    return 0;
}
