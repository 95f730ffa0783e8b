/*
 * Runs a page's life inside its sheet: controls are built once, loaded from the members, and saved
 * back with validation when the page is left. UpdateData moves data both ways through the derived
 * page's DoDataExchange and remembers the control that refused, which FocusFailedControl uses
 * afterwards.
 */
#include "dialogs/CAppPropertyPage.h"

#include "dialogs/CAppPropertySheet.h"
#include "dialogs/DataExchange.h"

#include <QLineEdit>

CAppPropertyPage::CAppPropertyPage(int dialogId, QString caption, QString helpTopic)
    : m_dialogId(dialogId)
    , m_caption(std::move(caption))
    , m_helpTopic(std::move(helpTopic))
{
    setObjectName(QString::number(dialogId));
    setFont(CAppPropertySheet::DialogFont());
}

bool CAppPropertyPage::Create()
{
    if (m_bCreated)
        return true;
    // Set before the build, so a nested call cannot initialise the page twice.
    m_bCreated = true;
    BuildControls();
    return OnInitDialog();
}

void CAppPropertyPage::BuildControls()
{
    if (m_bControlsBuilt)
        return;
    m_bControlsBuilt = true;
    CreateControls();
}

bool CAppPropertyPage::UpdateData(bool saveAndValidate)
{
    CDataExchange dx(saveAndValidate);
    DoDataExchange(dx);
    m_failedControl = dx.FailedControl();
    return !dx.Failed();
}

void CAppPropertyPage::FocusFailedControl()
{
    if (!m_failedControl)
        return;
    m_failedControl->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(m_failedControl))
        edit->selectAll();
}

bool CAppPropertyPage::OnInitDialog()
{
    UpdateData(false);
    return true;
}

bool CAppPropertyPage::OnSetActive()
{
    // Create has already loaded the controls through OnInitDialog, so the first activation does
    // not load them again.
    if (m_bFirstSetActive)
        m_bFirstSetActive = false;
    else
        UpdateData(false);
    return true;
}

bool CAppPropertyPage::OnKillActive()
{
    return UpdateData(true);
}

void CAppPropertyPage::EndSheet(int code)
{
    if (m_sheet)
        m_sheet->EndDialog(code);
}

void CAppPropertyPage::DoDataExchange(CDataExchange& dx)
{
    Q_UNUSED(dx);
}
