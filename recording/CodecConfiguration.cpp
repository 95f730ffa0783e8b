/*
 * Answers configuration requests for the three codecs it knows with one stateless object, which
 * has nothing to store or show; the match is exact, so "h264" in lower case yields null.
 */
#include "recording/CodecConfiguration.h"

namespace {

class StatelessCodec final : public ICodecConfiguration {
public:
    int StateSize() override { return 0; }
    QByteArray GetState() override { return {}; }
    bool SetState(const QByteArray&) override { return false; }
    int Configure(QObject*) override { return -1; }
};

} // namespace

std::unique_ptr<ICodecConfiguration> OpenCodecConfiguration(const QString& fourcc)
{
    for (const char* known : {"H264", "MJPG", "XVID"}) {
        if (fourcc == QLatin1String(known))
            return std::make_unique<StatelessCodec>();
    }
    return nullptr;
}
