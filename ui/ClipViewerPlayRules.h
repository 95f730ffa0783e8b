#pragma once
// The arithmetic of the clip viewer's timed playback, kept apart so tables can
// check it: the speed and volume slider mappings, where playback starts
// between the trim marks, how the stepping thread advances and wraps, and
// where playback goes at the end of its range.
//
// Frames are the viewer's frame numbers (for zkd clips ten-thousandths of the
// clip); s and e are the start and end marks' frame numbers (low 28 bits). The
// marks are crossed when e < s: the range then runs from s to the clip's end
// and on from frame 0 to e.
//
// Threading: plain functions; no state.

#include <cstdint>

namespace zk::viewer {

// The speed slider (-16..16): 8^(p/16) up to 0 (1/8 at -16), 1.5^p above.
double SpeedForSlider(int position);

// The volume slider (-8..8) as a level in hundredths of a decibel:
// a = (v + 8) / 16; -9600 when a <= 0.0001, else 10 x round(200 x log10 a).
int32_t VolumeForSlider(int position);

// The frame playback starts from.
int StartFrame(int current, int s, int e, int frames);

// Whether `current` lies beyond the range: at the clip's end, or past the end
// mark (e >= s and current > e, or e < current < s).
bool PastRange(int current, int s, int e, int frames);

// Where looping playback goes on after the range's end: s, or 0 when the marks
// are crossed and `current` lies past the start mark.
int LoopFrame(int current, int s, int e);

// Where playback without looping stops: the end mark (at most the last frame),
// or the last frame when the marks are crossed and `current` lies past the
// start mark.
int EndFrame(int current, int s, int e, int frames);

// The stepping thread's interval in milliseconds: 1000 / fps / speed.
double StepIntervalMs(double framesPerSecond, double speed);

} // namespace zk::viewer
