/*
 * Turns a stored link string into a URL when the left button is released, and hands it to the
 * desktop. SetLink only stores the string; its form is checked when OnClicked asks LinkUrl, which
 * returns an invalid URL for a link that may not open. The mouse handler drops the result, so a
 * refused link simply does nothing.
 */
#include "ui/controls/HyperLink.h"

#include "ui/controls/BitmapResources.h"
#include "ui/controls/DrawingHelpers.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QRegularExpression>

namespace {

// The link colour, COLORREF 0xCC6600.
constexpr zk::COLORREF kLinkColour = 0xCC6600;

} // namespace

CHyperLink::CHyperLink(QWidget* parent)
    : QLabel(parent)
{
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, zk::ColorFromColorref(kLinkColour));
    setPalette(pal);
    setCursor(zk::LoadCursorResource(zk::kCursorHand));
}

void CHyperLink::SetLink(const QString& link, const QString& text)
{
    QFont linkFont = font();
    linkFont.setUnderline(true);
    setFont(linkFont);
    m_strLink = link;
    if (!text.isEmpty())
        setText(text);
}

QUrl CHyperLink::LinkUrl(const QString& link)
{
    const QString text = link.trimmed();
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char(':')))
        return {};
    // Captures the scheme and the first character after the colon, which decides between a scheme
    // and a port.
    static const QRegularExpression schemePrefix(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*):(.?)"));
    const QRegularExpressionMatch match = schemePrefix.match(text);
    // "host:8080/..." is a host with a port, not a scheme.
    const QString afterColon = match.captured(2);
    // For "myhost:8080/a" the captures are "myhost" and "8", so the text counts as having no
    // scheme and takes the web branch below.
    const bool hasScheme
        = match.hasMatch() && (afterColon.isEmpty() || !afterColon.front().isDigit());
    if (hasScheme) {
        // Only web and mail links: another scheme (file:, a program's own
        // handler) could start a program.
        const QString scheme = match.captured(1).toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")
            && scheme != QLatin1String("mailto"))
            return {};
        const QUrl url(text, QUrl::StrictMode);
        return url.isValid() ? url : QUrl();
    }
    const QUrl web(QStringLiteral("http://") + text, QUrl::StrictMode);
    // A web link needs a host, which validity alone does not prove.
    if (!web.isValid() || web.host().isEmpty())
        return {};
    return web;
}

bool CHyperLink::OnClicked()
{
    const QUrl url = LinkUrl(m_strLink);
    if (!url.isValid())
        return false;
    // Qt keeps override cursors on a stack, so this one needs exactly one matching restore.
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const bool opened = QDesktopServices::openUrl(url);
    QGuiApplication::restoreOverrideCursor();
    return opened;
}

void CHyperLink::mouseReleaseEvent(QMouseEvent* event)
{
    // Dragging off the label before releasing opens nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        OnClicked();
    QLabel::mouseReleaseEvent(event);
}
