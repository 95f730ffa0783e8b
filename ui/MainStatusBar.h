#pragma once
// CMainStatusBar: the status bar along the bottom of the main window (child
// id 112). Here it keeps the texts of its three parts; part 0 is the prompt
// line. Its own painting comes later.
//
// Threading: GUI thread only.

#include <QString>
#include <QWidget>

#include <array>

class CMainStatusBar : public QWidget {
public:
    static constexpr int kControlId = 112;
    static constexpr int kParts = 3;

    explicit CMainStatusBar(QWidget* parent);

    // Sets the text of part 0, 1 or 2; other parts are ignored.
    void SetPaneText(int part, const QString& text);
    QString PaneText(int part) const;

private:
    std::array<QString, kParts> m_texts;
};
