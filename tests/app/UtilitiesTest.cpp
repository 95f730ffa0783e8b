// Size texts, path texts, string-table texts, the version number and text.
#include "app/Utilities.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QStringList>

namespace {

// Digits are cut, never rounded: 1023 KB is 0.999 M and shows as 0.99M. Two decimals are shown
// below 10 and one from there on. The step to G comes at 1000 M, not 1024, so 1024000 KB reads
// 0.97G.
TEST(Utilities, FormatSizeCutsDigitsAtEachUnitStep)
{
    const struct {
        uint32_t kilobytes;
        const char* text;
    } cases[] = {
        {0, "0.00M"},
        {1023, "0.99M"},
        {1024, "1.00M"},
        {10239, "9.99M"},
        {10240, "10.0M"},
        {1023999, "999.9M"},
        {1024000, "0.97G"},
        {10485759, "9.99G"},
        {10485760, "10.0G"},
        {0xFFFFFFFFu, "4095.9G"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatSize(c.kilobytes), QString::fromLatin1(c.text)) << c.kilobytes;
}

TEST(Utilities, PathTextsJoinWithOneSeparator)
{
    const struct {
        const char* path;
        const char* withText;
        const char* withAllFiles;
    } cases[] = {
        {"/clips", "/clips/a.zkd", "/clips/*.*"},
        {"/clips/", "/clips/a.zkd", "/clips/*.*"},
        {"", "/a.zkd", "/*.*"},
    };
    for (const auto& c : cases) {
        // The helpers change their argument in place, so each gets a fresh copy of the path. The
        // separator is a forward slash, added only when the path doesn't end in one; an empty path
        // gets it too.
        QString withText = QString::fromLatin1(c.path);
        AppendBackslashText(withText, QStringLiteral("a.zkd"));
        EXPECT_EQ(withText, QString::fromLatin1(c.withText));
        QString withAll = QString::fromLatin1(c.path);
        AppendBackslashResString(withAll);
        EXPECT_EQ(withAll, QString::fromLatin1(c.withAllFiles));
    }
    EXPECT_EQ(PrefixBackslash(QStringLiteral("New")), QStringLiteral("/New"));
}

TEST(Utilities, LoadResStringAssignsTheEntryOrNothing)
{
    // The old text shows that an unknown id clears the string instead of leaving it.
    QString text = QStringLiteral("old");
    LoadResString(text, 58614);
    EXPECT_EQ(text, QStringLiteral("App"));
    LoadResString(text, 0xFFFFFFF0u);
    EXPECT_TRUE(text.isEmpty());
}

TEST(Utilities, ExeVersionIsTheProjectVersion)
{
    const QStringList parts = QStringLiteral(ZK_TEST_PROJECT_VERSION).split(QLatin1Char('.'));
    ASSERT_EQ(parts.size(), 3);
    // Two decimal digits per part: 2.60.2 would give 26002, the form the update check compares.
    EXPECT_EQ(
        GetExeVersion(), parts[0].toInt() * 10000 + parts[1].toInt() * 100 + parts[2].toInt());
}

// The version text: the project's version, then the commit git named when
// the tree was configured (a hash, maybe after a tag, maybe "-dirty").
TEST(Utilities, BuildVersionTextIsTheProjectVersionAndItsCommit)
{
    // The version is escaped so its dots match only dots. The bracketed commit may be absent;
    // "(v1.2-3-gabc1234-dirty)" fits, with "v1.2-3-g" as the free prefix and seven hex digits
    // after it.
    const QRegularExpression form(QStringLiteral("^%1( \\([\\w.-]*[0-9a-f]{7,}(-dirty)?\\))?$")
                                      .arg(QRegularExpression::escape(QStringLiteral(ZK_TEST_PROJECT_VERSION))));
    EXPECT_TRUE(form.match(BuildVersionText()).hasMatch()) << BuildVersionText().toStdString();
}

} // namespace
