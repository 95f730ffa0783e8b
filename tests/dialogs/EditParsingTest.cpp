// The pure rules of the settings pages, as tables: typed numbers, the camera
// name check and the name a camera file is imported under.
#include "dialogs/EditParsing.h"
#include "dialogs/CameraNames.h"

#include <gtest/gtest.h>

namespace {

TEST(EditParsing, Integer)
{
    const struct {
        const char* text;
        std::optional<int> value;
    } cases[] = {
        {"12", 12},
        {" -7 ", -7},
        {"+3", 3},
        {"12a", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"1.5", std::nullopt},
        {"1 2", std::nullopt},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483648", -2147483647 - 1},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseInteger(QString::fromUtf8(c.text)), c.value) << c.text;
}

TEST(EditParsing, TenthsTruncateClampAndKeep)
{
    const struct {
        const char* text;
        int current;
        int value;
    } cases[] = {
        {"2.55", 0, 25},
        {"2.3", 0, 23}, // exact: no binary fraction below 23
        {"0.1", 0, 1},
        {"7", 0, 70},
        {".5", 0, 5},
        {"5.", 0, 50},
        {" 1.25 ", 0, 12},
        {"", 42, 42},
        {"   ", 42, 42},
        {"abc", 42, 42},
        {"1.2.3", 42, 42},
        {"1e3", 42, 42},
        {"1000", 0, 600},
        {"99999999999999999999", 0, 600},
        {"-0.5", 10, 0},
        {"0", 10, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseTenths(QString::fromUtf8(c.text), c.current, 0, 600), c.value) << c.text;
    EXPECT_EQ(ParseTenths(QStringLiteral("-1.59"), 0, -100, 100), -15);
}

// Time edits read what is typed as atof does and clamp the product before
// it becomes an int. Loop times run 0..200 tenths, break times 0..100.
TEST(EditParsing, ScaledNumbersReadLikeAtof)
{
    const struct {
        const char* text;
        int scale;
        int max;
        int value;
    } cases[] = {
        {"2.57", 10, 200, 25},
        {"-3", 10, 200, 0},
        {"999", 10, 200, 200},
        {"15", 10, 100, 100},
        {"1e30", 10, 100, 100},
        {"-1e30", 10, 100, 0},
        {"inf", 10, 100, 100},
        {"nan", 10, 100, 0},
        {"abc", 10, 100, 0},
        {"  1.5 min", 10, 100, 15},
        {"+.5", 10, 100, 5},
        {"3.", 10, 100, 30},
        {"1.5e1", 10, 200, 150},
        {"1e-400", 10, 100, 0},
        {"7.9", 1, 10, 7},
        {"12", 1, 10, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseScaledNumber(QString::fromUtf8(c.text), 42, c.scale, 0, c.max), c.value)
            << c.text;
    // Nothing typed keeps the held value.
    EXPECT_EQ(ParseScaledNumber(QString(), 42, 10, 0, 100), 42);
    EXPECT_EQ(ParseScaledNumber(QStringLiteral("  "), 42, 10, 0, 100), 42);
}

TEST(EditParsing, TenthsFormat)
{
    const struct {
        int tenths;
        const char* text;
    } cases[] = {{0, "0.0"}, {25, "2.5"}, {100, "10.0"}, {7, "0.7"}, {-5, "-0.5"}, {-123, "-12.3"}};
    for (const auto& c : cases)
        EXPECT_EQ(FormatTenths(c.tenths), QString::fromUtf8(c.text)) << c.tenths;
}

TEST(EditParsing, Digits)
{
    const struct {
        const char* text;
        int value;
    } cases[] = {{"5", 5}, {"0", 1}, {"61", 60}, {"", 9}, {"4a", 9}, {"99999999999999", 60}};
    for (const auto& c : cases)
        EXPECT_EQ(ParseDigits(QString::fromUtf8(c.text), 9, 1, 60), c.value) << c.text;
}

TEST(CameraNameRules, CheckCameraNames)
{
    const std::vector<CameraNames> others {
        {QStringLiteral("Front door"), QStringLiteral("front")},
        {QStringLiteral("Garage"), QStringLiteral("gar")},
    };
    const struct {
        const char* name;
        const char* shortName;
        bool pass;
    } cases[] = {
        {"Porch", "porch", true},
        {"", "porch", false},
        {"Porch", "", false},
        {"FRONT DOOR", "porch", false},
        {"Porch", "GAR", false},
        // A short name equal to another camera's name, or a name equal to a
        // short name, is no clash.
        {"Porch", "Garage", true},
        {"front", "porch", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            CheckCameraNames(QString::fromUtf8(c.name), QString::fromUtf8(c.shortName), others),
            c.pass)
            << c.name << " / " << c.shortName;
    }
    EXPECT_TRUE(CheckCameraNames(QStringLiteral("a"), QStringLiteral("b"), {}));
}

TEST(CameraNameRules, ImportName)
{
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/data/Cam2.reg", "Cam2"},
        {"/data/Nova", "Nova"},
        {"/data/a\\b.reg", "a/b"},
        {"/data/my.cam.reg", "my.cam"},
        {"/data/.hidden", ".hidden"},
        {"/data.d/x", "x"},
        {"Front door.reg", "Front door"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ImportCameraName(QString::fromUtf8(c.path)), QString::fromUtf8(c.name)) << c.path;
}

TEST(CameraNameRules, ImportTarget)
{
    const std::vector<CameraNames> others {
        {QStringLiteral("Cam2"), QStringLiteral("c2")},
    };
    const struct {
        const char* file;
        const char* key;
        const char* newName;
        const char* target;
    } cases[] = {
        // A file named after another camera goes into the one being edited.
        {"Cam2", "Cam1", "Cam1", "Cam1"},
        {"cam2", "Cam1", "Renamed", "Renamed"},
        {"Nova", "Cam1", "Cam1", "Nova"},
        // The sheet's own camera may carry that name.
        {"Cam2", "cam2", "Cam2", "Cam2"},
        {"Cam1", "Cam1", "Other", "Cam1"},
        // No name at all never reaches the camera list's own key.
        {"", "Cam1", "Cam1", ""},
        {"Cam2", "Cam1", "", ""},
        {"Cam2", "Cam1", "x\\y", "x/y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImportTargetName(QString::fromUtf8(c.file), QString::fromUtf8(c.key),
                      QString::fromUtf8(c.newName), others),
            QString::fromUtf8(c.target))
            << c.file << " editing " << c.key;
    }
}

} // namespace
