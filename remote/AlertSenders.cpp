#include "remote/AlertSenders.h"

uint32_t EmailAlertThread(const AlertSenderCamera& camera)
{
    (void)camera;
    return 0;
}

uint32_t SmsAlertThread(const AlertSenderCamera& camera)
{
    (void)camera;
    return 0;
}
