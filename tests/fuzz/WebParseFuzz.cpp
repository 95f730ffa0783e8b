// The web server's parsers over arbitrary bytes: the request head (its end
// and its fields), the HTTP dates and the Range header. Beside the sanitizers
// it checks that a head end lies inside the input and the head bound, that a
// parsed date formats and parses back to itself, and that a used range lies
// inside the file.

#include "remote/HttpParse.h"

#include <cstdlib>
#include <cstring>

using namespace zk::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));

    qsizetype consumed = 0;
    if (FindHeadEnd(input, consumed) == HeadState::Complete) {
        if (consumed <= 0 || consumed > input.size() || consumed > kMaxHeadBytes)
            std::abort();
        const RequestHead head = ParseRequestHead(input.first(consumed));
        for (const auto& [name, value] : head.headers)
            if (name != name.toLower())
                std::abort();
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const std::optional<std::time_t> t = ParseHttpDate(text)) {
        const QByteArray formatted = FormatHttpDate(*t);
        if (ParseHttpDate(std::string_view(formatted.constData(), size_t(formatted.size()))) != t)
            std::abort();
    }

    // The first 8 bytes choose the file size, the rest is the header.
    if (size >= 8) {
        int64_t fileSize = 0;
        std::memcpy(&fileSize, data, 8);
        fileSize = fileSize < 0 ? -(fileSize + 1) : fileSize;
        fileSize %= int64_t(1) << 40;
        ByteRange range {};
        if (ParseRangeHeader(text.substr(8), fileSize, range) == RangeResult::Range
            && (range.start < 0 || range.start > range.end || range.end >= fileSize))
            std::abort();
    }
    return 0;
}
