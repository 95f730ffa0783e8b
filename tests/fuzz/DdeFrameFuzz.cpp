// The DDE server's frame parser on arbitrary bytes, and the service's reading
// of what a decoded frame asks. Beside the sanitizers it checks that a
// decoded frame encodes back to exactly the bytes it came from, and that a
// frame is never longer than its limit.

#include "app/DdeCommands.h"
#include "platform/ipc/DdeServer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    size_t offset = 0;
    QByteArray topic; // the conversation's, as the server keeps it
    while (offset < size) {
        zk::DdeFrame frame;
        size_t used = 0;
        const zk::DdeParse parsed = zk::ParseDdeFrame(bytes + offset, size - offset, &frame, &used);
        if (parsed != zk::DdeParse::Frame)
            break;
        if (used < 5 || used > zk::kDdeMaxFrameBytes + 4 || used > size - offset)
            std::abort();
        const QByteArray again = zk::EncodeDdeFrame(frame);
        if (size_t(again.size()) != used || std::memcmp(again.constData(), bytes + offset, used) != 0)
            std::abort();
        if (frame.op == zk::DdeOp::Connect)
            topic = frame.topic;
        const DdeAction action
            = ParseDdeTransaction(frame.op, topic, frame.item, frame.format, frame.data);
        if (action.camera.size() > kDdeMaxCameraNameChars || action.text.size() > 127)
            std::abort();
        offset += used;
    }
    return 0;
}
