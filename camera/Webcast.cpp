// The webcast's encoding (libavcodec's wmv2 and wmav2 into libavformat's
// "asf" muxer on a worker thread) and its server (a poll loop on a thread of
// its own).

#include "camera/Webcast.h"

#include "platform/errors/Errors.h"
#include "platform/net/AsyncSocket.h"
#include "platform/sync/Sync.h"
#include "recording/CodecLayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <curl/curl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zk::webcast {

// ---- WebcastStream ----

void WebcastStream::Reset(std::string header)
{
    std::lock_guard lock(m_mutex);
    // The generation marks one header and the packets that follow it. A reader keeps the number it
    // got with its header and stops when it changes, because packets of a new encoding don't fit
    // the old header. m_next is left alone, so sequence numbers keep rising across encodings.
    ++m_generation;
    m_header = std::make_shared<const std::string>(std::move(header));
    m_packets.clear();
    // Under the lock: once SetNotify has replaced it, the old one is never
    // called again.
    if (m_notify)
        m_notify();
}

// A non-empty join makes the packet a place where a new reader can start: it sends join instead of
// bytes for that first packet, then bytes from the next one on. An empty join means the packet is
// of use just to readers that already joined.
void WebcastStream::Append(std::string bytes, int64_t timeMs, std::string join)
{
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    const bool start = !join.empty();
    std::shared_ptr<const std::string> joinBytes;
    // When both texts are equal, as in an audio-only stream, the two pointers share one string, so
    // the packet isn't kept in memory twice.
    if (start)
        joinBytes = join == *shared ? shared : std::make_shared<const std::string>(std::move(join));
    std::lock_guard lock(m_mutex);
    // Numbers are handed out under the lock and packets leave at the front, so the queue holds an
    // unbroken run of sequences. From relies on this to turn a sequence into an index by
    // subtraction.
    m_packets.push_back({m_next++, timeMs, start, std::move(shared), std::move(joinBytes)});
    // Keep kKeepMs of stream for joining and slow clients.
    while (m_packets.size() > 1 && m_packets.front().timeMs < timeMs - kKeepMs)
        m_packets.pop_front();
    // The callback runs with the stream's mutex held, so it must be brief and must not call back
    // into the stream. The server's callback writes one byte to a pipe, and the push's signals a
    // condition variable without taking the push's own mutex, which Read holds while it calls the
    // stream.
    if (m_notify)
        m_notify();
}

void WebcastStream::SetNotify(std::function<void()> notify)
{
    std::lock_guard lock(m_mutex);
    m_notify = std::move(notify);
}

uint64_t WebcastStream::Generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

std::shared_ptr<const std::string> WebcastStream::Header(uint64_t* generation) const
{
    std::lock_guard lock(m_mutex);
    if (generation)
        *generation = m_generation;
    return m_header;
}

// Copies up to max packets from the given sequence on. With 40 to 49 kept, a request for 45 with
// max 3 starts at index 5 and returns 45, 46 and 47. A sequence already dropped returns nothing,
// and the caller sees the gap by comparing it with oldest. On an empty queue oldest is the next
// number to be given out, so a reader that is up to date isn't taken for a late one.
std::vector<WebcastStream::Packet> WebcastStream::From(
    uint64_t sequence, size_t max, uint64_t* oldest, int64_t* newestMs) const
{
    std::lock_guard lock(m_mutex);
    std::vector<Packet> out;
    const uint64_t first = m_packets.empty() ? m_next : m_packets.front().sequence;
    if (oldest)
        *oldest = first;
    if (newestMs)
        *newestMs = m_packets.empty() ? 0 : m_packets.back().timeMs;
    if (sequence < first)
        return out;
    for (size_t i = size_t(sequence - first); i < m_packets.size() && out.size() < max; ++i)
        out.push_back(m_packets[i]);
    return out;
}

// Searches from the newest packet back, and returns UINT64_MAX when no kept packet can be joined.
// Another thread may drop the packet found before the caller fetches it, so callers must cope with
// From returning nothing.
uint64_t WebcastStream::LatestStart() const
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_packets.rbegin(); it != m_packets.rend(); ++it) {
        if (it->start)
            return it->sequence;
    }
    return UINT64_MAX;
}

uint64_t WebcastStream::NextSequence() const
{
    std::lock_guard lock(m_mutex);
    return m_next;
}

// ---- WebcastWriter ----

namespace {

// One size serves three places: the muxer's packet_size option, the I/O buffer, and the length
// Work cuts the output into. They must stay equal, or the cuts no longer fall on packet borders.
constexpr int kPacketSize = 3200;
// PCM waiting for the worker: at most this much stream time.
constexpr int64_t kMaxPendingAudioMs = 4000;
// How far one stream's packets may run ahead of the other's in the muxer.
constexpr int64_t kInterleaveMs = 1000;

} // namespace

// State of one encoding, from Begin to End. Begin fills it before the worker starts, the worker
// alone uses it while running, and End frees it after the join, so its fields need no lock.
struct WebcastWriter::Encoding {
    AVFormatContext* muxer = nullptr;
    AVIOContext* io = nullptr;
    codec::EncoderInstance* video = nullptr;
    codec::EncoderInstance* audio = nullptr;
    std::string out; // muxer output not yet cut into packets
    bool headerDone = false;
    int videoStreamNumber = 0;
    // Capture time that counts as zero for this encoding; -1 until the worker takes its first
    // frame or audio block.
    int64_t baseMs = -1;
    int64_t lastVideoMs = -1;
    int64_t lastMuxMs = 0;
    bool audioStarted = false;
    int64_t audioShiftMs = 0;
    std::vector<uint8_t> gather;

    // Also clears up after a Begin that failed halfway, so each pointer may still be null. The
    // encoders close before the muxer context goes, since their streams belong to it. The I/O
    // buffer is freed through io->buffer, because libavformat may have replaced the one first
    // passed in.
    ~Encoding()
    {
        if (video)
            codec::CloseEncoder(video, CodecMutex());
        if (audio)
            codec::CloseEncoder(audio, CodecMutex());
        if (muxer)
            avformat_free_context(muxer);
        if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
    }

    // Called by libavformat with finished bytes. It reports the full size as written, so the muxer
    // never sees a short write; the bytes wait in out until Begin takes them as the header or Work
    // cuts them.
    static int WriteOut(void* opaque, uint8_t* data, int size)
    {
        static_cast<Encoding*>(opaque)->out.append(reinterpret_cast<const char*>(data), size_t(size));
        return size;
    }
};

WebcastWriter::WebcastWriter(WriterConfig config, std::shared_ptr<WebcastStream> stream)
    : m_config(std::move(config))
    , m_stream(std::move(stream))
{
}

WebcastWriter::~WebcastWriter()
{
    End();
}

bool WebcastWriter::Begin(const char** step)
{
    // Ends a running encoding first: its worker holds a reference into m_encoding. End also leaves
    // m_quit set, so WriteVideo and WriteAudio refuse data until the new encoding is in place
    // below.
    End();
    auto fail = [&](const char* what) {
        if (step)
            *step = what;
        m_encoding.reset();
        return false;
    };
    auto e = std::make_unique<Encoding>();
    if (avformat_alloc_output_context2(&e->muxer, nullptr, "asf", nullptr) < 0 || !e->muxer)
        return fail("WMCreateWriter");
    av_opt_set_int(e->muxer->priv_data, "packet_size", kPacketSize, 0);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kPacketSize));
    e->io = avio_alloc_context(buffer, kPacketSize, 1, e.get(), nullptr, &Encoding::WriteOut, nullptr);
    if (!buffer || !e->io)
        return fail("WMCreateWriter");
    // Output goes to live readers, so the muxer must not seek back to patch the header. The custom
    // I/O flag below tells libavformat that pb belongs to the caller; the destructor frees it.
    e->io->seekable = 0;
    e->muxer->pb = e->io;
    e->muxer->flags |= AVFMT_FLAG_CUSTOM_IO;

    const wm::WmProfile& p = m_config.profile;
    if (m_config.video) {
        codec::WmVideoRequest video;
        video.id = std::strcmp(wm::VideoEncoderName(p), "wmv1") == 0 ? codec::CodecId::Wmv1
                                                                      : codec::CodecId::Wmv2;
        video.sourceWidth = m_config.source.width();
        video.sourceHeight = m_config.source.height();
        video.width = m_config.size.width();
        video.height = m_config.size.height();
        video.framesPerSecond = m_config.framesPerSecond;
        video.bitRate = p.videoBitRate;
        video.bufferMs = p.videoBufferMs;
        video.quality = p.quality;
        // Key frame distance in frames, at least 1. With 8 seconds at 15 frames per second it is
        // 120; with 1 second at 0.2 frames per second the product rounds to 0 and is raised to 1.
        video.gop = std::max(1,
            int(std::lround(std::max(1, p.keyFrameSeconds) * m_config.framesPerSecond)));
        e->video = codec::OpenWmVideoEncoder(e->muxer, CodecMutex(), video);
        if (!e->video)
            return fail("a->m_pVideoProps->SetMediaType(");
        // ASF numbers its streams from 1, libavformat from 0. KeyFrameStartsIn gets the ASF
        // number.
        e->videoStreamNumber = e->video->stream->index + 1;
    }
    if (m_config.audio) {
        // The encoder takes the rate in units of 1024 bits, rounded up below: 64000 becomes (64000
        // + 1023) / 1024 = 63.
        const int bitRate = wm::AudioBitRate(p, m_config.sampleRate, m_config.channels);
        e->audio = codec::OpenAudioEncoder(e->muxer, CodecMutex(),
            std::strcmp(wm::AudioEncoderName(p), "wmav1") == 0 ? codec::CodecId::Wmav1
                                                               : codec::CodecId::Wmav2,
            m_config.sampleRate, m_config.bitsPerSample, m_config.channels, (bitRate + 1023) / 1024);
        if (!e->audio)
            return fail("pAudioProps->SetMediaType()");
    }
    if (!e->video && !e->audio)
        return fail("Failed to SetProfile");
    if (avformat_write_header(e->muxer, nullptr) < 0)
        return fail("a->m_pWMWriter->BeginWriting(");
    // Pushes the header out of the I/O buffer into out, which then holds the header and nothing
    // else. Taking it away here makes the next byte in out the start of the first data packet,
    // which the cutting in Work depends on.
    avio_flush(e->io);
    m_stream->Reset(std::move(e->out));
    e->out.clear();
    e->headerDone = true;
    m_encoding = std::move(e);
    {
        std::lock_guard lock(m_mutex);
        m_quit = false;
        m_pendingTime = -1;
        m_pcm.clear();
        m_pcmBytes = 0;
    }
    m_worker = std::thread([this] { Work(); });
    m_writing = true;
    return true;
}

void WebcastWriter::End()
{
    // The flag m_quit is set under the mutex so the worker can't miss it between testing its
    // condition and going to sleep. The join has to come before the reset, as Work uses m_encoding
    // without a lock. Calling End twice, or without a Begin, does no harm: there is then nothing
    // to join or free.
    m_writing = false;
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    m_encoding.reset();
}

// Hands one frame to the worker without waiting for the encoder. There is a single slot, and a
// frame that arrives while it is taken is counted as skipped, so a slow encoder lowers the frame
// rate but doesn't delay the caller. The source has 4 bytes per pixel: at 320x240 a buffer below
// 307200 bytes is refused.
void WebcastWriter::WriteVideo(const uint8_t* data, uint32_t length, int64_t time100ns)
{
    if (!m_config.video || !data
        || length < uint32_t(m_config.source.width()) * uint32_t(m_config.source.height()) * 4)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_quit)
            return;
        if (m_pendingTime >= 0) {
            m_skipped.fetch_add(1);
            return;
        }
        // The buffer is the one the worker last gave back: no allocation.
        m_pending.assign(data, data + length);
        // From 100 ns units to milliseconds. A value of 0 or more also marks the slot as full;
        // Work sets it back to -1 when it takes the frame.
        m_pendingTime = time100ns / 10000;
        m_taken.fetch_add(1);
    }
    m_wake.notify_one();
}

void WebcastWriter::WriteAudio(const uint8_t* data, uint32_t length, int64_t time100ns)
{
    if (!m_config.audio || !data || length == 0)
        return;
    // Turns the time limit into bytes. At 44100 Hz, 2 channels and 16 bits this is 176400 bytes
    // per second, so new blocks are dropped while more than 705600 bytes wait. The test comes
    // before the block is added, so the last one taken may pass the limit.
    const int64_t bytesPerSecond
        = int64_t(m_config.sampleRate) * m_config.channels * std::max(1, m_config.bitsPerSample / 8);
    {
        std::lock_guard lock(m_mutex);
        if (m_quit || int64_t(m_pcmBytes) * 1000 > kMaxPendingAudioMs * bytesPerSecond)
            return;
        m_pcm.emplace_back(std::vector<uint8_t>(data, data + length), time100ns / 10000);
        m_pcmBytes += length;
    }
    m_wake.notify_one();
}

// The worker's loop: takes the waiting frame and sound, encodes them, holds the packets until the
// two streams are in time order, muxes them and hands the result to the stream in fixed-size
// pieces. On End it returns at once, and packets still held are freed unsent.
void WebcastWriter::Work()
{
    Encoding& e = *m_encoding;
    std::vector<uint8_t> frame;
    // The muxer wants its packets in time order across the streams: each
    // stream's packets wait until the other stream has one as late, or until
    // they span kInterleaveMs (a stream that stalls holds nothing up longer).
    std::deque<AVPacket*> held[2];
    int64_t lastDts[2] = {-1, -1};
    auto mux = [&](AVPacket* packet) {
        // Never behind the packet before it, nor at a time its stream had.
        int64_t& last = lastDts[packet->stream_index == (e.video ? e.video->stream->index : -1) ? 0 : 1];
        // Raises the time to the last one muxed, and past the last one of the same stream. With
        // 500 muxed last and this stream's last at 480, a packet at 470 goes out at 500; the
        // stream's next packet, if also at 500, goes out at 501.
        packet->pts = packet->dts = std::max({packet->pts, e.lastMuxMs, last + 1});
        last = packet->pts;
        e.lastMuxMs = packet->pts;
        av_write_frame(e.muxer, packet);
        av_packet_free(&packet);
        // Cut what the muxer wrote into its fixed-size packets.
        size_t at = 0;
        // One muxed frame may complete no packet or several. With 7000 bytes in out, two packets
        // of 3200 are appended and 600 bytes stay for later calls.
        while (e.out.size() - at >= size_t(kPacketSize)) {
            std::string packet = e.out.substr(at, kPacketSize);
            std::string join;
            // Without video there is no key frame to wait for, so each packet can be joined. With
            // video, join stays empty unless KeyFrameStartsIn fills it, and Append then doesn't
            // mark the packet as a start.
            if (!e.video)
                join = packet;
            else
                KeyFrameStartsIn(packet, e.videoStreamNumber, &join);
            m_stream->Append(std::move(packet), e.lastMuxMs, std::move(join));
            at += kPacketSize;
        }
        e.out.erase(0, at);
    };
    const bool both = e.video && e.audio;
    auto drain = [&] {
        while (true) {
            // With packets from both streams the earlier one goes first, and video wins a tie.
            // Once one side runs empty, the other's packets stay back, since an earlier one may
            // still come, until they span kInterleaveMs. An encoding with a single stream doesn't
            // wait.
            if (!held[0].empty() && !held[1].empty()) {
                const int first = held[0].front()->pts <= held[1].front()->pts ? 0 : 1;
                mux(held[first].front());
                held[first].pop_front();
                continue;
            }
            const int waiting = held[0].empty() ? 1 : 0;
            std::deque<AVPacket*>& q = held[waiting];
            if (q.empty() || (both && q.back()->pts - q.front()->pts < kInterleaveMs))
                return;
            mux(q.front());
            q.pop_front();
        }
    };
    auto writePacket = [&](codec::EncoderInstance* enc, int bytes, int64_t ptsMs) {
        AVPacket* packet = av_packet_alloc();
        if (!packet || av_new_packet(packet, bytes) < 0) {
            av_packet_free(&packet);
            return;
        }
        // The bytes are copied because the encoder's output buffer is used again for its next
        // packet, while this one may stay in held for some time.
        std::memcpy(packet->data, enc->outputBuffer, size_t(bytes));
        packet->stream_index = enc->stream->index;
        packet->pts = packet->dts = std::max<int64_t>(0, ptsMs);
        if (enc->keyFrame || enc == e.audio)
            packet->flags |= AV_PKT_FLAG_KEY;
        held[enc == e.video ? 0 : 1].push_back(packet);
        drain();
    };
    // Frees the packets still waiting when Work returns. It is declared after held, so it is
    // destroyed before it.
    struct Release {
        std::deque<AVPacket*>* held;
        ~Release()
        {
            for (int i = 0; i < 2; ++i)
                for (AVPacket* p : held[i])
                    av_packet_free(&p);
        }
    } release {held};

    while (true) {
        int64_t frameTime = -1;
        std::deque<std::pair<std::vector<uint8_t>, int64_t>> pcm;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_quit || m_pendingTime >= 0 || !m_pcm.empty(); });
            if (m_quit)
                return;
            // Just the swaps happen under the lock, so the capture side can leave its next frame
            // and more sound while this one is being encoded. Swapping also returns the previous
            // frame's buffer to m_pending.
            pcm.swap(m_pcm);
            m_pcmBytes = 0;
            if (m_pendingTime >= 0) {
                std::swap(frame, m_pending);
                frameTime = m_pendingTime;
                m_pendingTime = -1;
            }
        }
        // The earliest item of the first batch sets time zero: with a frame at 5000 ms and sound
        // from 4980 ms the base is 4980 and the frame gets time 20. Without a frame, pcm has at
        // least one block, or the wait would not have ended.
        if (e.baseMs < 0) {
            e.baseMs = frameTime >= 0 ? frameTime : pcm.front().second;
            for (const auto& block : pcm)
                e.baseMs = std::min(e.baseMs, block.second);
        }
        for (auto& [bytes, timeMs] : pcm) {
            if (!e.audio || timeMs < e.baseMs)
                continue;
            // Ties the encoder's sample-based clock to the stream's: the first block's offset plus
            // the encoder's initial padding in milliseconds. A block 20 ms after the base with a
            // padding of 2048 samples at 44100 Hz gives 20 + 46 = 66. Later blocks don't change
            // the shift; their packets are timed by the encoder's own pts.
            if (!e.audioStarted) {
                e.audioStarted = true;
                const AVCodecContext* c = e.audio->context;
                e.audioShiftMs = timeMs - e.baseMs
                    + av_rescale_q(c->initial_padding, AVRational {1, c->sample_rate},
                        AVRational {1, 1000});
            }
            // Caps the collected sound at 1 MiB; a block that would pass it is dropped whole.
            if (e.gather.size() + bytes.size() > (1u << 20))
                continue;
            e.gather.insert(e.gather.end(), bytes.begin(), bytes.end());
            const int frameBytes = e.audio->frameBytes;
            size_t used = 0;
            // Encodes while at least one full frame of sound is left, and keeps the rest for the
            // next block. With frames of 8192 bytes and 20000 collected, two rounds of one frame
            // each leave 3616. A call that consumes nothing ends the loop, which would otherwise
            // spin forever.
            while (frameBytes > 0 && int(e.gather.size() - used) >= frameBytes) {
                int consumed = int(e.gather.size() - used);
                const int out = codec::EncodeAudio(e.audio, 1, &consumed, e.gather.data() + used);
                if (consumed <= 0)
                    break;
                used += size_t(consumed);
                if (out > 0) {
                    writePacket(e.audio, out,
                        av_rescale_q(e.audio->packetPts, e.audio->context->time_base,
                            AVRational {1, 1000})
                            + e.audioShiftMs);
                }
            }
            e.gather.erase(e.gather.begin(), e.gather.begin() + std::ptrdiff_t(used));
        }
        if (frameTime >= 0 && e.video) {
            const int64_t ms = frameTime - e.baseMs;
            // The encoder gets strictly rising times. A second frame within the same millisecond
            // is dropped, and so is one from before the base, whose time is negative; lastVideoMs
            // starts at -1 so that time 0 passes.
            if (ms > e.lastVideoMs) {
                e.lastVideoMs = ms;
                const int bytes = codec::EncodeWmVideoFrame(e.video, frame.data(), ms);
                if (bytes > 0)
                    writePacket(e.video, bytes,
                        av_rescale_q(e.video->packetPts, e.video->context->time_base,
                            AVRational {1, 1000}));
            }
        }
    }
}

// ---- WebcastServer ----

namespace {

enum class Mode { Plain, Framed, HeaderOnly };
// A client starts in Request, waits in Joining for a packet it can start with, then moves to
// Streaming. Closing takes no new stream data, but bytes already queued are still sent before the
// socket is closed.
enum class Phase { Request, Joining, Streaming, Closing };

uint32_t AddressValue(const sockaddr_in& peer)
{
    uint8_t b[4];
    std::memcpy(b, &peer.sin_addr.s_addr, 4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

int32_t SocketResult(int err)
{
    if (err == EACCES || err == EPERM)
        return E_ACCESSDENIED;
    return HRESULT_FROM_WIN32(WinsockErrorFromErrno(err));
}

// Uses the steady clock, so a change of the system's time doesn't move a request's deadline.
int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool ContainsNoCase(const std::string& text, const char* what)
{
    const std::string needle(what);
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
        [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); });
    return it != text.end();
}

} // namespace

struct WebcastServer::Client {
    int fd = -1;
    uint32_t address = 0;
    Phase phase = Phase::Request;
    Mode mode = Mode::Plain;
    std::string request;
    int64_t requestDeadline = 0;
    std::string out;
    // Bytes of out before this position were sent already; what lies from here on is still to go.
    size_t outAt = 0;
    // The stream's generation when this client got its header. Feed closes the client once the
    // stream has moved on.
    uint64_t generation = 0;
    uint64_t next = 0;
    uint32_t chunkSequence = 0;
    int64_t queuedMs = 0; // stream time of the newest packet queued
    bool counted = false; // in the client list
};

WebcastServer::WebcastServer(std::shared_ptr<WebcastStream> stream, int clientLimit,
    std::vector<AddressRule> rules, bool limitAddresses)
    : m_stream(std::move(stream))
    , m_limit(clientLimit)
    , m_rules(std::move(rules))
    , m_limitAddresses(limitAddresses)
{
}

WebcastServer::~WebcastServer()
{
    Close();
}

// Binds and listens, then starts the server thread. A port of 0 lets the system choose, and the
// port in use is written back to the caller. An empty address listens on all interfaces; other
// text must be a numeric IPv4 address, as no name is looked up.
int32_t WebcastServer::Open(int& port, const std::string& address)
{
    Close();
    m_quit = false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return SocketResult(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(uint16_t(port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        ::close(fd);
        return HRESULT_FROM_WIN32(WSAEADDRNOTAVAIL);
    }
    if (port < 0 || port > 65535 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        const int err = port < 0 || port > 65535 ? EINVAL : errno;
        ::close(fd);
        return SocketResult(err);
    }
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
    if (::pipe2(m_wakeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        ::close(fd);
        return SocketResult(errno);
    }
    // The pipe and the listening socket must exist before the callback and the thread are set up,
    // as both use them at once.
    m_listen = fd;
    m_stream->SetNotify([this] { Wake(); });
    m_thread = std::thread([this] { Run(); });
    return 0;
}

void WebcastServer::Close()
{
    // The callback goes first: SetNotify takes the stream's lock, so after it no Wake from the
    // stream can reach the pipe closed below. The thread is joined before the clients are touched,
    // because m_clients has no lock and belongs to the server thread while that runs.
    if (m_thread.joinable()) {
        m_stream->SetNotify({});
        m_quit = true;
        Wake();
        m_thread.join();
    }
    for (auto& c : m_clients)
        ::close(c->fd);
    m_clients.clear();
    {
        std::lock_guard lock(m_listMutex);
        m_addresses.clear();
    }
    for (int& fd : m_wakeFds) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (m_listen >= 0)
        ::close(m_listen);
    m_listen = -1;
}

std::vector<uint32_t> WebcastServer::Clients() const
{
    std::lock_guard lock(m_listMutex);
    return m_addresses;
}

// Ends the server thread's poll early. The pipe doesn't block, and a failed write to a full pipe
// can be ignored: unread bytes in it already make poll return.
void WebcastServer::Wake()
{
    if (m_wakeFds[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wakeFds[1], &byte, 1);
    }
}

void WebcastServer::Accept()
{
    // Takes all waiting connections; the listening socket doesn't block, so accept4 fails once
    // none is left and the loop ends.
    while (true) {
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &length,
            SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const uint32_t address = AddressValue(peer);
        if (m_limitAddresses && !Admitted(m_rules, address)) {
            ::close(fd);
            continue;
        }
        // Clients on their way out don't use up a place, but those still sending their request do.
        // With a limit of 5, a sixth connection gets the 503 reply and is closed without its
        // request being read.
        const auto busy = std::count_if(m_clients.begin(), m_clients.end(),
            [](const auto& c) { return c->phase != Phase::Closing; });
        if (busy >= m_limit) {
            static const char kBusy[] = "HTTP/1.0 503 Service Unavailable\r\n"
                                        "Content-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] const ssize_t n = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            continue;
        }
        // A small send buffer: a client that stops reading is seen falling
        // behind in stream time, not hidden by the kernel's queue.
        const int sendBuffer = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->address = address;
        c->requestDeadline = NowMs() + kRequestTimeoutMs;
        m_clients.push_back(std::move(c));
    }
}

// Called again whenever bytes arrive, until the blank line that ends the request's headers is
// there; before that, the text is kept and the phase stays Request. A request over 16384 bytes
// ends the client. The reply is then chosen from words in the text, and a streaming client is
// placed in the stream.
void WebcastServer::ServeRequest(Client& c)
{
    char buffer[4096];
    while (true) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            c.phase = Phase::Closing;
            return;
        }
        if (n < 0)
            break;
        c.request.append(buffer, size_t(n));
        if (c.request.size() > 16384) {
            c.phase = Phase::Closing;
            return;
        }
    }
    if (c.request.find("\r\n\r\n") == std::string::npos && c.request.find("\n\n") == std::string::npos)
        return;
    // This test has to come before the one for NSPlayer: a request with both words wants the
    // stream, and would otherwise get just the header.
    if (ContainsNoCase(c.request, "xPlayStrm=1"))
        c.mode = Mode::Framed;
    else if (ContainsNoCase(c.request, "NSPlayer"))
        c.mode = Mode::HeaderOnly;
    else
        c.mode = Mode::Plain;
    // Header and generation are read under one lock, so a Reset that comes right after this shows
    // up as a changed generation in Feed.
    const std::shared_ptr<const std::string> header = m_stream->Header(&c.generation);
    if (!header) {
        static const char kNone[] = "HTTP/1.0 503 Service Unavailable\r\n"
                                    "Content-Length: 0\r\nConnection: close\r\n\r\n";
        c.out = kNone;
        c.phase = Phase::Closing;
        Flush(c);
        return;
    }
    c.out = c.mode == Mode::Plain
        ? "HTTP/1.0 200 OK\r\nContent-Type: video/x-ms-asf\r\n"
          "Cache-Control: no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n"
        : "HTTP/1.0 200 OK\r\nContent-Type: application/x-mms-framed\r\n"
          "Cache-Control: no-cache\r\nPragma: no-cache\r\n"
          "Pragma: features=\"broadcast\"\r\nConnection: close\r\n\r\n";
    if (c.mode != Mode::Plain)
        c.out += ChunkHead('H', c.chunkSequence++, header->size(), 0x0C00);
    c.out += *header;
    // The client gets the header and is closed after its last byte. It never sets counted, so it
    // doesn't appear in the client list.
    if (c.mode == Mode::HeaderOnly) {
        c.phase = Phase::Closing;
        Flush(c);
        return;
    }
    // Join at the newest key frame when it is recent, else at the next one.
    const uint64_t start = m_stream->LatestStart();
    int64_t newest = 0;
    const auto at = start == UINT64_MAX ? std::vector<WebcastStream::Packet> {}
                                        : m_stream->From(start, 1, nullptr, &newest);
    // A start older than half the allowed lag is passed over, which leaves the other half before
    // Feed would call the client slow. The same happens when the packet was dropped between the
    // two calls and at is empty. Feed then skips packets until the next start.
    c.next = !at.empty() && newest - at.front().timeMs <= kMaxLagMs / 2 ? start
                                                                      : m_stream->NextSequence();
    c.phase = Phase::Joining;
    c.counted = true;
    Feed(c);
}

// Moves stream packets into the client's queue and decides when the client must go. It sends
// nothing itself; Flush does that. A generation change lets the queued bytes still go out, while a
// client that is too slow loses its queue and is closed at once.
void WebcastServer::Feed(Client& c)
{
    if (c.phase != Phase::Joining && c.phase != Phase::Streaming)
        return;
    if (m_stream->Generation() != c.generation) {
        c.phase = Phase::Closing; // a new encoding: the client reconnects
        return;
    }
    // A client whose queue does not drain falls behind the stream.
    if (c.phase == Phase::Streaming && c.outAt < c.out.size()) {
        int64_t newest = 0;
        // Asks for no packets, just for the newest time. The lag is judged only while bytes are
        // waiting, so a stream that pauses isn't held against a client that has taken everything.
        m_stream->From(UINT64_MAX, 0, nullptr, &newest);
        if (newest - c.queuedMs > kMaxLagMs) {
            c.phase = Phase::Closing;
            c.out.clear();
            c.outAt = 0;
            m_slowClosed.fetch_add(1);
            return;
        }
    }
    // Up to about 64 KB queued in the program per client.
    while (c.out.size() - c.outAt < 64 * 1024) {
        uint64_t oldest = 0;
        int64_t newest = 0;
        const auto packets = m_stream->From(c.next, 16, &oldest, &newest);
        // The packets this client needs next are gone from the stream. Going on would leave a hole
        // in its data, so it is closed and counted as slow.
        if (c.next < oldest) {
            c.phase = Phase::Closing;
            c.out.clear();
            c.outAt = 0;
            m_slowClosed.fetch_add(1);
            return;
        }
        if (packets.empty())
            return;
        for (const auto& p : packets) {
            c.next = p.sequence + 1;
            if (c.phase == Phase::Joining && !p.start)
                continue;
            // The first packet is sent as its join form, those after it as they are. The phase
            // changes here, so the rest of the same batch already counts as streaming.
            const std::string& bytes = c.phase == Phase::Joining ? *p.join : *p.bytes;
            c.phase = Phase::Streaming;
            c.queuedMs = p.timeMs;
            if (c.mode == Mode::Framed)
                c.out += ChunkHead('D', c.chunkSequence++, bytes.size(), 0);
            c.out += bytes;
        }
    }
}

// Sends until the queue is empty or the socket is full; what is left waits for the next pass.
// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which by
// default ends the program. On an error the queue is emptied too, as Run removes a closing client
// when nothing is left to send.
void WebcastServer::Flush(Client& c)
{
    while (c.outAt < c.out.size()) {
        const ssize_t n
            = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                break;
            c.phase = Phase::Closing;
            c.out.clear();
            c.outAt = 0;
            return;
        }
        c.outAt += size_t(n);
    }
    if (c.outAt == c.out.size()) {
        c.out.clear();
        c.outAt = 0;
    } else if (c.outAt > 256 * 1024) {
        c.out.erase(0, c.outAt);
        c.outAt = 0;
    }
}

// The server thread's loop: wait for a socket or a wake, accept, serve each client, remove the
// finished ones and publish the client list. The 250 ms timeout makes sure that request deadlines
// are checked even when nothing happens.
void WebcastServer::Run()
{
    std::vector<pollfd> fds;
    while (!m_quit.load()) {
        fds.clear();
        // The order matters: the wake pipe is at 0, the listening socket at 1 and client i at i +
        // 2. Accept appends its clients after the poll, so they have no entry in this pass and get
        // revents 0; erasing waits until the loop over the clients is done, which keeps the
        // indexes matched.
        fds.push_back({m_wakeFds[0], POLLIN, 0});
        fds.push_back({m_listen, POLLIN, 0});
        for (const auto& c : m_clients) {
            short events = POLLIN;
            if (c->outAt < c->out.size())
                events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
        }
        ::poll(fds.data(), nfds_t(fds.size()), 250);
        if (m_quit.load())
            break;
        if (fds[0].revents & POLLIN) {
            char drain[256];
            while (::read(m_wakeFds[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN)
            Accept();
        const int64_t now = NowMs();
        for (size_t i = 0; i < m_clients.size(); ++i) {
            Client& c = *m_clients[i];
            const short revents = i + 2 < fds.size() ? fds[i + 2].revents : 0;
            if (c.phase == Phase::Request) {
                if (revents & (POLLIN | POLLHUP | POLLERR))
                    ServeRequest(c);
                if (c.phase == Phase::Request && now > c.requestDeadline)
                    c.phase = Phase::Closing;
                continue;
            }
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                // Whatever a player sends once streaming is read and dropped;
                // its close ends the client.
                char sink[1024];
                const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    // A closing client that still has bytes queued keeps them when its peer ends
                    // its sending side, so a short reply can still go out. In the other cases the
                    // queue is dropped and the client leaves in this pass.
                    if (c.phase != Phase::Closing || c.outAt >= c.out.size())
                        c.phase = Phase::Closing, c.out.clear(), c.outAt = 0;
                }
            }
            Feed(c);
            Flush(c);
        }
        // Closed clients leave once their last bytes went out.
        for (auto it = m_clients.begin(); it != m_clients.end();) {
            Client& c = **it;
            if (c.phase == Phase::Closing && (c.outAt >= c.out.size() || c.fd < 0)) {
                ::close(c.fd);
                it = m_clients.erase(it);
            } else {
                ++it;
            }
        }
        // Clients is called from other threads and gets this copy, as m_clients itself has no
        // lock. The list has one entry per connection, so two players at one address appear twice.
        std::vector<uint32_t> addresses;
        for (const auto& c : m_clients) {
            if (c->counted && c->phase != Phase::Closing)
                addresses.push_back(c->address);
        }
        std::lock_guard lock(m_listMutex);
        m_addresses = std::move(addresses);
    }
}

// ---- WebcastKeeper ----

void WebcastKeeper::Pass(IWebcastControl& control)
{
    // While the start has failed, passes are counted down between tries. If kRetryPasses were 3,
    // two passes after a failure would return here and the third would try again. With the
    // countdown at 0 the start is tried at once.
    if (control.StartResult() < 0) {
        if (m_countdown > 0 && --m_countdown > 0)
            return;
        const int32_t result = control.Start();
        control.SetStartResult(result);
        if (result < 0)
            m_countdown = kRetryPasses;
        m_lastCount = 0;
        return;
    }
    if (!control.HasNetworkSink())
        return;
    const std::vector<uint32_t> clients = control.Clients();
    const auto count = uint32_t(clients.size());
    control.SetClientCount(count);
    // Runs for each client on each pass, so RegisterClient has to cope with addresses it already
    // knows.
    for (uint32_t address : clients)
        control.RegisterClient(address);
    // Only the steps from none to some and from some to none matter. For counts 0, 2, 3, 0 the
    // writing begins at 2 unless it already runs, nothing happens at 3, and it is restarted at the
    // last 0.
    if (count != m_lastCount) {
        if (m_lastCount == 0) {
            if (!control.Writing())
                control.BeginWriting();
        } else if (count == 0) {
            control.RestartWriting();
        }
        m_lastCount = count;
    }
}

} // namespace zk::webcast

// ---- WebcastPush ----

namespace zk::webcast {

WebcastPush::WebcastPush(std::shared_ptr<WebcastStream> stream, std::function<void(int32_t)> onError)
    : m_stream(std::move(stream))
    , m_onError(std::move(onError))
{
}

WebcastPush::~WebcastPush()
{
    Disconnect();
}

QString WebcastPush::FullUrl(const QString& url)
{
    return url.contains(QStringLiteral("://")) ? url : QStringLiteral("http://") + url;
}

// Starts the transfer on its own thread and waits for its outcome: m_connectState is 0 while open,
// 1 once connected and -1 after a failure. The fields are reset without the lock, which works
// because Disconnect has joined the old thread and the new one isn't running yet.
int32_t WebcastPush::Connect(const QString& url, const QString& user, const QString& password)
{
    Disconnect();
    m_url = FullUrl(url).toStdString();
    m_user = user.toStdString();
    m_password = password.toStdString();
    const std::string scheme = m_url.substr(0, m_url.find("://"));
    // The given text is tested for being empty, since FullUrl has already put a scheme in front
    // and m_url would pass the scheme test.
    if (url.trimmed().isEmpty() || (scheme != "http" && scheme != "https"))
        return HRESULT_FROM_WIN32(WSAEINVAL);
    m_quit = false;
    m_headerSent = false;
    m_joined = false;
    m_out.clear();
    m_outAt = 0;
    m_connectState = 0;
    m_connectResult = 0;
    m_stream->SetNotify([this] { m_wake.notify_all(); });
    m_thread = std::thread([this] { Run(); });
    // Connected once the transfer asks for its first bytes; a transfer that
    // ends before is the connect's failure.
    std::unique_lock lock(m_mutex);
    // Waits 2 seconds longer than libcurl's own connect timeout, so that libcurl's more exact
    // error normally arrives first.
    m_wake.wait_for(lock, std::chrono::milliseconds(kConnectTimeoutMs + 2000),
        [this] { return m_connectState != 0; });
    if (m_connectState == 1)
        return 0;
    const int32_t result = m_connectState < 0 ? m_connectResult : HRESULT_FROM_WIN32(WSAETIMEDOUT);
    // Disconnect takes this mutex, and the transfer's thread needs it to finish, so it must be
    // free before the join.
    lock.unlock();
    Disconnect();
    return result;
}

void WebcastPush::Disconnect()
{
    if (!m_thread.joinable())
        return;
    m_stream->SetNotify({});
    {
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// Called by libcurl on the push's thread whenever it can send more. It blocks until there are
// bytes, because returning 0 would tell libcurl that the body is complete. The header goes first,
// then the packets from a start on; a stop or a new encoding aborts the transfer.
size_t WebcastPush::Read(char* buffer, size_t room)
{
    std::unique_lock lock(m_mutex);
    if (m_connectState == 0) {
        m_connectState = 1;
        m_wake.notify_all();
    }
    while (m_outAt >= m_out.size()) {
        m_out.clear();
        m_outAt = 0;
        if (m_quit.load())
            return CURL_READFUNC_ABORT;
        if (!m_headerSent) {
            if (auto header = m_stream->Header(&m_generation)) {
                m_out = *header;
                m_headerSent = true;
                // Begins at the newest start the stream still keeps, however old it is; without
                // one, it takes packets from now on and skips those before the next start.
                m_next = m_stream->NextSequence();
                const uint64_t start = m_stream->LatestStart();
                if (start != UINT64_MAX)
                    m_next = start;
                continue;
            }
        } else {
            if (m_stream->Generation() != m_generation)
                return CURL_READFUNC_ABORT;
            uint64_t oldest = 0;
            for (const auto& p : m_stream->From(m_next, 16, &oldest)) {
                m_next = p.sequence + 1;
                if (!m_joined && !p.start)
                    continue;
                m_out += m_joined ? *p.bytes : *p.join;
                m_joined = true;
            }
            // The packets wanted next have been dropped. Unlike the server, which closes such a
            // client, the push goes on with the oldest one kept.
            if (m_next < oldest)
                m_next = oldest;
            if (!m_out.empty())
                continue;
        }
        // The stream signals without holding this mutex, so a signal can fall between the check
        // above and this wait. The timeout limits the delay from such a miss to 200 ms.
        m_wake.wait_for(lock, std::chrono::milliseconds(200));
    }
    // What doesn't fit stays for the next call: 5000 bytes with room for 4096 go out as 4096 and
    // then 904.
    const size_t n = std::min(room, m_out.size() - m_outAt);
    std::memcpy(buffer, m_out.data() + m_outAt, n);
    m_outAt += n;
    return n;
}

void WebcastPush::Run()
{
    CURL* curl = curl_easy_init();
    if (!curl) {
        if (m_onError)
            m_onError(E_OUTOFMEMORY);
        return;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: video/x-ms-asf");
    // The body has no known length, so it is sent in chunks. The empty Expect entry removes that
    // header, so the upload doesn't pause for the server's go-ahead.
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, m_url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(kConnectTimeoutMs));
    if (!m_user.empty() || !m_password.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, m_user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, m_password.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_READDATA, this);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION,
        +[](char* buffer, size_t size, size_t count, void* self) {
            return static_cast<WebcastPush*>(self)->Read(buffer, size * count);
        });
    // Drops the body of the answer; by default libcurl would write it to standard output.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    // Blocks for as long as the push lasts. During that time libcurl calls Read on this thread.
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (m_quit.load())
        return;
    // The transfer ended without being asked to: the publishing point broke
    // it or answered.
    int32_t result = E_FAIL;
    // A push has no natural end, so even a good status gives E_FAIL: 401 becomes E_ACCESSDENIED,
    // 404 and 200 both E_FAIL. When Read aborts because of a new encoding, libcurl returns an
    // error of its own and the last branch reports WSAECONNRESET.
    if (code == CURLE_OK && status >= 400)
        result = status == 401 || status == 403 ? E_ACCESSDENIED : E_FAIL;
    else if (code == CURLE_OPERATION_TIMEDOUT)
        result = HRESULT_FROM_WIN32(WSAETIMEDOUT);
    else if (code == CURLE_COULDNT_CONNECT)
        result = HRESULT_FROM_WIN32(WSAECONNREFUSED);
    else if (code == CURLE_COULDNT_RESOLVE_HOST)
        result = HRESULT_FROM_WIN32(WSAEINVAL);
    else if (code != CURLE_OK)
        result = HRESULT_FROM_WIN32(WSAECONNRESET);
    {
        std::lock_guard lock(m_mutex);
        if (m_connectState == 0) {
            // Never connected: Connect reports it.
            m_connectState = -1;
            m_connectResult = result;
            m_wake.notify_all();
            return;
        }
    }
    // Runs on the push's own thread and without the mutex. The callback must not call Connect or
    // Disconnect directly, as the thread would then try to join itself.
    if (m_onError)
        m_onError(result);
}

} // namespace zk::webcast
