// ExpandMacros on arbitrary templates and macro values. Input: four bytes of a
// signed offset in seconds from 2024-03-05 09:03:07 CET (little-endian), then
// the template, then up to nine macro values "%1" to "%9", separated by zero
// bytes, all read as UTF-8; a value not given is removed from the store so its
// default is used. The texts are copied into buffers of their exact size, so
// the sanitizer sees any read past them. Beside that it checks that no "\n"
// pair survives and that, without file macros (whose files may change), the
// same template at the same moment expands alike.

#include "app/ExpandMacros.h"
#include "app/RegistryHelpers.h"
#include "platform/registry/Registry.h"

#include <QDir>
#include <QString>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <time.h>

namespace {

constexpr int64_t kBaseEpoch = 1709625787;

// A private data root and store for the whole run, in a zone with summer time.
struct FuzzStore {
    FuzzStore()
    {
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
        std::string pattern
            = (QDir::tempPath() + QStringLiteral("/zk-macro-fuzz-XXXXXX")).toStdString();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        path = QString::fromStdString(pattern);
        ::setenv("ZORVKELM_HOME", pattern.c_str(), 1);
        zk::RegUseStore(path + QStringLiteral("/registry.db"));
    }
    ~FuzzStore() { QDir(path).removeRecursively(); }

    // Writes or removes "%n" when it differs from what the store holds.
    void SetMacro(int n, const std::optional<QString>& value)
    {
        std::optional<QString>& held = values[size_t(n - 1)];
        if (held == value)
            return;
        SetRegString(kRegistryRoot, QStringLiteral("macros"), value, QStringLiteral("%%1").arg(n));
        held = value;
    }

    QString path;
    std::array<std::optional<QString>, 9> values;
};

// The UTF-8 bytes [begin, end) decoded from a heap copy of exactly that size.
QString Decode(const uint8_t* begin, const uint8_t* end)
{
    const size_t size = size_t(end - begin);
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), begin, size);
    return QString::fromUtf8(copy.get(), qsizetype(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static FuzzStore store;
    if (size < 4)
        return 0;
    int32_t offset = 0;
    std::memcpy(&offset, data, sizeof offset);
    const int64_t epoch = kBaseEpoch + offset;

    const uint8_t* p = data + 4;
    const uint8_t* const end = data + size;
    std::array<std::optional<QString>, 10> parts;
    for (size_t k = 0; k < parts.size() && p <= end; ++k) {
        const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
        const uint8_t* stop = zero ? zero : end;
        parts[k] = Decode(p, stop);
        if (!zero)
            break;
        p = zero + 1;
    }
    for (int n = 1; n <= 9; ++n)
        store.SetMacro(n, parts[size_t(n)]);

    const QString text = parts[0].value_or(QString());
    QString first = text;
    ExpandMacros(first, epoch);
    QString second = text;
    ExpandMacros(second, epoch);
    bool files = false;
    for (size_t k = 1; k < parts.size(); ++k)
        files = files || (parts[k] && parts[k]->startsWith(QLatin1String("file://")));
    if ((!files && first != second) || first.contains(QLatin1String("\\n")))
        std::abort();
    return 0;
}
