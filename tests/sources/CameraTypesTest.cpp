// The camera make table as shipped (resource 323) through its reader, the
// reader on damaged tables, the model defaults for every code, the RTSP port
// in a model's name and the address rule of the network camera dialog.
#include "res/binary/BinaryResources.h"
#include "sources/CameraModelDefaults.h"
#include "sources/CameraTypeList.h"
#include "sources/IpCamAddress.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Each call loads and parses the resource anew, so a test owns its rows; a range-for over the
// result keeps the temporary vector alive for the whole loop.
std::vector<CameraTypeRow> ShippedRows()
{
    return ParseCameraTypeList(zk::LoadBinaryResource(kCameraTypeListResource));
}

TEST(CameraTypeList, ShippedTableHasEveryCodeOnceAndTheSeparator)
{
    const std::vector<CameraTypeRow> rows = ShippedRows();
    // An ASSERT, because the lookups below index up to row 360 without a bounds check.
    ASSERT_EQ(rows.size(), 361u);
    const struct {
        size_t index;
        const char* name;
        int id;
    } expected[] = {
        {0, "JPEG requests", 0},
        {1, "MJPEG stream", 1},
        {2, "RTSP H.264/MPEG4", 135},
        {3, "RTSP HTTP-Tunneled", 201},
        {4, "WM/ASF stream", 5},
        {5, "------------------", -1},
        {6, "4XEM E104, video port 6002", 76},
        {33, "Allnet ALL2205", 332},
        {123, "EasyN HS-696A-A102", 333},
        {296, "SparkLan CAS-370", 305},
        {311, "Toshiba IK-WB15A/21A (admin root/ovuz)", 22},
        {360, "Zoneway ZW-NC536MW", 358},
    };
    // The sampled indexes pin the order of the table as well: five generic streams, the separator
    // at 5, the first make at 6 and the last at 360.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(rows[e.index].name, QString::fromLatin1(e.name));
        // A row's code is unrelated to its position: row 6 holds code 76, so an index must never
        // be passed on as a code.
        EXPECT_EQ(rows[e.index].id, e.id);
    }
    // A set drops duplicates, so as many ids as rows means that no code occurs twice.
    std::set<int> ids;
    for (const CameraTypeRow& row : rows) {
        ids.insert(row.id);
        // A blank is 0x20 itself and may stay; tabs, line ends and other control characters lie
        // below it and must not survive the reader.
        for (const QChar c : row.name)
            EXPECT_GE(c.unicode(), 0x20) << row.name.toStdString();
    }
    EXPECT_EQ(ids.size(), 361u);
    EXPECT_EQ(*ids.begin(), -1);
    // Together these checks prove the codes complete: -1 to 361 are 363 numbers, and without 53
    // and 129 exactly 361 remain, one for each row.
    EXPECT_EQ(*ids.rbegin(), kLastModelCode);
    EXPECT_FALSE(ids.count(53));
    EXPECT_FALSE(ids.count(129));
}

TEST(CameraTypeList, ShippedBytesEndEveryLineInCrLf)
{
    const QByteArray bytes = zk::LoadBinaryResource(kCameraTypeListResource);
    ASSERT_EQ(bytes.size(), 8978);
    EXPECT_EQ(bytes.count('\r'), 361);
    EXPECT_EQ(bytes.count('\n'), 361);
    // The pair occurs as often as either byte does, so no CR or LF stands alone.
    EXPECT_EQ(bytes.count("\r\n"), 361);
    // The last line needs its end too, since the reader drops a line that no CR closes.
    EXPECT_TRUE(bytes.endsWith("Zoneway ZW-NC536MW:358\r\n"));
    // Three rows carry a blank after the code.
    EXPECT_TRUE(bytes.contains("Allnet ALL2205:332 \r\n"));
}

// A nullptr name marks a code that must land on the separator: 53 and 129 are gaps in the table,
// 400 and -5 lie outside it, and -1 is the separator's own id.
TEST(CameraTypeList, IndexOfCodeFallsBackToTheSeparator)
{
    const std::vector<CameraTypeRow> rows = ShippedRows();
    const int separator = 5;
    // Checked first, so that a shifted table is reported here and not as a failed lookup below.
    ASSERT_EQ(rows[size_t(separator)].id, -1);
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {8, "Axis 205/6/7/9,211/2/3/4/5/6,etc."},
        {0, "JPEG requests"},
        {358, "Zoneway ZW-NC536MW"},
        {53, nullptr},
        {129, nullptr},
        {400, nullptr},
        {-5, nullptr},
        {-1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const int index = IndexOfCode(rows, c.code);
        // Must stop the case here: a negative index cast to size_t would read far outside the
        // vector.
        ASSERT_GE(index, 0);
        if (c.name) {
            EXPECT_EQ(rows[size_t(index)].name, QString::fromLatin1(c.name));
            EXPECT_EQ(rows[size_t(index)].id, c.code);
        } else {
            EXPECT_EQ(index, separator);
        }
    }
    // With no separator row to fall back to, the result is -1, for an empty table as for one
    // holding other codes only, so the result needs a check before it is used as an index.
    EXPECT_EQ(IndexOfCode({}, 8), -1);
    EXPECT_EQ(IndexOfCode({{QStringLiteral("A"), 1}}, 2), -1);
}

// A CR completes a row and bytes below a blank are dropped, so the LF after a CR vanishes and an
// empty line gives no row. Of "A:1\r\nB:2" only A remains, as nothing closes the second line.
TEST(CameraTypeList, DamagedTablesGiveOnlyWholeRows)
{
    const struct {
        // A std::string can carry the zero byte inside "N\0ame", given an explicit length. Its ten
        // bytes include the literal's closing zero, which follows the last line end and therefore
        // yields no row.
        std::string bytes;
        std::vector<std::pair<const char*, int>> rows;
    } cases[] = {
        {"", {}},
        {"A:1\r\n\r\n\r\nB:2\r\n", {{"A", 1}, {"B", 2}}},
        // Without a CR nothing ends a line.
        {"A:1\nB:2\n", {}},
        {"A:1\r\nB:2", {{"A", 1}}},
        // Bytes below a blank never reach a name.
        {"\tA\x01 b:7\r", {{"A b", 7}}},
        {"A\nB\tC:4\r\n", {{"ABC", 4}}},
        {std::string("N\0ame:9\r\n", 10), {{"Name", 9}}},
        {"A:12 \r", {{"A", 12}}},
        {"A: 12\r", {{"A", 12}}},
        // Only a ":" after the first character splits; a row without a
        // number cannot be confirmed.
        {":5\r", {{":5", -1}}},
        {"A\r", {{"A", -1}}},
        {"A:x\r", {{"A", -1}}},
        {"A:B:3\r", {{"A", -1}}},
        {"A:-1\r", {{"A", -1}}},
        {"A:99999999999\r", {{"A", -1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // The size is passed along, as a length taken from the pointer alone would end at the
        // embedded zero.
        const std::vector<CameraTypeRow> rows
            = ParseCameraTypeList(QByteArray(c.bytes.data(), qsizetype(c.bytes.size())));
        // The loop below indexes both vectors with the same counter, so their sizes have to agree
        // first.
        ASSERT_EQ(rows.size(), c.rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].name, QString::fromLatin1(c.rows[i].first));
            // The first ":" splits, and the whole rest must be a number: "A:B:3" leaves "B:3" and
            // gives -1, as does 99999999999, which does not fit an int.
            EXPECT_EQ(rows[i].id, c.rows[i].second);
        }
    }
}

TEST(CameraModelDefaults, RowsOfTellingModels)
{
    // A text that no default uses, so a field left alone differs from one set to an empty string.
    const QString kMark = QStringLiteral("<kept>");
    const struct {
        int model;
        const char* video;
        const char* params;
        const char* audio;
        int format;
    } cases[] = {
        // nullptr: the field keeps the mark; format 99 is the kept format.
        {0, "/jpg/image.jpg", "", nullptr, 99},
        {1, "/GetData.cgi", "", nullptr, 99},
        {5, "/img/video.asf", "", nullptr, 1},
        {8, "/mjpg/video.mjpg", "", "/axis-cgi/audio/receive.cgi", 7},
        {32, nullptr, "", "", 0},
        {47, "/image.cgi?id=guest&passwd=plume&mode=http", "", nullptr, 99},
        {53, "/jpg/image.jpg", "", "", 99},
        {129, "/jpg/image.jpg", "", "", 99},
        {135, "/", "", "", 7},
        {152, "{543DAD91-B0F3-4561-B860-D22F935674EF}", "", "", 99},
        {173, "/mjpeg",
            "res=full&x0=0&y0=0&x1={XRES}&y1={YRES}&quality=15&doublescan=0&fps={FRATE}&id={RND}",
            "", 99},
        {201, "/", "", "", 7},
        {360, "/cam/realmonitor", "channel=1&subtype=00&authbasic={AUTH64}", "", 7},
        {361, "/v01", "", "", 1},
        // Outside the codes: a generic snapshot camera.
        {-1, "/jpg/image.jpg", nullptr, "", 99},
        {362, "/jpg/image.jpg", nullptr, "", 99},
        {400, "/jpg/image.jpg", nullptr, "", 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Fresh marks for every model, so nothing set by the previous case can pass for a default.
        CameraTemplates t {kMark, kMark, kMark, 99};
        ApplyModelDefaults(c.model, t);
        EXPECT_EQ(t.videoPath, c.video ? QString::fromLatin1(c.video) : kMark);
        EXPECT_EQ(t.params, c.params ? QString::fromLatin1(c.params) : kMark);
        EXPECT_EQ(t.audioPath, c.audio ? QString::fromLatin1(c.audio) : kMark);
        EXPECT_EQ(t.audioFormat, c.format);
    }
}

// Compares two views of the same rule: what DefaultsOfModel says about a field and what
// ApplyModelDefaults does to it.
TEST(CameraModelDefaults, EveryCodeHasARowThatKeepsExactlyItsUnchangedFields)
{
    const QString kMark = QStringLiteral("<kept>");
    const ModelDefaults outside = DefaultsOfModel(-1);
    // The loop includes 53 and 129, which the shipped table does not offer but which still have
    // defaults.
    for (int model = 0; model <= kLastModelCode; ++model) {
        SCOPED_TRACE(model);
        const ModelDefaults row = DefaultsOfModel(model);
        // Every code has a row of its own: the parameters are always set,
        // where the fallback for unknown codes keeps them.
        EXPECT_FALSE(row.params.keep);
        EXPECT_TRUE(outside.params.keep);
        CameraTemplates t {kMark, kMark, kMark, 99};
        ApplyModelDefaults(model, t);
        // Comparing the two booleans tests both directions: a kept field still holds the mark, and
        // a set field no longer does.
        EXPECT_EQ(t.videoPath == kMark, row.videoPath.keep);
        EXPECT_EQ(t.params == kMark, row.params.keep);
        EXPECT_EQ(t.audioPath == kMark, row.audioPath.keep);
        // A negative format in a row means "keep", so it must never reach the templates; the 99
        // put in above stays instead.
        EXPECT_EQ(t.audioFormat == 99, row.audioFormat < 0);
        EXPECT_GE(t.audioFormat, 0);
        EXPECT_TRUE(t.audioFormat <= 7 || t.audioFormat == 99);
    }
}

// The match is case-sensitive and needs the blank after "port", so "Video Port 4321" and "(video
// port)" give nothing. The first match counts, and 99999 is limited to 65535.
TEST(IpCamAddress, RtspPortFromModelNames)
{
    const struct {
        const char* name;
        std::optional<int> port;
    } cases[] = {
        {"4XEM E104, video port 6002", 6002},
        {"Veo Observer (video port 1600)", 1600},
        {"Etrovision/EyeView, port 1852", 1852},
        {"Intellinet MPEG4 video port 40001", 40001},
        {"DLink RTSP port", std::nullopt},
        {"Edimax IC-1500/10 (video port)", std::nullopt},
        {"Intellinet 501583, Video Port 4321", std::nullopt},
        {"port 1 port 2", 1},
        // A substring rule, as the names are written.
        {"report 80", 80},
        {"port 99999", 65535},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RtspPortFromName(QString::fromLatin1(c.name)), c.port) << c.name;

    // Over the whole table: only names with "port " and a number change the
    // RTSP port.
    int withPort = 0;
    for (const CameraTypeRow& row : ShippedRows()) {
        if (RtspPortFromName(row.name))
            ++withPort;
    }
    // The total catches names matched by accident as well as names no longer matched.
    EXPECT_EQ(withPort, 18);
}

TEST(IpCamAddress, OkRuleOnAddressAndPorts)
{
    const struct {
        const char* typed;
        // This port survives when the text after the ":" is empty, zero or no number: "cam:abc"
        // with 82 stays at 82, while "cam:8080/x" still yields 8080.
        int http;
        int rtsp;
        const char* address;
        int storedHttp;
        int storedRtsp;
    } cases[] = {
        {" http://Cam.Local:8081 ", 80, 554, "Cam.Local", 8081, 554},
        {"HTTP://x:0", 81, 554, "x", 81, 554},
        {"hTtP://x", 81, 554, "x", 81, 554},
        {"cam:99999", 80, 554, "cam", 65535, 554},
        {"cam", 80, 70000, "cam", 80, 65535},
        {"cam", 70000, -5, "cam", 65535, 65535},
        {"cam:", 82, 554, "cam", 82, 554},
        {"cam:abc", 82, 554, "cam", 82, 554},
        {"cam:8080/x", 82, 554, "cam", 8080, 554},
        {"cam:99999999999999999999", 80, 554, "cam", 65535, 554},
        // A ":" in first place is not a port.
        {":8080", 80, 554, ":8080", 80, 554},
        {"https://cam", 80, 554, "https", 80, 554},
        {"", 80, 554, "", 80, 554},
        {"  10.0.0.2  ", 80, 554, "10.0.0.2", 80, 554},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const CameraAddress out
            = NormaliseCameraAddress(CameraAddress {QString::fromLatin1(c.typed), c.http, c.rtsp});
        EXPECT_EQ(out.address, QString::fromLatin1(c.address));
        EXPECT_EQ(out.httpPort, c.storedHttp);
        EXPECT_EQ(out.rtspPort, c.storedRtsp);
    }
}

} // namespace
