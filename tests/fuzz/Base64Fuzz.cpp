// Base64 decoding of arbitrary text, as bytes and as UTF-16, and the UTF-8 /
// Latin-1 reading of arbitrary bytes. Beside the sanitizers it checks the
// output bounds and that encoding then decoding gives the bytes back.

#include "app/Base64.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));

    QByteArray bytes = input;
    if (Base64DecodeBytes(bytes)) {
        if (bytes.size() > (input.size() + 3) / 4 * 3 || bytes.contains('\0'))
            std::abort();
    } else if (bytes != input) {
        std::abort();
    }

    // The same bytes read as UTF-16 units, so characters above 255 occur.
    QString wide(reinterpret_cast<const QChar*>(data), qsizetype(size / 2));
    const QString before = wide;
    if (!Base64Decode(wide) && wide != before)
        std::abort();

    if (Utf8OrLatin1ToString(input).size() > input.size())
        std::abort();

    // Bytes without a zero come back whole.
    if (!input.contains('\0')) {
        QByteArray coded = Base64EncodeBytes(input);
        if (!Base64DecodeBytes(coded) || coded != input)
            std::abort();
    }
    return 0;
}
