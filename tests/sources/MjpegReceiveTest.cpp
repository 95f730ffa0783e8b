// The Motion JPEG receive states fed through a local stream socket in slices
// of 1, 7, 1460 and 65,536 bytes: every case gives the same pictures, errors,
// settings and timers in every slicing.
#include "sources/IpCamSocket.h"
#include "sources/MjpegReceive.h"
#include "tests/sources/MjpegTestSupport.h"
#include "tests/peers/PeerProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include "app/RegistryHelpers.h"
#include "platform/clock/Clock.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

namespace zk::test {

// Run clears and reads back the picture size under this key and Connect stores the device number
// there. SizedCamera reports the same key as its own, so the socket under test and the test meet
// on one set of values.
inline const QString kMjpegKey = QStringLiteral("Cameras\\feed");

// A camera whose picture size the test sets.
class SizedCamera final : public IXServerCamera {
public:
    QString RegistryRoot() const override { return kRegistryRoot; }
    QString KeyPath() const override { return kMjpegKey; }
    uint32_t IntervalHns() const override { return 666666; }
    QSize FrameSize() const override { return size; }
    bool AudioOn() const override { return false; }
    int AudioType() const override { return -1; }
    // Code and text are both kept, but Run hands on the text alone for comparison with a case's
    // expected error.
    void SetError(zk::HRESULT code, const QString& text) override
    {
        std::lock_guard lock(mutex);
        errors.push_back({code, text});
    }
    void ArmTimer(unsigned id, unsigned ms) override
    {
        std::lock_guard lock(mutex);
        timers.push_back({id, ms});
    }
    // The default is the size of Red(), Green() and Blue(), so pictures fit the camera unless a
    // case sets another frame. The size change cases send 80 x 48 against it.
    QSize size {64, 48};
    std::mutex mutex;
    std::vector<std::pair<zk::HRESULT, QString>> errors;
    std::vector<std::pair<unsigned, unsigned>> timers;
};

// Decodes what it is given and records each delivered picture's size and the
// colour at its centre.
class RecordingHandOff final : public JpegHandOff {
public:
    // The centre pixel is enough to tell the test pictures apart, as each is made from one colour.
    struct Picture {
        QSize size;
        Rgb centre;
    };
    RecordingHandOff()
        : m_inner(Target())
    {
    }
    // The inner hand-off decodes first and its callback leaves the pixels in m_last, so when it
    // reports Delivered that buffer holds this very picture. For 640 x 480 the pixel looked at is
    // (320, 240). Other results are passed back without a record.
    JpegHandOffResult Deliver(
        QByteArrayView jpeg, const JpegHandOffOptions& options, QSize& size) override
    {
        const JpegHandOffResult r = m_inner.Deliver(jpeg, options, size);
        if (r == JpegHandOffResult::Delivered)
            pictures.push_back({size,
                PixelAt(m_last.data(), size.width(), size.height(), size.width() / 2,
                    size.height() / 2, true)});
        return r;
    }
    void SetInputChannel(int channel) override { channels.push_back(channel); }
    // Keeps the length it is given, not the sound itself. The first sample is read without a look
    // at the length, so a block must hold at least one 16-bit sample.
    void DeliverAudio(uint8_t* pcm, long length) override
    {
        audio.push_back(length);
        firstSample = reinterpret_cast<int16_t*>(pcm)[0];
    }
    std::vector<Picture> pictures;
    std::vector<int> channels;
    std::vector<long> audio;
    int16_t firstSample = 0;

private:
    JpegRingTarget Target()
    {
        JpegRingTarget t;
        // Each picture overwrites the one before it. Deliver therefore has to take its pixel
        // before the next picture is decoded.
        t.bufferCallback = [this](uint8_t* p, long n) { m_last.assign(p, p + n); };
        return t;
    }
    // Declared ahead of m_inner, so it is built before and destroyed after the hand-off whose
    // callback writes to it.
    std::vector<uint8_t> m_last;
    DecodingJpegHandOff m_inner;
};

// A socket on one end of a stream pair; the test writes the other.
class FedSocket final : public CIpCamSocket {
public:
    using CIpCamSocket::CIpCamSocket;
    // Calls the receive handler by hand, without an event loop, so the test alone decides how many
    // bytes are waiting at each read.
    void Offer() { OnReceive(0); }
};

// Owns the socket and the peer descriptor. The other descriptor of the pair goes to the socket
// through Attach in Open, so it is not closed here.
struct Fed {
    std::unique_ptr<FedSocket> socket;
    int peer = -1;
    ~Fed()
    {
        if (socket)
            socket->Close();
        if (peer >= 0)
            ::close(peer);
    }
    // Writes the slice and offers reads until the socket takes no more.
    void Feed(const char* data, size_t length)
    {
        // Sending never blocks: when the pair is full, send fails, the stall is counted and Drain
        // tries to make room. Stalls add up over the whole call and are not reset by a success.
        // After the third the rest of the slice is dropped, which is how a socket that has stopped
        // reading ends the loop.
        size_t sent = 0;
        int stalls = 0;
        while (sent < length && stalls < 3) {
            // Without MSG_NOSIGNAL, writing to a pair whose other end has been closed would raise
            // SIGPIPE and end the test program. With it, the write just counts as a stall.
            const ssize_t n = ::send(peer, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                sent += size_t(n);
            else
                ++stalls; // a full socket that is no longer read
            Drain();
        }
    }
    void Drain()
    {
        // The bound keeps a socket that neither takes bytes nor changes state from hanging the
        // test.
        for (int guard = 0; guard < 100000; ++guard) {
            // Starts at 0, so a query that leaves it untouched ends the loop like an empty socket.
            unsigned long waiting = 0;
            socket->IOCtlReadable(waiting);
            if (waiting == 0 || socket->m_state == 0)
                return;
            const int before = socket->m_fillA;
            const int state = socket->m_state;
            socket->Offer();
            // An unchanged fill alone does not prove a standstill, because a read may add as many
            // bytes as a finished picture frees. The loop gives up only if the state is unchanged
            // too and the buffer was already full, which is one byte less than its size.
            if (socket->m_fillA == before && socket->m_state == state && before >= CIpCamSocket::kReceiveBufferBytes - 1)
                return;
        }
    }
};

// Cases fills these fields by position, so a new field belongs at the end and needs a default.
// Otherwise the values of the existing cases would shift.
struct StreamCase {
    const char* name;
    int state;
    int device = 0;
    QByteArray boundary;
    QByteArray stream;
    // The expected colours in order of delivery. An empty list means that no picture may come out.
    std::vector<Rgb> pictures;
    QSize frame {64, 48};
    // The size expected of each delivered picture. It can differ from the size sent: the 640 x 240
    // field has to come out as 640 x 480.
    QSize delivered {64, 48};
    // Empty means that no error may be reported. Otherwise exactly one error with this text is
    // expected.
    QString error;
    int endState = 1; // 1: the state it started in
    // Stored as the request the socket has sent. Its HTTP version matters: a chunked answer is
    // unpacked after an HTTP/1.1 request, but taken as it stands after an HTTP/1.0 one.
    QByteArray request = "GET /video HTTP/1.1\r\nHost: x\r\n\r\n";
};

// Holds copies, so the result of the first slicing can still be compared after its socket,
// hand-off and camera are gone.
struct Outcome {
    std::vector<QSize> sizes;
    std::vector<Rgb> colours;
    std::vector<QString> errors;
    std::vector<std::pair<unsigned, unsigned>> timers;
    std::vector<int> channels;
    std::vector<long> audio;
    int state = 0;
    int xres = 0, yres = 0;
};

class MjpegStreamFeed : public ::testing::Test {
protected:
    TempDataRoot root;
    // No test of this fixture advances the clock, so no time passes for the socket however long a
    // run of one-byte slices takes.
    zk::TestClock clock {1000000};
    // One per connection, as the connection thread has its own.
    std::optional<SizedCamera> camera;

    // Puts the socket straight into the case's state with no connecting and no request: one end of
    // the pair is attached, the buffers are sized, and state, device, saved request and tick are
    // set directly. The returned hand-off is shared with the socket, so its records outlive Fed.
    std::shared_ptr<RecordingHandOff> Open(Fed& fed, const StreamCase& c)
    {
        RegisterMjpegReceiveStates();
        int pair[2];
        // EXPECT and not ASSERT, because ASSERT can be used only in functions that return void.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fed.peer = pair[1];
        auto handOff = std::make_shared<RecordingHandOff>();
        // A new camera drops the errors and timers of the previous run. The socket is given its
        // address, so the earlier Fed must be gone before Open is called again; in Run it goes out
        // of scope on return.
        camera.emplace();
        camera->size = c.frame;
        fed.socket = std::make_unique<FedSocket>(IpCamServices {&*camera, &clock, nullptr, handOff},
            1, QString::fromLatin1(c.boundary), QStringLiteral("/video"), QString(), QString(),
            QStringLiteral("\r\n\r\n"));
        EXPECT_TRUE(fed.socket->Attach(pair[0]));
        fed.socket->m_receive.assign(CIpCamSocket::kReceiveBufferBytes, 0);
        fed.socket->m_audio.assign(CIpCamSocket::kAudioBufferBytes, 0);
        fed.socket->m_state = c.state;
        fed.socket->m_device = c.device;
        fed.socket->m_savedRequest = QString::fromLatin1(c.request);
        fed.socket->m_lastTick = uint32_t(clock.NowMs());
        return handOff;
    }

    // Plays one case with a new socket and camera and gathers what they recorded. The last slice
    // may be shorter: 10 bytes in slices of 7 go as 7 and 3.
    Outcome Run(const StreamCase& c, size_t slice)
    {
        // The data root lasts for the whole test, so a size stored by an earlier case or slicing
        // would still be there. From zero, a value other than zero afterwards must come from this
        // run.
        SetRegDword(kRegistryRoot, kMjpegKey, QStringLiteral("xres"), 0);
        SetRegDword(kRegistryRoot, kMjpegKey, QStringLiteral("yres"), 0);
        Fed fed;
        auto handOff = Open(fed, c);
        for (size_t at = 0; at < size_t(c.stream.size()); at += slice)
            fed.Feed(c.stream.constData() + at, std::min(slice, size_t(c.stream.size()) - at));
        Outcome o;
        for (const auto& p : handOff->pictures) {
            o.sizes.push_back(p.size);
            o.colours.push_back(p.centre);
        }
        for (const auto& e : camera->errors)
            o.errors.push_back(e.second);
        o.timers = camera->timers;
        o.channels = handOff->channels;
        o.audio = handOff->audio;
        o.state = fed.socket->m_state;
        o.xres = int(GetRegDword(kRegistryRoot, kMjpegKey, QStringLiteral("xres"), 0));
        o.yres = int(GetRegDword(kRegistryRoot, kMjpegKey, QStringLiteral("yres"), 0));
        return o;
    }
};

// Given as the boundary, these two bytes select cutting by JPEG markers instead of by a boundary
// line. Latin-1 turns each byte into one character, so they survive the conversion to QString.
const QByteArray kMarkers("\xFF\xD9", 2);

// Encoded once and then shared. QByteArray copies on write, so a caller that inserts into its copy
// leaves this one unchanged.
QByteArray Red()
{
    static const QByteArray j = MakeJpeg(64, 48, kRed);
    return j;
}
QByteArray Green()
{
    static const QByteArray j = MakeJpeg(64, 48, kGreen);
    return j;
}
QByteArray Blue()
{
    static const QByteArray j = MakeJpeg(64, 48, kBlue);
    return j;
}

// No boundary line follows the last part. Where a part ends at the next boundary, the last picture
// therefore stays undelivered: three sent, two expected.
QByteArray Parts(const QByteArray& boundaryLine, std::initializer_list<QByteArray> pictures)
{
    QByteArray s;
    for (const QByteArray& p : pictures)
        s += boundaryLine + "\r\nContent-Type: image/jpeg\r\n\r\n" + p + "\r\n";
    return s;
}

// Parts whose headers give their length ("Content-Length"); `lengthSlip`
// is added to each given length (a camera that counts wrong).
QByteArray LengthParts(const QByteArray& boundaryLine, std::initializer_list<QByteArray> pictures,
    std::initializer_list<int> lengthSlip = {})
{
    QByteArray s;
    // Slips are matched to the pictures in order, and pictures beyond the end of the list get 0. A
    // picture of 900 bytes with a slip of -9 is announced as 891.
    auto slip = lengthSlip.begin();
    for (const QByteArray& p : pictures) {
        const int given = int(p.size()) + (slip != lengthSlip.end() ? *slip++ : 0);
        // The lower-case name and the two blanks are deliberate variations: the length must be
        // found whatever the case of the header and the space before the number.
        s += boundaryLine + "\r\nContent-Type: image/jpeg\r\ncontent-length:  " + QByteArray::number(given)
            + "\r\n\r\n" + p + "\r\n";
    }
    return s;
}

QByteArray Header(const QByteArray& contentType, const QByteArray& version = "HTTP/1.0 200 OK")
{
    return version + "\r\nContent-Type: " + contentType + "\r\n\r\n";
}

// A record is 4 + 40 + 4 = 48 bytes. The filler holds no 0xFF byte, so a record cannot bring a
// JPEG marker of its own.
QByteArray Record()
{
    QByteArray r("MJPG", 4);
    r += QByteArray(40, 'r');
    r += QByteArray(4, '\0');
    return r;
}

// The picture is taken by value, so the write at byte 14 goes to a separate copy and not to the
// shared Red() or Green(). The channel cases expect this byte back through SetInputChannel.
QByteArray WithChannel(QByteArray jpeg, char channel)
{
    jpeg[14] = channel;
    return jpeg;
}

// Sizes are written in hexadecimal and a chunk of size 0 ends the body. With 2000 bytes in pieces
// of 777 the sizes read 309, 309 and 1be. The pieces take no account of the parts, so a chunk
// header can fall in the middle of a picture.
QByteArray Chunked(const QByteArray& body, int size)
{
    QByteArray out;
    for (qsizetype at = 0; at < body.size(); at += size) {
        const QByteArray piece = body.mid(at, size);
        out += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The length is text, so a case can give one that is negative or too large for an int. Nothing
// separates the body from the next part, so a usable length is what marks its end.
QByteArray Part6(const QByteArray& length, const QByteArray& body)
{
    return "--x\r\nContent-Type: image/jpeg\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

// The names do more than label a failure. The slicing test looks for "size change", "channel" and
// "audio" in them and then makes further checks, while a name without "size change" must leave the
// stored width at 0 and arm no timer.
std::vector<StreamCase> Cases()
{
    const QByteArray field = MakeJpeg(640, 240, kGreen);
    const QByteArray big = MakeJpeg(80, 48, kRed);
    // Four bytes of marker and length, 0x0010, then the 16 sample bytes it counts. Expanded to
    // 16-bit samples they make 32 bytes, the length the audio cases expect.
    const QByteArray audioBlock = QByteArray("\xFF\xED\x00\x10", 4) + QByteArray(16, char(0xD5));
    const QByteArray junk(500, 'j');
    std::vector<StreamCase> cases;
    // The closing boundary line is what completes the third picture.
    cases.push_back({"state 5 video boundary", 5, 9, "--video boundary--\r\n",
        "HTTP/1.0 200 OK\r\n\r\n" + Parts("--video boundary--", {Red(), Green(), Blue()})
            + "--video boundary--\r\nContent-Type: image/jpeg\r\n\r\n",
        {kRed, kGreen, kBlue}});
    // The socket starts with a bare "--" and must learn the rest from the answer, here with the
    // parameter misspelt, quoted and given without dashes. Four pictures go out and three are
    // expected, and the state moves on to -4.
    cases.push_back({"-3 boundry= quoted without dashes", -3, 8, "--",
        Header("multipart/x-mixed-replace; boundry=\"frame\"")
            + Parts("--frame", {Red(), Green(), Blue(), Red()}),
        {kRed, kGreen, kBlue}, {64, 48}, {64, 48}, {}, -4});
    cases.push_back({"-3 401", -3, 8, "--",
        "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", {}, {64, 48}, {64, 48},
        "HTTP: 401 Unauthorized", 0});
    // The 500 bytes of junk are longer than the stretch searched for a start marker. That part
    // yields nothing, but Green behind it must still arrive. Blue has no boundary after it and
    // stays out.
    cases.push_back({"-4 boundary without FF D8 within 400 bytes", -4, 8, "--b",
        Parts("--b", {Red()}) + "--b\r\n" + junk + Parts("--b", {Green(), Blue()}), {kRed, kGreen}});
    cases.push_back({"-5 boundary without FF D8 within 200 bytes", -5, 51, "--b",
        Parts("--b", {Red()}) + "--b\r\n" + QByteArray(300, 'j') + Parts("--b", {Green(), Blue()}),
        {kRed, kGreen}});
    cases.push_back({"-4 markers: one picture and four bytes", -4, 144, kMarkers,
        "HTTP/1.0 200 OK\r\n\r\n" + Red() + Green() + Blue().left(4), {kRed, kGreen}});
    cases.push_back({"-4 640 x 240 field", -4, 144, kMarkers, field + field.left(4), {kGreen},
        {640, 480}, {640, 480}});
    cases.push_back({"-4 size change", -4, 144, kMarkers, big + big + big.left(4), {}});
    // Unlike the marker case above, the size change here ends in state 0, so Red, which would fit
    // the frame, is not delivered either.
    cases.push_back({"state 5 size change stops", 5, 9, "--video boundary--\r\n",
        Parts("--video boundary--", {big, Red()}) + "--video boundary--\r\n\r\n", {}, {64, 48}, {64, 48},
        {}, 0});
    // Another header line follows the boundary parameter, so its value has to end at the line
    // break: w1 and nothing of "width".
    cases.push_back({"-3 CR LF wi", -3, 8, "--",
        "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=w1\r\nwidth: 9\r\n\r\n"
            + Parts("--w1", {Red(), Green(), Blue()}),
        {kRed, kGreen}, {64, 48}, {64, 48}, {}, -4});
    cases.push_back({"-3 LF LF", -3, 8, "--",
        "HTTP/1.0 200 OK\nContent-Type: multipart/x-mixed-replace;boundary=l2\n\n"
            + Parts("--l2", {Red(), Green(), Blue()}),
        {kRed, kGreen}, {64, 48}, {64, 48}, {}, -4});
    // The two dashes go in front of the parameter exactly as given, even when it has dashes of its
    // own, which makes four on the wire.
    cases.push_back({"-3 ----myboundary on the wire", -3, 8, "--",
        Header("multipart/x-mixed-replace;boundary=--myboundary")
            + Parts("----myboundary", {Red(), Green(), Blue()}),
        {kRed, kGreen}, {64, 48}, {64, 48}, {}, -4});
    {
        // One record is placed inside the picture, behind its eighth byte. Red is still expected,
        // so records must be taken out of a picture as well as from between pictures.
        QByteArray withRecord = Red();
        withRecord.insert(8, Record());
        cases.push_back({"-5 MJPG records", -5, 51, kMarkers,
            Record() + withRecord + Record() + Green() + Record() + Blue() + Blue().left(4),
            {kRed, kGreen, kBlue}});
    }
    // Zero, a negative number, one more than the largest 32-bit int, and the buffer size itself,
    // which cannot fit because the buffer fills to one byte less. Each must cost its own part
    // only: Green behind it is delivered.
    for (const QByteArray& length : {QByteArray("0"), QByteArray("-1"), QByteArray("2147483648"),
             QByteArray::number(CIpCamSocket::kReceiveBufferBytes)}) {
        cases.push_back({"-6 bad length", -6, 149, "--",
            Part6(length, Red()) + Part6(QByteArray::number(Green().size()), Green()), {kGreen}});
    }
    cases.push_back({"-6 two parts", -6, 149, "--",
        Part6(QByteArray::number(Red().size()), Red()) + Part6(QByteArray::number(Blue().size()), Blue()),
        {kRed, kBlue}});
    // A part whose headers give its length goes out once it is all there,
    // without waiting for the next boundary: the last one too. A length
    // that does not end at the picture's EOI leaves the part to the
    // boundary.
    cases.push_back({"-4 parts with their length, the last one without a boundary after it", -4, 8, "--b",
        LengthParts("--b", {Red(), Green(), Blue()}), {kRed, kGreen, kBlue}});
    // Red is announced 9 bytes short and Blue 40 bytes long. Both must still come out whole, cut
    // at the boundary that follows them.
    cases.push_back({"-4 a length short or long of the picture", -4, 8, "--b",
        LengthParts("--b", {Red(), Green(), Blue(), Red()}, {-9, 0, 40, 0}), {kRed, kGreen, kBlue, kRed}});
    cases.push_back({"-4 a wrong length on the last part waits for the boundary", -4, 8, "--b",
        LengthParts("--b", {Red(), Green()}, {0, -1}), {kRed}});
    cases.push_back({"-5 parts with their length", -5, 51, "--b", LengthParts("--b", {Red(), Green()}),
        {kRed, kGreen}});
    cases.push_back({"state 5 parts with their length", 5, 9, "--video boundary--\r\n",
        "HTTP/1.0 200 OK\r\n\r\n" + LengthParts("--video boundary--", {Red(), Green(), Blue()}),
        {kRed, kGreen, kBlue}});
    cases.push_back({"-4 device 161 channel by length", -4, 161, "--b",
        LengthParts("--b", {WithChannel(Red(), 3), WithChannel(Green(), 5)}), {kRed, kGreen}});
    // Sound after the picture's EOI, inside the part: the part is still cut
    // at the boundary.
    cases.push_back({"-4 device 28 audio with lengths", -4, 28, "--MOBO",
        LengthParts("--MOBO", {Red() + QByteArray("\xFF\xED\x00\x10", 4) + QByteArray(16, char(0xD5)), Green()})
            + "--MOBO\r\n\r\n" + Blue(),
        {kRed, kGreen}});
    cases.push_back({"-4 device 28 audio", -4, 28, "--MOBO",
        Parts("--MOBO", {Red() + audioBlock, Green()}) + "--MOBO\r\n\r\n" + Blue(), {kRed, kGreen}});
    cases.push_back({"-4 device 161 channel", -4, 161, kMarkers,
        WithChannel(Red(), 3) + WithChannel(Green(), 5) + Blue().left(4), {kRed, kGreen}});
    // Markers: a picture goes once its EOI is held, found by walking its
    // segments (not at the next picture's start marker), the last one too;
    // what comes between pictures (a multipart camera's part headers) is
    // dropped. An EXIF thumbnail's own EOI inside APP1 does not end the
    // picture; one cut short before the next picture's start is dropped.
    {
        const QByteArray thumbnail = MakeJpeg(16, 16, kBlue);
        QByteArray withThumbnail = Red();
        const QByteArray app1 = QByteArray("Exif\0\0", 6) + thumbnail;
        // A JPEG segment length counts its own two bytes and is stored high byte first: 700 bytes
        // of data give 702, written as 02 BE. The segment goes in at offset 2, right behind the
        // start-of-image marker.
        const int length = int(app1.size()) + 2;
        withThumbnail.insert(2, QByteArray("\xFF\xE1", 2) + char(length >> 8) + char(length & 0xFF) + app1);
        for (int device : {1, 144}) {
            cases.push_back({"-4 markers: each picture at its EOI", -4, device, kMarkers,
                "HTTP/1.0 200 OK\r\n\r\n" + Red() + Green() + Blue(), {kRed, kGreen, kBlue}});
            cases.push_back({"-4 markers over multipart parts", -4, device, kMarkers,
                Parts("--b", {Red(), Green(), Blue()}), {kRed, kGreen, kBlue}});
            cases.push_back({"-4 markers: EXIF thumbnail", -4, device, kMarkers,
                withThumbnail + Green(), {kRed, kGreen}});
            cases.push_back({"-4 markers: a picture cut short", -4, device, kMarkers,
                Red().left(Red().size() / 2) + Green() + Blue(), {kGreen, kBlue}});
        }
        cases.push_back({"-5 MJPG records, each picture at its EOI", -5, 51, kMarkers,
            Record() + Red() + Record() + Green(), {kRed, kGreen}});
    }
    cases.push_back({"-3 chunked answer", -3, 8, "--",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
        "multipart/x-mixed-replace;boundary=c\r\n\r\n"
            + Chunked(Parts("--c", {Red(), Green(), Blue(), Red()}), 777),
        {kRed, kGreen, kBlue}, {64, 48}, {64, 48}, {}, -4});
    // The first chunk is well formed, 0x10 being its 16 characters. The next size, "zz", is not
    // hexadecimal and must stop the stream with one error.
    cases.push_back({"-3 bad chunk size", -3, 8, "--",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
        "multipart/x-mixed-replace;boundary=c\r\n\r\n10\r\n0123456789abcdef\r\nzz\r\n",
        {}, {64, 48}, {64, 48}, "HTTP: bad chunked encoding", 0});
    // The answer claims to be chunked but its body is not. Unpacking it would take "--c" for a
    // chunk size, so the two pictures show that the claim was ignored.
    StreamCase plain {"-3 HTTP/1.0 request is never de-chunked", -3, 8, "--",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: "
        "multipart/x-mixed-replace;boundary=c\r\n\r\n"
            + Parts("--c", {Red(), Green(), Blue()}),
        {kRed, kGreen}, {64, 48}, {64, 48}, {}, -4};
    plain.request = "GET /video HTTP/1.0\r\n\r\n";
    cases.push_back(plain);
    return cases;
}

TEST_F(MjpegStreamFeed, EveryCaseGivesTheSameResultInEverySlicing)
{
    for (const StreamCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::optional<Outcome> first;
        // The largest slice runs first and becomes the reference for timers, channels, sound and
        // stored size. One-byte slices split each marker, header and boundary at every possible
        // place.
        for (size_t slice : {size_t(65536), size_t(1460), size_t(7), size_t(1)}) {
            SCOPED_TRACE(slice);
            const Outcome o = Run(c, slice);
            // ASSERT, because the loop below indexes the outcome by the case's list and would run
            // past the end of a shorter one.
            ASSERT_EQ(o.colours.size(), c.pictures.size());
            for (size_t i = 0; i < c.pictures.size(); ++i) {
                // JPEG is lossy, so colours are compared within a tolerance of 20.
                EXPECT_TRUE(Near(o.colours[i], c.pictures[i], 20)) << i;
                EXPECT_EQ(o.sizes[i], c.delivered);
            }
            EXPECT_EQ(o.state, c.endState == 1 ? c.state : c.endState);
            if (c.error.isEmpty())
                EXPECT_TRUE(o.errors.empty());
            else
                EXPECT_EQ(o.errors, std::vector<QString> {c.error});
            if (!first) {
                first = o;
                continue;
            }
            EXPECT_EQ(o.timers, first->timers);
            EXPECT_EQ(o.channels, first->channels);
            EXPECT_EQ(o.audio, first->audio);
            EXPECT_EQ(o.xres, first->xres);
            EXPECT_EQ(o.yres, first->yres);
        }
        // What only some cases show.
        const QString name = QString::fromLatin1(c.name);
        if (name.contains(QStringLiteral("size change"))) {
            EXPECT_EQ(first->xres, 80);
            EXPECT_EQ(first->yres, 48);
            // Once, however many pictures of that size follow: every arming
            // would put the restart off again.
            EXPECT_EQ(first->timers, (std::vector<std::pair<unsigned, unsigned>> {{777u, 250u}}));
        } else {
            // Run set the value to 0 beforehand, so this shows that no new picture size was
            // stored.
            EXPECT_EQ(first->xres, 0);
            EXPECT_TRUE(first->timers.empty());
        }
        if (name.contains(QStringLiteral("channel"))) {
            EXPECT_EQ(first->channels, (std::vector<int> {3, 5}));
        }
        if (name.contains(QStringLiteral("audio"))) {
            EXPECT_EQ(first->audio, std::vector<long> {32});
        }
    }
}

TEST_F(MjpegStreamFeed, ALawExpandsToTheG711Table)
{
    // G.711 inverts the bits of 0x55. 0x80 becomes 0xD5: positive, segment 5, step 5, so ((5 * 16)
    // + 264) * 16 = 5504. 0xD5 and 0x55 are the two values next to zero, 0xAA and 0x2A the two
    // extremes.
    const uint8_t alaw[] = {0xD5, 0x55, 0x2A, 0xAA, 0x80};
    int16_t pcm[5];
    ExpandALaw(alaw, 5, pcm);
    EXPECT_EQ(pcm[0], 8);
    EXPECT_EQ(pcm[1], -8);
    EXPECT_EQ(pcm[2], -32256);
    EXPECT_EQ(pcm[3], 32256);
    EXPECT_EQ(pcm[4], 5504);
}

TEST_F(MjpegStreamFeed, ABoundarylessStreamFillsTheBufferOnceAndStops)
{
    StreamCase c {"no boundary", -4, 8, "--myboundary", {}, {}};
    Fed fed;
    Open(fed, c);
    const QByteArray chunk(65536, 'x');
    // More than the buffer holds; the socket stops reading when it is full.
    for (int i = 0; i < 25; ++i)
        fed.Feed(chunk.constData(), size_t(chunk.size()));
    // One byte of the buffer is left free, so this is the fill at which Drain gives up and the
    // remaining chunks are dropped.
    EXPECT_EQ(fed.socket->m_fillA, CIpCamSocket::kReceiveBufferBytes - 1);
    const MjpegScanCounts counts = ScanCounts(*fed.socket);
    EXPECT_EQ(counts.received, uint64_t(CIpCamSocket::kReceiveBufferBytes - 1));
    // Each byte is looked at about once: no rescans.
    EXPECT_LE(counts.scanned, counts.received + 25 * 16);
    // Further offers read and scan nothing.
    fed.socket->Offer();
    EXPECT_EQ(ScanCounts(*fed.socket).scanned, counts.scanned);
    EXPECT_EQ(fed.socket->m_fillA, CIpCamSocket::kReceiveBufferBytes - 1);
}

// ---------------------------------------------------------------------------
// Against loopback peers: a fake camera answering one picture per request,
// and ffmpeg's own HTTP server, which answers HTTP/1.1 requests chunked.

using zk::test::Pump;

// Here the sockets really connect and are driven by the events that Pump handles, not by Offer.
// What the camera was asked for is read from the log that the fake camera writes.
class MjpegPeersIntegration : public ::testing::Test {
protected:
    TempDataRoot root;
    zk::TestClock clock {1000000};
    SizedCamera camera;
    QTemporaryDir dir;
    std::shared_ptr<RecordingHandOff> handOff = std::make_shared<RecordingHandOff>();

    // The file is closed when f goes out of scope, so the picture is complete on disk before the
    // peer that reads it is started.
    QString Picture(const char* name, const QByteArray& jpeg)
    {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(jpeg);
        return path;
    }
    QString LogPath() const { return dir.filePath(QStringLiteral("requests.log")); }
    // The log holds one JSON object per line. A log that does not exist yet counts as no requests,
    // and a line that cannot be parsed still counts, with an empty path.
    QStringList Requests() const
    {
        QFile f(LogPath());
        QStringList paths;
        if (!f.open(QIODevice::ReadOnly))
            return paths;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.isEmpty())
                paths << QJsonDocument::fromJson(line).object().value(QStringLiteral("path")).toString();
        }
        return paths;
    }
    // Red is given before green, and the tests rely on the answers alternating in that order: even
    // ones red, odd ones green.
    std::unique_ptr<PeerProcess> FakeCamera(QStringList extra)
    {
        QStringList args {SourcePath(QStringLiteral("tests/peers/mjpeg_fake_camera.py")), QStringLiteral("--port"),
            QStringLiteral("{port}"), QStringLiteral("--log"), LogPath(), QStringLiteral("--jpeg"),
            Picture("red.jpg", Red()), QStringLiteral("--jpeg"), Picture("green.jpg", Green())};
        auto peer = std::make_unique<PeerProcess>(QStringLiteral("python3"), args + extra);
        EXPECT_TRUE(peer->start()) << peer->error().toStdString();
        return peer;
    }
    std::unique_ptr<CIpCamSocket> Connect(uint16_t port, int model, int device, const QByteArray& boundary,
        const QString& path)
    {
        RegisterMjpegReceiveStates();
        // Open sets m_device directly. Here the device number goes in through the registry, before
        // the socket is built.
        SetRegDword(kRegistryRoot, kMjpegKey, QStringLiteral("ip_device"), DWORD(device));
        auto socket = std::make_unique<CIpCamSocket>(IpCamServices {&camera, &clock, nullptr, handOff},
            model, QString::fromLatin1(boundary), path, QString(), QString(), QStringLiteral("\r\n\r\n"));
        socket->m_host = QStringLiteral("127.0.0.1");
        socket->m_port = port;
        EXPECT_TRUE(socket->Create());
        // The result is not looked at: a connection that fails shows up as a Pump in the test that
        // runs out of time waiting for pictures.
        socket->Connect("127.0.0.1", port);
        return socket;
    }
};

TEST_F(MjpegPeersIntegration, OneRequestPerPictureOnTheKeptAliveConnection)
{
    for (int device : {70, 100, 157}) {
        SCOPED_TRACE(device);
        // The log and the hand-off are shared by the three rounds, so both are emptied before the
        // next camera starts. Otherwise the counts below would include earlier devices.
        QFile::remove(LogPath());
        handOff->pictures.clear();
        auto peer = FakeCamera({});
        auto socket = Connect(peer->port(), 1, device, kMarkers, QStringLiteral("/jpg/image.jpg"));
        ASSERT_TRUE(Pump(20000, [&] { return handOff->pictures.size() >= 200; }));
        const auto requests = Requests().size();
        // One request per picture, two ahead of the pictures (a picture is
        // cut when the next answer's picture begins); the last may still be
        // on its way to the camera.
        const qsizetype pictures = qsizetype(handOff->pictures.size());
        // With exactly 200 pictures delivered, 201 or 202 requests are accepted.
        EXPECT_GE(requests, pictures + 1);
        EXPECT_LE(requests, pictures + 2);
        for (size_t i = 0; i < 200; ++i)
            ASSERT_TRUE(Near(handOff->pictures[i].centre, i % 2 == 0 ? kRed : kGreen, 20)) << i;
        socket->Close();
    }
}

TEST_F(MjpegPeersIntegration, UnusableLengthsDropTheAnswerAndTheNextIsDelivered)
{
    auto peer = FakeCamera({QStringLiteral("--lengths"),
        QStringLiteral("0,-1,2147483648,%1").arg(CIpCamSocket::kReceiveBufferBytes)});
    // Answers 0 to 3 (red, green, red, green) carry unusable lengths; answer
    // 4 is the first that counts (red).
    auto socket = Connect(peer->port(), 143, 143, "--", QStringLiteral("/snap.jpg?t={RND}"));
    ASSERT_TRUE(Pump(10000, [&] { return handOff->pictures.size() >= 3; }));
    EXPECT_TRUE(Near(handOff->pictures[0].centre, kRed, 20));
    EXPECT_TRUE(Near(handOff->pictures[1].centre, kGreen, 20));
    const QStringList requests = Requests();
    // The two pictures checked above are answers 4 and 5, so at least six requests must have been
    // made by now.
    ASSERT_GE(requests.size(), 6);
    // Only the text ahead of {RND} is compared, as what takes its place is not fixed.
    EXPECT_TRUE(requests[0].startsWith(QStringLiteral("/snap.jpg?t=")));
    EXPECT_TRUE(camera.errors.empty());
    socket->Close();
}

TEST_F(MjpegPeersIntegration, Device222KeepAliveEveryThirtySecondsOfTheClock)
{
    auto peer = FakeCamera({QStringLiteral("--stream")});
    auto socket = Connect(peer->port(), 1, 222, kMarkers, QStringLiteral("/stream"));
    const auto keepAlives = [&] {
        return Requests().filter(QStringLiteral("/cgi-bin/keep_alive?mode=jpeg&protocol=http&UID=1")).size();
    };
    // Waiting for further pictures shows that the socket has gone on working since the clock was
    // moved. Without that, a count of keep-alives could be read before the socket had a chance to
    // send one.
    const auto picturesAfter = [&](size_t n) {
        return Pump(5000, [&] { return handOff->pictures.size() >= n; });
    };
    ASSERT_TRUE(picturesAfter(3));
    EXPECT_EQ(keepAlives(), 0);
    clock.Advance(kKeepAlive222IntervalMs + 1);
    ASSERT_TRUE(picturesAfter(handOff->pictures.size() + 3));
    EXPECT_EQ(keepAlives(), 1);
    clock.Advance(10000);
    ASSERT_TRUE(picturesAfter(handOff->pictures.size() + 3));
    EXPECT_EQ(keepAlives(), 1);
    // Together with the 10,000 ms before it this makes 30,001 ms since the last keep-alive, just
    // past the interval. The step before checked that 10,000 ms alone sends none.
    clock.Advance(20001);
    ASSERT_TRUE(picturesAfter(handOff->pictures.size() + 3));
    EXPECT_EQ(keepAlives(), 2);
    socket->Close();
}

// The TCP port is listening (ffmpeg's server takes a single connection, so
// nothing may connect to find out).
bool Listening(uint16_t port)
{
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    // Ports appear in this table as four upper-case hexadecimal digits: 8080 gives ":1F90 " and 80
    // gives ":0050 ".
    const QByteArray want = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0') + " ";
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // Field 1 is the local address with its port, and 0A in field 3 is the listening state.
        // The size check skips blank lines.
        if (fields.size() > 3 && (fields[1] + " ").endsWith(want) && fields[3] == "0A")
            return true;
    }
    return false;
}

TEST_F(MjpegPeersIntegration, FfmpegServerAnswersChunkedAndPicturesArrive)
{
    // The port has to be chosen beforehand, because ffmpeg gets it as part of its URL.
    const uint16_t port = FreeLoopbackPort();
    PeerProcess ffmpeg(QStringLiteral("ffmpeg"),
        {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-re"),
            QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
            QStringLiteral("smptebars=size=320x240:rate=15"), QStringLiteral("-f"), QStringLiteral("mpjpeg"),
            QStringLiteral("-boundary_tag"), QStringLiteral("myboundary"), QStringLiteral("-content_type"),
            QStringLiteral("multipart/x-mixed-replace;boundary=myboundary"), QStringLiteral("-listen"),
            QStringLiteral("1"), QStringLiteral("http://127.0.0.1:%1/mjpg/video.mjpg").arg(port)},
        PeerProcess::Ready::Started);
    ASSERT_TRUE(ffmpeg.start());
    ASSERT_TRUE(Pump(10000, [&] { return Listening(port); }));
    // Must match the size of the generated video, or its pictures would count as a size change and
    // not be delivered.
    camera.size = {320, 240};
    auto socket = Connect(port, 1, 8, "--myboundary\r\n", QStringLiteral("/mjpg/video.mjpg"));
    ASSERT_TRUE(Pump(10000, [&] { return handOff->pictures.size() >= 5; }))
        << (camera.errors.empty() ? "" : camera.errors.front().second.toStdString());
    for (const auto& picture : handOff->pictures)
        EXPECT_EQ(picture.size, QSize(320, 240));
    EXPECT_TRUE(camera.errors.empty());
    // The stream is still being received in the multipart state, so the chunked answer neither
    // stopped the socket nor left it waiting for the header.
    EXPECT_EQ(socket->m_state, -4);
    socket->Close();
}

} // namespace zk::test
