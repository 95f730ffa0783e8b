// zkdde: a command-line client of the program's DDE service, for scripts.
//   zkdde [--service NAME] [--timeout MS] request TOPIC ITEM [--raw]
//   zkdde [--service NAME] [--timeout MS] poke TOPIC ITEM DATA [--unicode]
// The service is reached under the data root of $ZORVKELM_HOME (else
// $XDG_DATA_HOME/ZorvKelm, else ~/.local/share/ZorvKelm), as the program
// finds it. A request prints the answer up to its zero (with --raw, every
// byte as sent); a poke sends DATA with its terminating zero as CF_TEXT
// (UTF-8), or with --unicode as CF_UNICODETEXT (UTF-16LE).
// Exit status: 0 answered or acknowledged, 1 no answer or refused, 2 wrong
// use, 3 no server or the conversation refused.

#include "platform/ipc/DdeServer.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <optional>

namespace {

int Usage()
{
    std::fputs("usage: zkdde [--service NAME] [--timeout MS] request TOPIC ITEM [--raw]\n"
               "       zkdde [--service NAME] [--timeout MS] poke TOPIC ITEM DATA [--unicode]\n",
        stderr);
    return 2;
}

QByteArray Utf16WithZero(const QString& text)
{
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xFF));
        bytes.append(char(c.unicode() >> 8));
    }
    bytes.append("\0\0", 2);
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString service = QStringLiteral("ZorvKelm");
    int timeoutMs = 10000;
    bool raw = false;
    bool unicode = false;
    QStringList words;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if ((a == u"--service" || a == u"--timeout") && i + 1 < args.size()) {
            if (a == u"--service") {
                service = args[++i];
            } else {
                bool ok = false;
                timeoutMs = args[++i].toInt(&ok);
                if (!ok || timeoutMs <= 0)
                    return Usage();
            }
        } else if (a == u"--raw") {
            raw = true;
        } else if (a == u"--unicode") {
            unicode = true;
        } else {
            words.append(a);
        }
    }
    const bool request = words.size() == 3 && words[0] == u"request";
    const bool poke = words.size() == 4 && words[0] == u"poke";
    if (!request && !poke)
        return Usage();

    zk::DdeClient client;
    if (!client.Connect(service, words[1].toUtf8(), timeoutMs)) {
        std::fprintf(stderr, "zkdde: no conversation with %s on \"%s\"\n", qPrintable(service),
            qPrintable(words[1]));
        return 3;
    }
    if (request) {
        const std::optional<QByteArray> answer
            = client.Request(words[2].toUtf8(), zk::kCfText, timeoutMs);
        if (!answer)
            return 1;
        QByteArray out = *answer;
        if (!raw) {
            const qsizetype zero = out.indexOf('\0');
            if (zero >= 0)
                out.truncate(zero);
            out.append('\n');
        }
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        return 0;
    }
    const QByteArray data
        = unicode ? Utf16WithZero(words[3]) : words[3].toUtf8().append('\0');
    const std::optional<uint32_t> result = client.Poke(
        words[2].toUtf8(), unicode ? zk::kCfUnicodeText : zk::kCfText, data, timeoutMs);
    client.Disconnect();
    return result && (*result & zk::kDdeFack) ? 0 : 1;
}
