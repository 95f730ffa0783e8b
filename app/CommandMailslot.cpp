/*
 * Turns text commands into mailslot messages and back, and runs those that are waiting.
 * PostCommand checks the size and sends what EncodeCommand builds. On the receiving side
 * DispatchCommands reads each message, ParseMailslotCommand splits it, and ExecuteCommand acts on
 * it.
 */
#include "app/CommandMailslot.h"

#include "app/CommandVerbs.h"
#include "app/ZorvKelmApp.h"
#include "platform/ipc/Mailslot.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstdint>
#include <cstring>

QByteArray EncodeCommand(QStringView text)
{
    QByteArray message;
    message.reserve(2 + (text.size() + 1) * 2);
    message.append(char(0xFF));
    message.append(char(0xFE));
    for (QChar c : text) {
        message.append(char(c.unicode() & 0xFF));
        message.append(char(c.unicode() >> 8));
    }
    message.append(2, '\0');
    return message;
}

bool PostCommand(QStringView text)
{
    // The mark is not counted: 509 characters give 1020 and are sent, 510 give 1022 and are
    // refused.
    const qsizetype byteCount = (text.size() + 1) * 2;
    if (byteCount >= kMaxCommandBytes)
        return false;
    return zk::MailslotSend(kCommandMailslotName, EncodeCommand(text));
}

namespace {

QString DecodeText(const QByteArray& message)
{
    // The reader's buffer: the message and two zero bytes, so that a message
    // without a terminator still ends inside the buffer.
    const qsizetype size = message.size();
    // One byte is enough to tell the forms apart, as FF never occurs in valid UTF-8.
    if (size > 0 && uint8_t(message[0]) == 0xFF) {
        QString text;
        for (qsizetype i = 2; i + 1 < size; i += 2) {
            const char16_t unit = char16_t(uint8_t(message[i]) | (uint8_t(message[i + 1]) << 8));
            if (unit == 0)
                break;
            text.append(QChar(unit));
        }
        return text;
    }
    const qsizetype end = message.indexOf('\0');
    const QByteArray bytes = end < 0 ? message : message.left(end);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(bytes);
}

} // namespace

MailslotCommand ParseMailslotCommand(const QByteArray& message)
{
    const QString text = DecodeText(message);
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0)
        return {text, QString()};
    // Later colons stay in the argument: "ptz:cam1:7:x" gives "ptz" and "cam1:7:x", which
    // CameraCommandOf splits further.
    return {text.left(colon), text.mid(colon + 1)};
}

namespace {

constexpr int kLiveAudioCommand = 32820;
constexpr int kFirstPresetCommand = 58725;
constexpr int kLastPresetCommand = 58740;

// The number at the start of `text` as atoi reads it: blanks, a sign, digits.
int LeadingNumber(QStringView text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i].isSpace())
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+'))
        negative = text[i++] == u'-';
    int64_t value = 0;
    // Clamping at each digit keeps a long number from overflowing: "99999999999" gives 2147483647.
    // Text without digits gives 0.
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = std::min<int64_t>(value * 10 + (text[i].unicode() - u'0'), INT32_MAX);
    return int(negative ? -value : value);
}

} // namespace

std::optional<CameraCommand> CameraCommandOf(const MailslotCommand& command)
{
    if (command.verb == u"audio")
        return CameraCommand {command.argument, CameraCommand::Kind::Window, kLiveAudioCommand, {}};
    if (command.verb != u"ptz")
        return std::nullopt;
    const QString& argument = command.argument;
    const qsizetype nameEnd = argument.indexOf(u':');
    if (nameEnd < 0)
        return CameraCommand {argument, CameraCommand::Kind::Ptz, 0, {}};
    const QStringView rest = QStringView(argument).mid(nameEnd + 1);
    const qsizetype idEnd = rest.indexOf(u':');
    CameraCommand out {argument.left(nameEnd), CameraCommand::Kind::Ptz,
        LeadingNumber(idEnd < 0 ? rest : rest.left(idEnd)),
        idEnd < 0 ? QString() : rest.mid(idEnd + 1).toString()};
    // For "cam1:58725:x" the kind becomes Window and the "x" is dropped; "cam1:7:x" stays a PTZ
    // command 7 with "x".
    if (out.id >= kFirstPresetCommand && out.id <= kLastPresetCommand) {
        out.kind = CameraCommand::Kind::Window;
        out.text.clear();
    }
    return out;
}

void DispatchCommands(CZorvKelmApp& app)
{
    // A call made while a command is running returns here and leaves the remaining messages to the
    // outer loop.
    if (app.m_dispatchDepth != 0 || !app.m_mailslot.isOpen())
        return;
    app.m_dispatchDepth = 1;
    while (app.m_mailslot.HasMessage()) {
        std::optional<QByteArray> message = app.m_mailslot.Read();
        if (!message)
            continue; // an oversized message was dropped
        ExecuteCommand(app, ParseMailslotCommand(*message));
    }
    // The depth is still 1 here, so a poll that leads back into this function does nothing.
    app.m_dio.Poll();
    --app.m_dispatchDepth;
}
