/*
 * Carries values between a dialog page's members and its controls, in the direction that
 * m_bSaveAndValidate fixes for the whole pass. A page calls one function per control with the same
 * CDataExchange, which is their only shared state. Once Fail has recorded a control, each function
 * returns at its first test, so members handled later keep their old values while earlier ones are
 * already changed.
 */
#include "dialogs/DataExchange.h"

#include "dialogs/EditParsing.h"
#include "ui/MessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QRadioButton>

void CDataExchange::Fail(QWidget* control, const QString& message)
{
    if (Failed())
        return;
    // Recorded before the message appears, so Failed() already holds while it is shown.
    m_failedControl = control;
    ZkMessageBox(message, BoxIcon::Exclamation);
}

void DDX_Text(CDataExchange& dx, QLineEdit* edit, QString& value)
{
    if (dx.Failed())
        return;
    if (dx.m_bSaveAndValidate)
        value = edit->text();
    else
        edit->setText(value);
}

void DDX_Text(CDataExchange& dx, QLineEdit* edit, int& value)
{
    if (dx.Failed())
        return;
    if (!dx.m_bSaveAndValidate) {
        edit->setText(QString::number(value));
        return;
    }
    // A refused text leaves `value` as it was.
    if (const std::optional<int> parsed = ParseInteger(edit->text()))
        value = *parsed;
    else
        dx.Fail(edit, QStringLiteral("Please enter an integer."));
}

// Saving tests `value`, not the edit, so the DDX_Text of the same edit has to come first.
void DDV_MaxChars(CDataExchange& dx, QLineEdit* edit, const QString& value, int maxChars)
{
    if (dx.Failed())
        return;
    if (!dx.m_bSaveAndValidate) {
        edit->setMaxLength(maxChars);
        return;
    }
    if (value.size() > maxChars) {
        dx.Fail(edit, QStringLiteral("Please enter no more than %1 characters.").arg(maxChars));
    }
}

void DDX_Check(CDataExchange& dx, QCheckBox* check, int& value)
{
    if (dx.Failed())
        return;
    if (dx.m_bSaveAndValidate)
        value = check->isChecked() ? 1 : 0;
    else
        check->setChecked(value != 0);
}

void DDX_Radio(CDataExchange& dx, const std::vector<QRadioButton*>& group, int& value)
{
    if (dx.Failed())
        return;
    if (dx.m_bSaveAndValidate) {
        value = -1;
        for (size_t i = 0; i < group.size(); ++i) {
            if (group[i]->isChecked())
                value = int(i);
        }
        return;
    }
    for (size_t i = 0; i < group.size(); ++i) {
        // Qt ignores setChecked(false) on the checked button of an exclusive group. Lifting
        // exclusivity for the moment lets a value of -1 clear the whole group.
        group[i]->setAutoExclusive(false);
        group[i]->setChecked(int(i) == value);
        group[i]->setAutoExclusive(true);
    }
}

void DDX_CBIndex(CDataExchange& dx, QComboBox* combo, int& value)
{
    if (dx.Failed())
        return;
    // An index outside the list clears the selection: with three entries, 3 becomes -1.
    if (dx.m_bSaveAndValidate)
        value = combo->currentIndex();
    else
        combo->setCurrentIndex(value >= 0 && value < combo->count() ? value : -1);
}

void DDX_CBString(CDataExchange& dx, QComboBox* combo, QString& value)
{
    if (dx.Failed())
        return;
    if (dx.m_bSaveAndValidate) {
        value = combo->currentText();
        return;
    }
    // MatchFixedString compares whole texts without regard to case: "h264" selects "H264", and the
    // next save returns the entry's spelling. An empty value is not searched for, so it empties an
    // editable box. A fixed list without a match keeps its selection.
    const int found = value.isEmpty() ? -1 : combo->findText(value, Qt::MatchFixedString);
    if (found >= 0)
        combo->setCurrentIndex(found);
    else if (combo->isEditable())
        combo->setEditText(value);
}
