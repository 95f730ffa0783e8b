// The Macros page on the real options sheet in a data root of its own: the
// nine texts with their defaults, the file chooser reached only once a macro
// edit had the focus, a chosen file read back by the macro expansion, and
// the length limit on OK. The page is saved as a PNG picture.
#include "dialogs/COptsMacros.h"

#include "app/ExpandMacros.h"
#include "app/RegistryHelpers.h"
#include "dialogs/COptions.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/TestPaths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace zk::test::opts_macros_cases {
namespace {

// Subkey that holds the nine texts under the value names "%1" to "%9".
const QString kMacros = QStringLiteral("Macros");

// Turns a zero-based edit index into its value name: 0 gives "%1" and 8 gives "%9".
QString ValueName(int index)
{
    return QStringLiteral("%") + QString::number(index + 1);
}

// Puts the page on a real sheet with a stub in place of the file chooser. A test sets m_chosen,
// gives an edit the focus through Focus, presses the button through SetToFile and calls OnOK,
// after which the registry shows what was stored.
class OptsMacrosGui : public ::testing::Test {
protected:
    // The chooser stub uses this fixture's members, so the sheet and its page go first.
    ~OptsMacrosGui() override { m_sheet.reset(); }

    // With another start tab the factory still makes the page object, but its controls do not
    // exist yet; Edit and SetToFile need the default tab.
    void Open(int startTab = COptions::kMacrosTab)
    {
        m_page = nullptr;
        m_sheet = std::make_unique<COptions>(
            startTab, nullptr, [this](int tab, const COptions::PageInfo&) -> CAppPropertyPage* {
                if (tab != COptions::kMacrosTab)
                    return nullptr;
                // Answers at once with m_chosen, read at the time of the call; an empty string is
                // the answer of a cancelled chooser.
                m_page = new COptsMacros([this](QWidget*) {
                    ++m_chooserCalls;
                    return m_chosen;
                });
                return m_page;
            });
        m_sheet->CreateSheet();
    }
    QLineEdit* Edit(int index)
    {
        auto* edit
            = m_page->findChild<QLineEdit*>(QString::number(COptsMacros::kEditIds[size_t(index)]));
        EXPECT_NE(edit, nullptr) << index;
        return edit;
    }
    // Sends the focus event straight to the edit, so the result does not depend on the window
    // being active on the test machine.
    void Focus(QLineEdit* edit)
    {
        QFocusEvent in(QEvent::FocusIn, Qt::TabFocusReason);
        QApplication::sendEvent(edit, &in);
    }
    void SetToFile()
    {
        m_page->findChild<QPushButton*>(QString::number(COptsMacros::kSetToFileId))->click();
    }

    TempDataRoot m_root;
    std::unique_ptr<COptions> m_sheet;
    COptsMacros* m_page = nullptr;
    int m_chooserCalls = 0;
    QString m_chosen;
};

TEST_F(OptsMacrosGui, DefaultsShownAndWrittenOnOk)
{
    Open();
    ASSERT_TRUE(m_page && m_page->IsCreated());
    for (int i = 0; i < COptsMacros::kMacroCount; ++i)
        EXPECT_EQ(Edit(i)->text(), QStringLiteral("Macro%1").arg(i + 1)) << i;
    const QString folder = BuildPath(QStringLiteral("test-output"));
    QDir().mkpath(folder);
    m_sheet->grab().save(folder + QStringLiteral("/OptsMacros.png"));
    Edit(8)->setText(QStringLiteral("nine"));
    m_sheet->OnOK();
    // OK stores all nine texts, the untouched defaults included, not only the edited one.
    for (int i = 0; i < COptsMacros::kMacroCount; ++i) {
        const QString expected
            = i == 8 ? QStringLiteral("nine") : QStringLiteral("Macro%1").arg(i + 1);
        EXPECT_EQ(StoredString(kMacros, ValueName(i).toLatin1().constData()), expected) << i;
    }
}

TEST_F(OptsMacrosGui, APageNeverOpenedWritesNothing)
{
    SetRegString(kRegistryRoot, kMacros, QStringLiteral("sentinel"), QStringLiteral("%2"));
    Open(0);
    ASSERT_NE(m_page, nullptr);
    EXPECT_FALSE(m_page->IsCreated()) << "the page was made before its tab showed";
    m_sheet->OnOK();
    EXPECT_EQ(StoredString(kMacros, "%2"), QStringLiteral("sentinel"));
    EXPECT_EQ(StoredString(kMacros, "%1"), QStringLiteral("<none>"));
}

TEST_F(OptsMacrosGui, SetToFileGoesToTheLastFocusedEdit)
{
    const QString path = m_root.file(QStringLiteral("macro3.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("from the file");
    file.close();
    m_chosen = path;

    Open();
    SetToFile();
    EXPECT_EQ(m_chooserCalls, 0) << "a chooser before any macro edit had the focus";

    Focus(Edit(2));
    SetToFile();
    EXPECT_EQ(m_chooserCalls, 1);
    // The path is absolute and begins with a slash, so the stored text has three slashes after
    // "file:".
    EXPECT_EQ(Edit(2)->text(), QStringLiteral("file://") + path);
    // Nothing is stored before OK.
    EXPECT_EQ(StoredString(kMacros, "%3"), QStringLiteral("<none>"));

    // A cancelled chooser leaves the edit.
    m_chosen.clear();
    SetToFile();
    EXPECT_EQ(Edit(2)->text(), QStringLiteral("file://") + path);

    m_sheet->OnOK();
    EXPECT_EQ(StoredString(kMacros, "%3"), QStringLiteral("file://") + path);
    EXPECT_TRUE(StoredString(kMacros, "%3").startsWith(QStringLiteral("file:///")));
    QString text = QStringLiteral("%3");
    // The expansion finds "%3" in the registry and follows the file address to the file's content,
    // so it can only work after OK has stored the text.
    ExpandMacros(text);
    EXPECT_EQ(text, QStringLiteral("from the file"));
}

// Covers both sides of the limit: 300 characters are shown in full but refused, 255 are accepted.
TEST_F(OptsMacrosGui, ATextOverTheLimitRefusesOk)
{
    const QString tooLong(300, u'x');
    SetRegString(kRegistryRoot, kMacros, tooLong, QStringLiteral("%4"));
    Open();
    EXPECT_EQ(Edit(3)->text(), tooLong) << "the stored text was cut short";
    EXPECT_FALSE(m_page->OnKillActive());
    m_sheet->OnOK();
    // "%4" already held the long text and would look the same either way. "%1" was never stored,
    // so its absence is what shows that OK wrote nothing.
    EXPECT_EQ(StoredString(kMacros, "%1"), QStringLiteral("<none>")) << "OK went through";

    Edit(3)->setText(QString(255, u'y'));
    m_sheet->OnOK();
    EXPECT_EQ(StoredString(kMacros, "%4"), QString(255, u'y'));
}

} // namespace
} // namespace zk::test::opts_macros_cases
