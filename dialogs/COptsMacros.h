#pragma once
// COptsMacros: the options sheet's "Macros" page. It edits the nine texts
// "%1" .. "%9" under "Macros" that the macro expansion inserts; a text may be
// "file://" and a file's path, read at the time of use. "Set to file..."
// puts a chosen file into the macro edit that last had the focus.
//
// Threading: GUI thread only.

#include "dialogs/CAppPropertyPage.h"

#include <array>
#include <functional>

class QLineEdit;
class QPushButton;

class COptsMacros : public CAppPropertyPage {
public:
    static constexpr int kDialogId = 446;
    static constexpr int kSetToFileId = 1013;
    static constexpr int kMacroCount = 9;
    // The edits of %1 .. %9.
    static constexpr std::array<int, kMacroCount> kEditIds {
        1063, 1064, 1065, 1066, 1067, 1058, 1059, 1060, 1061};
    static constexpr int kMaxChars = 255;
    static constexpr unsigned kIdsMacroFile = 58923;

    // Asks for an existing file; its absolute path, or empty when cancelled.
    // By default a file dialog starting at "/".
    using FileChooser = std::function<QString(QWidget* parent)>;

    explicit COptsMacros(FileChooser chooser = {});

    bool OnInitDialog() override;
    void OnOK() override;
    void OnSetToFile();

    std::array<QString, kMacroCount> m_macros;

protected:
    void CreateControls() override;
    void DoDataExchange(CDataExchange& dx) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FileChooser m_chooser;
    QPushButton* m_setToFile = nullptr;
    std::array<QLineEdit*, kMacroCount> m_edits {};
    QLineEdit* m_lastFocused = nullptr;
};
