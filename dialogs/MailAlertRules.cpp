/*
 * Supplies the alert dialogs with server names, carrier entries and a JPEG file for a test
 * message. Server names come from registry subkeys; carrier lines are cut from an embedded
 * resource and then split into a name and a gateway. The test picture passes through memory to a
 * temporary file, and a failure at any step gives no file.
 */
#include "dialogs/MailAlertRules.h"

#include "app/RegistryHelpers.h"
#include "camera/CameraSettings.h"
#include "platform/media/JpegEncoder.h"
#include "platform/registry/Registry.h"
#include "res/binary/BinaryResources.h"

#include <QComboBox>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

QStringList MailServerNames()
{
    QStringList names;
    zk::HKEY key = OpenAppSubKey(CameraAppRoot(), QStringLiteral("server\\email"));
    if (!key)
        return names;
    QString name;
    for (zk::DWORD i = 0;
         i < zk::DWORD(kMaxMailServers) && zk::RegEnumKeyEx(key, i, &name) == zk::ERROR_SUCCESS;
         ++i)
        names.append(name);
    zk::RegCloseKey(key);
    return names;
}

void FillMailServerList(QComboBox* list, const QString& current)
{
    list->clear();
    // The limit of kMaxMailServers applies before the sort, so with more profiles the store's
    // enumeration order decides which are listed, not the alphabet.
    QStringList names = MailServerNames();
    names.sort(Qt::CaseInsensitive);
    list->addItems(names);
    const int at = list->findText(current, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    // -1 leaves an empty list without a selection.
    list->setCurrentIndex(at >= 0 ? at : (list->count() > 0 ? 0 : -1));
}

QStringList ReadCarrierLines(const QByteArray& bytes)
{
    QStringList lines;
    QByteArray line;
    for (const char c : bytes) {
        if (c == '\r') {
            lines.append(QString::fromLatin1(line));
            line.clear();
        } else if (static_cast<unsigned char>(c) >= ' ') {
            line.append(c);
        }
    }
    return lines;
}

QStringList CarrierLines()
{
    return ReadCarrierLines(zk::LoadBinaryResource(327));
}

CarrierSplit SplitCarrierLine(const QString& line)
{
    CarrierSplit split;
    // "Acme   gate" has its first double blank at 4: the carrier is "Acme", and the three blanks
    // are skipped to give "gate". A line that ends in two blanks gets an empty gateway, which
    // differs from having none.
    const qsizetype at = line.indexOf(QStringLiteral("  "));
    if (at < 0) {
        split.carrier = line;
        return split;
    }
    QString gateway = line.mid(at);
    qsizetype lead = 0;
    while (lead < gateway.size() && gateway[lead] == u' ')
        ++lead;
    split.gateway = gateway.mid(lead);
    QString carrier = line.left(at);
    while (carrier.endsWith(u' '))
        carrier.chop(1);
    split.carrier = carrier;
    return split;
}

CarrierSplit DefaultCarrier()
{
    const QStringList lines = CarrierLines();
    return lines.size() >= 24 ? SplitCarrierLine(lines[23]) : CarrierSplit {};
}

QString WithoutBlanks(const QString& text)
{
    QString out = text;
    out.remove(u' ');
    return out;
}

std::optional<zk::TempFile> WriteTestPicture(const QImage& image, int scale, int quality)
{
    if (image.isNull())
        return std::nullopt;
    // Whole-number division rounds down: 320x240 at 33 percent gives 105x79. A side that reaches 0
    // ends the call without a picture.
    const int width = image.width() * scale / 100;
    const int height = image.height() * scale / 100;
    if (width <= 0 || height <= 0)
        return std::nullopt;
    // The encoder takes bottom-up BGRX rows.
    const QImage rows = image.convertToFormat(QImage::Format_RGB32).mirrored(false, true);
    std::vector<uint8_t> pixels(size_t(rows.width()) * size_t(rows.height()) * 4);
    for (int y = 0; y < rows.height(); ++y)
        memcpy(pixels.data() + size_t(y) * size_t(rows.width()) * 4, rows.constScanLine(y),
            size_t(rows.width()) * 4);
    std::vector<uint8_t> jpeg;
    zk::JpegEncoder encoder;
    // The rows go in at full size and the encoder gets the target size beside them. A quality
    // below 1 is raised to 1.
    if (!encoder.Encode(
            pixels.data(), rows.width(), rows.height(), width, height, std::max(quality, 1), jpeg))
        return std::nullopt;
    std::optional<zk::TempFile> file = zk::CreateTempFile(u"alert", u".jpg");
    if (!file)
        return std::nullopt;
    size_t done = 0;
    // One write may take only part of the data, so the loop goes on from `done`. An interrupted
    // call is repeated; any other error, or no progress, gives up.
    while (done < jpeg.size()) {
        const ssize_t n = ::write(file->fd(), jpeg.data() + done, jpeg.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += size_t(n);
    }
    // Closing can report a write error that the writes did not, so the file is returned only after
    // it succeeds.
    if (!file->Close())
        return std::nullopt;
    return file;
}
