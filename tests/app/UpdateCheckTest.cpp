// The update check's answer parsing, and the check against the scripted HTTP
// server of tests/peers on loopback.
#include "app/UpdateCheck.h"

#include "app/RegistryHelpers.h"
#include "tests/peers/HttpScriptServer.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

using zk::test::ScriptServer;

// Each case parses against a running version of 26001. The key is found anywhere in the text but
// only in this exact case. A higher number gives Newer, an equal or lower one UpToDate, zero, a
// negative or a non-number Silent, and a missing key Trouble. Digits too large for an int end at
// 2147483647 and still count as newer.
TEST(UpdateAnswer, Outcomes)
{
    struct Case {
        const char* answer;
        UpdateOutcome outcome;
        int version;
        // Expected notes are filled only for Newer: the "Same" and "Nothing" lines after an equal
        // or zero version must not come through.
        const char* notes;
    } cases[] = {
        {"Version=26002\r\nFaster.\r\nFewer bugs.", UpdateOutcome::Newer, 26002,
            "Faster.\r\nFewer bugs."},
        // Notes after every CR and LF that ends the version line.
        {"x Version=30000 beta\n\r\n\nNotes", UpdateOutcome::Newer, 30000, "Notes"},
        {"Version=26002", UpdateOutcome::Newer, 26002, ""},
        {"Version=26002\n<b>x</b>", UpdateOutcome::Newer, 26002, "<b>x</b>"},
        {"Version=26002\n\xc3\xa9t\xc3\xa9", UpdateOutcome::Newer, 26002, "\u00e9t\u00e9"},
        {"Version=26001\nSame", UpdateOutcome::UpToDate, 26001, ""},
        {"Version=25000", UpdateOutcome::UpToDate, 25000, ""},
        {"Version=0\nNothing", UpdateOutcome::Silent, 0, ""},
        {"Version=-5", UpdateOutcome::Silent, -5, ""},
        {"Version=abc", UpdateOutcome::Silent, 0, ""},
        {"Version=99999999999999\nBig", UpdateOutcome::Newer, 2147483647, "Big"},
        {"", UpdateOutcome::Trouble, 0, ""},
        {"version=26002", UpdateOutcome::Trouble, 0, ""},
        {"<html>Not here</html>", UpdateOutcome::Trouble, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        const UpdateOffer offer = ParseUpdateAnswer(QByteArrayView(c.answer), 26001);
        EXPECT_EQ(offer.outcome, c.outcome);
        // With Trouble no version was read, so the field is left unchecked.
        if (c.outcome != UpdateOutcome::Trouble) {
            EXPECT_EQ(offer.version, c.version);
        }
        EXPECT_EQ(offer.notes, QString::fromUtf8(c.notes));
    }
    // The answer ends at a zero byte.
    const char withZero[] = "Version=26002\nShown\0Version=1";
    // The explicit length carries the embedded zero into the parser. A view built from the text
    // alone would end there and prove nothing.
    EXPECT_EQ(ParseUpdateAnswer(QByteArrayView(withZero, sizeof withZero - 1), 26001).notes,
        QStringLiteral("Shown"));
}

TEST(UpdateAnswer, Question)
{
    // Tags and a percent sign in the notes must reach the question literally, neither as markup
    // nor as a format.
    UpdateOffer offer {UpdateOutcome::Newer, 26002, QStringLiteral("<b>x</b> 100%s")};
    EXPECT_EQ(UpdateQuestion(offer),
        QStringLiteral("Version 2.60.02 is now available.\n\nRELEASE NOTES:\n<b>x</b> 100%s\n\n"
                       "Download now?"));
    // 10203 splits into 1, 02 and 03: the last two parts are padded to two digits. Empty notes
    // keep their heading.
    offer.version = 10203;
    offer.notes.clear();
    EXPECT_EQ(UpdateQuestion(offer),
        QStringLiteral("Version 1.02.03 is now available.\n\nRELEASE NOTES:\n\n\nDownload now?"));
}

class UpdateCheckIntegration : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(server.Start()) << server.Error().toStdString();
        // The value comes before its name in this call. Only the host is stored here; the port
        // goes to each check as an argument.
        ASSERT_TRUE(SetRegString(kRegistryRoot, QStringLiteral("Options"),
            QStringLiteral("127.0.0.1"), QStringLiteral("updatehost")));
    }

    // Replaces the scripted answer. The file closes on return, so the bytes are written out before
    // the next check asks for them.
    void Answer(const QByteArray& bytes)
    {
        QFile file(answerPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    zk::test::TempDataRoot root;
    QTemporaryDir dir;
    // Members are built in this order and destroyed in reverse: the path needs dir, and the server
    // needs both, so it must stay last.
    QString answerPath = dir.filePath(QStringLiteral("answer.txt"));
    ScriptServer server {dir.filePath(QStringLiteral("server.log")), {}, answerPath};
};

TEST_F(UpdateCheckIntegration, AsksTheUpdateHostWithOnlyTheVersion)
{
    Answer("Version=26002\r\nFaster.\r\n");
    // 26001 is both the number sent in the body and the one the answer is compared with.
    const UpdateOffer offer = CheckForUpdate(26001, server.Port());
    EXPECT_EQ(offer.outcome, UpdateOutcome::Newer);
    EXPECT_EQ(offer.version, 26002);
    EXPECT_EQ(offer.notes, QStringLiteral("Faster.\r\n"));

    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, QStringLiteral("POST"));
    EXPECT_EQ(seen[0].path, QStringLiteral("/version2.asp"));
    EXPECT_EQ(seen[0].body, QByteArray("version=26001"));
    EXPECT_EQ(seen[0].Values(QStringLiteral("Content-Type")),
        std::vector<QString> {QStringLiteral("application/x-www-form-urlencoded")});
    EXPECT_TRUE(seen[0].Values(QStringLiteral("Authorization")).empty());
    EXPECT_TRUE(seen[0].Values(QStringLiteral("Cookie")).empty());
}

TEST_F(UpdateCheckIntegration, AnswersAndFailures)
{
    struct Case {
        QByteArray answer;
        UpdateOutcome outcome;
    } cases[] = {
        {"Version=26001\r\n", UpdateOutcome::UpToDate},
        {"Version=0\r\n", UpdateOutcome::Silent},
        {"Release=26002\r\n", UpdateOutcome::Trouble},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        Answer(c.answer);
        EXPECT_EQ(CheckForUpdate(26001, server.Port()).outcome, c.outcome);
    }

    // Only the first 1023 bytes of the answer are read.
    Answer("Version=26002\n" + QByteArray(2000, 'n'));
    // The version line with its LF takes 14 of the 1023 bytes, which leaves 1009 letters of the
    // 2000 as notes.
    EXPECT_EQ(CheckForUpdate(26001, server.Port()).notes, QString(1023 - 14, u'n'));

    // No answer file: the host answers 404.
    ASSERT_TRUE(QFile::remove(answerPath));
    EXPECT_EQ(CheckForUpdate(26001, server.Port()).outcome, UpdateOutcome::Trouble);
    // Nothing listens on the port.
    EXPECT_EQ(CheckForUpdate(26001, zk::test::FreeLoopbackPort()).outcome, UpdateOutcome::Trouble);
    // No update host (or blanks): nothing is asked.
    for (const char* host : {"", "  "}) {
        ASSERT_TRUE(SetRegString(kRegistryRoot, QStringLiteral("Options"),
            QString::fromLatin1(host), QStringLiteral("updatehost")));
        // The server is still listening, so a request sent anyway would give Trouble for the
        // removed answer, not NoSource.
        EXPECT_EQ(CheckForUpdate(26001, server.Port()).outcome, UpdateOutcome::NoSource) << host;
    }
}

} // namespace
