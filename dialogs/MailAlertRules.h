#pragma once
// What the e-mail and SMS alert dialogs share: the outgoing-server list, the
// carrier table with its split rule, and the test picture.
//
// Threading: GUI thread only (the table reader is pure).

#include "platform/paths/Paths.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <optional>

class QComboBox;

// At most this many server profiles are listed.
inline constexpr int kMaxMailServers = 16;

// The first kMaxMailServers subkey names of "server\email" in the
// application's store, in enumeration order (the key is made when missing).
QStringList MailServerNames();
// Empties `list`, adds MailServerNames() (the list sorts them) and selects
// `current`, or the first entry when none is equal.
void FillMailServerList(QComboBox* list, const QString& current);

// The carrier table's lines: a carriage return ends a line, characters below
// a blank are skipped, a last line without a carriage return is dropped.
QStringList ReadCarrierLines(const QByteArray& bytes);
// ReadCarrierLines of the program's table.
QStringList CarrierLines();

// A carrier line split at its first double blank: the name before it without
// trailing blanks, the gateway after it without leading blanks. No gateway
// (the line is the whole carrier) when there is no double blank.
struct CarrierSplit {
    QString carrier;
    std::optional<QString> gateway;
};
CarrierSplit SplitCarrierLine(const QString& line);

// The default carrier: the table's 24th line, split.
CarrierSplit DefaultCarrier();

// `text` without any blank.
QString WithoutBlanks(const QString& text);

// The test picture: `image` scaled to its width and height times `scale` /
// 100 and saved as JPEG at `quality` in a file made exclusively in the
// private temporary folder. None when there is no image or it cannot be
// encoded or written.
std::optional<zk::TempFile> WriteTestPicture(const QImage& image, int scale, int quality);
