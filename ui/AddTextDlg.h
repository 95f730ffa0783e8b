#pragma once
// CAddTextDlg (dialog 313, "Add text..."): a one-line text prompt that starts
// with one character, the caret after it and the edit (1063) focused. After
// OK, Text() holds the edited line.
//
// Threading: GUI thread.

#include <QDialog>

class QLineEdit;

class CAddTextDlg : public QDialog {
public:
    static constexpr int kDialogId = 313;
    static constexpr int kEditId = 1063;

    explicit CAddTextDlg(QChar first, QWidget* parent = nullptr);

    QString Text() const { return m_text; }
    QLineEdit* Edit() const { return m_edit; }

    void accept() override;
    void setVisible(bool visible) override;

private:
    QLineEdit* m_edit;
    QString m_text;
};
