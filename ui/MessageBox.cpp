/*
 * Turns a message into a blocking box or, where none can be shown, into a line on standard error
 * and in the log. ZkMessageBox asks MessageBoxesAreModal on each call, so the choice follows the
 * current service mode.
 */
#include "ui/MessageBox.h"

#include "app/MessageLog.h"
#include "app/ZorvKelmApp.h"
#include "res/strings/StringTable.h"

#include <QGuiApplication>
#include <QMessageBox>

#include <cstdio>

namespace {
constexpr unsigned kIdsAppTitle = 57344;
constexpr unsigned kIdsLogSourceApp = 58614;
} // namespace

bool MessageBoxesAreModal()
{
    // Without an application object the platform name alone decides.
    const CZorvKelmApp* app = ZkAppOrNull();
    if (app && app->serviceMode)
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != u"offscreen" && platform != u"minimal";
}

void ReportUnshownBox(const QString& text, int level)
{
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
    LogMessage(zk::LoadString(kIdsLogSourceApp), text, level);
}

void ZkMessageBox(const QString& text, BoxIcon icon)
{
    if (!MessageBoxesAreModal()) {
        // An unshown information box is logged at level 0, every other kind at level 2.
        ReportUnshownBox(text, icon == BoxIcon::Information ? 0 : 2);
        return;
    }
    QMessageBox box(icon == BoxIcon::Information ? QMessageBox::Information
            : icon == BoxIcon::Exclamation       ? QMessageBox::Warning
                                                 : QMessageBox::Critical,
        zk::LoadString(kIdsAppTitle), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("MessageBox"));
    box.exec();
}
