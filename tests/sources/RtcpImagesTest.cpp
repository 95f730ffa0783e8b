// The fixed RTCP keep-alive images are handed to GStreamer's RTCP parser, which
// must accept each interleaved frame as a compound RR + SDES packet carrying the
// sender SSRCs and CNAME we wrote.
#include "sources/IpCamSocket.h"

#include "tests/support/TestPaths.h"
#include <gtest/gtest.h>

#include <QProcess>
#include <QStringList>

#include <vector>

namespace {

// A python3 whose GObject bindings reach GStreamer's RTP library, or empty.
QString PythonWithGstRtp()
{
    for (const QString& python : {QStringLiteral("python3"), QStringLiteral("/usr/bin/python3")}) {
        QProcess probe;
        probe.start(python, {"-c", "import gi; gi.require_version('Gst', '1.0'); "
                                   "gi.require_version('GstRtp', '1.0'); from gi.repository import GstRtp"});
        if (probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit
            && probe.exitCode() == 0)
            return python;
    }
    return {};
}

struct Frame {
    int channel;
    QString expected; // what the parser reports for the frame's packet
};

struct ImageCase {
    const char* name;
    QByteArray image;
    std::vector<Frame> frames;
};

// Splits "$ channel length16 payload" frames; fails the test on a bad frame.
std::vector<std::pair<int, QByteArray>> Interleaved(const QByteArray& image)
{
    std::vector<std::pair<int, QByteArray>> out;
    int at = 0;
    while (at < image.size()) {
        EXPECT_LE(at + 4, image.size());
        if (at + 4 > image.size())
            break;
        EXPECT_EQ(image[at], '$');
        const int length = (uint8_t(image[at + 2]) << 8) | uint8_t(image[at + 3]);
        EXPECT_LE(at + 4 + length, image.size());
        out.emplace_back(uint8_t(image[at + 1]), image.mid(at + 4, length));
        at += 4 + length;
    }
    return out;
}

} // namespace

TEST(RtcpImagesIntegration, GStreamerParsesEveryKeepAliveImage)
{
    const QString python = PythonWithGstRtp();
    if (python.isEmpty())
        GTEST_SKIP() << "python3 with GStreamer's GstRtp bindings is not installed";

    // Tick bytes 0x12 0x34 0x56 show up where the images carry the tick.
    const uint32_t tick = 0x12345678;
    const ImageCase cases[] = {
        {"174/236", CIpCamSocket::RtcpKeepAlive174(tick),
            {{1, "RR:80004b3f:blocks=1 SDES:80004b3f CNAME:80004b3f:zorvkelm-000000"}}},
        {"270/329 audio off", CIpCamSocket::RtcpKeepAlive270(tick, false),
            {{1, "RR:80123456:blocks=0 SDES:8000114e CNAME:8000114e:Tor-W3150"}}},
        {"270/329 audio on", CIpCamSocket::RtcpKeepAlive270(tick, true),
            {{1, "RR:80123456:blocks=0 SDES:8000114e CNAME:8000114e:Tor-W3150"},
                {3, "RR:00123456:blocks=0 SDES:00007b10 CNAME:00007b10:Tor-W3150"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto frames = Interleaved(c.image);
        ASSERT_EQ(frames.size(), c.frames.size());
        QStringList args{zk::test::SourcePath(QStringLiteral("tests/peers/rtcp_validate.py"))};
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].first, c.frames[i].channel);
            args << QString::fromLatin1(frames[i].second.toHex());
        }
        QProcess parser;
        parser.start(python, args);
        ASSERT_TRUE(parser.waitForFinished(20000));
        const QStringList lines = QString::fromUtf8(parser.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        EXPECT_EQ(parser.exitCode(), 0) << lines.join('\n').toStdString()
                                        << parser.readAllStandardError().toStdString();
        ASSERT_EQ(lines.size(), qsizetype(c.frames.size())) << lines.join('\n').toStdString();
        for (size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(lines[qsizetype(i)].toStdString(),
                QStringLiteral("ok %1 %2").arg(i).arg(c.frames[i].expected).toStdString());
    }
}
