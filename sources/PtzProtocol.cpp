/*
 * Keeps the map from protocol number to PTZ handlers and parses the small texts that go with it.
 * The program's table is built on first use by calling the registration function of each protocol
 * family, and lookups then hand out copies taken under the table's lock. A caller can therefore
 * run a protocol without holding the lock while another thread registers or removes one. The
 * parsing functions share no state with the table.
 */
#include "sources/PtzProtocol.h"

#include "platform/serial/SerialPortPool.h"
#include "sources/ConnectionPlan.h"
#include "sources/PtzHeadFrames.h"
#include "sources/PtzPad.h"
#include "sources/PtzWebCommands.h"
#include "sources/SourcesHost.h"

#include <QByteArray>
#include <QList>

#include <algorithm>

void RegisterCameraControlProtocol(PtzProtocolTable& table);

void PtzProtocolTable::Register(int id, PtzProtocol protocol)
{
    // Refusing the id here means a lookup of the silent protocol finds nothing.
    if (id == ptz::kSilentProtocol)
        return;
    std::lock_guard lock(m_mutex);
    m_protocols[id] = std::move(protocol);
}

void PtzProtocolTable::Unregister(int id)
{
    std::lock_guard lock(m_mutex);
    m_protocols.erase(id);
}

std::optional<PtzProtocol> PtzProtocolTable::Find(int id) const
{
    std::lock_guard lock(m_mutex);
    const auto it = m_protocols.find(id);
    if (it == m_protocols.end())
        return std::nullopt;
    return it->second;
}

// Initialisation of the local static runs once even when several threads arrive together. The
// table and the random sources are never deleted, so handlers that refer to them stay usable until
// the process ends.
PtzProtocolTable& PtzProtocolTable::Default()
{
    static PtzProtocolTable* table = [] {
        auto* t = new PtzProtocolTable;
        RegisterCameraControlProtocol(*t);
        // The application's serial ports; none without an application.
        RegisterSerialHeadProtocol(*t, [] {
            ISourcesHost* host = SourcesHost();
            return host ? host->SerialPorts() : nullptr;
        });
        static auto* random = new ConnectionRandom;
        RegisterTunnelHeadProtocols(*t, *random);
        RegisterStreamHeadProtocols(*t);
        RegisterActiHeadProtocol(*t, DefaultPtzActiServices());
        static auto* webRandom = new PtzRandom(*new ConnectionRandom);
        RegisterWebCommandProtocols(*t, *webRandom);
        RegisterLinkCommandProtocols(*t);
        return t;
    }();
    return *table;
}

// For example, "a.b:81x" gives port 81 and host "a.b", while "cam:81" changes only the port
// because "cam" has no dot. A ":" without digits after it gives port 0.
void ApplyAltAddress(const QString& altip, QString& host, uint16_t& port)
{
    QString rest = altip;
    const qsizetype colon = rest.indexOf(u':');
    if (colon >= 0) {
        // The leading digits after the ":", as atoi reads them.
        qsizetype end = colon + 1;
        while (end < rest.size() && rest.at(end).isSpace())
            ++end;
        const qsizetype start = end;
        while (end < rest.size() && rest.at(end) >= u'0' && rest.at(end) <= u'9')
            ++end;
        // Six digits are enough to exceed 65535 and can never overflow the conversion: "99999999"
        // is read as 999999 and clamped to 65535.
        const qlonglong number = rest.mid(start, std::min<qsizetype>(end - start, 6)).toLongLong();
        port = uint16_t(std::clamp<qlonglong>(number, 0, 65535));
        rest.truncate(colon);
    }
    rest = rest.trimmed();
    if (rest.indexOf(u'.', 1) >= 1)
        host = rest;
}

// Empty pieces are kept, so later entries hold their position: "a\n\nb\n" gives "a", "" and "b",
// while "a\nb" gives only "a".
std::vector<QString> PtzPresetEntries(const QString& presets)
{
    std::vector<QString> entries;
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = presets.indexOf(u'\n', start);
        if (end < 0)
            break;
        entries.push_back(presets.mid(start, end - start));
        start = end + 1;
    }
    return entries;
}

std::vector<PtzProtocolRow> ParsePtzProtocolList(const QByteArray& bytes)
{
    std::vector<PtzProtocolRow> rows;
    for (const QByteArray& line : bytes.split('\n')) {
        QByteArray text = line;
        if (text.endsWith('\r'))
            text.chop(1);
        if (text.isEmpty())
            continue;
        // Splitting at the last ":" lets a name contain one: "A:B:12" is name "A:B" with id 12. A
        // line with no ":" or with it in first place keeps its whole text as the name and gets id
        // -1, as does a number that fails to parse.
        const qsizetype colon = text.lastIndexOf(':');
        PtzProtocolRow row;
        row.name = QString::fromLatin1(colon > 0 ? text.left(colon) : text);
        bool ok = false;
        const int id = colon > 0 ? text.mid(colon + 1).trimmed().toInt(&ok) : -1;
        row.id = ok ? id : -1;
        rows.push_back(std::move(row));
    }
    return rows;
}

PtzPadPosition& PtzPad()
{
    static PtzPadPosition pad;
    return pad;
}
