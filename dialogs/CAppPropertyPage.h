#pragma once
// CAppPropertyPage: one tab of a CAppPropertySheet, with the life every page
// relies on. The sheet creates a page (its controls, then OnInitDialog) the
// first time it is shown, or at open when the sheet asks for all pages;
// OnSetActive runs on every activation; leaving the tab runs OnKillActive,
// which saves and validates the controls and may refuse; OK runs OnOK and
// Cancel OnCancel of every created page.
//
// Threading: GUI thread only.

#include <QString>
#include <QWidget>

class CAppPropertySheet;
class CDataExchange;

class CAppPropertyPage : public QWidget {
public:
    // `dialogId` names the page (its objectName); `helpTopic` is what the
    // sheet's Help opens while the page is active (none: no Help).
    CAppPropertyPage(int dialogId, QString caption, QString helpTopic);

    int DialogId() const { return m_dialogId; }
    const QString& Caption() const { return m_caption; }
    const QString& HelpTopic() const { return m_helpTopic; }
    bool HasHelp() const { return !m_helpTopic.isEmpty(); }
    CAppPropertySheet* Sheet() const { return m_sheet; }
    bool IsCreated() const { return m_bCreated; }

    // Builds the controls and runs OnInitDialog, once. False when
    // OnInitDialog failed (the page then counts as created all the same).
    bool Create();
    // Builds the controls only, once, so that the sheet can size itself to
    // its largest page; the page is not created by it.
    void BuildControls();

    // Loads the members into the controls (false) or saves and validates
    // the controls into the members (true). On a refusal the refusing control
    // is remembered (FocusFailedControl) and false returned.
    bool UpdateData(bool saveAndValidate);
    // Puts the focus on the control that refused the last exchange.
    void FocusFailedControl();

    virtual bool OnInitDialog();
    // Every activation; from the second one on the controls are loaded again.
    virtual bool OnSetActive();
    // Leaving the tab or OK: saves and validates; false keeps the page.
    virtual bool OnKillActive();
    virtual void OnOK() { }
    virtual void OnCancel() { }

    // Ends the sheet with `code` (no page's OK or Cancel step runs).
    void EndSheet(int code);

protected:
    // Makes the page's controls (each with its decimal id as objectName).
    virtual void CreateControls() { }
    virtual void DoDataExchange(CDataExchange& dx);

private:
    friend class CAppPropertySheet;

    const int m_dialogId;
    const QString m_caption;
    const QString m_helpTopic;
    CAppPropertySheet* m_sheet = nullptr;
    bool m_bCreated = false;
    bool m_bControlsBuilt = false;
    bool m_bFirstSetActive = true;
    QWidget* m_failedControl = nullptr;
};
