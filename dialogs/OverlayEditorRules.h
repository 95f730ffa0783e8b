#pragma once
// The rules of the overlay editor and its item dialogs that need no window:
// the display aspect of a camera picture and its centred fit, the date and
// time list entries and what choosing one inserts, the font record the text
// dialog keeps and its conversion to and from a QFont, colour values, the
// preview gradient and the 32-bit copy of a picture file.
//
// Threading: any thread; the picture loader reads the file.

#include "camera/OverlayItem.h"

#include <QColor>
#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>

class QPainter;

namespace zk::overlay {

// The font record of the text dialog, with the values a new one gets.
struct LogFont {
    static constexpr int kMaxFaceChars = 31;
    int height = -24; // negative: the character height in pixels
    int width = 0;
    int escapement = 0;
    int orientation = 0;
    int weight = 400;
    uint8_t italic = 0;
    uint8_t underline = 0;
    uint8_t strikeOut = 0;
    uint8_t charSet = 0;
    uint8_t outPrecision = 4; // TrueType
    uint8_t clipPrecision = 0;
    uint8_t quality = 4; // antialiased
    uint8_t pitchAndFamily = 2; // variable pitch
    QString face = QStringLiteral("OCR A Extended");
};

// The face cut to 31 characters, never inside a surrogate pair.
QString CutFace(const QString& face);
// The font a record describes: a negative height is the pixel size, a
// positive one the point size; the weight is Qt's (0 is normal).
QFont FontFromLogFont(const LogFont& font);
// Takes a picked font's pixel height (negative), weight and family into the
// record; its other fields stay.
void LogFontFromFont(const QFont& font, LogFont& record);

// COLORREF 0x00BBGGRR of a colour.
uint32_t ColorrefOf(const QColor& colour);

// The aspect a camera picture is shown with: double height for a wide
// half-height picture, double width for a tall half-width one, 4:3 for a
// square. An empty picture (no frame ever came) is shown as 4:3.
QSize DisplayAspect(QSize picture);
// The largest rectangle of `aspect` inside `area`, centred. An empty aspect
// or area gives the area.
QRect FitCentred(const QRect& area, QSize aspect);

// The date and time formats offered for inserting.
const QStringList& DateFormats();
const QStringList& TimeFormats();
// A list entry: the format with its expansion at `epochSeconds`.
QString FormatEntry(const QString& format, int64_t epochSeconds);
// The format of a list entry: the text before " (" when that comes after
// the first character, else the whole entry.
QString FormatOfEntry(const QString& entry);
// The text after choosing `entry`: a space first when the text is not
// empty, then the entry's format.
QString InsertFormat(const QString& text, const QString& entry);

// The previews' background: white at the top to dark grey at the bottom.
void PaintPreviewGradient(QPainter& painter, const QRect& rect);

// A picture file as the overlays keep it: a copy in 32 bits per pixel
// without alpha (transparent pixels come out black). A file that cannot be
// decoded gives an empty picture. `fileTime` (ns since 1970) is set when the
// file's status can be read.
std::shared_ptr<OverlayPicture> LoadPictureCopy(const QString& path, int64_t* fileTime);

} // namespace zk::overlay
