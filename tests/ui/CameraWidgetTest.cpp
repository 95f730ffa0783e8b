// The camera's window half inside a parent, driven by the camera's timers.
#include "ui/CameraWidget.h"

#include "app/SharedStatusBlock.h"
#include "app/ZorvKelmApp.h"
#include "tests/app/FakeAppUi.h"
#include "tests/support/TempDataRoot.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace zk::test {
namespace {

TEST(CameraWidgetGui, CreatedAsTheLayoutsChildAndDestroyedWithTheCamera)
{
    TempDataRoot root;
    TestClock clock;
    FakeAppUi ui;
    CZorvKelmApp app(ui, clock);
    QWidget layout;
    layout.resize(640, 480);
    auto camera = std::make_unique<CCameraWnd>(QStringLiteral("x"), clock);
    ASSERT_TRUE(CreateCameraWindow(
        *camera, &layout, QRect(10, 20, 320, 240), QStringLiteral("Front door"), true));
    // The widget is found through its object name, "58204", which also proves that it is a child
    // of the layout.
    auto* widget = layout.findChild<CCameraWidget*>(QStringLiteral("58204"));
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->windowTitle(), QStringLiteral("Camera Window"));
    EXPECT_EQ(widget->geometry(), QRect(10, 20, 320, 240));
    EXPECT_EQ(camera->Name(), QStringLiteral("Front door"));
    // "shortname" defaults to string 122.
    EXPECT_EQ(camera->ShortName(), QStringLiteral("Camera"));
    EXPECT_TRUE(camera->m_bNamesShown);

    // The view's requests on a live widget, then on a destroyed one.
    camera->OnTimer(CCameraWnd::kTopmostTimerId);
    camera->OnTimer(CCameraWnd::kBringToFrontTimerId);
    // The widget is gone when Destroy returns; no event loop runs here that could delete it later.
    // The camera and its view object live on.
    camera->View()->Destroy();
    EXPECT_EQ(layout.findChild<CCameraWidget*>(), nullptr);
    // With no widget left, the timer and the repaint request must simply do nothing.
    camera->OnTimer(CCameraWnd::kBringToFrontTimerId);
    camera->View()->Invalidate();

    // The same camera can get a new window after its first one was destroyed.
    ASSERT_TRUE(
        CreateCameraWindow(*camera, &layout, QRect(0, 0, 10, 10), QStringLiteral("y"), false));
    ASSERT_NE(layout.findChild<CCameraWidget*>(), nullptr);
    // Deleting the camera removes its widget from the layout, although the layout as Qt parent is
    // still alive and would otherwise keep it.
    camera.reset();
    EXPECT_EQ(layout.findChild<CCameraWidget*>(), nullptr);
}

} // namespace
} // namespace zk::test
