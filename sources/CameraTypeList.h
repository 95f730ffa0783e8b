#pragma once
// The camera make table (BINARY resource 323): one row per line, a display
// name, ":" and the model code ("ip_device") in decimal. The network camera
// dialog lists the rows in table order; the separator row has the code -1
// and cannot be confirmed.

#include <QByteArray>
#include <QString>

#include <vector>

struct CameraTypeRow {
    QString name;
    // The model code; -1 for the separator and for a row without a number.
    int id = -1;
};

// The resource id of the table.
constexpr unsigned kCameraTypeListResource = 323;

// Splits the table into rows: a line ends at each CR, every byte below a
// blank (the LF of each line end included) is dropped, empty lines are
// skipped and text after the last CR is not used. The name is the text
// before the first ":" after the first character; the code is the decimal
// number after it (blanks around it allowed). A row without such a ":" keeps
// its whole text and the code -1.
std::vector<CameraTypeRow> ParseCameraTypeList(const QByteArray& bytes);

// The index of the row whose code is `code`; for a code no row has (and for
// -1 itself) the separator row's index. -1 when the rows have no separator
// either.
int IndexOfCode(const std::vector<CameraTypeRow>& rows, int code);
