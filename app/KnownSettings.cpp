/*
 * Keeps tables of the keys and value names the program reads, and answers whether a name belongs
 * in a key, with what type and range, and which known name a wrong one resembles. UnknownKeyPart
 * checks a key path part by part; FindValue then settles a value name by kind, by the keys that
 * read it and by range, and where it finds nothing, KeysReading and NearestValueName give the
 * material for a message. The tables are joined only by spelling: a new setting needs a row in
 * kValues, and kKeyNames and kRanged narrow it. ReadCheckedNumber alone reads the store.
 */
#include "app/KnownSettings.h"

#include "app/RegistryHelpers.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace zk::settings {
namespace {

using K = Kind;

// FindValue takes the first row whose name matches without regard to case, so rows that differ in
// case only, such as Email and email or Server and server, have to carry the same kind.
struct NamedKind {
    const char* name;
    Kind kind;
};

// Every value name the program reads or writes under the application key,
// with the type it reads it as. Names are not tied to keys: the program
// reads many of them in several keys.
constexpr NamedKind kValues[] = {
    {"_config", K::Bytes},
    {"admin", K::Any},
    {"altip", K::Text},
    {"altrate", K::Number},
    {"alwaysontop", K::Number},
    {"AppPath", K::Any},
    {"archdays", K::Number},
    {"archive", K::Any},
    {"archmb", K::Number},
    {"audio", K::Number},
    {"audio_bits", K::Number},
    {"audio_channels", K::Number},
    {"audio_gain", K::Number},
    {"audio_input", K::Text},
    {"audio_name", K::Text},
    {"audio_path", K::Text},
    {"audio_playlive", K::Number},
    {"audio_record", K::Number},
    {"audio_samplerate", K::Number},
    {"audio_sense", K::Number},
    {"audio_trigger", K::Number},
    {"audio_type", K::Number},
    {"audio_webcast", K::Number},
    {"auth250", K::Text},
    {"authenticate", K::Number},
    {"autoaudio", K::Number},
    {"autobright", K::Number},
    {"autoconnect", K::Number},
    {"autoip", K::Number},
    {"autoplay", K::Number},
    {"autoreset", K::Number},
    {"autoresethrs", K::Number},
    {"autorestore", K::Number},
    {"autoupdate", K::Number},
    {"avselect", K::Number},
    {"baudrate", K::Text},
    {"beginpaused", K::Number},
    {"bframes", K::Number},
    {"bitrate", K::Number},
    {"blobs", K::Number},
    {"Bottom", K::Number},
    {"breaktime", K::Number},
    {"camnames", K::Number},
    {"castquality", K::Number},
    {"checkattime", K::Number},
    {"checkip", K::Text},
    {"checkupdates", K::Number},
    {"clsid", K::Text},
    {"codec", K::Text},
    {"comport", K::Text},
    {"ConfigButtons", K::Number},
    {"connectpath", K::Text},
    {"continuous", K::Number},
    {"continuoustrigger", K::Number},
    {"contrast", K::Number},
    {"CurrentConfig", K::Number},
    {"cutmotion", K::Number},
    {"cxns", K::Number},
    {"cycle", K::Number},
    {"cycle_delay", K::Number},
    {"cycle_profiles", K::Number},
    {"cycle_reverse", K::Number},
    {"cycle_sec", K::Number},
    {"cyclemotion", K::Number},
    {"cyclesec", K::Number},
    {"ddepreset", K::Text},
    {"defformat", K::Number},
    {"defprofile", K::Number},
    {"deint", K::Number},
    {"delay", K::Number},
    {"device", K::Number},
    {"devpath", K::Text},
    {"dio", K::Number},
    {"dio_number", K::Number},
    {"dionum", K::Number},
    {"doarchive", K::Number},
    {"domain", K::Text},
    {"dorecycle", K::Number},
    {"doubleclick", K::Number},
    {"dsname", K::Text},
    {"duration", K::Number},
    {"Email", K::Number},
    {"email", K::Number},
    {"email_attach", K::Number},
    {"email_authenticate", K::Number},
    {"email_break", K::Number},
    {"email_body", K::Text},
    {"email_breaktime", K::Number},
    {"email_login", K::Text},
    {"email_password", K::Text},
    {"email_port", K::Number},
    {"email_recipient", K::Text},
    {"email_sender", K::Text},
    {"email_server", K::Text},
    {"email_ssl", K::Number},
    {"email_subject", K::Text},
    {"emailquality", K::Number},
    {"emailscale", K::Number},
    {"enable", K::Number},
    {"enabled", K::Number},
    {"err_num", K::Number},
    {"err_sect", K::Number},
    {"err_text", K::Text},
    {"factor", K::Number},
    {"filename", K::Text},
    {"fliph", K::Number},
    {"flipv", K::Number},
    {"folder", K::Text},
    {"FontHeight", K::Number},
    {"FontName", K::Text},
    {"FontWeight", K::Number},
    {"force48", K::Number},
    {"forceforeground", K::Number},
    {"format", K::Number},
    {"FrameRate", K::Number},
    {"framesize", K::Number},
    {"from", K::Text},
    {"ftpbackup", K::Number},
    {"ftpdelete", K::Number},
    {"ftpfolder", K::Text},
    {"ftplogin", K::Text},
    {"ftppass", K::Text},
    {"ftpserver", K::Text},
    {"FullScreen", K::Number},
    {"gdi", K::Number},
    {"gogreen", K::Number},
    {"gop", K::Number},
    {"gotime", K::Number},
    {"group", K::Text},
    {"groupgb", K::Number},
    {"groupleader", K::Number},
    {"groups", K::Number},
    {"Height", K::Number},
    {"hidedisabled", K::Number},
    {"im", K::Number},
    {"im_autooff", K::Number},
    {"im_autoon", K::Number},
    {"im_break", K::Number},
    {"im_breaktime", K::Number},
    {"im_contact", K::Text},
    {"im_text", K::Text},
    {"InactiveVideo", K::Number},
    {"input_port", K::Number},
    {"interval", K::Number},
    {"ip", K::Text},
    {"ip_aformat", K::Number},
    {"ip_apath", K::Text},
    {"ip_cookie", K::Text},
    {"ip_device", K::Number},
    {"ip_params", K::Text},
    {"ip_path", K::Text},
    {"ip_port", K::Number},
    {"ip_port2", K::Number},
    {"ipid", K::Text},
    {"iplimit", K::Number},
    {"iplimitlist", K::Text},
    {"ippw", K::Text},
    {"jpegstream", K::Number},
    {"keyrate", K::Number},
    {"lanip", K::Text},
    {"Left", K::Number},
    {"lid", K::Number},
    {"limitclips", K::Number},
    {"limitlive", K::Number},
    {"list", K::Number},
    {"livecycle", K::Number},
    {"livefps", K::Number},
    {"LogEnable", K::Number},
    {"loginkey", K::Bytes},
    {"LogPath", K::Text},
    {"loop", K::Number},
    {"luminance", K::Number},
    {"MainTicket71352", K::Text},
    {"maketime", K::Number},
    {"mask", K::Number},
    {"maskbits", K::Bytes},
    {"maskh", K::Number},
    {"maskw", K::Number},
    {"maximize", K::Number},
    {"Maximized", K::Number},
    {"minimized", K::Number},
    {"monochrome", K::Number},
    {"motion", K::Number},
    {"motiontime", K::Number},
    {"movieformat", K::Number},
    {"moviegroup", K::Number},
    {"moviequality", K::Number},
    {"movieroll", K::Number},
    {"movietype", K::Number},
    {"noalerts", K::Number},
    {"nodisplay", K::Number},
    {"noscreensave", K::Number},
    {"nosuspend", K::Number},
    {"nup", K::Number},
    {"objective", K::Number},
    {"pass", K::Text},
    {"passive", K::Number},
    {"password", K::Text},
    {"path", K::Text},
    {"pelco", K::Number},
    {"period", K::Number},
    {"persist", K::Number},
    {"phone", K::Number},
    {"phone_audio", K::Number},
    {"phone_audiodevice", K::Number},
    {"phone_break", K::Number},
    {"phone_breaktime", K::Number},
    {"phone_device", K::Number},
    {"phone_duration", K::Number},
    {"phone_number", K::Text},
    {"phone_number2", K::Text},
    {"phone_retries", K::Number},
    {"phone_soundpath", K::Text},
    {"port", K::Number},
    {"portnumber", K::Number},
    {"pos", K::Number},
    {"postheight", K::Number},
    {"postquality", K::Number},
    {"poststart", K::Number},
    {"postwidth", K::Number},
    {"preset", K::Text},
    {"presets", K::Text},
    {"presettime", K::Number},
    {"preview", K::Number},
    {"protect", K::Number},
    {"protocol", K::Number},
    {"proxy", K::Text},
    {"push", K::Number},
    {"pushid", K::Text},
    {"pushpw", K::Text},
    {"pushserver", K::Text},
    {"qsnap", K::Number},
    {"quality", K::Number},
    {"quiet", K::Number},
    {"rate", K::Number},
    {"reconnect", K::Number},
    {"recydays", K::Number},
    {"recymb", K::Number},
    {"remoteaudio", K::Number},
    {"remotevideo", K::Number},
    {"rename", K::Number},
    {"renewip", K::Number},
    {"retries", K::Number},
    {"revh", K::Number},
    {"revv", K::Number},
    {"Right", K::Number},
    {"ring", K::Number},
    {"ringdelay", K::Number},
    {"ringisze", K::Number},
    {"ringpos", K::Number},
    {"ringsize", K::Number},
    {"root", K::Text},
    {"run", K::Number},
    {"run_break", K::Number},
    {"run_breaktime", K::Number},
    {"run_params", K::Text},
    {"run_path", K::Text},
    {"run_window", K::Number},
    {"scalefactor", K::Number},
    {"screencap", K::Number},
    {"selcam", K::Text},
    {"selgroups", K::Text},
    {"sense", K::Number},
    {"Server", K::Text},
    {"server", K::Text},
    {"service", K::Number},
    {"BT_bright", K::Number},
    {"BT_contrast", K::Number},
    {"shortname", K::Text},
    {"showcams", K::Number},
    {"showcxnerrors", K::Number},
    {"showmotion", K::Number},
    {"sms", K::Number},
    {"sms_break", K::Number},
    {"sms_breaktime", K::Number},
    {"sms_gateway", K::Text},
    {"sms_server", K::Text},
    {"sms_subject", K::Text},
    {"sms_text", K::Text},
    {"sms_to", K::Text},
    {"snapmin", K::Number},
    {"snapmotion", K::Number},
    {"snapperiodic", K::Number},
    {"snapquality", K::Number},
    {"snapsec", K::Number},
    {"sortfolder", K::Number},
    {"sound", K::Number},
    {"sound_break", K::Number},
    {"sound_breaktime", K::Number},
    {"sound_loop", K::Number},
    {"sound_looptime", K::Number},
    {"sound_path", K::Text},
    {"soundonconnect", K::Number},
    {"spawn", K::Number},
    {"ssl", K::Number},
    {"StampHeight", K::Number},
    {"startup", K::Number},
    {"systray", K::Number},
    {"target", K::Number},
    {"target_file", K::Number},
    {"target_ftp", K::Number},
    {"tempfiles", K::Number},
    {"timed", K::Number},
    {"timeout", K::Number},
    {"TimerData", K::Bytes},
    {"TimerEnabled", K::Number},
    {"Top", K::Number},
    {"trigger", K::Number},
    {"triggerafter", K::Number},
    {"TrimFormat", K::Number},
    {"TrimReplace", K::Number},
    {"type", K::Number},
    {"updatehost", K::Text},
    {"updatetime", K::Number},
    {"usebin", K::Number},
    {"usegroups", K::Number},
    {"useport", K::Number},
    {"user", K::Text},
    {"usetimer", K::Number},
    {"vcodec", K::Text},
    {"vfwname", K::Text},
    {"VidStd", K::Number},
    {"vmovie", K::Number},
    {"volume", K::Number},
    {"vsnap", K::Number},
    {"webcampwd", K::Text},
    {"Width", K::Number},
    {"wm_abuffer", K::Number},
    {"wm_acodec", K::Number},
    {"wm_aformat", K::Number},
    {"wm_aoffset", K::Number},
    {"wm_keyframes", K::Number},
    {"wm_vbitrate", K::Number},
    {"wm_vbuffer", K::Number},
    {"wm_vcodec", K::Number},
    {"wm_vquality", K::Number},
    {"wm_xres", K::Number},
    {"wm_yres", K::Number},
    {"wmportnumber", K::Number},
    {"wmstream", K::Number},
    {"xres", K::Number},
    {"yres", K::Number},
    {"YUV", K::Number},
};

// The keys each name is read in. A part in <> stands for any key name (a
// camera's, a server's, a profile's). A name listed here is read in these
// keys only; a known name listed nowhere (the old layouts the program
// migrates, the names it reads under more than one free key) is taken in
// any key.
struct KeyNames {
    // Split at the backslash and compared part by part with the path asked for, so the depth has
    // to agree as well. The empty string splits into no parts and stands for the application key
    // itself.
    const char* key;
    // Adjacent literals are joined as they stand, so a line that is continued must end in a space:
    // without it hidedisabled and limitlive would merge into one word that matches neither name.
    const char* names; // separated by spaces
};
// A row here only narrows a name that kValues already has. Listing a name for the first time takes
// it away from every other key: email_port is in no row and so is accepted anywhere, while
// defprofile is in the Motion row alone and is refused even in a motion profile. A name read in
// several keys needs a word in each of their rows.
constexpr KeyNames kKeyNames[] = {
    {"", "ConfigButtons CurrentConfig startup"},
    {"Options",
        "alwaysontop autoaudio autoconnect autoupdate beginpaused checkattime checkupdates "
        "cyclemotion cyclesec doubleclick forceforeground gdi gogreen gotime hidedisabled "
        "limitlive livecycle livefps LogEnable LogPath noscreensave nodisplay nosuspend password "
        "persist quiet remotevideo service showcxnerrors systray updatehost updatetime"},
    // "user" and "admin" with "pass" are the web users of old releases,
    // moved to server\users at the start.
    {"server",
        "admin authenticate autoip castquality checkip connectpath enable ip lanip limitclips "
        "list port renewip root soundonconnect user"},
    {"server\\email\\<server>", "authenticate from password port preset server ssl user"},
    {"server\\ftp\\<server>", "folder passive password preset server tempfiles user"},
    {"server\\im", "password server user"},
    {"server\\sip\\<line>", "domain password proxy user"},
    {"server\\users\\<user>",
        "admin connectpath password remoteaudio selgroups soundonconnect usegroups"},
    {"clips",
        "archdays archive archmb autoplay doarchive dorecycle ftpbackup ftpdelete ftpfolder "
        "ftpserver loop minimized path protect recydays recymb showcams sortfolder usebin vmovie "
        "volume vsnap"},
    {"clips\\Export",
        "wm_abuffer wm_acodec wm_aformat wm_aoffset wm_keyframes wm_vbitrate wm_vbuffer wm_vcodec "
        "wm_vquality wm_xres wm_yres"},
    {"layout", "camnames factor nup selcam"},
    {"WindowMetrics", "FullScreen Height Left Maximized Top Width"},
    {"Defaults", "FontHeight FontName FontWeight StampHeight TrimFormat TrimReplace"},
    {"video", "BT_bright BT_contrast"},
    {"AudioRecorder", "device format"},
    {"encoders\\<encoder>", "bframes bitrate codec gop objective quality"},
    {"Cameras\\<camera>",
        "_config audio audio_bits audio_channels audio_gain audio_input audio_name audio_path "
        "audio_playlive audio_record audio_samplerate audio_sense audio_trigger audio_type "
        "audio_webcast ddepreset deint devpath dsname enabled err_num err_sect err_text fliph "
        "flipv force48 format group groupleader InactiveVideo input_port interval ip ip_aformat "
        "ip_apath ip_cookie ip_device ip_params ip_path ip_port ip_port2 ipid ippw pos preview "
        "screencap shortname spawn TimerData TimerEnabled type vfwname VidStd xres yres YUV"},
    {"Cameras\\<camera>\\Alerts",
        "delay dio dio_number email email_attach email_body email_break email_breaktime "
        "email_recipient email_server email_subject emailquality emailscale im im_autooff "
        "im_autoon im_break im_breaktime im_contact im_text phone phone_audio phone_audiodevice "
        "phone_break phone_breaktime phone_device phone_duration phone_number phone_number2 "
        "phone_retries phone_soundpath run run_break run_breaktime run_params run_path "
        "run_window sms sms_break sms_breaktime sms_gateway sms_server sms_subject sms_text "
        "sms_to sound sound_break sound_breaktime sound_loop sound_looptime sound_path"},
    {"Cameras\\<camera>\\Clips",
        "_config altrate archive breaktime clsid cutmotion defformat duration filename framesize "
        "groupgb interval keyrate movieformat moviegroup moviequality movieroll movietype period "
        "protect ringdelay ringsize snapmin snapmotion snapperiodic snapquality snapsec vcodec "
        "wm_abuffer wm_acodec wm_aformat wm_aoffset wm_keyframes wm_vbitrate wm_vbuffer "
        "wm_vcodec wm_vquality wm_xres wm_yres"},
    {"Cameras\\<camera>\\Motion",
        "autorestore blobs breaktime continuous contrast defprofile dio dio_number dionum "
        "enabled groups luminance maketime mask maskbits maskh maskw noalerts selgroups sense showmotion"},
    {"Cameras\\<camera>\\Motion\\<profile>",
        "autorestore blobs breaktime continuous contrast dio dio_number dionum enabled groups "
        "luminance maketime mask maskbits maskh maskw noalerts selgroups sense showmotion"},
    {"Cameras\\<camera>\\PTZ",
        "admin altip autobright baudrate comport cycle cycle_delay cycle_profiles cycle_reverse "
        "cycle_sec enabled lid pelco presets presettime protocol revh revv type useport"},
    {"Cameras\\<camera>\\Watchdog",
        "autoreset autoresethrs continuoustrigger enabled monochrome reconnect retries timeout "
        "trigger triggerafter"},
    {"Cameras\\<camera>\\WebCam",
        "avselect castquality cxns enable filename folder ftpfolder ftpserver iplimit "
        "iplimitlist jpegstream motion motiontime portnumber postheight postquality poststart "
        "postwidth push pushid pushpw pushserver qsnap rate rename ring ringisze ringpos "
        "scalefactor target target_file target_ftp timed usetimer wm_abuffer wm_acodec "
        "wm_aformat wm_aoffset wm_keyframes wm_vbitrate wm_vbuffer wm_vcodec wm_vquality "
        "wm_xres wm_yres wmportnumber wmstream"},
    {"Cameras\\<camera>\\WindowMetrics", "alwaysontop Height Left maximize Top Width"},
};

// A ranged number in one key ("*" stands for any name).
struct RangedValue {
    // Filled from the front; unused places stay null, and RangeOf counts the others to get the
    // depth. Three places are enough for Cameras, a camera and one subkey; a deeper path needs a
    // longer array.
    std::array<const char*, 3> key;
    const char* name;
    Range range;
};
// The path is part of the match: port is checked in server, while port in a mail server's key
// below server\email has no range. Names need a row in kValues too, because FindValue asks for the
// range only after it has found the kind.
constexpr RangedValue kRanged[] = {
    {{"server"}, "port", kPortRange},
    {{"Options"}, "livefps", kLiveFpsRange},
    {{"Cameras", "*"}, "ip_port", kPortRange},
    {{"Cameras", "*"}, "ip_port2", kPortRange},
    {{"Cameras", "*"}, "xres", kFrameSideRange},
    {{"Cameras", "*"}, "yres", kFrameSideRange},
    {{"Cameras", "*"}, "interval", kIntervalRange},
    {{"Cameras", "*", "Clips"}, "movieformat", kMovieFormatRange},
};

// The keys under the application key. A key not in kFreeBelow takes no
// subkeys the program reads, except those listed here by their parent.
constexpr const char* kTopKeys[] = {"AccelMap", "Alt", "AudioRecorder", "Cameras", "clips",
    "Defaults", "encoders", "Install", "layout", "Macros", "Options", "Protocols", "SerialPorts",
    "server", "Sounds", "video", "WindowMetrics"};
constexpr const char* kServerKeys[] = {"email", "ftp", "im", "sip", "users"};
// ChildKeys offers these below any second part under Cameras, whatever the camera is called. What
// lies below them is free at every depth.
constexpr const char* kCameraKeys[] = {"Alerts", "Clips", "Motion", "Overlay", "PTZ",
    "VFilterOptions", "VFilters", "Watchdog", "WebCam", "WindowMetrics"};
constexpr const char* kClipsKeys[] = {"Export"};
// Keys whose whole subtree is free (copies of camera keys, encoder and
// filter names).
constexpr const char* kFreeBelow[] = {"Alt", "encoders"};
// Keys whose value names are the user's own.
constexpr const char* kFreeValueKeys[]
    = {"AccelMap", "Macros", "SerialPorts", "Overlay", "VFilterOptions", "VFilters", "Alt"};

bool Same(const QString& a, const char* b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

bool In(std::span<const char* const> names, const QString& name)
{
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return Same(name, n); });
}

// Edits between the names, case aside: a letter put in, left out or changed,
// or two neighbours swapped ("prot" is one edit from "port").
int Distance(const QString& a, const QString& b)
{
    const QString x = a.toCaseFolded();
    const QString y = b.toCaseFolded();
    const size_t width = size_t(y.size()) + 1;
    // Three rows: two back, the last one and this one.
    std::vector<int> before(width);
    std::vector<int> last(width);
    std::vector<int> row(width);
    // The row for no letters of x: reaching the first j letters of y from nothing takes j
    // insertions. If x is empty, this row is already the answer.
    for (size_t j = 0; j < width; ++j)
        last[j] = int(j);
    for (qsizetype i = 1; i <= x.size(); ++i) {
        row[0] = int(i);
        for (qsizetype j = 1; j <= y.size(); ++j) {
            const size_t at = size_t(j);
            // The cheapest way to end here: leave out the letter of x, put in the letter of y, or
            // pair the two, which is free when they are equal and costs one when they differ.
            int d = std::min({last[at] + 1, row[at - 1] + 1,
                last[at - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
            // Swapped neighbours count once, on top of the row two back. For prot against port at
            // i = 3 and j = 3, o and r are crossed, so before[1] + 1 gives 1, where the moves
            // above give 2. Both indexes must be past 1, since the test looks two letters back in
            // each name.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1])
                d = std::min(d, before[at - 2] + 1);
            row[at] = d;
        }
        // Rotates the buffers without copying; the oldest one ends up in row and is overwritten
        // next. Reversing the two swaps would put the new row into before.
        std::swap(before, last);
        std::swap(last, row);
    }
    // The finished row was swapped into last, and its final column covers both names whole.
    return last.back();
}

// The nearest of `names` within two edits (one for short names).
template <typename Names> QString Nearest(const QString& name, const Names& names)
{
    QString best;
    // Set one above the limit because the test below is strict: a name of up to three letters
    // accepts distance 1, a longer one distance 2. The length is that of the name asked about, so
    // prt accepts port at one insertion but not path at two edits.
    int bestDistance = name.size() <= 3 ? 2 : 3;
    for (const auto& entry : names) {
        const QString candidate = QLatin1String(entry);
        const int d = Distance(name, candidate);
        // Strictly less, so among equally near names the earliest in the table is kept.
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}

// Gives the key names accepted directly below parents. Ask it only where FreeName says no, since a
// free place such as the level below Cameras also yields an empty list, though any name may stand
// there.
std::span<const char* const> ChildKeys(const QStringList& parents)
{
    if (parents.isEmpty())
        return kTopKeys;
    if (parents.size() == 1 && Same(parents[0], "server"))
        return kServerKeys;
    if (parents.size() == 1 && Same(parents[0], "clips"))
        return kClipsKeys;
    if (parents.size() == 2 && Same(parents[0], "Cameras"))
        return kCameraKeys;
    // No list means no subkeys, as below Options: In finds nothing in an empty span, so whatever
    // name is there gets refused.
    return {};
}

// Whether the names under `parents` are the user's own (a camera's, a web
// user's, a line's, a profile's) or below a free key.
bool FreeName(const QStringList& parents)
{
    if (parents.isEmpty())
        return false;
    // Holds at every depth, so nothing below Alt or encoders is checked.
    if (In(kFreeBelow, parents[0]))
        return true;
    if (parents.size() == 1)
        return Same(parents[0], "Cameras");
    if (parents.size() == 2)
        return Same(parents[0], "server");
    // Below a camera's subkeys: motion profiles, filter names.
    return Same(parents[0], "Cameras") && parents.size() >= 3;
}

// Finds the range by name, then by depth, then by each part of the path; no match means that the
// number is not limited. With Cameras, Door and Clips as the path, movieformat gets 0 to 2; with
// only Cameras and Door the depth is 2 against 3 and it gets none.
std::optional<Range> RangeOf(const QStringList& keyParts, const QString& name)
{
    for (const RangedValue& r : kRanged) {
        if (!Same(name, r.name))
            continue;
        const auto parts
            = std::count_if(r.key.begin(), r.key.end(), [](const char* p) { return p; });
        if (keyParts.size() != parts)
            continue;
        bool match = true;
        // The star is tested first and accepts the part unread, which is how one row serves each
        // camera.
        for (qsizetype i = 0; i < parts; ++i)
            match = match
                && (std::string_view(r.key[size_t(i)]) == "*"
                    || Same(keyParts[i], r.key[size_t(i)]));
        if (match)
            return r.range;
    }
    return std::nullopt;
}


// The names of one kKeyNames entry.
QStringList Words(const char* names)
{
    return QString::fromLatin1(names).split(u' ', Qt::SkipEmptyParts);
}

bool Listed(const KeyNames& entry, const QString& name)
{
    const QStringList words = Words(entry.names);
    return std::any_of(words.begin(), words.end(),
        [&](const QString& w) { return w.compare(name, Qt::CaseInsensitive) == 0; });
}

bool KeyMatches(const KeyNames& entry, const QStringList& keyParts)
{
    // Dropping empty parts is what makes the row with the empty key match an empty path; a plain
    // split would give one empty part and a depth of 1.
    const QStringList parts = QString::fromLatin1(entry.key).split(u'\\', Qt::SkipEmptyParts);
    if (parts.size() != keyParts.size())
        return false;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        // A part that starts with < accepts any name. Cameras\Door\Motion therefore fits the row
        // for Motion but not the one for a motion profile, which is a part longer.
        if (!parts[i].startsWith(u'<') && parts[i].compare(keyParts[i], Qt::CaseInsensitive) != 0)
            return false;
    }
    return true;
}

// Whether the program reads `name`, a known name, in the key: in the keys
// kKeyNames lists it in, or anywhere when it lists it nowhere.
bool ReadIn(const QStringList& keyParts, const QString& name)
{
    bool listed = false;
    for (const KeyNames& entry : kKeyNames) {
        if (!Listed(entry, name))
            continue;
        if (KeyMatches(entry, keyParts))
            return true;
        listed = true;
    }
    // For authenticate in Options this is false, as the rows for server and the mail servers list
    // it; for email_port it is true in any key. It would also be true for a name that kValues
    // lacks, hence callers pass only names found there.
    return !listed;
}

} // namespace

// Walks from the front so that the outermost wrong part is reported. For Cameras\Door\Motoin,
// Cameras is in kTopKeys, Door is free, and Motoin is not in kCameraKeys; the result names it with
// Motion, one swap away. An empty path gives none.
std::optional<UnknownName> UnknownKeyPart(const QStringList& keyParts)
{
    for (qsizetype i = 0; i < keyParts.size(); ++i) {
        const QStringList parents = keyParts.mid(0, i);
        // Free names must be skipped before the lists are asked: ChildKeys has no list for Cameras
        // alone and would make every camera unknown.
        if (FreeName(parents))
            continue;
        const std::span<const char* const> known = ChildKeys(parents);
        if (!In(known, keyParts[i]))
            return UnknownName {keyParts[i], Nearest(keyParts[i], known)};
    }
    return std::nullopt;
}

// Tries the free keys, then the default value, then the table, and leaves at the first answer.
// Port in server ends as Number with 1 to 65535; port in Options gives none, because its rows name
// other keys. None covers both an unknown name and a known one in the wrong key; KeysReading tells
// them apart.
std::optional<KnownValue> FindValue(const QStringList& keyParts, const QString& name)
{
    // Any part of the path counts, not just the last, so what lies below a free key is free too,
    // as in Cameras\Door\VFilters\Blur.
    for (const QString& part : keyParts) {
        if (In(kFreeValueKeys, part))
            return KnownValue {};
    }
    if (name.isEmpty()) // the default value ("@") of a key
        return KnownValue {};
    for (const NamedKind& v : kValues) {
        // The first match settles it, even when the key is wrong; the range is looked up only for
        // a name that is read here.
        if (Same(name, v.name))
            return ReadIn(keyParts, name) ? std::optional(KnownValue {v.kind, RangeOf(keyParts, name)})
                                          : std::nullopt;
    }
    return std::nullopt;
}

QStringList KeysReading(const QString& name)
{
    QStringList keys;
    for (const KeyNames& entry : kKeyNames) {
        const QString key = QString::fromLatin1(entry.key);
        // An empty path would show as nothing in a message, so for startup the key is put into
        // words.
        if (Listed(entry, name) && !keys.contains(key))
            keys << (key.isEmpty() ? QStringLiteral("the application key") : key);
    }
    return keys;
}

QString NearestValueName(const QStringList& keyParts, const QString& name)
{
    // Only names read in this key are offered, so that FindValue accepts the suggestion when it is
    // tried: in Options, livefsp gives livefps, while port is never proposed. Names that are read
    // in any key take part as well.
    std::vector<const char*> names;
    for (const NamedKind& v : kValues) {
        if (ReadIn(keyParts, QLatin1String(v.name)))
            names.push_back(v.name);
    }
    return Nearest(name, names);
}

QString RangeText(const Range& range)
{
    return QStringLiteral("%1-%2").arg(range.min).arg(range.max);
}

// Asks for type and size first, fetches the data only when both fit, then checks the range. The
// caller brings the range, so it has to pass the constant that kRanged holds for the same value,
// or this check and FindValue would disagree.
CheckedNumber ReadCheckedNumber(const QString& root, const QString& keyPath, const QString& name,
    uint32_t fallback, Range range)
{
    // Each early way out returns this as it is. The fallback itself is not compared with the
    // range.
    CheckedNumber result {fallback, {}};
    const UniqueHKEY key(OpenAppSubKey(root, keyPath, KeyOpen::ExistingOnly));
    DWORD type = 0;
    DWORD size = 0;
    // A null buffer fetches type and size only. A missing key or value, or any other failed query,
    // ends here without a problem text.
    if (!key || RegQueryValueEx(key.get(), name, &type, nullptr, &size) != ERROR_SUCCESS)
        return result;
    uint32_t stored = 0;
    DWORD got = sizeof stored;
    // Four bytes stored as REG_BINARY are accepted too and taken in memory order. The size test
    // comes before the second query, so a longer value is not fetched. If the value grows between
    // the two queries, the second one fails and it is reported as not a number.
    const bool number = (type == REG_DWORD || type == REG_BINARY) && size == sizeof stored
        && RegQueryValueEx(key.get(), name, &type, &stored, &got) == ERROR_SUCCESS;
    // Text that reads as a number fails as well: 80 stored as REG_SZ is type 1 and gives the
    // fallback.
    if (!number) {
        result.problem
            = QStringLiteral("Setting %1 is not a number (stored as type %2, %3 bytes): using %4")
                  .arg(name)
                  .arg(type)
                  .arg(size)
                  .arg(fallback);
    } else if (stored < range.min || stored > range.max) {
        // The stored number is quoted but not clamped: 70000 for a port gives the fallback, not
        // 65535.
        result.problem = QStringLiteral("Setting %1 %2 is out of range (%3): using %4")
                             .arg(name)
                             .arg(stored)
                             .arg(RangeText(range))
                             .arg(fallback);
    } else {
        result.value = stored;
    }
    return result;
}

} // namespace zk::settings
