// The real program driven through its command mailslot by a user's script
// (tests/app/command_client.py). Headless: a snapshot, clip commands in and
// outside the clip folders, the message and connection lists read back
// through the status pipes, and a camera deleted. On a desktop: the main
// window hidden and shown again, and a snapshot.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

namespace zk::test::command_mailslot_cases {
namespace {

// Drives the running program from outside: a Python client sends commands or asks for a list, and
// each test then watches for the effect in files, web answers or the desktop window. The client,
// both status lists and the leftover pipes all meet in the ipc folder under the data root, so each
// helper builds its paths from m_root. Settings and sample files are laid down before the program
// starts. The effects come some time after a command is sent, so the tests poll with a time limit.
// Each test ends by terminating the program and expecting exit code 0.
const QString kName = QStringLiteral("cam");

class ProgramCommandIntegration : public ProgramFixture {
protected:
    // Runs the script to its end and returns what it printed. A run over 30 seconds or a non-zero
    // exit code adds a failure without stopping the test, and the caller gets an empty array.
    QByteArray Client(const QStringList& args)
    {
        QProcess client;
        client.start(QStandardPaths::findExecutable(QStringLiteral("python3")),
            QStringList {SourcePath(QStringLiteral("tests/app/command_client.py"))} + args);
        if (!client.waitForFinished(30000) || client.exitCode() != 0) {
            ADD_FAILURE() << "client failed: " << client.readAllStandardError().toStdString();
            return {};
        }
        return client.readAllStandardOutput();
    }
    // Returns once the client has ended, which does not show that the command has taken effect;
    // callers wait for the effect themselves. The form, "8bit" or "utf16", selects the text
    // encoding and goes ahead of the commands.
    void Send(const char* form, const QStringList& commands)
    {
        Client(QStringList {QStringLiteral("send"), m_root.file(QStringLiteral("ipc")),
                   QString::fromLatin1(form)}
            + commands);
    }
    // Output that does not parse as a JSON array, including the empty result of a failed client,
    // becomes an empty array, so callers check the size before they index.
    QJsonArray Ask(const char* verb)
    {
        return QJsonDocument::fromJson(
            Client({QString::fromLatin1(verb), m_root.file(QStringLiteral("ipc"))}))
            .array();
    }
    QStringList Files(const QString& folder, const QString& pattern) const
    {
        QStringList found;
        // QDir::Files alone leaves out named pipes on Unix; QDir::System brings them in, which the
        // search for pipe.* needs. A folder that does not exist gives an empty list.
        QDirIterator it(m_root.file(folder), {pattern}, QDir::Files | QDir::System,
            QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }
    void MakeFile(const QString& relative)
    {
        const QString path = m_root.file(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // A failed assertion here leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("clip");
    }
};

TEST_F(ProgramCommandIntegration, ScriptedCommandsChangeWhatTheProgramDoes)
{
    ASSERT_TRUE(AddRedOverBlueCamera(kName));
    MakeFile(QStringLiteral("New/cam/gone.zkd"));
    MakeFile(QStringLiteral("New/cam/kept.zkd"));
    MakeFile(QStringLiteral("outside.zkd"));
    Start();
    ASSERT_TRUE(
        WaitUntil([&] { return Fetch(QStringLiteral("/image/cam.jpg"), 5).status == 200; }, 60000))
        << "the camera never gave a picture";
    // A viewer, for the connection list.
    const ReaderReport viewer = ReadMjpeg(QStringLiteral("/mjpg/") + kName, 1, 2);
    ASSERT_EQ(viewer.pictures.size(), 1u);
    EXPECT_GT(viewer.pictures[0], 0);

    // A snapshot, asked in 8-bit text with the name in other case.
    Send("8bit", {QStringLiteral("snap:CAM")});
    EXPECT_TRUE(WaitUntil(
        [&] { return !Files(QStringLiteral("New"), QStringLiteral("*.jpg")).isEmpty(); }, 20000))
        << "no snapshot file";

    // Clip commands: the clip folders' files are acted on, the file outside
    // is refused and stays.
    const QString gone = m_root.file(QStringLiteral("New/cam/gone.zkd"));
    const QString kept = m_root.file(QStringLiteral("New/cam/kept.zkd"));
    const QString outside = m_root.file(QStringLiteral("outside.zkd"));
    Send("utf16",
        {QStringLiteral("destroy:") + gone, QStringLiteral("STORE:") + kept,
            QStringLiteral("destroy:") + outside});
    EXPECT_TRUE(WaitUntil([&] { return !QFileInfo::exists(gone); }, 20000)) << "not destroyed";
    // The search goes through subfolders, so the file counts as stored wherever under Storage it
    // lands.
    EXPECT_TRUE(WaitUntil(
        [&] { return !Files(QStringLiteral("Storage"), QStringLiteral("kept.zkd")).isEmpty(); },
        20000))
        << "not stored";
    EXPECT_TRUE(QFileInfo::exists(outside));

    // The message list holds the refusal, newest first, the last record marked.
    const QJsonArray messages = Ask("mlist");
    ASSERT_FALSE(messages.isEmpty());
    bool refusal = false;
    for (const QJsonValue& value : messages) {
        const QJsonObject r = value.toObject();
        // One matching record anywhere in the list is enough, so other messages do not disturb the
        // check. The full path in the text ties the record to this very file.
        refusal = refusal
            || (r["source"].toString() == u"App" && r["level"].toInt() == 1
                && r["text"].toString().contains(outside));
    }
    EXPECT_TRUE(refusal) << QJsonDocument(messages).toJson().toStdString();
    EXPECT_EQ(messages.last().toObject()["next"].toInteger(), 0);

    // The connection list: the viewer from this machine, then the closing record.
    const QJsonArray connections = Ask("clist");
    ASSERT_GE(connections.size(), 2);
    const QJsonObject first = connections[0].toObject();
    EXPECT_EQ(first["last"].toInt(), 0);
    EXPECT_EQ(first["address"].toString(), QStringLiteral("127.0.0.1"));
    // Units and visits get lower bounds only, since the number of picture requests made while
    // polling varies with timing.
    EXPECT_GT(first["units"].toInteger(), 0);
    EXPECT_GE(first["visits"].toInteger(), 1);
    EXPECT_FALSE(first["object"].toString().isEmpty());
    EXPECT_EQ(connections.last().toObject()["last"].toInt(), 1);

    // The camera deleted: its pictures end.
    Send("utf16", {QStringLiteral("delcam:cam")});
    EXPECT_TRUE(
        WaitUntil([&] { return Fetch(QStringLiteral("/image/cam.jpg"), 5).status != 200; }, 30000))
        << "the camera still serves pictures";

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // Looked at only after the program has ended: no pipe may be left behind in the ipc folder.
    EXPECT_TRUE(Files(QStringLiteral("ipc"), QStringLiteral("pipe.*")).isEmpty());
}

TEST_F(ProgramCommandIntegration, ScriptHidesAndShowsTheDesktopWindowAndTakesASnapshot)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_TRUE(AddRedOverBlueCamera(kName));
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("vsnap"), 0);
    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    ASSERT_FALSE(StartOnDesktop(x).isEmpty()) << "no main window";
    // Each call searches anew, so the same lambda serves for both the hiding and the showing. The
    // anchors in the pattern keep out windows whose title merely contains these words.
    const auto shown = [&] { return !FindWindow(x, QStringLiteral("^Zorv Kelm$"), 0).isEmpty(); };

    Send("utf16", {QStringLiteral("hide")});
    EXPECT_TRUE(WaitUntil([&] { return !shown(); }, 10000)) << "still shown";
    Send("8bit", {QStringLiteral("show")});
    EXPECT_TRUE(WaitUntil(shown, 10000)) << "not shown again";

    // The snapshot is asked for only once slot 0 has counted a frame, so that there is a picture
    // to save.
    ASSERT_TRUE(WaitUntil([&] { return FramesOfSlot(DataRoot(), 0) > 0; }, 60000)) << "no picture";
    Send("utf16", {QStringLiteral("snap:cam")});
    EXPECT_TRUE(WaitUntil(
        [&] { return !Files(QStringLiteral("New"), QStringLiteral("*.jpg")).isEmpty(); }, 20000))
        << "no snapshot file";

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::command_mailslot_cases
