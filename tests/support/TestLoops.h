#pragma once
// The loops of the tests' helpers that visit every pixel of a picture or
// every sample of a sound. Test code is built unoptimised under the
// sanitizers (it compiles in half the time); these few are built with the
// optimisation of the code under test, since unoptimised, with a call and a
// check for every element, they took a twentieth of a sanitized run's
// processor time.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::test {

// Paints the counter picture (tests/remote/LiveTestCamera.h) of frame
// `counter` into bottom-up BGRX rows: `bits` blocks of `block` pixels along
// the top carry the counter, under them fine stripes and a ramp, and three
// colour bars below the middle. With `counterOnly` just the block band is
// painted (the rest is already there).
void PaintCounterPicture(uint8_t* pixels, int width, int height, uint32_t counter, bool counterOnly,
    int bits, int block);

// A bottom-up BGRA frame with a pattern that changes with `seed`.
std::vector<uint8_t> TestFrame(int w, int h, int seed);

// Signal-to-noise ratio of `test` against `reference` (16-bit samples) in dB,
// at the offset of `test` (0 to maxShift samples) that gives the best value.
double SnrDb(const std::vector<int16_t>& reference, const std::vector<int16_t>& test,
    int maxShift = 0, size_t compareSamples = 0);

// Peak signal-to-noise ratio over B, G and R of a bottom-up picture against a
// top-down one of the same size; 100 for identical pictures.
double PsnrBottomUpVsTopDown(
    const uint8_t* bottomUp, const std::vector<uint8_t>& topDown, int width, int height);

// The pixels of 0xAARRGGBB rows within `tolerance` of `rgb` in each of red,
// green and blue: how many, and the sum of their row numbers.
struct ColourCount {
    int64_t count = 0;
    int64_t rowSum = 0;
};
ColourCount CountColour(
    const uint8_t* rows, size_t stride, int width, int height, uint32_t rgb, int tolerance);

// The bounding box, in picture coordinates (row 0 at the top), of the pixels
// of a bottom-up BGRX picture whose B, G and R are all above `level`, looking
// at every `step`th pixel of every `step`th row from picture row `firstRow`
// on. right < 0 when none is.
struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;
};
Box BrightBox(const uint8_t* bottomUp, int width, int height, int firstRow, int step, int level);

// Byte `channel` (0 B, 1 G, 2 R) of each pixel of the top `rows` picture rows
// of a bottom-up BGRX picture, top row first: width * rows bytes.
std::vector<uint8_t> ChannelOfTopRows(
    const uint8_t* bottomUp, int width, int height, int rows, int channel);

// Fills `n` bytes with noise that follows from `seed` (a xorshift sequence):
// as hard to compress as pictures come.
void FillNoise(uint8_t* bytes, size_t n, uint32_t seed);

// Whether the loops above were built unchecked under AddressSanitizer, each
// checking the whole span it reads or writes once.
bool LoopSpansCheckedByAddressSanitizer();

// Sets the alpha byte of `count` 0xAARRGGBB pixels.
void MakeOpaque(uint32_t* pixels, size_t count);

} // namespace zk::test
