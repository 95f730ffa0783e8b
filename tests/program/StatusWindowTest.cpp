// The status window of a console against the real program as the owning
// instance: its Connections and Messages pages (made in the test process in
// console mode, over the same data root) ask with "clist" and "mlist" and
// show what the program answers on its status pipes.
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"
#include "ui/StatusPages.h"

#include <QTableView>
#include <QTreeWidget>

namespace zk::test::status_window_cases {
namespace {

class ProgramStatusWindowIntegration : public ProgramFixture { };

TEST_F(ProgramStatusWindowIntegration, ConsolePagesShowTheOwnersConnectionsAndMessages)
{
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    Start();
    ASSERT_TRUE(
        WaitUntil([&] { return Fetch(QStringLiteral("/image/cam.jpg"), 5).status == 200; }, 60000))
        << "the camera never gave a picture";
    const ReaderReport viewer = ReadMjpeg(QStringLiteral("/mjpg/cam"), 1, 2);
    ASSERT_EQ(viewer.pictures.size(), 1u);

    StatusSources sources;
    sources.console = true;
    CStatusConnections connections(sources, nullptr);
    bool listed = false;
    connections.onAnswer = [&] { listed = true; };
    connections.Refresh();
    ASSERT_TRUE(Pump(30000, [&] { return listed; })) << "no connection list";
    StatusConnectionsModel& model = connections.Model();
    ASSERT_GE(model.rowCount(), 1);
    EXPECT_EQ(
        model.data(model.index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_FALSE(model.data(model.index(0, 9), Qt::DisplayRole).toString().isEmpty());

    CStatusMessages messages(sources, nullptr);
    bool logged = false;
    messages.onAnswer = [&] { logged = true; };
    ASSERT_TRUE(Pump(30000, [&] { return logged; })) << "no message list";
    EXPECT_GT(messages.List()->topLevelItemCount(), 0);
    EXPECT_FALSE(messages.List()->topLevelItem(0)->text(1).isEmpty());
}

} // namespace
} // namespace zk::test::status_window_cases
