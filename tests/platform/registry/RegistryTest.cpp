// The settings store: names and case, paths, Win32 buffer rules, deletes and
// deleted handles, HKEY_CURRENT_USER, batches, subtree save and restore, file
// modes, a busy database, and other threads and processes (one of them
// without write access) using the same file.
#include "platform/registry/Registry.h"

#include "platform/registry/RegistryStamp.h"
#include "platform/registry/RegistryTesting.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <ostream>
#include <thread>
#include <variant>
#include <vector>

// Drives a registry-style settings store, kept in an SQLite file, through its Win32-like calls and
// checks what comes back. Small helpers carry most tests: a path becomes an owned handle, a value
// goes in or out through that handle, and a subtree is turned into text so that two trees can be
// compared. Threads started by a test reach the same store as the test itself, on connections of
// their own. Tests whose suite name ends in Child skip themselves in a plain run; their partner
// tests start this binary again with a filter and hand over the store's path in an environment
// variable.
static void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

using namespace zk;
using zk::test::TempDataRoot;

// The result owns the encoded bytes, so callers take constData() inside the same full expression;
// a pointer kept beyond that statement would dangle.
QByteArray Native(const QString& path)
{
    return QFile::encodeName(path);
}

// The mask 07777 drops the file-type bits and leaves the permissions. A failed stat gives 0, which
// differs from 0600 but would pass a test for "no bits beyond 0600", so such a test has to
// establish first that the file exists.
mode_t ModeOf(const QString& path)
{
    struct stat st { };
    return ::stat(Native(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Creates missing keys along the whole path, not just the last one, and asks for full access, so
// the handle can write. A failure is recorded without ending the test, and callers that go on to
// depend on the handle must expect an empty one. Where the result is dropped, the handle closes at
// once and the key stays in the store.
UniqueHKEY Create(HKEY parent, const QString& path, DWORD* disposition = nullptr)
{
    HKEY key = nullptr;
    const LONG rc
        = RegCreateKeyEx(parent, path, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key, disposition);
    EXPECT_EQ(rc, ERROR_SUCCESS) << path.toStdString();
    return UniqueHKEY(key);
}

// Unlike Create, this records no test failure: an empty handle is an expected answer in the tests
// about missing keys. The error code is lost, so tests that need it call RegOpenKeyEx themselves.
// The default access is for reading; a caller that means to write through the handle passes
// KEY_ALL_ACCESS.
UniqueHKEY Open(HKEY parent, const QString& path, REGSAM access = KEY_READ)
{
    HKEY key = nullptr;
    return RegOpenKeyEx(parent, path, 0, access, &key) == ERROR_SUCCESS ? UniqueHKEY(key)
                                                                        : UniqueHKEY();
}

// Returns the raw result instead of checking it, because many callers expect an error such as
// ERROR_ACCESS_DENIED or ERROR_KEY_DELETED.
LONG SetDword(HKEY key, const QString& name, DWORD value)
{
    return RegSetValueEx(key, name, REG_DWORD, &value, sizeof value);
}

// Stores the bytes exactly as given. No terminator is added for string types, so callers include
// it in `bytes`.
LONG SetBytes(HKEY key, const QString& name, DWORD type, const QByteArray& bytes)
{
    return RegSetValueEx(key, name, type, bytes.constData(), DWORD(bytes.size()));
}

// The value as a DWORD, or the error.
std::variant<DWORD, LONG> ReadDword(HKEY key, const QString& name)
{
    DWORD value = 0;
    // Holds the buffer's size on the way in and the value's size on the way out. A value longer
    // than four bytes therefore comes back as ERROR_MORE_DATA instead of being cut. The stored
    // type is not asked for, so this helper does not prove that a value is REG_DWORD.
    DWORD size = sizeof value;
    const LONG rc = RegQueryValueEx(key, name, nullptr, &value, &size);
    // An error goes into the LONG alternative and a value into the DWORD one. Variants compare
    // their alternative first, so a stored 2 is unequal to an error whose code is 2. This is why
    // expectations spell 2u for a value and use a signed code for an error.
    if (rc != ERROR_SUCCESS)
        return rc;
    return value;
}

// The loop ends at the first result other than success, whichever it is. A denied or deleted
// handle thus gives an empty list, just as a key without subkeys does; where the difference
// matters, the tests call RegEnumKeyEx directly.
QStringList SubkeyNames(HKEY key)
{
    QStringList names;
    QString name;
    for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i)
        names << name;
    return names;
}

// Asks for names alone by passing null for type, data and size. As in SubkeyNames, any error looks
// like the end of the list.
QStringList ValueNames(HKEY key)
{
    QStringList names;
    QString name;
    for (DWORD i = 0; RegEnumValue(key, i, &name, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i)
        names << name;
    return names;
}

// A subtree as text, one line per key and per value in enumeration order,
// with every value's type and bytes.
QStringList Dump(HKEY key, const QString& at = QString())
{
    QStringList lines;
    QString name;
    DWORD type = 0;
    for (DWORD i = 0;; ++i) {
        // Set back to 0 on each turn, since the call writes the value's length into it. With a
        // null buffer the first call reports the length only, and the second call for the same
        // index then gets a buffer of exactly that size.
        DWORD size = 0;
        if (RegEnumValue(key, i, &name, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        QByteArray data(qsizetype(size), '\0');
        EXPECT_EQ(RegEnumValue(key, i, &name, &type, data.data(), &size), ERROR_SUCCESS);
        lines << QStringLiteral("%1:%2=%3:%4")
                     .arg(at, name, QString::number(type), QString::fromLatin1(data.toHex()));
    }
    // Values come before subkeys, and each subkey's line comes right before its contents. The key
    // passed in gets no line of its own, so trees under different names can be compared, and an
    // empty result means that the key has neither values nor subkeys.
    for (const QString& child : SubkeyNames(key)) {
        lines << at + u'\\' + child;
        UniqueHKEY sub = Open(key, child);
        EXPECT_TRUE(sub) << child.toStdString();
        // Recurses only with a handle; a child that was listed but could not be opened has already
        // been recorded as a failure.
        if (sub)
            lines << Dump(sub.get(), at + u'\\' + child);
    }
    return lines;
}

// The suites declared by aliases below all share this one fixture class; the alias changes the
// suite name in the test's output and filter. googletest builds a new fixture object for each
// test, so no test sees keys left by another.
class RegTest : public ::testing::Test {
protected:
    // Being a member, it outlives the locals of the test body: handles held there are closed while
    // this test's store is still in use.
    TempDataRoot root;
};

// --- Names, case and paths --------------------------------------------------

using RegNamesTest = RegTest;

// Each case creates a key under one spelling and looks it up under another. Where the two should
// meet, a value written through the first handle must be readable through the second, which shows
// that it is the same key and not just a lookup that succeeded.
TEST_F(RegNamesTest, SpellingsThatFoldAlikeReachOneKey)
{
    struct Case {
        const char16_t* created;
        const char16_t* other;
        bool sameKey;
    };
    const Case cases[] = {
        {u"Cameras\\Front Door", u"cameras\\FRONT DOOR", true},
        {u"Kamera Ü", u"kamera ü", true},
        // Final and medial sigma fold to the same letter.
        {u"ΟΔΟΣ", u"οδος", true},
        {u"Kamera U", u"Kamera Ü", false},
        {u"Cameras\\a/b", u"Cameras\\a\\b", false}, // "/" is an ordinary character
        {u"Cameras\\..", u"cameras\\..", true}, // "." and ".." are names
        {u"Cameras\\..", u"Cameras\\.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.created).toStdString() + " / "
            + QString::fromUtf16(c.other).toStdString());
        // A new store for each case keeps the disposition check valid. Two cases create the path
        // "Cameras\\..", and in a shared store the second would report an existing key instead of
        // a new one.
        TempDataRoot fresh;
        const QString created = QString::fromUtf16(c.created);
        const QString other = QString::fromUtf16(c.other);

        DWORD disposition = 0;
        UniqueHKEY a = Create(HKEY_LOCAL_MACHINE, created, &disposition);
        EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
        ASSERT_EQ(SetDword(a.get(), QStringLiteral("Port"), 554), ERROR_SUCCESS);

        UniqueHKEY b = Open(HKEY_LOCAL_MACHINE, other);
        EXPECT_EQ(bool(b), c.sameKey);
        if (c.sameKey) {
            EXPECT_EQ(
                ReadDword(b.get(), QStringLiteral("PORT")), (std::variant<DWORD, LONG>(554u)));
            // Creating under the other spelling must find the existing key and leave its first
            // spelling alone; the listing below would otherwise show the name from `other`.
            UniqueHKEY again = Create(HKEY_LOCAL_MACHINE, other, &disposition);
            EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
        }

        // The parent lists the spelling the key was created with.
        const qsizetype slash = created.lastIndexOf(u'\\');
        // A path without a backslash gives slash = -1: the empty path then opens the root itself,
        // and mid(0) below is the whole name. For "Cameras\\Front Door" slash is 7, so the parent
        // is "Cameras" and the name looked for is "Front Door".
        UniqueHKEY parent = Open(HKEY_LOCAL_MACHINE, slash < 0 ? QString() : created.left(slash));
        ASSERT_TRUE(parent);
        EXPECT_TRUE(SubkeyNames(parent.get()).contains(created.mid(slash + 1)));
    }
}

// Four writes land on two values. "Größe" takes 1 and "GRÖSSE" takes 2 as a separate value,
// because ß does not fold to ss. "gröSSe" then overwrites the second with 3, and "größe" the first
// with 4. The list keeps the two spellings that came first, and the reads through yet other
// spellings find 4 and 3.
TEST_F(RegNamesTest, ValueNamesFoldAndKeepTheirFirstSpelling)
{
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Options"));
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("Größe"), 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("GRÖSSE"), 2), ERROR_SUCCESS); // not a fold of ß
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("gröSSe"), 3), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("größe"), 4), ERROR_SUCCESS);
    EXPECT_EQ(
        ValueNames(key.get()), (QStringList {QStringLiteral("Größe"), QStringLiteral("GRÖSSE")}));
    EXPECT_EQ(ReadDword(key.get(), QStringLiteral("GRÖßE")), (std::variant<DWORD, LONG>(4u)));
    EXPECT_EQ(ReadDword(key.get(), QStringLiteral("grösse")), (std::variant<DWORD, LONG>(3u)));
}

TEST_F(RegNamesTest, SubkeysEnumerateByFoldedNameAndValuesByCreation)
{
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Order"));
    // Created out of order, so a listing by creation would fail. "Écho" comes last because É folds
    // to é, whose code lies above the ASCII letters; a locale-aware sort would put it between
    // "delta" and the names after it.
    for (const char16_t* name : {u"delta", u"Écho", u"Bravo", u"charlie", u"alpha"})
        Create(key.get(), QString::fromUtf16(name));
    EXPECT_EQ(SubkeyNames(key.get()),
        (QStringList {QStringLiteral("alpha"), QStringLiteral("Bravo"), QStringLiteral("charlie"),
            QStringLiteral("delta"), QStringLiteral("Écho")}));

    // The empty name is a value like the others and holds its place in the order. Traced: z, A, m,
    // "" are created; writing "a" updates A in place; deleting "Z" removes z; writing z again
    // appends it. What remains is A, m, "", z.
    for (const char* name : {"z", "A", "m", ""})
        ASSERT_EQ(SetDword(key.get(), QString::fromLatin1(name), 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("a"), 2), ERROR_SUCCESS); // keeps its place
    ASSERT_EQ(RegDeleteValue(key.get(), QStringLiteral("Z")), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("z"), 3), ERROR_SUCCESS); // now the newest
    EXPECT_EQ(ValueNames(key.get()),
        (QStringList {QStringLiteral("A"), QStringLiteral("m"), QString(), QStringLiteral("z")}));
}

// Names come back from the store unit for unit, also one that begins with
// U+FEFF or U+FFFE (a byte-order mark to a UTF-16 decoder).
TEST_F(RegNamesTest, NamesKeepALeadingByteOrderMark)
{
    // The marks are put in as single QChars, so no decoder gets a chance to drop them on the way
    // into the test.
    const QString names[] = {
        QStringLiteral("Gate"),
        QString(QChar(0xFEFF)) + QStringLiteral("Gate"),
        QString(QChar(0xFFFE)) + QStringLiteral("Gate"),
        QString(QChar(0xFFFE)),
    };
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Marks"));
    // The same name is used once for a subkey and once for a value, since the two are listed
    // separately. Open proves that a marked name is also found by lookup and does not merely
    // appear in a list.
    for (const QString& name : names) {
        Create(key.get(), name);
        ASSERT_EQ(SetDword(key.get(), name, 1), ERROR_SUCCESS);
        EXPECT_TRUE(Open(key.get(), name)) << name.toStdString();
    }
    QStringList want(std::begin(names), std::end(names));
    EXPECT_EQ(ValueNames(key.get()), want);
    // Values are compared in creation order first, then the expected list is sorted by folded name
    // for the subkeys. That swaps the last two entries: U+FFFE alone sorts before U+FFFE followed
    // by "Gate".
    std::sort(want.begin(), want.end(),
        [](const QString& a, const QString& b) { return a.toCaseFolded() < b.toCaseFolded(); });
    EXPECT_EQ(SubkeyNames(key.get()), want);
}

// Runs each path through both create and open, which must agree on what is a valid path. Accepted
// spellings are then tied to a plain one by writing "mark" through the created handle and reading
// it through `sameAs`; for the empty path that is Base itself.
TEST_F(RegNamesTest, PathRules)
{
    UniqueHKEY base = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Base"));
    ASSERT_EQ(SetDword(base.get(), QStringLiteral("here"), 7), ERROR_SUCCESS);
    struct Case {
        const char* path;
        LONG expected;
        const char* sameAs; // a path below Base that names the same key
    };
    const Case cases[] = {
        {"A\\B\\", ERROR_SUCCESS, "A\\B"}, // one trailing backslash is ignored
        {"", ERROR_SUCCESS, ""}, // the parent itself
        {"\\A", ERROR_BAD_PATHNAME, nullptr},
        {"A\\\\B", ERROR_BAD_PATHNAME, nullptr},
        {"A\\\\", ERROR_BAD_PATHNAME, nullptr},
        {"\\", ERROR_BAD_PATHNAME, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starts as null so that UniqueHKEY has nothing to own when the call is refused. The same
        // holds for `opened` below.
        HKEY created = nullptr;
        EXPECT_EQ(RegCreateKeyEx(base.get(), QString::fromLatin1(c.path), 0, KEY_ALL_ACCESS,
                      &created, nullptr),
            c.expected);
        UniqueHKEY owned(created);
        HKEY opened = nullptr;
        EXPECT_EQ(RegOpenKeyEx(base.get(), QString::fromLatin1(c.path), 0, KEY_READ, &opened),
            c.expected);
        UniqueHKEY ownedOpen(opened);
        // A null sameAs marks a refused path, for which there is no key to compare.
        if (!c.sameAs)
            continue;
        ASSERT_TRUE(owned);
        ASSERT_EQ(SetDword(owned.get(), QStringLiteral("mark"), 1), ERROR_SUCCESS);
        UniqueHKEY same = Open(base.get(), QString::fromLatin1(c.sameAs));
        ASSERT_TRUE(same);
        EXPECT_EQ(ReadDword(same.get(), QStringLiteral("mark")), (std::variant<DWORD, LONG>(1u)));
    }
    // Nothing was created by the refused paths.
    EXPECT_EQ(SubkeyNames(base.get()), QStringList {QStringLiteral("A")});
}

// --- Values and Win32 buffers ---------------------------------------------

using RegValueTest = RegTest;

// Covers the size and buffer combinations of a query by table, then the same rules for
// enumeration, and last the summary of a key. The two values are chosen to differ in type and to
// include one with no data.
TEST_F(RegValueTest, QueryAndEnumFollowTheBufferRules)
{
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Buffers"));
    ASSERT_EQ(SetBytes(key.get(), QStringLiteral("six"), REG_BINARY, QByteArray("abcdef")),
        ERROR_SUCCESS);
    // Null data is accepted here because the size is 0. With a size above 0 the same null pointer
    // is refused, as the check for "bad" further down shows.
    ASSERT_EQ(RegSetValueEx(key.get(), QStringLiteral("empty"), REG_SZ, nullptr, 0), ERROR_SUCCESS);

    struct Case {
        const char* name;
        const char* value;
        bool withData; // pass a buffer
        bool withSize; // pass the size
        DWORD bufferSize;
        LONG expected;
        DWORD sizeAfter; // *dataSize afterwards
        const char* bufferAfter;
    };
    // A marker for outputs that the call must leave alone. It is no length or type used in this
    // test, so a stray write cannot pass unnoticed.
    constexpr DWORD kUntouched = 0xDEAD;
    const Case cases[] = {
        {"size only", "six", false, true, 0, ERROR_SUCCESS, 6, "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        {"exact buffer", "six", true, true, 6, ERROR_SUCCESS, 6, "abcdef\xEE\xEE"},
        {"larger buffer", "six", true, true, 8, ERROR_SUCCESS, 6, "abcdef\xEE\xEE"},
        {"small buffer", "six", true, true, 5, ERROR_MORE_DATA, 6,
            "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        {"zero buffer", "six", true, true, 0, ERROR_MORE_DATA, 6,
            "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        {"buffer without size", "six", true, false, 0, ERROR_INVALID_PARAMETER, kUntouched,
            "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        {"type only", "six", false, false, 0, ERROR_SUCCESS, kUntouched,
            "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        {"empty value", "empty", true, true, 8, ERROR_SUCCESS, 0,
            "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
        {"missing value", "none", true, true, 8, ERROR_FILE_NOT_FOUND, 8,
            "\xEE\xEE\xEE\xEE\xEE\xEE\xEE\xEE"},
    };
    // Each row checks four things at once: the result, the reported size, all eight buffer bytes
    // and the type. With a buffer of 5 for six bytes, for instance, the call gives
    // ERROR_MORE_DATA, reports 6 and leaves all eight bytes at 0xEE, so nothing is copied in part.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[8];
        // The pattern makes writes visible that go past the value's end or happen on a failure. In
        // the "larger buffer" row the last two bytes must still be 0xEE, which also shows that no
        // terminator is appended.
        std::memset(buffer, 0xEE, sizeof buffer);
        // When no size is passed, the variable keeps the marker and the comparison with sizeAfter
        // holds trivially; the rows that do pass one show the real effect.
        DWORD size = c.withSize ? c.bufferSize : kUntouched;
        DWORD type = kUntouched;
        const LONG rc = RegQueryValueEx(key.get(), QString::fromLatin1(c.value), &type,
            c.withData ? buffer : nullptr, c.withSize ? &size : nullptr);
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(QByteArray(buffer, 8), QByteArray(c.bufferAfter, 8));
        // The type is delivered also when the data did not fit, so a caller may learn type and
        // size from one failed call. For the other errors nothing is required of it.
        if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
            EXPECT_EQ(type, std::strcmp(c.value, "six") == 0 ? REG_BINARY : REG_SZ);
        }
    }

    // Enumeration: the name comes back also when the data does not fit.
    QString name;
    DWORD type = 0;
    char small[2];
    // Two bytes for a six-byte value: the call must report 6 and still give the name and type, so
    // that a caller can enlarge its buffer and ask for the same index again.
    DWORD size = sizeof small;
    EXPECT_EQ(RegEnumValue(key.get(), 0, &name, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(name, QStringLiteral("six"));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(RegEnumValue(key.get(), 2, &name, &type, small, &size), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegSetValueEx(key.get(), QStringLiteral("bad"), REG_BINARY, nullptr, 4),
        ERROR_INVALID_PARAMETER);

    // The starting 9 equals none of the expected results, so an output that was not written shows.
    // Expected are 1 subkey with a name of 8, and 2 values with a longest name of 5 ("empty") and
    // longest data of 6 bytes. Lengths count characters: "Kamera Ü" would be 9 in UTF-8 bytes.
    DWORD subKeys = 9, maxSubKeyLen = 9, values = 9, maxNameLen = 9, maxValueLen = 9;
    Create(key.get(), QStringLiteral("Kamera Ü"));
    EXPECT_EQ(
        RegQueryInfoKey(key.get(), &subKeys, &maxSubKeyLen, &values, &maxNameLen, &maxValueLen),
        ERROR_SUCCESS);
    EXPECT_EQ(std::vector<DWORD>({subKeys, maxSubKeyLen, values, maxNameLen, maxValueLen}),
        std::vector<DWORD>({1, 8, 2, 5, 6}));
}

// The handle carries only the right to query values. Setting a value, listing subkeys and creating
// a subkey are denied, while a query gets as far as looking and reports that "v" is missing.
// Rights belong to the handle, since the store itself is writable here.
TEST_F(RegValueTest, HandleRightsAreEnforced)
{
    Create(HKEY_LOCAL_MACHINE, QStringLiteral("Rights"));
    HKEY raw = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("Rights"), 0, KEY_QUERY_VALUE, &raw),
        ERROR_SUCCESS);
    UniqueHKEY queryOnly(raw);
    EXPECT_EQ(SetDword(queryOnly.get(), QStringLiteral("v"), 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegEnumKeyEx(queryOnly.get(), 0, nullptr), ERROR_ACCESS_DENIED);
    // Reusing `raw` loses nothing, because queryOnly already owns the handle it held before.
    EXPECT_EQ(RegCreateKeyEx(queryOnly.get(), QStringLiteral("Sub"), 0, KEY_READ, &raw, nullptr),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadDword(queryOnly.get(), QStringLiteral("v")),
        (std::variant<DWORD, LONG>(ERROR_FILE_NOT_FOUND)));
}

// --- Deleting -----------------------------------------------------------------

using RegDeleteTest = RegTest;

TEST_F(RegDeleteTest, KeyWithSubkeysNeedsTheTreeDelete)
{
    UniqueHKEY cams = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cams"));
    // Creates "One" on the way, which gives two levels: "Cams" cannot go because of "One", and
    // "One" cannot go because of "Motion".
    UniqueHKEY one = Create(cams.get(), QStringLiteral("One\\Motion"));
    ASSERT_EQ(SetDword(one.get(), QStringLiteral("v"), 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(cams.get(), QStringLiteral("count"), 1), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, QStringLiteral("Cams")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(cams.get(), QStringLiteral("One")), ERROR_ACCESS_DENIED);
    // The leaf goes although it holds a value: only subkeys block a plain delete. "One" itself
    // stays, so repeating the call on its child reports a missing key and not a missing parent's
    // contents.
    EXPECT_EQ(RegDeleteKey(cams.get(), QStringLiteral("one\\MOTION")), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(cams.get(), QStringLiteral("One\\Motion")), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, QString()), ERROR_ACCESS_DENIED); // the root
    EXPECT_EQ(RegDeleteValue(cams.get(), QStringLiteral("none")), ERROR_FILE_NOT_FOUND);

    // The empty subkey empties the key and keeps it.
    Create(cams.get(), QStringLiteral("Two\\Deep\\Deeper"));
    // Removes values and the whole depth below, but not the key that the handle names. The handle
    // stays usable afterwards: reading "count" through it reports a missing value, not a deleted
    // key.
    EXPECT_EQ(RegDeleteTree(cams.get(), QString()), ERROR_SUCCESS);
    EXPECT_TRUE(Dump(cams.get()).isEmpty());
    EXPECT_EQ(ReadDword(cams.get(), QStringLiteral("count")),
        (std::variant<DWORD, LONG>(ERROR_FILE_NOT_FOUND)));

    Create(cams.get(), QStringLiteral("Three\\Deep"));
    // Reached from the root by name this time, so the key itself goes too. A second attempt
    // reports that it is missing, where emptying an existing empty key would succeed.
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, QStringLiteral("CAMS")), ERROR_SUCCESS);
    EXPECT_FALSE(Open(HKEY_LOCAL_MACHINE, QStringLiteral("Cams")));
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, QStringLiteral("Cams")), ERROR_FILE_NOT_FOUND);

    // A key created again under the same name starts empty.
    UniqueHKEY again = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cams\\Three"));
    EXPECT_TRUE(Dump(again.get()).isEmpty());
}

// Runs each operation on a handle whose key is gone, once while the path is missing and once after
// a key was created there again. The second half matters most: a handle stands for one particular
// key, not for its path, so it must not begin to act on a successor.
TEST_F(RegDeleteTest, HandlesOfDeletedKeysSayKeyDeleted)
{
    const QString saveTo = root.file(QStringLiteral("saved.db"));
    // Each entry reduces an operation to its result code so that one loop can check them all. For
    // "query", std::get throws if the read gives a value instead of an error, which googletest
    // reports as a failure of the test.
    const std::pair<const char*, std::function<LONG(HKEY)>> operations[] = {
        {"query", [](HKEY k) { return std::get<LONG>(ReadDword(k, QStringLiteral("v"))); }},
        {"set", [](HKEY k) { return SetDword(k, QStringLiteral("v"), 2); }},
        {"delete value", [](HKEY k) { return RegDeleteValue(k, QStringLiteral("v")); }},
        {"enum keys", [](HKEY k) { return RegEnumKeyEx(k, 0, nullptr); }},
        {"enum values",
            [](HKEY k) { return RegEnumValue(k, 0, nullptr, nullptr, nullptr, nullptr); }},
        {"info",
            [](HKEY k) { return RegQueryInfoKey(k, nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"create subkey",
            [](HKEY k) {
                HKEY sub = nullptr;
                const LONG rc = RegCreateKeyEx(k, QStringLiteral("Sub"), 0, KEY_ALL_ACCESS, &sub);
                RegCloseKey(sub);
                return rc;
            }},
        {"open subkey",
            [](HKEY k) {
                HKEY sub = nullptr;
                const LONG rc = RegOpenKeyEx(k, QStringLiteral("Sub"), 0, KEY_READ, &sub);
                RegCloseKey(sub);
                return rc;
            }},
        {"delete tree", [](HKEY k) { return RegDeleteTree(k, QString()); }},
        {"save", [&](HKEY k) { return RegSaveKey(k, saveTo); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Gone\\Key"));
        ASSERT_EQ(SetDword(key.get(), QStringLiteral("v"), 1), ERROR_SUCCESS);
        // Deletes the parent, so the handle's key disappears as part of a tree and not by a call
        // that names it.
        ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, QStringLiteral("Gone")), ERROR_SUCCESS);
        EXPECT_EQ(operation(key.get()), ERROR_KEY_DELETED);
        // A new key under the same path does not bring the old handle back.
        Create(HKEY_LOCAL_MACHINE, QStringLiteral("Gone\\Key"));
        EXPECT_EQ(operation(key.get()), ERROR_KEY_DELETED);
        // The refused save must not leave a file either. A leftover would also spoil later turns,
        // which use the same file name, because RegSaveKey does not write over an existing file.
        EXPECT_FALSE(QFile::exists(saveTo));
    }
}

// Each thread has its own connection and path cache. A key that another
// connection deleted and created again must be found by path, and one it
// deleted must be missing, not served from the cache.
TEST_F(RegDeleteTest, OtherConnectionsDeletesAreSeenThroughThePathCache)
{
    const QString path = QStringLiteral("Cams\\One");
    // Runs the work on a new thread and waits for it, so it happens on another connection and yet
    // in a fixed order with the steps around it. An ASSERT inside such a lambda leaves just the
    // lambda; the test goes on.
    auto elsewhere = [](const std::function<void()>& work) { std::thread(work).join(); };

    UniqueHKEY first = Create(HKEY_LOCAL_MACHINE, path); // cached on this thread
    ASSERT_EQ(SetDword(first.get(), QStringLiteral("v"), 1), ERROR_SUCCESS);
    // Kept open across the delete on the other thread, in order to check below that this handle
    // dies although the path comes back.
    UniqueHKEY cams = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cams"));
    first.reset();

    // Deletes and recreates the key with a different value. On the test's thread a stale cache
    // entry would lead to the old key, and the reads below would miss the 2.
    elsewhere([&] {
        EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, QStringLiteral("Cams")), ERROR_SUCCESS);
        UniqueHKEY again = Create(HKEY_LOCAL_MACHINE, path);
        EXPECT_EQ(SetDword(again.get(), QStringLiteral("v"), 2), ERROR_SUCCESS);
    });
    // Runs the create call with two kinds of access, since a request for reading and one for the
    // most that is allowed must both notice the change. The path is spelled differently from the
    // cached one, so the folded form has to match as well.
    for (const REGSAM access : {KEY_READ, MAXIMUM_ALLOWED}) {
        HKEY raw = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("cams\\ONE"), 0, access, &raw),
            ERROR_SUCCESS);
        UniqueHKEY created(raw);
        EXPECT_EQ(ReadDword(created.get(), QStringLiteral("v")), (std::variant<DWORD, LONG>(2u)));
        UniqueHKEY opened = Open(HKEY_LOCAL_MACHINE, path);
        ASSERT_TRUE(opened);
        EXPECT_EQ(ReadDword(opened.get(), QStringLiteral("v")), (std::variant<DWORD, LONG>(2u)));
    }
    // The handle of the deleted "Cams" stays dead even though the path exists.
    EXPECT_EQ(
        ReadDword(cams.get(), QStringLiteral("x")), (std::variant<DWORD, LONG>(ERROR_KEY_DELETED)));

    elsewhere([&] {
        EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, QStringLiteral("Cams")), ERROR_SUCCESS);
    });
    // The other direction: the path was found a moment ago and is gone now, so a cached answer
    // would be wrong.
    EXPECT_FALSE(Open(HKEY_LOCAL_MACHINE, path));
    // RegCreateKeyEx creates it again, also when its handle came from the cache.
    UniqueHKEY created = Create(HKEY_LOCAL_MACHINE, path);
    EXPECT_EQ(SetDword(created.get(), QStringLiteral("v"), 3), ERROR_SUCCESS);
    // Reads back on another connection, to prove that the 3 went to a key reachable by path. A
    // write to the old, deleted key would have been lost.
    elsewhere([&] {
        UniqueHKEY seen = Open(HKEY_LOCAL_MACHINE, path);
        ASSERT_TRUE(seen);
        EXPECT_EQ(ReadDword(seen.get(), QStringLiteral("v")), (std::variant<DWORD, LONG>(3u)));
    });
    elsewhere([&] {
        EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, QStringLiteral("Cams")), ERROR_SUCCESS);
    });
    UniqueHKEY recreated = Create(HKEY_LOCAL_MACHINE, path);
    // The value 3 must not reappear: the key is new and merely has the same path as the deleted
    // one.
    EXPECT_EQ(ReadDword(recreated.get(), QStringLiteral("v")),
        (std::variant<DWORD, LONG>(ERROR_FILE_NOT_FOUND)));
    EXPECT_EQ(SetDword(recreated.get(), QStringLiteral("v"), 4), ERROR_SUCCESS);
}

// --- Roots and stores ---------------------------------------------------------

using RegRootTest = RegTest;

// This root acts as an empty key that refuses additions. Lookups say "not found", listing ends at
// once, and creating or setting is denied. Deleting a subtree reports it as missing and not as
// denied, because there is nothing to delete.
TEST_F(RegRootTest, CurrentUserLookupsMissAndWritesFail)
{
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof value;
    QString name;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, QStringLiteral("Software"), 0, KEY_READ, &key),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(
        RegCreateKeyEx(HKEY_CURRENT_USER, QStringLiteral("Software"), 0, KEY_ALL_ACCESS, &key),
        ERROR_ACCESS_DENIED);
    // A refused open or create must leave no handle behind, so callers that wrap the output have
    // nothing to close.
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(RegQueryValueEx(HKEY_CURRENT_USER, QStringLiteral("v"), nullptr, &value, &size),
        ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetDword(HKEY_CURRENT_USER, QStringLiteral("v"), 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegEnumKeyEx(HKEY_CURRENT_USER, 0, &name), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, QStringLiteral("Software")), ERROR_FILE_NOT_FOUND);
    // The root handles are constants that no call has opened; closing one still succeeds, so code
    // may close whatever handle it has.
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    // Nothing of it reached the store.
    EXPECT_TRUE(SubkeyNames(HKEY_LOCAL_MACHINE).isEmpty());
    EXPECT_TRUE(ValueNames(HKEY_LOCAL_MACHINE).isEmpty());
}

TEST_F(RegRootTest, HandlesOfAnEarlierStoreAreInvalid)
{
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Options"));
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("v"), 1), ERROR_SUCCESS);
    {
        // A second data root switches the process to another store for the length of this block,
        // and its end brings the first store back.
        TempDataRoot other;
        EXPECT_EQ(ReadDword(key.get(), QStringLiteral("v")),
            (std::variant<DWORD, LONG>(ERROR_INVALID_HANDLE)));
        EXPECT_FALSE(Open(HKEY_LOCAL_MACHINE, QStringLiteral("Options")));
    }
    // Returning to the first file does not revive the handle. It belongs to the earlier period of
    // use, and a caller has to open the key again, which then finds the old value 1.
    EXPECT_EQ(ReadDword(key.get(), QStringLiteral("v")),
        (std::variant<DWORD, LONG>(ERROR_INVALID_HANDLE)));
    // release() gives up ownership before the explicit close, so the handle is closed once.
    // Closing a handle of an earlier store must succeed, since destructors will do just that.
    EXPECT_EQ(RegCloseKey(key.release()), ERROR_SUCCESS);
    UniqueHKEY reopened = Open(HKEY_LOCAL_MACHINE, QStringLiteral("Options"));
    ASSERT_TRUE(reopened);
    EXPECT_EQ(ReadDword(reopened.get(), QStringLiteral("v")), (std::variant<DWORD, LONG>(1u)));
}

TEST_F(RegRootTest, StoreIsOwnerOnlyWhateverTheUmask)
{
    // With a mask of 0 the system removes no permission bits, so the modes checked below come from
    // what the store asks for. The mask belongs to the whole process and must be put back; the
    // checks in between are EXPECTs, which do not leave the test early.
    const mode_t previous = ::umask(0);
    const QString store = root.file(QStringLiteral("deep/er/registry.db"));
    RegUseStore(store);
    EXPECT_TRUE(RegStoreWritable());
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Options"));
    EXPECT_EQ(SetDword(key.get(), QStringLiteral("v"), 1), ERROR_SUCCESS);
    ::umask(previous);

    EXPECT_EQ(ModeOf(store), 0600u);
    EXPECT_EQ(ModeOf(root.file(QStringLiteral("deep"))), 0700u);
    EXPECT_EQ(ModeOf(root.file(QStringLiteral("deep/er"))), 0700u);
    // The existence check comes first because ModeOf gives 0 for a missing file, and 0 would pass
    // the test for extra bits.
    for (const char* suffix : {"-wal", "-shm"}) {
        ASSERT_TRUE(QFile::exists(store + QLatin1String(suffix))) << suffix;
        EXPECT_EQ(ModeOf(store + QLatin1String(suffix)) & ~0600u, 0u) << suffix;
    }
}

// The whole check a program runs at its start: a store it made, a sound one,
// and files that are no store or a cut one, which it reports and leaves as
// they are.
TEST_F(RegRootTest, StoreCheckTellsNewSoundAndDamagedStores)
{
    const QString made = root.file(QStringLiteral("made/registry.db"));
    RegUseStore(made);
    EXPECT_EQ(RegCheckStore().condition, RegStoreCondition::Created);
    {
        UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras"));
        // Writes enough values for the file to span several 4096-byte pages; the later cut to half
        // then falls into real content. The size is asserted before the cut.
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(SetDword(key.get(), QStringLiteral("value %1").arg(i), DWORD(i)), ERROR_SUCCESS);
    }
    // Selecting the same path again starts a new period of use: the check must now report a sound
    // store and no longer a created one.
    RegUseStore(made);
    const RegStoreState sound = RegCheckStore();
    EXPECT_EQ(sound.condition, RegStoreCondition::Sound);
    EXPECT_EQ(sound.path, made);

    // Let go of the file, so that its log is in it, then cut it.
    RegUseStore(root.file(QStringLiteral("elsewhere.db")));
    QFile file(made);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    ASSERT_GE(bytes.size(), 3 * 4096);
    bytes.truncate(bytes.size() / 2);
    const QString foreign = root.file(QStringLiteral("foreign.db"));
    // Two kinds of damage: the first half of a real store, put in place of the original, and 8192
    // bytes that are no database at all. Both must be reported as damaged, with a reason for the
    // user.
    for (const auto& [path, content] : {std::pair {made, bytes}, {foreign, QByteArray(8192, 'x')}}) {
        SCOPED_TRACE(path.toStdString());
        QFile damaged(path);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(content);
        damaged.close();
        RegUseStore(path);
        const RegStoreState state = RegCheckStore();
        EXPECT_EQ(state.condition, RegStoreCondition::Damaged);
        EXPECT_FALSE(state.reason.isEmpty());
        ASSERT_TRUE(damaged.open(QIODevice::ReadOnly));
        // Compares the whole content, so any repair, truncation or fresh start by the check would
        // show. Damaged data must still be there for whoever wants to recover it.
        EXPECT_EQ(damaged.readAll(), content);
        damaged.close();
    }
}

// --- Batches ------------------------------------------------------------------

using RegBatchTest = RegTest;

TEST_F(RegBatchTest, WritesCommitTogetherOrNotAtAll)
{
    // Looks from a new thread, and so through another connection, which shows what has been
    // committed. The key has to exist and its "v" has to be readable as a value; an error counts
    // as not seen.
    auto seenElsewhere = [](const QString& path) {
        bool found = false;
        std::thread([&] {
            UniqueHKEY key = Open(HKEY_LOCAL_MACHINE, path);
            found = key && std::holds_alternative<DWORD>(ReadDword(key.get(), QStringLiteral("v")));
        }).join();
        return found;
    };
    struct Case {
        const char* name;
        bool innerBatch;
        bool innerRollback;
        bool outerRollback;
        // What the outer Commit returns. After the outer batch's own Rollback it is still
        // ERROR_SUCCESS, as the caller asked for that. After a rollback in the inner batch it is
        // ERROR_CANTWRITE, because the outer caller would otherwise take its lost writes for
        // saved.
        LONG commitResult;
        bool kept;
    };
    const Case cases[] = {
        {"committed", false, false, false, ERROR_SUCCESS, true},
        {"rolled back", false, false, true, ERROR_SUCCESS, false},
        {"nested, committed", true, false, false, ERROR_SUCCESS, true},
        {"nested, inner rolled back", true, true, false, ERROR_CANTWRITE, false},
        {"nested, outer rolled back", true, false, true, ERROR_SUCCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString first = QStringLiteral("%1\\First").arg(QLatin1String(c.name));
        const QString second = QStringLiteral("%1\\Second").arg(QLatin1String(c.name));
        // Starts at -1, which no row expects, so a batch left without a commit result cannot pass.
        LONG committed = -1;
        {
            RegBatch batch;
            UniqueHKEY a = Create(HKEY_LOCAL_MACHINE, first);
            ASSERT_EQ(SetDword(a.get(), QStringLiteral("v"), 1), ERROR_SUCCESS);
            if (c.innerBatch) {
                // An inner batch has no fate of its own. Its Commit reports success even after its
                // own Rollback; the decision falls when the outer batch ends, for both keys
                // together.
                RegBatch inner;
                UniqueHKEY b = Create(HKEY_LOCAL_MACHINE, second);
                ASSERT_EQ(SetDword(b.get(), QStringLiteral("v"), 2), ERROR_SUCCESS);
                if (c.innerRollback)
                    inner.Rollback();
                EXPECT_EQ(inner.Commit(), ERROR_SUCCESS); // joins the outer batch
            }
            // Own writes are visible inside the batch, others' connections
            // see nothing yet and are not blocked.
            EXPECT_TRUE(Open(HKEY_LOCAL_MACHINE, first));
            // This holds also in the row where the inner batch was rolled back: the outer batch
            // still sees its own first key here, so the inner Rollback does not undo the writes on
            // the spot but dooms the batch as a whole.
            EXPECT_FALSE(seenElsewhere(first));
            if (c.outerRollback)
                batch.Rollback();
            committed = batch.Commit();
        }
        EXPECT_EQ(committed, c.commitResult);
        EXPECT_EQ(seenElsewhere(first), c.kept);
        // Asked on both connections, since the writing thread could still hold a handle or cached
        // path to a key that was rolled back.
        EXPECT_EQ(bool(Open(HKEY_LOCAL_MACHINE, first)), c.kept);
        if (c.innerBatch) {
            EXPECT_EQ(seenElsewhere(second), c.kept);
        }
    }
}

// A read snapshot: the thread's reads see one state of the store until the
// thread writes (a value, a new key, a batch); the write goes through at once
// even when another connection wrote since the snapshot began, and later
// reads see the store anew.
TEST_F(RegBatchTest, ReadSnapshotHoldsUntilTheThreadWrites)
{
    const auto port = [](HKEY key) { return ReadDword(key, QStringLiteral("Port")); };
    // Commits a value on another connection while the test thread may be inside a snapshot. The
    // join guarantees that the commit is done before the next read.
    const auto writeElsewhere = [](DWORD value) {
        std::thread([value] {
            UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Gate"));
            EXPECT_EQ(SetDword(key.get(), QStringLiteral("Port"), value), ERROR_SUCCESS);
        }).join();
    };
    using Read = std::variant<DWORD, LONG>;
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Gate"));
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("Port"), 1), ERROR_SUCCESS);
    {
        RegReadSnapshot snapshot;
        EXPECT_EQ(port(key.get()), Read(1u));
        writeElsewhere(2);
        {
            // A nested snapshot joins the one around it: it does not move on to the newer 2, and
            // its end does not end the outer one, as the read after the block shows.
            RegReadSnapshot nested;
            EXPECT_EQ(port(key.get()), Read(1u));
        }
        EXPECT_EQ(port(key.get()), Read(1u));

        // In WAL mode SQLite refuses to turn a read transaction into a write once another
        // connection has committed after it began. The snapshot must therefore be let go before
        // the write. As a result the next read sees 2, the value written elsewhere in the
        // meantime.
        EXPECT_EQ(SetDword(key.get(), QStringLiteral("Other"), 5), ERROR_SUCCESS);
        EXPECT_EQ(port(key.get()), Read(2u));
        EXPECT_EQ(ReadDword(key.get(), QStringLiteral("Other")), Read(5u));

        // Repeats the situation for creating a key and, below, for a batch: another connection
        // commits first, then this thread writes and must neither fail nor read on from the old
        // state. The port moves from 3 to 4 accordingly.
        writeElsewhere(3);
        DWORD disposition = 0;
        UniqueHKEY added = Create(key.get(), QStringLiteral("Added"), &disposition);
        EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
        EXPECT_EQ(port(key.get()), Read(3u));

        writeElsewhere(4);
        {
            RegBatch batch;
            EXPECT_EQ(SetDword(added.get(), QStringLiteral("Port"), 7), ERROR_SUCCESS);
            EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
        }
        EXPECT_EQ(port(key.get()), Read(4u));
        EXPECT_EQ(port(added.get()), Read(7u));
    }
    writeElsewhere(6);
    EXPECT_EQ(port(key.get()), Read(6u));
}

// Reads inside snapshots are kept for later snapshots only while the store is
// unchanged: each case changes the store between two snapshots (another
// thread, this thread, a rolled-back batch) and the second sees the change.
TEST_F(RegBatchTest, SnapshotReadsSeeEveryChangeMadeBetweenThem)
{
    using Read = std::variant<DWORD, LONG>;
    const QString gatePath = QStringLiteral("Cameras\\Gate");
    const auto elsewhere = [](const std::function<void()>& change) {
        std::thread(change).join();
    };
    UniqueHKEY gate = Create(HKEY_LOCAL_MACHINE, gatePath);
    ASSERT_EQ(SetDword(gate.get(), QStringLiteral("Port"), 1), ERROR_SUCCESS);
    // What one look at the store found. `ptz` separates two situations: LONG(0) stands for a
    // missing subkey, while ERROR_FILE_NOT_FOUND means that the subkey exists without the value.
    struct Seen {
        Read port;
        Read extra;
        bool hasPtz;
        Read ptz;
    };
    const auto look = [&] {
        RegReadSnapshot snapshot;
        Seen seen {};
        // Twice each: the second read comes from what the first found.
        for (int i = 0; i < 2; ++i) {
            // Mixes ways of reaching the data: by path from the root, by a relative path from a
            // fresh handle, and through the long-lived `gate` with another spelling of "extra".
            // Whatever is kept between reads has to give the same answer for each.
            UniqueHKEY opened = Open(HKEY_LOCAL_MACHINE, gatePath);
            UniqueHKEY ptz = Open(opened.get(), QStringLiteral("PTZ"));
            seen = {ReadDword(opened.get(), QStringLiteral("Port")),
                ReadDword(gate.get(), QStringLiteral("EXTRA")), bool(ptz),
                ptz ? ReadDword(ptz.get(), QStringLiteral("enabled")) : Read(LONG(0))};
        }
        return seen;
    };
    // Compares field by field and names the step, so a failure tells which change was missed and
    // by which kind of read.
    const auto expect = [&](const Seen& want, const char* step) {
        const Seen seen = look();
        EXPECT_EQ(seen.port, want.port) << step;
        EXPECT_EQ(seen.extra, want.extra) << step;
        EXPECT_EQ(seen.hasPtz, want.hasPtz) << step;
        EXPECT_EQ(seen.ptz, want.ptz) << step;
    };
    const Read missing = LONG(ERROR_FILE_NOT_FOUND);
    // The first look records absences as well as a value. A kept "not found" for "extra" or "PTZ"
    // would be as wrong after the next step as a kept old port.
    expect({Read(1u), missing, false, Read(LONG(0))}, "start");
    elsewhere([&] {
        UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, gatePath);
        SetDword(key.get(), QStringLiteral("Port"), 2);
        SetDword(key.get(), QStringLiteral("extra"), 3);
        UniqueHKEY ptz = Create(key.get(), QStringLiteral("PTZ"));
        SetDword(ptz.get(), QStringLiteral("enabled"), 1);
    });
    expect({Read(2u), Read(3u), true, Read(1u)}, "written by another thread");
    // Now the reverse: things found before must be missing, while the untouched port stays at 2.
    elsewhere([&] {
        UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, gatePath);
        RegDeleteValue(key.get(), QStringLiteral("extra"));
        RegDeleteTree(key.get(), QStringLiteral("PTZ"));
    });
    expect({Read(2u), missing, false, Read(LONG(0))}, "deleted by another thread");
    ASSERT_EQ(SetDword(gate.get(), QStringLiteral("Port"), 4), ERROR_SUCCESS);
    UniqueHKEY ptz = Create(gate.get(), QStringLiteral("PTZ"));
    // The subkey exists again but is empty, so `ptz` changes from the LONG(0) marker to the
    // missing-value error. The old "enabled" from the deleted subkey must not return.
    expect({Read(4u), missing, true, missing}, "written by this thread");
    {
        RegBatch batch;
        // Writes 5 and discards it. The look afterwards must find 4, so nothing read or written
        // during the batch may be kept as if it had been committed.
        SetDword(gate.get(), QStringLiteral("Port"), 5);
        batch.Rollback();
    }
    expect({Read(4u), missing, true, missing}, "batch rolled back");

    // A value read again from what was kept follows the buffer rules.
    const QByteArray bytes("0123456789", 10);
    ASSERT_EQ(SetBytes(gate.get(), QStringLiteral("blob"), REG_BINARY, bytes), ERROR_SUCCESS);
    RegReadSnapshot snapshot;
    // The first turn can fill what is kept and the second can read from it; both must act alike. A
    // size of 4 for ten bytes gives ERROR_MORE_DATA and reports 10, then a buffer of 16 succeeds
    // under another spelling of the name.
    for (int i = 0; i < 2; ++i) {
        char buffer[16] = {};
        DWORD type = 0;
        DWORD size = 4;
        EXPECT_EQ(RegQueryValueEx(gate.get(), QStringLiteral("blob"), &type, buffer, &size),
            ERROR_MORE_DATA);
        EXPECT_EQ(size, 10u);
        size = sizeof buffer;
        EXPECT_EQ(RegQueryValueEx(gate.get(), QStringLiteral("Blob"), &type, buffer, &size),
            ERROR_SUCCESS);
        EXPECT_EQ(type, DWORD(REG_BINARY));
        EXPECT_EQ(QByteArray(buffer, int(size)), bytes);
    }
}

// A value kept for a stamp is given again without reading while nothing
// changed, and read again after any change; outside a snapshot it is always read.
TEST_F(RegBatchTest, StampedValuesAreReadAgainOnlyAfterAChange)
{
    using Read = std::variant<DWORD, LONG>;
    UniqueHKEY gate = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Gate"));
    ASSERT_EQ(SetDword(gate.get(), QStringLiteral("Port"), 1), ERROR_SUCCESS);
    StampedValue<Read> port;
    int reads = 0;
    // Counts the real reads. The count and not the value shows whether something was kept, as both
    // ways give the same number while nothing changes.
    const auto read = [&] {
        ++reads;
        return ReadDword(gate.get(), QStringLiteral("Port"));
    };
    const auto inSnapshot = [&] {
        RegReadSnapshot snapshot;
        EXPECT_NE(RegSnapshotStamp(), 0u); // also before any read
        return port.Get(read);
    };
    // Stamp 0 means that no snapshot is active. Inside one the stamp is nonzero from the start,
    // even before anything was read.
    EXPECT_EQ(RegSnapshotStamp(), 0u);
    EXPECT_EQ(inSnapshot(), Read(1u));
    EXPECT_EQ(inSnapshot(), Read(1u));
    EXPECT_EQ(reads, 1);
    std::thread([&] {
        UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Gate"));
        SetDword(key.get(), QStringLiteral("Port"), 2);
    }).join();
    EXPECT_EQ(inSnapshot(), Read(2u));
    EXPECT_EQ(inSnapshot(), Read(2u));
    // Four calls so far and two reads: one for the first state and one after the other thread's
    // write. The repeated call in each pair was served from the kept value.
    EXPECT_EQ(reads, 2);
    ASSERT_EQ(SetDword(gate.get(), QStringLiteral("Port"), 3), ERROR_SUCCESS);
    EXPECT_EQ(inSnapshot(), Read(3u));
    EXPECT_EQ(reads, 3);
    // Both calls are outside a snapshot, so each reads anew and the count goes from 3 to 5.
    // Without a stamp there is nothing to tell whether the kept value is still current.
    EXPECT_EQ(port.Get(read), Read(3u));
    EXPECT_EQ(port.Get(read), Read(3u));
    EXPECT_EQ(reads, 5);
}

// --- Save and restore -------------------------------------------------------

using RegSaveRestoreTest = RegTest;

// Builds a subtree with every type, bytes with zeros, names in several
// scripts, and values whose creation order differs from name order.
void FillSample(HKEY key)
{
    // Leaves four keys and six values below `key`: "Cameras", "Front Door", "Motion/Zones" (one
    // key, since "/" does not separate) and "Kamera Ü". A failed ASSERT returns from this function
    // only, and the caller carries on with a partial sample.
    UniqueHKEY front = Create(key, QStringLiteral("Cameras\\Front Door"));
    UniqueHKEY motion = Create(front.get(), QStringLiteral("Motion/Zones"));
    UniqueHKEY empty = Create(key, QStringLiteral("Kamera Ü"));
    const QString text = QStringLiteral("rtsp://10.0.0.7/ström");
    // Stores UTF-16 code units with the closing zero: the text has 21 characters, so (21 + 1) * 2
    // gives 44 bytes.
    ASSERT_EQ(SetBytes(front.get(), QStringLiteral("url"), REG_SZ,
                  QByteArray(reinterpret_cast<const char*>(text.utf16()), (text.size() + 1) * 2)),
        ERROR_SUCCESS);
    ASSERT_EQ(SetDword(front.get(), QStringLiteral("Port"), 554), ERROR_SUCCESS);
    // The length is given because the data contains zero bytes; without it the QByteArray would
    // end at the first one and be empty.
    ASSERT_EQ(
        SetBytes(front.get(), QStringLiteral("blob"), REG_BINARY, QByteArray("\0\1\0\xff", 4)),
        ERROR_SUCCESS);
    // Six bytes are three UTF-16 units: the letter, the end of its string and the end of the list.
    // The value has an empty name, so saving has to cope with that as well.
    ASSERT_EQ(SetBytes(front.get(), QString(), REG_MULTI_SZ, QByteArray("a\0\0\0\0\0", 6)),
        ERROR_SUCCESS);
    // A type number outside the named ones, with no data: both must come through a save unchanged.
    ASSERT_EQ(
        SetBytes(motion.get(), QStringLiteral("Zone 1"), 0x1234, QByteArray()), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, QStringLiteral("count"), 1), ERROR_SUCCESS);
}

TEST_F(RegSaveRestoreTest, RestoredCopyMatchesTheSavedTree)
{
    UniqueHKEY source = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Source"));
    FillSample(source.get());
    const QString file = root.file(QStringLiteral("saved.db"));
    ASSERT_EQ(RegSaveKey(source.get(), file), ERROR_SUCCESS);
    // The saved file has the same protection as the store, since it carries the same settings.
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(RegSaveKey(source.get(), file), ERROR_ALREADY_EXISTS);

    // The target's old contents are replaced, not merged.
    UniqueHKEY target = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Software\\Copy"));
    // A handle into the old contents. After the restore it must report a deleted key, although
    // "Cameras" exists again at that place.
    UniqueHKEY old = Create(target.get(), QStringLiteral("Cameras\\Old"));
    ASSERT_EQ(SetDword(target.get(), QStringLiteral("stale"), 1), ERROR_SUCCESS);
    ASSERT_EQ(RegRestoreKey(target.get(), file), ERROR_SUCCESS);

    const QStringList saved = Dump(source.get());
    // The count keeps the comparison honest: two empty or cut-off dumps would also be equal.
    EXPECT_EQ(saved.size(), 10); // 4 keys, 6 values
    EXPECT_EQ(Dump(target.get()), saved);
    EXPECT_EQ(
        ReadDword(old.get(), QStringLiteral("v")), (std::variant<DWORD, LONG>(ERROR_KEY_DELETED)));

    // The restored keys are ordinary keys: writable, deletable, found by path.
    UniqueHKEY restored = Open(
        HKEY_LOCAL_MACHINE, QStringLiteral("software\\copy\\cameras\\FRONT DOOR"), KEY_ALL_ACCESS);
    ASSERT_TRUE(restored);
    EXPECT_EQ(ReadDword(restored.get(), QStringLiteral("port")), (std::variant<DWORD, LONG>(554u)));
    EXPECT_EQ(RegDeleteTree(target.get(), QStringLiteral("Cameras")), ERROR_SUCCESS);
}

// Makes a damaged or foreign file at `path` from a good saved file `good`.
using FileMaker = std::function<void(const QString& good, const QString& path)>;

// A negative length copies the whole file, any other the first `length` bytes. Both files close
// when the function returns, which flushes the copy before anyone opens it. The source is just
// read, so one good file serves all cases.
void Copy(const QString& good, const QString& path, qint64 length = -1)
{
    QFile in(good);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(length < 0 ? in.readAll() : in.read(length));
}

// Returns a maker that copies the good file and then changes the copy with SQL. The result is
// still a sound SQLite file and wrong only in its content. The lambda keeps the pointer and not
// the text, so `sql` has to outlive it, as the string literals passed here do.
FileMaker Edited(const char* sql)
{
    return [sql](const QString& good, const QString& path) {
        Copy(good, path);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Native(path).constData(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
        sqlite3_free(error);
        // Closes the connection before the maker returns, so the restore meets a finished file
        // without a lock on it.
        sqlite3_close(db);
    };
}

void WriteText(const QString& path, const QByteArray& text)
{
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(text);
}

TEST_F(RegSaveRestoreTest, DamagedOrForeignFilesAreRefusedAndChangeNothing)
{
    UniqueHKEY source = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Source"));
    FillSample(source.get());
    const QString good = root.file(QStringLiteral("good.db"));
    ASSERT_EQ(RegSaveKey(source.get(), good), ERROR_SUCCESS);
    const qint64 goodSize = QFileInfo(good).size();

    UniqueHKEY target = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Target"));
    UniqueHKEY child = Create(target.get(), QStringLiteral("Keep\\Me"));
    ASSERT_EQ(SetDword(child.get(), QStringLiteral("v"), 5), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(target.get(), QStringLiteral("w"), 6), ERROR_SUCCESS);
    // The state that must survive each refused restore, including the nested key and both values.
    const QStringList before = Dump(target.get());

    struct Case {
        const char* name;
        FileMaker make;
        LONG expected;
    };
    // Two groups of refusals. Files not recognised as a saved tree give ERROR_NOT_REGISTRY_FILE,
    // such as the one cut to 60 bytes, inside SQLite's 100-byte header. Files that begin properly
    // but are incomplete or inconsistent give ERROR_REGISTRY_CORRUPT. In the SQL rows, making keys
    // 2 and 3 each other's parent leaves them unreachable from the root, and 4294967296 is 2^32,
    // one more than a DWORD can hold.
    const Case cases[] = {
        {"missing file", [](const QString&, const QString&) {}, ERROR_FILE_NOT_FOUND},
        {"empty file", [](const QString&, const QString& p) { WriteText(p, {}); },
            ERROR_NOT_REGISTRY_FILE},
        {"text file",
            [](const QString&, const QString& p) {
                WriteText(p, "Windows Registry Editor 5.00\r\n");
            },
            ERROR_NOT_REGISTRY_FILE},
        {"cut inside the header", [](const QString& g, const QString& p) { Copy(g, p, 60); },
            ERROR_NOT_REGISTRY_FILE},
        {"truncated to half",
            [goodSize](const QString& g, const QString& p) { Copy(g, p, goodSize / 2); },
            ERROR_REGISTRY_CORRUPT},
        {"one byte short",
            [goodSize](const QString& g, const QString& p) { Copy(g, p, goodSize - 1); },
            ERROR_REGISTRY_CORRUPT},
        {"another program's database",
            [](const QString&, const QString& p) {
                sqlite3* db = nullptr;
                ASSERT_EQ(sqlite3_open(Native(p).constData(), &db), SQLITE_OK);
                // A valid database with a table named like one of the store's own. The name alone
                // must not be enough to accept it, and it counts as foreign and not as damaged.
                sqlite3_exec(db,
                    "CREATE TABLE keys(id, parent, name, folded); INSERT INTO keys "
                    "VALUES(1, NULL, '', '')",
                    nullptr, nullptr, nullptr);
                sqlite3_close(db);
            },
            ERROR_NOT_REGISTRY_FILE},
        {"overwritten page",
            [goodSize](const QString& g, const QString& p) {
                Copy(g, p);
                QFile f(p);
                ASSERT_TRUE(f.open(QIODevice::ReadWrite));
                // The overwritten range is bytes 8192 to 12287. Requiring more than 12288 bytes
                // ensures that the write replaces a page inside the file and does not extend it.
                ASSERT_GT(goodSize, 4096 * 3);
                f.seek(4096 * 2); // the third page: a table or index b-tree
                f.write(QByteArray(4096, '\x5a'));
            },
            ERROR_REGISTRY_CORRUPT},
        {"other layout version", Edited("PRAGMA user_version = 2"), ERROR_REGISTRY_CORRUPT},
        {"missing column", Edited("ALTER TABLE vals DROP COLUMN data"), ERROR_REGISTRY_CORRUPT},
        {"orphan key", Edited("UPDATE keys SET parent = 999 WHERE id = 3"), ERROR_REGISTRY_CORRUPT},
        {"keys in a cycle",
            Edited(
                "UPDATE keys SET parent = 3 WHERE id = 2; UPDATE keys SET parent = 2 WHERE id = 3"),
            ERROR_REGISTRY_CORRUPT},
        {"two roots", Edited("UPDATE keys SET parent = NULL, name = '' WHERE id = 2"),
            ERROR_REGISTRY_CORRUPT},
        {"names that fold alike",
            Edited(
                "INSERT INTO keys(parent, name, folded) SELECT parent, upper(name), 'x' FROM keys "
                "WHERE id = 2"),
            ERROR_REGISTRY_CORRUPT},
        {"name with a backslash", Edited("UPDATE keys SET name = 'a\\b' WHERE id = 2"),
            ERROR_REGISTRY_CORRUPT},
        {"value of a missing key", Edited("UPDATE vals SET key = 999 WHERE id = 1"),
            ERROR_REGISTRY_CORRUPT},
        {"data stored as text", Edited("UPDATE vals SET data = 'text' WHERE id = 1"),
            ERROR_REGISTRY_CORRUPT},
        {"type out of range", Edited("UPDATE vals SET type = 4294967296 WHERE id = 1"),
            ERROR_REGISTRY_CORRUPT},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate file for each case, so no damage carries over. In the first case the maker
        // does nothing and the path does not exist.
        const QString path = root.file(QStringLiteral("bad%1.db").arg(index++));
        c.make(good, path);
        EXPECT_EQ(RegRestoreKey(target.get(), path), c.expected);
        // Checked after each case against the same snapshot: a restore that cleared the target
        // first and noticed the damage later would fail here.
        EXPECT_EQ(Dump(target.get()), before);
    }
}

// --- Busy database ------------------------------------------------------------

// A second connection holding a lock on the store; the busy observer closes
// it (which also ends an exclusive WAL lock) at the moment the store first
// finds the database busy.
sqlite3* g_blocker = nullptr;
// Atomic because the observer runs on the thread that found the database busy, while the test
// thread resets and reads the count.
std::atomic<int> g_busyCalls {0};

// The counter's old value picks the first call, which closes the blocker and so rolls back its
// transaction and frees the lock. Later calls only count, as the connection is gone by then.
void ReleaseBlocker()
{
    if (g_busyCalls++ == 0) {
        EXPECT_EQ(sqlite3_close(g_blocker), SQLITE_OK);
        g_blocker = nullptr;
    }
}

// A lock held by someone else must lead to waiting, not to an error or a "not found". The lock is
// released from inside the wait itself, so the test needs no timing: if the store did not wait,
// the observer would not run and the count would stay at 0.
TEST_F(RegTest, BusyDatabaseIsWaitedForNotReportedMissing)
{
    {
        // Creates the store and its value before any lock is taken; the scope closes the handle
        // before the store is selected anew below.
        UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Options"));
        ASSERT_EQ(SetDword(key.get(), QStringLiteral("v"), 1), ERROR_SUCCESS);
    }
    RegSetBusyObserverForTest(ReleaseBlocker);

    struct Case {
        const char* name;
        const char* lock; // what the other connection holds
        std::function<void()> check;
    };
    const Case cases[] = {
        {"write while another writes", "BEGIN IMMEDIATE",
            [] {
                UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Options"));
                EXPECT_EQ(SetDword(key.get(), QStringLiteral("v"), 2), ERROR_SUCCESS);
            }},
        // An exclusive lock in WAL mode keeps readers out as well, also from
        // opening the store.
        {"read while another holds the file exclusively",
            "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE",
            [] {
                UniqueHKEY key = Open(HKEY_LOCAL_MACHINE, QStringLiteral("Options"));
                ASSERT_TRUE(key);
                EXPECT_TRUE(
                    std::holds_alternative<DWORD>(ReadDword(key.get(), QStringLiteral("v"))));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Let go of this thread's connection; the check runs on a new thread
        // with a new one.
        RegUseStore(root.registryPath());
        // Opened with SQLite directly, so it is a connection that the store knows nothing about,
        // as one from another program would be.
        ASSERT_EQ(sqlite3_open(Native(root.registryPath()).constData(), &g_blocker), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(g_blocker, c.lock, nullptr, nullptr, nullptr), SQLITE_OK);
        // Writes a row back unchanged, so the blocker is in the middle of a real write in both
        // cases without altering what the check reads.
        ASSERT_EQ(sqlite3_exec(g_blocker, "UPDATE keys SET name = name WHERE id = 1", nullptr,
                      nullptr, nullptr),
            SQLITE_OK);
        // Reset before the thread starts, since ReleaseBlocker acts on the first call after a
        // zero.
        g_busyCalls = 0;
        std::thread(c.check).join();
        EXPECT_GE(g_busyCalls.load(), 1) << "the store never found the database busy";
        // If the observer ran, the pointer is null and SQLite treats the call as a no-op;
        // otherwise this closes the blocker, so the next case does not start against an old lock.
        sqlite3_close(g_blocker);
    }
    // The observer stays set until it is replaced, so it is removed before other tests can trigger
    // it.
    RegSetBusyObserverForTest(nullptr);
}

// --- Threads ------------------------------------------------------------------

TEST_F(RegTest, ThreadsShareTheStoreWithoutErrors)
{
    constexpr int kThreads = 8;
    constexpr int kKeysPerThread = 50;
    std::atomic<int> failures {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads are still
        // running; the failure count is shared by reference and atomic.
        threads.emplace_back([t, &failures] {
            for (int k = 0; k < kKeysPerThread; ++k) {
                // Every thread creates the shared key too, racing the others.
                UniqueHKEY shared = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Shared\\Key"));
                UniqueHKEY own
                    = Create(HKEY_LOCAL_MACHINE, QStringLiteral("T%1\\K%2").arg(t).arg(k));
                // Each thread reads back its own value through another spelling right after
                // writing, and adds its own value to the shared key. The conditions stop at the
                // first failure, so one turn adds at most one to the count.
                if (!shared || !own
                    || SetDword(own.get(), QStringLiteral("v"), DWORD(k)) != ERROR_SUCCESS
                    || SetDword(shared.get(), QStringLiteral("t%1").arg(t), DWORD(k))
                        != ERROR_SUCCESS
                    || ReadDword(own.get(), QStringLiteral("V"))
                        != std::variant<DWORD, LONG>(DWORD(k))) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    UniqueHKEY shared = Open(HKEY_LOCAL_MACHINE, QStringLiteral("Shared\\Key"));
    ASSERT_TRUE(shared);
    // One value per thread, t0 to t7: the 50 repeats overwrite the same name. A smaller number
    // would mean that a racing create had replaced the shared key or a write was lost.
    EXPECT_EQ(ValueNames(shared.get()).size(), kThreads);
}

// --- Other processes ------------------------------------------------------

const QString kStoreVariable = QStringLiteral("ZK_TEST_STORE");

// The checks of the read-only run, executed as "nobody" by RegReadOnlyIntegration.
TEST(RegReadOnlyChild, ReadsWorkAndWritesAreDenied)
{
    // In a plain run of the test program there is no store path to use, so the test skips itself.
    // The parent checks that it really ran.
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of RegReadOnlyIntegration";
    RegUseStore(qEnvironmentVariable(qPrintable(kStoreVariable)));
    EXPECT_FALSE(RegStoreWritable());

    // Reads.
    UniqueHKEY key = Open(HKEY_LOCAL_MACHINE, QStringLiteral("cameras\\front door"));
    ASSERT_TRUE(key);
    EXPECT_EQ(ReadDword(key.get(), QStringLiteral("port")), (std::variant<DWORD, LONG>(554u)));
    EXPECT_EQ(
        ValueNames(key.get()), (QStringList {QStringLiteral("Port"), QStringLiteral("Name")}));
    EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE), QStringList {QStringLiteral("Cameras")});
    DWORD values = 0;
    EXPECT_EQ(
        RegQueryInfoKey(key.get(), nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(values, 2u);
    EXPECT_FALSE(Open(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Missing")));

    HKEY raw = nullptr;
    DWORD disposition = 0;
    // MAXIMUM_ALLOWED succeeds on an existing key with whatever the store permits, here reading.
    // KEY_ALL_ACCESS for the same key is denied further down, because it demands rights that
    // cannot be given.
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Front Door"), 0,
                  MAXIMUM_ALLOWED, &raw, &disposition),
        ERROR_SUCCESS);
    UniqueHKEY readHandle(raw);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(
        ReadDword(readHandle.get(), QStringLiteral("Port")), (std::variant<DWORD, LONG>(554u)));

    // Writes.
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Front Door"), 0,
                  KEY_ALL_ACCESS, &raw),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyEx(
                  HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\New"), 0, MAXIMUM_ALLOWED, &raw),
        ERROR_ACCESS_DENIED);
    // The handle came from a create call that succeeded, yet it gives no right to write: the
    // access granted was limited when it was opened.
    EXPECT_EQ(SetDword(readHandle.get(), QStringLiteral("Port"), 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, QStringLiteral("Port"), 1), ERROR_ACCESS_DENIED);
    // The value does not exist, but the answer is about access and not about the missing value, so
    // the right to write is checked before the lookup.
    EXPECT_EQ(RegDeleteValue(HKEY_LOCAL_MACHINE, QStringLiteral("x")), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Front Door")),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras")), ERROR_ACCESS_DENIED);
    // Names the store itself as the file to restore from, which is a readable file; the refusal
    // must come from the target's lack of write access.
    EXPECT_EQ(RegRestoreKey(HKEY_LOCAL_MACHINE, qEnvironmentVariable(qPrintable(kStoreVariable))),
        ERROR_ACCESS_DENIED);
    {
        // A batch on such a store can be opened and ended without harm; the write inside it is
        // refused just as it is outside.
        RegBatch batch;
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, QStringLiteral("Port"), 1), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(ReadDword(key.get(), QStringLiteral("Port")), (std::variant<DWORD, LONG>(554u)));
}

// Connections of ended threads serve the threads after them, and a switch
// of store lets go of the old file at once: its log is merged and removed.
TEST(RegThreads, LaterThreadsReadWhatEndedOnesWroteAndAStoreSwitchClosesTheOld)
{
    TempDataRoot root;
    // Writer and reader are separate threads, each ended before the next starts. Three rounds with
    // changing values make later threads meet connections left by earlier ones, and the reader
    // must see the current round and not an older one.
    for (DWORD round = 1; round <= 3; ++round) {
        std::thread([round] {
            UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Gate"));
            EXPECT_EQ(SetDword(key.get(), QStringLiteral("Port"), round), ERROR_SUCCESS);
        }).join();
        std::thread([round] {
            UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Gate"));
            EXPECT_EQ(ReadDword(key.get(), QStringLiteral("Port")), (std::variant<DWORD, LONG>(round)));
        }).join();
    }
    RegUseStore(root.file(QStringLiteral("elsewhere.db")));
    // SQLite removes the log and its index when the last connection closes, so a leftover file
    // would mean that some connection to the old store, perhaps one of an ended thread, is still
    // open.
    EXPECT_FALSE(QFile::exists(root.registryPath() + QLatin1String("-wal")));
    EXPECT_FALSE(QFile::exists(root.registryPath() + QLatin1String("-shm")));
}

// How the writer left the store when the reader without write access starts.
enum class WriterState {
    Open, // still connected: -wal and -shm exist and are readable
    Closed, // gone: the log was merged and -wal and -shm removed
};

class RegReadOnlyIntegration : public ::testing::TestWithParam<WriterState> { };

TEST_P(RegReadOnlyIntegration, StoreWithoutWriteAccessReadsButNeverWrites)
{
    // Changing to another user needs privileges that an ordinary test run lacks, so the test is
    // skipped there and not failed.
    if (!zk::test::CanRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv to run a child as nobody";
    TempDataRoot root;
    {
        UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Front Door"));
        ASSERT_EQ(SetDword(key.get(), QStringLiteral("Port"), 554), ERROR_SUCCESS);
        // Four bytes are the letter F and the closing zero in UTF-16. The child compares only the
        // value's name and the number of values.
        ASSERT_EQ(SetBytes(key.get(), QStringLiteral("Name"), REG_SZ, QByteArray("F\0\0\0", 4)),
            ERROR_SUCCESS);
    }
    // In the other variant the store stays selected here, so this process remains connected while
    // the child reads. Switching away closes it, and the missing log confirms that before the
    // child starts.
    if (GetParam() == WriterState::Closed) {
        RegUseStore(root.file(QStringLiteral("elsewhere.db")));
        ASSERT_FALSE(QFile::exists(root.registryPath() + QLatin1String("-wal")));
    }
    // Readable by everybody, writable by its owner only.
    ASSERT_TRUE(root.ShareReadOnly());

    QString output;
    const int rc = zk::test::RunSelfAsChild(QStringLiteral("RegReadOnlyChild.*"),
        {kStoreVariable + u'=' + root.registryPath()}, zk::test::RunAs::Nobody, &output);
    EXPECT_EQ(rc, 0) << output.toStdString();
    // An exit code of 0 is not enough: a run in which the filter matched nothing or the test
    // skipped itself also ends with 0, but reports 0 tests passed.
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();

    // The owner still writes.
    RegUseStore(root.registryPath());
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Front Door"));
    EXPECT_EQ(SetDword(key.get(), QStringLiteral("Port"), 8554), ERROR_SUCCESS);
}

// The empty prefix leaves the suite name as it is. The generator below replaces the default number
// with a readable name, for which googletest accepts letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, RegReadOnlyIntegration,
    ::testing::Values(WriterState::Open, WriterState::Closed),
    [](const ::testing::TestParamInfo<WriterState>& info) {
        return info.param == WriterState::Open ? "WriterConnected" : "WriterGone";
    });

// Shared by the writer child and the reading parent, which must agree on the names v0 to v99 and
// on the value behind each.
constexpr int kExistingValues = 100;
constexpr int kWrites = 10000;

// The writer of RegProcessIntegration: 10,000 values, half one by one and half
// in batches, while also rewriting the values the reader checks.
TEST(RegWriterChild, WritesTenThousandValues)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of RegProcessIntegration";
    RegUseStore(qEnvironmentVariable(qPrintable(kStoreVariable)));
    UniqueHKEY churn = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Churn"));
    UniqueHKEY existing = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Existing"));
    int failures = 0;
    std::unique_ptr<RegBatch> batch;
    for (int i = 0; i < kWrites; ++i) {
        // Single writes up to i = 4999, then a batch from each multiple of 50 to the 49 after it:
        // 5000 to 5049 is the first, 9950 to 9999 the last, 100 in all. The empty pointer in the
        // first half keeps the commit below from running.
        if (i >= kWrites / 2 && i % 50 == 0)
            batch = std::make_unique<RegBatch>();
        if (SetDword(churn.get(), QStringLiteral("v%1").arg(i), DWORD(i)) != ERROR_SUCCESS)
            ++failures;
        // Every tenth write also rewrites an existing value with the number it already has, so the
        // reader's expectation holds at any moment. With i a multiple of 10, i % 100 gives 0, 10
        // and so on to 90.
        const int same = i % kExistingValues;
        if (i % 10 == 0
            && SetDword(existing.get(), QStringLiteral("v%1").arg(same), DWORD(same))
                != ERROR_SUCCESS)
            ++failures;
        if (batch && i % 50 == 49) {
            if (batch->Commit() != ERROR_SUCCESS)
                ++failures;
            batch.reset();
        }
    }
    EXPECT_EQ(failures, 0);
    DWORD values = 0;
    EXPECT_EQ(
        RegQueryInfoKey(churn.get(), nullptr, nullptr, &values, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(values, DWORD(kWrites));
}

// True once the process has exited (a zombie waiting to be reaped).
bool HasExited(int pid)
{
    // The third field of this file is the process state, after the number and the program name in
    // parentheses. The name may itself contain spaces or parentheses, hence the search for the
    // last ")"; two characters further stands the state letter.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    // No ")" means that nothing useful could be read, which is taken as ended, like a file that
    // cannot be opened. A child that has ended stays listed as Z until the parent collects it, so
    // its number is not reused meanwhile.
    return close < 0 || text.mid(close + 2, 1) == "Z";
}

TEST(RegProcessIntegration, ReadsNeverMissWhileAnotherProcessWrites)
{
    TempDataRoot root;
    {
        // There is no Commit call: the test relies on the end of the scope to commit the batch.
        // `existing` is declared after it and is therefore closed first. The values have to be in
        // the file before the child starts, as the readers expect all of them from the first read
        // on.
        RegBatch batch;
        UniqueHKEY existing = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Existing"));
        for (int i = 0; i < kExistingValues; ++i)
            ASSERT_EQ(
                SetDword(existing.get(), QStringLiteral("v%1").arg(i), DWORD(i)), ERROR_SUCCESS);
    }
    const int pid = zk::test::StartSelfAsChild(QStringLiteral("RegWriterChild.*"),
        {kStoreVariable + u'=' + root.registryPath()}, zk::test::RunAs::Self);
    ASSERT_GT(pid, 0);

    std::atomic<bool> writerDone {false};
    std::atomic<long> reads {0};
    std::atomic<long> wrong {0};
    auto readOnce = [&](int i) {
        // Maps any counter to one of the existing values; the value must equal the number in its
        // name, so no list of expectations is needed.
        const int n = i % kExistingValues;
        // Alternate the ways of opening, so both the path cache and the walk
        // through the keys run against the writer.
        HKEY raw = nullptr;
        const LONG opened = i % 2
            ? RegOpenKeyEx(HKEY_LOCAL_MACHINE, QStringLiteral("Existing"), 0, KEY_READ, &raw)
            : RegCreateKeyEx(
                HKEY_LOCAL_MACHINE, QStringLiteral("existing"), 0, MAXIMUM_ALLOWED, &raw);
        UniqueHKEY key(raw);
        // Any error counts as wrong, "not found" and a busy database included: a reader must not
        // notice the writer at all.
        if (opened != ERROR_SUCCESS
            || ReadDword(key.get(), QStringLiteral("v%1").arg(n))
                != std::variant<DWORD, LONG>(DWORD(n)))
            ++wrong;
        ++reads;
    };
    auto reader = [&](int seed) {
        // A step of 7 shares no factor with 100, so the loop passes through all the values, and it
        // alternates odd and even counters, which switches the way of opening. The seeds 0, 3 and
        // 5 keep the three readers apart.
        for (int i = seed; !writerDone; i += 7)
            readOnce(i);
    };
    std::thread first(reader, 0);
    std::thread second(reader, 3);
    // The test thread reads too and polls the child between reads. HasExited leaves the ended
    // child uncollected, so WaitChild below can still fetch its exit code and output.
    for (int i = 5; !HasExited(pid); i += 7)
        readOnce(i);
    // Set after the child has ended, so the two readers run through the whole of its writing.
    writerDone = true;
    first.join();
    second.join();

    QString output;
    EXPECT_EQ(zk::test::WaitChild(pid, 60000, &output), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
    EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
    // Guards against an empty success: with hardly any reads, zero wrong ones would prove nothing.
    EXPECT_GT(reads.load(), 100);
}

// The writer of StampsSeeAnotherProcessCommit: the port its parent names.
TEST(RegStampWriterChild, WritesOnce)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of RegProcessIntegration";
    RegUseStore(qEnvironmentVariable(qPrintable(kStoreVariable)));
    UniqueHKEY gate = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Gate"));
    // Gives 0 when the variable is missing or not a number; the parent passes 2 or 3, so its
    // comparison would then fail.
    const DWORD port = DWORD(qEnvironmentVariableIntValue("ZK_TEST_PORT"));
    EXPECT_EQ(SetDword(gate.get(), QStringLiteral("Port"), port), ERROR_SUCCESS);
}

// A value kept for a stamp is read again in the first snapshot after
// another process committed a change, each time.
TEST(RegProcessIntegration, StampsSeeAnotherProcessCommit)
{
    TempDataRoot root;
    UniqueHKEY gate = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Cameras\\Gate"));
    ASSERT_EQ(SetDword(gate.get(), QStringLiteral("Port"), 1), ERROR_SUCCESS);
    using Read = std::variant<DWORD, LONG>;
    StampedValue<Read> port;
    int reads = 0;
    const auto inSnapshot = [&] {
        RegReadSnapshot snapshot;
        return port.Get([&] {
            ++reads;
            return ReadDword(gate.get(), QStringLiteral("Port"));
        });
    };
    // The repeated 3 is deliberate: the value is the same but the commit is new, so only the count
    // of reads can show that the change was noticed.
    for (const DWORD written : {DWORD(2), DWORD(3), DWORD(3)}) {
        SCOPED_TRACE(written);
        // Two snapshots bring the kept value up to date before counting. In the first round this
        // costs one read, later none, since the previous round already ended with a current value.
        inSnapshot();
        inSnapshot();
        const int before = reads;
        const int pid = zk::test::StartSelfAsChild(QStringLiteral("RegStampWriterChild.*"),
            {kStoreVariable + u'=' + root.registryPath(),
                QStringLiteral("ZK_TEST_PORT=%1").arg(written)},
            zk::test::RunAs::Self);
        ASSERT_GT(pid, 0);
        QString output;
        ASSERT_EQ(zk::test::WaitChild(pid, 60000, &output), 0) << output.toStdString();
        EXPECT_EQ(inSnapshot(), Read(written));
        EXPECT_EQ(inSnapshot(), Read(written));
        // Read once after each commit (a value written again unchanged is
        // still a commit), then kept.
        EXPECT_EQ(reads, before + 1);
    }
}

// Descriptors of this process open on `path` itself (not its log or index).
int DescriptorsOn(const QString& path)
{
    // Resolved through symbolic links, because the entries under /proc/self/fd point to real
    // paths; a temporary directory reached by a link would otherwise give a count of 0.
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    // The System filter is needed to list descriptors that do not point to ordinary files, such as
    // pipes. The log and the index have other names than `path` and therefore do not count.
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd"))
                                   .entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        count += fd.symLinkTarget() == target;
    return count;
}

using RegSharedConnectionsTest = RegTest;

// A crowd of threads that share connections, each keeping its connection
// until a full set of turns is taken, opens no more connections than there
// are turns. SQLite keeps the store's descriptor of each connection closed
// while another holds a lock (the test thread's, as a camera's would), so
// every connection beyond the turns would have stayed open for good.
TEST_F(RegSharedConnectionsTest, ACrowdOfThreadsKeepsToAFewConnections)
{
    constexpr int kThreads = 64;
    constexpr int kRounds = 3;
    constexpr int kTurns = 16;
    UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Shared"));
    ASSERT_EQ(SetDword(key.get(), QStringLiteral("v"), 7), ERROR_SUCCESS);
    // Taken while the test thread is already connected, so the limit below covers just what the
    // crowd adds.
    const int before = DescriptorsOn(root.registryPath());
    std::atomic<int> holding {0};
    std::atomic<int> good {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Has to be called by the thread itself, before its first use of the store; from then
            // on its connection can be handed to another thread.
            RegShareThreadConnections();
            for (int round = 0; round < kRounds; ++round) {
                UniqueHKEY mine = Open(HKEY_LOCAL_MACHINE, QStringLiteral("Shared"));
                if (ReadDword(mine.get(), QStringLiteral("v")) == std::variant<DWORD, LONG>(7u))
                    ++good;
                ++holding;
                // The count only grows, so this wait matters for the first 16 openings: they hold
                // on to their connections until all 16 are there. The full number of turns is
                // thereby really in use at once, and later rounds pass straight through. Were
                // fewer than 16 granted together, the loop would not end.
                while (holding.load() < kTurns)
                    std::this_thread::yield();
                // The handle goes first, then the connection, so nothing of this thread refers to
                // the store once another thread takes the turn.
                mine.reset();
                RegReleaseThreadConnection();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // 64 threads times 3 rounds make 192 reads. Waiting for a turn must not turn into an error,
    // however many threads queue.
    EXPECT_EQ(good.load(), kThreads * kRounds);
    // Checked after all threads have ended, when descriptors kept back by the test thread's
    // connection would still be open and counted.
    EXPECT_LE(DescriptorsOn(root.registryPath()), before + kTurns);
}

// The child of RegEndIntegration: writes from a thread that is still waiting
// as the process ends, holding its connection or having handed it back.
TEST(RegEndChild, EndsWithAThreadStillWaiting)
{
    if (!zk::test::IsChildRun())
        GTEST_SKIP() << "runs only as a child of RegEndIntegration";
    RegUseStore(qEnvironmentVariable(qPrintable(kStoreVariable)));
    const bool release = qEnvironmentVariable("ZK_TEST_RELEASE") == u"1";
    UniqueHKEY main = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Main"));
    ASSERT_EQ(SetDword(main.get(), QStringLiteral("v"), 1), ERROR_SUCCESS);
    std::atomic<bool> written {false};
    // Never joined: it waits until the process ends, as a server thread
    // waiting for its next job does.
    std::thread([&written, release] {
        // 50 values here and one under "Main" make the 51 that the parent counts afterwards. The
        // key is closed before the connection may be handed back.
        UniqueHKEY key = Create(HKEY_LOCAL_MACHINE, QStringLiteral("Waiting"));
        for (int i = 0; i < 50; ++i)
            SetDword(key.get(), QStringLiteral("v%1").arg(i), DWORD(i));
        key.reset();
        if (release)
            RegReleaseThreadConnection();
        // Set as the last step before the endless wait. `written` lives in the test body, and the
        // thread does not touch it again, so leaving the test does not pull it from under the
        // thread.
        written = true;
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    while (!written)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Writes after the other thread has finished, so the main thread's connection is in use near
    // the end too. It replaces the value 1 and does not add to the number of values.
    EXPECT_EQ(SetDword(main.get(), QStringLiteral("v"), 2), ERROR_SUCCESS);
}

struct EndCase {
    const char* name;
    bool release; // the waiting thread hands its connection back
    bool indexGone; // no -shm is left: the last connection closed
};

class RegEndIntegration : public ::testing::TestWithParam<EndCase> { };

// However the process's threads stand at its end, the store's log is left
// empty and every value is in the database file; a thread that handed its
// connection back lets the last close remove the log and its index.
TEST_P(RegEndIntegration, ProcessEndLeavesNoLog)
{
    const EndCase& c = GetParam();
    TempDataRoot root;
    // A path of its own that this process does not open, so no connection of the parent keeps the
    // log or the index alive.
    const QString store = root.file(QStringLiteral("ended.db"));
    QString output;
    ASSERT_EQ(zk::test::RunSelfAsChild(QStringLiteral("RegEndChild.*"),
                  {kStoreVariable + u'=' + store,
                      QStringLiteral("ZK_TEST_RELEASE=%1").arg(c.release ? 1 : 0)},
                  zk::test::RunAs::Self, &output),
        0)
        << output.toStdString();
    ASSERT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
    const QFileInfo wal(store + QStringLiteral("-wal"));
    // Two endings are accepted: the log is gone, or it is still there and empty. Either way
    // nothing is waiting to be merged into the database file.
    EXPECT_TRUE(!wal.exists() || wal.size() == 0) << wal.size() << " bytes left in the log";
    if (c.indexGone) {
        EXPECT_FALSE(QFileInfo::exists(store + QStringLiteral("-shm")));
        EXPECT_FALSE(wal.exists());
    }
    // The database file alone holds everything, as a reader that cannot
    // see the log finds it.
    sqlite3* db = nullptr;
    // With immutable=1 SQLite takes the file as unchanging and looks at neither locks nor the log.
    // Values that had remained in the log would therefore be missing from the count.
    ASSERT_EQ(sqlite3_open_v2(("file:" + store.toUtf8() + "?immutable=1").constData(), &db,
                  SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
        SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM vals", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 51);
    // The statement is finalized before its connection is closed, so the file is free when the
    // data root is cleaned up.
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
}

// With a held connection the log merely has to be empty; once it is handed back, the log and its
// index have to be gone as well.
INSTANTIATE_TEST_SUITE_P(Threads, RegEndIntegration,
    ::testing::Values(EndCase {"HeldConnection", false, false},
        EndCase {"HandedBack", true, true}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

} // namespace
