/*
 * Checks how camera settings and a model code turn into a connection plan, and the text and timing
 * helpers used around that step. Most tests start from the same Fixture settings, change a field
 * or two, call PlanConnection with a predictable random source and compare the plan's fields. A
 * large table gives the expected plan for each model code, and the later tests cover fallbacks,
 * token expansion, escaping and refusal. The pacing tests feed made-up times to JpegPacer, so they
 * need no real clock. Within a test the settings object is often reused, so a change stays in
 * force for the checks after it.
 */
#include "sources/ConnectionPlan.h"
#include "app/UrlEscape.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <set>
#include <vector>

namespace {

using F = ConnectionFamily;

// Numbers and secrets that a test can predict.
class FixedRandom final : public ConnectionRandom {
public:
    // Ignoring the seed keeps the sequence the same however often the code under test seeds it.
    void Seed(uint32_t) override { }
    // Each call uses up a number, so a test that shares one object across several plans must set
    // next again before it expects a given value.
    int Next() override { return next++; }
    QByteArray SecretBytes(int count) override
    {
        QByteArray bytes;
        // Bytes run A0, A1, A2 and so on, so a swapped or dropped byte shows in the result. Up to
        // 96 bytes stay distinct from a wrap past FF.
        for (int i = 0; i < count; ++i)
            bytes.append(char(0xA0 + i));
        return bytes;
    }
    // The first {RND} drawn from a new object therefore expands to 7, as the expansion test
    // expects.
    int next = 7;
};

// The values differ from each other on purpose-relevant points: 8080 against 554 shows which port
// a plan picked, and 640 against 480 shows swapped dimensions. The templates hold tokens so that a
// result shows which ones were replaced.
CameraConnectionSettings Fixture()
{
    CameraConnectionSettings s;
    s.host = QStringLiteral("10.0.0.5");
    s.port = 8080;
    s.port2 = 554;
    s.user = QStringLiteral("ad");
    s.password = QStringLiteral("pw");
    s.path = QStringLiteral("/s{XRES}x{YRES}r{FRATE}t{FTIME}u{id}{CAMNO}");
    // The camera number for {CAMNO} is taken from here, so it is 4 and can't be confused with the
    // default of 1.
    s.params = QStringLiteral("q={YRES}&camera=4");
    // In units of 100 ns this is 200 ms, which gives 5 for {FRATE} and 200 for {FTIME}.
    s.intervalHns = 2000000;
    s.width = 640;
    s.height = 480;
    return s;
}

// Must stay equal to the path in Fixture. Rows that use it expect the plan to hand the template
// back with no token replaced.
const QString kRaw = QStringLiteral("/s{XRES}x{YRES}r{FRATE}t{FTIME}u{id}{CAMNO}");
const QString kRawParams = QStringLiteral("q={YRES}&camera=4");
// The path after the generic replacement: size, rate and frame time are filled in, while {id} and
// {CAMNO} stay as text.
const QString kGenericPath = QStringLiteral("/s640x480r5t200u{id}{CAMNO}");
const QString kGenericParams = QStringLiteral("q=480&camera=4");
const QString kBasic = QStringLiteral("YWQ6cHc="); // "ad:pw"
// The JPEG end-of-image marker FF D9, held as two characters with one byte value in each.
const QString kMarkEnd = QString(QChar(0xFF)) + QChar(0xD9);
// The JPEG start-of-image marker FF D8. Rows that pair it with kMarkEnd find images by these
// markers instead of by a text boundary.
const QString kMarkStart = QString(QChar(0xFF)) + QChar(0xD8);
// The blank line that ends a block of HTTP headers, expected as the start marker where a text
// boundary is used.
const QString kCrlf2 = QStringLiteral("\r\n\r\n");
const QString kVideoBoundary = QStringLiteral("--video boundary--\r\n");
// These are the low four bits of the FixedRandom bytes A0 to B5, one hex digit per byte: A0 gives
// 0, AF gives f, and B0 starts again at 0.
const QString kHex22 = QStringLiteral("0123456789abcdef012345");
const QString kHex23 = QStringLiteral("0123456789abcdef0123456");

// One set of expected plan fields shared by the codes listed in it. A code whose plan differs in a
// single field needs a row of its own.
struct Row {
    std::vector<int> codes;
    F family;
    // Set where a family keeps one code for its whole group: 94 is stored as 11, and 142 as 35.
    int storedModel; // 0: the code itself
    int port;
    QString path;
    QString boundary;
    QString start;
    QString credentials;
    QString params;
    // Compared with the plan's dontLinger, so true means that dontLinger is set.
    bool linger;
};

// The order of rows has no effect, but a code may stand in one row only, and none from 0 to 361
// may be left out. The codes 362 and 400 lie past that range and show that higher codes get the
// plain generic plan.
std::vector<Row> FamilyRows()
{
    // The direct families join path and parameters into one URL: {XRES}, {YRES}, {FRATE} and {id}
    // are filled in, {FTIME} and {CAMNO} are not. The plan's params field still holds the
    // unexpanded template, as the rows below show.
    const QString directUrl = QStringLiteral("/s640x480r5t{FTIME}uad{CAMNO}?q=480&camera=4");
    return {
        {{0, 25, 37, 38, 46, 60, 67, 90, 100, 115, 162, 176, 177, 181, 187, 192, 221, 226, 238, 239,
             268, 276, 278, 282, 287, 291, 316, 338, 352},
            F::JpegPolling, 0, 8080, QStringLiteral("/s640x480r{FRATE}t{FTIME}uad{CAMNO}"), "--",
            kCrlf2, kBasic, kRawParams, true},
        {{2}, F::LoginStream, 0, 554, kRaw, "--", kCrlf2, "", kRawParams, true},
        {{30}, F::Veo, 0, 554, kRaw, "--", kCrlf2, "", kRawParams, true},
        {{5, 6, 7, 119, 151, 223, 245, 271, 273, 290, 343}, F::WindowsMedia, 0, 8080, kRaw, "--",
            kCrlf2, kBasic, kRawParams, true},
        {{9, 42, 319}, F::FixedStreamPage, 0, 8080, "/video.cgi", kVideoBoundary, kCrlf2, kBasic,
            "", true},
        {{10, 13, 20, 66, 125, 179, 184, 231, 241}, F::ViewerControl, 0, 8080, kRaw, "--", kCrlf2,
            "", kRawParams, true},
        {{11, 94, 110, 132, 225}, F::CookieLoginVideo, 11, 554, "/video.cgi", kVideoBoundary,
            kCrlf2, "", kRawParams, true},
        {{32}, F::CookieLoginWeb, 0, 8080, kRaw, "--", kCrlf2, "", kRawParams, true},
        {{50, 97, 111, 123, 124, 128, 130, 137, 138, 141, 165, 174, 201, 203, 209, 210, 211, 213,
             240, 243, 248, 257, 262, 294, 295, 299, 309, 327, 332, 341, 344},
            F::RandomCookie22, 0, 8080,
            QStringLiteral("/s{XRES}x{YRES}r{FRATE}t{FTIME}u{id}4?q={YRES}&camera=4"), kHex22,
            kCrlf2, kBasic, kRawParams, true},
        {{58}, F::RandomCookie23, 0, 8080, kRaw, kHex23, kCrlf2, "", kRawParams, false},
        {{143}, F::UserIdPage, 0, 8080, kRaw, "--", kCrlf2, kBasic, kRawParams, true},
        {{29, 43, 44, 54, 76, 79, 86, 92, 96, 98, 104, 108, 112, 113, 117, 129, 135, 147, 155, 166,
             167, 168, 178, 183, 194, 196, 198, 215, 220, 224, 227, 228, 233, 235, 236, 237, 246,
             247, 252, 253, 254, 258, 260, 263, 264, 266, 267, 269, 270, 279, 284, 285, 286, 301,
             302, 308, 313, 314, 315, 320, 325, 329, 335, 337, 339, 342, 346, 348, 354, 355, 356,
             357, 360, 361},
            F::DirectVideoPort, 0, 554, directUrl, "--", kCrlf2, kBasic, kRawParams, true},
        {{18, 31, 34, 39, 49, 51, 55, 63, 69, 73, 87, 88, 89, 93, 109, 131, 133, 144, 145, 146, 150,
             153, 156, 158, 159, 160, 164, 169, 170, 171, 175, 180, 189, 191, 195, 218, 229, 242,
             250, 251, 256, 259, 261, 274, 288, 303, 304, 306, 307, 310, 323, 333, 340, 345, 350,
             353, 358},
            F::DirectWebPort, 0, 8080, directUrl, "--", kCrlf2, kBasic, kRawParams, true},
        {{35, 118, 121, 136, 142, 154, 199, 200, 204, 255, 265, 272, 275, 277, 293, 297, 300, 317,
             322, 324, 328, 330, 334, 336, 359},
            F::Paired, 35, 8080, kRaw, "", kCrlf2, "", kRawParams, true},
        {{71}, F::Paired, 71, 8080, kRaw, "", kCrlf2, "", kRawParams, true},
        {{48, 91, 102, 232, 311}, F::ConfiguredBoundary, 0, 8080, kRaw, "--", kCrlf2, "",
            kRawParams, true},
        // Generic presets.
        {{3, 33, 161, 249}, F::Generic, 0, 8080, kGenericPath, "--IPCamBoundary\r\n", kCrlf2,
            kBasic, kGenericParams, true},
        {{8, 206}, F::Generic, 0, 8080, "/mjpg/video.mjpg", "--myboundary\r\n", kCrlf2, kBasic, "",
            true},
        {{12}, F::Generic, 0, 8080, "/GetData.cgi", "--WINBONDBOUDARY\r\n", kCrlf2, kBasic,
            "Status=0&Resolution=640x480&Quality=Standard", true},
        {{16, 52, 56, 205, 207}, F::Generic, 0, 8080, "/MJPEG.CGI", "--", kCrlf2, kBasic,
            kGenericParams, true},
        {{19, 40}, F::Generic, 0, 8080, "/cgi-bin/getimage.cgi", "--", kCrlf2, kBasic, "motion=1",
            true},
        {{21}, F::Generic, 0, 8080, "/getstream.cgi", "--", kCrlf2, kBasic,
            "0751C3DF28E6A0B&582730164927305&YWQ&cHc&0&1&1&0&20", true},
        {{22}, F::Generic, 0, 8080,
            "/admin/cgi-bin/getstream.cgi?0S0000000700008&000000000900010&YWQ&cHc&0&1&1&0&20000",
            "--", kCrlf2, kBasic, "", true},
        {{23}, F::Generic, 0, 8080, "/-wvhttp-01-/GetOneShot", "--", kCrlf2, kBasic,
            "frame_count=no_limit", true},
        {{26}, F::Generic, 0, 8080, "/video.mjpg", "--", kCrlf2, kBasic, "feed=1", true},
        {{27}, F::Generic, 0, 8080, "/push.jpg", "--", kCrlf2, kBasic, kGenericParams, true},
        {{28}, F::Generic, 0, 8080, "/control/faststream.jpg", "--MOBO", kCrlf2, kBasic,
            "stream=full&fps=5", true},
        {{36}, F::Generic, 0, 8080, "/video.cgi?mode=HTTP&Resolution=640x480&id=ad&passwd=pw",
            "--myboundary\r\n", kCrlf2, kBasic, "", true},
        {{41}, F::Generic, 0, 8080, "/snapshot.cgi", "--", kCrlf2, kBasic, "", true},
        {{47}, F::Generic, 0, 8080, "/image.cgi?id=ad&passwd=pw&mode=http", "--", kCrlf2, kBasic,
            "", true},
        {{59, 64}, F::Generic, 0, 8080, kGenericPath, "--myboundary\r\n", kCrlf2, kBasic,
            kGenericParams, true},
        {{68}, F::Generic, 0, 8080, kGenericPath, kMarkEnd, kMarkStart, kBasic, kGenericParams,
            true},
        {{74}, F::Generic, 0, 8080, kGenericPath + "?speed=5", kMarkEnd, kMarkStart, kBasic,
            kGenericParams, true},
        {{78, 172}, F::Generic, 0, 8080, "", kMarkEnd, kMarkStart, kBasic, kRawParams, true},
        {{82, 120}, F::Generic, 0, 8080, kGenericPath, kMarkEnd, kMarkStart, kBasic, kGenericParams,
            true},
        {{103}, F::Generic, 0, 8080,
            "GET /cgi-bin/Stream?Video?Acc=ad?Pwd=pw?webcamPWD=MainTicket71352\r\n\r\n", kMarkEnd,
            kMarkStart, kBasic, kGenericParams, true},
        {{212}, F::Generic, 0, 8080, "/s640x480r5t200u{id}4", kMarkEnd, kMarkStart, kBasic,
            kGenericParams, true},
        {{216}, F::Generic, 0, 554, kGenericPath, kMarkEnd, kMarkStart, kBasic, kGenericParams,
            true},
        {{1, 4, 14, 15, 17, 24, 45, 57, 65, 70, 72, 75, 77, 80, 81, 83, 84, 85, 95, 99, 101, 105,
             106, 107, 114, 116, 122, 126, 127, 134, 139, 140, 148, 149, 157, 163, 173, 182, 185,
             186, 188, 193, 197, 202, 208, 214, 217, 219, 222, 230, 234, 244, 280, 281, 283, 289,
             292, 296, 305, 326, 347, 349, 351},
            F::Generic, 0, 8080, kGenericPath, kMarkEnd, kMarkStart, kBasic, kGenericParams, true},
        {{53, 61, 62, 152, 190, 298, 312, 318, 321, 331, 362, 400}, F::Generic, 0, 8080,
            kGenericPath, "--", kCrlf2, kBasic, kGenericParams, true},
    };
}

// Each code gets new settings and a new random source, so its result can't depend on the codes
// before it. The set of seen codes then proves that the table is complete.
TEST(ConnectionPlan, EveryModelCodeGetsItsFamilyAndRequest)
{
    std::set<int> seen;
    for (const Row& row : FamilyRows()) {
        for (int code : row.codes) {
            // Adds the code to failure messages, which would otherwise name only the shared row
            // checks.
            SCOPED_TRACE(code);
            // insert reports false for a code already in the set, which catches a code copied into
            // two rows.
            EXPECT_TRUE(seen.insert(code).second) << "listed twice";
            CameraConnectionSettings s = Fixture();
            s.model = code;
            FixedRandom random;
            const ConnectionPlan plan = PlanConnection(s, random);
            EXPECT_EQ(plan.family, row.family);
            EXPECT_EQ(plan.storedModel, row.storedModel ? row.storedModel : code);
            // Generic plans share socket model 1 while keeping their own stored model: code 3 is
            // stored as 3 but has socket model 1. Other families use the stored model for both.
            EXPECT_EQ(plan.socketModel, row.family == F::Generic ? 1 : plan.storedModel);
            EXPECT_EQ(plan.port, row.port);
            EXPECT_EQ(plan.path, row.path);
            EXPECT_EQ(plan.boundary, row.boundary);
            EXPECT_EQ(plan.startMarker, row.start);
            EXPECT_EQ(plan.credentials, row.credentials);
            EXPECT_EQ(plan.params, row.params);
            EXPECT_EQ(plan.dontLinger, row.linger);
            // Code 71 belongs to the Paired family too, yet its plan must not ask for keep-alive.
            EXPECT_EQ(plan.keepAlive, row.family == F::Paired && code != 71);
            // Among the generic rows only 78 and 172 have an empty path, and those two are
            // expected not to probe.
            EXPECT_EQ(plan.probe, row.family == F::Generic && !row.path.isEmpty());
        }
    }
    // Every code from 0 to 361 and the extra ones.
    for (int code = 0; code <= 361; ++code)
        EXPECT_TRUE(seen.count(code)) << code;
}

// The settings carry over from step to step: port2 stays 0 to the end, and the audio fields stay
// as last set. Moving a check can therefore change what it tests.
TEST(ConnectionPlan, PortsCompanionsAndLoginSteps)
{
    CameraConnectionSettings s = Fixture();
    s.port2 = 0;
    FixedRandom random;
    // One code from each table row that expects port 554. With port2 at 0 they must fall back to
    // the main port.
    for (int code : {2, 30, 11, 29, 216}) {
        s.model = code;
        EXPECT_EQ(PlanConnection(s, random).port, 8080) << code;
    }
    s.model = 94;
    ConnectionPlan plan = PlanConnection(s, random);
    EXPECT_EQ(plan.login, ConnectionLogin::CookieLogin);
    // The login for code 94 goes to port 80 although the configured port is 8080, whereas code 32
    // below logs in on the configured port.
    EXPECT_EQ(plan.loginPort, 80);
    EXPECT_EQ(plan.companionModel, 1111);
    EXPECT_EQ(plan.audioCompanionModel, 0);
    s.audio = true;
    // The audio companion appears only once audio is switched on; the same plan had 0 just before.
    EXPECT_EQ(PlanConnection(s, random).audioCompanionModel, 1112);
    s.audioType = 2;
    // Audio is still on here, so it is the audio type alone that removes the companion.
    EXPECT_EQ(PlanConnection(s, random).audioCompanionModel, 0);
    s.model = 32;
    EXPECT_EQ(PlanConnection(s, random).loginPort, 8080);
    s.model = 142;
    // Code 142 is stored as 35, and its companion is 1035, not 1142.
    EXPECT_EQ(PlanConnection(s, random).companionModel, 1035);
    s.model = 71;
    EXPECT_EQ(PlanConnection(s, random).companionModel, 1071);
    s.model = 268;
    // Earlier plans may have used up numbers from this shared source, so the counter is set again
    // to make the expected 42 certain.
    random.next = 42;
    plan = PlanConnection(s, random);
    EXPECT_EQ(plan.firstRequest, "/cgi-bin/live.cgi?42");
    s.model = 120;
    EXPECT_EQ(PlanConnection(s, random).firstRequest,
        "/cgi-bin/action?action=resolution_chg&CamInfo_Resolution=640x480&lang=eng");
    s.model = 172;
    EXPECT_EQ(PlanConnection(s, random).login, ConnectionLogin::SessionId);
    s.model = 5;
    // With both ports at 0 there is nothing to connect to. The plan leaves the host empty and
    // drops the credentials, which code 5 has in the table.
    s.port = 0;
    plan = PlanConnection(s, random);
    EXPECT_TRUE(plan.host.isEmpty());
    EXPECT_TRUE(plan.credentials.isEmpty());
}

// The three codes stand for the RandomCookie22, DirectVideoPort and DirectWebPort families. The
// password stays set, so the empty user name alone must suppress the credentials.
TEST(ConnectionPlan, EmptyUserSendsNoCredentialsWhereTheFamilyAsks)
{
    CameraConnectionSettings s = Fixture();
    s.user.clear();
    FixedRandom random;
    for (int code : {50, 29, 18}) {
        s.model = code;
        EXPECT_TRUE(PlanConnection(s, random).credentials.isEmpty()) << code;
    }
    s.model = 1; // generic: always
    EXPECT_EQ(PlanConnection(s, random).credentials, BasicCredentials("", "pw"));
}

TEST(ConnectionPlan, TemplateValues)
{
    EXPECT_EQ(FrameRate(2000000), 5);
    // 10,000,000 / 700,000 is about 14.3 but 15 is expected, so plain truncation fails here. The
    // next case is just above 15 and must still give 15, so rounding that quotient up fails too.
    EXPECT_EQ(FrameRate(700000), 15);
    EXPECT_EQ(FrameRate(666666), 15);
    // Intervals below 1 ms are taken as 1 ms.
    EXPECT_EQ(FrameRate(0), 1000);
    EXPECT_EQ(FrameRate(5), 1000);
    // The number ends at the next ampersand or at the end of the text. Without a camera parameter,
    // or with empty text, the answer is 1.
    EXPECT_EQ(CameraNumber("x=1&camera=3&y=2"), "3");
    EXPECT_EQ(CameraNumber("x=1&camera=12"), "12");
    EXPECT_EQ(CameraNumber("x=1"), "1");
    EXPECT_EQ(CameraNumber(""), "1");

    struct Join {
        const char* path;
        const char* params;
        const char* url;
    };
    // Parameters are added with a question mark, or with an ampersand when the path already has a
    // query. In the last case the question mark is the first character, and that one does not
    // count as a query.
    for (const Join& c : std::vector<Join> {{"/v", "", "/v"}, {"/v", "a=1", "/v?a=1"},
             {"/v?x=2", "a=1", "/v?x=2&a=1"}, {"?v", "a=1", "?v?a=1"}}) {
        EXPECT_EQ(JoinQuery(c.path, c.params), c.url) << c.path;
    }
}

// Each expansion function knows its own set of tokens and must leave the others as literal text.
// One template with all tokens side by side shows both in a single comparison.
TEST(ConnectionPlan, ExpansionsKnowOnlyTheirTokensInOrder)
{
    CameraConnectionSettings s = Fixture();
    s.user = QStringLiteral("us");
    s.password = QStringLiteral("pa");
    FixedRandom random;
    // {UID} is known to none of the four functions and stands for an unknown token.
    const QString all
        = QStringLiteral("{XRES}{YRES}{FRATE}{FTIME}{RND}{id}{pw}{ID64}{PW64}{AUTH64}{CAMNO}{UID}");
    // Reading the result from the left: 640, 480, the random 7, us, pa, then dXM and cGE, which
    // are the Base64 forms of us and pa without their padding.
    EXPECT_EQ(ExpandJpegPath("/" + all, s, random),
        "/640480{FRATE}{FTIME}7uspadXMcGE{AUTH64}{CAMNO}{UID}");
    EXPECT_EQ(ExpandDirectUrl("/" + all, s), "/6404805{FTIME}{RND}uspa{ID64}{PW64}{CAMNO}{UID}");
    // {FTIME} becomes 200 here, while the direct URL above and the parameters below leave it
    // alone.
    EXPECT_EQ(ExpandGenericPath("/" + all, s),
        "/6404805200{RND}{id}{pw}{ID64}{PW64}{AUTH64}{CAMNO}{UID}");
    EXPECT_EQ(
        ExpandGenericParams(all, s), "6404805{FTIME}{RND}{id}{pw}{ID64}{PW64}{AUTH64}{CAMNO}{UID}");
    // Earlier tokens are replaced first: a value that spells a later token is expanded again.
    s.user = QStringLiteral("{pw}");
    // The braces in the user name are percent-encoded when it is inserted, so the text no longer
    // spells {pw} and the password is not put in.
    EXPECT_EQ(ExpandJpegPath("{id}", s, random), "%7Bpw%7D");
    s.width = 7;
    // A value lands where its token stands, whatever the order of replacement: rate 5 first, then
    // width 7.
    EXPECT_EQ(ExpandDirectUrl("{FRATE}{XRES}", s), "57");
}

// An unescaped ampersand in a user name would start a new parameter, and a # would cut off the
// rest of the URL. The percent sign must become %25 once and not be encoded again.
TEST(ConnectionPlan, CredentialsInUrlsArePercentEncoded)
{
    CameraConnectionSettings s = Fixture();
    s.user = QStringLiteral("a&b");
    s.password = QStringLiteral("p#%w d");
    FixedRandom random;
    EXPECT_EQ(ExpandJpegPath("/i?u={id}&p={pw}", s, random), "/i?u=a%26b&p=p%23%25w%20d");
    EXPECT_EQ(ExpandDirectUrl("/i?u={id}&p={pw}", s), "/i?u=a%26b&p=p%23%25w%20d");
    s.model = 36;
    EXPECT_TRUE(PlanConnection(s, random).path.endsWith("&id=a%26b&passwd=p%23%25w%20d"));
    s.model = 47;
    EXPECT_EQ(PlanConnection(s, random).path, "/image.cgi?id=a%26b&passwd=p%23%25w%20d&mode=http");
    s.model = 103;
    s.webcamPassword = QStringLiteral("k&y");
    // The webcam password is escaped as well, and it replaces the built-in text that the table
    // expects when none is set. The closing line breaks belong to the request itself and must stay
    // unescaped.
    EXPECT_EQ(PlanConnection(s, random).path,
        "GET /cgi-bin/Stream?Video?Acc=a%26b?Pwd=p%23%25w%20d?webcamPWD=k%26y\r\n\r\n");
    // Non-ASCII text is encoded through UTF-8, so the single character E9 becomes the two bytes C3
    // A9.
    EXPECT_EQ(PercentEncode(QStringLiteral("Az09-._~\xE9\r\n")), "Az09-._~%C3%A9%0D%0A");
}

// A line break in a request would end its line early and let the rest be read as further headers.
// A lone CR or LF is enough to refuse, in the path or in the parameters.
TEST(ConnectionPlan, LineBreaksInPathOrParametersRefuseTheConnect)
{
    FixedRandom random;
    for (const auto& [path, params] : std::vector<std::pair<QString, QString>> {
             {"/a\r\nHost: x", ""}, {"/a", "b=1\nc"}, {"/a\r", ""}}) {
        CameraConnectionSettings s = Fixture();
        s.path = path;
        s.params = params;
        // These codes belong to five different families, so the check can't sit in just one
        // family's branch.
        for (int code : {0, 1, 29, 50, 143}) {
            s.model = code;
            EXPECT_TRUE(PlanConnection(s, random).refused) << code;
        }
    }
    // Without this check, a planner that refused everything would pass the loop above.
    EXPECT_FALSE(PlanConnection(Fixture(), random).refused);
}

TEST(ConnectionPlan, OnlySomeCodesResolveNames)
{
    const std::set<int> resolving {2, 9, 10, 11, 13, 17, 18, 20, 21};
    // Going on to 400 also covers codes beyond the last listed model.
    for (int code = 0; code <= 400; ++code)
        EXPECT_EQ(ResolvesHostName(code), resolving.count(code) == 1) << code;
}

// The key bytes count as signed numbers and repeat after the sixth. Here abc:defgh becomes
// bae:tUgfj: a+1 is b, b-1 is a, c+2 is e, the colon gets 0, d+16 is t, e-16 is U, and f starts
// the key again.
TEST(ConnectionPlan, ScrambledLoginAddsSignedKeyBytesCycling)
{
    // The explicit length is needed because the key contains a zero byte, at which a plain C
    // string would end.
    const QByteArray key("\x01\xFF\x02\x00\x10\xF0", 6);
    const QString text = ScrambledLogin("abc", "defgh", key);
    const QString plain = QStringLiteral("abc:defgh");
    const int add[] = {1, -1, 2, 0, 16, -16};
    // Must stop the test on a mismatch, since the loop indexes text by the length of plain.
    ASSERT_EQ(text.size(), plain.size());
    for (int i = 0; i < plain.size(); ++i)
        EXPECT_EQ(text[i].unicode(), char16_t(plain[i].unicode() + add[i % 6])) << i;
    // With an empty user the text comes back unscrambled; adding the first key byte would have
    // turned the colon into a semicolon.
    EXPECT_EQ(ScrambledLogin("", "pw", key), ":pw");
}

// Uses the real random source, so only the length and the character set can be checked, not the
// values.
TEST(ConnectionPlan, SecretsHaveTheirTextForms)
{
    ConnectionRandom random;
    const QString hex = random.SecretHex(22);
    EXPECT_EQ(hex.size(), 22);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{22}$")).match(hex).hasMatch())
        << hex.toStdString();
    const QString cookie = random.SecretCookie();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{15}$")).match(cookie).hasMatch());
    // Two draws in a row must differ, which fails for a source that starts over on each call.
    EXPECT_NE(random.SecretHex(23), random.SecretHex(23));
}

TEST(ConnectionPlan, UrlEscapeKeepsSafeTextAndEscapesTheRest)
{
    EXPECT_EQ(UrlEscape(QStringLiteral("a-b_c.d~e/f:g?h")), "a-b_c.d~e/f:g?h");
    EXPECT_EQ(UrlEscape(QStringLiteral("a b\"#%<>[\\]^`{|}")),
        "a%20b%22%23%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D");
    EXPECT_EQ(UrlEscape(QStringLiteral("a&b=c")), "a&b=c");
    // The second argument also escapes the characters that separate or join query values, for text
    // that is to be a single value.
    EXPECT_EQ(UrlEscape(QStringLiteral("a&b=c+d;"), true), "a%26b%3Dc%2Bd%3B");
    EXPECT_EQ(UrlEscape(QString(QChar(0x101))), "%C4%81");
    // The limit never cuts an escape.
    EXPECT_EQ(UrlEscape(QStringLiteral("ab cd"), false, 4), "ab");
    // The space needs three characters, so ab%20 fits a limit of 5 exactly; with 4 the whole
    // escape was dropped.
    EXPECT_EQ(UrlEscape(QStringLiteral("ab cd"), false, 5), "ab%20");
}

// Pacing: wait = due - clock + d/2; the average of the last five request times.
TEST(ConnectionPlan, PacerDeliversFirstImageSkipsEarlyOnesAndStepsWholePeriods)
{
    JpegPacer pacer;
    const uint64_t d = 200000; // 5 fps
    // Request and arrival times are in milliseconds, while the period, the due time and the clock
    // are in microseconds.
    pacer.RequestStarted(1000);
    // The first image is delivered whatever the time. It sets the clock to half a period, 100 ms,
    // and the due time to one period, 200 ms.
    EXPECT_EQ(pacer.ImageArrived(1010, d), JpegPacer::Verdict::Deliver);
    EXPECT_EQ(pacer.DueUs(), d);
    EXPECT_EQ(pacer.ClockUs(), d / 2);
    EXPECT_EQ(pacer.AverageMs(), 10u);
    // wait = 200 - 100 + 100 = 200 ms, minus the 10 ms average.
    EXPECT_EQ(pacer.SleepMs(d), 190u);

    pacer.RequestStarted(1050);
    // The clock advances by the time between arrivals, 1070 - 1010 = 60 ms, from 100 to 160. A
    // skipped image leaves the due time alone, but its request time still enters the average: (10
    // + 20) / 2 = 15.
    EXPECT_EQ(pacer.ImageArrived(1070, d), JpegPacer::Verdict::Skip); // clock 160 ms < due 200 ms
    EXPECT_EQ(pacer.DueUs(), d);
    EXPECT_EQ(pacer.AverageMs(), 15u);

    pacer.RequestStarted(1600);
    EXPECT_EQ(pacer.ImageArrived(1610, d), JpegPacer::Verdict::Deliver); // clock 700 ms
    EXPECT_EQ(pacer.ClockUs(), 700000u);
    // The due time moves in steps of 200 ms from 200 until it passes 700, which gives 800. Periods
    // missed during a long gap are dropped, not caught up.
    EXPECT_EQ(pacer.DueUs(), 800000u); // whole periods past the clock

    // Only the last five request times count.
    for (uint32_t t = 2000; t < 2100; t += 10) {
        // Ten requests of 2 ms each push the earlier 10, 20 and 10 ms out of the average.
        pacer.RequestStarted(t);
        pacer.ImageArrived(t + 2, d);
    }
    EXPECT_EQ(pacer.AverageMs(), 2u);
}

TEST(ConnectionPlan, PacerSleepsOnlyWhenTheWaitExceedsTheAverageByMoreThan4Ms)
{
    struct Case {
        uint32_t requestMs;
        uint32_t expectSleep;
    };
    const uint64_t d = 10000; // 100 fps: wait 10 ms after the first image
    // The wait is 10 - 5 + 5 = 10 ms in each case. An average of 5 leaves 5 ms and sleeps; 6
    // leaves exactly 4 and does not. At 30 the average exceeds the wait, and the unsigned result
    // must be 0 instead of wrapping to a huge sleep.
    for (const Case& c : std::vector<Case> {{0, 10}, {5, 5}, {6, 0}, {10, 0}, {30, 0}}) {
        JpegPacer pacer;
        pacer.RequestStarted(100);
        pacer.ImageArrived(100 + c.requestMs, d);
        EXPECT_EQ(pacer.SleepMs(d), c.expectSleep) << c.requestMs;
    }
}

} // namespace
