#pragma once
// Where a test finds the files of its source tree (peer scripts, fixtures) and
// of its build tree (the built program, stand-in libraries). Both are found at
// run time from the running program itself, never compiled in, so the objects
// of a test program are the same whatever folder the tree was cloned into, and
// a test program run by hand from the build folder finds them as well as under
// ctest.

#include <QString>

namespace zk::test {

// The top of the build tree: the nearest folder above the running program that
// holds CMakeCache.txt. Empty when there is none.
QString BuildRoot();

// The top of the source tree, as recorded in that CMakeCache.txt.
QString SourceRoot();

// `relative` (for example "tests/peers/mjpeg_camera.sh") under the source tree.
QString SourcePath(const QString& relative);

// `relative` (for example "tests/app/zk_standin_service_wrapper") under the
// build tree.
QString BuildPath(const QString& relative);

// The Python interpreter the peers' scripts run under: Debian's, whose
// modules (GStreamer's gi, pyftpdlib, slixmpp) the peers need, as
// scripts/test puts it first on PATH; a version manager's python3 earlier on
// PATH has none of them. The first python3 on PATH when Debian's is missing.
QString PeerPython();

} // namespace zk::test
