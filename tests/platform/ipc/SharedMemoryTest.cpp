// Named shared memory against the real /dev/shm, one data root per test.
#include "platform/ipc/SharedMemory.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zk;
using zk::test::TempDataRoot;

namespace {

// Checks how a Windows-style mapping name and a data root become one POSIX name, then how the
// object behind that name is created, shared, replaced and removed. Create plays the owner and
// Open the console. The name depends on the data root, so the fixture's temporary root keeps each
// test's object apart. The integration tests start this same program again to run one of the child
// suites, hand it the expected name in ZK_TEST_SHM_NAME and judge it by exit status, output and
// the bytes it leaves.
constexpr QStringView kMapping = u"Global\\ZkTestMap";
// Not a multiple of the page size, so a size check that rounds shows.
constexpr size_t kSize = 3 * 4096 + 100;

// The POSIX name brings its own leading slash, so none is added here.
QString ShmPath(const QString& name)
{
    return QStringLiteral("/dev/shm") + name;
}

// Looks at the file system instead of calling Open, so the answer does not depend on the class
// under test.
bool NameExists(const QString& name)
{
    return QFile::exists(ShmPath(name));
}

unsigned char* Bytes(const SharedMemory& memory)
{
    return static_cast<unsigned char*>(memory.data());
}

// A block of size 0 also counts as all zero, so the tests assert isValid() before they rely on
// this.
bool AllZero(const SharedMemory& memory)
{
    for (size_t i = 0; i < memory.size(); ++i) {
        if (Bytes(memory)[i] != 0)
            return false;
    }
    return true;
}

// The Global and Local prefixes are dropped, but only in that exact case. The root is cleaned of a
// trailing slash and of ".." before it is hashed, so different spellings of one directory agree.
// An empty result means the name or the root is unusable.
TEST(SharedMemoryName, OneNamePerCanonicalDataRoot)
{
    const QString zorvkelm = QStringLiteral("/ZorvKelmFileMap.8408f5c359f6993d");
    struct Case {
        QStringView mapping;
        QStringView root;
        QString expected;
    } cases[] = {
        // The digits are the start of sha256("/srv/zorvkelm").
        {u"Global\\ZorvKelmFileMap", u"/srv/zorvkelm", zorvkelm},
        {u"Local\\ZorvKelmFileMap", u"/srv/zorvkelm", zorvkelm},
        {u"ZorvKelmFileMap", u"/srv/zorvkelm/", zorvkelm},
        {u"ZorvKelmFileMap", u"/srv/missing/../zorvkelm", zorvkelm},
        {u"ZorvKelmFileMap", u"/srv/other", QStringLiteral("/ZorvKelmFileMap.1c8a91610064906e")},
        // Names that cannot become one POSIX name.
        {u"", u"/srv/zorvkelm", QString()},
        {u"Global\\", u"/srv/zorvkelm", QString()},
        {u"global\\ZorvKelmFileMap", u"/srv/zorvkelm", QString()},
        {u"Global\\Zorv\\Kelm", u"/srv/zorvkelm", QString()},
        {u"Zorv/Kelm", u"/srv/zorvkelm", QString()},
        {QStringView(u"Zorv\0Kelm", 9), u"/srv/zorvkelm", QString()},
        {u"ZorvKelmFileMap", u"", QString()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SharedMemoryName(c.mapping, c.root), c.expected)
            << c.mapping.toString().toStdString() << " in " << c.root.toString().toStdString();
    }
}

TEST(SharedMemoryName, SymbolicLinkToTheDataRootGivesItsName)
{
    TempDataRoot root;
    ASSERT_TRUE(QDir(root.path()).mkdir(QStringLiteral("real")));
    ASSERT_TRUE(QFile::link(root.file(QStringLiteral("real")), root.file(QStringLiteral("link"))));
    // An owner started through the link and a console started through the real directory have to
    // meet at one object.
    EXPECT_EQ(SharedMemoryName(kMapping, root.file(QStringLiteral("link"))),
        SharedMemoryName(kMapping, root.file(QStringLiteral("real"))));
    // Without a root argument the process's current data root is used, which TempDataRoot has set.
    EXPECT_EQ(SharedMemoryName(kMapping), SharedMemoryName(kMapping, root.path()));
}

class SharedMemoryTest : public ::testing::Test {
protected:
    // Must stay above name: members are initialised in this order, and name is computed from the
    // data root that this one sets up.
    TempDataRoot root;
    const QString name = SharedMemoryName(kMapping);
};

TEST_F(SharedMemoryTest, OwnerCreatesZeroedOwnerOnlyBlockThatConsolesShare)
{
    // A restrictive umask must not leave the owner unable to reopen its own
    // block, nor may a lax one widen it.
    const mode_t previousMask = ::umask(0277);
    SharedMemory owner = SharedMemory::Create(kMapping, kSize);
    ::umask(previousMask);

    ASSERT_TRUE(owner.isValid());
    EXPECT_FALSE(owner.isPrivate());
    EXPECT_EQ(owner.error(), ERROR_SUCCESS);
    EXPECT_EQ(owner.size(), kSize);
    EXPECT_EQ(owner.name(), name);
    EXPECT_TRUE(AllZero(owner));

    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(ShmPath(name)).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The object is exactly 12388 bytes long, not rounded up to 16384.
    EXPECT_EQ(size_t(st.st_size), kSize);

    SharedMemory console = SharedMemory::Open(kMapping, kSize);
    ASSERT_TRUE(console.isValid());
    EXPECT_FALSE(console.isPrivate());
    // Two separate mappings, so the bytes that cross over below travel through the shared object
    // and not through one common pointer.
    EXPECT_NE(console.data(), owner.data());
    Bytes(owner)[0] = 0x11;
    // The last byte, offset 12387, lies in the partly used fourth page.
    Bytes(console)[kSize - 1] = 0x22;
    EXPECT_EQ(Bytes(console)[0], 0x11);
    EXPECT_EQ(Bytes(owner)[kSize - 1], 0x22);
}

TEST_F(SharedMemoryTest, ConsoleRefusesWhatIsNotTheOwnersBlock)
{
    struct Case {
        const char* what;
        // What exists under the name before the console opens it.
        enum { Nothing, Owner, Unsized } before;
        QStringView mapping;
        // 12387 and 12389 both take four pages, as 12388 does, so a comparison of page-rounded
        // sizes would wrongly accept them.
        size_t size;
        LONG error;
    } cases[] = {
        {"no owner", Case::Nothing, kMapping, kSize, ERROR_FILE_NOT_FOUND},
        {"block of another size", Case::Owner, kMapping, kSize + 1, ERROR_INVALID_DATA},
        {"block one byte larger than asked", Case::Owner, kMapping, kSize - 1, ERROR_INVALID_DATA},
        {"object still being sized", Case::Unsized, kMapping, kSize, ERROR_INVALID_DATA},
        {"unusable name", Case::Nothing, u"Zorv/Kelm", kSize, ERROR_INVALID_NAME},
        {"size 0", Case::Owner, kMapping, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one round only, so its name is gone before the next case starts.
        SharedMemory owner;
        if (c.before == Case::Owner)
            owner = SharedMemory::Create(kMapping, kSize);
        const QByteArray posixName = QFile::encodeName(name);
        if (c.before == Case::Unsized) {
            // O_EXCL makes this fail if an earlier case left the name behind.
            const int fd = ::shm_open(posixName.constData(), O_CREAT | O_EXCL | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }

        SharedMemory console = SharedMemory::Open(c.mapping, c.size);
        EXPECT_FALSE(console.isValid());
        EXPECT_EQ(console.data(), nullptr);
        EXPECT_EQ(console.error(), c.error);

        if (c.before == Case::Unsized)
            ::shm_unlink(posixName.constData());
    }
    EXPECT_FALSE(NameExists(name));
}

TEST_F(SharedMemoryTest, NewOwnerGetsAFreshBlockAndKeepsItsName)
{
    SharedMemory first = SharedMemory::Create(kMapping, kSize);
    ASSERT_TRUE(first.isValid());
    std::memset(first.data(), 0xA1, kSize);

    SharedMemory second = SharedMemory::Create(kMapping, kSize);
    ASSERT_TRUE(second.isValid());
    EXPECT_FALSE(second.isPrivate());
    EXPECT_TRUE(AllZero(second));
    // The first block lost its name but not its memory: pages stay alive as long as something maps
    // them.
    EXPECT_EQ(Bytes(first)[kSize - 1], 0xA1) << "the earlier owner keeps its own mapping";

    SharedMemory console = SharedMemory::Open(kMapping, kSize);
    ASSERT_TRUE(console.isValid());
    Bytes(second)[1] = 0xB2;
    // A 0 here, where the first block holds 0xA1, shows that the name now leads to the second
    // block.
    EXPECT_EQ(Bytes(console)[0], 0);
    EXPECT_EQ(Bytes(console)[1], 0xB2);

    // The earlier owner ending must not take the name from the new one.
    EXPECT_FALSE(first.UnlinkName());
    // Assigning an empty object releases the block, so the implicit cleanup is tested as well as
    // the explicit call.
    first = SharedMemory();
    EXPECT_TRUE(NameExists(name));
    EXPECT_TRUE(SharedMemory::Open(kMapping, kSize).isValid());

    // The new owner gives up its name at exit but keeps using the block.
    EXPECT_TRUE(second.UnlinkName());
    EXPECT_FALSE(second.UnlinkName());
    EXPECT_FALSE(NameExists(name));
    EXPECT_EQ(SharedMemory::Open(kMapping, kSize).error(), ERROR_FILE_NOT_FOUND);
    Bytes(second)[2] = 0xC3;
    // Unlinking removes only the name; mappings made earlier go on sharing the same pages.
    EXPECT_EQ(Bytes(console)[2], 0xC3);
}

TEST_F(SharedMemoryTest, OnlyTheOwnerRemovesTheNameWhenItEnds)
{
    SharedMemory owner = SharedMemory::Create(kMapping, kSize);
    ASSERT_TRUE(owner.isValid());
    {
        SharedMemory console = SharedMemory::Open(kMapping, kSize);
        ASSERT_TRUE(console.isValid());
        // An object that came from Open does not own the name, so it cannot remove it, neither
        // here nor when it is destroyed.
        EXPECT_FALSE(console.UnlinkName());
    }
    EXPECT_TRUE(NameExists(name));

    SharedMemory moved(std::move(owner));
    // Reading the moved-from object is deliberate: the move must leave it invalid, with the duty
    // to remove the name passed on to moved.
    EXPECT_FALSE(owner.isValid());
    EXPECT_TRUE(moved.isValid());
    owner = SharedMemory();
    EXPECT_TRUE(NameExists(name)) << "a moved-from object owns nothing";
    // Releasing the real owner is what finally removes the name.
    moved = SharedMemory();
    EXPECT_FALSE(NameExists(name));
}

// Lowers the file size limit below the block size while it lives, so that
// sizing the new object fails as on a full or limited /dev/shm.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        // Growing a file past the limit raises SIGXFSZ, which kills the process by default.
        // Ignored, it lets the sizing call fail with an error instead.
        m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_previous;
        // Only the soft limit is lowered. A process may raise that again up to its hard limit
        // without privileges, which the destructor relies on.
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        // Comes after the limit is restored, so the signal's former action is not back in force
        // while the low limit still applies.
        std::signal(SIGXFSZ, m_previousHandler);
    }
    // A copy would restore the limit and the handler a second time.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_previous {};
    void (*m_previousHandler)(int) = nullptr;
};

TEST_F(SharedMemoryTest, OwnerFallsBackToAPrivateBlock)
{
    struct Case {
        const char* what;
        QStringView mapping;
        bool limitFileSize;
        LONG error; // ERROR_SUCCESS: any failure
    } cases[] = {
        {"unusable name", u"Zorv/Kelm", false, ERROR_INVALID_NAME},
        {"object cannot be sized", kMapping, true, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SharedMemory owner;
        {
            // Confined to this block so that the normal limit is back before the checks. 4096
            // bytes is below the 12388 that the object needs.
            std::optional<FileSizeLimit> limit;
            if (c.limitFileSize)
                limit.emplace(4096);
            owner = SharedMemory::Create(c.mapping, kSize);
        }
        ASSERT_TRUE(owner.isValid());
        EXPECT_TRUE(owner.isPrivate());
        // The fallback is valid and still carries an error: isValid() says the memory can be used,
        // isPrivate() that no console can reach it, and error() why.
        EXPECT_NE(owner.error(), ERROR_SUCCESS);
        if (c.error != ERROR_SUCCESS) {
            EXPECT_EQ(owner.error(), c.error);
        }
        EXPECT_EQ(owner.size(), kSize);
        EXPECT_TRUE(AllZero(owner));
        std::memset(owner.data(), 0x5A, kSize);
        EXPECT_EQ(Bytes(owner)[kSize - 1], 0x5A);

        // No half-made object is left for a console to find.
        EXPECT_FALSE(NameExists(name));
        EXPECT_FALSE(SharedMemory::Open(c.mapping, kSize).isValid());
        // A private block has no name to give up.
        EXPECT_FALSE(owner.UnlinkName());
    }
}

// The console side of SharedMemoryIntegration, run in a child process.
TEST(SharedMemoryConsoleChild, SharesTheOwnersBlock)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as the child of SharedMemoryIntegration";
    // Compares the name derived here with the parent's, so a different data root shows up as such
    // and not as a puzzling failure to open.
    EXPECT_EQ(SharedMemoryName(kMapping), qEnvironmentVariable("ZK_TEST_SHM_NAME"));
    SharedMemory console = SharedMemory::Open(kMapping, kSize);
    ASSERT_TRUE(console.isValid()) << console.error();
    EXPECT_FALSE(console.isPrivate());
    EXPECT_EQ(std::memcmp(console.data(), "OWNR", 4), 0);
    // Writes offsets 12384 to 12387, the very end of the block, where the parent looks once this
    // process has ended.
    std::memcpy(Bytes(console) + kSize - 4, "CONS", 4);
}

// An owner that dies without cleaning up, run in a child process.
TEST(SharedMemoryDeadOwnerChild, CreatesAndDies)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as the child of SharedMemoryIntegration";
    SharedMemory owner = SharedMemory::Create(kMapping, kSize);
    ASSERT_TRUE(owner.isValid());
    ASSERT_FALSE(owner.isPrivate());
    // Marks the block so the parent can recognise it. SIGKILL then ends the process without
    // running destructors, so the name is not removed.
    std::memset(owner.data(), 0xDE, kSize);
    ::kill(::getpid(), SIGKILL);
}

// A console of another user, run in a child process as "nobody".
TEST(SharedMemoryOtherUserChild, IsRefused)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as the child of SharedMemoryIntegration";
    // Makes sure the refusal below concerns the owner's object; a wrong name would give a
    // different error.
    EXPECT_EQ(SharedMemoryName(kMapping), qEnvironmentVariable("ZK_TEST_SHM_NAME"));
    SharedMemory console = SharedMemory::Open(kMapping, kSize);
    EXPECT_FALSE(console.isValid());
    // Access denied and not "file not found": the name is there, but its 0600 mode shuts out other
    // users.
    EXPECT_EQ(console.error(), ERROR_ACCESS_DENIED);
}

class SharedMemoryIntegration : public SharedMemoryTest {
protected:
    // Runs a child suite with this test's data root; its exit status.
    int RunChild(const char* suite, zk::test::RunAs who, QString* output)
    {
        // The filter selects every test of the named suite, and the variable carries the name that
        // the child compares with its own.
        return zk::test::RunSelfAsChild(QString::fromLatin1(suite) + QStringLiteral(".*"),
            {QStringLiteral("ZK_TEST_SHM_NAME=") + name}, who, output);
    }
};

TEST_F(SharedMemoryIntegration, ConsoleProcessSeesWritesBothWays)
{
    SharedMemory owner = SharedMemory::Create(kMapping, kSize);
    ASSERT_TRUE(owner.isValid());
    ASSERT_FALSE(owner.isPrivate());
    std::memcpy(owner.data(), "OWNR", 4);

    QString output;
    EXPECT_EQ(RunChild("SharedMemoryConsoleChild", zk::test::RunAs::Self, &output), 0)
        << output.toStdString();
    // A skipped test also exits with 0, so the status alone would not prove that the child did its
    // checks.
    EXPECT_FALSE(output.contains(QLatin1String("[  SKIPPED ]"))) << output.toStdString();
    EXPECT_EQ(std::memcmp(Bytes(owner) + kSize - 4, "CONS", 4), 0);
}

TEST_F(SharedMemoryIntegration, BlockOfADeadOwnerIsReplacedByAZeroedOne)
{
    QString output;
    // -1 is the result for a child ended by a signal; a skipped or failed run would exit normally
    // with another status.
    EXPECT_EQ(RunChild("SharedMemoryDeadOwnerChild", zk::test::RunAs::Self, &output), -1)
        << output.toStdString();
    ASSERT_TRUE(NameExists(name)) << "the killed owner leaves its name behind";
    {
        // Opening still works although the owner is dead, and the 0xDE byte identifies its block.
        // This object is not an owner, so leaving the scope keeps the name for Create to replace.
        SharedMemory stale = SharedMemory::Open(kMapping, kSize);
        ASSERT_TRUE(stale.isValid());
        EXPECT_EQ(Bytes(stale)[0], 0xDE);
    }

    SharedMemory owner = SharedMemory::Create(kMapping, kSize);
    ASSERT_TRUE(owner.isValid());
    EXPECT_FALSE(owner.isPrivate());
    EXPECT_TRUE(AllZero(owner));
    // Opens by name to show that consoles now reach the new block and not the one filled with
    // 0xDE.
    SharedMemory console = SharedMemory::Open(kMapping, kSize);
    ASSERT_TRUE(console.isValid());
    EXPECT_TRUE(AllZero(console));
}

TEST_F(SharedMemoryIntegration, ConsoleOfAnotherUserIsRefused)
{
    if (!zk::test::CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run a child as nobody";
    SharedMemory owner = SharedMemory::Create(kMapping, kSize);
    ASSERT_TRUE(owner.isValid());
    ASSERT_FALSE(owner.isPrivate());

    QString output;
    EXPECT_EQ(RunChild("SharedMemoryOtherUserChild", zk::test::RunAs::Nobody, &output), 0)
        << output.toStdString();
    EXPECT_FALSE(output.contains(QLatin1String("[  SKIPPED ]"))) << output.toStdString();
}

} // namespace
