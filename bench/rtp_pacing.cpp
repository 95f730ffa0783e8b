// The pacing of a call's RTP: a call placed through the telephone lines to a
// small SIP answerer in this process, its message played as RTP to a
// loopback receiver, against a bare loop sending the same 172-byte packets on
// clock_nanosleep absolute deadlines to a second receiver at the same time.
// Reports the inter-arrival jitter (|gap - 20 ms|) at p50 and p99 of both and
// the ratio of the p99s.
//
// rtp_pacing [seconds]   (60 by default)
#include "bench/BenchSupport.h"
#include "platform/telephony/CallMessagePlayer.h"
#include "platform/telephony/Telephony.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// CLOCK_MONOTONIC is not moved by setting the wall clock, so differences between arrivals stay
// true gaps.
uint64_t NowNs()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000'000u + uint64_t(t.tv_nsec);
}

// The port is left at 0 in the zeroed address, so the kernel picks a free one and getsockname
// reports it through port. Only loopback traffic reaches the socket.
int BoundSocket(uint16_t* port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    *port = ntohs(a.sin_port);
    return fd;
}

// Arrival times of the packets on `fd` until `stop`.
void Receive(int fd, std::vector<uint64_t>* arrivals, const std::atomic<bool>& stop)
{
    char buffer[2048];
    // The poll timeout bounds the wait to 50 ms, so the thread notices stop even when no packets
    // come. Arrival is stamped after recv returns, so this thread's own wake-up delay is part of
    // the jitter in both measurements.
    while (!stop.load()) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0)
            arrivals->push_back(NowNs());
    }
}

// Answers one INVITE with 200 and an SDP naming `rtpPort`; answers a BYE.
void Answer(int fd, uint16_t rtpPort, const std::atomic<bool>& stop)
{
    char buffer[8192];
    while (!stop.load()) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        sockaddr_in from {};
        socklen_t length = sizeof from;
        const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (got <= 0)
            continue;
        const QByteArray request(buffer, int(got));
        // Other requests get no reply; above all an ACK, which SIP never answers.
        if (!request.startsWith("INVITE") && !request.startsWith("BYE"))
            continue;
        QByteArray reply = "SIP/2.0 200 OK\r\n";
        // Echoes the headers that tie a reply to its request; trimming removes the carriage return
        // that the split leaves. The answer to INVITE adds a tag to To, while the To of a BYE is
        // copied as it came.
        for (const QByteArray& line : request.split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.startsWith("Via:") || l.startsWith("From:") || l.startsWith("Call-ID:") || l.startsWith("CSeq:"))
                reply += l + "\r\n";
            else if (l.startsWith("To:"))
                reply += l + (request.startsWith("INVITE") ? ";tag=bench" : "") + "\r\n";
        }
        // Stays empty for BYE, which gives a Content-Length of 0. For INVITE it directs the
        // caller's audio to rtpPort as payload type 0, PCMU.
        QByteArray body;
        if (request.startsWith("INVITE")) {
            body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio "
                + QByteArray::number(rtpPort) + " RTP/AVP 0\r\n";
            reply += "Contact: <sip:bench@127.0.0.1>\r\nContent-Type: application/sdp\r\n";
        }
        reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        ::sendto(fd, reply.constData(), size_t(reply.size()), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
}

// The bare reference: the same packets every 20 ms on absolute deadlines.
void BareLoop(uint16_t port, double seconds)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // A 12-byte RTP header, of which only the version is set, and 160 payload bytes, which is 20
    // ms at 8000 one-byte samples per second. The sequence number never advances; Receive does not
    // look at the contents.
    unsigned char packet[172] = {0x80, 0};
    timespec next {};
    clock_gettime(CLOCK_MONOTONIC, &next);
    // Fifty packets per second, so 60 seconds give 3000.
    const int count = int(seconds * 50);
    for (int i = 0; i < count; ++i) {
        // Each deadline is derived from the previous deadline and not from the current time, so
        // one late wake-up does not shift the packets after it.
        next.tv_nsec += 20'000'000;
        // Carries into seconds: 990,000,000 + 20,000,000 becomes 10,000,000 and one more second.
        // With tv_nsec at a full second or above, clock_nanosleep would return an error without
        // sleeping.
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
}

struct Jitter {
    double p50Us = 0;
    double p99Us = 0;
    size_t packets = 0;
};

// Turns arrival times into distances from the ideal gap: 20.3 ms between two packets gives 300 us,
// and one missing packet shows as a 40 ms gap, or 20000 us. Fewer than two arrivals leave both
// percentiles at 0.
Jitter Measure(const std::vector<uint64_t>& arrivals)
{
    std::vector<double> jitter;
    for (size_t i = 1; i < arrivals.size(); ++i)
        jitter.push_back(std::abs(double(arrivals[i] - arrivals[i - 1]) / 1000.0 - 20000.0));
    std::sort(jitter.begin(), jitter.end());
    Jitter j;
    j.packets = arrivals.size();
    if (!jitter.empty()) {
        j.p50Us = jitter[jitter.size() / 2];
        // With 3000 packets there are 2999 gaps, so p99 is index 2969 of the sorted values and p50
        // is index 1499.
        j.p99Us = jitter[std::min(jitter.size() - 1, jitter.size() * 99 / 100)];
    }
    return j;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : zk::bench::Scaled(60.0, 3.0);
    uint16_t sipPort = 0;
    uint16_t callPort = 0;
    uint16_t barePort = 0;
    // All three ports must be known before the threads start, as Answer receives callPort by
    // value.
    const int sip = BoundSocket(&sipPort);
    const int callRx = BoundSocket(&callPort);
    const int bareRx = BoundSocket(&barePort);
    // One flag ends all three threads; std::cref is needed because std::thread copies its
    // arguments.
    std::atomic<bool> stop {false};
    std::vector<uint64_t> callArrivals;
    std::vector<uint64_t> bareArrivals;
    std::thread answerer(Answer, sip, callPort, std::cref(stop));
    std::thread callReceiver(Receive, callRx, &callArrivals, std::cref(stop));
    std::thread bareReceiver(Receive, bareRx, &bareArrivals, std::cref(stop));

    // A message as long as the run, made of a tone file played in a loop.
    const QString tone = QStringLiteral("/tmp/rtp_pacing_tone.wav");
    // Five seconds of a 1000 Hz tone at 8000 samples per second; the loop below repeats it for the
    // length of the run.
    const QString make = QStringLiteral("ffmpeg -v error -y -f lavfi -i aevalsrc='0.5*sin(2*PI*1000*t)':s=8000:d=5 ")
        + tone;
    if (std::system(make.toUtf8().constData()) != 0) {
        std::fprintf(stderr, "rtp_pacing: ffmpeg failed\n");
        return 1;
    }
    // The only account points at the answerer's port on loopback, so the call stays inside this
    // process.
    zk::Telephony telephony({zk::SipAccount {QStringLiteral("bench"),
                                QStringLiteral("127.0.0.1:%1").arg(sipPort), {}, {}, {}}},
        nullptr);
    uint32_t line = 0;
    std::atomic<uint32_t> call {0};
    telephony.LineOpen(0, &line);
    telephony.LineMakeCall(line, &call, QStringLiteral("100"));
    zk::CallMessagePlayer player;
    player.SetLine(&telephony, line);
    player.Play(0, tone);
    // Started once the message is playing, and for the same number of seconds, so both senders
    // meet the same machine load.
    std::thread bare(BareLoop, barePort, seconds);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        long code = 0;
        // An event with code 1 rewinds the tone and runs it again, which carries a five-second
        // file through a longer run.
        if (player.WaitEvent(100, &code) && code == 1) {
            player.Rewind();
            player.Run();
        }
    }
    // The player works on this line, so it is stopped before the call is dropped and the line
    // closed.
    player.Stop();
    telephony.LineDrop(call.load());
    telephony.LineClose(line);
    bare.join();
    // The answerer and receivers keep running for a moment after the drop, so late packets and
    // requests are still taken in before stop is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.store(true);
    answerer.join();
    callReceiver.join();
    bareReceiver.join();

    // The arrival vectors have no lock; they are read only now that the joins above have ended the
    // threads filling them.
    const Jitter c = Measure(callArrivals);
    const Jitter b = Measure(bareArrivals);
    // The ratio is printed as 0 when the bare loop's p99 is 0, which avoids a division by zero if
    // nothing arrived there.
    std::printf("rtp_pacing %.0f s: call %zu packets, jitter p50 %.1f us p99 %.1f us; bare loop %zu packets, "
                "p50 %.1f us p99 %.1f us; p99 ratio %.2f\n",
        seconds, c.packets, c.p50Us, c.p99Us, b.packets, b.p50Us, b.p99Us, b.p99Us > 0 ? c.p99Us / b.p99Us : 0.0);
    return 0;
}
