// The real program detecting motion: two cameras stamping their picture
// numbers, one a still grey scene and one with a white box that starts to
// move at a known picture, both recording on trigger with ten pictures from
// before it, as a user would set them up (the stamp's rows masked out).
#include "app/RegistryHelpers.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/ProgramRunner.h"
#include "tests/support/RecordedClip.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThread>

#include <map>

namespace zk::test::motion_cases {
namespace {

constexpr int kRate = 10;
constexpr int kBoxStartS = 20;

class ProgramMotionIntegration : public ProgramFixture {
protected:
    void AddMotionCamera(const QString& name, const QString& pattern)
    {
        MjpegCameraOptions options;
        options.size = QSize(640, 480);
        options.rate = kRate;
        options.pattern = pattern;
        options.extra = {QStringLiteral("--stamp"), QStringLiteral("--move-at"),
            QString::number(kBoxStartS), QStringLiteral("--sent-log"), SentLog(name)};
        PeerProcess* camera = StartMjpegCamera(options);
        ASSERT_TRUE(camera);
        AddNetworkCamera(name, camera->port(), kRate);
        const QString key = QStringLiteral("Cameras\\") + name;
        const auto set = [&](const QString& sub, const char* value, DWORD data) {
            SetRegDword(kRegistryRoot, key + sub, QString::fromLatin1(value), data);
        };
        set(QStringLiteral("\\Motion"), "enabled", 1);
        // An 80 x 80 box is 1/48 of the picture: the threshold 1/128.
        set(QStringLiteral("\\Motion"), "sense", 7000);
        set(QStringLiteral("\\Motion"), "mask", 1);
        set(QStringLiteral("\\Motion"), "maskw", 640);
        set(QStringLiteral("\\Motion"), "maskh", 480);
        std::vector<uint8_t> bits(640 * 480 / 8, 0xFF);
        std::fill_n(bits.begin(), 640 * 32 / 8, 0);
        UniqueHKEY motion(OpenAppSubKey(kRegistryRoot, key + QStringLiteral("\\Motion")));
        ASSERT_TRUE(motion);
        ASSERT_EQ(RegSetValueEx(motion.get(), QStringLiteral("maskbits"), REG_BINARY, bits.data(),
                      DWORD(bits.size())),
            ERROR_SUCCESS);
        set(QStringLiteral("\\Clips"), "movietype", 2);
        set(QStringLiteral("\\Clips"), "movieformat", 1);
        set(QStringLiteral("\\Clips"), "movieroll", 10);
    }
    // Each picture the camera sent, with its number.
    QString SentLog(const QString& camera) const
    {
        return m_work.filePath(camera + QStringLiteral(".sent"));
    }
    QStringList Clips(const QString& camera) const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({camera + QStringLiteral(".*.zkd")}, QDir::Files, QDir::Time | QDir::Reversed);
    }

    QTemporaryDir m_work;
};

TEST_F(ProgramMotionIntegration, MovingBoxRecordsFromBeforeItsTriggerAndStillSceneNothing)
{
    AddMotionCamera(QStringLiteral("box"), QStringLiteral("moving"));
    AddMotionCamera(QStringLiteral("still"), QStringLiteral("still"));
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return !Clips(QStringLiteral("box")).isEmpty(); }, 60000))
        << "no clip";
    QThread::msleep(4000);
    // The status block counts the box camera's motion, and none of the still one.
    const QJsonObject cameraSlots = ReadStatusBlock(DataRoot(), {0, 1}).value(u"slots").toObject();
    std::map<QString, QJsonObject> byName;
    for (const QJsonValue& slot : cameraSlots)
        byName[slot.toObject().value(u"name").toString()] = slot.toObject();
    EXPECT_GE(byName[QStringLiteral("box")].value(u"motionTriggers").toInt(), 1);
    EXPECT_EQ(byName[QStringLiteral("still")].value(u"motionTriggers").toInt(-1), 0);
    EXPECT_EQ(byName[QStringLiteral("still")].value(u"motion").toInt(-1), 0);
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();

    EXPECT_TRUE(Clips(QStringLiteral("still")).isEmpty());
    const QStringList names = Clips(QStringLiteral("box"));
    ASSERT_EQ(names.size(), 1) << names.join(u' ').toStdString();
    const std::vector<int> stamps = CheckedStamps(m_root.file(QStringLiteral("New/") + names[0]));
    ASSERT_GE(stamps.size(), 30u);
    ExpectEverySentPicture(stamps, SentStamps(SentLog(QStringLiteral("box"))));
    // The clip's tenth picture triggered: within the make time (0.5 s) and
    // two cadences (0.5 s each) of the box's first picture, and not before.
    const int boxStart = kBoxStartS * kRate;
    EXPECT_GE(stamps[9], boxStart + 5);
    EXPECT_LE(stamps[9], boxStart + 15);
}

} // namespace
} // namespace zk::test::motion_cases
