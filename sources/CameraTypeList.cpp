/*
 * Parses the make table byte by byte into rows and finds a row by model code. Table order is kept,
 * since positions in the vector are what IndexOfCode returns.
 */
#include "sources/CameraTypeList.h"

namespace {

// The decimal number of `text` (blanks around it allowed), -1 when it is
// none or does not fit a model code.
int ParseCode(const QString& text)
{
    bool ok = false;
    const int code = text.trimmed().toInt(&ok, 10);
    return ok ? code : -1;
}

CameraTypeRow MakeRow(const QByteArray& line)
{
    const QString text = QString::fromUtf8(line);
    // Starting at 1 lets a name begin with a colon: ":a:5" gives the name ":a" and code 5.
    const int colon = text.indexOf(u':', 1);
    if (colon < 0)
        return CameraTypeRow {text, -1};
    return CameraTypeRow {text.left(colon), ParseCode(text.mid(colon + 1))};
}

} // namespace

std::vector<CameraTypeRow> ParseCameraTypeList(const QByteArray& bytes)
{
    std::vector<CameraTypeRow> rows;
    QByteArray line;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\r') {
            if (!line.isEmpty())
                rows.push_back(MakeRow(line));
            line.clear();
        } else if (byte >= 0x20) {
            // Bytes are gathered first and decoded per line, so multi-byte UTF-8 characters stay
            // whole.
            line.append(c);
        }
    }
    return rows;
}

int IndexOfCode(const std::vector<CameraTypeRow>& rows, int code)
{
    int separator = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
        // The first row with -1 counts as the separator, even one whose number failed to parse.
        if (rows[i].id == -1 && separator < 0)
            separator = int(i);
        else if (code >= 0 && rows[i].id == code)
            return int(i);
    }
    return separator;
}
