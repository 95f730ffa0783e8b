#pragma once
// A SIP callee on loopback: sipp playing one of the scenarios of
// tests/peers/sip/ as a user agent server on a free UDP port, with its answer
// naming the port of an RTP recorder (rtp_recorder.py). What sipp received
// and sent is kept in its message log; the recorder keeps every RTP packet.

#include "tests/peers/PeerProcess.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace zk::test {

struct RtpPacket {
    uint64_t arrivalNs = 0;
    int version = 0;
    int payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    int length = 0;
};

class SipCallee {
public:
    // `scenario` names a file of tests/peers/sip/ without ".xml"; `calls`
    // is how many calls sipp takes before it ends; `keys` set the
    // scenario's [keywords].
    SipCallee(const QString& folder, const QString& scenario, int calls = 1,
        std::vector<std::pair<QString, QString>> keys = {});
    ~SipCallee();
    bool Start();
    QString Error() const;
    uint16_t Port() const;
    uint16_t RtpPort() const;
    bool Running() const;
    // sipp's exit code once it ended (0: every call went as its scenario
    // says), else -1.
    int ExitCode() const;

    // The SIP messages sipp received ("INVITE sip:... SIP/2.0\r\n..."), in
    // order; their first lines alone with RequestLines.
    QStringList Received() const;
    QStringList RequestLines() const;
    std::vector<RtpPacket> Packets() const;
    QByteArray Payloads() const;

private:
    bool StartSipp();

    QString m_folder;
    QString m_messages;
    QString m_scenario;
    int m_calls = 1;
    std::vector<std::pair<QString, QString>> m_keys;
    std::unique_ptr<PeerProcess> m_recorder;
    mutable std::unique_ptr<PeerProcess> m_sipp;
};

} // namespace zk::test
