/*
 * Checks which ffmpeg argument lists may be served from the fixture cache, and that a repeated
 * list gets a copy instead of a new run. The tests do not start ffmpeg: the second one passes in
 * lambdas that write a few known bytes and count their calls, so the count shows whether the cache
 * answered and the bytes show whose output was kept.
 */
#include "tests/support/FfmpegFixtures.h"

#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QUuid>

namespace {

using zk::test::FfmpegOutputFollowsFromArguments;

TEST(FfmpegFixtures, OnlyOutputsOfLavfiGraphsIntoAFileAreKept)
{
    const QStringList bars {"-f", "lavfi", "-i", "smptebars=size=320x240:rate=15", "-t", "4"};
    const struct {
        const char* name;
        QStringList args;
        bool follows;
    } cases[] = {
        {"lavfi into a file", bars + QStringList {"/tmp/x/bars.mp4"}, true},
        {"two lavfi inputs",
            bars + QStringList {"-f", "lavfi", "-i", "sine=frequency=1000", "/tmp/x/a.mp4"}, true},
        {"a file input", QStringList {"-i", "/tmp/x/in.avi", "/tmp/x/out.mp4"}, false},
        {"a lavfi and a file input", bars + QStringList {"-i", "/tmp/x/in.wav", "/tmp/x/o.mp4"},
            false},
        {"a graph that reads a file",
            QStringList {"-f", "lavfi", "-i", "movie=/tmp/x/in.avi", "/tmp/x/o.mp4"}, false},
        {"a second output", bars + QStringList {"/tmp/x/one.mp4", "/tmp/x/two.mp4"}, false},
        {"output to a pipe", bars + QStringList {"-f", "mjpeg", "-"}, false},
        {"no input", QStringList {"/tmp/x/o.mp4"}, false},
        {"nothing", QStringList {}, false},
    };
    // The "second output" row fails because any absolute path before the last argument is taken
    // for a file that is read. The pipe row fails because "-" is not an absolute path.
    for (const auto& c : cases)
        EXPECT_EQ(FfmpegOutputFollowsFromArguments(c.args), c.follows) << c.name;
}

TEST(FfmpegFixtures, TheSecondRunOfTheSameArgumentsCopiesTheFirstOutput)
{
    zk::test::TempDataRoot root;
    const zk::test::ScopedEnv cache("ZK_FIXTURE_CACHE", root.file("cache"));
    // A graph no other test uses, so this case's stand-in outputs stay its own.
    const QString graph = QStringLiteral("testsrc=rate=1,drawtext=text=%1")
                              .arg(QUuid::createUuid().toString(QUuid::Id128));
    const auto args = [&](const QString& output) {
        return QStringList {"-f", "lavfi", "-i", graph, "-frames:v", "1", root.file(output)};
    };
    for (const char* folder : {"a", "b", "c"})
        ASSERT_TRUE(QDir().mkpath(root.file(QString::fromLatin1(folder))));
    int runs = 0;
    const auto make = [&](const QString& output, const QByteArray& bytes) {
        // Holds output and bytes by value, because it runs after make has returned; runs is shared
        // by reference so that all calls add to one count.
        return [&runs, output, bytes] {
            ++runs;
            QFile f(output);
            return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
        };
    };
    const auto read = [&](const QString& name) {
        QFile f(root.file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };

    ASSERT_TRUE(
        zk::test::MakeFfmpegFixture(args("a/clip.mp4"), make(root.file("a/clip.mp4"), "first")));
    // Another folder, the same file name: a copy of the first output.
    ASSERT_TRUE(
        zk::test::MakeFfmpegFixture(args("b/clip.mp4"), make(root.file("b/clip.mp4"), "second")));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(read("b/clip.mp4"), "first");
    // Both runs share one entry, since the cache name uses only the output's file name. A leftover
    // partial copy would be counted here too.
    EXPECT_EQ(QDir(root.file("cache")).entryList(QDir::Files).size(), 1);
    // Another file name is another output format: made afresh.
    ASSERT_TRUE(
        zk::test::MakeFfmpegFixture(args("b/clip.avi"), make(root.file("b/clip.avi"), "third")));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(read("b/clip.avi"), "third");
    // A failed run keeps nothing.
    const QStringList failing = {"-f", "lavfi", "-i", graph + ",null", root.file("c/x.mp4")};
    const auto fail = [&] {
        ++runs;
        return false;
    };
    EXPECT_FALSE(zk::test::MakeFfmpegFixture(failing, fail));
    // Had the first failure been kept, this call would return true from a copy. Both calls run
    // fail instead, taking runs from 2 to 4.
    EXPECT_FALSE(zk::test::MakeFfmpegFixture(failing, fail));
    EXPECT_EQ(runs, 4);
    // With the cache off, every run makes its output.
    const zk::test::ScopedEnv off("ZK_FIXTURE_CACHE", "off");
    ASSERT_TRUE(
        zk::test::MakeFfmpegFixture(args("c/clip.mp4"), make(root.file("c/clip.mp4"), "fourth")));
    // These arguments have the same cache name as the first run's, so an active cache would have
    // returned "first" and left runs at 4.
    EXPECT_EQ(runs, 5);
    EXPECT_EQ(read("c/clip.mp4"), "fourth");
}

} // namespace
