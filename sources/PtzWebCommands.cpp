/*
 * Turns a camera command (move, zoom, centre, preset, picture level) into the path, body, headers
 * and delay of a web request, together with the stop text to hold for later. Protocols that share
 * a "base plus suffix" shape are rows of one table, which BuildFamily reads and fills through
 * Expand and Token; the others have a Build function of their own. RegisterWebCommandProtocols
 * enters both kinds in the protocol table under their numeric ids. The held stop text is the state
 * that links calls: a move leaves it behind, and a later kMove that carries a text usually sends
 * that text and clears the stop. The random source and one counter are shared by the builders that
 * need a changing number.
 */
#include "sources/PtzWebCommands.h"

#include "app/UrlEscape.h"
#include "sources/ConnectionPlan.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

namespace ptzweb {

// Skips ASCII white space, takes one optional sign, then reads digits up to the first other
// character. So " -12abc" gives -12, and a text without leading digits gives 0.
int ReadNumber(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r')))
        ++i;
    bool negative = false;
    // The sign is consumed whether it is plus or minus, and only a minus sets the flag.
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    int64_t n = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        n = n * 10 + (text[i].unicode() - u'0');
        // Holding n at 2147483648 keeps the next multiplication by ten far inside 64 bits, however
        // many digits follow. The limit is one above INT32_MAX so that the negative side can still
        // reach INT32_MIN exactly.
        if (n > 0x80000000LL)
            n = 0x80000000LL;
    }
    // The sign is applied in 64 bits before narrowing: 2147483648 with a minus becomes INT32_MIN,
    // while without one the line below lowers it to INT32_MAX.
    if (negative)
        return int(std::max<int64_t>(-n, INT32_MIN));
    return int(std::min<int64_t>(n, INT32_MAX));
}

// Escapes only what cannot stand in a request line: control characters, the space, "#", and every
// byte from 0x7F up. Characters such as "%", "&", "?" and "=" pass unchanged, so a whole path or
// an already escaped text goes through without being escaped twice. A letter outside ASCII becomes
// one escape for each UTF-8 byte, as "é" gives "%C3%A9".
QString RequestText(QStringView text)
{
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    // The byte must be unsigned: as a signed char, a value such as 0xC3 would be negative and byte
    // >> 4 would index before the start of kHex.
    for (const unsigned char byte : text.toUtf8()) {
        if (byte <= 0x20 || byte == '#' || byte >= 0x7F) {
            out += QLatin1Char('%');
            out += QLatin1Char(kHex[byte >> 4]);
            out += QLatin1Char(kHex[byte & 15]);
        } else {
            out += QLatin1Char(char(byte));
        }
    }
    return out;
}

// Always writes six decimals with a point, whatever the user's locale: 0.5 gives "0.500000".
QString FixedSix(double value)
{
    return QString::number(value, 'f', 6);
}

// Pads on the left to four characters, so 7.1 becomes " 7.1". A longer result such as "-180.0" is
// kept whole. Callers pass the result through RequestText, which turns the padding into "%20".
QString Width4OneDecimal(double value)
{
    return QString::number(value, 'f', 1).rightJustified(4, u' ');
}

// One count for the whole process, not one per camera. It returns the value before the increment,
// so the first call gives 0, and the atomic step keeps two threads from getting the same number.
int NextCounter58()
{
    static std::atomic<int> counter {0};
    return counter.fetch_add(1);
}

} // namespace ptzweb

// A draw changes the generator's state, so the lock lets one caller at a time through. Every
// builder given this object draws from the same sequence.
int PtzRandom::Next()
{
    std::lock_guard lock(m_mutex);
    return m_random.Next();
}

namespace {

using namespace ptzweb;

// What a command does to the request of a table protocol.
struct Cmd {
    // Unnamed means the family says nothing about the command: the base goes out alone, or nothing
    // does if othersNothing is set. Append adds the text to the base, Url replaces the base by the
    // text, and Nothing empties both path and body.
    enum Op { Unnamed, Append, Url, Nothing };
    Op op = Unnamed;
    const char* text = nullptr;
    bool clears = false; // the stop text is cleared
};

// Text that goes after the base. With clears set, the command leaves no stop text behind, which
// suits an action that ends by itself, such as going to a preset.
constexpr Cmd A(const char* text, bool clears = false)
{
    return {Cmd::Append, text, clears};
}
// Text that stands in place of the base, for a command that lives on another page. The family's
// closing text is still added after it.
constexpr Cmd U(const char* text, bool clears = false)
{
    return {Cmd::Url, text, clears};
}
constexpr Cmd kNone {Cmd::Nothing, nullptr, false};
// For families that set a stop on every command: the command sends nothing, so the stop set for it
// is dropped too.
constexpr Cmd kNoneClears {Cmd::Nothing, nullptr, true};
// Sends the bare base by adding an empty text. It differs from an Unnamed entry, which in
// centerText would send the call's own text and elsewhere would obey othersNothing.
constexpr Cmd kB {Cmd::Append, "", false};

// Unchanged keeps whatever stop text an earlier command left. Always writes the family's stop
// before the command is looked at, so a single command can still clear it. ClearedAlways empties
// it for each command.
enum class StopMode { Unchanged, Always, ClearedAlways };

// A protocol of the "B + suffix" kind. Texts hold tokens in braces that
// Expand fills (see there). With a `url`, B and the suffixes make the form
// body and a Url command replaces the body.
struct Family {
    // One row can serve several ids. The rows use designated initializers, which must follow the
    // order of these members, so moving a member here means reordering the rows that name it.
    std::vector<int> ids;
    const char* base = "";
    // Indexed by the command's distance from kPanLeft, so the order is left, right, up, down.
    Cmd moves[4];
    // Zoom in first, then zoom out.
    Cmd zooms[2];
    Cmd center; // 58690 without text
    Cmd centerText; // 58690 with a text; Unnamed: the text is the path, stop cleared
    Cmd zoomTo;
    Cmd preset;
    Cmd brightness; // 58697 to 58712, level {L}
    Cmd contrast; // 58713 to 58719, level {L}
    StopMode stopMode = StopMode::Unchanged;
    // Expanded only under StopMode::Always; the other modes ignore it.
    const char* stop = nullptr;
    const char* zoomStop = nullptr; // the zooms' own stop text
    // Closing text, added last to the path or body, whichever the family fills, and skipped when
    // the request has been emptied.
    const char* then = nullptr;
    // Turns each command the row leaves Unnamed into an empty request, instead of sending the base
    // alone.
    bool othersNothing = false;
    uint32_t delay = 2000;
    // Zero means that the zooms use the ordinary delay.
    uint32_t zoomDelay = 0;
    const char* url = nullptr;
};

// Holds references to the call and the random source, so it may live only as long as the
// BuildFamily call that makes it.
struct Context {
    const PtzCall& call;
    PtzRandom& random;
    // Set once the command is known, which is after the base and the stop have been expanded. A
    // level token in either of those would read 0.
    int level = 0;
};

// Gives 0 both for a missing text and for one that does not begin with a number, so the two cannot
// be told apart afterwards.
int PresetNumber(const PtzCall& call)
{
    return call.text ? ReadNumber(*call.text) : 0;
}

// The value of one token.
QString Token(QStringView name, Context& c)
{
    const PtzCall& call = c.call;
    const int w = call.frameSize.width();
    const int h = call.frameSize.height();
    // The pad position is used as a percentage on each axis; the formulas below are laid out for 0
    // to 100.
    const int ph = call.pad.x();
    const int pv = call.pad.y();
    const int n = PresetNumber(call);
    const PtzSettings& s = call.settings;
    // The login goes through PercentEncode, while free text below goes through RequestText, which
    // leaves "&" and "=" alone.
    if (name == u"U")
        return PercentEncode(s.user);
    if (name == u"P")
        return PercentEncode(s.password);
    // Two names for the same value. A call without a text gives an empty string, so the parameter
    // is sent with nothing after it.
    if (name == u"s" || name == u"text")
        return RequestText(call.text.value_or(QString()));
    if (name == u"n")
        return QString::number(n);
    // Not limited below: preset 0 gives -1. The next token is the variant that stops at 0.
    if (name == u"n-1")
        return QString::number(n - 1);
    if (name == u"n-1+")
        return QString::number(n < 1 ? 0 : n - 1);
    if (name == u"n+256")
        return QString::number(n + 256);
    if (name == u"n+30")
        return QString::number(n + 30);
    // At least two digits, filled with a zero: 7 gives "07", while 123 stays "123".
    if (name == u"n02")
        return QStringLiteral("%1").arg(n, 2, 10, QChar(u'0'));
    if (name == u"W")
        return QString::number(w);
    if (name == u"H")
        return QString::number(h);
    // Turns the percentage into a pixel of the frame, dropping the fraction: width 640 with the
    // pad at 25 gives 160.
    if (name == u"cx")
        return QString::number(w * ph / 100);
    if (name == u"cy")
        return QString::number(h * pv / 100);
    // Scales 0 to 100 down to 0 to 8, rounding down: 50 gives 4 and 99 gives 7.
    if (name == u"h008")
        return QString::number(int(std::floor(ph * 0.08)));
    if (name == u"v008")
        return QString::number(int(std::floor(pv * 0.08)));
    // Maps 0 to 100 onto -10 to 10 in steps of five. Adding 3 before the division rounds to the
    // nearest step: 50 gives 53 / 5 - 10 = 0, and 100 gives 103 / 5 - 10 = 10.
    if (name == u"p10")
        return QString::number((ph + 3) / 5 - 10);
    // Maps 0 to 100 onto -5 to 5, with the 5 added for rounding: 50 gives 55 / 10 - 5 = 0.
    if (name == u"t10")
        return QString::number((pv + 5) / 10 - 5);
    // Runs from -2.0 at 0 to 180.0 at 100. At 5 the value is 7.1, padded to " 7.1" and sent as
    // "%207.1".
    if (name == u"t9")
        return RequestText(Width4OneDecimal(pv * 1.82 - 2));
    // Runs from -180.0 at 0 to 180.0 at 100, with the middle of the pad at 0.0, sent as "%200.0".
    if (name == u"p9")
        return RequestText(Width4OneDecimal(ph * 3.6 - 180));
    // The vertical axis is turned round for zoom: 0 gives 1770 and 100 gives 0.
    if (name == u"z9")
        return QString::number((100 - pv) * 1770 / 100);
    // Turned round in the same way over a range of 9999: 50 gives 499950 / 100 = 4999.
    if (name == u"z0")
        return QString::number((100 - pv) * 9999 / 100);
    if (name == u"100-v")
        return QString::number(100 - pv);
    if (name == u"h360")
        return QString::number(ph * 360 / 100);
    if (name == u"v360")
        return QString::number(pv * 360 / 100);
    // Gives a ratio from 30 at 0 down to 1 at 100. The middle gives 1450 / 100 + 1 = 15, and the
    // closing 1 keeps the ratio from reaching 0.
    if (name == u"zr")
        return QString::number((2900 - 29 * pv) / 100 + 1);
    if (name == u"cam")
        return RequestText(CameraNumber(s.params));
    if (name == u"L")
        return QString::number(c.level);
    // Spreads levels 0 to 15 over 0 to 9999. Multiplying before dividing keeps the precision:
    // level 8 gives 79992 / 15 = 5332.
    if (name == u"L9999")
        return QString::number(c.level * 9999 / 15);
    // Each occurrence makes its own draw, so two of these tokens side by side give two numbers
    // written together.
    if (name == u"rand")
        return QString::number(c.random.Next());
    // Product of two draws taken one after the other. It is computed as an int, so the draws must
    // be small enough for it to fit; up to 46340 each is enough.
    if (name == u"rand2") {
        const int a = c.random.Next();
        const int b = c.random.Next();
        return QString::number(a * b);
    }
    // The divisor is a double, so the fraction survives; with whole numbers it would be lost.
    if (name == u"f32767")
        return FixedSix(c.random.Next() / 32767.0);
    // The same kind of draw over a larger divisor, so equal draws give about half the value of the
    // token above: 32767 gives "0.499992".
    if (name == u"f65535")
        return FixedSix(c.random.Next() / 65535.0);
    // Expanding this token moves the counter on, so it should stand only once in a text that needs
    // one number.
    if (name == u"cnt")
        return QString::number(NextCounter58());
    if (name == u"time")
        return QString::number(call.nowMs);
    // An unknown name vanishes without an error. A misspelt token in the table therefore shows up
    // only as a gap in the request.
    return QString();
}

// The text with each "{name}" replaced, left to right.
QString Expand(const char* text, Context& c)
{
    // The text is read once from left to right, and the order matters because some tokens draw
    // random numbers or advance the counter. Values put in are not read again, so a brace inside a
    // user name or preset name is not taken for a token.
    QString out;
    // Rows leave unused texts null, and those count as empty.
    if (!text)
        return out;
    const QString in = QString::fromLatin1(text);
    for (qsizetype i = 0; i < in.size();) {
        if (in[i] == u'{') {
            // Each opening brace in a table text needs its closing brace later in the same text,
            // because reading goes on from the character after the one found here.
            const qsizetype end = in.indexOf(u'}', i);
            out += Token(QStringView(in).mid(i + 1, end - i - 1), c);
            i = end + 1;
        } else {
            out += in[i++];
        }
    }
    return out;
}

// Works in a fixed order: base, stop text, the command's own text, clearing of the stop, the zoom
// exceptions, and last the closing text. Later steps override earlier ones, so the order is part
// of what the table rows mean.
void BuildFamily(
    const Family& f, PtzRandom& random, const PtzCall& call, PtzState& state, PtzRequest& request)
{
    Context c {call, random};
    const bool body = f.url != nullptr;
    // From here on, base, suffixes and closing text all go to this one string: the body for a form
    // protocol, the path for the others.
    QString& target = body ? request.body : request.path;
    // Taken as it stands, without Expand, so tokens in a row's url would not be filled.
    if (body)
        request.path = QString::fromLatin1(f.url);
    target = Expand(f.base, c);
    request.delayMs = f.delay;
    // Runs before the command is known, so even a command that sends nothing gets the stop under
    // Always, unless its entry clears it. In the Unchanged mode neither branch runs and the
    // earlier stop text stays.
    if (f.stopMode == StopMode::Always)
        state.stopText = Expand(f.stop, c);
    else if (f.stopMode == StopMode::ClearedAlways)
        state.stopText.clear();

    const int command = call.command;
    Cmd cmd;
    bool zoom = false;
    // Both the range test and the index need the four move codes to be consecutive, in the order
    // left, right, up, down.
    if (command >= ptz::kPanLeft && command <= ptz::kTiltDown) {
        cmd = f.moves[command - ptz::kPanLeft];
    } else if (command == ptz::kZoomIn || command == ptz::kZoomOut) {
        // Needs kZoomOut to be the code right after kZoomIn, giving index 0 or 1.
        cmd = f.zooms[command - ptz::kZoomIn];
        zoom = true;
    } else if (command == ptz::kMove) {
        // A call with a text is usually a stop being sent, while one without a text is a press on
        // the pad. The two have separate entries in the row.
        if (call.text) {
            cmd = f.centerText;
            // No entry for the text: the text itself becomes the path, for form protocols too, and
            // the stop is cleared so that it is not held again.
            if (cmd.op == Cmd::Unnamed) {
                request.path = RequestText(*call.text);
                request.body.clear();
                state.stopText.clear();
                if (f.then)
                    request.path += Expand(f.then, c);
                // Leaves before the switch, where the Unnamed case would empty this request in a
                // family that sets othersNothing.
                return;
            }
        } else {
            cmd = f.center;
        }
    } else if (command == ptz::kZoom) {
        cmd = f.zoomTo;
    } else if (command == ptz::kPreset) {
        cmd = f.preset;
    } else if (command >= ptz::kBrightness0 && command < ptz::kContrast0) {
        cmd = f.brightness;
        // Must be set before the command's text is expanded below, since that is where the level
        // token is read.
        c.level = command - ptz::kBrightness0;
    } else if (command >= ptz::kContrast0 && command < ptz::kContrast0 + 7) {
        cmd = f.contrast;
        c.level = command - ptz::kContrast0;
    }
    switch (cmd.op) {
    // Also reached by command codes that match no branch above. Without othersNothing the base
    // still goes out, with the closing text after it.
    case Cmd::Unnamed:
        if (f.othersNothing) {
            request.path.clear();
            request.body.clear();
        }
        break;
    case Cmd::Append:
        target += Expand(cmd.text, c);
        break;
    case Cmd::Url:
        // Replaces only the string the family fills. With a url the path therefore stays and just
        // the body changes.
        target = Expand(cmd.text, c);
        break;
    case Cmd::Nothing:
        request.path.clear();
        request.body.clear();
        break;
    }
    // Comes after the stop mode on purpose: under Always this is what removes the stop again for
    // presets, centring and the like.
    if (cmd.clears)
        state.stopText.clear();
    // Only a zoom that really sends something gets its own stop and delay. Id 101 replaces the pan
    // stop by "continuouszoommove=0" here, and id 22 waits 250 instead of 500.
    if (zoom && cmd.op != Cmd::Nothing && cmd.op != Cmd::Unnamed) {
        if (f.zoomStop)
            state.stopText = Expand(f.zoomStop, c);
        if (f.zoomDelay)
            request.delayMs = f.zoomDelay;
    }
    // The closing text must not revive an emptied request. For a form protocol the target is the
    // body, so the path is tested as well.
    if (f.then && !target.isEmpty() && !request.path.isEmpty())
        target += Expand(f.then, c);
}

// Shared tail for the commands of id 7. It is a macro because the compiler joins neighbouring
// string literals, which a constant could not do; its size tokens are filled later by Expand.
#define S7                                                                                         \
    "&Resolution={W}x{H}&Quality=Clarity&Mode=MPEG-4&RPeriod=0&Size=STD&PresetOperation=Move&"     \
    "Language=0"

// Built on the first call and kept until the program ends. The registered handlers hold references
// to its elements, so the vector must stay constant: growing it could move the rows.
const std::vector<Family>& Families()
{
    // Two traces for id 3: a pad press at (50, 25) on a 640 by 480 frame gives
    // "/cgi-bin/camctrl.cgi?cam=1&x=320&y=120", and a preset with the text "gate" drops the base
    // and gives "/cgi-bin/recall.cgi?recall=gate".
    static const std::vector<Family> families {
        {.ids = {0},
            .base = "/axis-cgi/com/ptz.cgi?camera={cam}",
            .moves = {A("&move=left"), A("&move=right"), A("&move=up"), A("&move=down")},
            .zooms = {A("&rzoom=1000"), A("&rzoom=-1000")},
            .center = A("&center={cx},{cy}"),
            .centerText = A("&center={cx},{cy}"),
            .zoomTo = A("&zoom={z0}"),
            .preset = A("&gotoserverpresetname={s}"),
            .brightness = A("&brightness={L9999}")},
        {.ids = {2, 53},
            .base = "PanSingleMoveDegree=5&TiltSingleMoveDegree=5&PanTiltSingleMove=",
            .moves = {A("3"), A("5"), A("1"), A("7")},
            .zooms = {kNone, kNone},
            .center = A("4"),
            .zoomTo = kNone,
            .preset = U("PanTiltPresetPositionMove={n}"),
            .url = "/PANTILTCONTROL.CGI"},
        {.ids = {3, 16, 28},
            .base = "/cgi-bin/camctrl.cgi?",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {A("zoom=tele"), A("zoom=wide")},
            .center = A("cam=1&x={cx}&y={cy}"),
            .zoomTo = kNone,
            .preset = U("/cgi-bin/recall.cgi?recall={s}")},
        {.ids = {5},
            .base = "/control.cgi?",
            .moves = {A("cont_2=1"), A("cont_2=2"), A("cont_2=4"), A("cont_2=8")},
            .center = U("cont.cgi?contptpoint_{h008}_{v008}=1"),
            .preset = A("cont_4={n+256}"),
            .then = "&ok+dummy.htm&dummy={rand}{rand}"},
        {.ids = {6},
            .base = "/PTZCmd.cgi",
            .moves = {A("?Cmd=LEFT"), A("?Cmd=RIGHT"), A("?Cmd=UP"), A("?Cmd=DOWN")},
            .zooms = {A("?Cmd=ZOOM_TELE"), A("?Cmd=ZOOM_WIDE")},
            .zoomTo = kNoneClears,
            .preset = kNoneClears,
            .stopMode = StopMode::Always,
            .stop = "/PTZCmd.cgi?Cmd=STOP",
            .delay = 100},
        {.ids = {7},
            .base = "/nphControlCamera?Direction=",
            .moves = {A("PanLeft" S7), A("PanRight" S7), A("TiltUp" S7), A("TiltDown" S7)},
            .zooms = {A("ZoomTele" S7), A("ZoomWide" S7)},
            .center = A("Direct&Width={W}&Height={H}&NewPosition.x={cx}&NewPosition.y={cy}"
                        "&Language=0"),
            .zoomTo = kNone,
            .preset = A("Preset&Data={s}" S7)},
        {.ids = {8},
            .base = "/admin/cgi-bin/pantiltapi.cgi?",
            .moves = {A("cont_2=1"), A("cont_2=2"), A("cont_2=4"), A("cont_2=8")},
            .zooms = {U("/admin/cgi-bin/wbsetzoom.cgi?type=Set&Zoom=Tele"),
                U("/admin/cgi-bin/wbsetzoom.cgi?type=Set&Zoom=Wide")},
            .center = A("cont_2=16"),
            .preset = A("cont_4={n+256}"),
            .then = "&id={time}"},
        {.ids = {9},
            .base = "/ptz.cgi?id={U}&passwd={P}&",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {A("move=zoom_in"), A("move=zoom_out")},
            .center = A("tilt={t9}&pan={p9}", true),
            .centerText = A("{text}", true),
            .zoomTo = A("zoom={z9}", true),
            .preset = A("gotopresetno={n}", true),
            .stopMode = StopMode::Always,
            .stop = "/ptz.cgi?id={U}&passwd={P}&move=stop",
            .delay = 100},
        {.ids = {10},
            .base = "/cgi-bin/camctrl?",
            .moves = {A("pan=-1"), A("pan=1"), A("tilt=-1"), A("tilt=1")},
            .zooms = {kNone, kNone},
            .center = A("pan={p10}&tilt={t10}"),
            .zoomTo = kNone,
            .preset = A("preset={n}")},
        {.ids = {13, 87},
            .base = "/pt/ptctrl.cgi?",
            .moves = {A("mv=L,5"), A("mv=R,5"), A("mv=U,5"), A("mv=D,5")},
            .center = A("mv=H,5"),
            .preset = A("preset=move,{n}")},
        {.ids = {14},
            .base = "/MoveCamera.cgi?Dir=",
            .moves = {A("Left"), A("Right"), A("Up"), A("Down")},
            .center = A("Home"),
            .preset = A("Recall&CameraParam={n}")},
        {.ids = {15},
            .base = "/ptz.cgi?",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .center = A("move=home"),
            .preset = A("gotoserverpresetname={s}")},
        {.ids = {19},
            .base = "ptz_webctl.cgi?id={U}&passwd={P}&Ptz_Cmd=",
            .moves = {A("left"), A("right"), A("up"), A("down")},
            .zooms = {A("zoom_in"), A("zoom_out")},
            .center = A("reset"),
            .zoomTo = kNone,
            .preset = kNone},
        {.ids = {20},
            .base = "/cgi-bin/action?",
            .moves = {A("action=cam_mv&diretion=cam_left"), A("action=cam_mv&diretion=cam_right"),
                A("action=cam_mv&diretion=cam_up"), A("action=cam_mv&diretion=cam_down")},
            .zooms = {A("action=zoom_chg&CamInfo_Zoom=2"), A("action=zoom_chg&CamInfo_Zoom=0.5")},
            .center = A("action=cam_mv&diretion=cam_home"),
            .zoomTo = A("action=zoom_chg&CamInfo_Zoom=1"),
            .preset = kNone,
            .then = "&lang=eng"},
        {.ids = {21},
            .base = "/Pantiltctrl.cgi?DirMove=",
            .moves = {A("1"), A("0"), A("2"), A("3")},
            .zooms = {kNone, kNone},
            .center = A("5"),
            .zoomTo = kNone},
        {.ids = {22},
            .base = "",
            .moves = {U("/ptzcmd=4"), U("/ptzcmd=8"), U("/ptzcmd=1"), U("/ptzcmd=2")},
            .zooms = {U("/ptzcmd=16"), U("/ptzcmd=32")},
            .centerText = U("/ptzcmd=0", true),
            .stopMode = StopMode::Always,
            .stop = "/ptzcmd=0",
            .othersNothing = true,
            .delay = 500,
            .zoomDelay = 250},
        {.ids = {23},
            .base = "/ptz.html?useDefault=true&ptzSpeed=2",
            .moves = {A("&ptzAction=left"), A("&ptzAction=right"), A("&ptzAction=up"),
                A("&ptzAction=down")},
            .zooms = {kNone, kNone},
            .zoomTo = kNone,
            .preset = A("&ptzAction=callPreset&ptzID={s}", true),
            .stopMode = StopMode::Always,
            .stop = "/ptz.html?useDefault=true&ptzAction=stop",
            .delay = 500},
        {.ids = {26},
            .base = "",
            .moves = {U("/cgi-bin/Motor-left"), U("/cgi-bin/Motor-right"), U("/cgi-bin/Motor-up"),
                U("/cgi-bin/Motor-down")},
            .center = U("/cgi-bin/Motor-center"),
            .stopMode = StopMode::ClearedAlways,
            .othersNothing = true},
        {.ids = {30},
            .base = "/admin/ptctl.cgi?move=",
            .moves = {A("left"), A("right"), A("up"), A("down")},
            .zooms = {kNone, kNone},
            .center = A("h"),
            .zoomTo = kNone,
            .preset = A("p{n}"),
            .stopMode = StopMode::ClearedAlways},
        {.ids = {31},
            .base = "/form/panCtrl?",
            .moves = {A("step%20x%200"), A("step%20x%201"), A("step%20y%200"), A("step%20y%201")},
            .zooms = {kNone, kNone},
            .center = A("home"),
            .zoomTo = kNone,
            .preset = A("preset%20{n}"),
            .stopMode = StopMode::ClearedAlways},
        {.ids = {32},
            .base = "/ptz.cgi?",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {kNone, kNone},
            .center = A("move=home"),
            .zoomTo = kNone,
            .preset = A("gotoserverpresetname={s}&random={f32767}"),
            .then = "&speed=20&random={f65535}"},
        {.ids = {34},
            .base = "/rev.cgi?Cmd=nav&action=18&drive=",
            .moves = {A("17&Speed=5"), A("18&Speed=5"), A("1&Speed=1"), A("2&Speed=1")},
            .zooms = {A("11&Speed=5"), A("12&Speed=5")},
            .center = A("0"),
            .centerText = kB,
            .zoomTo = A("13&Speed=5"),
            .preset = A("/rev.cgi?Cmd=18&action={s}"),
            .stopMode = StopMode::ClearedAlways},
        {.ids = {35, 85},
            .base = "/ptz.cgi?camera=1&",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {kNone, kNone},
            .center = A("move=home"),
            .zoomTo = kNone,
            .preset = A("gotoserverpresetname={s}"),
            .then = "&speed=5"},
        {.ids = {36},
            .base = "",
            .moves = {A("cmds=1&arg1=1&_="), A("cmds=1&arg1=0&_="), A("cmds=1&arg1=2&_="),
                A("cmds=1&arg1=3&_=")},
            .zooms = {kNone, kNone},
            .center = A("cmds=1&arg1=4&_="),
            .zoomTo = kNone,
            .preset = U("cmds=2&arg1={n}&_="),
            .url = "/cgi/cgiCamCtrl"},
        {.ids = {37, 38, 77},
            .base = "/cgi-bin/viewer/camctrl.cgi?",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {A("zoom=tele"), A("zoom=wide")},
            .center = A("move=home"),
            .zoomTo = kNone,
            .preset = U("/cgi-bin/viewer/recall.cgi?recall={s}")},
        {.ids = {41},
            .base = "/-wvhttp-01-/CameraControl?",
            .moves = {A("p=d-2"), A("p=d2"), A("t=d2"), A("t=d-2")},
            .zooms = {A("zoom=d-150"), A("zoom=d150")},
            .center = A("p=0&t=0"),
            .centerText = kB,
            .zoomTo = kNone,
            .preset = kNone,
            .stopMode = StopMode::ClearedAlways},
        {.ids = {45, 61},
            .base = "/cgi-bin/camctrl.cgi?",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {A("zoom=tele"), A("zoom=wide")},
            .center = A("move=home"),
            .zoomTo = kNone,
            .preset = U("/cgi-bin/recall.cgi?recall={s}")},
        {.ids = {46, 60, 81, 95, 99, 107},
            .base = "/admin/ptctl.cgi?move=",
            .moves = {A("left"), A("right"), A("up"), A("down")},
            .zooms = {kNone, kNone},
            .center = U("/admin/ptctl.cgi?move=h"),
            .zoomTo = kNone,
            .preset = U("/admin/ptctl.cgi?move=p{n-1+}"),
            .stopMode = StopMode::ClearedAlways},
        {.ids = {48, 97},
            .base = "",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {kNone, kNone},
            .center = A("move=home"),
            .zoomTo = kNone,
            .preset = U("gotoserverpresetIndex={n}"),
            .url = "/camera-cgi/com/ptz.cgi"},
        {.ids = {49},
            .base = "/cgi-bin/encoder?USER={U}&PWD={P}&",
            .moves = {A("MOVE=LEFT,5"), A("MOVE=RIGHT,5"), A("MOVE=UP,5"), A("MOVE=DOWN,5")},
            .zooms = {kNone, kNone},
            .center = A("MOVE=HOME", true),
            .zoomTo = kNone,
            .preset = A("PTZ_PRESET_GO={n}", true),
            .contrast = U("/cgi-bin/mpeg4?USER={U}&PWD={P}&DIO_OUTPUT=0x0{L}", true),
            .stopMode = StopMode::Always,
            .stop = "/cgi-bin/encoder?USER={U}&PWD={P}&MOVE=STOP,5,5",
            .delay = 500},
        {.ids = {50},
            .base = "/wiwa&ky",
            .moves = {A("lf"), A("rt"), A("up"), A("dn")},
            .zooms = {kNoneClears, kNoneClears},
            .center = kNoneClears,
            .zoomTo = kNoneClears,
            .preset = A("psgo{n02}", true),
            .stopMode = StopMode::Always,
            .stop = "/wiwa&kyst",
            .delay = 500},
        {.ids = {54},
            .base = "/Pantiltctrl.cgi?",
            .moves = {A("Pan=2"), A("Pan=1"), A("Tilt=2"), A("Tilt=1")},
            .zooms = {kNone, kNone},
            .center = A("Home=1"),
            .zoomTo = kNone,
            .preset = kNone},
        {.ids = {55, 98, 115},
            .base = "/cgi-bin/operator/ptzset?",
            .moves = {A("move=left&move=repeat"), A("move=right&move=repeat"),
                A("move=up&move=repeat"), A("move=down&move=repeat")},
            .zooms = {kNoneClears, kNoneClears},
            .center = A("move=home", true),
            .zoomTo = kNoneClears,
            .preset = A("gotoserverpresetname={s}", true),
            .stopMode = StopMode::Always,
            .stop = "/cgi-bin/operator/ptzset?move=stop",
            .delay = 250},
        {.ids = {56, 80, 114},
            .base = "/pt/ptctrl.cgi?",
            .moves = {A("mv=L,5,5"), A("mv=R,5,5"), A("mv=U,5,5"), A("mv=D,5,5")},
            .center = A("preset=move,103"),
            .preset = A("preset=move,{n}"),
            .then = "&ts={f65535}"},
        {.ids = {57},
            .base = "/ptz.cgi?",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {A("move=zoomtele"), A("move=zoomwide")},
            .center = A("move=home", true),
            .zoomTo = kNone,
            .preset = A("preset=go&position={n}", true),
            .stopMode = StopMode::Always,
            .stop = "/ptz.cgi?move=stop",
            .delay = 500},
        {.ids = {58},
            .base = "/cgi-bin/DPTZ.cgi?actionflag=",
            .moves = {A("left&dptz_x=0&dptz_y=0"), A("right&dptz_x=0&dptz_y=0"),
                A("up&dptz_x=0&dptz_y=0"), A("down&dptz_x=0&dptz_y=0")},
            .zooms = {kNone, kNone},
            .center = kNone,
            .zoomTo = kNone,
            .preset = kNone,
            .stopMode = StopMode::ClearedAlways,
            .then = "&cnt={cnt}"},
        {.ids = {59, 94},
            .base = "/cgi/ptdc.cgi?",
            .moves = {A("command=set_relative_pos&posX=-10&posY=0"),
                A("command=set_relative_pos&posX=10&posY=0"),
                A("command=set_relative_pos&posX=0&posY=-10"),
                A("command=set_relative_pos&posX=0&posY=10")},
            .zooms = {A("command=set_relative_zoom&zoom_mag=0.3"),
                A("command=set_relative_zoom&zoom_mag=-0.3")},
            .center = A("command=go_home"),
            .zoomTo = kNone,
            .preset = U("/cgi/ptdc.cgi?command=goto_preset_position&presetName={s}")},
        {.ids = {63},
            .base = "/pda_control_hide.cgi",
            .moves
            = {A("?Cam=1&funnc=3"), A("?Cam=1&funnc=4"), A("?Cam=1&funnc=1"), A("?Cam=1&funnc=2")},
            .then = "&_={rand2}",
            .othersNothing = true},
        {.ids = {64},
            .base = "/decoder_control.cgi?command=",
            .moves = {A("4"), A("6"), A("0"), A("2")},
            .zooms = {kNone, kNone},
            .center = A("25"),
            .centerText = kNone,
            .zoomTo = kNone,
            .preset = A("{n+30}"),
            .stopMode = StopMode::ClearedAlways,
            .then = "&onestep=1&user={U}&pwd={P}"},
        {.ids = {66},
            .base = "/cgi-bin/view/cammove.cgi?",
            .moves = {A("move=left"), A("move=right"), A("move=up"), A("move=down")},
            .zooms = {kNone, kNone},
            .center = A("move=home"),
            .centerText = kNone,
            .zoomTo = kNone,
            .preset = A("gotoPresetPoint={n}"),
            .stopMode = StopMode::ClearedAlways},
        {.ids = {69, 84, 104, 111, 113},
            .base = "/web/cgi-bin/hi3510/ptzctrl.cgi?",
            .moves = {A("-step=1&-act=left"), A("-step=1&-act=right"), A("-step=1&-act=up"),
                A("-step=1&-act=down")},
            .zooms = {A("-step=1&-act=zoomin"), A("-step=1&-act=zoomout")},
            .center = A("-step=1&-act=home"),
            .centerText = kNone,
            .zoomTo = kNone,
            .preset = A("-act=goto&-number={n}"),
            .stopMode = StopMode::ClearedAlways},
        {.ids = {70, 74},
            .base = "/cgi-bin/camctrl/eCamCtrl.cgi?stream=0",
            .moves = {A("&move=left"), A("&move=right"), A("&move=up"), A("&move=down")},
            .zooms = {A("&zoom=tele"), A("&zoom=wide")},
            .center = A("&move=home"),
            .zoomTo = kNone,
            .preset = U("/cgi-bin/camctrl/recall.cgi?recall={s}"),
            .then = "&_={rand2}"},
        {.ids = {75},
            .base = "/api/param?",
            .moves = {A("camera.motion.pan=+5.00"), A("camera.motion.pan=-5.00"),
                A("camera.motion.tilt=-5.00"), A("camera.motion.tilt=+5.00")},
            .zooms = {A("camera.motion.zoom=+5.00"), A("camera.motion.zoom=-5.00")},
            .center = U("/api/param?camera.motion.clickoncenter=s{cx}-s{cy}"),
            .zoomTo = U("/api/param?camera.motion.zoom={100-v}.00"),
            .preset = U("/cgi-bin/camctrl/recall.cgi?recall={s}"),
            .then = "&_={rand2}"},
        {.ids = {78},
            .base = "/cgi-bin/opecmd.cgi?ope=",
            .moves = {A("1"), A("3"), A("0"), A("4")},
            .zooms = {A("18"), A("19")},
            .center = kNone,
            .zoomTo = kNone,
            .preset = A("11&execution={n}"),
            .then = "&{rand2}"},
        {.ids = {88},
            .base = "/cgi-bin/camctrl/camctrl.cgi?stream=0",
            .moves = {A("&move=left"), A("&move=right"), A("&move=up"), A("&move=down")},
            .zooms = {A("&zoom=tele"), A("&zoom=wide")},
            .center = A("&move=home"),
            .zoomTo = kNone,
            .preset = U("/cgi-bin/camctrl/recall.cgi?recall={s}"),
            .then = "&_={rand2}"},
        {.ids = {90},
            .base = "/ptz.cgi?camera=1&",
            .moves
            = {A("con_move=left"), A("con_move=right"), A("con_move=up"), A("con_move=down")},
            .center = A("con_move=home", true),
            .preset = A("gotoserverpresetno={n-1}", true),
            .stopMode = StopMode::Always,
            .stop = "/ptz.cgi?camera=1&con_move=stop",
            .then = "&speed=20",
            .othersNothing = true,
            .delay = 250},
        {.ids = {96},
            .base = "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_TIMEOUT=5000&PTZ_MOVE=",
            .moves = {A("left,4"), A("right,4"), A("up,4"), A("down,4")},
            .zooms = {A("zoomin,4"), A("zoomout,4")},
            .center = U("/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1"
                        "&PTZ_ABSOLUTEPOSITION={h360},{v360},-1,-1",
                true),
            .preset = U("/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_PRESETGOTO={n}", true),
            .stopMode = StopMode::Always,
            .stop = "/httpapi/SendPTZ?action=sendptz&PTZ_CHANNEL=1&PTZ_MOVE=stop",
            .othersNothing = true,
            .delay = 250},
        {.ids = {101},
            .base = "/cgi-bin/com/ptz.cgi?continuouspantiltmove=",
            .moves = {A("-30,0"), A("30,0"), A("0,30"), A("0,-30")},
            .zooms = {U("/cgi-bin/com/ptz.cgi?continuouszoommove=10"),
                U("/cgi-bin/com/ptz.cgi?continuouszoommove=-10")},
            .center = kNoneClears,
            .zoomTo = U("/cgi-bin/server_ptz.cgi?zoomratio={zr}", true),
            .preset = U("/cgi-bin/gopreset.cgi?num={n}", true),
            .stopMode = StopMode::Always,
            .stop = "/cgi-bin/com/ptz.cgi?continuouspantiltmove=0,0",
            .zoomStop = "/cgi-bin/com/ptz.cgi?continuouszoommove=0",
            .delay = 250},
        {.ids = {117},
            .base = "/cgi-bin/eptzpreset.cgi?action=goto&streamid=1&direction=",
            .moves = {A("left"), A("right"), A("up"), A("down")},
            .zooms = {kNone, kNone},
            .center = A("home"),
            .zoomTo = kNone,
            .preset = A("point&name={s}")},
    };
    return families;
}

#undef S7

// The builders below use this test to guard their four-entry arrays, which are indexed by the
// distance from kPanLeft.
bool IsMove(int command)
{
    return command >= ptz::kPanLeft && command <= ptz::kTiltDown;
}

// 1: a form body naming the command; the stop is the same body with "stop".
void Build1(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    static const char* const kWords[] = {"left", "right", "up", "down"};
    // Both values go in with one arg call. In chained calls an escape such as "%2F" in the user
    // would be read as the placeholder %2 and filled with the password.
    const QString body
        = QStringLiteral("id=%1&passwd=%2&cmd=")
              .arg(PercentEncode(call.settings.user), PercentEncode(call.settings.password));
    request.path = QStringLiteral("ptz_webctl.cgi");
    request.body = body;
    request.delayMs = 500;
    // The held stop is a form body here, not a path; the path is the same page for moves and stop.
    state.stopText = body + QStringLiteral("stop");
    const int c = call.command;
    if (IsMove(c))
        request.body += QLatin1String(kWords[c - ptz::kPanLeft]);
    else if (c == ptz::kZoomIn || c == ptz::kZoomOut)
        request.body += QLatin1String(c == ptz::kZoomIn ? "zoom_in" : "zoom_out");
    else if (c == ptz::kMove) {
        // Centre has no action of its own: with or without a text it sends the stop at once, and
        // so nothing is left to hold.
        request.body += QStringLiteral("stop");
        state.stopText.clear();
    } else if (c == ptz::kZoom || c == ptz::kPreset) {
        request.path.clear();
        request.body.clear();
    }
}

// 11: bare paths; a text sends the held stop; a strip press carries the
// camera password and leaves its stop.
void Build11(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    // The fifth word is for kMove, so this array needs kMove to be the code right after kTiltDown.
    static const char* const kWords[] = {"motor_control_left", "motor_control_right",
        "motor_control_up", "motor_control_down", "motor_control_center"};
    const int c = call.command;
    // Emptied first, so a command outside the five leaves an empty path and does not touch the
    // held stop.
    request.path.clear();
    if (c < ptz::kPanLeft || c > ptz::kMove)
        return;
    // Only the presence of a text counts here, not its content: what goes out is the stop in the
    // state. If none is held, the path is empty.
    if (call.text) {
        request.path = RequestText(state.stopText);
        state.stopText.clear();
        return;
    }
    const QString password
        = QStringLiteral("?webcamPWD=") + PercentEncode(call.settings.webcamPassword);
    request.path = QLatin1String(kWords[c - ptz::kPanLeft]) + password;
    // Centre ends by itself, so it sets no stop and leaves the delay as the caller gave it.
    if (c != ptz::kMove) {
        state.stopText = QStringLiteral("motor_control_stop") + password;
        request.delayMs = 500;
    }
}

// 17: move and preset forms.
void Build17(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    // In the order left, right, up, down. The minus signs are part of the values sent.
    static const int kActions[] = {-3, -4, -1, -2};
    request.path = QStringLiteral("/goform/ptact");
    request.body.clear();
    const int c = call.command;
    int action = 0;
    if (IsMove(c))
        action = kActions[c - ptz::kPanLeft];
    else if (c == ptz::kMove && !call.text)
        action = 2;
    else if (c == ptz::kMove) {
        // The text is used as a whole path, and the body stays empty from the start of the
        // function.
        request.path = RequestText(*call.text);
        state.stopText.clear();
        return;
    } else if (c == ptz::kPreset) {
        request.path = QStringLiteral("/goform/ptpreset");
        request.body = QStringLiteral("f_presetact=%1&f_presetidx=0&m=3").arg(PresetNumber(call));
        return;
    } else
        return;
    request.body = QStringLiteral("f_mvaction=%1&f_ptHstep=-1&f_ptVstep=-1&f_ResIdxSel=0"
                                  "&f_devno=0&f_devact=0&HStepSel=0&VStepSel=0&f_resolution=0&m=3")
                       .arg(action);
}

// 24: the command's pair of codes in place of "XXX" in the request and its
// stop.
void Build24(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    // Serves as the template for both strings, so a go and its stop differ only in the code put in
    // for "XXX".
    static const QString kBase = QStringLiteral("/ptzcmd&param1=XXX&param2=8");
    request.path = kBase;
    request.delayMs = 500;
    state.stopText = kBase;
    struct Codes {
        int command;
        const char* go;
        const char* stop;
    };
    static const Codes kCodes[] = {{ptz::kPanLeft, "146", "147"}, {ptz::kPanRight, "148", "149"},
        {ptz::kTiltUp, "142", "143"}, {ptz::kTiltDown, "144", "145"}, {ptz::kZoomIn, "150", "151"},
        {ptz::kZoomOut, "152", "153"}};
    const int c = call.command;
    // Pan left, for example, sends "/ptzcmd&param1=146&param2=8" and holds the same path with 147.
    for (const Codes& codes : kCodes) {
        if (codes.command == c) {
            request.path.replace(QStringLiteral("XXX"), QLatin1String(codes.go));
            state.stopText.replace(QStringLiteral("XXX"), QLatin1String(codes.stop));
            return;
        }
    }
    if (c == ptz::kMove && call.text) {
        request.path = RequestText(*call.text);
        state.stopText.clear();
    } else if (c == ptz::kZoom)
        request.path.clear();
    else if (c == ptz::kPreset) {
        // Sends the preset's text as it was given, escaped but not turned into a number.
        request.path = QStringLiteral("/ptzcmd&param1=165&param2=")
            + RequestText(call.text.value_or(QString()));
        state.stopText.clear();
    }
}

// 25: moves by name; the pad's position as a pan form now and a tilt form
// from the stop.
void Build25(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    static const char* const kMoves[] = {"left&DegreeFlag=pan", "right&DegreeFlag=pan",
        "up&DegreeFlag=tilt", "down&DegreeFlag=tilt"};
    const QString k = RequestText(call.settings.cookie);
    request.path
        = QStringLiteral("/goform/CfgPT_Direction?f_CookieValue=%1f&f_PT_DIRECTION=").arg(k);
    request.body.clear();
    const int c = call.command;
    // Any other command drops a tilt still waiting from an earlier pad press, so it cannot be sent
    // after the newer command. kMove settles the stop text itself further down.
    if (c != ptz::kMove)
        state.stopText.clear();
    if (IsMove(c)) {
        request.path += QLatin1String(kMoves[c - ptz::kPanLeft]);
    } else if (c == ptz::kMove && !call.text) {
        // The pad is scaled to 0 to 310 for pan and 0 to 115 for tilt, then each is sent in two
        // units, the second being 2.25 times the first, rounded. A pad at (50, 50) gives pan 155
        // and 349, tilt 57 and 128.
        const int p = call.pad.x() * 310 / 100;
        const int t = call.pad.y() * 115 / 100;
        request.path = QStringLiteral("/goform/CfgPT_SetPan");
        request.body = QStringLiteral("f_PanDegree=%1&f_CookieValue=%2&PanDegree=%3")
                           .arg(int(std::floor(p * 2.25 + 0.5)))
                           .arg(k)
                           .arg(p);
        // Not a stop but the second half of the move: this body is posted to the tilt page when it
        // comes back as the call's text.
        state.stopText = QStringLiteral("f_CookieValue=%1&TiltDegree=%2&f_TiltDegree=%3")
                             .arg(k)
                             .arg(t)
                             .arg(int(std::floor(t * 2.25 + 0.5)));
    } else if (c == ptz::kMove) {
        request.path = QStringLiteral("/goform/CfgPT_SetTilt");
        // Copied without escaping, because it is the ready form body built in the branch above;
        // clearing the stop afterwards ends the pair.
        request.body = *call.text;
        state.stopText.clear();
    } else if (c == ptz::kZoomIn || c == ptz::kZoomOut || c == ptz::kZoom) {
        request.path.clear();
    } else if (c == ptz::kPreset) {
        request.path = QStringLiteral("/goform/CfgPT_SetPos");
        request.body
            = QStringLiteral("f_LOCATION_NUM=%1&f_CookieValue=%2").arg(PresetNumber(call)).arg(k);
    }
}

// 29: moves by name; the pad's position as a pan by degrees now and a tilt
// from the stop.
void Build29(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    static const QString kBase = QStringLiteral("/cgi/admin/ptctrl.cgi?action=move&Cmd=");
    static const char* const kMoves[] = {"left", "right", "up", "down"};
    request.path = kBase;
    request.delayMs = 250;
    // Set for every command first; the pad press replaces it and the preset clears it.
    state.stopText = kBase + QStringLiteral("stop");
    const int c = call.command;
    // The direction is carried by the word, so the number goes out without its sign.
    const auto degrees = [](const char* word, int value) {
        return QStringLiteral("/cgi/admin/ptctrl.cgi?action=movedegree&Cmd=%1&Degree=%2")
            .arg(QLatin1String(word))
            .arg(std::abs(value));
    };
    if (IsMove(c)) {
        request.path += QLatin1String(kMoves[c - ptz::kPanLeft]);
    } else if (c == ptz::kMove && !call.text) {
        // The middle of the pad is 0 on both axes, with 32 to each side for pan and 6 for tilt. A
        // pad at (25, 75) gives a = -16 and b = 3, so "left" by 16 is sent now and "down" by 3 is
        // held.
        const int a = call.pad.x() * 64 / 100 - 32;
        const int b = call.pad.y() * 12 / 100 - 6;
        request.path = degrees(a < 0 ? "left" : "right", a);
        state.stopText = degrees(b < 0 ? "up" : "down", b);
    } else if (c == ptz::kMove) {
        request.path = RequestText(*call.text);
        state.stopText.clear();
    } else if (c == ptz::kZoomIn || c == ptz::kZoomOut || c == ptz::kZoom) {
        request.path.clear();
    } else if (c == ptz::kPreset) {
        const int n = PresetNumber(call);
        // The camera counts presets from 0 here: preset 3 gives "p2", and anything below 1 also
        // gives "p0".
        request.path = QStringLiteral("/admin/ptctl.cgi?move=p%1").arg(n < 1 ? 0 : n - 1);
        state.stopText.clear();
    }
}

// The camera id of 44: the number after "camera=" when it stands after the
// first character of the parameters, else 1.
int CameraId44(const QString& params)
{
    // With "?camera=4&fps=5" the name is found at 1, and reading from position 8 gives 4, stopping
    // at the "&". The 7 is the length of "camera=".
    const qsizetype at = params.indexOf(QStringLiteral("camera="), 1);
    return at >= 1 ? ReadNumber(QStringView(params).mid(at + 7)) : 1;
}

// 44: one control page for all commands, told apart by the camera id and a command word. Each axis
// is stopped by the same command with speed 0, so the stop must match the axis that was moved.
void Build44(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    struct Move {
        int command;
        const char* go;
        const char* stop;
    };
    static const Move kMoves[] = {
        {ptz::kPanLeft, "&cmd=rpan&point_no=-1&speed=-2", "&cmd=rpan&point_no=-1&speed=0"},
        {ptz::kPanRight, "&cmd=rpan&point_no=-1&speed=2", "&cmd=rpan&point_no=-1&speed=0"},
        {ptz::kTiltUp, "&cmd=rtilt&point_no=-1&speed=2", "&cmd=rtilt&point_no=-1&speed=0"},
        {ptz::kTiltDown, "&cmd=rtilt&point_no=-1&speed=-2", "&cmd=rtilt&point_no=-1&speed=0"},
        {ptz::kZoomIn, "&cmd=rzoom&point_no=-1&speed=2", "&cmd=rzoom&point_no=-1&speed=0"},
        {ptz::kZoomOut, "&cmd=rzoom&point_no=-1&speed=-2", "&cmd=rzoom&point_no=-1&speed=0"},
    };
    const int camera = CameraId44(call.settings.params);
    const QString base = QStringLiteral("/cgi/control?camid=%1").arg(camera);
    request.path = base;
    request.body.clear();
    request.delayMs = 500;
    // Cleared before the search, so only the moves and zooms in the table leave a stop.
    state.stopText.clear();
    const int c = call.command;
    for (const Move& move : kMoves) {
        if (move.command == c) {
            request.path += QLatin1String(move.go);
            state.stopText = base + QLatin1String(move.stop);
            return;
        }
    }
    if (c == ptz::kMove && call.text)
        request.path = RequestText(*call.text);
    else if (c == ptz::kZoom)
        request.path.clear();
    else if (c == ptz::kPreset)
        request.path = QStringLiteral("/cgi/control?camid=%1&cmd=goto_preset&point_no=%2")
                           .arg(camera)
                           .arg(PresetNumber(call));
}

// 47: a numbered form post; the number is drawn for every request.
void Build47(PtzRandom& random, const PtzCall& call, PtzState& state, PtzRequest& request)
{
    // Percent-encoded JSON in the order left, right, up, down. The command numbers 4, 3, 1, 2 do
    // not follow that order, so the position in the array matters.
    static const char* const kBodies[] = {
        "data=%7B%22command%22%3A4%2C%22duration%22%3A250%7D",
        "data=%7B%22command%22%3A3%2C%22duration%22%3A250%7D",
        "data=%7B%22command%22%3A1%2C%22duration%22%3A250%7D",
        "data=%7B%22command%22%3A2%2C%22duration%22%3A250%7D",
    };
    // No stop is held for this protocol, since each move body carries its own duration.
    state.stopText.clear();
    request.path = QStringLiteral("/cgi-bin/setGPIO.cgi?preventCache=%1").arg(random.Next());
    request.body.clear();
    const int c = call.command;
    if (IsMove(c))
        request.body = QLatin1String(kBodies[c - ptz::kPanLeft]);
    else if (c == ptz::kMove && !call.text)
        request.body = QStringLiteral("data=%7B%22command%22%3A0%7D");
    else if (c == ptz::kMove)
        request.path = RequestText(*call.text);
    else if (c == ptz::kZoomIn || c == ptz::kZoomOut || c == ptz::kZoom || c == ptz::kPreset)
        request.path.clear();
}

// 51 and 116: the decoder's command numbers, their stops, and the picture
// levels through the camera-control page.
void Build51(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    const QString user = PercentEncode(call.settings.user);
    const QString password = PercentEncode(call.settings.password);
    const QString base
        = QStringLiteral("decoder_control.cgi?user=%1&pwd=%2&command=").arg(user, password);
    // The numbers go in first, then user and password in a single call, so that an escape in the
    // login is not taken for a placeholder still to be filled.
    const auto control = [&](int param, int value) {
        return QStringLiteral("camera_control.cgi?param=%1&value=%2&user=%3&pwd=%4")
            .arg(param)
            .arg(value)
            .arg(user, password);
    };
    struct Move {
        int command;
        int go;
        int stop;
    };
    // Each stop code is the go code plus one: pan left sends 4 and holds 5.
    static const Move kMoves[]
        = {{ptz::kPanLeft, 4, 5}, {ptz::kPanRight, 6, 7}, {ptz::kTiltUp, 0, 1},
            {ptz::kTiltDown, 2, 3}, {ptz::kZoomIn, 16, 17}, {ptz::kZoomOut, 18, 19}};
    request.path = base;
    request.delayMs = 500;
    const int c = call.command;
    for (const Move& move : kMoves) {
        if (move.command == c) {
            request.path += QString::number(move.go);
            state.stopText = base + QString::number(move.stop);
            return;
        }
    }
    if (c == ptz::kMove && !call.text) {
        request.path += QStringLiteral("25");
        state.stopText.clear();
    } else if (c == ptz::kMove) {
        request.path = RequestText(*call.text);
        state.stopText.clear();
    } else if (c == ptz::kZoom) {
        request.path.clear();
        state.stopText.clear();
    } else if (c >= ptz::kMode50Hz && c < ptz::kBrightness0) {
        // Mode, brightness and contrast are recorded in the state as they are sent. The held stop
        // is left alone, since a picture setting does not end a movement.
        state.mode = c - ptz::kMode50Hz;
        request.path = control(3, state.mode);
    } else if (c >= ptz::kBrightness0 && c < ptz::kContrast0) {
        state.brightness = c - ptz::kBrightness0;
        // Stretches levels 0 to 15 to the values sent: 0 stays 0, 1 gives 15 and 15 gives 239.
        // Level 0 is taken apart because the formula would give -1.
        request.path = control(1, state.brightness == 0 ? 0 : state.brightness * 16 - 1);
    } else if (c >= ptz::kContrast0 && c < ptz::kContrast0 + 7) {
        state.contrast = c - ptz::kContrast0;
        request.path = control(2, state.contrast);
    } else if (c == ptz::kPreset) {
        const int n = PresetNumber(call);
        // Preset commands lie two apart: preset 1 gives 31, 2 gives 33 and 5 gives 39. A number
        // below 1 is treated as preset 1.
        request.path += QString::number(n < 1 ? 31 : 2 * n + 29);
    }
}

// 71: every command is the same form with a code, and a cookie that
// carries the login.
void Build71(const PtzCall& call, PtzState&, PtzRequest& request)
{
    // Stays 0 for zooms, centre, presets and the rest, which therefore send the same form with
    // command 0. The call's text is not read and no stop is set.
    int code = 0;
    switch (call.command) {
    case ptz::kPanLeft:
        code = 2004;
        break;
    case ptz::kPanRight:
        code = 2003;
        break;
    case ptz::kTiltUp:
        code = 2001;
        break;
    case ptz::kTiltDown:
        code = 2002;
        break;
    default:
        break;
    }
    const QString user = PercentEncode(call.settings.user);
    const QString password = PercentEncode(call.settings.password);
    const QString host = RequestText(call.settings.host);
    request.path
        = QStringLiteral("/webs/btnSetting?flag=2000&paramchannel=0&paramcmd=%1&paramctrl=10000")
              .arg(code);
    // Repeats the code of the path in the body, so the two must be changed together.
    request.body = QStringLiteral("<Message><flag>2000</flag><paramchannel>0</paramchannel>"
                                  "<paramcmd>%1</paramcmd><paramctrl>10000</paramctrl></Message>")
                       .arg(code);
    // The three values go in with one arg call, which fills only %1 to %3. The "%23" between them
    // has a higher number with no value for it and stays as written, as an escaped "#".
    request.headers = QStringLiteral(
        "Cookie: Wdcztiqm=8621969672287; nchannel=1; ID=%1%23N1%2%23N2%3%23N3sz160sa120sb116sc0; "
        "Puname=%1; Ppasswd=%2; Purl=%3; Llan=0; SaveYes=no; ChannelCount=1; RecordFun=1; "
        "alarmoutputcount=1; alarmrecordcount=1; StrLogin=4; Strport=5000; iswifi=0; "
        "maxfrmintr=200; maxfrmrate=25; Numpalntsc=1; devicetype=3; legible=0")
                          .arg(user, password, host);
}

// 76: continuous moves, each axis with its own stop.
void Build76(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    struct Move {
        int command;
        const char* go;
        const char* stop;
    };
    // The stops are only parameters, not whole paths, unlike in the other move tables here.
    static const Move kMoves[] = {{ptz::kPanLeft, "p=-30", "p=0"}, {ptz::kPanRight, "p=30", "p=0"},
        {ptz::kTiltUp, "t=30", "t=0"}, {ptz::kTiltDown, "t=-30", "t=0"},
        {ptz::kZoomIn, "z=30", "z=0"}, {ptz::kZoomOut, "z=-30", "z=0"}};
    static const QString kBase = QStringLiteral("/config/ptz_move_cont.cgi?");
    request.path = kBase;
    const int c = call.command;
    for (const Move& move : kMoves) {
        if (move.command == c) {
            request.path += QLatin1String(move.go);
            state.stopText = QLatin1String(move.stop);
            return;
        }
    }
    if (c == ptz::kMove && call.text) {
        // Adds the text to the base, which fits the short stops above: "p=0" becomes
        // "/config/ptz_move_cont.cgi?p=0".
        request.path += RequestText(*call.text);
        state.stopText.clear();
    } else if (c == ptz::kMove || c == ptz::kZoom) {
        // A press on the pad and the zoom position send nothing; a stop held from an earlier move
        // is kept.
        request.path.clear();
    } else if (c == ptz::kPreset) {
        request.path = QStringLiteral("/config/ptz_preset.cgi?go=%1").arg(PresetNumber(call));
    }
}

// 93: moves with their stop; the stop request clears the stop text, so the
// automatic stop runs once.
void Build93(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    static const char* const kMoves[]
        = {"left&para=32", "right&para=32", "up&para=32", "down&para=32"};
    // The login is part of the base, so the held stop is a complete path and can be sent later
    // without building it again.
    const QString base
        = QStringLiteral("/ptzctrl?username=%1&userpwd=%2&act=")
              .arg(PercentEncode(call.settings.user), PercentEncode(call.settings.password));
    request.path = base;
    request.delayMs = 500;
    const int c = call.command;
    if (IsMove(c)) {
        request.path += QLatin1String(kMoves[c - ptz::kPanLeft]);
        state.stopText = base + QStringLiteral("stop&para=");
    } else if (c == ptz::kMove && call.text) {
        request.path = RequestText(*call.text);
        state.stopText.clear();
    } else if (c == ptz::kMove) {
        // A press on the pad without a text sends a stop directly and leaves the held stop as it
        // is.
        request.path += QStringLiteral("stop");
    } else if (c == ptz::kZoomIn || c == ptz::kZoomOut || c == ptz::kZoom) {
        request.path.clear();
    } else if (c == ptz::kPreset) {
        request.path += QStringLiteral("callpsp&para=%1").arg(PresetNumber(call));
    }
}

// The identifier of 118 in the camera's stream path.
QString Identifier118(const QString& path)
{
    // The name is looked for before the query is cut off, because it may itself stand in the
    // query: "/stream?UID=cam7" gives "cam7", while cutting first would leave "/stream". Without a
    // "UID=" the path up to its "?" is used.
    QString u = path;
    const qsizetype at = u.indexOf(QStringLiteral("UID="), 1);
    if (at >= 1)
        u = u.mid(at + 4);
    // Searched from the second character, so a question mark in first place does not empty the
    // result.
    const qsizetype query = u.indexOf(u'?', 1);
    if (query >= 1)
        u.truncate(query);
    return RequestText(u);
}

// 118: moves as a pan and tilt pair on one page, zooms and presets on another, all with the
// identifier taken from the stream path.
void Build118(const PtzCall& call, PtzState& state, PtzRequest& request)
{
    const QString u = Identifier118(call.settings.path);
    const auto direct = [&u](int pan, int tilt) {
        return QStringLiteral("/cgi-bin/directctrl?UID=%1&PAN=%2&TILT=%3")
            .arg(u)
            .arg(pan)
            .arg(tilt);
    };
    // Read together with kTilt at the same index, in the order left, right, up, down, so each move
    // changes one axis and sends 0 for the other.
    static const int kPan[] = {-8, 8, 0, 0};
    static const int kTilt[] = {0, 0, -8, 8};
    // Cleared first, so a pad press without a text and any command not handled below end with an
    // empty path.
    request.path.clear();
    const int c = call.command;
    if (IsMove(c)) {
        request.path = direct(kPan[c - ptz::kPanLeft], kTilt[c - ptz::kPanLeft]);
        // Zero on both axes ends any of the four moves, so the stop does not depend on the
        // direction.
        state.stopText = direct(0, 0);
    } else if (c == ptz::kMove && call.text) {
        request.path = RequestText(*call.text);
        state.stopText.clear();
    } else if (c == ptz::kZoomIn || c == ptz::kZoomOut) {
        // A single step of 3 in or out; it neither sets nor clears a stop.
        request.path = QStringLiteral("/cgi-bin/camctrlid?UID=%1&zoom=%2")
                           .arg(u)
                           .arg(c == ptz::kZoomIn ? 3 : -3);
    } else if (c == ptz::kPreset) {
        request.path
            = QStringLiteral("/cgi-bin/camctrlid?UID=%1&PRESET=%2").arg(u).arg(PresetNumber(call));
    }
}

} // namespace

// The handlers keep a reference to the random source, so it must outlive every use of the table.
// The table itself is used only during this call.
void RegisterWebCommandProtocols(PtzProtocolTable& table, PtzRandom& random)
{
    for (const Family& family : Families()) {
        for (const int id : family.ids) {
            // Each id of a row gets its own handler, and all of them point to the same row.
            // Capturing the row by reference works because Families keeps it in a static vector.
            table.Register(id,
                PtzProtocol {
                    [&family, &random](const PtzCall& call, PtzState& state, PtzRequest& request) {
                        BuildFamily(family, random, call, state, request);
                    },
                    nullptr});
        }
    }
    // For builders that need nothing but the call, state and request, so a plain function pointer
    // is enough.
    const auto plain = [&table](int id, void (*build)(const PtzCall&, PtzState&, PtzRequest&)) {
        table.Register(id, PtzProtocol {build, nullptr});
    };
    plain(1, Build1);
    plain(11, Build11);
    plain(17, Build17);
    plain(24, Build24);
    plain(25, Build25);
    plain(29, Build29);
    plain(44, Build44);
    plain(51, Build51);
    // Same builder as 51; the two ids share every code and path.
    plain(116, Build51);
    plain(71, Build71);
    plain(76, Build76);
    plain(93, Build93);
    plain(118, Build118);
    // Registered apart from the plain ones because its builder also needs the random source, which
    // the lambda hands on.
    table.Register(47,
        PtzProtocol {[&random](const PtzCall& call, PtzState& state, PtzRequest& request) {
                         Build47(random, call, state, request);
                     },
            nullptr});
}
