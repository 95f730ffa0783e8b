/*
 * Drives a set of pages through one modal dialog: it creates them, moves between them and ends
 * them together. Tab clicks, SetActivePage and the opening lead to Activate, the one place that
 * changes m_activeIndex and readies a page. A created page is asked to save before the sheet
 * leaves it, so OK needs to validate the active page alone. m_bReverting marks tab changes the
 * sheet makes itself, which OnTabChanged must ignore.
 */
#include "dialogs/CAppPropertySheet.h"

#include "app/ZorvKelmApp.h"
#include "dialogs/CAppPropertyPage.h"
#include "ui/MainFrame.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

QFont CAppPropertySheet::DialogFont()
{
    return QFont(QStringLiteral("Arial"), 9);
}

// By default, without an application object every topic counts as present, so Help is then not
// hidden for lack of a page.
CAppPropertySheet::CAppPropertySheet(
    const QString& caption, QWidget* parent, int startPage, PageCreation creation)
    : QDialog(parent)
    , m_tabs(new QTabWidget(this))
    , m_buttons(new QDialogButtonBox(
          QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Help, this))
    , m_startPage(startPage)
    , m_creation(creation)
    , m_openHelp([](const QString& topic) { OpenHelpTopic(topic); })
    , m_helpExists([](const QString& topic) { return !ZkAppOrNull() || HelpTopicExists(topic); })
{
    setWindowTitle(caption);
    setFont(DialogFont());
    m_tabs->setObjectName(QString::number(kTabControlId));
    // Every tab in sight: no scroll arrows, the sheet as wide as its tabs.
    m_tabs->setUsesScrollButtons(false);
    m_tabs->tabBar()->setExpanding(false);
    OkButton()->setObjectName(QString::number(kIdOk));
    CancelButton()->setObjectName(QString::number(kIdCancel));
    HelpButton()->setObjectName(QString::number(kIdHelp));
    // Alt+H presses Help, as in the program's other dialogs.
    HelpButton()->setText(QStringLiteral("&Help"));
    // Enter in a page presses OK, as in every property sheet.
    OkButton()->setDefault(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(m_buttons);
    connect(m_buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
    connect(m_buttons, &QDialogButtonBox::rejected, this, [this] { OnCancel(); });
    connect(m_buttons, &QDialogButtonBox::helpRequested, this, [this] { OnHelp(); });
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) { OnTabChanged(index); });
}

CAppPropertySheet::~CAppPropertySheet() = default;

void CAppPropertySheet::AddPage(CAppPropertyPage* page)
{
    page->m_sheet = this;
    m_pages.push_back(page);
    // Qt selects the first tab added and reports it as a change; the flag keeps that from acting
    // as a user's click.
    m_bReverting = true;
    m_tabs->addTab(page, page->Caption());
    m_bReverting = false;
}

CAppPropertyPage* CAppPropertySheet::GetPage(int index) const
{
    return index >= 0 && index < GetPageCount() ? m_pages[size_t(index)] : nullptr;
}

QPushButton* CAppPropertySheet::OkButton() const
{
    return m_buttons->button(QDialogButtonBox::Ok);
}

QPushButton* CAppPropertySheet::CancelButton() const
{
    return m_buttons->button(QDialogButtonBox::Cancel);
}

QPushButton* CAppPropertySheet::HelpButton() const
{
    return m_buttons->button(QDialogButtonBox::Help);
}

void CAppPropertySheet::CreateSheet()
{
    // With no pages the sheet stays uncreated, so a later call still works once pages have been
    // added.
    if (m_bCreated || m_pages.empty())
        return;
    m_bCreated = true;
    const int start = m_startPage >= 0 && m_startPage < GetPageCount() ? m_startPage : 0;
    if (m_creation == PageCreation::AllAtOpen) {
        for (CAppPropertyPage* page : m_pages)
            page->Create();
    } else {
        // Each page's controls, so the sheet opens at its largest page's
        // size and keeps it; the pages themselves start when first shown.
        for (CAppPropertyPage* page : m_pages)
            page->BuildControls();
    }
    // The signal is muted and Activate called directly, because Qt sends none when the start tab
    // is already current, as tab 0 is after AddPage.
    m_bReverting = true;
    m_tabs->setCurrentIndex(start);
    m_bReverting = false;
    Activate(start);
    OnInitDialog();
}

int CAppPropertySheet::DoModal()
{
    CreateSheet();
    FitToPages();
    return exec();
}

void CAppPropertySheet::FitToPages()
{
    // The layout's size covers the largest page and the row of tabs; the
    // sheet opens at it, within the screen's available area.
    adjustSize();
    QSize size = sizeHint().expandedTo(minimumSizeHint());
    if (const QScreen* screen = this->screen())
        size = size.boundedTo(screen->availableSize());
    resize(size);
}

void CAppPropertySheet::EndDialog(int code)
{
    done(code);
}

bool CAppPropertySheet::SetActivePage(int index)
{
    if (index < 0 || index >= GetPageCount())
        return false;
    m_tabs->setCurrentIndex(index);
    // setCurrentIndex runs OnTabChanged before it returns. If page 1 refuses to be left for page
    // 3, m_activeIndex is still 1 here and the result is false.
    return m_activeIndex == index;
}

void CAppPropertySheet::OnTabChanged(int index)
{
    if (m_bReverting || !m_bCreated || index == m_activeIndex)
        return;
    // The tab widget already shows the new tab when this runs, so a refusal has to switch back
    // first; the refusing control can take the focus once its page is visible again.
    CAppPropertyPage* leaving = GetActivePage();
    if (leaving && leaving->IsCreated() && !leaving->OnKillActive()) {
        m_bReverting = true;
        m_tabs->setCurrentIndex(m_activeIndex);
        m_bReverting = false;
        leaving->FocusFailedControl();
        return;
    }
    Activate(index);
}

void CAppPropertySheet::Activate(int index)
{
    // Set before the page's hooks, so that GetActivePage names the new page while they run.
    m_activeIndex = index;
    CAppPropertyPage* page = GetPage(index);
    if (!page)
        return;
    page->Create();
    page->OnSetActive();
    HelpButton()->setEnabled(page->HasHelp());
    // Help shows only where a page of help is there to open.
    HelpButton()->setVisible(page->HasHelp() && (!m_helpExists || m_helpExists(page->HelpTopic())));
}

void CAppPropertySheet::OnOK()
{
    if (!OkButton()->isEnabled())
        return;
    CAppPropertyPage* active = GetActivePage();
    if (active && active->IsCreated() && !active->OnKillActive()) {
        active->FocusFailedControl();
        return;
    }
    // Under OnFirstShow a page whose tab was never opened has controls that were never loaded, so
    // it is skipped.
    for (CAppPropertyPage* page : m_pages) {
        if (page->IsCreated())
            page->OnOK();
    }
    EndDialog(kIdOk);
}

void CAppPropertySheet::OnCancel()
{
    for (CAppPropertyPage* page : m_pages) {
        if (page->IsCreated())
            page->OnCancel();
    }
    EndDialog(kIdCancel);
}

void CAppPropertySheet::reject()
{
    // Esc and closing the window arrive here; going through OnCancel gives the created pages their
    // cancel step and ends the sheet with 2 instead of Qt's 0.
    OnCancel();
}

void CAppPropertySheet::OnHelp()
{
    CAppPropertyPage* page = GetActivePage();
    if (page && page->HasHelp() && m_openHelp)
        m_openHelp(page->HelpTopic());
}
