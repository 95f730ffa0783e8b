#include "tests/peers/SipCallee.h"

#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace zk::test {
namespace {

// Whether a UDP socket of this system is bound to 127.0.0.1 or any address
// at `port` (the kernel's table: local addresses as hex "0100007F:1F90").
bool UdpPortBound(uint16_t port)
{
    QFile table(QStringLiteral("/proc/net/udp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QByteArray wanted = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 2)
            continue;
        const QList<QByteArray> local = fields[1].split(':');
        if (local.size() == 2 && local[1] == wanted
            && (local[0] == "0100007F" || local[0] == "00000000"))
            return true;
    }
    return false;
}

} // namespace

SipCallee::SipCallee(const QString& folder, const QString& scenario, int calls,
    std::vector<std::pair<QString, QString>> keys)
    : m_folder(folder)
    , m_messages(folder + QStringLiteral("/sipp_messages.log"))
    , m_scenario(scenario)
    , m_calls(calls)
    , m_keys(std::move(keys))
{
    QDir().mkpath(folder);
    m_recorder = std::make_unique<PeerProcess>(QStringLiteral("python3"),
        QStringList {SourcePath(QStringLiteral("tests/peers/rtp_recorder.py")), QStringLiteral("--port"),
            QStringLiteral("{port}"), QStringLiteral("--log"), folder + QStringLiteral("/rtp.jsonl"),
            QStringLiteral("--raw"), folder + QStringLiteral("/rtp.raw")},
        PeerProcess::Ready::Started);
}

SipCallee::~SipCallee() = default;

bool SipCallee::Start()
{
    // Each peer gets a loopback port found free for TCP; the UDP port of the
    // same number can be another test's, and the peer then ends at once. It
    // starts again on another port.
    const QString log = m_folder + QStringLiteral("/rtp.jsonl");
    bool recording = false;
    for (int attempt = 0; attempt < 3 && !recording; ++attempt) {
        if (!m_recorder->start())
            return false;
        recording = WaitUntil([&] { return QFile(log).size() > 0 || m_recorder->ended(); })
            && QFile(log).size() > 0;
    }
    if (!recording)
        return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (StartSipp())
            return true;
    }
    return false;
}

bool SipCallee::StartSipp()
{
    QFile::remove(m_messages);
    QStringList args {QStringLiteral("-sf"), SourcePath(QStringLiteral("tests/peers/sip/%1.xml").arg(m_scenario)),
        QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("{port}"),
        QStringLiteral("-m"), QString::number(m_calls), QStringLiteral("-nostdin"), QStringLiteral("-trace_msg"),
        QStringLiteral("-message_file"), m_messages, QStringLiteral("-key"), QStringLiteral("rtp_port"),
        QString::number(m_recorder->port())};
    for (const auto& [key, value] : m_keys)
        args << QStringLiteral("-key") << key << value;
    m_sipp = std::make_unique<PeerProcess>(QStringLiteral("sipp"), args, PeerProcess::Ready::Started);
    if (!m_sipp->start())
        return false;
    // Ready once its UDP port is bound: an INVITE sent before that finds the
    // port closed and the call ends at once, and sipp then waits for a call
    // that never comes. (It opens its message log before it binds.)
    return WaitUntil([&] {
        return (QFile::exists(m_messages) && UdpPortBound(m_sipp->port())) || m_sipp->ended();
    }) && !m_sipp->ended();
}

QString SipCallee::Error() const
{
    if (!m_sipp)
        return m_recorder->error() + m_recorder->output();
    return m_sipp->error() + m_sipp->output();
}

uint16_t SipCallee::Port() const
{
    return m_sipp ? m_sipp->port() : 0;
}

uint16_t SipCallee::RtpPort() const
{
    return m_recorder->port();
}

bool SipCallee::Running() const
{
    return m_sipp && !m_sipp->ended();
}

int SipCallee::ExitCode() const
{
    int code = -1;
    return m_sipp && m_sipp->ended(&code) ? code : -1;
}

QStringList SipCallee::Received() const
{
    QFile file(m_messages);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Entries start with "----------------------------------------------- <time>" and
    // a line "UDP message received [n] bytes :" before the message.
    QStringList out;
    const QStringList blocks = QString::fromUtf8(file.readAll()).split(QStringLiteral("----------------------------------------------- "));
    for (const QString& block : blocks) {
        const qsizetype mark = block.indexOf(QStringLiteral("message received"));
        if (mark < 0)
            continue;
        const qsizetype start = block.indexOf(u'\n', block.indexOf(QStringLiteral("bytes :"), mark));
        if (start < 0)
            continue;
        out << block.mid(start + 1).trimmed();
    }
    return out;
}

QStringList SipCallee::RequestLines() const
{
    QStringList out;
    for (const QString& message : Received()) {
        const QString first = message.section(u'\n', 0, 0).trimmed();
        if (!first.startsWith(QLatin1String("SIP/2.0")))
            out << first;
    }
    return out;
}

std::vector<RtpPacket> SipCallee::Packets() const
{
    std::vector<RtpPacket> out;
    QFile file(m_folder + QStringLiteral("/rtp.jsonl"));
    if (!file.open(QIODevice::ReadOnly))
        return out;
    while (!file.atEnd()) {
        const QJsonObject o = QJsonDocument::fromJson(file.readLine()).object();
        if (!o.contains(QLatin1String("seq")))
            continue;
        RtpPacket p;
        p.arrivalNs = uint64_t(o.value(QLatin1String("t")).toDouble());
        p.version = o.value(QLatin1String("v")).toInt();
        p.payloadType = o.value(QLatin1String("pt")).toInt();
        p.sequence = uint16_t(o.value(QLatin1String("seq")).toInt());
        p.timestamp = uint32_t(o.value(QLatin1String("ts")).toDouble());
        p.ssrc = uint32_t(o.value(QLatin1String("ssrc")).toDouble());
        p.length = o.value(QLatin1String("len")).toInt();
        out.push_back(p);
    }
    return out;
}

QByteArray SipCallee::Payloads() const
{
    QFile file(m_folder + QStringLiteral("/rtp.raw"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace zk::test
