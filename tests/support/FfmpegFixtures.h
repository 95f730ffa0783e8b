#pragma once
// Fixture files that ffmpeg makes from its own test sources (lavfi) alone:
// many tests ask for the same clip, and each ffmpeg run costs a tenth of a
// second to start and often a second or two to encode. The first run of an
// argument list keeps its output in the user's cache (ZK_FIXTURE_CACHE, by
// default ~/.cache/zorvkelm/ffmpeg-fixtures); later runs of the same list with
// the same ffmpeg, by any test program of any build tree, get a copy of it.

#include <QString>
#include <QStringList>

#include <functional>

namespace zk::test {

// Runs `make`, which runs ffmpeg with `args` (the output file last), or
// copies that output from an earlier run of the same `args`. Arguments that
// read any file, or an output that is not a file path, always run `make`.
// `make`'s result, or true for a copy.
bool MakeFfmpegFixture(const QStringList& args, const std::function<bool()>& make);

// Whether the output of ffmpeg with `args` follows from `args` alone: every
// input is a lavfi graph that reads no file, and the output is a file path.
bool FfmpegOutputFollowsFromArguments(const QStringList& args);

} // namespace zk::test
