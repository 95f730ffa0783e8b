// Cameras added by a user at one camera's address, with several logins: only
// cameras with the very same login share a connection. One whose password
// differs, or whose user name differs only in case, opens a connection of
// its own with its own login, and never gets the pictures of another's; a
// camera added twice with the same login still reads one connection.
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <map>
#include <string>

namespace zk::test::shared_connection_cases {
namespace {

class ProgramSharedConnectionIntegration : public ProgramFixture {
protected:
    QTemporaryDir files;
};

// The streams the camera was asked for, counted by their Authorization
// header: one per connection the program opened.
std::map<std::string, int> StreamsByLogin(const QString& requestLog)
{
    std::map<std::string, int> counts;
    QFile file(requestLog);
    if (!file.open(QIODevice::ReadOnly))
        return counts;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QJsonObject request = QJsonDocument::fromJson(line).object();
        if (request.value(QStringLiteral("path")).toString() == u"/video.mjpg")
            ++counts[request.value(QStringLiteral("auth")).toString().toStdString()];
    }
    return counts;
}

std::string BasicLogin(const char* user, const char* password)
{
    return "Basic " + (QByteArray(user) + ':' + password).toBase64().toStdString();
}

TEST_F(ProgramSharedConnectionIntegration, OnlyCamerasWithTheSameLoginShareAConnection)
{
    ASSERT_TRUE(files.isValid());
    const QString requestLog = files.filePath(QStringLiteral("requests.log"));
    // At the stored size of a new camera (640 x 480), so that no camera
    // restarts for its picture's size and each connection is opened once.
    MjpegCameraOptions options;
    options.size = QSize(640, 480);
    options.pattern = QStringLiteral("red-over-blue");
    options.extra = {QStringLiteral("--request-log"), requestLog};
    PeerProcess* camera = StartMjpegCamera(options);
    ASSERT_NE(camera, nullptr);

    const struct {
        const char* name;
        const char* user;
        const char* password;
    } cameras[] = {
        {"front", "viewer", "s3cret"},
        {"again", "viewer", "s3cret"}, // the same camera added twice
        {"otherpw", "viewer", "0ther"},
        {"upper", "Viewer", "s3cret"},
    };
    for (const auto& c : cameras) {
        const CommandRun added = ZkconfigCameraAdd(QString::fromLatin1(c.name),
            QStringLiteral("http://%1:%2@127.0.0.1:%3/video.mjpg")
                .arg(QLatin1String(c.user), QLatin1String(c.password))
                .arg(camera->port()),
            QStringLiteral("mjpeg"));
        ASSERT_EQ(added.exitCode, 0) << c.name << ": " << added.errors.toStdString();
    }
    Start();
    for (const auto& c : cameras) {
        const QImage picture = ServedPicture(QString::fromLatin1(c.name), QSize(640, 480));
        ASSERT_EQ(picture.size(), QSize(640, 480)) << c.name << "\n" << LogText().toStdString();
    }

    // Every camera shows pictures, so each connection is open by now: one per
    // login, the camera added twice reading the first one's.
    const std::map<std::string, int> expected {
        {BasicLogin("viewer", "s3cret"), 1},
        {BasicLogin("viewer", "0ther"), 1},
        {BasicLogin("Viewer", "s3cret"), 1},
    };
    std::map<std::string, int> streams;
    WaitUntil([&] {
        streams = StreamsByLogin(requestLog);
        return streams.size() >= expected.size();
    });
    EXPECT_EQ(streams, expected);

    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
}

} // namespace
} // namespace zk::test::shared_connection_cases
