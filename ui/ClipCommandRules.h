#pragma once
// The clips pane commands' rules without a window: the export dialog's filter,
// the print fit, the folder a combo item or a chosen folder names, the caret
// after the list is reversed, and the text a console sends for a file command.
//
// Threading: plain functions; any thread.

#include <QRect>
#include <QString>

#include <optional>

namespace zk::clipcommands {

// Title and filter string ids of the single-clip export's save dialog.
inline constexpr unsigned kExportClipTitle = 58532;
inline constexpr unsigned kJpgFilter = 58530;
inline constexpr unsigned kWmvFilter = 58592;
inline constexpr unsigned kZkdFilter = 58589;
inline constexpr unsigned kAviFilter = 58531;

// The filter string id for a clip path, by its last three letters.
unsigned ExportFilterId(const QString& path);
// A filter string as the table holds it ("Name (*.x)|*.x||") turned into the
// name filter a file dialog takes ("Name (*.x)").
QString DialogNameFilter(const QString& tableFilter);

// Where a picture of 2w x 2h pixels goes on a page `pageWidth` x
// `pageHeight` device pixels of a printer with `dpiX` x `dpiY` pixels per
// inch: the full width, or the full height when the full width would be too
// tall, keeping the picture's aspect on paper; centred.
QRect PrintFit(int pageWidth, int pageHeight, int dpiX, int dpiY, int w2, int h2);

// The sub-folder a folder combo item names: ".." goes one level up from
// `subFolder`, any other text names what follows its first "/" (empty when it
// has none). Nothing for an empty text.
std::optional<QString> ComboSubFolder(const QString& itemText, const QString& subFolder);

// The sub-folder of a folder chosen for Goto: `chosen` below (or equal to)
// `root`, compared as canonical paths; nothing when it lies outside.
std::optional<QString> GotoSubFolder(const QString& root, const QString& chosen);

// An index after a list of `count` entries is reversed (negative stays).
inline int ReversedIndex(int index, int count)
{
    return index < 0 ? index : count - 1 - index;
}

// "verb:path" when that text, as UTF-16 with its terminator, stays under the
// mailslot's message bound; nothing when it would reach it.
std::optional<QString> ConsoleCommandText(const QString& verb, const QString& path);

} // namespace zk::clipcommands
