/*
 * Turns one HTTP exchange into an UpdateOffer whose outcome tells the caller what to show.
 * CheckForUpdate returns early with a matching outcome when a step fails, and hands the bytes of a
 * completed request to ParseUpdateAnswer. UpdateQuestion is meant for a Newer offer, the one
 * outcome that has its notes filled in.
 */
#include "app/UpdateCheck.h"

#include "app/HttpClient.h"
#include "app/RegistryHelpers.h"
#include "platform/text/Text.h"
#include "res/strings/StringTable.h"

#include <QByteArray>

#include <climits>
#include <optional>
#include <vector>

namespace {

constexpr unsigned kIdsUpdateOffer = 58568;
constexpr char kVersionKey[] = "Version=";

// The decimal number at the start of `text` as atoi reads it (leading blanks,
// a sign, digits), held within the range of int.
int LeadingNumber(QByteArrayView text)
{
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // Clamping after each digit keeps the next product far inside long long, however many
        // digits follow.
        if (value > INT_MAX)
            value = INT_MAX;
    }
    return int(negative ? -value : value);
}

} // namespace

UpdateOffer ParseUpdateAnswer(QByteArrayView answer, int ownVersion)
{
    // The answer ends at its first zero, as the buffer it arrives in does.
    const qsizetype zero = answer.indexOf('\0');
    if (zero >= 0)
        answer = answer.first(zero);
    UpdateOffer offer;
    const qsizetype key = answer.indexOf(QByteArrayView(kVersionKey));
    // Without the key the offer keeps its defaults: Trouble and version 0.
    if (key < 0)
        return offer;
    // sizeof counts the terminating zero, so 9 - 1 skips the 8 characters of the key.
    const QByteArrayView rest = answer.sliced(key + qsizetype(sizeof kVersionKey) - 1);
    offer.version = LeadingNumber(rest);
    if (offer.version <= 0) {
        offer.outcome = UpdateOutcome::Silent;
        return offer;
    }
    if (offer.version <= ownVersion) {
        offer.outcome = UpdateOutcome::UpToDate;
        return offer;
    }
    offer.outcome = UpdateOutcome::Newer;
    qsizetype at = 0;
    // With ownVersion 10100, "Version=10203\r\nFixes" gives the notes "Fixes". Anything else on
    // the number's line is dropped, and without a line end the notes are empty.
    while (at < rest.size() && rest[at] != '\r' && rest[at] != '\n')
        ++at;
    while (at < rest.size() && (rest[at] == '\r' || rest[at] == '\n'))
        ++at;
    const QByteArrayView notes = rest.sliced(at);
    offer.notes = zk::FromAnsi(notes.data(), notes.size());
    return offer;
}

QString UpdateQuestion(const UpdateOffer& offer)
{
    const int v = offer.version;
    // Version 10203 is split into 1, 2 and 3. The loaded text is the format and must take three
    // integers, then a UTF-8 string; the notes are only an argument, so a percent sign in them
    // stays as it is.
    return QString::asprintf(zk::LoadString(kIdsUpdateOffer).toUtf8().constData(), v / 10000,
        v / 100 % 100, v % 100, offer.notes.toUtf8().constData());
}

QString UpdateCheckForm(int ownVersion)
{
    return QStringLiteral("version=%1").arg(ownVersion);
}

QString UpdateHost()
{
    return GetRegString(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("updatehost"),
        QString())
        .trimmed();
}

UpdateOffer CheckForUpdate(int ownVersion, uint16_t port)
{
    if (UpdateHost().isEmpty())
        return UpdateOffer {UpdateOutcome::NoSource};
    CHttpClient client;
    if (client.OpenSession() != 0)
        return UpdateOffer {UpdateOutcome::NoSession};
    std::vector<char> buffer(kUpdateAnswerBytes);
    std::size_t length = 0;
    // Request runs only after Connect has returned 0.
    if (client.Connect(std::nullopt, port, QString(), QString()) != 0
        || client.Request(
               QStringLiteral("/version2.asp"), UpdateCheckForm(ownVersion), buffer, length)
            != 0) {
        return UpdateOffer {UpdateOutcome::Trouble};
    }
    return ParseUpdateAnswer(QByteArrayView(buffer.data(), qsizetype(length)), ownVersion);
}
