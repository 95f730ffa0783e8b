// Settings helpers against a real store in a temporary data root.
#include "app/RegistryHelpers.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QFile>

#include <sys/stat.h>

#include <vector>

using namespace zk;
using zk::test::TempDataRoot;

namespace {

// Writes settings into a store, reads them back and compares values, fallbacks and the set of
// existing keys. Data goes in through the Set helpers, or through SetRaw when a test needs an
// unusual pairing of type and bytes. It comes back along two paths, the GetReg functions and
// RegKeyReader, which must agree wherever both are tried. Flatten turns a key tree into a list so
// that a copied tree can be compared with its source. The last two tests form a pair: one fills a
// store and shares it read-only, then runs the other in a child process that may not write.
const QString kRoot = kRegistryRoot;

// True when the key exists, checked without creating it.
bool KeyExists(const QString& subKey)
{
    HKEY key = nullptr;
    // RegOpenKeyEx opens and never creates, so the check leaves the store as it was. Any failure
    // counts as "missing", not just an absent key.
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, AppKeyPath(kRoot) + u'\\' + subKey, 0, KEY_READ, &key)
        != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// Stores the bytes exactly as given under the given type, so a missing terminator or an odd length
// reaches the reader unchanged. The subkey is opened in the default mode, which creates it on
// first use. False means that either the open or the write failed.
bool SetRaw(const QString& subKey, const QString& name, DWORD type, std::vector<unsigned char> data)
{
    UniqueHKEY key(OpenAppSubKey(kRoot, subKey));
    return key
        && RegSetValueEx(key.get(), name, type, data.data(), DWORD(data.size())) == ERROR_SUCCESS;
}

// Lays text out as REG_SZ data: low byte first, then a two-byte terminator. For example u"a"
// becomes 61 00 00 00, four bytes, and u"ab" becomes six.
std::vector<unsigned char> Utf16z(const char16_t* text)
{
    std::u16string s(text);
    std::vector<unsigned char> out;
    for (char16_t c : s) {
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

// GoogleTest builds a new fixture object for each test, so each gets its own data root and no test
// sees the "Options" values of another.
class RegistryHelpers : public ::testing::Test {
protected:
    TempDataRoot root;
};

TEST_F(RegistryHelpers, ReadCreatesMissingSubkeyOnlyWhenAllowed)
{
    // Nothing is stored yet, so the fallback 640 comes back, but the default open mode leaves the
    // subkey behind.
    EXPECT_EQ(
        GetRegDword(kRoot, QStringLiteral("Cameras\\Gate"), QStringLiteral("xres"), 640), 640u);
    EXPECT_TRUE(KeyExists(QStringLiteral("Cameras\\Gate")));

    // With ExistingOnly the fallback comes back and no part of the path may appear. The parent
    // "server" is checked too, since a partly created path would show there.
    EXPECT_EQ(GetRegString(kRoot, QStringLiteral("server\\users\\mallory"),
                  QStringLiteral("password"), QStringLiteral("none"), KeyOpen::ExistingOnly),
        QStringLiteral("none"));
    EXPECT_FALSE(KeyExists(QStringLiteral("server\\users\\mallory")));
    EXPECT_FALSE(KeyExists(QStringLiteral("server")));

    // A reader opens subkeys only when they exist.
    const RegKeyReader app(kRoot);
    // A reader on a missing subkey stays usable: each read answers with the fallback passed to it.
    const RegKeyReader user(app, QStringLiteral("server\\users\\mallory"));
    EXPECT_EQ(user.String(QStringLiteral("password"), QStringLiteral("none")), QStringLiteral("none"));
    EXPECT_EQ(user.Dword(QStringLiteral("admin"), 5), 5u);
    EXPECT_FALSE(KeyExists(QStringLiteral("server")));
}

// A stored value of up to four bytes is read low byte first and zero-extended, whatever its type:
// 34 12 gives 0x1234, and no bytes at all give 0. Longer data is refused and the fallback is
// returned.
TEST_F(RegistryHelpers, DwordReadsIgnoreTheStoredType)
{
    struct Case {
        const char* what;
        DWORD type;
        std::vector<unsigned char> data;
        // 77 is the fallback in the reads below, so in this column it means that the stored data
        // was refused.
        DWORD expected;
    } cases[] = {
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"text of one character", REG_SZ, Utf16z(u"a"), 0x00000061},
        {"text of two characters", REG_SZ, Utf16z(u"ab"), 77},
        {"two bytes", REG_BINARY, {0x34, 0x12}, 0x1234},
        {"empty data", REG_BINARY, {}, 0},
        {"eight bytes", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, 77},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.what);
        ASSERT_TRUE(SetRaw(QStringLiteral("Options"), name, c.type, c.data)) << c.what;
        EXPECT_EQ(GetRegDword(kRoot, QStringLiteral("Options"), name, 77), c.expected) << c.what;
        EXPECT_EQ(RegKeyReader(RegKeyReader(kRoot), QStringLiteral("Options")).Dword(name, 77),
            c.expected)
            << c.what;
    }
    // A missing value gives the fallback, unlike the present but empty one above, which reads as
    // 0.
    EXPECT_EQ(GetRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("missing"), 77), 77u);
}

// A read takes whole UTF-16 units up to the first zero or the end of the data. Five bytes 'h' 0
// 'i' 0 'x' hold two whole units, so the result is "hi" and the odd byte is dropped. A present
// value without text reads as an empty string, not as the fallback.
TEST_F(RegistryHelpers, StringReadsIgnoreTheStoredTypeAndStayInsideTheData)
{
    struct Case {
        const char* what;
        DWORD type;
        std::vector<unsigned char> data;
        QString expected;
    } cases[] = {
        {"terminated", REG_SZ, Utf16z(u"Front Door"), QStringLiteral("Front Door")},
        {"no terminator", REG_SZ, {'h', 0, 'i', 0}, QStringLiteral("hi")},
        {"odd byte count", REG_SZ, {'h', 0, 'i', 0, 'x'}, QStringLiteral("hi")},
        {"single byte", REG_BINARY, {'x'}, QString()},
        {"empty value", REG_SZ, {}, QString()},
        {"only the terminator", REG_SZ, {0, 0}, QString()},
        {"dword as text", REG_DWORD, {'A', 0, 0, 0}, QStringLiteral("A")},
        {"stops at the first zero", REG_MULTI_SZ, Utf16z(u"one\0two"), QStringLiteral("one")},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.what);
        ASSERT_TRUE(SetRaw(QStringLiteral("Options"), name, c.type, c.data)) << c.what;
        EXPECT_EQ(GetRegString(kRoot, QStringLiteral("Options"), name, QStringLiteral("dflt")),
            c.expected)
            << c.what;
        EXPECT_EQ(RegKeyReader(RegKeyReader(kRoot), QStringLiteral("Options"))
                      .String(name, QStringLiteral("dflt")),
            c.expected)
            << c.what;
    }
    EXPECT_EQ(GetRegString(kRoot, QStringLiteral("Options"), QStringLiteral("missing"),
                  QStringLiteral("dflt")),
        QStringLiteral("dflt"));
}

// Stored texts come back unit for unit, also one that begins with U+FEFF or
// U+FFFE, which a UTF-16 decoder would take for a byte-order mark (dropping
// the first, byte-swapping all after the second).
TEST_F(RegistryHelpers, StringsKeepALeadingByteOrderMark)
{
    const QString options = QStringLiteral("Options");
    const QString texts[] = {
        QStringLiteral("Gate"),
        QString(QChar(0xFEFF)) + QStringLiteral("Gate"),
        QString(QChar(0xFFFE)) + QStringLiteral("Gate"),
        QString(QChar(0xFEFF)),
        QString(QChar(0xFFFE)),
        QString(),
    };
    for (const QString& text : texts) {
        // Shows the first unit in hex, because a leading U+FEFF is invisible in a failure message.
        // front() must not be called on an empty string, hence the 0.
        SCOPED_TRACE(QString::number(text.isEmpty() ? 0 : text.front().unicode(), 16).toStdString());
        ASSERT_TRUE(SetRegString(kRoot, options, text, QStringLiteral("name")));
        EXPECT_EQ(GetRegString(kRoot, options, QStringLiteral("name"), QStringLiteral("dflt")),
            text);
        EXPECT_EQ(RegKeyReader(RegKeyReader(kRoot), options)
                      .String(QStringLiteral("name"), QStringLiteral("dflt")),
            text);
        // The text as a value's name.
        ASSERT_TRUE(SetRegString(kRoot, options, QStringLiteral("v"), text));
        // For the empty text this reads the key's unnamed value.
        EXPECT_EQ(GetRegString(kRoot, options, text, QStringLiteral("dflt")), QStringLiteral("v"));
        if (text.isEmpty())
            continue; // an empty string ends a list
        // The text stands both first and last, so a mark is tried at the very start of the list
        // data and also behind another string.
        const QStringList list {text, QStringLiteral("next"), text};
        ASSERT_TRUE(SetRegMultiString(kRoot, options, QStringLiteral("list"), list));
        QStringList back;
        ASSERT_TRUE(GetRegMultiString(kRoot, options, QStringLiteral("list"), back));
        EXPECT_EQ(back, list);
    }
}

// The two optional arguments select the operation: text and name write a value, a name without
// text deletes that value, and neither deletes the subkey.
TEST_F(RegistryHelpers, SetRegStringForms)
{
    const QString options = QStringLiteral("Options");
    const QString name = QStringLiteral("LogPath");

    // A null QString is still a text, so this stores an empty value. Only std::nullopt deletes.
    ASSERT_TRUE(SetRegString(kRoot, options, QString(), name));
    EXPECT_EQ(GetRegString(kRoot, options, name, QStringLiteral("dflt")), QString());

    ASSERT_TRUE(SetRegString(kRoot, options, QStringLiteral("/var/log/zk.txt"), name));
    EXPECT_EQ(GetRegString(kRoot, options, name, QStringLiteral("dflt")),
        QStringLiteral("/var/log/zk.txt"));

    ASSERT_TRUE(SetRegString(kRoot, options, std::nullopt, name));
    // The fallback instead of an empty string proves that the value is gone, not just emptied.
    EXPECT_EQ(GetRegString(kRoot, options, name, QStringLiteral("dflt")), QStringLiteral("dflt"));
    EXPECT_FALSE(SetRegString(kRoot, options, std::nullopt, name)) << "value already gone";

    // No value name: the subkey itself goes, but only when it is a leaf.
    ASSERT_TRUE(
        SetRegDword(kRoot, QStringLiteral("Cameras\\Gate\\Motion"), QStringLiteral("x"), 1));
    // "Motion" still lies below "Gate", so the delete is refused and changes nothing. A tree has
    // to be removed from its leaves upwards.
    EXPECT_FALSE(SetRegString(kRoot, QStringLiteral("Cameras\\Gate"), std::nullopt, std::nullopt));
    EXPECT_TRUE(KeyExists(QStringLiteral("Cameras\\Gate")));
    EXPECT_TRUE(
        SetRegString(kRoot, QStringLiteral("Cameras\\Gate\\Motion"), std::nullopt, std::nullopt));
    EXPECT_FALSE(KeyExists(QStringLiteral("Cameras\\Gate\\Motion")));
    EXPECT_TRUE(SetRegString(kRoot, QStringLiteral("Cameras\\Gate"), std::nullopt, std::nullopt));
    EXPECT_FALSE(KeyExists(QStringLiteral("Cameras\\Gate")));
    EXPECT_FALSE(SetRegString(kRoot, QString(), std::nullopt, std::nullopt))
        << "the application key itself is never deleted";
}

TEST_F(RegistryHelpers, MultiStringRoundTrips)
{
    struct Case {
        const char* what;
        QStringList written;
        // Differs from what was written when the list holds an empty string, because an empty
        // string marks the end of the stored list.
        QStringList read;
    } cases[] = {
        {"empty array", {}, {}},
        {"two strings", {QStringLiteral("a@b.c"), QStringLiteral("Kamera Ü")},
            {QStringLiteral("a@b.c"), QStringLiteral("Kamera Ü")}},
        {"strings after an empty one are dropped",
            {QStringLiteral("one"), QString(), QStringLiteral("three")}, {QStringLiteral("one")}},
    };
    for (const Case& c : cases) {
        const QString name = QString::fromLatin1(c.what);
        ASSERT_TRUE(SetRegMultiString(kRoot, QStringLiteral("server"), name, c.written));
        // Starts filled so that the empty array case shows the old content being replaced, not
        // kept or appended to.
        QStringList read {QStringLiteral("stale")};
        EXPECT_TRUE(GetRegMultiString(kRoot, QStringLiteral("server"), name, read)) << c.what;
        EXPECT_EQ(read, c.read) << c.what;
    }

    // The empty array is stored as the closing zero character alone.
    UniqueHKEY key(OpenAppSubKey(kRoot, QStringLiteral("server")));
    DWORD size = 0;
    // Without a data buffer the call only reports the size in bytes; one UTF-16 zero makes 2.
    ASSERT_EQ(RegQueryValueEx(key.get(), QStringLiteral("empty array"), nullptr, nullptr, &size),
        ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);

    ASSERT_TRUE(
        SetRegString(kRoot, QStringLiteral("server"), QStringLiteral("x"), QStringLiteral("text")));
    // List reads do check what is stored: a plain text value is refused, as is a missing one. Both
    // failures must leave the caller's list alone.
    QStringList untouched {QStringLiteral("keep")};
    EXPECT_FALSE(
        GetRegMultiString(kRoot, QStringLiteral("server"), QStringLiteral("text"), untouched));
    EXPECT_FALSE(
        GetRegMultiString(kRoot, QStringLiteral("server"), QStringLiteral("missing"), untouched));
    EXPECT_EQ(untouched, QStringList {QStringLiteral("keep")});
}

TEST_F(RegistryHelpers, EnsureRegDwordKeepsOrWritesTheValue)
{
    ASSERT_TRUE(
        EnsureRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("showcxnerrors"), 1));
    EXPECT_EQ(
        GetRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("showcxnerrors"), 9), 1u);
    // Zero is the telling case: a helper that took 0 for "not set" would overwrite it with 1.
    ASSERT_TRUE(SetRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("showcxnerrors"), 0));
    ASSERT_TRUE(
        EnsureRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("showcxnerrors"), 1));
    EXPECT_EQ(
        GetRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("showcxnerrors"), 9), 0u);
}

// Every value of a tree, with its type and bytes, in enumeration order.
struct Flat {
    // Relative to the key where flattening began, so equal trees in different places give equal
    // lists.
    QString path;
    QString name;
    // REG_NONE with an empty name and no data stands for a subkey itself.
    DWORD type;
    std::vector<unsigned char> data;
    bool operator==(const Flat&) const = default;
};

// Lists a key's values first, then each subkey followed at once by its own content. It returns
// void because ASSERT macros need that; a failed one leaves only the current call, not the test.
void Flatten(HKEY key, const QString& path, std::vector<Flat>& out)
{
    for (DWORD i = 0;; ++i) {
        QString name;
        DWORD type = 0, size = 0;
        // The first call passes no buffer and learns the size; the second fetches the bytes.
        if (RegEnumValue(key, i, &name, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        std::vector<unsigned char> data(size);
        ASSERT_EQ(RegEnumValue(key, i, &name, &type, data.data(), &size), ERROR_SUCCESS);
        out.push_back({path, name, type, data});
    }
    for (DWORD i = 0;; ++i) {
        QString name;
        if (RegEnumKeyEx(key, i, &name) != ERROR_SUCCESS)
            break;
        HKEY child = nullptr;
        ASSERT_EQ(RegOpenKeyEx(key, name, 0, KEY_READ, &child), ERROR_SUCCESS);
        // Recording the key itself makes a subkey without values count in the comparison.
        out.push_back({path + u'\\' + name, QString(), REG_NONE, {}});
        Flatten(child, path + u'\\' + name, out);
        RegCloseKey(child);
    }
}

TEST_F(RegistryHelpers, CopyRegTreeCopiesNestedKeysWithTypes)
{
    const QString src = QStringLiteral("Cameras\\Front Door");
    // Large data with a pattern that repeats only every 256 bytes, so lost or shifted pieces are
    // likely to show.
    std::vector<unsigned char> big(5000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    ASSERT_TRUE(SetRegDword(kRoot, src, QStringLiteral("xres"), 640));
    ASSERT_TRUE(SetRegString(kRoot, src, QStringLiteral("Gate"), QStringLiteral("name")));
    ASSERT_TRUE(SetRaw(src, QStringLiteral("mask"), REG_BINARY, big));
    ASSERT_TRUE(SetRegMultiString(kRoot, src + QStringLiteral("\\Alerts"), QStringLiteral("to"),
        {QStringLiteral("a"), QStringLiteral("b")}));
    ASSERT_TRUE(SetRegDword(kRoot, src + QStringLiteral("\\Motion\\1"), QStringLiteral("sens"), 5));
    // An empty name addresses the key's unnamed value, which the copy must carry over too.
    ASSERT_TRUE(SetRaw(src + QStringLiteral("\\Motion\\1"), QString(), REG_SZ, Utf16z(u"default")));

    UniqueHKEY source(OpenAppSubKey(kRoot, src));
    UniqueHKEY destParent(OpenAppSubKey(kRoot, QStringLiteral("Alt\\1\\Cameras")));
    ASSERT_EQ(CopyRegTree(source.get(), destParent.get(), QStringLiteral("Front Door")), 0);

    // ExistingOnly keeps this open from creating the key whose existence it is meant to prove.
    UniqueHKEY copy(
        OpenAppSubKey(kRoot, QStringLiteral("Alt\\1\\Cameras\\Front Door"), KeyOpen::ExistingOnly));
    ASSERT_TRUE(copy);
    std::vector<Flat> a, b;
    Flatten(source.get(), QString(), a);
    Flatten(copy.get(), QString(), b);
    // The fixed count keeps two empty lists from passing as an equal copy. The keys are Alerts,
    // Motion and Motion\1.
    EXPECT_EQ(a.size(), 9u); // six values and three keys
    EXPECT_EQ(a, b);
}

// The checks of the read-only run; executed in a child as "nobody".
TEST(RegistryHelpersReadOnlyChild, ReadsWorkAndWritesFail)
{
    // An ordinary run of all tests reaches this one too, without the prepared store, so it has to
    // skip there.
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as the child of RegistryHelpersIntegration";
    // Points the helpers at the parent's store; this must come before the first read.
    RegUseStore(qEnvironmentVariable("ZK_TEST_STORE"));
    EXPECT_FALSE(RegStoreWritable());
    EXPECT_EQ(GetRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("gotime"), 9), 3u);
    EXPECT_EQ(
        GetRegString(kRoot, QStringLiteral("Cameras\\Gate"), QStringLiteral("name"), QString()),
        QStringLiteral("Gate"));
    QStringList list;
    EXPECT_TRUE(GetRegMultiString(kRoot, QStringLiteral("server"), QStringLiteral("to"), list));
    EXPECT_EQ(list, QStringList {QStringLiteral("x")});
    UniqueHKEY app(OpenAppKey(kRoot));
    EXPECT_TRUE(app) << "the application key opens for reading";

    // The missing key cannot be created here, yet the read must still return its fallback.
    EXPECT_EQ(GetRegDword(kRoot, QStringLiteral("Missing"), QStringLiteral("v"), 4), 4u);
    EXPECT_FALSE(SetRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("gotime"), 1));
    EXPECT_FALSE(SetRegDword(kRoot, QStringLiteral("New"), QStringLiteral("v"), 1));
    EXPECT_FALSE(EnsureRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("new"), 1));
    EXPECT_FALSE(
        SetRegString(kRoot, QStringLiteral("Options"), QStringLiteral("t"), QStringLiteral("s")));
    EXPECT_FALSE(
        SetRegString(kRoot, QStringLiteral("Options"), std::nullopt, QStringLiteral("gotime")));
    EXPECT_FALSE(SetRegString(kRoot, QStringLiteral("Cameras\\Gate"), std::nullopt, std::nullopt));
    EXPECT_FALSE(SetRegMultiString(kRoot, QStringLiteral("server"), QStringLiteral("to"), {}));
    // Both the write of 1 and the delete of this value were refused above, so 3 must still be
    // there.
    EXPECT_EQ(GetRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("gotime"), 9), 3u);
}

TEST(RegistryHelpersIntegration, StoreWithoutWriteAccessReadsButNeverWrites)
{
    if (!zk::test::CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run a child as nobody";
    TempDataRoot root;
    // The child expects exactly these values, and they must be written before the store is shared
    // read-only.
    ASSERT_TRUE(SetRegDword(kRoot, QStringLiteral("Options"), QStringLiteral("gotime"), 3));
    ASSERT_TRUE(SetRegString(
        kRoot, QStringLiteral("Cameras\\Gate"), QStringLiteral("Gate"), QStringLiteral("name")));
    ASSERT_TRUE(SetRegMultiString(
        kRoot, QStringLiteral("server"), QStringLiteral("to"), {QStringLiteral("x")}));

    // Readable by everybody, writable by nobody but root.
    ASSERT_TRUE(root.ShareReadOnly());

    QString output;
    // The child runs while root is still alive, since it reads the store inside that directory.
    const int rc = zk::test::RunSelfAsChild(QStringLiteral("RegistryHelpersReadOnlyChild.*"),
        {QStringLiteral("ZK_TEST_STORE=") + root.registryPath()}, zk::test::RunAs::Nobody, &output);
    EXPECT_EQ(rc, 0) << output.toStdString();
    // A skipped test also ends with exit status 0, so the output is searched to make sure the
    // child's checks really ran.
    EXPECT_FALSE(output.contains(QLatin1String("[  SKIPPED ]"))) << output.toStdString();
}

} // namespace
