// PostCommand, the decoding of mailslot messages, the camera commands of
// "audio" and "ptz", and the dispatcher's "restore" and "close" verbs,
// against a real mailslot in a test data root.
#include "app/CommandMailslot.h"

#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "platform/clock/Clock.h"
#include "platform/ipc/Mailslot.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <thread>

namespace zk::test {
namespace {

// Takes int values so that letters and numbers above 127 can stand in one list. The zero bytes of
// UTF-16 are kept, where a plain string literal would end at the first one.
QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int v : values)
        bytes.append(char(v));
    return bytes;
}

TEST(MailslotCommand, DecodesBothEncodingsAndSplitsAtTheFirstColon)
{
    struct Case {
        const char* name;
        QByteArray message;
        QString verb;
        QString argument;
    };
    // FF FE marks UTF-16 with the low byte first; other messages are read as 8-bit text, as UTF-8
    // if valid and else as Latin-1, so the lone E4 becomes "ä". Only the first colon splits: "::x"
    // has an empty verb and the argument ":x". A message of FF alone yields nothing, not the
    // Latin-1 letter with that number. A length of 6 for "close" takes in the terminating zero.
    const Case cases[] = {
        {"utf16", EncodeCommand(u"restore:/a:b/c.zkd"), QStringLiteral("restore"),
            QStringLiteral("/a:b/c.zkd")},
        {"utf16 non-latin", EncodeCommand(u"restore:/k\u00e4m/\u65e5.zkd"),
            QStringLiteral("restore"), QStringLiteral("/k\u00e4m/\u65e5.zkd")},
        {"8-bit close with terminator", QByteArray("close", 6), QStringLiteral("close"), {}},
        {"8-bit unterminated", QByteArray("reset:Cam 1"), QStringLiteral("reset"),
            QStringLiteral("Cam 1")},
        {"8-bit utf-8", QByteArray("snap:K\xc3\xa4m"), QStringLiteral("snap"),
            QStringLiteral("K\u00e4m")},
        {"8-bit latin-1", QByteArray("snap:K\xe4m"), QStringLiteral("snap"),
            QStringLiteral("K\u00e4m")},
        {"text after the terminator ignored", QByteArray("close\0junk", 10),
            QStringLiteral("close"), {}},
        {"utf16 unterminated", Bytes({0xFF, 0xFE, 'h', 0, 'i', 0}), QStringLiteral("hi"), {}},
        {"utf16 odd byte ignored", Bytes({0xFF, 0xFE, 'h', 0, 'i', 0, 'x'}), QStringLiteral("hi"),
            {}},
        {"mark only", Bytes({0xFF}), {}, {}},
        {"empty", QByteArray(), {}, {}},
        {"colon first", QByteArray("::x"), {}, QStringLiteral(":x")},
    };
    for (const Case& c : cases) {
        // Names the row in the failure output, since the checks in the loop look alike.
        SCOPED_TRACE(c.name);
        const MailslotCommand command = ParseMailslotCommand(c.message);
        EXPECT_EQ(command.verb, c.verb);
        EXPECT_EQ(command.argument, c.argument);
    }
}

TEST(MailslotCommand, PostCommandWritesTheMarkedFormAndRefusesLongTexts)
{
    TempDataRoot root;
    EXPECT_FALSE(PostCommand(u"close")); // nobody owns the mailslot
    MailslotCreateResult created = Mailslot::Create(kCommandMailslotName);
    ASSERT_EQ(created.status, MailslotCreateStatus::Created);

    ASSERT_TRUE(PostCommand(u"restore:x"));
    const std::optional<QByteArray> message = created.mailslot.Read();
    ASSERT_TRUE(message);
    // The mark, nine characters and the terminator at two bytes each: 22 bytes in all.
    EXPECT_EQ(*message,
        Bytes({0xFF, 0xFE, 'r', 0, 'e', 0, 's', 0, 't', 0, 'o', 0, 'r', 0, 'e', 0, ':', 0, 'x', 0,
            0, 0}));

    // 510 characters and the terminator are 1022 bytes: not under the limit.
    EXPECT_TRUE(PostCommand(QString(509, u'a')));
    // The mark adds two more bytes: 1024 in all here, against 1022 for the 509 characters that
    // still pass.
    EXPECT_FALSE(PostCommand(QString(510, u'a')));
    EXPECT_TRUE(created.mailslot.Read());
    // One read empties the mailslot, so the refused text left nothing behind, not even a part.
    EXPECT_FALSE(created.mailslot.HasMessage());
}

TEST(MailslotCommand, CameraVerbsNameTheCameraAndTheCommand)
{
    using K = CameraCommand::Kind;
    // "ptz" splits into camera, number and text, and the text keeps any further colons, as in
    // "a+b:c". The number is read from its leading digits, so "12x" is 12, and a missing one is 0.
    // "audio" gives 32820 with or without a camera name. Numbers from 58725 to 58740 become Window
    // commands and lose their text, as the row with "x" shows; 58724 and 58741 on either side stay
    // Ptz. Other verbs give no camera command.
    const struct {
        const char* text;
        std::optional<CameraCommand> expected;
    } cases[] = {
        {"audio:Front Door", CameraCommand {QStringLiteral("Front Door"), K::Window, 32820, {}}},
        {"audio", CameraCommand {QString(), K::Window, 32820, {}}},
        // What the web server sends: an empty or "(null)" text.
        {"ptz:Porch:58686:(null)",
            CameraCommand {QStringLiteral("Porch"), K::Ptz, 58686, QStringLiteral("(null)")}},
        {"ptz:Porch:58722:a+b:c",
            CameraCommand {QStringLiteral("Porch"), K::Ptz, 58722, QStringLiteral("a+b:c")}},
        {"ptz:Porch:58687", CameraCommand {QStringLiteral("Porch"), K::Ptz, 58687, {}}},
        {"ptz:Porch", CameraCommand {QStringLiteral("Porch"), K::Ptz, 0, {}}},
        {"ptz:Porch:12x:t",
            CameraCommand {QStringLiteral("Porch"), K::Ptz, 12, QStringLiteral("t")}},
        // Presets are the window's commands, both ends of the range.
        {"ptz:Porch:58725:", CameraCommand {QStringLiteral("Porch"), K::Window, 58725, {}}},
        {"ptz:Porch:58740:x", CameraCommand {QStringLiteral("Porch"), K::Window, 58740, {}}},
        {"ptz:Porch:58741:", CameraCommand {QStringLiteral("Porch"), K::Ptz, 58741, {}}},
        {"ptz:Porch:58724:", CameraCommand {QStringLiteral("Porch"), K::Ptz, 58724, {}}},
        {"snap:Porch", std::nullopt},
        {"restore:x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<CameraCommand> got
            = CameraCommandOf(ParseMailslotCommand(EncodeCommand(QString::fromUtf8(c.text))));
        // Must stop the test on a mismatch: the checks below read c.expected whenever got has a
        // value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (got) {
            EXPECT_EQ(got->camera, c.expected->camera);
            EXPECT_EQ(got->kind, c.expected->kind);
            EXPECT_EQ(got->id, c.expected->id);
            EXPECT_EQ(got->text, c.expected->text);
        }
    }
}

// Gives a real CZorvKelmApp a real mailslot but a fake window and a test clock, so a test can post
// commands, call DispatchCommands itself and count what reached the window.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MailslotCreateResult created = Mailslot::Create(kCommandMailslotName);
        ASSERT_EQ(created.status, MailslotCreateStatus::Created);
        m_app.m_mailslot = std::move(created.mailslot);
        // The app gets plain pointers to the fixture's own frame and status block, so the tests
        // can inspect both directly.
        m_app.m_pMainWnd = &m_frame;
        m_app.m_pStatus = m_block.get();
    }
    // The frame belongs to the fixture, so the app lets go of it before the members are destroyed.
    void TearDown() override { m_app.m_pMainWnd = nullptr; }

    // The order of the members matters: m_app is built from m_ui and m_clock, so they come before
    // it, and m_root is destroyed last, after the app and the mailslot it holds.
    TempDataRoot m_root;
    TestClock m_clock;
    FakeAppUi m_ui;
    FakeMainFrame m_frame;
    CZorvKelmApp m_app {m_ui, m_clock};
    std::unique_ptr<SharedStatusBlock> m_block = std::make_unique<SharedStatusBlock>();
};

TEST_F(DispatchTest, RestoreBringsTheWindowUpAndOpensTheFile)
{
    ASSERT_TRUE(PostCommand(u"restore:"));
    ASSERT_TRUE(PostCommand(u"restore:/clips/a.zkd"));
    ASSERT_TRUE(PostCommand(u"unknown:x"));
    // One call works through everything queued. Both "restore" messages bring the window up, but
    // the one with an empty path opens no viewer; the unknown verb does nothing and is still taken
    // off the queue.
    DispatchCommands(m_app);
    EXPECT_EQ(m_frame.restores, 2);
    EXPECT_EQ(m_frame.viewerPaths, std::vector<QString> {QStringLiteral("/clips/a.zkd")});
    EXPECT_FALSE(m_app.m_mailslot.HasMessage());
}

TEST_F(DispatchTest, RestoreIsIgnoredInServiceMode)
{
    // Service mode suppresses both effects of the verb, the window coming up and the file opening.
    m_app.serviceMode = true;
    ASSERT_TRUE(PostCommand(u"restore:/clips/a.zkd"));
    DispatchCommands(m_app);
    EXPECT_EQ(m_frame.restores, 0);
    EXPECT_TRUE(m_frame.viewerPaths.empty());
}

TEST_F(DispatchTest, CloseWithoutAConsoleClosesAtOnce)
{
    // Sent as raw 8-bit text and not through PostCommand, so the dispatcher is also exercised with
    // the unmarked form.
    ASSERT_TRUE(MailslotSend(kCommandMailslotName, QByteArray("close", 6)));
    DispatchCommands(m_app);
    EXPECT_EQ(m_frame.closes, 1);
    // With no console attached there is nobody to ask, so the request flag stays clear and no wait
    // happens.
    EXPECT_EQ(m_block->closeRequest, 0);
}

TEST_F(DispatchTest, CloseWithAConsoleAsksItToCloseAndWaits)
{
    m_block->consoleAttached = 1;
    ASSERT_TRUE(PostCommand(u"close"));
    // The dispatcher sleeps on the test clock, which only this test advances, so it needs a thread
    // of its own; called here directly it would never wake.
    std::thread dispatcher([&] { DispatchCommands(m_app); });
    // Waiting until the dispatcher sleeps makes the next checks reliable: by then it has set
    // closeRequest, and it cannot reach the window's close before the clock moves.
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    EXPECT_EQ(m_block->closeRequest, 1);
    EXPECT_EQ(m_frame.closes, 0);
    // The wait is exactly 2000: at 1999 the dispatcher still sleeps, and one more step releases
    // it.
    m_clock.Advance(1999);
    EXPECT_EQ(m_clock.Sleepers(), 1u);
    m_clock.Advance(1);
    // Joined before the count is read, so the close has happened and the two threads do not touch
    // the frame at once.
    dispatcher.join();
    EXPECT_EQ(m_frame.closes, 1);
}

TEST_F(DispatchTest, ReentryReturnsAtOnce)
{
    ASSERT_TRUE(PostCommand(u"restore:"));
    // A depth above zero stands for a dispatch already under way. The nested call returns without
    // reading the mailslot, so the message is still there for the second call, which handles it
    // once.
    m_app.m_dispatchDepth = 1;
    DispatchCommands(m_app);
    EXPECT_EQ(m_frame.restores, 0);
    m_app.m_dispatchDepth = 0;
    DispatchCommands(m_app);
    EXPECT_EQ(m_frame.restores, 1);
}

} // namespace
} // namespace zk::test
