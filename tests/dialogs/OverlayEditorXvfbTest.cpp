// The overlay editor under a real window system (Xvfb + openbox), driven by
// xdotool: a picture item moved by its inside and resized by its bottom-right
// corner ends at the thousandths its final rectangle gives. The editor runs
// in a child process on the private display; the parent moves the mouse.
#include "dialogs/COverlayLayoutDlg.h"
#include "tests/peers/XvfbSession.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDataRoot.h"
#include "tests/support/WaitUntil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

void WriteFile(const QString& path, const QByteArray& data)
{
    QFile file(path + QStringLiteral(".tmp"));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(data);
    file.close();
    QFile::remove(path);
    QFile::rename(path + QStringLiteral(".tmp"), path);
}

QList<int> ReadNumbers(const QString& path)
{
    QFile file(path);
    QList<int> numbers;
    if (!file.open(QIODevice::ReadOnly))
        return numbers;
    for (const QByteArray& n : file.readAll().trimmed().split(' '))
        numbers << n.toInt();
    return numbers;
}

// The child half: the editor with one picture item at (250, 250, 500, 500);
// writes the drawing window's place on the screen into "window", and the
// item's thousandths into "place" whenever "dump" appears.
TEST(OverlayEditorXvfbChild, ShowsTheEditorUntilTold)
{
    if (!IsChildRun())
        GTEST_SKIP() << "runs as the child of OverlayEditorXvfbIntegration";
    const QString root = qEnvironmentVariable("ZORVKELM_HOME");
    QImage picture(64, 32, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(root + QStringLiteral("/red.png")));
    OverlayList items;
    auto item = std::make_unique<COverlayItem>();
    item->m_text = root + QStringLiteral("/red.png");
    item->m_outline = 0;
    item->m_left = item->m_top = 250;
    item->m_right = item->m_bottom = 500;
    ASSERT_TRUE(item->LoadPicture());
    items.push_back(std::move(item));
    QImage background(640, 480, QImage::Format_RGB32);
    background.fill(QColor(0, 0, 128));
    COverlayLayoutDlg dialog(OverlayEditorCamera {{640, 480}, {640, 480}}, background, items);
    dialog.move(0, 0);
    dialog.show();
    COverlayLayoutWnd* wnd = dialog.LayoutWnd();

    QElapsedTimer clock;
    clock.start();
    bool placed = false;
    while (!QFile::exists(root + QStringLiteral("/quit")) && clock.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!placed && wnd->isVisible() && clock.elapsed() > 500) {
            const QPoint at = wnd->mapToGlobal(QPoint(0, 0));
            WriteFile(root + QStringLiteral("/window"),
                QStringLiteral("%1 %2 %3 %4")
                    .arg(at.x())
                    .arg(at.y())
                    .arg(wnd->width())
                    .arg(wnd->height())
                    .toUtf8());
            placed = true;
        }
        if (QFile::exists(root + QStringLiteral("/dump"))) {
            QFile::remove(root + QStringLiteral("/dump"));
            const COverlayItem& first = *dialog.Items().front();
            WriteFile(root + QStringLiteral("/place"),
                QStringLiteral("%1 %2 %3 %4")
                    .arg(first.m_left)
                    .arg(first.m_top)
                    .arg(first.m_right)
                    .arg(first.m_bottom)
                    .toUtf8());
        }
    }
}

class OverlayEditorXvfbIntegration : public ::testing::Test {
protected:
    // Drags with the left button from `from` by `by`, in a few steps.
    void Drag(QPoint from, QPoint by)
    {
        const auto xy = [](QPoint p) {
            return QStringList {QString::number(p.x()), QString::number(p.y())};
        };
        ASSERT_TRUE(m_x.Xdotool(QStringList {QStringLiteral("mousemove")} + xy(from)));
        ASSERT_TRUE(m_x.Xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
        for (int step = 1; step <= 4; ++step) {
            ASSERT_TRUE(
                m_x.Xdotool(QStringList {QStringLiteral("mousemove")} + xy(from + by * step / 4)));
            QThread::msleep(30);
        }
        ASSERT_TRUE(m_x.Xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
    }
    QList<int> Place()
    {
        QFile::remove(m_root.file(QStringLiteral("place")));
        WriteFile(m_root.file(QStringLiteral("dump")), "1");
        EXPECT_TRUE(
            WaitUntil([&] { return QFile::exists(m_root.file(QStringLiteral("place"))); }, 20000));
        return ReadNumbers(m_root.file(QStringLiteral("place")));
    }

    TempDataRoot m_root;
    XvfbSession m_x;
};

// The thousandths of a rectangle in a window of `size`.
QList<int> PerMille(const QRect& r, QSize size)
{
    COverlayItem item;
    item.m_rect = r;
    item.RectToPerMille(QRect(QPoint(0, 0), size));
    return {item.m_left, item.m_top, item.m_right, item.m_bottom};
}

TEST_F(OverlayEditorXvfbIntegration, MoveAndResizeWithTheMouse)
{
    if (!XvfbSession::Available())
        GTEST_SKIP() << "needs Xvfb, openbox and xdotool";
    ASSERT_TRUE(m_x.Start(QStringLiteral("1280x1024"))) << m_x.Error().toStdString();
    const int child = StartSelfAsChild(
        QStringLiteral("OverlayEditorXvfbChild.*"), m_x.ChildEnvironment(), RunAs::Self);
    ASSERT_GT(child, 0);
    const QuitFileChild quit(m_root.file(QStringLiteral("quit")), child);
    ASSERT_TRUE(
        WaitUntil([&] { return QFile::exists(m_root.file(QStringLiteral("window"))); }, 30000));
    QThread::msleep(300);
    const QList<int> w = ReadNumbers(m_root.file(QStringLiteral("window")));
    ASSERT_EQ(w.size(), 4);
    const QPoint origin(w[0], w[1]);
    const QSize size(w[2], w[3]);
    ASSERT_EQ(size, QSize(704, 528));

    COverlayItem item;
    item.m_left = item.m_top = 250;
    item.m_right = item.m_bottom = 500;
    item.ScaleToRect(QRect(QPoint(0, 0), size));
    const QRect start = item.m_rect;

    // By the inside: moved by (60, 44).
    Drag(origin + start.center(), QPoint(60, 44));
    const QRect moved = start.translated(60, 44);
    EXPECT_EQ(Place(), PerMille(moved, size));

    // By the bottom-right handle: 40 wider, 24 higher.
    Drag(origin + moved.bottomRight() - QPoint(1, 1), QPoint(40, 24));
    EXPECT_EQ(Place(), PerMille(moved.adjusted(0, 0, 40, 24), size));
}

} // namespace
} // namespace zk::test
