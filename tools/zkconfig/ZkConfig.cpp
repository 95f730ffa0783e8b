/*
 * Carries out one command line that reads or changes the program's settings store. Run decodes the
 * arguments and gives them to a Command, which takes off the verb, checks the store and calls the
 * method for that verb; what the method returns is the result of the run. Results collect in the
 * Io's `out`, messages in its `err`, and the Io's functions supply the input, the passwords and
 * the contact with the running program. Set checks a value against the known settings before it
 * writes, and import puts its writes into one batch. The camera commands also tell the running
 * program, and a removal waits for it.
 */
#include "tools/zkconfig/ZkConfig.h"

#include "app/Base64.h"
#include "app/CommandMailslot.h"
#include "app/CommandVerbs.h"
#include "app/KnownSettings.h"
#include "app/PasswordHash.h"
#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "dialogs/CameraNames.h"
#include "dialogs/NewCameraSettings.h"
#include "platform/ipc/Mailslot.h"
#include "platform/registry/Registry.h"
#include "res/binary/BinaryResources.h"
#include "sources/CameraTypeList.h"
#include "tools/zkconfig/ValueText.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace zk::config {
namespace {

// The results of a run. kBadUse stands for arguments or import text that cannot be carried out as
// given, kFailed for such things as a missing key or a refused write.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kBadUse = 2;

// Help prints this as a result. With a missing or unknown verb it becomes part of an error
// message, trimmed because Fail adds the line end.
const char kUsage[]
    = "usage: zkconfig list [KEY]\n"
      "       zkconfig get KEY NAME [--show-passwords]\n"
      "       zkconfig set KEY NAME (--dword N | --sz TEXT | --expand-sz TEXT |\n"
      "                              --multi-sz TEXT... | --binary HEX | --password) [--force]\n"
      "       zkconfig delete KEY [NAME]\n"
      "       zkconfig export [KEY] [--show-passwords] > FILE\n"
      "       zkconfig import < FILE\n"
      "       zkconfig camera add NAME --url URL [--model mjpeg|jpeg|rtsp] [--short NAME] "
      "[--password]\n"
      "       zkconfig camera list\n"
      "       zkconfig camera remove NAME\n"
      "       zkconfig help\n"
      "KEY is relative to the application key (\"Cameras\\front\", \"server\\sip\\office\");\n"
      "NAME @ is the key's default value. set refuses names the program does not read, the\n"
      "wrong type, numbers out of the program's range and values of a missing camera;\n"
      "--force writes them anyway.\n";

// Serves a single run: the methods take words off `m_args`, and the count of passwords left out
// only grows. By the time a verb's method is called the verb is gone from the list, so each method
// counts just its own arguments.
class Command {
public:
    Command(Io& io, QStringList args)
        : m_io(io)
        , m_args(std::move(args))
    {
    }
    int Run();

private:
    // Hands `status` back, so that a caller can report and leave in one statement.
    int Fail(int status, const QString& text)
    {
        m_io.err += "zkconfig: " + text.toUtf8() + '\n';
        return status;
    }
    // Messages go to `err`, because `out` may be an export file that is read again later.
    void Note(const QString& text) { m_io.err += text.toUtf8() + '\n'; }
    void Out(const QString& text) { m_io.out += text.toUtf8(); }
    // Takes out each occurrence, wherever it stands, so a flag may come before or after the other
    // arguments. It has to be called before the arguments are counted or picked by index.
    bool TakeFlag(const char* flag)
    {
        return m_args.removeAll(QLatin1String(flag)) > 0;
    }

    int List();
    int Get();
    int Set();
    int Delete();
    int Export();
    int Import();
    int Camera();
    int CameraAdd();
    int CameraList();
    int CameraRemove();

    // Checks the key path; on a fault reports it and returns false.
    bool CheckKey(const QString& key);
    // Why the store cannot be used: damaged, or neither readable nor
    // creatable; none when it can.
    std::optional<QString> StoreFault() const;
    // Why `value` would not be used by the program under `key`; none when
    // it would.
    std::optional<QString> UnusedBecause(const QString& key, const StoredValue& value, const QString& option) const;
    // A write the store refused: read-only, or the error.
    int WriteRefused(const QString& what, LONG error);
    // Waits until the running program has removed the camera key; false
    // when the program ended first or did not within the bound.
    bool WaitForRemoval(const QString& key);
    // The empty key adds no "\", since the path would then end in an empty part.
    QString FullPath(const QString& key) const
    {
        return key.isEmpty() ? AppKeyPath(kRegistryRoot) : AppKeyPath(kRegistryRoot) + u'\\' + key;
    }
    // Opens without creating. Any error gives null, so callers treat a key that cannot be opened
    // like one that does not exist.
    UniqueHKEY OpenExisting(const QString& key, REGSAM access) const
    {
        HKEY handle = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, FullPath(key), 0, access, &handle) != ERROR_SUCCESS)
            return nullptr;
        return UniqueHKEY(handle);
    }
    std::vector<StoredValue> Values(HKEY key) const;
    QStringList Subkeys(HKEY key) const;
    void ExportKey(const QString& path, HKEY key, bool showSecrets);
    bool WriteValue(const QString& key, const StoredValue& value, LONG& error);
    void SayWhenSeen(const QString& key);
    std::optional<QString> AskPassword(const QString& prompt);

    Io& m_io;
    QStringList m_args;
    // Counted by ExportKey over the whole tree and told once by Export.
    int m_passwordsLeftOut = 0;
};

int Command::Run()
{
    if (m_args.isEmpty())
        return Fail(kBadUse, QString::fromLatin1(kUsage).trimmed());
    const QString verb = m_args.takeFirst();
    // Answered before the store is looked at, so help also works when the store is damaged.
    if (verb == u"help" || verb == u"--help" || verb == u"-h") {
        Out(QString::fromLatin1(kUsage));
        return kDone;
    }
    // Asked once for all the verbs below. Without it a damaged store could show up as a missing
    // key, because OpenExisting does not tell its errors apart.
    if (const std::optional<QString> fault = StoreFault())
        return Fail(kFailed, *fault);
    if (verb == u"list")
        return List();
    if (verb == u"get")
        return Get();
    if (verb == u"set")
        return Set();
    if (verb == u"delete")
        return Delete();
    if (verb == u"export")
        return Export();
    if (verb == u"import")
        return Import();
    if (verb == u"camera")
        return Camera();
    return Fail(kBadUse, QStringLiteral("unknown command \"%1\"\n%2").arg(verb, QString::fromLatin1(kUsage).trimmed()));
}

std::optional<QString> Command::StoreFault() const
{
    const RegStoreState state = RegCheckStore();
    const QString path = QDir::toNativeSeparators(state.path);
    if (state.condition == RegStoreCondition::Damaged)
        return QStringLiteral("the settings store %1 is damaged: %2").arg(path, state.reason);
    if (state.condition == RegStoreCondition::Unreadable)
        return QStringLiteral("the settings store %1 cannot be read or created").arg(path);
    return std::nullopt;
}

// Goes from the outside in: the key's name, the camera's existence, the value's name, its type and
// last its range. The first test that fails gives the reason, and the later ones rely on the
// earlier ones having passed. `option` serves only the wording.
std::optional<QString> Command::UnusedBecause(
    const QString& key, const StoredValue& value, const QString& option) const
{
    namespace s = zk::settings;
    // Set has checked the path by now, so the empty list stands in only for a caller that has not.
    const QStringList parts = SplitKeyPath(key).value_or(QStringList());
    if (const std::optional<s::UnknownName> unknown = s::UnknownKeyPart(parts)) {
        return QStringLiteral("the program reads no key \"%1\"%2")
            .arg(unknown->name, unknown->nearest.isEmpty() ? QString() : QStringLiteral(" (did you mean \"%1\"?)").arg(unknown->nearest));
    }
    // Writing under a missing camera would create its key, and camera list would then show a
    // camera made of that one value. `Cameras` itself has a single part and is not tested.
    if (parts.size() >= 2 && parts[0].compare(u"Cameras", Qt::CaseInsensitive) == 0
        && !OpenExisting(parts[0] + u'\\' + parts[1], KEY_READ)) {
        return QStringLiteral("there is no camera \"%1\" (zkconfig camera add makes one)").arg(parts[1]);
    }
    const std::optional<s::KnownValue> known = s::FindValue(parts, value.name);
    if (!known) {
        // A name of another key is refused by the keys that read it: the
        // program would never see it here.
        if (const QStringList keys = s::KeysReading(value.name); !keys.isEmpty()) {
            return QStringLiteral("\"%1\" is not a setting of %2; it belongs under %3")
                .arg(value.name, key, keys.join(QStringLiteral(" or ")));
        }
        const QString nearest = s::NearestValueName(parts, value.name);
        return QStringLiteral("the program reads no value \"%1\"%2")
            .arg(value.name, nearest.isEmpty() ? QString() : QStringLiteral(" (did you mean \"%1\"?)").arg(nearest));
    }
    // A multi-sz counts as neither number nor text, so it is refused wherever one of the three
    // kinds below is expected.
    const bool number = value.type == REG_DWORD;
    const bool text = value.type == REG_SZ || value.type == REG_EXPAND_SZ;
    if (known->kind == s::Kind::Number && !number)
        return QStringLiteral("\"%1\" is a number: --dword N, not %2").arg(value.name, option);
    if (known->kind == s::Kind::Text && !text)
        return QStringLiteral("\"%1\" is a text: --sz TEXT, not %2").arg(value.name, option);
    if (known->kind == s::Kind::Bytes && value.type != REG_BINARY)
        return QStringLiteral("\"%1\" is binary data: --binary HEX, not %2").arg(value.name, option);
    // Both ends of the range are allowed. The number is copied out of the bytes because a byte
    // array does not promise the alignment a uint32_t needs.
    if (known->range && number && value.data.size() == 4) {
        uint32_t n = 0;
        std::memcpy(&n, value.data.constData(), sizeof n);
        if (n < known->range->min || n > known->range->max)
            return QStringLiteral("%1 %2 is out of the range the program takes (%3)")
                .arg(value.name)
                .arg(n)
                .arg(s::RangeText(*known->range));
    }
    return std::nullopt;
}

// Asks whether the store is writable only after a write has failed. A read-only store then gets a
// message of its own, and other causes are told by their error number.
int Command::WriteRefused(const QString& what, LONG error)
{
    if (!RegStoreWritable())
        return Fail(kFailed, QStringLiteral("the settings store %1 is read-only: %2 was not written")
                                 .arg(QDir::toNativeSeparators(RegStorePath()), what));
    return Fail(kFailed, QStringLiteral("the store refused %1 (error %2)").arg(what).arg(error));
}

// Has already reported the fault when it returns false, so callers only return kBadUse.
bool Command::CheckKey(const QString& key)
{
    if (SplitKeyPath(key))
        return true;
    Fail(kBadUse, QStringLiteral("the key path \"%1\" has an empty part").arg(key));
    return false;
}

// Asks twice for each index: first without a buffer for the name, the type and the size, then for
// the data. It stops at the first error, which is also how the end of the list shows. Both callers
// hold a RegReadSnapshot, so that an index means the same value in both calls.
std::vector<StoredValue> Command::Values(HKEY key) const
{
    std::vector<StoredValue> values;
    for (DWORD i = 0;; ++i) {
        StoredValue value;
        DWORD type = 0;
        DWORD size = 0;
        if (RegEnumValue(key, i, &value.name, &type, nullptr, &size) != ERROR_SUCCESS)
            break;
        value.type = type;
        value.data.resize(qsizetype(size));
        // Goes in as the size of the buffer and comes back as the number of bytes delivered, to
        // which the data is then cut.
        DWORD got = size;
        QString again;
        if (RegEnumValue(key, i, &again, &type, value.data.data(), &got) != ERROR_SUCCESS)
            break;
        value.data.resize(qsizetype(got));
        values.push_back(std::move(value));
    }
    return values;
}

// Direct children only; ExportKey goes deeper by itself.
QStringList Command::Subkeys(HKEY key) const
{
    QStringList names;
    QString name;
    for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i)
        names << name;
    return names;
}

int Command::List()
{
    // Without an argument this is the empty string, which names the application key.
    const QString key = m_args.value(0);
    if (m_args.size() > 1)
        return Fail(kBadUse, QStringLiteral("list takes one key"));
    if (!CheckKey(key))
        return kBadUse;
    RegReadSnapshot snapshot;
    UniqueHKEY handle = OpenExisting(key, KEY_READ);
    if (!handle)
        return Fail(kFailed, QStringLiteral("no key \"%1\"").arg(key));
    // The "\" at the end tells a subkey from the value lines that follow.
    for (const QString& sub : Subkeys(handle.get()))
        Out(sub + QStringLiteral("\\\n"));
    for (const StoredValue& value : Values(handle.get())) {
        // A password is shown to exist but not printed. No option lifts this here; get and export
        // have one.
        if (IsSecretValue(value.name))
            Out(FormatName(value.name) + QStringLiteral("=(hidden)\n"));
        else
            Out(FormatValueLine(value) + u'\n');
    }
    return kDone;
}

int Command::Get()
{
    const bool show = TakeFlag("--show-passwords");
    if (m_args.size() != 2)
        return Fail(kBadUse, QStringLiteral("get takes a key and a value name"));
    const QString key = m_args[0];
    const QString name = m_args[1] == u"@" ? QString() : m_args[1];
    if (!CheckKey(key))
        return kBadUse;
    UniqueHKEY handle = OpenExisting(key, KEY_READ);
    if (!handle)
        return Fail(kFailed, QStringLiteral("no key \"%1\"").arg(key));
    DWORD type = 0;
    DWORD size = 0;
    // The first call finds out whether the value exists and how large it is, the second fetches
    // the data.
    if (RegQueryValueEx(handle.get(), name, &type, nullptr, &size) != ERROR_SUCCESS)
        return Fail(kFailed, QStringLiteral("no value \"%1\" in \"%2\"").arg(m_args[1], key));
    QByteArray data(qsizetype(size), '\0');
    if (RegQueryValueEx(handle.get(), name, &type, data.data(), &size) != ERROR_SUCCESS)
        return Fail(kFailed, QStringLiteral("the value \"%1\" could not be read").arg(m_args[1]));
    data.resize(qsizetype(size));
    // Tested after the read, so that a password that is not there is reported as missing and not
    // as hidden.
    if (IsSecretValue(name) && !show)
        return Fail(kFailed, QStringLiteral("\"%1\" is a password: --show-passwords prints it").arg(m_args[1]));
    // Texts and numbers plainly, one text of a list a line; the rest in the
    // export form.
    const QString form = FormatData(type, data);
    // The prefix decides, not the type: a REG_SZ without its terminator has come back from
    // FormatData as hex(...) and is printed in that form by the last branch.
    if (form.startsWith(QStringLiteral("dword:"))) {
        Out(form.mid(6) + u'\n');
    } else if (form.startsWith(QStringLiteral("sz:")) || form.startsWith(QStringLiteral("expand-sz:"))) {
        // Read again as a plain string, because `form` holds the text quoted and escaped.
        Out(GetRegString(kRegistryRoot, key, name, QString(), KeyOpen::ExistingOnly) + u'\n');
    } else if (form.startsWith(QStringLiteral("multi-sz:"))) {
        QStringList strings;
        GetRegMultiString(kRegistryRoot, key, name, strings, KeyOpen::ExistingOnly);
        for (const QString& s : strings)
            Out(s + u'\n');
    } else if (form.startsWith(QStringLiteral("binary:"))) {
        Out(form.mid(7) + u'\n');
    } else {
        Out(form + u'\n');
    }
    return kDone;
}

// None means that nothing could be read, and the callers stop there. An empty string is an answer:
// the user chose an empty password.
std::optional<QString> Command::AskPassword(const QString& prompt)
{
    if (!m_io.readPassword)
        return std::nullopt;
    return m_io.readPassword(prompt);
}

// Builds the value's type and bytes from the option and the words after it, then checks the
// finished value and writes it. An error in the arguments ends the command before the store is
// touched.
int Command::Set()
{
    const bool force = TakeFlag("--force");
    if (m_args.size() < 3)
        return Fail(kBadUse, QStringLiteral("set takes a key, a value name and a typed value"));
    const QString key = m_args[0];
    const QString shownName = m_args[1];
    const QString option = m_args[2];
    const QStringList rest = m_args.mid(3);
    if (!CheckKey(key))
        return kBadUse;
    StoredValue value;
    value.name = shownName == u"@" ? QString() : shownName;
    // Reports a wrong number of words itself, so the branches below only return kBadUse when it
    // gives none.
    const auto one = [&]() -> std::optional<QString> {
        if (rest.size() != 1) {
            Fail(kBadUse, QStringLiteral("%1 takes one argument").arg(option));
            return std::nullopt;
        }
        return rest[0];
    };
    if (option == u"--dword") {
        const std::optional<QString> text = one();
        if (!text)
            return kBadUse;
        const std::optional<uint32_t> number = ParseDword(*text);
        if (!number)
            return Fail(kBadUse, QStringLiteral("\"%1\" is no DWORD (0 to 4294967295)").arg(*text));
        value.type = REG_DWORD;
        value.data = DwordBytes(*number);
    } else if (option == u"--sz" || option == u"--expand-sz") {
        const std::optional<QString> text = one();
        if (!text)
            return kBadUse;
        value.type = option == u"--sz" ? REG_SZ : REG_EXPAND_SZ;
        value.data = SzBytes(*text);
    } else if (option == u"--multi-sz") {
        // --force does not lift this, because it belongs to the form of the list and not to what
        // the program reads. No words at all are allowed and store an empty list.
        for (const QString& s : rest) {
            if (s.isEmpty())
                return Fail(kBadUse, QStringLiteral("a text of --multi-sz cannot be empty (it ends the list)"));
        }
        value.type = REG_MULTI_SZ;
        value.data = MultiSzBytes(rest);
    } else if (option == u"--binary") {
        const std::optional<QString> text = one();
        if (!text)
            return kBadUse;
        const std::optional<QByteArray> bytes = ParseHex(*text);
        if (!bytes)
            return Fail(kBadUse, QStringLiteral("\"%1\" is not pairs of hexadecimal digits").arg(*text));
        value.type = REG_BINARY;
        value.data = *bytes;
    } else if (option == u"--password") {
        if (!rest.isEmpty())
            return Fail(kBadUse, QStringLiteral("--password reads the password, it takes no argument"));
        const std::optional<QString> typed = AskPassword(QStringLiteral("Password for %1\\%2: ").arg(key, shownName));
        if (!typed)
            return Fail(kBadUse, QStringLiteral("no password was read"));
        QString stored;
        switch (PasswordFormOf(key, value.name)) {
        case PasswordForm::Hash:
            // An empty password is stored as an empty text and not hashed. That way an empty
            // result from HashPassword can only mean that hashing failed.
            stored = typed->isEmpty() ? QString() : HashPassword(*typed);
            if (!typed->isEmpty() && stored.isEmpty())
                return Fail(kFailed, QStringLiteral("the password could not be hashed"));
            break;
        case PasswordForm::Plain:
            stored = *typed;
            break;
        case PasswordForm::Base64:
            stored = Base64Encode(*typed);
            break;
        }
        // Each of the three forms is a text, so the check below treats a password like a --sz
        // value.
        value.type = REG_SZ;
        value.data = SzBytes(stored);
    } else {
        return Fail(kBadUse, QStringLiteral("unknown type \"%1\": --dword, --sz, --expand-sz, --multi-sz, --binary or --password").arg(option));
    }
    // Comes after the value is built, because the check needs its final type and bytes. Even with
    // --force, the syntax and the key path have been checked by now.
    if (!force) {
        if (const std::optional<QString> unused = UnusedBecause(key, value, option))
            return Fail(kBadUse, *unused + QStringLiteral("; --force writes it anyway"));
    }
    LONG error = ERROR_SUCCESS;
    if (!WriteValue(key, value, error))
        return WriteRefused(QStringLiteral("the value"), error);
    SayWhenSeen(key);
    return kDone;
}

// Creates the key when it is missing, which is why Set first asks whether the camera exists.
// `error` is set on each way out, ERROR_SUCCESS included, for WriteRefused to report.
bool Command::WriteValue(const QString& key, const StoredValue& value, LONG& error)
{
    HKEY handle = nullptr;
    error = RegCreateKeyEx(HKEY_LOCAL_MACHINE, FullPath(key), REG_OPTION_NON_VOLATILE, KEY_WRITE, &handle);
    if (error != ERROR_SUCCESS)
        return false;
    // Owns the handle from here on, so it is closed whether or not the value is accepted.
    UniqueHKEY closer(handle);
    error = RegSetValueEx(handle, value.name, value.type, value.data.constData(), DWORD(value.data.size()));
    return error == ERROR_SUCCESS;
}

int Command::Delete()
{
    if (m_args.isEmpty() || m_args.size() > 2)
        return Fail(kBadUse, QStringLiteral("delete takes a key and perhaps a value name"));
    const QString key = m_args[0];
    // The empty path is valid for list and export but refused here: without a value name it would
    // delete the application key with everything below it.
    if (key.isEmpty() || !SplitKeyPath(key))
        return Fail(kBadUse, QStringLiteral("the key path \"%1\" has an empty part").arg(key));
    UniqueHKEY handle = OpenExisting(key, KEY_ALL_ACCESS);
    if (!handle)
        return Fail(kFailed, QStringLiteral("no key \"%1\"").arg(key));
    LONG result = ERROR_SUCCESS;
    if (m_args.size() == 2) {
        const QString name = m_args[1] == u"@" ? QString() : m_args[1];
        result = RegDeleteValue(handle.get(), name);
        if (result == ERROR_FILE_NOT_FOUND)
            return Fail(kFailed, QStringLiteral("no value \"%1\" in \"%2\"").arg(m_args[1], key));
    } else {
        // The handle has only shown that the key exists. It is closed before the tree is deleted
        // by its path.
        handle.reset();
        result = RegDeleteTree(HKEY_LOCAL_MACHINE, FullPath(key));
    }
    if (result != ERROR_SUCCESS)
        return WriteRefused(QStringLiteral("the delete"), result);
    SayWhenSeen(key);
    return kDone;
}

// Writes the key's own section, then calls itself for each subkey, so a key always comes before
// those below it. `path` counts from the application key even when the export starts deeper, so an
// import puts the values back in the same place. A subkey that cannot be opened is skipped.
void Command::ExportKey(const QString& path, HKEY key, bool showSecrets)
{
    Out(u'[' + path + QStringLiteral("]\n"));
    for (const StoredValue& value : Values(key)) {
        if (IsSecretValue(value.name) && !showSecrets) {
            // Written as a comment line, which ParseImport skips: importing the file leaves a
            // password already in the store as it is.
            Out(QStringLiteral("; ") + FormatName(value.name) + QStringLiteral(" left out (a password: export --show-passwords writes it)\n"));
            ++m_passwordsLeftOut;
        } else
            Out(FormatValueLine(value) + u'\n');
    }
    Out(QStringLiteral("\n"));
    for (const QString& sub : Subkeys(key)) {
        HKEY child = nullptr;
        if (RegOpenKeyEx(key, sub, 0, KEY_READ, &child) != ERROR_SUCCESS)
            continue;
        UniqueHKEY closer(child);
        // Below the application key the path is still empty, and joining would give a leading "\",
        // an empty part that import refuses.
        ExportKey(path.isEmpty() ? sub : path + u'\\' + sub, child, showSecrets);
    }
}

int Command::Export()
{
    const bool show = TakeFlag("--show-passwords");
    if (m_args.size() > 1)
        return Fail(kBadUse, QStringLiteral("export takes one key"));
    const QString key = m_args.value(0);
    if (!CheckKey(key))
        return kBadUse;
    // One snapshot: the file shows the store as it was at one moment.
    RegReadSnapshot snapshot;
    UniqueHKEY handle = OpenExisting(key, KEY_READ);
    if (!handle)
        return Fail(kFailed, QStringLiteral("no key \"%1\"").arg(key));
    Out(QStringLiteral("; zkconfig export\n\n"));
    ExportKey(key, handle.get(), show);
    // Goes to the messages and not into the file, so it is still seen when the output is
    // redirected.
    if (m_passwordsLeftOut > 0) {
        Note(QStringLiteral("zkconfig: %1 passwords left out: an import of this file keeps none of "
                            "them (export --show-passwords writes them)")
                 .arg(m_passwordsLeftOut));
    }
    return kDone;
}

int Command::Import()
{
    if (!m_args.isEmpty())
        return Fail(kBadUse, QStringLiteral("import reads standard input and takes no argument"));
    // The whole text is parsed before the batch begins, so a fault on the last line is found
    // before the first write. Without a reader the input is empty, which is valid and imports
    // nothing.
    const ImportResult parsed = ParseImport(m_io.readInput ? m_io.readInput() : QByteArray());
    if (!parsed.error.isEmpty())
        return Fail(kBadUse, parsed.error);
    // The whole file in one batch: a refused write leaves the store as it was.
    RegBatch batch;
    int values = 0;
    // Adds and overwrites only: values in the store that the file does not name stay. A key line
    // without values still creates its key.
    for (const ImportKey& key : parsed.keys) {
        HKEY handle = nullptr;
        LONG error = RegCreateKeyEx(HKEY_LOCAL_MACHINE, FullPath(key.path), REG_OPTION_NON_VOLATILE, KEY_WRITE, &handle);
        if (error == ERROR_SUCCESS) {
            UniqueHKEY closer(handle);
            for (const StoredValue& value : key.values) {
                error = RegSetValueEx(handle, value.name, value.type, value.data.constData(), DWORD(value.data.size()));
                if (error != ERROR_SUCCESS)
                    break;
                ++values;
            }
        }
        // Reached with the error of the key that could not be created or of the value that ended
        // the inner loop.
        if (error != ERROR_SUCCESS) {
            batch.Rollback();
            return WriteRefused(QStringLiteral("\"%1\"; nothing was imported").arg(key.path), error);
        }
    }
    // The writes count only once this succeeds, so the totals and the hints come after it.
    const LONG committed = batch.Commit();
    if (committed != ERROR_SUCCESS)
        return Fail(kFailed, QStringLiteral("the import could not be committed (error %1)").arg(committed));
    Note(QStringLiteral("%1 keys, %2 values imported.").arg(parsed.keys.size()).arg(values));
    for (const ImportKey& key : parsed.keys)
        SayWhenSeen(key.path);
    return kDone;
}

// Picks the hint by the first parts of the key, without regard to case. `Cameras\front` gets the
// restart hint with the name front, `server\sip\office` the one for telephone lines, and `Cameras`
// alone, which names no camera, the general one.
void Command::SayWhenSeen(const QString& key)
{
    const QStringList parts = SplitKeyPath(key).value_or(QStringList());
    // False when the key has no such part, so the tests below need not check the length first.
    const auto is = [&](qsizetype i, const char* name) {
        return parts.size() > i && parts[i].compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    QString text;
    if (is(0, "Cameras") && parts.size() > 1)
        text = QStringLiteral("A running program reads camera \"%1\" at its next restart (zkdde poke camera '%1' reset).").arg(parts[1]);
    else if (is(0, "server") && is(1, "sip"))
        text = QStringLiteral("A running program reads its telephone lines at its next start.");
    else if (is(0, "server") && is(1, "im"))
        text = QStringLiteral("A running program uses it from its next instant message on.");
    else
        text = QStringLiteral("A running program reads this where it uses it, settings it keeps from its start at its next start.");
    // Import calls this for each key. A hint that already stands in the messages is not repeated,
    // so several keys of one camera give one line.
    if (!m_io.err.contains(text.toUtf8()))
        Note(text);
}

int Command::Camera()
{
    if (m_args.isEmpty())
        return Fail(kBadUse, QStringLiteral("camera add, camera list or camera remove"));
    // The second word is taken off like the first, so the camera methods see only their own
    // arguments.
    const QString verb = m_args.takeFirst();
    if (verb == u"add")
        return CameraAdd();
    if (verb == u"list")
        return CameraList();
    if (verb == u"remove")
        return CameraRemove();
    return Fail(kBadUse, QStringLiteral("unknown camera command \"%1\"").arg(verb));
}

// A word for --model, the code written into the camera's settings, and whether the camera is
// reached by an rtsp URL instead of an http one.
struct GenericModel {
    const char* name;
    int code;
    bool rtsp;
};
// The generic rows of the network camera dialog's model list.
constexpr GenericModel kGenericModels[] = {
    {"jpeg", 0, false},
    {"mjpeg", 1, false},
    {"rtsp", 135, true},
};

// Checks the words, the name, the model, the URL and clashes with other cameras before anything is
// written. The password is asked for last, so nobody types one for a camera that is then refused
// on those grounds. The running program is told only after the settings are stored.
int Command::CameraAdd()
{
    const bool askPassword = TakeFlag("--password");
    QString name;
    QString url;
    QString model = QStringLiteral("mjpeg");
    QString shortName;
    // An option takes the word after it. As the last word it has none and ends in the "unexpected"
    // branch, as does a second name. Of an option given twice, the later value counts.
    for (qsizetype i = 0; i < m_args.size(); ++i) {
        const QString& a = m_args[i];
        const bool hasValue = i + 1 < m_args.size();
        if (a == u"--url" && hasValue)
            url = m_args[++i];
        else if (a == u"--model" && hasValue)
            model = m_args[++i];
        else if (a == u"--short" && hasValue)
            shortName = m_args[++i];
        else if (!a.startsWith(QStringLiteral("--")) && name.isEmpty())
            name = a;
        else
            return Fail(kBadUse, QStringLiteral("camera add: unexpected \"%1\"").arg(a));
    }
    if (name.isEmpty() || url.isEmpty())
        return Fail(kBadUse, QStringLiteral("camera add NAME --url URL [--model mjpeg|jpeg|rtsp] [--short SHORTNAME] [--password]"));
    if (const std::optional<QString> fault = AddCamNameFault(name))
        return Fail(kBadUse, QStringLiteral("camera \"%1\": %2").arg(name, *fault));
    const GenericModel* chosen = nullptr;
    for (const GenericModel& m : kGenericModels) {
        if (model.compare(QLatin1String(m.name), Qt::CaseInsensitive) == 0)
            chosen = &m;
    }
    if (!chosen)
        return Fail(kBadUse, QStringLiteral("unknown model \"%1\": mjpeg, jpeg or rtsp").arg(model));
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    const QString wanted = chosen->rtsp ? QStringLiteral("rtsp") : QStringLiteral("http");
    // The scheme has to be the one that goes with the model: an http URL with --model rtsp is
    // refused, and so is https with any model.
    if (!parsed.isValid() || parsed.host().isEmpty() || scheme != wanted)
        return Fail(kBadUse, QStringLiteral("\"%1\" is no %2:// URL with a host").arg(url, wanted));
    // Without --short the short name is made from the camera's name. It is cleaned before the
    // comparison below, so that the stored form is what gets compared.
    shortName = SanitizeShortName(shortName.isEmpty() ? name : shortName, false);

    std::vector<CameraNames> others;
    // A missing `Cameras` key means there are no other cameras, and the list stays empty.
    if (UniqueHKEY cameras = OpenExisting(QStringLiteral("Cameras"), KEY_READ)) {
        for (const QString& other : Subkeys(cameras.get())) {
            others.push_back({other,
                GetRegString(kRegistryRoot, QStringLiteral("Cameras\\") + other,
                    QStringLiteral("shortname"), QString(), KeyOpen::ExistingOnly)});
        }
    }
    if (!CheckCameraNames(name, shortName, others))
        return Fail(kFailed, QStringLiteral("a camera named \"%1\" or short-named \"%2\" exists").arg(name, shortName));

    NetworkCameraFields fields;
    fields.model = chosen->code;
    fields.host = parsed.host();
    if (chosen->rtsp)
        fields.rtspPort = parsed.port(554);
    else
        fields.httpPort = parsed.port(80);
    // Path and query keep their percent escapes, so %20 stays %20 in the settings. User name and
    // password are taken decoded.
    fields.path = parsed.path(QUrl::FullyEncoded);
    if (fields.path.isEmpty())
        fields.path = QStringLiteral("/");
    fields.params = parsed.query(QUrl::FullyEncoded);
    if (!parsed.userName().isEmpty())
        fields.user = parsed.userName();
    fields.password = parsed.password();
    // A typed password replaces one from the URL, even when it is empty.
    if (askPassword) {
        const std::optional<QString> typed = AskPassword(QStringLiteral("Password of camera %1: ").arg(name));
        if (!typed)
            return Fail(kBadUse, QStringLiteral("no password was read"));
        fields.password = *typed;
    }
    if (!WriteNewNetworkCamera(kRegistryRoot, name, shortName, fields))
        return Fail(kFailed, QStringLiteral("the store refused the camera"));
    // Posted after the settings are written, so that the program finds them when it acts on the
    // name. If nobody takes the command the camera is still added, and only the message differs.
    if (m_io.postCommand && m_io.postCommand(QStringLiteral("addcam:") + name))
        Note(QStringLiteral("Camera \"%1\" added; the running program starts it now.").arg(name));
    else
        Note(QStringLiteral("Camera \"%1\" added; it starts with the program.").arg(name));
    return kDone;
}

// Also what camera list assumes for a camera that has no stored type.
constexpr DWORD kNetworkSourceType = 4;

// The source types as the camera sheet's Video page groups them.
QString SourceTypeName(DWORD type)
{
    // The type is the index, so the order matters; two types share the name "local device". A type
    // past the end of the table is shown by its number.
    static const char* const kNames[] = {
        "screen capture", "local device", "local device", "capture card", "network camera"};
    return type < std::size(kNames) ? QString::fromLatin1(kNames[type])
                                    : QStringLiteral("source type %1").arg(type);
}

// The network camera dialog's name of a model code.
QString ModelName(DWORD model)
{
    // Parsed at the first call and kept, so that a listing of many cameras loads the resource
    // once.
    static const std::vector<CameraTypeRow> rows
        = ParseCameraTypeList(LoadBinaryResource(kCameraTypeListResource));
    for (const CameraTypeRow& row : rows) {
        // Negative ids are passed over before the cast, which would turn -1 into 4294967295.
        if (row.id >= 0 && DWORD(row.id) == model)
            return row.name;
    }
    return QStringLiteral("model %1").arg(model);
}

int Command::CameraList()
{
    if (!m_args.isEmpty())
        return Fail(kBadUse, QStringLiteral("camera list takes no argument"));
    RegReadSnapshot snapshot;
    UniqueHKEY cameras = OpenExisting(QStringLiteral("Cameras"), KEY_READ);
    // No `Cameras` key is an empty list and not a failure.
    if (!cameras)
        return kDone;
    for (const QString& name : Subkeys(cameras.get())) {
        const QString key = QStringLiteral("Cameras\\") + name;
        const auto text = [&](const char* value) {
            return GetRegString(kRegistryRoot, key, QLatin1String(value), QString(), KeyOpen::ExistingOnly);
        };
        const auto number = [&](const char* value, DWORD fallback) {
            return GetRegDword(kRegistryRoot, key, QLatin1String(value), fallback, KeyOpen::ExistingOnly);
        };
        const DWORD type = number("type", kNetworkSourceType);
        // One line per camera with tabs between the fields: name, short name and source type, then
        // model and address for a network camera, and "disabled" at the end if it is.
        QString line = name + u'\t' + text("shortname") + u'\t' + SourceTypeName(type);
        if (type == kNetworkSourceType) {
            const DWORD model = number("ip_device", 0);
            // The path follows the port directly and brings its own slash: a camera at host "cam"
            // with neither port nor path stored shows as cam:80/jpg/image.jpg.
            line += QStringLiteral("\t%1\t%2:%3%4").arg(ModelName(model)).arg(text("ip")).arg(number("ip_port", 80)).arg(GetRegString(kRegistryRoot, key, QStringLiteral("ip_path"), QStringLiteral("/jpg/image.jpg"), KeyOpen::ExistingOnly));
        }
        // A camera without this value counts as enabled.
        if (number("enabled", 1) == 0)
            line += QStringLiteral("\tdisabled");
        Out(line + u'\n');
    }
    return kDone;
}

int Command::CameraRemove()
{
    if (m_args.size() != 1 || m_args[0].isEmpty())
        return Fail(kBadUse, QStringLiteral("camera remove NAME"));
    const QString name = m_args[0];
    // With a "\" the name would reach a key below a camera instead of a camera.
    if (name.contains(u'\\'))
        return Fail(kBadUse, QStringLiteral("a camera name holds no \"\\\""));
    const QString key = QStringLiteral("Cameras\\") + name;
    if (!OpenExisting(key, KEY_READ))
        return Fail(kFailed, QStringLiteral("no camera \"%1\"").arg(name));
    // The running program stops the camera before its key goes, so that
    // nothing of it is written back; the command returns once the key is
    // gone, and removes it itself when the program ended first.
    if (m_io.postCommand && m_io.postCommand(QStringLiteral("delcam:") + name)) {
        if (WaitForRemoval(key)) {
            Note(QStringLiteral("Camera \"%1\" removed by the running program.").arg(name));
            return kDone;
        }
        // The program is still there after the wait and may still be using the camera, so the key
        // is left alone and the command fails. If the program has ended meanwhile, the removal
        // goes on below.
        if (m_io.programRunning && m_io.programRunning())
            return Fail(kFailed, QStringLiteral("the running program has not removed camera \"%1\" yet; it is still in the store").arg(name));
    }
    // Read first, because the delete needs the short name and removes the key that holds it.
    const QString shortName = GetRegString(kRegistryRoot, key, QStringLiteral("shortname"), QString(), KeyOpen::ExistingOnly);
    if (!DeleteCameraSettings(name, shortName))
        return Fail(kFailed, QStringLiteral("camera \"%1\" could not be removed").arg(name));
    Note(QStringLiteral("Camera \"%1\" removed.").arg(name));
    return kDone;
}

bool Command::WaitForRemoval(const QString& key)
{
    // Long enough for the camera's threads to end on a loaded machine.
    constexpr int kWaitMs = 30000;
    constexpr int kStepMs = 50;
    // Looks for the key every 50 ms until it is gone. Only the pauses are counted, so the bound of
    // 30000 ms means 600 pauses.
    for (int waited = 0; OpenExisting(key, KEY_READ); waited += kStepMs) {
        // Looks once more before giving up, because the program may have removed the key and ended
        // since the loop's test. Without the functions to ask or to pause, this one look decides.
        if (waited >= kWaitMs || !m_io.programRunning || !m_io.programRunning() || !m_io.pause)
            return !OpenExisting(key, KEY_READ);
        m_io.pause(kStepMs);
    }
    return true;
}

// Reads one line, hiding what is typed when the input is a terminal. From a pipe it is read
// without a prompt and without touching any terminal settings. Bytes that are not valid UTF-8 give
// none, the same as no input.
std::optional<QString> ReadHiddenLine(const QString& prompt)
{
    const bool terminal = isatty(STDIN_FILENO) != 0;
    termios saved {};
    if (terminal) {
        // The prompt goes to stderr, so it does not mix with redirected output, and is flushed so
        // that it is visible before the read waits.
        std::fputs(prompt.toUtf8().constData(), stderr);
        std::fflush(stderr);
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also drops what was typed before the echo went off, so keys pressed early do
        // not become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool read = static_cast<bool>(std::getline(std::cin, line));
    // The echo comes back before any return, including the one for a failed read. The line end is
    // written here because the user's Enter was not echoed.
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!read)
        return std::nullopt;
    // Input with CR LF line ends leaves the CR on the line, where it would become part of the
    // password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return DecodeUtf8(QByteArray::fromStdString(line));
}

} // namespace

PasswordForm PasswordFormOf(const QString& key, const QString& name)
{
    const QStringList parts = SplitKeyPath(key).value_or(QStringList());
    const auto is = [&](qsizetype i, const char* text) {
        return parts.size() > i && parts[i].compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
    };
    if (name.compare(u"ippw", Qt::CaseInsensitive) == 0)
        return PasswordForm::Plain;
    if (name.compare(u"password", Qt::CaseInsensitive) == 0) {
        if ((parts.size() == 3 && is(0, "server") && is(1, "users")) || (parts.size() == 1 && is(0, "Options")))
            return PasswordForm::Hash;
    }
    return PasswordForm::Base64;
}

// Goes by the name alone, under any key and in any case. List, get and export rely on it to hold
// passwords back, so a new password value has to be named here as well as in PasswordFormOf.
bool IsSecretValue(const QString& name)
{
    return name.compare(u"password", Qt::CaseInsensitive) == 0 || name.compare(u"ippw", Qt::CaseInsensitive) == 0;
}

// Connects a Command to the real process: standard input, the terminal, the mailslot and the
// clock. It sets each function that Command tests before calling, so the fallbacks for a missing
// one do not come into play.
Io ProcessIo()
{
    Io io;
    io.readInput = [] {
        QFile in;
        // Input that cannot be opened counts as empty, which import takes as a file without keys.
        if (!in.open(stdin, QIODevice::ReadOnly))
            return QByteArray();
        return in.readAll();
    };
    io.readPassword = ReadHiddenLine;
    io.postCommand = [](const QString& command) { return PostCommand(command); };
    io.programRunning = [] { return MailslotHasOwner(kCommandMailslotName); };
    io.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return io;
}

// `args` begins with the verb, not with the program's name. Arguments are decoded strictly before
// anything runs, so a malformed one stops the command instead of reaching the store in altered
// form.
int Run(const std::vector<QByteArray>& args, Io& io)
{
    QStringList words;
    for (const QByteArray& arg : args) {
        const std::optional<QString> word = DecodeUtf8(arg);
        if (!word) {
            io.err += "zkconfig: an argument is not valid UTF-8\n";
            return kBadUse;
        }
        words << *word;
    }
    Command command(io, words);
    return command.Run();
}

} // namespace zk::config
