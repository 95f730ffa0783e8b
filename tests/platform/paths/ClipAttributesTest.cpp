#include "platform/paths/ClipAttributes.h"

#include "platform/fd/UniqueFd.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace zk {
namespace {

void Touch(const QString& path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("clip");
}

class SidecarForced {
public:
    explicit SidecarForced(bool on) { detail::ForceClipAttributeSidecar(on); }
    ~SidecarForced() { detail::ForceClipAttributeSidecar(false); }
};

// Both routes keep the same word and read it back the same way; the place it
// went to is checked from outside.
TEST(ClipAttributes, BothRoutesReadBack)
{
    for (const bool sidecar : {false, true}) {
        SCOPED_TRACE(sidecar ? "sidecar" : "extended attribute");
        test::TempDataRoot root;
        SidecarForced forced(sidecar);
        const QString clip = root.file(QStringLiteral("cam 1 ä.zkd"));
        Touch(clip);
        const QByteArray native = QFile::encodeName(clip);
        const QString sidecarPath = root.file(QStringLiteral(".cam 1 ä.zkd.zkattr"));
        EXPECT_EQ(SidecarPath(clip), sidecarPath);

        // Nothing stored: normal.
        EXPECT_EQ(GetClipAttributes(clip), FILE_ATTRIBUTE_NORMAL);

        for (const uint32_t word : {0x21u, 0x01u, 0x20u}) {
            ASSERT_TRUE(SetClipAttributes(clip, word));
            EXPECT_EQ(GetClipAttributes(clip), word);
            uint8_t raw[4] = {};
            const ssize_t n = ::getxattr(native.constData(), kClipAttributesXattr, raw, 4);
            EXPECT_EQ(n, sidecar ? -1 : 4);
            EXPECT_EQ(QFile::exists(sidecarPath), sidecar);
            if (!sidecar) {
                EXPECT_EQ(raw[0], word);
            }
        }

        // Normal is stored as nothing at all, in either place.
        ASSERT_TRUE(SetClipAttributes(clip, FILE_ATTRIBUTE_NORMAL));
        EXPECT_EQ(GetClipAttributes(clip), FILE_ATTRIBUTE_NORMAL);
        EXPECT_FALSE(QFile::exists(sidecarPath));
        EXPECT_EQ(::getxattr(native.constData(), kClipAttributesXattr, nullptr, 0), -1);

        // The mode is never touched.
        struct stat st { };
        ASSERT_EQ(::stat(native.constData(), &st), 0);
        EXPECT_NE(st.st_mode & S_IWUSR, 0u);

        // A missing clip has no attributes and gets none.
        const QString missing = root.file(QStringLiteral("gone.zkd"));
        EXPECT_FALSE(GetClipAttributes(missing).has_value());
        EXPECT_FALSE(SetClipAttributes(missing, 0x21));
        EXPECT_FALSE(QFile::exists(SidecarPath(missing)));
    }
}

// A clip written while the file system refused attributes keeps its word
// when attributes work again, and an attribute set later replaces the sidecar.
TEST(ClipAttributes, SidecarGivesWayToExtendedAttribute)
{
    test::TempDataRoot root;
    const QString clip = root.file(QStringLiteral("a.zkd"));
    Touch(clip);
    {
        SidecarForced forced(true);
        ASSERT_TRUE(SetClipAttributes(clip, 0x01));
    }
    EXPECT_EQ(GetClipAttributes(clip), 0x01u);
    ASSERT_TRUE(SetClipAttributes(clip, 0x20));
    EXPECT_EQ(GetClipAttributes(clip), 0x20u);
    EXPECT_FALSE(QFile::exists(SidecarPath(clip)));
}

// The writer's lock is seen through any other descriptor, in this process
// too, and is gone with the writer's descriptor.
TEST(ClipAttributes, WriterLockIsSeenUntilClosed)
{
    test::TempDataRoot root;
    const QString clip = root.file(QStringLiteral("w.zkd"));
    Touch(clip);
    EXPECT_FALSE(IsOpenForWriting(clip));
    EXPECT_FALSE(IsOpenForWriting(root.file(QStringLiteral("missing.zkd"))));
    {
        UniqueFd writer(::open(QFile::encodeName(clip).constData(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer);
        ASSERT_TRUE(LockForWriting(writer.get()));
        EXPECT_TRUE(IsOpenForWriting(clip));
        // A second writer is refused.
        UniqueFd second(::open(QFile::encodeName(clip).constData(), O_WRONLY | O_CLOEXEC));
        EXPECT_FALSE(LockForWriting(second.get()));
    }
    EXPECT_FALSE(IsOpenForWriting(clip));
}

// The system's lock list answers first; a lock taken after the list was read
// is seen once the list is older than its limit (the time this waits is the
// one the function promises).
TEST(ClipAttributes, WriterLockIsSeenThroughTheLockList)
{
    test::TempDataRoot root;
    const QString clip = root.file(QStringLiteral("w.avi"));
    Touch(clip);
    const auto outlast
        = [] { std::this_thread::sleep_for(std::chrono::milliseconds(kLockListMaxAgeMs + 2)); };
    EXPECT_FALSE(IsOpenForWritingListed(clip));
    EXPECT_FALSE(IsOpenForWritingListed(root.file(QStringLiteral("missing.avi"))));
    outlast();
    {
        UniqueFd writer(::open(QFile::encodeName(clip).constData(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer);
        ASSERT_TRUE(LockForWriting(writer.get()));
        EXPECT_TRUE(IsOpenForWritingListed(clip));
    }
    // The list may still name the file; the file itself then says it is free.
    EXPECT_FALSE(IsOpenForWritingListed(clip));
    outlast();
    EXPECT_FALSE(IsOpenForWritingListed(clip));
}

} // namespace
} // namespace zk
