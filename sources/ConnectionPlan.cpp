/*
 * Turns a camera's model code and settings into a ConnectionPlan and paces JPEG polling, without
 * any network traffic of its own. PlanConnection copies the settings, refuses line breaks in the
 * path or parameters, lets FamilyOf pick the family and fills in what that family needs. The
 * generic family takes two more steps: ApplyGenericPreset swaps in values for single codes, then
 * FinishGenericPlan expands the tokens. Random values come from the ConnectionRandom passed in, so
 * with a seeded generator the order of the draws is part of the result. JpegPacer stands apart and
 * keeps state between polls: RequestStarted, ImageArrived, then SleepMs.
 */
#include "sources/ConnectionPlan.h"

#include "app/Base64.h"
#include "app/UrlEscape.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <initializer_list>

namespace {

bool In(int model, std::initializer_list<int> codes)
{
    return std::find(codes.begin(), codes.end(), model) != codes.end();
}

// FF D9 ends a JPEG image and FF D8 starts one. Each byte is held as one UTF-16 unit, so only a
// Latin-1 conversion gives the two bytes back; UTF-8 would make four of them.
const QString kMarkersBoundary = QString(QChar(0xFF)) + QChar(0xD9);
const QString kMarkersStart = QString(QChar(0xFF)) + QChar(0xD8);
const QString kVideoBoundary = QStringLiteral("--video boundary--\r\n");
const QString kMyBoundary = QStringLiteral("--myboundary\r\n");

void SetMarkers(ConnectionPlan& plan)
{
    plan.boundary = kMarkersBoundary;
    plan.startMarker = kMarkersStart;
}

// Takes the text by value because QString::replace works in place; the caller's settings stay
// unchanged.
QString Replaced(QString text, const QString& token, const QString& value)
{
    return text.replace(token, value);
}

QString Number(long long value)
{
    return QString::number(value);
}

bool HoldsLineBreak(const QString& text)
{
    return text.contains(u'\r') || text.contains(u'\n');
}

// Presets of the generic family; false when the code has none of its own.
void ApplyGenericPreset(
    ConnectionPlan& plan, const CameraConnectionSettings& s, ConnectionRandom& random)
{
    // The plan already holds the configured values, so a branch sets only what differs. A branch
    // that changes the path but not the parameters still sends the configured ones.
    const int m = s.model;
    const QString user = PercentEncode(s.user);
    const QString password = PercentEncode(s.password);
    if (In(m, {3, 33, 161, 249})) {
        plan.boundary = QStringLiteral("--IPCamBoundary\r\n");
    } else if (In(m, {8, 206})) {
        plan.boundary = kMyBoundary;
        plan.path = QStringLiteral("/mjpg/video.mjpg");
        plan.params.clear();
    } else if (m == 12) {
        plan.boundary = QStringLiteral("--WINBONDBOUDARY\r\n");
        plan.path = QStringLiteral("/GetData.cgi");
        plan.params = QStringLiteral("Status=0&Resolution=%1x%2&Quality=Standard")
                          .arg(s.width)
                          .arg(s.height);
    } else if (In(m, {16, 52, 56, 205, 207})) {
        plan.path = QStringLiteral("/MJPEG.CGI");
    } else if (In(m, {19, 40})) {
        plan.path = QStringLiteral("/cgi-bin/getimage.cgi");
        plan.params = QStringLiteral("motion=1");
    } else if (m == 21) {
        plan.path = QStringLiteral("/getstream.cgi");
        // The remainder gives 0 to 254, padded to two hex digits: a draw of 300 becomes 45,
        // written "2d", and 10 becomes "0a".
        const QString first
            = QStringLiteral("%1").arg(random.Next() % 255, 2, 16, QLatin1Char('0'));
        plan.params = first
            + QStringLiteral("51C3DF28E6A0B&582730164927305&%1&%2&0&1&1&0&20")
                  .arg(Base64Cut(s.user), Base64Cut(s.password));
    } else if (m == 22) {
        // Separate declarations fix the order of the four draws. As arguments of one call their
        // order would be unspecified, and the same seed could give different requests.
        const int a = random.Next(), b = random.Next();
        const int c = random.Next(), d = random.Next();
        // A draw is at most 7fff, so five hex digits always start with a zero: 32767 becomes
        // "07fff". The decimal pair below fills the same width, with 42 as "00042".
        const QString hex = QStringLiteral("0S000%1%2")
                                .arg(a, 5, 16, QLatin1Char('0'))
                                .arg(b, 5, 16, QLatin1Char('0'));
        const QString dec = QStringLiteral("00000%1%2")
                                .arg(c, 5, 10, QLatin1Char('0'))
                                .arg(d, 5, 10, QLatin1Char('0'));
        plan.path = QStringLiteral("/admin/cgi-bin/getstream.cgi?%1&%2&%3&%4&0&1&1&0&20000")
                        .arg(hex, dec, Base64Cut(s.user), Base64Cut(s.password));
        plan.params.clear();
    } else if (m == 23) {
        plan.path = QStringLiteral("/-wvhttp-01-/GetOneShot");
        plan.params = QStringLiteral("frame_count=no_limit");
    } else if (m == 26) {
        plan.path = QStringLiteral("/video.mjpg");
        plan.params = QStringLiteral("feed=1");
    } else if (m == 27) {
        plan.path = QStringLiteral("/push.jpg");
    } else if (m == 28) {
        plan.path = QStringLiteral("/control/faststream.jpg");
        plan.params = QStringLiteral("stream=full&fps=%1").arg(FrameRate(s.intervalHns));
        plan.boundary = QStringLiteral("--MOBO");
    } else if (m == 36) {
        plan.boundary = kMyBoundary;
        // User and password go in through one arg call, which fills both places at once. Chained
        // calls would search the inserted text again: a user "a=b", encoded as "a%3Db", would then
        // offer its own "%3" as a place marker.
        plan.path = QStringLiteral("/video.cgi?mode=HTTP&Resolution=%1x%2&id=%3&passwd=%4")
                        .arg(s.width)
                        .arg(s.height)
                        .arg(user, password);
        plan.params.clear();
    } else if (m == 41) {
        plan.path = QStringLiteral("/snapshot.cgi");
        plan.params.clear();
    } else if (m == 47) {
        plan.path = QStringLiteral("/image.cgi?id=%1&passwd=%2&mode=http").arg(user, password);
        plan.params.clear();
    } else if (In(m, {59, 64})) {
        plan.boundary = kMyBoundary;
    } else if (m == 68) {
        SetMarkers(plan);
    } else if (m == 74) {
        // Appends to the configured path instead of replacing it; the default interval of 2000000
        // adds "?speed=5".
        plan.path += QStringLiteral("?speed=%1").arg(FrameRate(s.intervalHns));
        SetMarkers(plan);
    } else if (In(m, {78, 172})) {
        // The empty path makes PlanConnection leave out FinishGenericPlan, so tokens stay
        // unexpanded and the probe stays off. Once the session login has supplied a path, that
        // step still has to be run.
        plan.path.clear();
        plan.login = ConnectionLogin::SessionId;
        plan.loginPort = s.port;
        SetMarkers(plan);
    } else if (In(m, {82, 120})) {
        SetMarkers(plan);
        plan.firstRequest = QStringLiteral(
            "/cgi-bin/action?action=resolution_chg&CamInfo_Resolution=%1x%2&lang=eng")
                                .arg(s.width)
                                .arg(s.height);
    } else if (m == 103) {
        // The path holds a whole request here, with its own line breaks. PlanConnection's line
        // break check is not affected, as it looks only at the configured path and parameters,
        // before any preset.
        plan.path = QStringLiteral("GET /cgi-bin/Stream?Video?Acc=%1?Pwd=%2?webcamPWD=%3\r\n\r\n")
                        .arg(user, password, PercentEncode(s.webcamPassword));
        SetMarkers(plan);
    } else if (m == 212) {
        SetMarkers(plan);
        // Replaced here because the generic expansion that follows does not know {CAMNO} and would
        // leave it in the path.
        plan.path.replace(QStringLiteral("{CAMNO}"), CameraNumber(s.params));
    } else if (m == 216) {
        SetMarkers(plan);
        plan.port = s.VideoPort();
    } else if (In(m,
                   {1, 4, 14, 15, 17, 24, 45, 57, 65, 70, 72, 75, 77, 80, 81, 83, 84, 85, 95, 99,
                       101, 105, 106, 107, 114, 116, 122, 126, 127, 134, 139, 140, 148, 149, 157,
                       163, 173, 182, 185, 186, 188, 193, 197, 202, 208, 214, 217, 219, 222, 230,
                       234, 244, 280, 281, 283, 289, 292, 296, 305, 326, 347, 349, 351})) {
        SetMarkers(plan);
    }
    // Every other code keeps the configured boundary, path and parameters.
}

} // namespace

// The first list that holds the code wins, and an unknown code falls through to Generic. Presets
// are applied only for Generic, so adding a code to one of these lists also switches off its
// branch in ApplyGenericPreset.
ConnectionFamily FamilyOf(int m)
{
    using F = ConnectionFamily;
    if (In(m,
            {0, 25, 37, 38, 46, 60, 67, 90, 100, 115, 162, 176, 177, 181, 187, 192, 221, 226, 238,
                239, 268, 276, 278, 282, 287, 291, 316, 338, 352}))
        return F::JpegPolling;
    if (m == 2)
        return F::LoginStream;
    if (In(m, {5, 6, 7, 119, 151, 223, 245, 271, 273, 290, 343}))
        return F::WindowsMedia;
    if (In(m, {9, 42, 319}))
        return F::FixedStreamPage;
    if (In(m, {10, 13, 20, 66, 125, 179, 184, 231, 241}))
        return F::ViewerControl;
    if (In(m, {11, 94, 110, 132, 225}))
        return F::CookieLoginVideo;
    if (m == 32)
        return F::CookieLoginWeb;
    if (m == 30)
        return F::Veo;
    if (In(m,
            {50, 97, 111, 123, 124, 128, 130, 137, 138, 141, 165, 174, 201, 203, 209, 210, 211, 213,
                240, 243, 248, 257, 262, 294, 295, 299, 309, 327, 332, 341, 344}))
        return F::RandomCookie22;
    if (m == 58)
        return F::RandomCookie23;
    if (m == 143)
        return F::UserIdPage;
    if (In(m,
            {29, 43, 44, 54, 76, 79, 86, 92, 96, 98, 104, 108, 112, 113, 117, 129, 135, 147, 155,
                166, 167, 168, 178, 183, 194, 196, 198, 215, 220, 224, 227, 228, 233, 235, 236, 237,
                246, 247, 252, 253, 254, 258, 260, 263, 264, 266, 267, 269, 270, 279, 284, 285, 286,
                301, 302, 308, 313, 314, 315, 320, 325, 329, 335, 337, 339, 342, 346, 348, 354, 355,
                356, 357, 360, 361}))
        return F::DirectVideoPort;
    if (In(m,
            {18, 31, 34, 39, 49, 51, 55, 63, 69, 73, 87, 88, 89, 93, 109, 131, 133, 144, 145, 146,
                150, 153, 156, 158, 159, 160, 164, 169, 170, 171, 175, 180, 189, 191, 195, 218, 229,
                242, 250, 251, 256, 259, 261, 274, 288, 303, 304, 306, 307, 310, 323, 333, 340, 345,
                350, 353, 358}))
        return F::DirectWebPort;
    if (In(m,
            {35, 71, 118, 121, 136, 142, 154, 199, 200, 204, 255, 265, 272, 275, 277, 293, 297, 300,
                317, 322, 324, 328, 330, 334, 336, 359}))
        return F::Paired;
    if (In(m, {48, 91, 102, 232, 311}))
        return F::ConfiguredBoundary;
    return F::Generic;
}

// The list cuts across the families: 18 is DirectWebPort, while 17 and 21 are Generic. It also
// matters which code is passed: 94 gives false, but PlanConnection stores 11 for it, which gives
// true.
bool ResolvesHostName(int model)
{
    return In(model, {2, 9, 10, 11, 13, 17, 18, 20, 21});
}

uint32_t UsableIntervalHns(uint32_t intervalHns)
{
    // The lower limit keeps a zero interval from becoming a divisor in FrameRate and holds the
    // rate at 1000 or below.
    return std::max<uint32_t>(intervalHns, 10000);
}

int FrameRate(uint32_t intervalHns)
{
    // Adding 0.99 rounds nearly every fraction up, yet absorbs the tiny excess of a rounded
    // interval: 3000000 gives 3.33 and so 4, while 333333 gives 30.00003 and stays 30. Slow rates
    // still give 1, but an interval of 200 seconds gives 0.
    return int(std::floor(10000000.0 / double(UsableIntervalHns(intervalHns)) + 0.99));
}

QString CameraNumber(const QString& params)
{
    static const QString key = QStringLiteral("camera=");
    const qsizetype at = params.indexOf(key);
    if (at < 0)
        return QStringLiteral("1");
    const qsizetype from = at + key.size();
    const qsizetype end = params.indexOf(u'&', from);
    // For "camera=3&fps=5" the value starts at 7 and the "&" is at 8, so one character, "3", is
    // taken. A length of -1 takes the rest of the text. "camera=" with nothing after it gives an
    // empty text, not "1".
    return params.mid(from, end < 0 ? -1 : end - from);
}

QString JoinQuery(const QString& path, const QString& params)
{
    if (params.isEmpty())
        return path;
    // "/a" with "c=2" gives "/a?c=2", and "/a?b=1" gives "/a?b=1&c=2".
    return path + (path.indexOf(u'?', 1) > 0 ? u'&' : u'?') + params;
}

QString Base64Cut(const QString& text)
{
    QString encoded = Base64Encode(text);
    // "admin" encodes to "YWRtaW4=" and is returned as "YWRtaW4".
    const qsizetype at = encoded.indexOf(u'=');
    if (at >= 0)
        encoded.truncate(at);
    return encoded;
}

QString BasicCredentials(const QString& user, const QString& password)
{
    return Base64Encode(user + u':' + password);
}

void ConnectionRandom::Seed(uint32_t seed)
{
    // Affects Next only; SecretBytes and the texts built from it do not repeat with the seed.
    m_engine.seed(seed);
}

int ConnectionRandom::Next()
{
    // Keeps the low 15 bits, so the result is never negative and has at most five decimal digits,
    // which the padded fields of preset 22 rely on.
    return int(m_engine() & 0x7FFF);
}

QByteArray ConnectionRandom::SecretBytes(int count)
{
    QByteArray bytes(count, '\0');
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        // The call may return fewer bytes than asked for, or be interrupted by a signal (EINTR).
        // The loop therefore goes on from the bytes already filled until the array is complete.
        const ssize_t got = ::getrandom(bytes.data() + filled, size_t(bytes.size() - filled), 0);
        if (got > 0)
            filled += got;
        else if (got < 0 && errno != EINTR)
            std::abort(); // no secure random source: never fall back to a guessable one
    }
    return bytes;
}

QString ConnectionRandom::SecretHex(int digits)
{
    // Spends one byte on each digit and uses its low four bits. As 256 is a multiple of 16, all
    // digits are equally likely.
    const QByteArray bytes = SecretBytes(digits);
    QString text;
    for (char byte : bytes)
        text += QString::number(uchar(byte) & 15, 16);
    return text;
}

QString ConnectionRandom::SecretCookie()
{
    const QByteArray bytes = SecretBytes(12);
    QString text;
    for (int i = 0; i < 3; ++i) {
        uint32_t value = 0;
        // The uchar cast matters: a byte of 0x80 or more would otherwise be sign-extended and
        // overwrite the higher bytes in the OR. The bytes 00 01 86 A3 make 100003, which is
        // written as "00003".
        for (int j = 0; j < 4; ++j)
            value = (value << 8) | uchar(bytes[i * 4 + j]);
        text += QStringLiteral("%1").arg(value % 100000, 5, 10, QLatin1Char('0'));
    }
    return text;
}

QString ExpandJpegPath(
    const QString& path, const CameraConnectionSettings& s, ConnectionRandom& random)
{
    QString out = path;
    out.replace(QStringLiteral("{XRES}"), Number(s.width));
    out.replace(QStringLiteral("{YRES}"), Number(s.height));
    // Draws a number only when the token is there, so other paths do not advance the seeded
    // sequence. Several {RND} tokens in one path get the same number.
    if (out.contains(QStringLiteral("{RND}")))
        out.replace(QStringLiteral("{RND}"), Number(random.Next()));
    out.replace(QStringLiteral("{id}"), PercentEncode(s.user));
    out.replace(QStringLiteral("{pw}"), PercentEncode(s.password));
    // One search covers both Base64 tokens, since each ends in "64}" and neither can have that at
    // index 0.
    if (out.indexOf(QStringLiteral("64}"), 1) > 0) {
        out.replace(QStringLiteral("{ID64}"), Base64Cut(s.user));
        out.replace(QStringLiteral("{PW64}"), Base64Cut(s.password));
    }
    return out;
}

QString ExpandDirectUrl(const QString& url, const CameraConnectionSettings& s)
{
    QString out = Replaced(url, QStringLiteral("{FRATE}"), Number(FrameRate(s.intervalHns)));
    out.replace(QStringLiteral("{XRES}"), Number(s.width));
    out.replace(QStringLiteral("{YRES}"), Number(s.height));
    out.replace(QStringLiteral("{id}"), PercentEncode(s.user));
    out.replace(QStringLiteral("{pw}"), PercentEncode(s.password));
    // The token is dropped, not filled in: for direct URLs the credentials travel in the plan's
    // own field.
    out.remove(QStringLiteral("{AUTH64}"));
    return out;
}

QString ExpandGenericParams(const QString& params, const CameraConnectionSettings& s)
{
    QString out = Replaced(params, QStringLiteral("{XRES}"), Number(s.width));
    out.replace(QStringLiteral("{YRES}"), Number(s.height));
    out.replace(QStringLiteral("{FRATE}"), Number(FrameRate(s.intervalHns)));
    return out;
}

QString ExpandGenericPath(const QString& path, const CameraConnectionSettings& s)
{
    // {FTIME} is the interval in milliseconds: 2000000 gives 200. The lower limit of the interval
    // makes it at least 1.
    return Replaced(ExpandGenericParams(path, s), QStringLiteral("{FTIME}"),
        Number(UsableIntervalHns(s.intervalHns) / 10000));
}

QString ScrambledLogin(const QString& user, const QString& password, const QByteArray& key)
{
    QString text = user + u':' + password;
    // Returning early for an empty key also protects the remainder by key.size() below.
    if (user.isEmpty() || key.isEmpty())
        return text;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // The cast makes the byte signed on platforms where char is unsigned, so FF adds -1
        // everywhere. With key bytes 1 and 2, "ab:c" becomes "bd;e".
        const int add = static_cast<signed char>(key[i % key.size()]);
        text[i] = QChar(char16_t(text[i].unicode() + add));
    }
    return text;
}

ConnectionPlan PlanConnection(const CameraConnectionSettings& s, ConnectionRandom& random)
{
    using F = ConnectionFamily;
    ConnectionPlan plan;
    plan.family = FamilyOf(s.model);
    plan.storedModel = s.model;
    plan.socketModel = s.model;
    plan.host = s.host;
    plan.port = s.port;
    plan.path = s.path;
    plan.params = s.params;
    // Checked before any expansion, because a CR or LF would end the HTTP request line early. The
    // returned plan still names family, host and port, so the caller has to test `refused`.
    if (HoldsLineBreak(s.path) || HoldsLineBreak(s.params)) {
        plan.refused = true;
        return plan;
    }
    const QString basic = BasicCredentials(s.user, s.password);
    // The Basic text is never empty, as even without user and password it encodes ":". Families
    // that should send no credentials without a user take this one instead.
    const QString userCredentials = s.user.isEmpty() ? QString() : basic;
    switch (plan.family) {
    case F::JpegPolling:
        plan.path = ExpandJpegPath(s.path, s, random);
        plan.credentials = basic;
        if (s.model == 268)
            plan.firstRequest = QStringLiteral("/cgi-bin/live.cgi?%1").arg(random.Next());
        break;
    case F::LoginStream:
    case F::Veo:
        plan.port = s.VideoPort();
        break;
    case F::WindowsMedia:
        // With port 0 the plan carries neither host nor credentials, which leaves the configured
        // path and parameters to say what to open.
        if (s.port == 0)
            plan.host.clear();
        else
            plan.credentials = basic;
        break;
    case F::FixedStreamPage:
        plan.boundary = kVideoBoundary;
        plan.path = QStringLiteral("/video.cgi");
        plan.params.clear();
        plan.credentials = basic;
        break;
    case F::ViewerControl:
        break;
    case F::CookieLoginVideo:
        // Every code of the family is treated as 11 from here on. The login goes to port 80,
        // whatever the web port is, while the stream uses the video port.
        plan.storedModel = plan.socketModel = 11;
        plan.login = ConnectionLogin::CookieLogin;
        plan.loginPort = 80;
        plan.companionModel = 1111;
        if (s.audio && s.audioType == -1)
            plan.audioCompanionModel = 1112;
        plan.boundary = kVideoBoundary;
        plan.path = QStringLiteral("/video.cgi");
        plan.port = s.VideoPort();
        break;
    case F::CookieLoginWeb:
        plan.login = ConnectionLogin::CookieLogin;
        plan.loginPort = s.port;
        break;
    case F::RandomCookie22:
        // {CAMNO} is replaced before the join, so only a token in the path is filled in; one in
        // the parameters stays.
        plan.path = JoinQuery(
            Replaced(s.path, QStringLiteral("{CAMNO}"), CameraNumber(s.params)), s.params);
        // For this family the boundary field holds 22 random hex digits, drawn anew for each plan
        // and independent of the seed.
        plan.boundary = random.SecretHex(22);
        plan.credentials = userCredentials;
        plan.usesPendingRequest = true;
        break;
    case F::RandomCookie23:
        plan.boundary = random.SecretHex(23);
        plan.dontLinger = false;
        break;
    case F::UserIdPage:
        plan.login = ConnectionLogin::UserIdPage;
        plan.loginPort = s.port;
        plan.credentials = basic;
        break;
    case F::DirectVideoPort:
    case F::DirectWebPort:
        // Joining first lets the expansion reach tokens in the parameters as well as in the path.
        // The two direct families differ only in the port.
        plan.path = ExpandDirectUrl(JoinQuery(s.path, s.params), s);
        plan.credentials = userCredentials;
        plan.usesPendingRequest = true;
        if (plan.family == F::DirectVideoPort)
            plan.port = s.VideoPort();
        break;
    case F::Paired:
        // Code 71 keeps its own number and the others become 35. The lines below derive from this
        // choice: the companion is 1071 or 1035, and only 35 is kept alive.
        if (s.model != 71)
            plan.storedModel = 35;
        plan.socketModel = plan.storedModel;
        plan.boundary.clear();
        plan.companionModel = plan.socketModel + 1000;
        plan.usesPendingRequest = true;
        plan.keepAlive = plan.storedModel == 35;
        break;
    case F::ConfiguredBoundary:
        plan.usesPendingRequest = true;
        break;
    case F::Generic:
        ApplyGenericPreset(plan, s, random);
        plan.socketModel = 1;
        plan.credentials = basic;
        if (!plan.path.isEmpty())
            FinishGenericPlan(plan, s);
        break;
    }
    return plan;
}

void FinishGenericPlan(ConnectionPlan& plan, const CameraConnectionSettings& s)
{
    // Works on the plan's values, not the settings, so that tokens and texts set by a preset are
    // covered too.
    plan.params = ExpandGenericParams(plan.params, s);
    plan.path = ExpandGenericPath(plan.path, s);
    plan.probe = true;
}

void JpegPacer::Reset()
{
    *this = JpegPacer();
}

void JpegPacer::RequestStarted(uint32_t nowMs)
{
    // The window is full: the oldest duration drops out and the rest move down. The last slot
    // holds the start tick until ImageArrived turns it into a duration.
    if (m_count == int(m_times.size())) {
        std::move(m_times.begin() + 1, m_times.end(), m_times.begin());
        --m_count;
    }
    m_times[size_t(m_count++)] = nowMs;
}

JpegPacer::Verdict JpegPacer::ImageArrived(uint32_t nowMs, uint64_t periodUs)
{
    // Unsigned subtraction survives the wrap of the 32-bit tick: a start at 4294967290 and an
    // arrival at 10 give 16 ms. Each image needs its own RequestStarted first, or a finished
    // duration would be taken for a start tick.
    if (m_count > 0)
        m_times[size_t(m_count - 1)] = nowMs - m_times[size_t(m_count - 1)];
    uint64_t sum = 0;
    for (int i = 0; i < m_count; ++i)
        sum += m_times[size_t(i)];
    m_averageMs = m_count > 0 ? uint32_t(sum / uint64_t(m_count)) : 0;

    // A zero clock means that no image has come yet, which is why the start value is kept at 1 or
    // more. The first image is delivered and puts the clock half a period before the due time:
    // 100000 against 200000 for a 200 ms period.
    if (m_clockUs == 0) {
        m_dueUs = periodUs;
        m_clockUs = std::max<uint64_t>(periodUs / 2, 1);
        m_lastTick = nowMs;
        return Verdict::Deliver;
    }
    m_clockUs += uint64_t(nowMs - m_lastTick) * 1000;
    m_lastTick = nowMs;
    if (m_clockUs < m_dueUs)
        return Verdict::Skip;
    // Whole periods, in one step.
    const uint64_t behind = m_clockUs - m_dueUs;
    // Moves the due time past the clock, keeping its rhythm and dropping missed periods. With a
    // 200000 period, due 200000 and clock 750000, it is 550000 behind, so three periods are added
    // and the next is due at 800000. The period must not be zero, as it is the divisor.
    m_dueUs += (behind / periodUs + 1) * periodUs;
    return Verdict::Deliver;
}

uint32_t JpegPacer::SleepMs(uint64_t periodUs) const
{
    // Aims half a period past the due time, so an image that comes a little early or late still
    // falls into its own period. Signed arithmetic is needed because the clock may be ahead.
    const int64_t waitUs = int64_t(m_dueUs) - int64_t(m_clockUs) + int64_t(periodUs / 2);
    if (waitUs <= 0)
        return 0;
    const uint64_t waitMs = uint64_t(waitUs) / 1000;
    // The average request time is taken off, as the next request will use it up. After a first
    // image with a 200 ms period and a 50 ms request, the wait of 200 ms becomes a sleep of 150. A
    // remainder of 4 ms or less is not slept, and the test also keeps the subtraction from going
    // below zero.
    if (waitMs > uint64_t(m_averageMs) + 4)
        return uint32_t(waitMs - m_averageMs);
    return 0;
}
