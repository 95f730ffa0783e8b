#pragma once
// A private D-Bus daemon on a socket in a temporary folder, with the Python
// fakes of tests/peers/fake_session_bus.py on it (systemd-logind with one
// session, the desktop session manager and the desktop's screen saver),
// recording every call and event into calls.jsonl. The program under test is
// pointed at it as both its system and its session bus.
#include "tests/support/TestPaths.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace zk::test {

class PrivateBus {
public:
    bool Start(const QStringList& fakeOptions = {})
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
            {QStringLiteral("--session"), QStringLiteral("--nofork"),
                QStringLiteral("--print-address"),
                QStringLiteral("--address=unix:path=") + m_dir.filePath(QStringLiteral("bus"))});
        if (!m_daemon.waitForStarted(10000)
            || !WaitUntil(
                [&] { return m_daemon.canReadLine() || m_daemon.waitForReadyRead(100); }, 10000))
            return false;
        m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
        m_fakes.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_fakes.start(QStringLiteral("/usr/bin/python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/fake_session_bus.py")), m_address,
                RecordPath()}
                + fakeOptions);
        return m_fakes.waitForStarted(10000)
            && WaitUntil([&] { return Has(QStringLiteral("ready")); }, 15000);
    }
    // Starts a second set of fakes on the same bus (a service that appears
    // later), recording into the same file.
    bool StartMore(const QStringList& fakeOptions)
    {
        const int readyBefore = Count(QStringLiteral("ready"));
        m_more.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_more.start(QStringLiteral("/usr/bin/python3"),
            QStringList {SourcePath(QStringLiteral("tests/peers/fake_session_bus.py")), m_address,
                RecordPath()}
                + fakeOptions);
        return m_more.waitForStarted(10000)
            && WaitUntil([&] { return Count(QStringLiteral("ready")) > readyBefore; }, 15000);
    }
    ~PrivateBus()
    {
        for (QProcess* fakes : {&m_more, &m_fakes}) {
            if (fakes->state() == QProcess::NotRunning)
                continue;
            fakes->closeWriteChannel();
            if (!fakes->waitForFinished(3000))
                fakes->kill();
            fakes->waitForFinished(3000);
        }
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000))
            m_daemon.kill();
        m_daemon.waitForFinished(3000);
    }
    QStringList Environment() const
    {
        return {QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + m_address,
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + m_address};
    }
    void Emit(const char* word)
    {
        m_fakes.write(QByteArray(word) + '\n');
        m_fakes.waitForBytesWritten(3000);
    }
    QString RecordPath() const { return m_dir.filePath(QStringLiteral("calls.jsonl")); }
    // The recorded lines, in order.
    QList<QJsonObject> Records() const
    {
        QFile file(RecordPath());
        QList<QJsonObject> records;
        if (!file.open(QIODevice::ReadOnly))
            return records;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.isEmpty())
                records << QJsonDocument::fromJson(line).object();
        }
        return records;
    }
    // Index of the first record naming `name` (call, signal or event), -1 if none.
    int IndexOf(const QString& name) const
    {
        const QList<QJsonObject> records = Records();
        for (int i = 0; i < records.size(); ++i) {
            for (const char* kind : {"call", "signal", "event"}) {
                if (records[i].value(QLatin1String(kind)).toString() == name)
                    return i;
            }
        }
        return -1;
    }
    QString Dump() const
    {
        QFile file(RecordPath());
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    bool Has(const QString& name) const { return IndexOf(name) >= 0; }
    // How many records name `name`.
    int Count(const QString& name) const
    {
        int count = 0;
        for (const QJsonObject& record : Records()) {
            for (const char* kind : {"call", "signal", "event"}) {
                if (record.value(QLatin1String(kind)).toString() == name)
                    ++count;
            }
        }
        return count;
    }
    QString Address() const { return m_address; }
    QJsonObject First(const QString& call) const { return Records().value(IndexOf(call)); }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QProcess m_fakes;
    QProcess m_more;
    QString m_address;
};

} // namespace zk::test
