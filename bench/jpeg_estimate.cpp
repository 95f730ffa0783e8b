// The Webcast page's JPEG size estimate on a 1920x1080 picture at scale 100
// and 50, quality 85: a change of the quality alone (the scaled picture kept)
// against a bare JpegEncoder::Encode of the same scaled picture, measured in
// the same run, interleaved; and the full estimate with the scaling.

#include "bench/BenchSupport.h"
#include "dialogs/JpegSizeEstimate.h"
#include "platform/media/JpegEncoder.h"

#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const int kRounds = zk::bench::Scaled(41, 5);

QImage MakePicture()
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < kHeight; ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < kWidth; ++x) {
            const int noise = int(random() % 24);
            row[x] = qRgb((x * 255 / kWidth + noise) & 0xFF, (y * 255 / kHeight + noise) & 0xFF,
                ((x + y) / 8 + noise) & 0xFF);
        }
    }
    return image;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

} // namespace

int main()
{
    const QImage picture = MakePicture();
    std::printf("jpeg_estimate: %dx%d picture, quality 85 (medians of %d rounds)\n", kWidth,
        kHeight, kRounds);
    bool withinBound = true;
    for (const int scale : {100, 50}) {
        CJpegSizeEstimate estimate(picture);
        Require(estimate.Bytes(scale, 85).has_value(), "estimate");
        const std::vector<uint8_t> scaled = estimate.ScaledFrame();
        const QSize size = estimate.ScaledSize();
        zk::JpegEncoder bare;
        std::vector<uint8_t> jpeg;
        std::vector<double> qualityOnly, reference, full;
        const int other = scale == 100 ? 99 : 51;
        for (int i = 0; i < kRounds; ++i) {
            // Quality only: the scale stays, so one encode.
            auto begin = zk::bench::Clock::now();
            Require(estimate.Bytes(scale, 85 + (i & 1)).has_value(), "estimate");
            qualityOnly.push_back(zk::bench::Seconds(begin));

            begin = zk::bench::Clock::now();
            Require(
                bare.Encode(scaled.data(), size.width(), size.height(), 0, 0, 85 + (i & 1), jpeg),
                "Encode");
            reference.push_back(zk::bench::Seconds(begin));

            // The full estimate: the scale changed since the last one.
            Require(estimate.Bytes(other, 85).has_value(), "estimate");
            begin = zk::bench::Clock::now();
            Require(estimate.Bytes(scale, 85).has_value(), "estimate");
            full.push_back(zk::bench::Seconds(begin));
        }
        const double q = Median(qualityOnly);
        const double r = Median(reference);
        const double f = Median(full);
        const double ratio = q / r;
        withinBound = withinBound && ratio <= 1.1;
        std::printf("scale %3d (%dx%d): quality change %.3f ms, bare Encode %.3f ms, ratio %.3f "
                    "(bound 1.1); full estimate with scaling %.3f ms (%.2fx the bare Encode)\n",
            scale, size.width(), size.height(), q * 1e3, r * 1e3, ratio, f * 1e3, f / r);
    }
    return zk::bench::TargetsMet(withinBound);
}
