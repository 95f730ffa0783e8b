#pragma once
// CAppPropertySheet: the base of the program's property sheets. A modal
// dialog with a tab per page and OK, Cancel and Help buttons (no Apply);
// the sheet and every page use the dialog font "Arial" 9 points.
//
// OK first lets the active page save and validate its controls (a refusal
// keeps the sheet open, the focus on the refusing control), then runs OnOK of
// every created page in tab order and ends with kIdOk. Cancel runs OnCancel of
// every created page and ends with kIdCancel. Help opens the active page's
// help topic and is disabled on a page that has none (hidden where the
// program ships no page for the topic). A page may end the
// sheet with a code of its own (EndDialog), skipping both steps.
//
// Threading: GUI thread only.

#include <QDialog>
#include <QFont>
#include <QString>

#include <functional>
#include <vector>

class CAppPropertyPage;
class QDialogButtonBox;
class QPushButton;
class QTabWidget;

class CAppPropertySheet : public QDialog {
public:
    static constexpr int kIdOk = 1;
    static constexpr int kIdCancel = 2;
    static constexpr int kIdHelp = 9;
    // The tab control's id (its objectName).
    static constexpr int kTabControlId = 12320;

    // When pages are created: the first time their tab is shown, or all of
    // them when the sheet opens.
    enum class PageCreation {
        OnFirstShow,
        AllAtOpen,
    };

    // The font of every sheet and page.
    static QFont DialogFont();

    CAppPropertySheet(const QString& caption, QWidget* parent, int startPage,
        PageCreation creation = PageCreation::OnFirstShow);
    ~CAppPropertySheet() override;

    // Adds a page as the next tab; the sheet owns it from then on.
    void AddPage(CAppPropertyPage* page);
    int GetPageCount() const { return int(m_pages.size()); }
    CAppPropertyPage* GetPage(int index) const;
    int GetActiveIndex() const { return m_activeIndex; }
    CAppPropertyPage* GetActivePage() const { return GetPage(m_activeIndex); }
    // Leaves the active page (which may refuse) and shows page `index`.
    bool SetActivePage(int index);

    // Creates the pages due at open and activates the start page; DoModal
    // does it first. Tests call it to work on a sheet they show themselves.
    void CreateSheet();
    // Runs the sheet modally, at the size of its largest page; returns the
    // code it ended with.
    int DoModal();
    // Sizes the sheet to its largest page and its row of tabs.
    void FitToPages();
    void EndDialog(int code);

    // The buttons' handlers.
    void OnOK();
    void OnCancel();
    void OnHelp();

    QPushButton* OkButton() const;
    QPushButton* CancelButton() const;
    QPushButton* HelpButton() const;
    QTabWidget* Tabs() const { return m_tabs; }

    // Where Help goes; by default OpenHelpTopic.
    void SetHelpOpener(std::function<void(const QString& topic)> opener)
    {
        m_openHelp = std::move(opener);
    }

protected:
    // Runs once the pages due at open exist and the start page is active.
    virtual void OnInitDialog() { }
    void reject() override;

private:
    void OnTabChanged(int index);
    void Activate(int index);

    std::vector<CAppPropertyPage*> m_pages;
    QTabWidget* m_tabs;
    QDialogButtonBox* m_buttons;
    const int m_startPage;
    const PageCreation m_creation;
    int m_activeIndex = -1;
    bool m_bCreated = false;
    bool m_bReverting = false;
    std::function<void(const QString& topic)> m_openHelp;
    std::function<bool(const QString& topic)> m_helpExists;
};
