#pragma once
// The configuration seam of the video codecs: a codec, opened by its
// four-character code, reports the size of its own state block, hands it
// out, takes one back and may show a configuration dialog of its own. The
// codecs of this program (H264, MJPG, XVID) keep no state block: they report
// size 0 and show nothing, so a stored block passes through unchanged.
//
// Threading: GUI thread (the format dialog's).

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QObject;

class ICodecConfiguration {
public:
    virtual ~ICodecConfiguration() = default;
    // The size of the state block; 0 when the codec keeps none.
    virtual int StateSize() = 0;
    virtual QByteArray GetState() = 0;
    virtual bool SetState(const QByteArray& state) = 0;
    // Shows the codec's configuration dialog; a result of 0 or more means
    // its state may have changed.
    virtual int Configure(QObject* owner) = 0;
};

// Opens the codec of `fourcc` for configuration; null when there is none.
using CodecConfigurationOpener
    = std::function<std::unique_ptr<ICodecConfiguration>(const QString& fourcc)>;

// The program's codecs: "H264", "MJPG" and "XVID" (compared with regard to
// case), each without a state block.
std::unique_ptr<ICodecConfiguration> OpenCodecConfiguration(const QString& fourcc);
