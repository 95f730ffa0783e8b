#pragma once
// COptions: the options sheet, run modally from the main window. Here only
// the sheet with its OK and Cancel buttons; its pages come later.
//
// Threading: GUI thread only.

#include <QDialog>

class COptions : public QDialog {
public:
    // Dialog results as DoModal returns them.
    static constexpr int kIdOk = 1;
    static constexpr int kIdCancel = 2;

    COptions(int startPage, QWidget* parent);

    // Runs the sheet; kIdOk or kIdCancel.
    int DoModal();
    int StartPage() const { return m_nStartPage; }

private:
    int m_nStartPage;
};
