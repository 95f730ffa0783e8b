// The pitch of a recorded tone, for tests of sound paths.
#pragma once

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace zk::test {

// The frequency of the loud part of s16 samples (every `stride`-th one: 2
// reads the first channel of stereo), from its rising zero crossings; 0
// without two. A crossing counts only with a sample louder than `threshold`
// within `window` samples of it, so silence and noise around the tone do not.
inline double LoudToneFrequency(
    const QByteArray& pcm, int rate, int stride = 1, int window = 40, int threshold = 1000)
{
    const auto* all = reinterpret_cast<const int16_t*>(pcm.constData());
    std::vector<int16_t> s;
    for (qsizetype i = 0; i < pcm.size() / 2; i += stride)
        s.push_back(all[i]);
    const qsizetype n = qsizetype(s.size());
    qsizetype first = -1, last = -1, crossings = 0;
    for (qsizetype i = 1; i < n; ++i) {
        if (s[size_t(i - 1)] >= 0 || s[size_t(i)] < 0)
            continue;
        bool loud = false;
        for (qsizetype k = std::max<qsizetype>(0, i - window); k < std::min(n, i + window) && !loud;
             ++k)
            loud = std::abs(s[size_t(k)]) > threshold;
        if (!loud)
            continue;
        if (first < 0)
            first = i;
        last = i;
        ++crossings;
    }
    if (crossings < 2)
        return 0;
    return double(crossings - 1) * rate / double(last - first);
}

} // namespace zk::test
