// The clips pane commands' rules as tables.
#include "ui/ClipCommandRules.h"
#include "app/CommandMailslot.h"
#include "platform/paths/FileOps.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

using namespace zk::clipcommands;

namespace {

// Checks the pure rules behind the clips pane: export filters, print placement, folder navigation,
// caret reversal and the console text's length limit. Most tests walk a table of inputs and
// expected results, naming the failing row in the message. The folder and file system rules look
// at the disk, so those tests build real folders, a link and a file in a temporary root first.
TEST(ClipCommandRules, ExportFilterByTheLastThreeLetters)
{
    const struct {
        const char* path;
        unsigned want;
    } cases[] = {
        {"/c/a.jpg", kJpgFilter},
        {"/c/a.JPG", kJpgFilter},
        {"/c/a.wmv", kWmvFilter},
        {"/c/a.zkd", kZkdFilter},
        {"/c/a.avi", kAviFilter},
        {"/c/a.mp4", kAviFilter},
        {"/c/a.m2t", kAviFilter},
    };
    // Case does not matter, and mp4 and m2t share the filter of avi.
    for (const auto& c : cases)
        EXPECT_EQ(ExportFilterId(QString::fromUtf8(c.path)), c.want) << c.path;
    // From a bar-separated filter list only the label before the first bar is kept.
    EXPECT_EQ(DialogNameFilter(QStringLiteral("AVI Files (*.avi)|*.avi||")),
        QStringLiteral("AVI Files (*.avi)"));
}

// The picture takes the full width if its height then fits, otherwise the full height, and the
// rest is split evenly. For 640 by 480 the height is 4800 * 480 / 640 = 3600, and the top (6600 -
// 3600) / 2 = 1500. For 200 by 600 the full width would need 14400 down, so 6600 is filled and the
// width becomes 2200.
TEST(ClipCommandRules, PrintFitFillsWidthOrHeightCentred)
{
    const struct {
        const char* what;
        int W, V, x, y, w2, h2;
        QRect want;
    } cases[] = {
        {"4:3 fills the width", 4800, 6600, 600, 600, 640, 480, QRect(0, 1500, 4800, 3600)},
        {"1:3 fills the height", 4800, 6600, 600, 600, 200, 600, QRect(1300, 0, 2200, 6600)},
        {"square fills the width", 4800, 6600, 600, 600, 100, 100, QRect(0, 900, 4800, 4800)},
        // Twice as many dots across: the same width on paper takes half the
        // dots down.
        {"unequal densities", 4800, 6600, 1200, 600, 640, 480, QRect(0, 2400, 4800, 1800)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PrintFit(c.W, c.V, c.x, c.y, c.w2, c.h2), c.want) << c.what;
    // A page without width gives a null rectangle.
    EXPECT_TRUE(PrintFit(0, 100, 600, 600, 10, 10).isNull());
}

TEST(ClipCommandRules, ComboItemsNameSubFolders)
{
    // An empty string means the root itself, while nullopt means that the item names no folder. Qt
    // treats null and empty strings as equal, so QString() matches either.
    const struct {
        const char* item;
        const char* subFolder;
        std::optional<QString> want;
    } cases[] = {
        {"New/cam1/old", "/cam1", QStringLiteral("/cam1/old")},
        {"New/cam1", "/cam1/old", QStringLiteral("/cam1")},
        {"New", "/cam1", QString()},
        {"..", "/cam1/old", QStringLiteral("/cam1")},
        {"..", "/cam1", QString()},
        {"..", "", QString()},
        {"", "/cam1", std::nullopt},
    };
    // A full item loses its first part, whatever the current folder is; ".." drops the last part
    // of the current folder and stops at the root.
    for (const auto& c : cases)
        EXPECT_EQ(ComboSubFolder(QString::fromUtf8(c.item), QString::fromUtf8(c.subFolder)), c.want)
            << c.item << " from " << c.subFolder;
}

TEST(ClipCommandRules, GotoTakesOnlyFoldersInsideTheRoot)
{
    zk::test::TempDataRoot root;
    for (const char* f : {"New/cam1/old", "Newer", "Other"})
        ASSERT_TRUE(QDir().mkpath(root.file(QString::fromUtf8(f))));
    // A link outside the root that points into it: the answer must follow where the link leads,
    // not where it lies.
    ASSERT_TRUE(QFile::link(
        root.file(QStringLiteral("New/cam1")), root.file(QStringLiteral("Other/link"))));
    const QString newDir = root.file(QStringLiteral("New"));
    const struct {
        const char* chosen;
        std::optional<QString> want;
    } cases[] = {
        {"New/cam1", QStringLiteral("/cam1")},
        {"New/cam1/old/", QStringLiteral("/cam1/old")},
        {"New", QString()},
        {"Newer", std::nullopt}, // shares the root's name as a prefix
        {"Other", std::nullopt},
        {"Other/link", QStringLiteral("/cam1")}, // leads inside
        {"New/missing", std::nullopt},
    };
    // A trailing slash is dropped, and a folder must exist to be accepted.
    for (const auto& c : cases)
        EXPECT_EQ(GotoSubFolder(newDir, root.file(QString::fromUtf8(c.chosen))), c.want)
            << c.chosen;
}

TEST(ClipCommandRules, ReversedCaretAndConsoleTextBound)
{
    // The mirror of index i among n is n - 1 - i, so 10 - 1 - 2 = 7, and applying it twice leads
    // back. The -1 for no caret must pass through, since the formula would turn it into 10.
    EXPECT_EQ(ReversedIndex(2, 10), 7);
    EXPECT_EQ(ReversedIndex(7, 10), 2);
    EXPECT_EQ(ReversedIndex(-1, 10), -1);

    EXPECT_EQ(ConsoleCommandText(QStringLiteral("store"), QStringLiteral("/c/a.zkd")),
        QStringLiteral("store:/c/a.zkd"));
    // "store:" and the terminator take 14 bytes; the path the rest.
    const QString fits = u'/' + QString(kMaxCommandBytes / 2 - 8 - 1, u'a');
    // One more UTF-16 unit adds two bytes and brings the total to kMaxCommandBytes itself, which
    // is already refused.
    const QString reaches = fits + u'a';
    EXPECT_EQ((QStringLiteral("store:") + fits).size() * 2 + 2, kMaxCommandBytes - 2);
    EXPECT_TRUE(ConsoleCommandText(QStringLiteral("store"), fits));
    EXPECT_FALSE(ConsoleCommandText(QStringLiteral("store"), reaches));
}

TEST(ClipCommandRules, SameFileSystemByDevice)
{
    zk::test::TempDataRoot root;
    const QString file = root.file(QStringLiteral("a.zkd"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_TRUE(zk::SameFileSystem(file, root.path()));
    // /proc is a mount with a device of its own, so it differs from the one holding the temporary
    // root.
    EXPECT_FALSE(zk::SameFileSystem(file, QStringLiteral("/proc")));
    // A path that does not exist counts as not the same, even though its folder is on that file
    // system.
    EXPECT_FALSE(zk::SameFileSystem(root.file(QStringLiteral("gone")), root.path()));
}

} // namespace
