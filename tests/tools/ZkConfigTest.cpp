// The settings command against a store of its own: the text form's round
// trip of every value type, the forms passwords are stored in, the camera a
// command adds, bad input, and the command's processes writing beside this
// process.
#include "app/Base64.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "dialogs/CameraVideoSettings.h"
#include "dialogs/ClipSettings.h"
#include "platform/registry/Registry.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"
#include "tools/zkconfig/ValueText.h"
#include "tools/zkconfig/ZkConfig.h"

#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zk::test {
namespace {

using zk::config::Io;

// What one run of the command gave. The status starts at -1, a value none of the tests expects
// from a run.
struct Outcome {
    int status = -1;
    QString out;
    QString err;
};

// Runs the command inside the test process: the members below answer its requests for input, a
// password and the running program. Put and Stored go to the registry calls directly, so a test
// can prepare or check the store without relying on the command it tests.
class ZkConfig : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for every test, so this is set up before each test body and
    // nothing carries over between tests.
    TempDataRoot root;
    // What the command reads as its input; a test sets it before it runs "import".
    QByteArray input;
    // The answer to the password prompt. No value stands for a prompt that gave no password, which
    // is different from an empty one.
    std::optional<QString> typedPassword;
    // The commands sent to the running program, in order. They add up over several runs until a
    // test clears them.
    QStringList posted;
    // Whether a posted command finds a running program: the callback records the command either
    // way and returns this flag.
    bool programRuns = false;

    // The callbacks capture `this` and read the members when they are called, so a test changes
    // the next run just by assigning to a member. Both output texts are decoded from UTF-8 for
    // comparison with QString.
    Outcome Run(const std::vector<QByteArray>& args)
    {
        Io io;
        io.readInput = [this] { return input; };
        io.readPassword = [this](const QString&) { return typedPassword; };
        io.postCommand = [this](const QString& command) {
            posted << command;
            return programRuns;
        };
        Outcome o;
        o.status = zk::config::Run(args, io);
        o.out = QString::fromUtf8(io.out);
        o.err = QString::fromUtf8(io.err);
        return o;
    }
    // Stores the bytes exactly as given, without checking that they suit the type, so tests can
    // plant values no normal writer produces. It returns void because the ASSERT macros need that;
    // a failed ASSERT leaves only this helper, and the test goes on.
    void Put(const QString& key, const QString& name, DWORD type, const QByteArray& data)
    {
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, AppKeyPath(kRegistryRoot) + u'\\' + key, 0,
                      KEY_ALL_ACCESS, &handle),
            ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueEx(handle, name, type, data.constData(), DWORD(data.size())),
            ERROR_SUCCESS);
        RegCloseKey(handle);
    }
    // Type and bytes of a stored value; type -1 when missing.
    std::pair<int64_t, QByteArray> Stored(const QString& key, const QString& name)
    {
        // A missing key and a missing value both end in -1. The type is widened to 64 bits so that
        // -1 cannot be mistaken for a stored DWORD type, whatever its value.
        UniqueHKEY handle(OpenAppSubKey(kRegistryRoot, key, KeyOpen::ExistingOnly));
        DWORD type = 0;
        DWORD size = 0;
        // With no buffer the query reports only type and size; the second call below fills a
        // buffer of just that size.
        if (!handle || RegQueryValueEx(handle.get(), name, &type, nullptr, &size) != ERROR_SUCCESS)
            return {-1, {}};
        QByteArray data(qsizetype(size), '\0');
        RegQueryValueEx(handle.get(), name, &type, data.data(), &size);
        return {type, data};
    }
};

// Values of every type, and bytes no readable form gives back, keep their
// type and bytes through export, a fresh store and import.
TEST_F(ZkConfig, ExportThenImportKeepsEveryValueExactly)
{
    // Besides plain values the rows hold data that breaks the rules of its type. "lone half" is
    // the single UTF-16 unit 0xD800 (bytes 00 D8) and a terminator; "no terminator" is "ab"
    // without the closing zero; "odd" has 3 bytes, so half a unit is left over; "hole" holds "a"
    // and "b" but not the extra zero that ends a list; "short dword" has 1 byte in place of 4. The
    // last row puts quotes, "=", brackets and "@" into the names, where they could be taken for
    // syntax.
    const struct {
        const char* key;
        const char16_t* name;
        DWORD type;
        QByteArray data;
    } values[] = {
        {"Cameras\\front", u"interval", REG_DWORD, zk::config::DwordBytes(2000000)},
        {"Cameras\\front", u"big", REG_DWORD, zk::config::DwordBytes(0xFFFFFFFF)},
        {"Cameras\\front", u"", REG_SZ, zk::config::SzBytes(QStringLiteral("default"))},
        {"Cameras\\front", u"text", REG_SZ,
            zk::config::SzBytes(QStringLiteral("quote \" back \\ tab\t line\n é 日本 \U0001F600"))},
        {"Cameras\\front", u"empty", REG_SZ, zk::config::SzBytes(QString())},
        {"Cameras\\front", u"control", REG_SZ, zk::config::SzBytes(QStringLiteral("a\x01z"))},
        {"Cameras\\front", u"lone half", REG_SZ, QByteArray("\x00\xD8\x00\x00", 4)},
        {"Cameras\\front", u"no terminator", REG_SZ, QByteArray("a\0b\0", 4)},
        {"Cameras\\front", u"odd", REG_SZ, QByteArray("abc", 3)},
        {"Cameras\\front", u"path", REG_EXPAND_SZ, zk::config::SzBytes(QStringLiteral("%HOME%/x"))},
        {"Cameras\\front\\Clips", u"list", REG_MULTI_SZ,
            zk::config::MultiSzBytes({QStringLiteral("a,b"), QStringLiteral("\"c\"")})},
        {"Cameras\\front\\Clips", u"none", REG_MULTI_SZ, zk::config::MultiSzBytes({})},
        {"Cameras\\front\\Clips", u"hole", REG_MULTI_SZ, QByteArray("a\0\0\0b\0\0\0", 8)},
        {"Cameras\\front\\Clips", u"mask", REG_BINARY, QByteArray("\x00\xff\x10", 3)},
        {"Cameras\\front\\Clips", u"nothing", REG_BINARY, QByteArray()},
        {"Cameras\\front\\Clips", u"short dword", REG_DWORD, QByteArray("\x07", 1)},
        {"Cameras\\front\\Clips", u"kind 0", REG_NONE, QByteArray("\x01\x02", 2)},
        {"server\\sip\\office", u"strange type", 0x1234, QByteArray("xy", 2)},
        {"Name \"=[x]", u"=\"@", REG_SZ, zk::config::SzBytes(QStringLiteral("@"))},
    };
    for (const auto& v : values)
        Put(QString::fromUtf8(v.key), QString::fromUtf16(v.name), v.type, v.data);

    const Outcome exported = Run({"export"});
    ASSERT_EQ(exported.status, 0) << exported.err.toStdString();
    // The readable forms: a DWORD in decimal, list items quoted and split by commas with inner
    // quotes escaped by a backslash, and binary data as lower-case hex pairs.
    EXPECT_TRUE(exported.out.contains(QStringLiteral("\"interval\"=dword:2000000")));
    EXPECT_TRUE(exported.out.contains(QStringLiteral("\"list\"=multi-sz:\"a,b\",\"\\\"c\\\"\"")));
    EXPECT_TRUE(exported.out.contains(QStringLiteral("\"mask\"=binary:00ff10")));

    // The second root replaces the fixture's store for the rest of the test, so the values found
    // below can come only from the import.
    TempDataRoot fresh;
    input = exported.out.toUtf8();
    const Outcome imported = Run({"import"});
    ASSERT_EQ(imported.status, 0) << imported.err.toStdString() << exported.out.toStdString();
    for (const auto& v : values) {
        const auto [type, data] = Stored(QString::fromUtf8(v.key), QString::fromUtf16(v.name));
        EXPECT_EQ(type, int64_t(v.type)) << v.key << " " << QString::fromUtf16(v.name).toStdString();
        // Compared as hex so that a failure prints every byte, zero bytes and broken UTF-16
        // included.
        EXPECT_EQ(data.toHex().toStdString(), v.data.toHex().toStdString())
            << v.key << " " << QString::fromUtf16(v.name).toStdString();
    }
    // Exported again, the store reads the same.
    EXPECT_EQ(Run({"export"}).out, exported.out);
}

// Sets one value of each type through the command, reads them back through the registry helpers
// and through "get", then lists and deletes. The steps build on each other: the listing relies on
// the keys written before it, and the deletions come last.
TEST_F(ZkConfig, SetWritesEachTypeAsTheProgramReadsIt)
{
    // Names the program does not read are written only when forced.
    EXPECT_EQ(Run({"set", "Cameras\\front", "interval", "--dword", "0x1E8480", "--force"}).status, 0);
    EXPECT_EQ(Run({"set", "server\\im", "server", "--sz", "127.0.0.1:5222"}).status, 0);
    EXPECT_EQ(Run({"set", "Options", "list", "--multi-sz", "a", "b c", "--force"}).status, 0);
    EXPECT_EQ(Run({"set", "Options", "blob", "--binary", "0a,0B", "--force"}).status, 0);
    EXPECT_EQ(Run({"set", "Options", "@", "--sz", "default"}).status, 0);
    // The hex input was 0x1E8480: 1966080 (0x1E0000) + 33920 (0x8480) = 2000000. "get" prints the
    // same number in decimal further down.
    EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\front"), QStringLiteral("interval"), 0), 2000000u);
    EXPECT_EQ(GetRegString(kRegistryRoot, QStringLiteral("server\\im"), QStringLiteral("server"), {}),
        QStringLiteral("127.0.0.1:5222"));
    QStringList list;
    ASSERT_TRUE(GetRegMultiString(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("list"), list));
    EXPECT_EQ(list, (QStringList {QStringLiteral("a"), QStringLiteral("b c")}));
    // The input was "0a,0B": commas between the bytes and digits of either case are accepted.
    EXPECT_EQ(Stored(QStringLiteral("Options"), QStringLiteral("blob")).second, QByteArray("\x0a\x0b", 2));
    // "@" names the unnamed default value of a key, for "set" and "get" alike.
    EXPECT_EQ(Run({"get", "Options", "@"}).out, QStringLiteral("default\n"));
    // A list prints one item to a line, so the space inside "b c" does not split it.
    EXPECT_EQ(Run({"get", "Options", "list"}).out, QStringLiteral("a\nb c\n"));
    EXPECT_EQ(Run({"get", "Cameras\\front", "interval"}).out, QStringLiteral("2000000\n"));

    const Outcome listed = Run({"list"});
    // Only the top level is listed, each key with a trailing backslash. The order is by name and
    // not by time of writing: "server" was written before "Options" but comes after it.
    EXPECT_EQ(listed.out, QStringLiteral("Cameras\\\nOptions\\\nserver\\\n"));
    // A successful set also says on the error stream when the change takes effect; the wording
    // differs between a camera value and a SIP account.
    EXPECT_TRUE(Run({"set", "Cameras\\front", "xres", "--dword", "320"}).err.contains(QStringLiteral("next restart")));
    EXPECT_TRUE(Run({"set", "server\\sip\\office", "user", "--sz", "100"}).err.contains(QStringLiteral("next start")));

    EXPECT_EQ(Run({"delete", "Options", "blob"}).status, 0);
    EXPECT_EQ(Stored(QStringLiteral("Options"), QStringLiteral("blob")).first, -1);
    // Deleting what is no longer there gives status 1. Status 2 is kept for input the command
    // refuses as wrong.
    EXPECT_EQ(Run({"delete", "Options", "blob"}).status, 1);
    // Without a value name the whole key goes, here with its subkey "front", and listing it
    // afterwards fails.
    EXPECT_EQ(Run({"delete", "Cameras"}).status, 0);
    EXPECT_EQ(Run({"list", "Cameras"}).status, 1);
    EXPECT_EQ(Run({"get", "Options", "missing"}).status, 1);
}

// Each password is stored in the form its reader expects, and only shown
// when asked.
TEST_F(ZkConfig, PasswordsAreStoredAsTheirReadersExpectAndHidden)
{
    Put(QStringLiteral("Cameras\\front"), QStringLiteral("shortname"), REG_SZ, zk::config::SzBytes(QStringLiteral("front")));
    // The space and the non-ASCII letter make each stored form prove that it keeps more than plain
    // ASCII.
    typedPassword = QStringLiteral("s3cret é");
    // Pairs each place a password can be stored in with the form expected there. One value name,
    // "password", takes two different forms, so the key decides as well as the name.
    const struct {
        const char* key;
        const char* name;
        zk::config::PasswordForm form;
    } cases[] = {
        {"server\\im", "password", zk::config::PasswordForm::Base64},
        {"server\\sip\\office", "password", zk::config::PasswordForm::Base64},
        {"server\\users\\ann", "password", zk::config::PasswordForm::Hash},
        {"Options", "password", zk::config::PasswordForm::Hash},
        {"Cameras\\front", "ippw", zk::config::PasswordForm::Plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const QString key = QString::fromLatin1(c.key);
        const QString name = QString::fromLatin1(c.name);
        // The command's own rule has to agree with the table first; the switch below then checks
        // the bytes that were really written against the same form.
        EXPECT_EQ(zk::config::PasswordFormOf(key, name), c.form);
        ASSERT_EQ(Run({"set", c.key, c.name, "--password"}).status, 0);
        const QString stored = GetRegString(kRegistryRoot, key, name, {});
        switch (c.form) {
        case zk::config::PasswordForm::Base64: {
            // Base64Decode replaces the text it is given, so it works on a copy; `stored` is still
            // needed in its encoded form for the checks after the switch.
            QString decoded = stored;
            ASSERT_EQ(Base64Decode(decoded), 1);
            EXPECT_EQ(decoded, *typedPassword);
            break;
        }
        case zk::config::PasswordForm::Hash:
            EXPECT_TRUE(IsPasswordHash(stored));
            // A hash cannot be turned back into the password, so the check runs the other way and
            // verifies the typed text against the stored hash.
            EXPECT_EQ(VerifyPassword(QStringLiteral("ann"), *typedPassword, stored), PasswordMatch::Yes);
            break;
        case zk::config::PasswordForm::Plain:
            EXPECT_EQ(stored, *typedPassword);
            break;
        }
        // Asking for a password without the option counts as a failure and prints nothing on the
        // output stream. With the option the stored form is shown, so a Base64 or hashed password
        // appears encoded, not as it was typed.
        const Outcome hidden = Run({"get", c.key, c.name});
        EXPECT_EQ(hidden.status, 1);
        EXPECT_TRUE(hidden.out.isEmpty());
        EXPECT_EQ(Run({"get", c.key, c.name, "--show-passwords"}).out, stored + u'\n');
        EXPECT_FALSE(Run({"list", c.key}).out.contains(stored));
        // The values of earlier rows stay in the store, so each pass exports one more password
        // than the last. The note about those left out goes to the error stream and is not mixed
        // into the exported text.
        const Outcome exported = Run({"export"});
        EXPECT_FALSE(exported.out.contains(stored));
        EXPECT_TRUE(exported.err.contains(QStringLiteral("passwords left out"))) << exported.err.toStdString();
        EXPECT_TRUE(Run({"export", "--show-passwords"}).out.contains(stored));
    }
    typedPassword.reset();
    // A prompt that yields no password is refused with status 2.
    EXPECT_EQ(Run({"set", "server\\im", "password", "--password"}).status, 2);
}

// Every value the alert senders, the clip backup and the image posting read
// is set as a user would, with no --force, in the key and type its reader
// uses.
TEST_F(ZkConfig, EveryValueTheSendersReadIsAccepted)
{
    Put(QStringLiteral("Cameras\\front"), QStringLiteral("shortname"), REG_SZ,
        zk::config::SzBytes(QStringLiteral("front")));
    typedPassword = QStringLiteral("pw");
    // Each row is one key, one type option and one sample value, tried with every name in its
    // list. A null value marks the password rows.
    const struct {
        const char* key;
        const char* option;
        const char* value;
        std::vector<const char*> names;
    } cases[] = {
        {"Cameras\\front\\Alerts", "--dword", "1",
            {"email", "sms", "im", "run", "sound", "dio", "phone", "dio_number", "delay",
                "email_attach", "emailscale", "emailquality", "email_break", "email_breaktime",
                "sms_break", "sms_breaktime", "im_break", "im_breaktime", "im_autoon", "im_autooff",
                "run_break", "run_breaktime", "run_window", "sound_loop", "sound_break",
                "sound_looptime", "sound_breaktime", "phone_audio", "phone_break",
                "phone_breaktime", "phone_device", "phone_duration", "phone_retries",
                "phone_audiodevice"}},
        {"Cameras\\front\\Alerts", "--sz", "Motion at &CAM",
            {"email_server", "email_subject", "email_body", "email_recipient", "sms_server",
                "sms_subject", "sms_text", "sms_to", "sms_gateway", "im_text", "im_contact",
                "run_path", "run_params", "sound_path", "phone_number", "phone_number2",
                "phone_soundpath"}},
        {"server\\email\\office", "--dword", "1", {"port", "ssl", "authenticate"}},
        {"server\\email\\office", "--sz", "a", {"server", "from", "user"}},
        {"server\\email\\office", "--password", nullptr, {"password"}},
        {"server\\ftp\\office", "--dword", "1", {"passive", "tempfiles"}},
        {"server\\ftp\\office", "--sz", "a", {"server", "user", "folder"}},
        {"server\\ftp\\office", "--password", nullptr, {"password"}},
        {"server\\im", "--sz", "a", {"server", "user"}},
        {"server\\sip\\office", "--sz", "a", {"proxy", "domain", "user"}},
        {"clips", "--dword", "1", {"ftpbackup", "ftpdelete"}},
        {"clips", "--sz", "a", {"ftpserver", "ftpfolder"}},
        {"Cameras\\front\\WebCam", "--dword", "1",
            {"enable", "poststart", "target_file", "target_ftp", "target", "postquality",
                "usetimer", "rename", "ring", "ringisze", "ringpos", "timed", "motion", "postwidth",
                "postheight", "rate", "motiontime"}},
        {"Cameras\\front\\WebCam", "--sz", "a", {"filename", "folder", "ftpfolder", "ftpserver"}},
    };
    for (const auto& c : cases) {
        for (const char* name : c.names) {
            SCOPED_TRACE(std::string(c.key) + " " + name);
            std::vector<QByteArray> args {"set", c.key, name, c.option};
            // For "--password" no value follows the option; the text comes from the prompt, which
            // typedPassword answers with "pw".
            if (c.value)
                args.push_back(c.value);
            const Outcome o = Run(args);
            EXPECT_EQ(o.status, 0) << o.err.toStdString();
            // Checked beside the status so that a run which reports success but writes nothing, or
            // writes somewhere else, still fails.
            EXPECT_NE(Stored(QString::fromLatin1(c.key), QString::fromLatin1(name)).first, -1);
        }
    }
    // "&CAM" is stored as it was typed; the command does not replace it with a camera name.
    EXPECT_EQ(GetRegString(kRegistryRoot, QStringLiteral("Cameras\\front\\Alerts"),
                  QStringLiteral("sms_text"), {}),
        QStringLiteral("Motion at &CAM"));
}

// A value name is taken in the keys the program reads it in: under another
// key set refuses it and names where it belongs, and an unknown name gets the
// nearest name read in that key (a swap of two letters is one edit).
TEST_F(ZkConfig, NamesAreTakenInTheKeysThatReadThem)
{
    Put(QStringLiteral("Cameras\\front"), QStringLiteral("shortname"), REG_SZ,
        zk::config::SzBytes(QStringLiteral("front")));
    // The refusals come first, then the rows that are accepted. Where `says` is only part of a
    // message, just that part is checked. "prot" and "form" are one swap away from "port" and
    // "from", "gogren" lacks one letter of "gogreen", and "zzzzzz" is near nothing. The last row
    // repeats the very first set with --force, which lets it through.
    const struct {
        std::vector<QByteArray> args;
        const char* says; // empty: accepted
    } cases[] = {
        {{"set", "Options", "authenticate", "--dword", "1"},
            "\"authenticate\" is not a setting of Options; it belongs under server or "
            "server\\email\\<server>"},
        {{"set", "server", "gogreen", "--dword", "0"},
            "\"gogreen\" is not a setting of server; it belongs under Options"},
        {{"set", "Options", "port", "--dword", "8080"}, "it belongs under server or"},
        {{"set", "Cameras\\front", "movietype", "--dword", "1"},
            "\"movietype\" is not a setting of Cameras\\front; it belongs under "
            "Cameras\\<camera>\\Clips"},
        {{"set", "Cameras\\front\\Clips", "xres", "--dword", "640"},
            "it belongs under Cameras\\<camera>"},
        {{"set", "server\\im", "authenticate", "--dword", "1"}, "it belongs under server or"},
        {{"set", "server", "prot", "--dword", "80"}, "no value \"prot\" (did you mean \"port\"?)"},
        {{"set", "server\\email\\office", "form", "--sz", "a"},
            "no value \"form\" (did you mean \"from\"?)"},
        {{"set", "Options", "gogren", "--dword", "0"},
            "no value \"gogren\" (did you mean \"gogreen\"?)"},
        {{"set", "Cameras\\front\\Clips", "moveitype", "--dword", "1"},
            "(did you mean \"movietype\"?)"},
        // Nothing read in the key is near: no suggestion.
        {{"set", "server", "zzzzzz", "--dword", "1"}, "no value \"zzzzzz\"; --force"},
        {{"set", "server", "authenticate", "--dword", "1"}, ""},
        {{"set", "server\\email\\office", "authenticate", "--dword", "1"}, ""},
        {{"set", "server", "port", "--dword", "8080"}, ""},
        {{"set", "server", "user", "--sz", "ann~"}, ""},
        {{"set", "Options", "gogreen", "--dword", "0"}, ""},
        {{"set", "Cameras\\front\\Clips", "movietype", "--dword", "1"}, ""},
        {{"set", "Cameras\\front\\Motion\\2", "sense", "--dword", "5"}, ""},
        {{"set", "Cameras\\front\\WindowMetrics", "alwaysontop", "--dword", "1"}, ""},
        {{"set", "Options", "authenticate", "--dword", "1", "--force"}, ""},
    };
    for (const auto& c : cases) {
        QByteArray shown;
        for (const QByteArray& a : c.args)
            shown += a + ' ';
        SCOPED_TRACE(shown.toStdString());
        const QString key = QString::fromUtf8(c.args[1]);
        const QString name = QString::fromUtf8(c.args[2]);
        // Taken before the run, because a refused set must leave the value as it was, whether that
        // is present or missing.
        const bool stored = Stored(key, name).first != -1;
        const Outcome o = Run(c.args);
        if (*c.says == 0) {
            EXPECT_EQ(o.status, 0) << o.err.toStdString();
            EXPECT_NE(Stored(key, name).first, -1);
            continue;
        }
        EXPECT_EQ(o.status, 2);
        EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.says))) << o.err.toStdString();
        // Compares presence only: a refused set neither creates the value nor removes one that was
        // there.
        EXPECT_EQ(Stored(key, name).first != -1, stored);
    }
}

// None of these runs may write, even where part of the input is good. The listing at the end
// covers them all together: one value let through would leave a key behind and make it non-empty.
TEST_F(ZkConfig, BadInputIsRefusedWithStatusTwoAndChangesNothing)
{
    // Some rows sit right at a limit. 4294967296 is one more than the largest DWORD, 4294967295.
    // "Opt\xc3" ends in the middle of a two-byte UTF-8 character. "abc" is an odd number of hex
    // digits. An empty list item cannot be stored, since an empty string ends a multi-string. Key
    // paths may not start or end with a backslash or hold two in a row. In the last camera row the
    // URL is valid but does not fit the rtsp model.
    const std::vector<std::vector<QByteArray>> cases = {
        {"set", "Options", "x", "--qword", "1"},
        {"set", "Options", "x", "--dword", "4294967296"},
        {"set", "Options", "x", "--dword", "-1"},
        {"set", "Options", "x", "--dword", "12abc"},
        {"set", "Options", "x", "--dword"},
        {"set", "Options", "x", "--sz", QByteArray("bad \xff\xfe text")},
        {"set", QByteArray("Opt\xc3"), "x", "--sz", "a"},
        {"set", "Options", "x", "--binary", "abc"},
        {"set", "Options", "x", "--multi-sz", "a", ""},
        {"set", "Cameras\\\\front", "x", "--dword", "1"},
        {"set", "\\Cameras", "x", "--dword", "1"},
        {"set", "Cameras\\", "x", "--dword", "1"},
        {"get", "Cameras\\\\front", "x"},
        {"list", "a\\\\b"},
        {"delete", ""},
        {"export", "a\\"},
        {"frobnicate"},
        {},
        {"camera", "add", "cam"},
        {"camera", "add", "cam", "--url", "ftp://127.0.0.1/x"},
        {"camera", "add", "cam", "--url", "http://127.0.0.1/x", "--model", "h265"},
        {"camera", "add", "a\\b", "--url", "http://127.0.0.1/x"},
        {"camera", "add", "cam", "--url", "http://127.0.0.1/x", "--model", "rtsp"},
    };
    for (const auto& args : cases) {
        QByteArray shown;
        for (const QByteArray& a : args)
            shown += a + ' ';
        const Outcome o = Run(args);
        EXPECT_EQ(o.status, 2) << shown.toStdString();
        EXPECT_TRUE(o.err.startsWith(QStringLiteral("zkconfig: "))) << shown.toStdString();
    }
    const struct {
        const char* text;
        const char* error;
    } files[] = {
        {"[Options]\n\"x\"=qword:1\n", "line 2: unknown type \"qword\""},
        {"[Options]\n\"x\"=dword:4294967296\n", "line 2: a DWORD"},
        {"[Options]\n\"x\"=sz:\"open\n", "line 2: a quoted text is not closed"},
        {"\"x\"=dword:1\n", "line 1: a value before the first key line"},
        {"[Options\\\\a]\n", "line 1: the key path"},
        {"[Options]\n\"ok\"=dword:1\n\"x\"=binary:0\n", "line 3: binary data"},
        {"[Options]\n\"x\"=sz:\"\xff\"\n", "not valid UTF-8"},
    };
    for (const auto& f : files) {
        input = QByteArray(f.text);
        const Outcome o = Run({"import"});
        EXPECT_EQ(o.status, 2) << f.text;
        EXPECT_TRUE(o.err.contains(QString::fromUtf8(f.error))) << o.err.toStdString();
    }
    // Nothing of the refused commands and files reached the store.
    EXPECT_EQ(Run({"list"}).out, QString());
}

// The command's camera is the key the camera sheet writes for a network
// camera of that model: its General, Video and Record values and the
// overlay a new camera starts with; the running program is told.
TEST_F(ZkConfig, CameraAddWritesTheSheetsKeyAndTellsTheProgram)
{
    // One URL fills several settings: "viewer" and "pw" before the "@" become the login, then come
    // host, port 8081 and path, and "res=half" after the "?" becomes the parameters, without the
    // question mark.
    const Outcome added = Run({"camera", "add", "Front door", "--url",
        "http://viewer:pw@127.0.0.1:8081/video.mjpg?res=half", "--short", "front"});
    ASSERT_EQ(added.status, 0) << added.err.toStdString();
    // Exactly one command is posted, with the full camera name and not the short one. programRuns
    // is still false here, so the message says the camera starts with the program.
    EXPECT_EQ(posted, QStringList {QStringLiteral("addcam:Front door")});
    EXPECT_TRUE(added.err.contains(QStringLiteral("starts with the program")));
    const QString key = QStringLiteral("Cameras\\Front door");
    // Read back through the settings reader, not value by value, so names and types must match
    // what that reader looks for.
    const CameraVideoSettings video = ReadCameraVideoSettings(kRegistryRoot, key);
    EXPECT_EQ(video.type, 4);
    EXPECT_EQ(video.ipDevice, 1);
    EXPECT_EQ(video.ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(video.ipPort, 8081);
    EXPECT_EQ(video.ipPath, QStringLiteral("/video.mjpg"));
    EXPECT_EQ(video.ipParams, QStringLiteral("res=half"));
    EXPECT_EQ(video.ipid, QStringLiteral("viewer"));
    EXPECT_EQ(video.ippw, QStringLiteral("pw"));
    EXPECT_EQ(video.xres, 640);
    EXPECT_EQ(video.interval, 2000000);
    EXPECT_EQ(GetRegString(kRegistryRoot, key, QStringLiteral("shortname"), {}), QStringLiteral("front"));
    EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("enabled"), 0), 1u);
    EXPECT_EQ(ReadClipSettings(kRegistryRoot, QStringLiteral("Front door")).format.container, 1);
    // The fallback 7 differs from the expected 1, so a value that was never written cannot pass
    // for a stored one.
    EXPECT_EQ(GetRegDword(kRegistryRoot, ClipSettingsKey(QStringLiteral("Front door")),
                  QStringLiteral("movieformat"), 7, KeyOpen::ExistingOnly),
        1u);
    EXPECT_TRUE(Run({"list", "Cameras\\Front door"}).out.contains(QStringLiteral("Overlay\\")));

    // RTSP streams on the second port; the password may be typed.
    typedPassword = QStringLiteral("typed");
    // From here on a posted command is taken as received, which changes the message from "starts
    // with the program" to "starts it now".
    programRuns = true;
    const Outcome rtsp = Run({"camera", "add", "yard", "--model", "rtsp", "--url",
        "rtsp://127.0.0.1:8554/stream", "--password"});
    ASSERT_EQ(rtsp.status, 0) << rtsp.err.toStdString();
    EXPECT_TRUE(rtsp.err.contains(QStringLiteral("starts it now")));
    const CameraVideoSettings yard = ReadCameraVideoSettings(kRegistryRoot, QStringLiteral("Cameras\\yard"));
    EXPECT_EQ(yard.ipDevice, 135);
    EXPECT_EQ(yard.ipPort2, 8554);
    EXPECT_EQ(yard.ippw, QStringLiteral("typed"));

    // Names and short names are the sheet's: each once, ignoring case.
    EXPECT_EQ(Run({"camera", "add", "FRONT DOOR", "--url", "http://127.0.0.1/a.jpg"}).status, 1);
    EXPECT_EQ(Run({"camera", "add", "other", "--short", "Front", "--url", "http://127.0.0.1/a.jpg"}).status, 1);

    // The columns are split by tabs: name, short name, kind, model and address. "yard" was added
    // without --short, so its name appears in both of the first two columns.
    const Outcome listed = Run({"camera", "list"});
    EXPECT_TRUE(listed.out.contains(QStringLiteral("Front door\tfront\tnetwork camera\tMJPEG stream\t127.0.0.1:8081/video.mjpg")))
        << listed.out.toStdString();
    EXPECT_TRUE(listed.out.contains(QStringLiteral("yard\tyard\tnetwork camera\tRTSP H.264/MPEG4\t")))
        << listed.out.toStdString();

    // The running program is told; when it has ended before it removed the
    // camera, the command removes the key itself.
    posted.clear();
    // The callback only records the command and removes nothing. A camera missing from the final
    // list was therefore removed by the command itself.
    EXPECT_EQ(Run({"camera", "remove", "yard"}).status, 0);
    EXPECT_EQ(posted, QStringList {QStringLiteral("delcam:yard")});
    programRuns = false;
    EXPECT_EQ(Run({"camera", "remove", "yard"}).status, 1);
    EXPECT_FALSE(Run({"camera", "list"}).out.contains(QStringLiteral("yard")));
}

// The command's processes and this process (writing as the program's
// settings helpers do) change the store at the same time: every write of
// both lands, the store stays whole, and no command fails on a busy store.
TEST_F(ZkConfig, CommandsAndTheProgramWritingAtOnceLeaveAConsistentStore)
{
    constexpr int kCommands = 6;
    constexpr int kProgramWrites = 400;
    std::atomic<bool> done {false};
    // Plays the running program. Both values get the same number in each turn, so they must be
    // equal at the end, and 400 turns keep the store busy while the commands start.
    std::thread program([&] {
        for (int i = 0; i < kProgramWrites; ++i) {
            // Lives for one turn of the loop, so both writes of one number share a batch and the
            // next number begins a new one.
            RegBatch batch;
            SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\busy"), QStringLiteral("a"), DWORD(i));
            SetRegDword(kRegistryRoot, QStringLiteral("Cameras\\busy"), QStringLiteral("b"), DWORD(i));
        }
        done = true;
    });
    // Held by pointer because a QProcess can be neither copied nor moved, which a vector needs of
    // its elements.
    std::vector<std::unique_ptr<QProcess>> commands;
    for (int i = 0; i < kCommands; ++i) {
        // Each command writes 200 values under a key of its own, line0 to line5. No two writers
        // touch the same value, so anything missing afterwards was lost by a clash and not
        // overwritten on purpose.
        QByteArray file = "[server\\sip\\line" + QByteArray::number(i) + "]\n";
        for (int v = 0; v < 200; ++v)
            file += "\"v" + QByteArray::number(v) + "\"=dword:" + QByteArray::number(v) + "\n";
        auto process = std::make_unique<QProcess>();
        // This starts the built program, unlike Run, which calls its code in this process; only
        // separate processes test the sharing of the store between them.
        process->start(BuildPath(QStringLiteral(ZK_ZKCONFIG_PATH)), {QStringLiteral("import")});
        ASSERT_TRUE(process->waitForStarted(10000));
        process->write(file);
        // Ends the child's input once the text is written. Without it, "import" would go on
        // waiting for more and never finish.
        process->closeWriteChannel();
        commands.push_back(std::move(process));
    }
    // Waiting begins only after all six have been started, so they can overlap with each other and
    // with the thread.
    for (auto& process : commands) {
        ASSERT_TRUE(process->waitForFinished(120000));
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
    }
    // The thread must have ended before its values are read, or the last numbers might not be
    // written yet.
    program.join();
    EXPECT_TRUE(done);
    for (int i = 0; i < kCommands; ++i) {
        const QString key = QStringLiteral("server\\sip\\line%1").arg(i);
        // Samples v0, v37, v74, v111, v148 and v185; v199, the last one written, is checked
        // separately below. The fallback 9999 lies outside the written range of 0 to 199, so a
        // missing value shows up.
        for (int v = 0; v < 200; v += 37)
            EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("v%1").arg(v), 9999, KeyOpen::ExistingOnly), DWORD(v));
        EXPECT_EQ(GetRegDword(kRegistryRoot, key, QStringLiteral("v199"), 9999, KeyOpen::ExistingOnly), 199u);
    }
    const DWORD a = GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\busy"), QStringLiteral("a"), 0);
    // The loop counts from 0, so the last number written is 399.
    EXPECT_EQ(a, DWORD(kProgramWrites - 1));
    EXPECT_EQ(GetRegDword(kRegistryRoot, QStringLiteral("Cameras\\busy"), QStringLiteral("b"), 0), a);
    // A command reading the store afterwards sees all of it.
    QProcess check;
    check.start(BuildPath(QStringLiteral(ZK_ZKCONFIG_PATH)), {QStringLiteral("list"), QStringLiteral("server\\sip")});
    ASSERT_TRUE(check.waitForFinished(60000));
    // One line is printed for each subkey, so six newlines stand for line0 to line5.
    EXPECT_EQ(check.readAllStandardOutput().count('\n'), kCommands);
}

} // namespace
} // namespace zk::test
