#pragma once
// What a network camera's video connection thread builds at a connect, as
// pure functions of the camera's model code and settings: the connection
// family, host and port, the expanded path or URL, the boundary and start
// marker, credentials, parameters and the HTTP steps that come first. The
// thread (CXServer) runs the HTTP steps and builds the connection objects.

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <random>

// The settings a connect reads: the camera key's values and the camera's
// own frame settings.
struct CameraConnectionSettings {
    QString host;
    int port = 80; // "ip_port"
    int port2 = 554; // "ip_port2"; 0 means "ip_port"
    QString user = QStringLiteral("admin");
    QString password; // no built-in default: the dialog asks
    int model = 0; // "ip_device"
    QString params;
    QString path = QStringLiteral("/jpg/image.jpg");
    QString cookie; // "ip_cookie"
    uint32_t intervalHns = 2000000;
    int width = 320;
    int height = 240;
    bool audio = false;
    int audioType = -1;
    // The application key's "Protocols" secrets.
    QString webcamPassword = QStringLiteral("MainTicket71352");
    QByteArray loginKey;

    int VideoPort() const { return port2 != 0 ? port2 : port; }
};

enum class ConnectionFamily {
    JpegPolling,
    LoginStream,
    WindowsMedia,
    FixedStreamPage,
    ViewerControl,
    CookieLoginVideo, // login L1, then the stream on the video port
    CookieLoginWeb, // login L2 on the web port
    Veo,
    RandomCookie22,
    RandomCookie23,
    UserIdPage,
    DirectVideoPort,
    DirectWebPort,
    Paired,
    ConfiguredBoundary,
    Generic,
};

// The HTTP exchange a connect runs before it builds the stream objects.
enum class ConnectionLogin {
    None,
    CookieLogin, // L1 (port 80) or L2 (web port)
    UserIdPage, // code 143: {UID} from "/cgi-bin/getuid..."
    SessionId, // codes 78 and 172: "Session-ID=" from "/Login.cgi..."
};

ConnectionFamily FamilyOf(int model);
// Whether a host name is resolved before the connect for this code.
bool ResolvesHostName(int model);

// The interval the pacing and templates use: never below 10000 (1 ms).
uint32_t UsableIntervalHns(uint32_t intervalHns);
// {FRATE}: floor(10000000 / interval + 0.99).
int FrameRate(uint32_t intervalHns);
// {CAMNO}: the text after "camera=" in the parameters up to "&"; "1" without.
QString CameraNumber(const QString& params);
// Path plus "?" (or "&" when the path holds a "?" after its first character)
// and the parameters, when these are not empty.
QString JoinQuery(const QString& path, const QString& params);
// Base64 of the text, cut at its first "=".
QString Base64Cut(const QString& text);
// The standard Basic credentials text: Base64 of "user:password".
QString BasicCredentials(const QString& user, const QString& password);

// Random numbers of a connect: a seeded generator (the {RND} token, the
// request of code 268, presets 21 and 22) and secret texts drawn from the
// system's random source (session cookies).
class ConnectionRandom {
public:
    virtual ~ConnectionRandom() = default;
    virtual void Seed(uint32_t seed);
    // 0 to 32767.
    virtual int Next();
    // `count` bytes from the system's random source.
    virtual QByteArray SecretBytes(int count);

    // `digits` hexadecimal digits (lower case).
    QString SecretHex(int digits);
    // Three five-digit numbers, joined.
    QString SecretCookie();

private:
    std::mt19937 m_engine {std::random_device {}()};
};

// Template expansions; a token the expansion does not know stays.
QString ExpandJpegPath(
    const QString& path, const CameraConnectionSettings& s, ConnectionRandom& random);
QString ExpandDirectUrl(const QString& url, const CameraConnectionSettings& s);
QString ExpandGenericParams(const QString& params, const CameraConnectionSettings& s);
QString ExpandGenericPath(const QString& path, const CameraConnectionSettings& s);

// The scrambled login text of families 11 and 32: "user:password" with the
// key's bytes (signed, cycling) added to its UTF-16 units; unscrambled when
// the user is empty or the key is.
QString ScrambledLogin(const QString& user, const QString& password, const QByteArray& key);

struct ConnectionPlan {
    ConnectionFamily family = ConnectionFamily::Generic;
    // The code the thread stores (11 and 35 for their families) and the code
    // given to the main stream object (1 for the generic family).
    int storedModel = 0;
    int socketModel = 0;
    QString host;
    int port = 80;
    QString path; // the path, URL or whole request
    QString boundary = QStringLiteral("--");
    QString startMarker = QStringLiteral("\r\n\r\n");
    QString credentials;
    QString params;
    bool dontLinger = true;
    bool usesPendingRequest = false;
    bool keepAlive = false; // code 35: "MO_O" every 60 s
    int companionModel = 0; // second socket, 0 none
    int audioCompanionModel = 0; // 1112 with network audio, 0 none
    // Generic family: probe "/" first; an empty path means no connection.
    bool probe = false;
    // A request sent once before (reply ignored): code 268 and 82/120.
    QString firstRequest;
    ConnectionLogin login = ConnectionLogin::None;
    int loginPort = 80;
    // Refused before anything is sent (a CR or LF in the path or parameters).
    bool refused = false;
};

// The plan of a connect. `host` is the already resolved host.
ConnectionPlan PlanConnection(const CameraConnectionSettings& s, ConnectionRandom& random);
// The generic family's last step once its path is known: template expansion
// of the parameters and path, and the probe.
void FinishGenericPlan(ConnectionPlan& plan, const CameraConnectionSettings& s);

// JPEG polling pacing: the request durations of the last five polls, the
// microsecond pacing clock and the due time. Times are the 32-bit tick.
class JpegPacer {
public:
    enum class Verdict { Deliver, Skip };

    void Reset();
    // Before a request at `nowMs`.
    void RequestStarted(uint32_t nowMs);
    // An image arrived at `nowMs`; the frame period `periodUs`.
    Verdict ImageArrived(uint32_t nowMs, uint64_t periodUs);
    // After a delivered or skipped image: how long to sleep (0: none).
    uint32_t SleepMs(uint64_t periodUs) const;
    bool HadImage() const { return m_clockUs != 0; }
    uint64_t DueUs() const { return m_dueUs; }
    uint64_t ClockUs() const { return m_clockUs; }
    uint32_t AverageMs() const { return m_averageMs; }

private:
    std::array<uint32_t, 5> m_times {};
    int m_count = 0;
    uint32_t m_averageMs = 0;
    uint32_t m_lastTick = 0;
    uint64_t m_dueUs = 0;
    uint64_t m_clockUs = 0;
};
