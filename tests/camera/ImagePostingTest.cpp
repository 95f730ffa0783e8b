// Image posting: the naming and ring rules by tables, then the poster
// against a real folder and a pyftpdlib server on loopback. Each posted
// image is one flat colour whose red value numbers it.
#include "camera/ImagePosting.h"

#include "platform/paths/Paths.h"
#include "tests/recording/FtpTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <atomic>
#include <csignal>
#include <thread>

using namespace zk;
using namespace zk::posting;
using namespace zk::test;

namespace {

// Image n of a test producer: red = 20 * n.
QImage Numbered(int n)
{
    // The centre pixel read back by NumberOf lies at (32, 24) of this 64 by 48 image. n may go up
    // to 12, where red is 240; 13 would ask for 260, beyond the 255 a colour channel holds.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(20 * n, 40, 200));
    return image;
}

// The number of a posted JPEG, read back from its red value; -1 when the
// file is no JPEG.
int NumberOf(const QString& path)
{
    QImage image;
    if (!image.load(path, "JPEG"))
        return -1;
    // JPEG is lossy, so the red value may come back slightly off; adding 10 before dividing by 20
    // rounds to the nearest number. Any red from 50 to 69 reads as 3, so image 3, written as 60,
    // may drift by up to 9 either way.
    return (qRed(image.pixel(32, 24)) + 10) / 20;
}

TEST(ImagePostingRules, NameTemplateExpandsDateFieldsThenTheShortName)
{
    // A Saturday with single digits in month, day, hour, minute and second, so the cases also show
    // the zero padding and the weekday and month names.
    const QDateTime t(QDate(2026, 3, 7), QTime(9, 5, 2));
    struct Case {
        const char* templ;
        const char* expected;
    } cases[] = {
        {"&CAM", "door"},
        {"%Y%m%d", "20260307"},
        {"&CAM_%H%M%S", "door_090502"},
        {"%a %b", "Sat Mar"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandName(QString::fromUtf8(c.templ), t, QStringLiteral("door")),
            QString::fromUtf8(c.expected))
            << c.templ;
    // 128 characters or more do not fit: the name is empty.
    EXPECT_EQ(ExpandName(QString(127, u'x'), t, QStringLiteral("d")), QString(127, u'x'));
    // The two checks sit on either side of the limit: 127 characters come back whole, while 128
    // give an empty name rather than a cut one.
    EXPECT_EQ(ExpandName(QString(128, u'x'), t, QStringLiteral("d")), QString());
}

// A template or short name naming a path still gives one entry of the
// posting folder; ordinary names are kept as they are.
TEST(ImagePostingRules, ExpandedNameStaysInsideTheFolder)
{
    // The cases show the rule: the name is split at slashes and backslashes, parts that are empty,
    // "." or ".." drop out, and the rest are joined by underscores. So "a/../../b" leaves a and b
    // and becomes "a_b", while "..." at the start of an ordinary name stays.
    const QDateTime t(QDate(2026, 3, 7), QTime(9, 5, 2));
    struct Case {
        const char* templ;
        const char* shortName;
        const char* expected;
    } cases[] = {
        {"../x", "door", "x"},
        {"a/../../b", "door", "a_b"},
        {"..", "door", ""},
        {"/etc/x", "door", "etc_x"},
        {"..\\..\\win", "door", "win"},
        {"./%Y/./%m//&CAM", "door", "2026_03_door"},
        {"&CAM", "../up", "up"},
        {"...cam.v2 %d", "door", "...cam.v2 07"},
    };
    // The short name varies as well, since it is put in through &CAM and could bring path parts of
    // its own, as "../up" does.
    for (const Case& c : cases)
        EXPECT_EQ(ExpandName(QString::fromUtf8(c.templ), t, QString::fromUtf8(c.shortName)),
            QString::fromUtf8(c.expected))
            << c.templ << " " << c.shortName;
}

TEST(ImagePostingRules, RingPlansForFolderAndServer)
{
    PostingSettings s;
    s.ring = true;
    s.rename = true;
    s.ringSize = 3;
    // With renames the folder makes room before the new file is written. The steps run from the
    // oldest slot to the newest: 002 is deleted (an empty second name means delete), 001 moves to
    // 002, then 000 to 001. The other way round, 000 would land on 001 before that one had moved
    // on.
    const PostPlan folder = FolderPlan(s, QStringLiteral("n"));
    EXPECT_EQ(folder.target, QStringLiteral("n_000.jpg"));
    EXPECT_EQ(folder.before,
        (std::vector<RingStep> {
            {"n_002.jpg", ""}, {"n_001.jpg", "n_002.jpg"}, {"n_000.jpg", "n_001.jpg"}}));
    EXPECT_EQ(folder.nextRingPos, 0u);

    // On the server the shift comes after the upload instead. The image first goes up under the
    // plain name, and the last of the four steps moves it into slot 000, so an image that does not
    // get through leaves the ring untouched.
    const PostPlan server = ServerPlan(s, QStringLiteral("n"));
    EXPECT_EQ(server.target, QStringLiteral("n.jpg"));
    EXPECT_EQ(server.after,
        (std::vector<RingStep> {{"n_002.jpg", ""}, {"n_001.jpg", "n_002.jpg"},
            {"n_000.jpg", "n_001.jpg"}, {"n.jpg", "n_000.jpg"}}));

    // Without renames nothing moves: the image is written straight to the slot at ringPos and the
    // position steps on, wrapping at the ring size. From position 2 of 3 the target is n_002 and
    // the next position is (2 + 1) % 3 = 0.
    s.rename = false;
    s.ringPos = 2;
    for (const PostPlan& p :
        {FolderPlan(s, QStringLiteral("n")), ServerPlan(s, QStringLiteral("n"))}) {
        EXPECT_EQ(p.target, QStringLiteral("n_002.jpg"));
        EXPECT_TRUE(p.before.empty() && p.after.empty());
        EXPECT_EQ(p.nextRingPos, 0u);
    }

    // With the ring off the name has no slot number and nextRingPos holds no value, which is
    // different from holding position 0.
    s.ring = false;
    EXPECT_EQ(FolderPlan(s, QStringLiteral("n")).target, QStringLiteral("n.jpg"));
    EXPECT_FALSE(ServerPlan(s, QStringLiteral("n")).nextRingPos);

    // A stored size of 0 acts as 1, beyond 1000 as 1000.
    EXPECT_EQ(ClampRingSize(0), 1u);
    EXPECT_EQ(ClampRingSize(5000), 1000u);
    // A ring of size 0 behaves as one slot: every posting goes to 000, and the next position wraps
    // back to 0 at once.
    s.ring = true;
    s.ringSize = 0;
    s.ringPos = 0;
    EXPECT_EQ(FolderPlan(s, QStringLiteral("n")).target, QStringLiteral("n_000.jpg"));
    EXPECT_EQ(FolderPlan(s, QStringLiteral("n")).nextRingPos, 0u);
}

TEST(ImagePostingRules, RemoteFolderJoinsARelativeOneToTheProfiles)
{
    // Spaces around the folder are trimmed before it is joined to the profile's folder. An
    // absolute folder ignores the profile's, and an empty one stays empty instead of turning into
    // "/web"; RemotePath then gives the bare file name.
    EXPECT_EQ(RemoteFolder(QStringLiteral(" cams "), QStringLiteral("/web")),
        QStringLiteral("/web/cams"));
    EXPECT_EQ(RemoteFolder(QStringLiteral("/abs"), QStringLiteral("/web")), QStringLiteral("/abs"));
    EXPECT_EQ(RemoteFolder(QString(), QStringLiteral("/web")), QString());
    EXPECT_EQ(RemotePath(QString(), QStringLiteral("a.jpg")), QStringLiteral("a.jpg"));
    EXPECT_EQ(RemotePath(QStringLiteral("/web/cams"), QStringLiteral("a.jpg")),
        QStringLiteral("/web/cams/a.jpg"));
}

// ---------------------------------------------------------------------------
// Folder target

class ImagePostingFolderTest : public ::testing::Test {
protected:
    // Makes the www folder as well as the settings, so a test that has removed the folder gets it
    // back by calling this again.
    PostingSettings FolderSettings()
    {
        PostingSettings s;
        s.enable = true;
        s.targetFile = true;
        s.folder = root.file(QStringLiteral("www"));
        s.fileName = QStringLiteral("&CAM");
        QDir().mkpath(s.folder);
        return s;
    }
    // The callbacks write into the fixture through `this`, which is fine because each poster is a
    // local of the test body and ends before the fixture does. `now` is read afresh at each call,
    // so a test can move the date between two postings.
    ImagePosterServices Services()
    {
        ImagePosterServices services;
        services.shortName = QStringLiteral("cam1");
        services.storeRingPos = [this](uint32_t pos) { storedPos = pos; };
        services.countPosted = [this] { ++posted; };
        services.log = [this](const QString& text, int level) {
            logged << QStringLiteral("%1 %2").arg(level).arg(text);
        };
        services.now = [this] { return now; };
        return services;
    }
    // Hidden files are listed too, so a temporary file left behind under a dot name would show up
    // in the comparisons.
    QStringList Files() const
    {
        return QDir(root.file(QStringLiteral("www")))
            .entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    TempDataRoot root;
    // Stays without a value until the poster stores a position, so a test can tell "never stored"
    // from "stored 0".
    std::optional<uint32_t> storedPos;
    int posted = 0;
    QStringList logged;
    QDateTime now {QDate(2026, 3, 7), QTime(12, 0)};
};

// Twelve postings into ten slots, so both kinds of ring overflow by two. With renames slot i ends
// with image 12 - i. Without them image n goes to slot (n - 1) % 10: 11 and 12 overwrite slots 0
// and 1, and the next position is 2.
TEST_F(ImagePostingFolderTest, RingsAfterTwelvePostings)
{
    struct Case {
        bool rename;
        std::vector<int> numbers; // image number in slot 000, 001, ...
        uint32_t ringPos;
    } cases[] = {
        // 000 newest (12) down to 009 (posting 3).
        {true, {12, 11, 10, 9, 8, 7, 6, 5, 4, 3}, 0},
        // 000 and 001 written again by postings 11 and 12.
        {false, {11, 12, 3, 4, 5, 6, 7, 8, 9, 10}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rename);
        // The folder is emptied first because both cases use the same one; FolderSettings on the
        // next line creates it again.
        QDir(root.file(QStringLiteral("www"))).removeRecursively();
        PostingSettings s = FolderSettings();
        s.ring = true;
        s.rename = c.rename;
        s.ringSize = 10;
        // The count is checked per case, so it starts again here. The log is not reset, because it
        // must still be empty after both cases.
        posted = 0;
        CImagePoster poster(s, Services());
        ASSERT_TRUE(poster.Prepare());
        for (int n = 1; n <= 12; ++n)
            EXPECT_EQ(poster.Post(Numbered(n)), 0u);
        ASSERT_EQ(Files().size(), 10) << Files().join(u' ').toStdString();
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(NumberOf(root.file(QStringLiteral("www/") + RingName("cam1", uint32_t(i)))),
                c.numbers[size_t(i)])
                << i;
        EXPECT_EQ(storedPos, c.ringPos);
        EXPECT_EQ(posted, 12);
    }
    EXPECT_TRUE(logged.isEmpty()) << logged.join(u'\n').toStdString();
}

TEST_F(ImagePostingFolderTest, WithoutRingTheNameIsReplacedAndADateTemplateGivesADailyFile)
{
    // The template is expanded at each posting, not once in Prepare. Images 1 and 2 share a date,
    // so the second replaces the first; after the day moves on, image 3 gets a file of its own.
    PostingSettings s = FolderSettings();
    s.fileName = QStringLiteral("&CAM_%Y%m%d");
    CImagePoster poster(s, Services());
    ASSERT_TRUE(poster.Prepare());
    poster.Post(Numbered(1));
    poster.Post(Numbered(2));
    now = now.addDays(1);
    poster.Post(Numbered(3));
    EXPECT_EQ(Files(), QStringList({"cam1_20260307.jpg", "cam1_20260308.jpg"}));
    EXPECT_EQ(NumberOf(root.file(QStringLiteral("www/cam1_20260307.jpg"))), 2);
    EXPECT_EQ(NumberOf(root.file(QStringLiteral("www/cam1_20260308.jpg"))), 3);
    EXPECT_EQ(posted, 3);
    EXPECT_FALSE(storedPos);
}

TEST_F(ImagePostingFolderTest, MissingProfileEndsBeforeAnythingIsPosted)
{
    // The file target is on as well and its folder exists, so the empty listing at the end shows
    // that a missing FTP profile holds back both targets. An empty server name and an unknown one
    // are treated alike, with one log line each.
    PostingSettings s = FolderSettings();
    s.targetFtp = true;
    for (const char* server : {"", "absent"}) {
        s.ftpServer = QString::fromUtf8(server);
        ImagePosterServices services = Services();
        services.profile = [](const QString&) { return std::nullopt; };
        CImagePoster poster(s, services);
        EXPECT_FALSE(poster.Prepare());
    }
    EXPECT_EQ(logged,
        QStringList({"1 Check Post FTP server setting", "1 Check Post FTP server setting"}));
    EXPECT_TRUE(Files().isEmpty());
}

// ---------------------------------------------------------------------------
// FTP target against pyftpdlib

class ImagePostingFtpTest : public FtpFixture {
protected:
    // The relative folder "cams" joins the profile's "/web", so the images land in web/cams below
    // the served root. The file name keeps its default, which gives cam1.jpg for the short name
    // cam1.
    PostingSettings FtpSettings()
    {
        PostingSettings s;
        s.enable = true;
        s.targetFtp = true;
        s.ftpServer = QStringLiteral("srv");
        s.ftpFolder = QStringLiteral("cams");
        return s;
    }
    ImagePosterServices Services(bool tempFiles = false, const QString& password = kFtpPassword)
    {
        ImagePosterServices services;
        services.shortName = QStringLiteral("cam1");
        services.storeRingPos = [this](uint32_t pos) { storedPos = pos; };
        services.countPosted = [this] { ++posted; };
        services.setBusy = [this](bool busy) { busyChanges << busy; };
        services.log = [this](const QString& text, int level) {
            logged << QStringLiteral("%1 %2").arg(level).arg(text);
        };
        // The lambda captures tempFiles and password by value because it is called after Services
        // has returned, when references to the parameters would dangle.
        services.profile
            = [tempFiles, password](const QString& name) -> std::optional<FtpServerProfile> {
            if (name != QStringLiteral("srv"))
                return std::nullopt;
            FtpServerProfile p;
            p.server = QStringLiteral("127.0.0.1");
            p.user = QStringLiteral("u");
            p.password = password;
            p.folder = QStringLiteral("/web");
            p.tempFiles = tempFiles;
            return p;
        };
        // The port is that of the running test server, so Services may only be called after SetUp
        // has started it.
        services.limits.port = server->Port();
        return services;
    }
    // Lists files only. A folder that holds nothing but subfolders therefore counts as empty,
    // which the check on "web" relies on.
    QStringList Listing(const QString& folder) const
    {
        return QDir(Served(folder)).entryList(QDir::Files, QDir::Name);
    }
    // The base set-up comes first, since the folders are made below the root it serves. web/cams
    // is for the relative folder and abs for the absolute one.
    void SetUp() override
    {
        FtpFixture::SetUp();
        QDir().mkpath(Served(QStringLiteral("web/cams")));
        QDir().mkpath(Served(QStringLiteral("abs")));
    }

    std::optional<uint32_t> storedPos;
    int posted = 0;
    QList<bool> busyChanges;
    QStringList logged;
};

// Four images into three slots: the first drops out and slot i holds image 4 - i, that is 4, 3, 2.
// The early postings meet slots that do not exist yet, and the empty log at the end shows that
// this is not reported as an error.
TEST_F(ImagePostingFtpTest, RingWithRenamesShiftsOnTheServer)
{
    PostingSettings s = FtpSettings();
    s.ring = true;
    s.rename = true;
    s.ringSize = 3;
    CImagePoster poster(s, Services());
    ASSERT_TRUE(poster.Prepare());
    for (int n = 1; n <= 4; ++n)
        ASSERT_EQ(poster.Post(Numbered(n)), 0u) << logged.join(u'\n').toStdString();
    EXPECT_EQ(Listing(QStringLiteral("web/cams")),
        QStringList({"cam1_000.jpg", "cam1_001.jpg", "cam1_002.jpg"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(
            NumberOf(Served(QStringLiteral("web/cams/") + RingName("cam1", uint32_t(i)))), 4 - i);
    EXPECT_EQ(storedPos, 0u);
    EXPECT_EQ(posted, 4);
    // The last posting on the wire: its upload, then the shift.
    const QStringList wire = server->Wire({QStringLiteral("STOR"), QStringLiteral("DELE"),
        QStringLiteral("RNFR"), QStringLiteral("RNTO")});
    // Guards the mid() call below: with fewer than eight commands its start would be negative and
    // the comparison would mislead.
    ASSERT_GE(wire.size(), 8);
    EXPECT_EQ(wire.mid(wire.size() - 8),
        QStringList({"STOR cam1.jpg", "DELE cam1_002.jpg", "RNFR cam1_001.jpg", "RNTO cam1_002.jpg",
            "RNFR cam1_000.jpg", "RNTO cam1_001.jpg", "RNFR cam1.jpg", "RNTO cam1_000.jpg"}));
    EXPECT_TRUE(logged.isEmpty()) << logged.join(u'\n').toStdString();
    // Two changes for each of the four postings: busy on, then off.
    EXPECT_EQ(busyChanges.size(), 8);
    // The poster's local temporary files carry "post_" in their names; none may remain once the
    // uploads are over.
    EXPECT_TRUE(
        QDir(PrivateTempDir()).entryList(QDir::Files).filter(QStringLiteral("post_")).isEmpty());
}

TEST_F(ImagePostingFtpTest, RingWithoutRenamesAndTemporaryNamesAndFolders)
{
    PostingSettings s = FtpSettings();
    s.ring = true;
    s.rename = false;
    s.ringSize = 3;
    // An absolute folder, so the profile's "/web" plays no part and the files land in abs.
    s.ftpFolder = QStringLiteral("/abs");
    CImagePoster poster(s, Services(true));
    ASSERT_TRUE(poster.Prepare());
    for (int n = 1; n <= 4; ++n)
        ASSERT_EQ(poster.Post(Numbered(n)), 0u) << logged.join(u'\n').toStdString();
    EXPECT_EQ(Listing(QStringLiteral("abs")),
        QStringList({"cam1_000.jpg", "cam1_001.jpg", "cam1_002.jpg"}));
    // Images 1 to 3 fill slots 000 to 002, then image 4 wraps round and overwrites 000. The next
    // position is 1, as stored below.
    EXPECT_EQ(NumberOf(Served(QStringLiteral("abs/cam1_000.jpg"))), 4);
    EXPECT_EQ(NumberOf(Served(QStringLiteral("abs/cam1_002.jpg"))), 3);
    EXPECT_EQ(storedPos, 1u);
    // With temporary names the image goes up as temp_ plus the slot's name and gets its real name
    // only after the upload, so a half-sent image never stands under the final name.
    const QStringList wire = server->Wire({QStringLiteral("STOR"), QStringLiteral("RNTO")});
    EXPECT_EQ(
        wire.mid(wire.size() - 2), QStringList({"STOR temp_cam1_000.jpg", "RNTO cam1_000.jpg"}));
}

TEST_F(ImagePostingFtpTest, UpwardTemplateLandsInTheServersFolder)
{
    PostingSettings s = FtpSettings();
    s.fileName = QStringLiteral("../../&CAM");
    CImagePoster poster(s, Services());
    ASSERT_TRUE(poster.Prepare());
    ASSERT_EQ(poster.Post(Numbered(2)), 0u) << logged.join(u'\n').toStdString();
    EXPECT_EQ(Listing(QStringLiteral("web/cams")), QStringList({"cam1.jpg"}));
    EXPECT_EQ(NumberOf(Served(QStringLiteral("web/cams/cam1.jpg"))), 2);
    // The folders above the target must hold no file: the two ".." parts of the template are
    // dropped, not followed.
    EXPECT_EQ(Listing(QStringLiteral("web")), QStringList());
    EXPECT_EQ(Listing(QString()), QStringList());
}

TEST_F(ImagePostingFtpTest, WrongPasswordIsLoggedAndPausesWithoutThePassword)
{
    // Prepare succeeds even with a wrong password; the refusal shows only when Post logs in. Post
    // does not sleep itself but returns the pause for its caller to take.
    CImagePoster poster(FtpSettings(), Services(false, QStringLiteral("wrong-secret")));
    ASSERT_TRUE(poster.Prepare());
    EXPECT_EQ(poster.Post(Numbered(1)), CImagePoster::kErrorPauseMs);
    ASSERT_EQ(logged.size(), 1);
    EXPECT_TRUE(logged[0].startsWith(QStringLiteral("1 FTP 12003: 530, ")))
        << logged[0].toStdString();
    EXPECT_FALSE(logged[0].contains(QStringLiteral("wrong-secret")));
    EXPECT_EQ(posted, 0);
    EXPECT_TRUE(Listing(QStringLiteral("web/cams")).isEmpty());
}

TEST_F(ImagePostingFtpTest, NoServerIsLoggedAsAConnectFailure)
{
    ImagePosterServices services = Services();
    // Changes this test's own copy of the services, and must come before the poster is built from
    // it.
    services.limits.port = 1; // nothing listens there
    CImagePoster poster(FtpSettings(), services);
    ASSERT_TRUE(poster.Prepare());
    EXPECT_EQ(poster.Post(Numbered(1)), CImagePoster::kErrorPauseMs);
    EXPECT_EQ(logged, QStringList({"1 FTP Connect: 12029"}));
    EXPECT_EQ(posted, 0);
}

TEST_F(ImagePostingFtpTest, IdleConnectionClosesAfterSixHundredPassesAndReopens)
{
    CImagePoster poster(FtpSettings(), Services());
    ASSERT_TRUE(poster.Prepare());
    ASSERT_EQ(poster.Post(Numbered(1)), 0u);
    ASSERT_TRUE(poster.Session().Connected());
    // Runs one pass fewer than kIdlePasses, so the connection must still be open after the loop;
    // the single pass that follows reaches the limit and closes it.
    for (int i = 1; i < CImagePoster::kIdlePasses; ++i)
        poster.IdlePass();
    EXPECT_TRUE(poster.Session().Connected());
    poster.IdlePass();
    EXPECT_FALSE(poster.Session().Connected());
    ASSERT_EQ(poster.Post(Numbered(2)), 0u);
    // One USER command per login: the first posting's and the one after the idle close. The second
    // posting reconnects by itself, with no new Prepare.
    EXPECT_EQ(server->Wire({QStringLiteral("USER")}).size(), 2);
    EXPECT_EQ(NumberOf(Served(QStringLiteral("web/cams/cam1.jpg"))), 2);
}

// Noise does not compress: a JPEG of megabytes, uploaded at the slow
// server's quarter megabyte a second.
QImage Noise()
{
    QImage big(3000, 2000, QImage::Format_RGB32);
    // A fixed seed makes the same noise on every run. The unsigned multiplication wraps by
    // definition, and each 32-bit value fills one RGB32 pixel, whose top byte is not used as
    // colour.
    uint32_t seed = 1;
    for (int y = 0; y < big.height(); ++y) {
        auto* row = reinterpret_cast<uint32_t*>(big.scanLine(y));
        for (int x = 0; x < big.width(); ++x)
            row[x] = (seed = seed * 1664525u + 1013904223u);
    }
    return big;
}

// An upload stalled by a stopped server is given up 30 s after its last
// progress and the loop pauses 5 s; the next image goes up.
class ImagePostingSlowFtpTest : public ImagePostingFtpTest {
protected:
    // Starts the server with its rate limit instead of calling the parent's SetUp. Only web/cams
    // is made here, so a test on this fixture cannot count on the abs folder.
    void SetUp() override
    {
        StartServer(256 * 1024);
        QDir().mkpath(Served(QStringLiteral("web/cams")));
    }
};

TEST_F(ImagePostingSlowFtpTest, StalledUploadIsGivenUpAndTheNextImageGoes)
{
    TestClock clock;
    ImagePosterServices services = Services();
    services.clock = &clock;
    PostingSettings s = FtpSettings();
    // Full quality keeps the JPEG of the noise large, so the upload is still under way when the
    // server is stopped.
    s.quality = 100;
    CImagePoster poster(s, services);
    ASSERT_TRUE(poster.Prepare());
    const QImage big = Noise();
    std::atomic<bool> done {false};
    uint32_t pause = 0;
    std::thread post([&] {
        pause = poster.Post(big);
        done = true;
    });
    // Waits for the first bytes so that the stop falls inside the transfer and not in the connect
    // or login. `done` ends the wait early if the posting fails before that.
    ASSERT_TRUE(WaitUntil([&] { return poster.Session().BytesSent() > 0 || done; }, 30000));
    // SIGSTOP freezes the server process but leaves its sockets open, so the poster sees no error,
    // only a lack of progress.
    ASSERT_TRUE(server->Signal(SIGSTOP));
    // Until the socket buffers are full bytes still move: the test clock runs
    // on past the bound, so only the lower one is checked.
    const uint64_t start = clock.NowMs();
    while (!done) {
        // The clock moves only while the poster is asleep on it, one check interval at a time, so
        // no check is skipped. The 200 ms limit lets the loop look at `done` again when the poster
        // has finished and no longer sleeps.
        if (clock.WaitForSleepers(1, 200))
            clock.Advance(CImagePoster::kCheckMs);
    }
    post.join();
    // The server must run again before the next posting, which needs it to answer.
    server->Signal(SIGCONT);
    EXPECT_EQ(pause, CImagePoster::kErrorPauseMs);
    EXPECT_GE(clock.NowMs() - start, CImagePoster::kStallMs);
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(poster.Post(Numbered(5)), 0u);
    EXPECT_EQ(NumberOf(Served(QStringLiteral("web/cams/cam1.jpg"))), 5);
    // Busy is switched off after the abandoned upload too, so each of the two postings gives one
    // on and off pair.
    EXPECT_EQ(busyChanges, QList<bool>({true, false, true, false}));
}

TEST_F(ImagePostingSlowFtpTest, ShutdownFolderToAStalledServerEndsByTheStallRule)
{
    TestClock clock;
    ImagePosterServices services = Services();
    services.clock = &clock;
    // The camera has stopped already, as at the program's close.
    services.running = [] { return false; };
    PostingSettings s = FtpSettings();
    s.postStart = true;
    CImagePoster poster(s, services);
    ASSERT_TRUE(poster.Prepare());
    const QString shutdown = root.file(QStringLiteral("Cameras/cam1/Shutdown"));
    QDir().mkpath(shutdown);
    // 8 MiB at 256 KiB a second takes about 32 s, far longer than the test needs to catch the
    // upload in progress.
    QFile::copy(MakeFile(QStringLiteral("big.bin"), 8 * 1024 * 1024),
        shutdown + QStringLiteral("/big.bin"));
    std::atomic<bool> done {false};
    std::thread post([&] {
        poster.PostFolder(shutdown, CImagePoster::FolderKind::Shutdown);
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return poster.Session().BytesSent() > 0 || done; }, 30000));
    ASSERT_TRUE(server->Signal(SIGSTOP));
    const uint64_t start = clock.NowMs();
    // A second of the test clock at each of the poster's checks, bounded in
    // real time as well: the clock only moves while the poster waits.
    EXPECT_TRUE(WaitUntil(
        [&] {
            if (!done && clock.WaitForSleepers(1, 100))
                clock.Advance(1000);
            return done.load();
        },
        120000));
    post.join();
    server->Signal(SIGCONT);
    EXPECT_GE(clock.NowMs() - start, CImagePoster::kStallMs);
    EXPECT_EQ(busyChanges, QList<bool>({true, false}));
    EXPECT_FALSE(poster.Session().Connected());
}

TEST_F(ImagePostingSlowFtpTest, CameraStopEndsAnUploadUnderATemporaryName)
{
    std::atomic<bool> running {true};
    ImagePosterServices services = Services(true);
    services.running = [&] { return running.load(); };
    CImagePoster poster(FtpSettings(), services);
    ASSERT_TRUE(poster.Prepare());
    std::atomic<bool> done {false};
    // Starts at 1 so that the 0 expected below can only come from Post.
    uint32_t pause = 1;
    std::thread post([&] {
        pause = poster.Post(Noise());
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return poster.Session().BytesSent() > 0 || done; }, 30000));
    ASSERT_FALSE(done) << "the upload ended before the stop";
    // The flag is atomic because the posting thread reads it through services.running while this
    // thread changes it.
    running = false;
    // Within the session's stop bound (with a margin for a loaded
    // machine); the upload is cancelled, not completed.
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }, services.limits.joinMs + 10000));
    post.join();
    // A stop by the camera is not an error: no pause is asked for, nothing is logged and the image
    // is not counted.
    EXPECT_EQ(pause, 0u);
    EXPECT_EQ(posted, 0);
    // The upload ran under the temporary name and was never renamed, so the final name must not
    // exist.
    EXPECT_FALSE(QFileInfo::exists(Served(QStringLiteral("web/cams/cam1.jpg"))));
    EXPECT_TRUE(logged.isEmpty()) << logged.join(u'\n').toStdString();
}

TEST(ImagePostingStop, CameraStopEndsAPauseWithinItsStep)
{
    TestClock clock;
    std::atomic<bool> running {true};
    ImagePosterServices services;
    services.clock = &clock;
    services.running = [&] { return running.load(); };
    CImagePoster poster(PostingSettings {}, services);
    std::atomic<bool> done {false};
    std::thread nap([&] {
        poster.Nap(CImagePoster::kErrorPauseMs);
        done = true;
    });
    // Advancing before the nap has gone to sleep could be lost on it, so the test waits for the
    // sleeper first. Finding one again after 1000 ms shows that the nap goes on while the camera
    // runs.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(1000);
    ASSERT_TRUE(clock.WaitForSleepers(1));
    // Cleared before the clock moves, so that the nap sees the stop at its very next wake-up and
    // ends there, well short of the full pause.
    running = false;
    clock.Advance(CImagePoster::kCheckMs);
    nap.join();
    EXPECT_TRUE(done);
    EXPECT_LT(clock.NowMs(), uint64_t(CImagePoster::kErrorPauseMs));
}

TEST_F(ImagePostingFtpTest, StartupFolderGoesToBothTargetsWholeAndReportsTheUpload)
{
    const QString startup = root.file(QStringLiteral("Cameras/cam1/Startup"));
    const QString www = root.file(QStringLiteral("www"));
    QDir().mkpath(www);
    PostingSettings s = FtpSettings();
    s.postStart = true;
    s.targetFile = true;
    s.folder = www;
    CImagePoster poster(s, Services());
    ASSERT_TRUE(poster.Prepare());
    // The folder is made when missing; empty, nothing goes.
    EXPECT_FALSE(poster.PostFolder(startup, CImagePoster::FolderKind::Startup));
    EXPECT_TRUE(QFileInfo(startup).isDir());
    const QString a = MakeFile(QStringLiteral("a.bin"), 70000);
    QFile::copy(a, startup + QStringLiteral("/a.bin"));
    // A subfolder beside the file: PostFolder must get past it without an error, as the empty log
    // shows.
    QDir().mkpath(startup + QStringLiteral("/sub"));
    EXPECT_TRUE(poster.PostFolder(startup, CImagePoster::FolderKind::Startup));
    // Files from the folder keep their own names, with no template or ring applied, and the hashes
    // show that they arrive complete.
    EXPECT_EQ(Sha256(Served(QStringLiteral("web/cams/a.bin"))), Sha256(a));
    EXPECT_EQ(Sha256(www + QStringLiteral("/a.bin")), Sha256(a));
    // Hidden files are included, so a leftover temporary copy in the target folder would be found.
    EXPECT_EQ(QDir(www).entryList(QDir::Files | QDir::Hidden), QStringList({"a.bin"}));
    // PostFolder closes its connection when done, unlike Post, which leaves it open for the next
    // image.
    EXPECT_FALSE(poster.Session().Connected());
    EXPECT_TRUE(logged.isEmpty()) << logged.join(u'\n').toStdString();
}

} // namespace
