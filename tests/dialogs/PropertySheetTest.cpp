// The property sheet base on both sheets with pages that record their life:
// creation, activation, leaving a tab, OK, Cancel, Help and ending with a
// code of a page's own; the dialog font; the number edits.
#include "dialogs/CAppPropertySheet.h"
#include "dialogs/CCameraProps.h"
#include "dialogs/COptions.h"
#include "dialogs/NumberEdits.h"
#include "tests/dialogs/SheetTestSupport.h"
#include "tests/support/TempDataRoot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QTabBar>
#include <QApplication>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

// Builds the log entries a test expects, one for each tag in the order given, so a single list
// comparison checks both which pages ran and in what order. Prefix "ok:" with {2, 6} gives "ok:2",
// "ok:6".
QStringList Numbered(const QString& prefix, std::initializer_list<int> tags)
{
    QStringList list;
    for (int tag : tags)
        list << prefix + QString::number(tag);
    return list;
}

// The sheet gets a factory that puts a RecordingPage in place of each real page. All pages write
// into one log, so the order of calls across pages can be checked as well as the calls of one
// page.
class CameraSheetGui : public ::testing::Test {
protected:
    CameraSheetGui()
    {
        m_request.keyName = QStringLiteral("Cam1");
        m_request.newName = QStringLiteral("Cam1");
        m_request.shortName = QStringLiteral("cam1");
        m_sheet = std::make_unique<CCameraProps>(
            m_request, [this](int index, const CCameraProps::PageInfo& info) {
                // The fixture never deletes this page. It hands it to the sheet and keeps a plain
                // pointer, which is good only as long as the sheet lives.
                auto* page = new RecordingPage(m_log, index, QString::fromUtf8(info.caption),
                    QString::fromUtf8(info.helpTopic));
                // Tests use m_pages[i] as the page of tab i, which holds because the pages are
                // appended in the order the sheet asks for them.
                m_pages.push_back(page);
                return page;
            });
    }

    // Shows the sheet and makes it the active window, so focus can be seen.
    void ShowActive()
    {
        m_sheet->CreateSheet();
        m_sheet->show();
        m_sheet->activateWindow();
        // In Qt hasFocus() is true only inside the active window, so the focus checks would fail
        // if the test went on before the activation arrived.
        ASSERT_TRUE(QTest::qWaitForWindowActive(m_sheet.get()));
    }

    // The order of these members matters: the sheet is destroyed first, while the log its pages
    // refer to and the data root are still there.
    TempDataRoot m_root;
    QStringList m_log;
    std::vector<RecordingPage*> m_pages;
    CameraSheetRequest m_request;
    std::unique_ptr<CCameraProps> m_sheet;
};

TEST_F(CameraSheetGui, OpensEveryPageInOrderAndOkWritesEveryPage)
{
    // Fatal on a mismatch, because the caption loop and the index lists below take eleven pages
    // for granted.
    ASSERT_EQ(m_sheet->GetPageCount(), 11);
    const char* captions[] = {"General", "Video", "Audio", "Motion sensor", "Record", "Post",
        "Webcast", "Alerts", "Schedule", "PTZ", "Watchdog"};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(m_sheet->Tabs()->tabText(i), QString::fromUtf8(captions[i]));
    EXPECT_EQ(m_sheet->windowTitle(), QStringLiteral("New camera"));

    // The click has to be queued before DoModal, which does not return until the sheet ends. The
    // zero timer fires once the modal loop handles events.
    WhenModal([this] {
        EXPECT_TRUE(m_sheet->isVisible());
        m_sheet->OkButton()->click();
    });
    EXPECT_EQ(m_sheet->DoModal(), CCameraProps::kIdOk);
    // No tab but the first was ever shown, yet all eleven pages are initialised; the options sheet
    // differs here and starts a page on its first visit.
    EXPECT_EQ(Entries(m_log, QStringLiteral("init:")),
        Numbered(QStringLiteral("init:"), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Initialisation of all pages comes before the first activation.
    EXPECT_EQ(m_log.indexOf(QStringLiteral("active:0")), 11);
    EXPECT_EQ(Entries(m_log, QStringLiteral("ok:")),
        Numbered(QStringLiteral("ok:"), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(Entries(m_log, QStringLiteral("cancel:")).isEmpty());
}

// The refusal comes from RecordingPage's DDX_Text on an int: "12a" is no whole number, so the save
// fails, OnKillActive returns false and the sheet has to stay on page 0.
TEST_F(CameraSheetGui, ARefusingPageKeepsItsTabAndBlocksOkWithTheFocusOnItsControl)
{
    ShowActive();
    m_pages[0]->Edit()->setText(QStringLiteral("12a"));
    // Page 3 is still hidden, so its edit can only take the focus once the page is shown. This
    // makes the later check on page 0's edit prove that the sheet brought the focus back.
    m_pages[3]->Edit()->setFocus();
    m_sheet->Tabs()->setCurrentIndex(3);
    // QTabWidget tells of a change after making it, so a refusal means setting the old tab again.
    // The sheet's own index and the tab widget's must agree afterwards.
    EXPECT_EQ(m_sheet->GetActiveIndex(), 0);
    EXPECT_EQ(m_sheet->Tabs()->currentIndex(), 0);
    EXPECT_TRUE(m_pages[0]->Edit()->hasFocus());
    EXPECT_FALSE(m_log.contains(QStringLiteral("active:3")));

    m_pages[3]->setFocus();
    // OK has to pass the same check as leaving the tab. The refusal comes before the first OnOK,
    // so no page stores its values when one of them is wrong.
    m_sheet->OkButton()->click();
    EXPECT_TRUE(m_sheet->isVisible());
    EXPECT_TRUE(m_pages[0]->Edit()->hasFocus());
    EXPECT_TRUE(Entries(m_log, QStringLiteral("ok:")).isEmpty());

    // Corrected, the tab can be left and the value is taken.
    m_pages[0]->Edit()->setText(QStringLiteral(" 12 "));
    m_sheet->Tabs()->setCurrentIndex(3);
    EXPECT_EQ(m_sheet->GetActiveIndex(), 3);
    // Blanks around the number do not count: " 12 " is taken as 12, where "12a" was refused.
    EXPECT_EQ(m_pages[0]->m_value, 12);
    EXPECT_TRUE(m_log.contains(QStringLiteral("active:3")));
    // Coming back loads the members into the controls again.
    m_pages[0]->m_value = 7;
    m_sheet->Tabs()->setCurrentIndex(0);
    EXPECT_EQ(m_pages[0]->Edit()->text(), QStringLiteral("7"));
}

// Every page gets its OnCancel, visited or not, since this sheet has initialised them all by then.
TEST_F(CameraSheetGui, CancelRunsEveryCancelAndNoOk)
{
    WhenModal([this] { m_sheet->CancelButton()->click(); });
    EXPECT_EQ(m_sheet->DoModal(), CCameraProps::kIdCancel);
    EXPECT_EQ(Entries(m_log, QStringLiteral("cancel:")),
        Numbered(QStringLiteral("cancel:"), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_TRUE(Entries(m_log, QStringLiteral("ok:")).isEmpty());
}

TEST_F(CameraSheetGui, APageEndingWithItsOwnCodeSkipsEveryOk)
{
    // EndSheet closes the sheet with the given code and goes round both buttons, so neither OnOK
    // nor OnCancel may appear in the log.
    WhenModal([this] { m_pages[4]->EndSheet(CCameraProps::kImported); });
    // The plain number pins the value of kImported, which DoModal must hand back unchanged.
    EXPECT_EQ(m_sheet->DoModal(), 58910);
    EXPECT_TRUE(Entries(m_log, QStringLiteral("ok:")).isEmpty());
    EXPECT_TRUE(Entries(m_log, QStringLiteral("cancel:")).isEmpty());
}

TEST_F(CameraSheetGui, ExportCommitsItsPagesInTheirOrderWithoutWatchdog)
{
    m_sheet->CreateSheet();
    // Creating the sheet has already logged the "init:" entries and the first activation. With
    // those gone the whole log can be compared, which also shows that the export causes no "kill:"
    // or "active:" entry.
    m_log.clear();
    m_sheet->CommitPagesForExport();
    // The commit order is not the tab order: Alerts (7) follows General (0) directly, and Video
    // (1) comes after Audio (2). Index 10, Watchdog, is left out.
    EXPECT_EQ(m_log, Numbered(QStringLiteral("ok:"), {0, 7, 2, 1, 4, 8, 3, 9, 5, 6}));
    // The pages reach each other through the sheet.
    EXPECT_EQ(m_sheet->Page(CCameraProps::kVideoPage), m_pages[1]);
}

// Each test makes its own sheet here, since the start page differs. As a local of the test the
// sheet is gone before the fixture's log, which the pages write to.
class OptionsSheetGui : public ::testing::Test {
protected:
    std::unique_ptr<COptions> Make(int startPage)
    {
        return std::make_unique<COptions>(
            startPage, nullptr, [this](int tab, const COptions::PageInfo& info) {
                auto* page = new RecordingPage(
                    m_log, tab, QString::fromUtf8(info.caption), QString::fromUtf8(info.helpTopic));
                m_pages.push_back(page);
                return page;
            });
    }

    TempDataRoot m_root;
    QStringList m_log;
    std::vector<RecordingPage*> m_pages;
};

TEST_F(OptionsSheetGui, CreatesOnlyVisitedPagesAndOnlyTheyRunOk)
{
    auto sheet = Make(6);
    EXPECT_EQ(sheet->windowTitle(), QStringLiteral("Zorv Kelm Options"));
    sheet->CreateSheet();
    // Only the start tab is initialised at creation, unlike the camera sheet, which initialises
    // all its pages.
    EXPECT_EQ(Entries(m_log, QStringLiteral("init:")), QStringList {QStringLiteral("init:6")});
    // All ten page objects exist from the start, so m_pages can be indexed by tab; what waits for
    // the first visit is the creation of their controls.
    for (int tab = 0; tab < 10; ++tab)
        EXPECT_EQ(m_pages[size_t(tab)]->IsCreated(), tab == 6) << tab;
    EXPECT_TRUE(sheet->SetActivePage(2));
    EXPECT_EQ(Entries(m_log, QStringLiteral("init:")), Numbered(QStringLiteral("init:"), {6, 2}));

    WhenModal([&] { sheet->OkButton()->click(); });
    EXPECT_EQ(sheet->DoModal(), COptions::kIdOk);
    // OK runs in tab order, 2 before 6, although 6 was visited first.
    EXPECT_EQ(Entries(m_log, QStringLiteral("ok:")), Numbered(QStringLiteral("ok:"), {2, 6}));
}

TEST_F(OptionsSheetGui, CancelRunsNoOk)
{
    auto sheet = Make(6);
    WhenModal([&] { sheet->CancelButton()->click(); });
    EXPECT_EQ(sheet->DoModal(), COptions::kIdCancel);
    EXPECT_TRUE(Entries(m_log, QStringLiteral("ok:")).isEmpty());
    // Page 6 is the only one started, so it alone gets OnCancel.
    EXPECT_EQ(Entries(m_log, QStringLiteral("cancel:")), QStringList {QStringLiteral("cancel:6")});
}

TEST_F(OptionsSheetGui, TabsAndHelpTopicsAboutWithoutHelp)
{
    // The sheet with its own pages.
    auto sheet = std::make_unique<COptions>(0, nullptr);
    QStringList opened;
    // The opener takes the place of showing help, so the test can read which topic was asked for.
    sheet->SetHelpOpener([&](const QString& topic) { opened << topic; });
    // The rows stand in tab order, since the loop uses the row index as the tab index. A null
    // topic marks a page without help.
    const struct {
        int dialogId;
        const char* caption;
        const char* topic;
    } tabs[] = {
        {177, "About", nullptr},
        {139, "Clips and archiving", "::/Clips.htm#OPTIONS"},
        {130, "Web server", "::/server.htm"},
        {154, "Startup", "::/options.htm#startup"},
        {440, "Software", "::/options.htm#software"},
        {220, "Keyboard shortcuts", "::/Options.htm#KEYBOARD"},
        {446, "Macros", "::/Options.htm#MACROS"},
        {451, "Users", "::/options.htm#USERS"},
        {452, "Email servers", "::/options.htm#EMAIL"},
        {453, "FTP servers", "::/options.htm#FTP"},
    };
    sheet->CreateSheet();
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(tabs[i].caption);
        ASSERT_TRUE(sheet->SetActivePage(i));
        EXPECT_EQ(sheet->Tabs()->tabText(i), QString::fromUtf8(tabs[i].caption));
        EXPECT_EQ(sheet->GetPage(i)->DialogId(), tabs[i].dialogId);
        EXPECT_EQ(sheet->GetPage(i)->objectName(), QString::number(tabs[i].dialogId));
        EXPECT_EQ(sheet->HelpButton()->isEnabled(), tabs[i].topic != nullptr);
        // Emptied for each tab, or the topics of earlier tabs would still be in the list compared
        // below.
        opened.clear();
        // Called directly and not through the button: a click on a disabled button does nothing,
        // and the page without a topic must open nothing even when OnHelp itself runs.
        sheet->OnHelp();
        EXPECT_EQ(opened,
            tabs[i].topic ? QStringList {QString::fromUtf8(tabs[i].topic)} : QStringList {});
    }
}

// A page whose controls ask for a size of their own.
class SizedPage : public CAppPropertyPage {
public:
    SizedPage(int tag, const QString& caption, QSize size)
        : CAppPropertyPage(tag, caption, QString())
        , m_size(size)
    {
    }
    QWidget* m_box = nullptr;

protected:
    void CreateControls() override
    {
        m_box = new QWidget(this);
        // The layout passes the box's minimum size on to the page, so a page asks for its size
        // only once its controls exist. A sheet therefore can't learn the size of an unstarted
        // page just by asking its layout.
        m_box->setMinimumSize(m_size);
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(m_box);
    }

private:
    QSize m_size;
};

// Both sheets open at their largest page's size, which no page change
// alters, with every tab in sight (no scroll arrows), though pages of the
// options sheet start only when first shown.
TEST_F(OptionsSheetGui, SheetsOpenAtTheirLargestPageWithEveryTabInSight)
{
    std::vector<SizedPage*> pages;
    const auto factory = [&](int tab, const char* caption) {
        // Tab 7 is the largest page.
        auto* page = new SizedPage(
            tab, QString::fromUtf8(caption), tab == 7 ? QSize(520, 410) : QSize(200, 120));
        pages.push_back(page);
        return page;
    };
    COptions options(0, nullptr,
        [&](int tab, const COptions::PageInfo& info) { return factory(tab, info.caption); });
    CameraSheetRequest request;
    request.keyName = request.newName = QStringLiteral("Cam1");
    CCameraProps camera(request,
        [&](int index, const CCameraProps::PageInfo& info) { return factory(index, info.caption); });
    // The options sheet must come first. The list holds the pages of both sheets, and the count of
    // one started page is right only while the camera sheet has not been created.
    for (CAppPropertySheet* sheet : std::initializer_list<CAppPropertySheet*> {&options, &camera}) {
        SCOPED_TRACE(sheet->windowTitle().toStdString());
        sheet->CreateSheet();
        if (sheet == &options) {
            // Sized by every page, started only on its first one.
            int created = 0;
            for (const SizedPage* page : pages)
                created += page->IsCreated() ? 1 : 0;
            EXPECT_EQ(created, 1);
        }
        sheet->FitToPages();
        sheet->show();
        // Lets pending layout and resize events run, so the size read next is the settled one that
        // every later tab is compared with.
        QApplication::processEvents();
        const QSize opened = sheet->size();
        QTabWidget* tabs = sheet->Tabs();
        // The page in front is tab 0, which asks for just 200 by 120 itself; it gets 520 by 410
        // because tab 7 needs that much.
        EXPECT_GE(tabs->currentWidget()->width(), 520);
        EXPECT_GE(tabs->currentWidget()->height(), 410);
        for (int i = 0; i < tabs->count(); ++i) {
            sheet->SetActivePage(i);
            QApplication::processEvents();
            EXPECT_EQ(sheet->size(), opened) << i;
            // Each tab lies wholly inside the tab row.
            const QRect tab = tabs->tabBar()->tabRect(i);
            EXPECT_TRUE(tabs->tabBar()->rect().contains(tab)) << i;
            // tabRect is in the tab bar's own coordinates, and the bar could itself reach past the
            // sheet, so the right edge is checked again in the sheet's coordinates.
            EXPECT_LE(tabs->tabBar()->mapTo(sheet, tab.topRight()).x(), sheet->width()) << i;
        }
        // QTabBar keeps its scroll arrows as child tool buttons and hides them while the tabs fit,
        // so they are found here either way and only their visibility counts.
        for (QToolButton* arrow : tabs->tabBar()->findChildren<QToolButton*>())
            EXPECT_FALSE(arrow->isVisible());
        sheet->hide();
    }
}

TEST(PropertySheetFontGui, ArialNinePointsOnSheetsAndPages)
{
    TempDataRoot root;
    CameraSheetRequest request;
    request.keyName = request.newName = QStringLiteral("Cam1");
    CCameraProps camera(request);
    COptions options(0, nullptr);
    for (CAppPropertySheet* sheet :
        {static_cast<CAppPropertySheet*>(&camera), static_cast<CAppPropertySheet*>(&options)}) {
        sheet->CreateSheet();
        std::vector<QWidget*> widgets {sheet};
        for (int i = 0; i < sheet->GetPageCount(); ++i)
            widgets.push_back(sheet->GetPage(i));
        for (QWidget* widget : widgets) {
            SCOPED_TRACE(widget->objectName().toStdString());
            // This is the family asked for, whether or not such a font is installed; the face
            // really used comes from QFontInfo below.
            EXPECT_EQ(widget->font().family(), QStringLiteral("Arial"));
            EXPECT_EQ(widget->font().pointSize(), 9);
            // fontconfig gives the metric-compatible face for the name.
            const QString face = QFontInfo(widget->font()).family();
            EXPECT_TRUE(
                face == QStringLiteral("Arial") || face == QStringLiteral("Liberation Sans"))
                << face.toStdString();
        }
    }
}

TEST(DataExchangeGui, LoadsAndSavesEachKindAndStopsAtTheFirstRefusal)
{
    QWidget page;
    QLineEdit number(&page), text(&page), after(&page);
    QCheckBox check(&page);
    std::vector<QRadioButton*> radios {
        new QRadioButton(&page), new QRadioButton(&page), new QRadioButton(&page)};
    QComboBox list(&page), editable(&page);
    list.addItems({QStringLiteral("a"), QStringLiteral("b")});
    editable.setEditable(true);
    editable.addItems({QStringLiteral("front"), QStringLiteral("frontyard")});

    int value = 42, checked = 1, radio = 2, index = 1;
    QString name = QStringLiteral("abcdef"), group = QStringLiteral("FRONT"),
            tail = QStringLiteral("t");
    // One list of calls serves both directions: false loads the variables into the controls, true
    // saves them back. Each run has a fresh CDataExchange, so an earlier refusal does not carry
    // over, and the result is the refusing control or null.
    const auto exchange = [&](bool save) {
        CDataExchange dx(save);
        DDX_Text(dx, &number, value);
        DDX_Text(dx, &text, name);
        // Follows the DDX_Text of the same edit, so on saving it checks the text just read. On
        // loading it sets the edit's maxLength to 6, which "abcdef" just fills.
        DDV_MaxChars(dx, &text, name, 6);
        DDX_Check(dx, &check, checked);
        DDX_Radio(dx, radios, radio);
        DDX_CBIndex(dx, &list, index);
        DDX_CBString(dx, &editable, group);
        DDX_Text(dx, &after, tail);
        return dx.FailedControl();
    };
    EXPECT_EQ(exchange(false), nullptr);
    EXPECT_EQ(number.text(), QStringLiteral("42"));
    EXPECT_EQ(text.maxLength(), 6);
    EXPECT_TRUE(check.isChecked());
    EXPECT_TRUE(radios[2]->isChecked());
    // The list index is zero-based, so 1 selects "b".
    EXPECT_EQ(list.currentIndex(), 1);
    // The entry equal to the text, not the first that starts with it.
    EXPECT_EQ(editable.currentText(), QStringLiteral("front"));

    number.setText(QStringLiteral("-5"));
    check.setChecked(false);
    // The three buttons share a parent and exclude each other, so checking the first clears the
    // third.
    radios[0]->setChecked(true);
    list.setCurrentIndex(0);
    // "back" is not in the list; an editable combo box gives the typed text as it is.
    editable.setEditText(QStringLiteral("back"));
    after.setText(QStringLiteral("u"));
    EXPECT_EQ(exchange(true), nullptr);
    EXPECT_EQ(value, -5);
    EXPECT_EQ(checked, 0);
    EXPECT_EQ(radio, 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(group, QStringLiteral("back"));
    EXPECT_EQ(tail, QStringLiteral("u"));

    // "12a" is refused and nothing after it is taken.
    number.setText(QStringLiteral("12a"));
    after.setText(QStringLiteral("v"));
    EXPECT_EQ(exchange(true), &number);
    EXPECT_EQ(value, -5);
    EXPECT_EQ(tail, QStringLiteral("u"));
    // A text longer than its limit is refused at its edit.
    number.setText(QStringLiteral("1"));
    // Loading limited this edit to 6 characters, and setText would cut "seven77" down to "seven7".
    // The limit is raised so that all 7 characters reach the check.
    text.setMaxLength(100);
    text.setText(QStringLiteral("seven77"));
    EXPECT_EQ(exchange(true), &text);
    for (QRadioButton* r : radios) {
        // An auto-exclusive group does not let its checked button be unchecked, so exclusion is
        // turned off first to reach the state where none is checked, saved as -1.
        r->setAutoExclusive(false);
        r->setChecked(false);
    }
    text.setText(QStringLiteral("ok"));
    EXPECT_EQ(exchange(true), nullptr);
    EXPECT_EQ(radio, -1);
}

TEST(NumberEditsGui, TenthsParseOnFocusLossClampAndStep)
{
    QWidget parent;
    // The range and the value count tenths: 0 to 100 stands for 0.0 to 10.0, and 40 is shown as
    // 4.0.
    CTenthsEdit tenths(0, 100, &parent);
    tenths.SetValue(40);
    // The rows build on each other. "2.55" is cut to 25, not rounded to 26; "12" would be 120 and
    // is held at 100; the empty text then keeps that 100; "-1" is held at 0.
    const struct {
        const char* typed;
        int value;
        const char* shown;
    } cases[] = {
        {"2.55", 25, "2.5"},
        {"12", 100, "10.0"},
        {"", 100, "10.0"},
        {"0.3", 3, "0.3"},
        {"-1", 0, "0.0"},
        {"x", 0, "0.0"},
    };
    for (const auto& c : cases) {
        tenths.setText(QString::fromUtf8(c.typed));
        // Called by hand, as the window is not shown yet and no focus can leave the edit.
        tenths.ParseText();
        EXPECT_EQ(tenths.Value(), c.value) << c.typed;
        EXPECT_EQ(tenths.text(), QString::fromUtf8(c.shown)) << c.typed;
    }
    tenths.SetValue(25);
    tenths.Buddy()->Up()->click();
    EXPECT_EQ(tenths.text(), QStringLiteral("2.6"));
    // One click is one tenth, so two clicks down from 26 give 24.
    tenths.Buddy()->Down()->click();
    tenths.Buddy()->Down()->click();
    EXPECT_EQ(tenths.Value(), 24);
    tenths.SetValue(100);
    tenths.Buddy()->Up()->click();
    EXPECT_EQ(tenths.Value(), 100);

    // The parse happens when the focus leaves.
    parent.show();
    // Made after its parent was shown, so unlike the tenths edit it has to be shown by itself
    // before it can take the focus.
    QLineEdit other(&parent);
    other.show();
    parent.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&parent));
    tenths.setFocus();
    tenths.setText(QStringLiteral("7.77"));
    other.setFocus();
    EXPECT_EQ(tenths.Value(), 77);
    EXPECT_EQ(tenths.text(), QStringLiteral("7.7"));
}

TEST(NumberEditsGui, DigitsOnlyWithBuddySpin)
{
    QWidget parent;
    CDigitsEdit digits(1, 60, &parent);
    digits.SetValue(5);
    // Sent as key presses, since the filter works on typing: "a" and "-" are dropped and the 2
    // lands behind the 5, giving "52".
    QTest::keyClicks(&digits, QStringLiteral("a2-"));
    EXPECT_EQ(digits.text(), QStringLiteral("52"));
    digits.ParseText();
    EXPECT_EQ(digits.Value(), 52);
    digits.setText(QStringLiteral("99"));
    digits.ParseText();
    EXPECT_EQ(digits.Value(), 60);
    // An empty edit falls back to the last value, here the 60 that 99 was held at.
    digits.setText(QString());
    digits.ParseText();
    EXPECT_EQ(digits.text(), QStringLiteral("60"));
    digits.Buddy()->Down()->click();
    EXPECT_EQ(digits.Value(), 59);
}

} // namespace
} // namespace zk::test
