// The motion mask editor's refresh (store the drawing into the bytes, take
// the frame, rebuild the mask and display images) at a 1920 x 1080 grid,
// against memcpy of width x height x 4 bytes measured in the same run. The
// real drawing window does the refresh, offscreen. Medians of many runs; the
// ratio is the figure that counts.

#include "bench/BenchSupport.h"
#include "camera/MotionMask.h"
#include "dialogs/CMotionMaskDlg.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QSize grid(1920, 1080);
    QImage frame(grid, QImage::Format_RGB32);
    for (int y = 0; y < grid.height(); ++y)
        for (int x = 0; x < grid.width(); ++x)
            frame.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, (x + y) & 0xFF));
    std::vector<uint8_t> bits(zk::mask::ByteCount(grid));
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = uint8_t(i * 131 + 7);
    MaskEditorSource source;
    source.currentImage = [&frame] { return frame; };
    source.grid = grid;
    source.console = true;
    CMotionMaskWnd wnd(source, bits, nullptr);
    wnd.RefreshTimer().stop();

    const size_t bytes = size_t(grid.width()) * size_t(grid.height()) * 4;
    std::vector<uint8_t> from(bytes, 0x5A);
    std::vector<uint8_t> to(bytes, 0);
    const int kRuns = zk::bench::Scaled(101, 11);
    for (int warm = 0; warm < 5; ++warm) {
        wnd.Refresh();
        std::memcpy(to.data(), from.data(), bytes);
    }
    const double refreshNs = zk::bench::MedianNs(kRuns, [&] { wnd.Refresh(); });
    const double memcpyNs = zk::bench::MedianNs(kRuns, [&] {
        std::memcpy(to.data(), from.data(), bytes);
        asm volatile("" : : "r"(to.data()) : "memory");
    });
    std::printf(
        "mask refresh 1920x1080: %.2f ms, memcpy of w*h*4: %.2f ms, ratio %.2fx (target <= 4x)\n",
        refreshNs / 1e6, memcpyNs / 1e6, refreshNs / memcpyNs);
    return 0;
}
