#pragma once
// CHyperLink: a label that opens its link in the desktop's browser or mail
// program when clicked. Text in 0xCC6600 (COLORREF), underlined, the pointing
// hand as its cursor.
//
// Only http, https and mailto links open; a link without a scheme opens as
// http://<link>, and one with neither "." nor ":" opens nothing.
//
// Threading: GUI thread only.

#include <QLabel>
#include <QString>
#include <QUrl>

class CHyperLink : public QLabel {
public:
    explicit CHyperLink(QWidget* parent = nullptr);

    // Takes the current font with underlining as the link font, stores the
    // link and, when `text` is not empty, shows it as the label's text.
    void SetLink(const QString& link, const QString& text = QString());
    const QString& Link() const { return m_strLink; }

    // Opens the link (BN_CLICKED). Returns whether a URL was handed to the
    // desktop.
    bool OnClicked();

    // The URL a link opens, or an invalid URL when it opens nothing.
    static QUrl LinkUrl(const QString& link);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString m_strLink;
};
