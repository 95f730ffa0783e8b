/*
 * Runs the stop sequence in a fixed order: close request, service stop, wait, window close. The
 * context's flags choose the steps, and its control and clock can be replaced. A stop that fails
 * or takes too long does not keep the window open.
 */
#include "app/StopService.h"

#include "app/MessageLog.h"
#include "app/SharedStatusBlock.h"

void StopService(const StopServiceContext& context)
{
    if (context.serviceMode && context.status)
        PostClose(*context.status);
    if (context.serviceMode || context.consoleMode) {
        zk::ServiceControl defaultControl;
        zk::ServiceControl& control = context.control ? *context.control : defaultControl;
        if (control.stop() == zk::ERROR_SUCCESS) {
            context.clock->Sleep(kStopServicePollMs);
            if (context.consoleMode) {
                uint32_t waitedMs = 0;
                while (control.state() == zk::ServiceState::StopPending) {
                    // The first sleep is not counted: a service that stays pending is given up
                    // after 60 more, about 61 s asleep in all.
                    if (waitedMs >= kStopServiceMaxWaitMs) {
                        LogMessage(QStringLiteral("App"),
                            QStringLiteral("The service did not stop within %1 s")
                                .arg(kStopServiceMaxWaitMs / 1000),
                            1);
                        break;
                    }
                    context.clock->Sleep(kStopServicePollMs);
                    waitedMs += kStopServicePollMs;
                }
            }
        }
    }
    if (context.closeMainWindow)
        context.closeMainWindow();
}
