/*
 * Asks the sound server about its devices and records PCM from one source. The free functions
 * build a Query, which connects and holds the main loop lock for one call, then wait in Finish
 * while a callback on the loop's thread fills a result on the caller's stack and signals.
 * PcmCapture keeps its connection from Open to Close: OnState wakes the wait in Open, and OnRead
 * hands data to the stored callback. Both rest on the loop's lock, which a wait releases so that
 * callbacks can run.
 */
#include "platform/media/PcmCapture.h"

#include "platform/media/PulseConnection.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

// A connection for one query, locked for its life.
class Query {
public:
    Query()
    {
        m_ok = pulse::ConnectToServer(m_c);
        if (m_ok)
            pa_threaded_mainloop_lock(m_c.loop);
    }
    ~Query()
    {
        // The lock must go before Disconnect, which joins the loop's thread: that thread needs the
        // lock to finish, so holding it here would hang.
        if (m_ok) {
            pa_threaded_mainloop_unlock(m_c.loop);
            pulse::Disconnect(m_c);
        }
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    bool Ok() const { return m_ok; }
    pa_context* Context() const { return m_c.context; }
    void Run(pa_operation* operation) { pulse::Finish(m_c.loop, operation); }
    void Signal() { pa_threaded_mainloop_signal(m_c.loop, 0); }

private:
    pulse::Connection m_c;
    bool m_ok = false;
};

QString Property(pa_proplist* list, const char* key)
{
    const char* value = list ? pa_proplist_gets(list, key) : nullptr;
    return value ? QString::fromUtf8(value) : QString();
}

template <typename Info>
AudioDeviceInfo DeviceOf(const Info* info)
{
    AudioDeviceInfo d;
    d.name = QString::fromUtf8(info->name);
    d.description
        = info->description ? QString::fromUtf8(info->description) : QString::fromUtf8(info->name);
    d.busPath = Property(info->proplist, "device.bus_path");
    if (d.busPath.isEmpty())
        d.busPath = Property(info->proplist, "sysfs.path");
    d.index = info->index;
    return d;
}

// What OnSource gathers. The three vectors grow together, one entry per source, so the same index
// means the same source in each.
struct SourceList {
    Query* query;
    std::vector<AudioDeviceInfo> devices;
    std::vector<std::vector<AudioPortInfo>> ports;
    std::vector<pa_cvolume> volumes;
};

// Runs once per source and then once more with eol set: positive at the end of the list, negative
// on an error such as an unknown name. That last call wakes Finish, so an unknown name leaves the
// vectors empty.
void OnSource(pa_context*, const pa_source_info* info, int eol, void* data)
{
    auto* list = static_cast<SourceList*>(data);
    if (eol || !info) {
        list->query->Signal();
        return;
    }
    AudioDeviceInfo d = DeviceOf(info);
    d.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    d.rate = info->sample_spec.rate;
    d.channels = info->sample_spec.channels;
    // The size in memory, not the significant bits: 16-bit samples give 2 x 8 = 16, 24-bit ones
    // held in 32 give 4 x 8 = 32.
    d.bits = uint32_t(pa_sample_size(&info->sample_spec) * 8);
    list->devices.push_back(d);
    std::vector<AudioPortInfo> ports;
    for (uint32_t i = 0; i < info->n_ports; ++i)
        ports.push_back({QString::fromUtf8(info->ports[i]->name),
            QString::fromUtf8(info->ports[i]->description)});
    list->ports.push_back(std::move(ports));
    list->volumes.push_back(info->volume);
}

void OnSink(pa_context*, const pa_sink_info* info, int eol, void* data)
{
    auto* list = static_cast<std::pair<Query*, std::vector<AudioDeviceInfo>>*>(data);
    if (eol || !info) {
        list->first->Signal();
        return;
    }
    list->second.push_back(DeviceOf(info));
}

void OnServer(pa_context*, const pa_server_info* info, void* data)
{
    auto* out = static_cast<std::pair<Query*, QString>*>(data);
    if (info && info->default_source_name)
        out->second = QString::fromUtf8(info->default_source_name);
    out->first->Signal();
}

// The callers start the flag as false, so an operation that could not be started also reads as a
// failure.
void OnSuccess(pa_context*, int success, void* data)
{
    auto* out = static_cast<std::pair<Query*, bool>*>(data);
    out->second = success != 0;
    out->first->Signal();
}

// The sources of the query's server (one by name, or all).
SourceList Sources(Query& query, const QString& name = {})
{
    SourceList list {&query, {}, {}, {}};
    if (name.isEmpty()) {
        query.Run(pa_context_get_source_info_list(query.Context(), OnSource, &list));
    } else {
        const QByteArray n = name.toUtf8();
        // The name and the list live in this stack frame; Run returns after the operation has
        // ended, so they outlast the callback.
        query.Run(pa_context_get_source_info_by_name(query.Context(), n.constData(), OnSource, &list));
    }
    return list;
}

} // namespace

std::vector<AudioDeviceInfo> ListAudioSources()
{
    Query query;
    if (!query.Ok())
        return {};
    std::pair<Query*, QString> server {&query, {}};
    query.Run(pa_context_get_server_info(query.Context(), OnServer, &server));
    std::vector<AudioDeviceInfo> devices = Sources(query).devices;
    std::sort(devices.begin(), devices.end(),
        [](const AudioDeviceInfo& a, const AudioDeviceInfo& b) { return a.index < b.index; });
    const auto chosen = std::find_if(devices.begin(), devices.end(),
        [&](const AudioDeviceInfo& d) { return d.name == server.second; });
    if (chosen != devices.end()) {
        chosen->isDefault = true;
        // Moves the default to the front and keeps the others in index order: indexes 1, 3, 5 with
        // 5 the default become 5, 1, 3.
        std::rotate(devices.begin(), chosen, chosen + 1);
    }
    return devices;
}

std::vector<AudioDeviceInfo> ListAudioSinks()
{
    Query query;
    if (!query.Ok())
        return {};
    std::pair<Query*, std::vector<AudioDeviceInfo>> list {&query, {}};
    query.Run(pa_context_get_sink_info_list(query.Context(), OnSink, &list));
    std::sort(list.second.begin(), list.second.end(),
        [](const AudioDeviceInfo& a, const AudioDeviceInfo& b) { return a.index < b.index; });
    return list.second;
}

std::vector<AudioPortInfo> ListSourcePorts(const QString& source)
{
    Query query;
    if (!query.Ok())
        return {};
    SourceList list = Sources(query, source);
    return list.ports.empty() ? std::vector<AudioPortInfo> {} : list.ports.front();
}

bool SetSourcePort(const QString& source, const QString& port)
{
    Query query;
    if (!query.Ok())
        return false;
    std::pair<Query*, bool> done {&query, false};
    const QByteArray s = source.toUtf8();
    const QByteArray p = port.toUtf8();
    query.Run(pa_context_set_source_port_by_name(
        query.Context(), s.constData(), p.constData(), OnSuccess, &done));
    return done.second;
}

bool SetSourceVolume(const QString& source, double gain)
{
    Query query;
    if (!query.Ok())
        return false;
    // Read first, because the new volume must carry the source's own channel count.
    SourceList list = Sources(query, source);
    if (list.volumes.empty())
        return false;
    pa_cvolume volume = list.volumes.front();
    // PA_VOLUME_NORM is 65536, so a gain of 0.5 gives 32768, and a gain of 3 is clamped to 1 and
    // gives 65536.
    const auto level
        = pa_volume_t(std::lround(std::clamp(gain, 0.0, 1.0) * double(PA_VOLUME_NORM)));
    pa_cvolume_set(&volume, volume.channels, level);
    std::pair<Query*, bool> done {&query, false};
    const QByteArray s = source.toUtf8();
    query.Run(pa_context_set_source_volume_by_name(
        query.Context(), s.constData(), &volume, OnSuccess, &done));
    return done.second;
}

std::optional<double> SourceVolume(const QString& source)
{
    Query query;
    if (!query.Ok())
        return std::nullopt;
    SourceList list = Sources(query, source);
    if (list.volumes.empty())
        return std::nullopt;
    // Can exceed 1, since the server allows volumes above the normal one. Channels at 65536 and
    // 32768 average 49152, which gives 0.75.
    return double(pa_cvolume_avg(&list.volumes.front())) / double(PA_VOLUME_NORM);
}

// ---------------------------------------------------------------------------

struct PcmCapture::Server {
    pulse::Connection connection;
};

PcmCapture::PcmCapture() = default;

PcmCapture::~PcmCapture()
{
    Close();
}

void PcmCapture::OnRead(pa_stream* stream, size_t, void* self)
{
    auto* capture = static_cast<PcmCapture*>(self);
    const void* data = nullptr;
    size_t length = 0;
    while (pa_stream_readable_size(stream) > 0) {
        if (pa_stream_peek(stream, &data, &length) < 0 || length == 0)
            return;
        // A hole gives no data, only its length: nothing to hand on.
        if (data && capture->m_dataReady)
            capture->m_dataReady({static_cast<const uint8_t*>(data), length});
        // Must follow the callback, as the peeked memory is valid up to here. Holes need it too:
        // without it the next peek would return the same fragment again.
        pa_stream_drop(stream);
    }
}

// Reads m_server, so Close detaches this callback before it frees the connection.
void PcmCapture::OnState(pa_stream*, void* self)
{
    auto* capture = static_cast<PcmCapture*>(self);
    pa_threaded_mainloop_signal(capture->m_server->connection.loop, 0);
}

bool PcmCapture::Open(
    const QString& source, const PcmFormat& format, uint32_t fragmentBytes, DataReady dataReady)
{
    Close();
    if (!format.IsValid() || fragmentBytes == 0)
        return false;
    m_server = std::make_unique<Server>();
    if (!pulse::ConnectToServer(m_server->connection)) {
        m_server.reset();
        return false;
    }
    // Both are set before the stream connects, because OnRead can run as soon as the wait below
    // releases the lock.
    m_format = format;
    m_dataReady = std::move(dataReady);
    pa_threaded_mainloop* loop = m_server->connection.loop;
    const pa_sample_spec spec {format.bitsPerSample == 8 ? PA_SAMPLE_U8 : PA_SAMPLE_S16LE,
        format.rate, uint8_t(format.channels)};
    pa_buffer_attr attr {};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = fragmentBytes;
    const QByteArray name = source.toUtf8();

    pa_threaded_mainloop_lock(loop);
    m_stream = pa_stream_new(m_server->connection.context, "ZorvKelm capture", &spec, nullptr);
    bool ready = false;
    if (m_stream) {
        pa_stream_set_state_callback(m_stream, OnState, this);
        pa_stream_set_read_callback(m_stream, OnRead, this);
        // A null name selects the server's default source. The flag asks the server to adjust the
        // source's own latency to suit fragsize.
        if (pa_stream_connect_record(m_stream, name.isEmpty() ? nullptr : name.constData(), &attr,
                PA_STREAM_ADJUST_LATENCY)
            == 0)
            ready = pulse::WaitUntilReady(loop, m_stream);
    }
    // Released before the Close below, which ends the loop's thread and would hang with the lock
    // still held.
    pa_threaded_mainloop_unlock(loop);
    if (!ready) {
        Close();
        return false;
    }
    return true;
}

// May be called repeatedly and on a half-opened capture. The order matters: the callbacks come off
// the stream, then the loop's thread ends, and m_dataReady is cleared last, when OnRead can no
// longer be using it. Format() keeps the last format.
void PcmCapture::Close()
{
    if (m_server && m_stream)
        pulse::CloseStream(m_server->connection.loop, m_stream);
    m_stream = nullptr;
    if (m_server) {
        pulse::Disconnect(m_server->connection);
        m_server.reset();
    }
    m_dataReady = nullptr;
}

} // namespace zk
