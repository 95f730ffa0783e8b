#pragma once
// Data exchange between a page's members and its controls: loading puts the
// members into the controls, saving takes the controls into the members and
// validates them. The first control that refuses its text shows why, stops
// the exchange (every later call does nothing) and is remembered, so the page
// can put the focus back on it.
//
// Threading: GUI thread only.

#include <QString>

#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QWidget;

class CDataExchange {
public:
    explicit CDataExchange(bool saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate)
    {
    }

    const bool m_bSaveAndValidate;

    bool Failed() const { return m_failedControl != nullptr; }
    QWidget* FailedControl() const { return m_failedControl; }
    // Shows `message` and stops the exchange at `control`.
    void Fail(QWidget* control, const QString& message);

private:
    QWidget* m_failedControl = nullptr;
};

void DDX_Text(CDataExchange& dx, QLineEdit* edit, QString& value);
// Refuses anything but a whole number: "Please enter an integer."
void DDX_Text(CDataExchange& dx, QLineEdit* edit, int& value);
// Loading sets the edit's limit; saving refuses a longer text.
void DDV_MaxChars(CDataExchange& dx, QLineEdit* edit, const QString& value, int maxChars);
void DDX_Check(CDataExchange& dx, QCheckBox* check, int& value);
// The index of the checked button of a group, -1 when none is checked.
void DDX_Radio(CDataExchange& dx, const std::vector<QRadioButton*>& group, int& value);
// The selected index of a list, -1 when none.
void DDX_CBIndex(CDataExchange& dx, QComboBox* combo, int& value);
// The text of an editable combo box; loading selects the entry equal to the
// text (ignoring case) when there is one, else puts the text in the edit. An
// entry that only starts with the text is not taken: the value would change
// each time the page is shown.
void DDX_CBString(CDataExchange& dx, QComboBox* combo, QString& value);
