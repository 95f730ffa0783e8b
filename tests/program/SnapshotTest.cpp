// The real program taking snapshots of a real camera (the ffmpeg Motion JPEG
// peer, red over blue) into its own data root: the periodic snapshots every
// six seconds, then one through the camera's context menu on a desktop; each
// file decoded and checked.
#include "app/RegistryHelpers.h"
#include "tests/peers/XvfbSession.h"
#include "tests/program/ProgramHarness.h"
#include "tests/support/WaitUntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

namespace zk::test::snapshot_cases {
namespace {

const QString kKey = QStringLiteral("Cameras\\cam");

class ProgramSnapshotIntegration : public ProgramFixture {
protected:
    QStringList Snapshots() const
    {
        return QDir(m_root.file(QStringLiteral("New")))
            .entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
    }
    // Top half red, bottom half blue, at the snapshot's own size.
    void ExpectRedOverBlue(const QString& name)
    {
        SCOPED_TRACE(name.toStdString());
        const QImage picture(m_root.file(QStringLiteral("New/") + name));
        ASSERT_FALSE(picture.isNull()) << "does not decode";
        EXPECT_EQ(picture.size(), QSize(320, 240));
        for (int x : {40, 160, 280}) {
            const QRgb top = picture.pixel(x, 60);
            const QRgb bottom = picture.pixel(x, 180);
            EXPECT_GT(qRed(top), 200);
            EXPECT_LT(qBlue(top), 60);
            EXPECT_GT(qBlue(bottom), 200);
            EXPECT_LT(qRed(bottom), 60);
        }
    }
};

TEST_F(ProgramSnapshotIntegration, PeriodicSnapshotsAndOneFromTheCameraMenu)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_TRUE(AddRedOverBlueCamera(QStringLiteral("cam")));
    // Periodic snapshots every tenth of a minute, no clips, live at once,
    // and the manual snapshot not opened in the viewer.
    const QString clips = kKey + QStringLiteral("\\Clips");
    SetRegDword(kRegistryRoot, clips, QStringLiteral("snapperiodic"), 1);
    SetRegDword(kRegistryRoot, clips, QStringLiteral("snapmin"), 1);
    SetRegDword(kRegistryRoot, clips, QStringLiteral("movietype"), 2);
    SetRegDword(kRegistryRoot, QStringLiteral("Options"), QStringLiteral("gogreen"), 0);
    SetRegDword(kRegistryRoot, QStringLiteral("clips"), QStringLiteral("vsnap"), 0);

    XvfbSession x;
    ASSERT_TRUE(x.Start()) << x.Error().toStdString();
    const QByteArray frame = StartOnDesktop(x);
    ASSERT_FALSE(frame.isEmpty()) << "no main window";

    // 13 s of real time from the first snapshot: it and the ones 6 and
    // 12 s later (the last may slip past the end under load).
    ASSERT_TRUE(WaitUntil([&] { return !Snapshots().isEmpty(); }, 60000)) << "no snapshot";
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    QThread::msleep(13000);
    const QStringList periodic = Snapshots();
    EXPECT_GE(periodic.size(), 2) << periodic.join(u' ').toStdString();
    EXPECT_LE(periodic.size(), 3) << periodic.join(u' ').toStdString();
    for (const QString& name : periodic) {
        EXPECT_TRUE(name.startsWith(QStringLiteral("cam."))) << name.toStdString();
        ExpectRedOverBlue(name);
    }

    // The camera menu's snapshot item (the third: properties, statistics,
    // snapshot), well before the next periodic one at 18 s.
    const QRect main = x.WindowGeometry(frame);
    x.Xdotool({QStringLiteral("mousemove"), QString::number(main.center().x()),
        QString::number(main.center().y())});
    QThread::msleep(200);
    const qsizetype before = Snapshots().size();
    x.Xdotool({QStringLiteral("click"), QStringLiteral("3")});
    QThread::msleep(600);
    for (const char* key : {"Down", "Down", "Down", "Return"}) {
        x.Xdotool({QStringLiteral("key"), QString::fromLatin1(key)});
        QThread::msleep(80);
    }
    ASSERT_TRUE(WaitUntil([&] { return Snapshots().size() > before; }, 3000))
        << "the menu's snapshot did not appear";
    EXPECT_LT(sinceFirst.elapsed(), 17500) << "a periodic snapshot may have been counted";
    const QStringList all = Snapshots();
    EXPECT_EQ(all.size(), before + 1);
    for (const QString& name : all) {
        if (!periodic.contains(name))
            ExpectRedOverBlue(name);
    }
    const ProgramResult end = Terminate();
    EXPECT_EQ(end.exitCode, 0) << end.errorOutput.toStdString();
    // No temporary snapshot file is left behind.
    EXPECT_TRUE(QDir(m_root.file(QStringLiteral("New")))
                    .entryList({QStringLiteral(".snapshot-*")}, QDir::Files | QDir::Hidden)
                    .isEmpty());
}

} // namespace
} // namespace zk::test::snapshot_cases
