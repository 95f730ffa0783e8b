/*
 * Pure calculations behind the clips pane's commands: strings and sizes go in, and a filter id,
 * rectangle, folder or command text comes out. The functions share no state and need no call
 * order. Refused input gives an empty optional or a null rectangle, while an empty string inside
 * an optional means the root folder.
 */
#include "ui/ClipCommandRules.h"

#include "app/CommandMailslot.h"

#include <QDir>
#include <QFileInfo>

#include <cmath>

namespace zk::clipcommands {

unsigned ExportFilterId(const QString& path)
{
    const QString extension = path.right(3).toLower();
    if (extension == u"jpg")
        return kJpgFilter;
    if (extension == u"wmv")
        return kWmvFilter;
    if (extension == u"zkd")
        return kZkdFilter;
    return kAviFilter;
}

QString DialogNameFilter(const QString& tableFilter)
{
    return tableFilter.section(u'|', 0, 0);
}

QRect PrintFit(int pageWidth, int pageHeight, int dpiX, int dpiY, int w2, int h2)
{
    if (pageWidth <= 0 || pageHeight <= 0 || dpiX <= 0 || dpiY <= 0 || w2 <= 0 || h2 <= 0)
        return {};
    // The height that fills the width, in device pixels.
    const double tall = double(h2) / w2 / dpiX * pageWidth * dpiY;
    int width = pageWidth;
    int height = int(std::lround(tall));
    if (tall > pageHeight) {
        height = pageHeight;
        width = int(std::lround(double(w2) / h2 / dpiY * pageHeight * dpiX));
    }
    return QRect((pageWidth - width) / 2, (pageHeight - height) / 2, width, height);
}

std::optional<QString> ComboSubFolder(const QString& itemText, const QString& subFolder)
{
    if (itemText.isEmpty())
        return std::nullopt;
    if (itemText == u"..") {
        const int slash = subFolder.lastIndexOf(u'/');
        // "/a/b" becomes "/a", and "/a" becomes the empty root.
        return slash < 0 ? QString() : subFolder.left(slash);
    }
    const int slash = itemText.indexOf(u'/');
    return slash < 0 ? QString() : itemText.mid(slash);
}

std::optional<QString> GotoSubFolder(const QString& root, const QString& chosen)
{
    const QString base = QFileInfo(root).canonicalFilePath();
    const QString folder = QFileInfo(chosen).canonicalFilePath();
    if (base.isEmpty() || folder.isEmpty())
        return std::nullopt;
    if (folder == base)
        return QString();
    // The closing slash keeps a sibling such as "/clips2" from passing as a child of "/clips".
    const QString prefix = base.endsWith(u'/') ? base : base + u'/';
    if (!folder.startsWith(prefix))
        return std::nullopt;
    return folder.mid(prefix.size() - 1);
}

std::optional<QString> ConsoleCommandText(const QString& verb, const QString& path)
{
    const QString text = verb + u':' + path;
    if ((text.size() + 1) * 2 >= kMaxCommandBytes)
        return std::nullopt;
    return text;
}

} // namespace zk::clipcommands
