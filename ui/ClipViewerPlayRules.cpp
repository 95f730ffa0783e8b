/*
 * Turns slider positions into speed and volume, and decides from bare frame numbers where playback
 * starts, ends and wraps between two marks.
 */
#include "ui/ClipViewerPlayRules.h"

#include <algorithm>
#include <cmath>

namespace zk::viewer {

double SpeedForSlider(int position)
{
    if (position <= 0)
        return std::pow(8.0, position / 16.0);
    return std::pow(1.5, position);
}

int32_t VolumeForSlider(int position)
{
    const double a = (position + 8) / 16.0;
    if (a <= 0.0001)
        return -9600;
    return int32_t(10 * std::lround(200.0 * std::log10(a)));
}

int StartFrame(int current, int s, int e, int frames)
{
    if (e < s) {
        // Crossed marks leave out the gap between them: with s 80 and e 20, a start at 50 moves to
        // 80, while 90 stays.
        if (current >= e && current < s)
            return s;
        if (current >= frames - 3)
            return 0;
        return current;
    }
    current = std::max(current, s);
    // Too little is left to play this near the end: with e 100, frame 98 starts again at s.
    if (current >= e - 2)
        return s;
    return current;
}

bool PastRange(int current, int s, int e, int frames)
{
    if (current >= frames)
        return true;
    if (e >= s)
        return current > e;
    return current > e && current < s;
}

int LoopFrame(int current, int s, int e)
{
    if (e >= s)
        return s;
    return current > s ? 0 : s;
}

int EndFrame(int current, int s, int e, int frames)
{
    if (e < s && current > s)
        return std::max(frames - 1, 0);
    return std::clamp(e, 0, std::max(frames - 1, 0));
}

double StepIntervalMs(double framesPerSecond, double speed)
{
    if (framesPerSecond <= 0 || speed <= 0)
        return 1000.0 / 30.0;
    return 1000.0 / framesPerSecond / speed;
}

} // namespace zk::viewer
