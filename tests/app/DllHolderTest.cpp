// CDllHolder with a small library built beside the test program, and the
// map of Windows library names.
#include "app/DllHolder.h"

#include <gtest/gtest.h>

#include <QFile>

#include <dlfcn.h>

#include <thread>
#include <vector>

namespace {

const QByteArray kFakeName = "libzkfake.so";

// Whether the library is in the process, without loading it.
bool InProcess()
{
    const QByteArray path = QFile::encodeName(zk::ProgramLibraryFolder()) + '/' + kFakeName;
    void* handle = ::dlopen(path.constData(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        ::dlclose(handle);
    return handle != nullptr;
}

TEST(LibraryNames, WindowsNamesMapToSharedObjects)
{
    const struct {
        const char* windowsName;
        const char* fileName;
    } cases[] = {
        {"SeaMAX.DLL", "libSeaMAX.so"},
        {"seamax.dll", "libSeaMAX.so"},
        {"xvidcore.dll", "libxvidcore.so.4"},
        {"DS40xxSDK.dll", "libDS40xxSDK.so"},
        {"PVPROP143N.DLL", "libPVPROP143N.so"},
        {"libzkfake.so", "libzkfake.so"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zk::LibraryFileName(c.windowsName), QByteArray(c.fileName)) << c.windowsName;
    EXPECT_EQ(zk::LoadLibraryA("NoSuchLibrary.dll"), nullptr);
    EXPECT_EQ(zk::LoadLibraryA(""), nullptr);
}

// The libraries a user supplies: none ships, each is said absent with its
// file name, where it is looked for and the entry points it must provide.
TEST(LibraryNames, OptionalLibrariesAbsentAreNamedWithTheirEntryPoints)
{
    const struct {
        const char* file;
        const char* entry;
    } expected[] = {
        {"libSeaMAX.so", "SM_WriteDigitalOutputs"},
        {"libDS40xxSDK.so", "GetOriginalImage"},
        {"libPVPROP143N.so", "PV_SetWDT"},
    };
    ASSERT_EQ(zk::OptionalLibraries().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const zk::OptionalLibrary& library = zk::OptionalLibraries()[i];
        EXPECT_FALSE(zk::LibraryLoads(library.windowsName)) << library.windowsName;
        const QString text = zk::MissingLibraryText(library);
        EXPECT_TRUE(text.startsWith(QString::fromLatin1(expected[i].file) + QStringLiteral(" not found in ")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(zk::ProgramLibraryFolder())) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(expected[i].entry))) << text.toStdString();
    }
    EXPECT_TRUE(zk::LibraryLoads(kFakeName));
}

TEST(CDllHolder, LoadsOnFirstAddRefAndFreesAtZero)
{
    ASSERT_FALSE(InProcess());
    CDllHolder holder;
    EXPECT_FALSE(holder.AddRef()); // no name: counts, loads nothing
    holder.Release();
    ASSERT_TRUE(holder.SetName(kFakeName));

    EXPECT_TRUE(holder.AddRef());
    EXPECT_TRUE(InProcess());
    auto entry = reinterpret_cast<int (*)()>(holder.GetProc("ZkFakeEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), 4711);
    EXPECT_FALSE(holder.AddRef()); // loaded already
    EXPECT_FALSE(holder.SetName("other.so"));
    EXPECT_EQ(holder.RefCount(), 2);

    holder.Release();
    EXPECT_TRUE(InProcess());
    holder.Release();
    EXPECT_FALSE(InProcess());
    holder.Release(); // never below 0
    EXPECT_EQ(holder.RefCount(), 0);
    // The last Release dropped the name as well.
    EXPECT_FALSE(holder.AddRef());
    EXPECT_FALSE(holder.IsLoaded());
}

TEST(CDllHolder, DestructorFreesALoadedLibrary)
{
    {
        CDllHolder holder(kFakeName);
        ASSERT_TRUE(holder.AddRef());
        ASSERT_TRUE(InProcess());
    }
    EXPECT_FALSE(InProcess());
}

// Run under ThreadSanitizer as well.
TEST(CDllHolder, ManyThreadsLoadOnceAndFreeAtTheEnd)
{
    CDllHolder holder(kFakeName);
    ASSERT_TRUE(holder.AddRef()); // keeps the name across the threads' releases
    std::atomic<int> loads {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                loads += holder.AddRef() ? 1 : 0;
                EXPECT_TRUE(holder.IsLoaded());
                holder.Release();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(loads.load(), 0);
    EXPECT_EQ(holder.RefCount(), 1);
    holder.Release();
    EXPECT_FALSE(InProcess());

    // Without the extra reference the library may come and go, but every
    // AddRef that loads is matched by an unload, and it ends unloaded.
    ASSERT_TRUE(holder.SetName(kFakeName));
    threads.clear();
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                holder.AddRef();
                holder.Release();
                holder.SetName(kFakeName);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(holder.RefCount(), 0);
    EXPECT_FALSE(holder.IsLoaded());
    EXPECT_FALSE(InProcess());
}

} // namespace
