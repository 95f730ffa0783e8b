/* A stand-in for the PV cards' property library: every call is logged with
   its arguments and succeeds (result byte 1). */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static char g_log[4096];

/* With args 0 the numbers are left out: "PV_InitProperty;" as against "PV_SetWDT(1,2);". */
static uint8_t Log(const char* name, int a, int b, int args)
{
    char text[64];
    if (args)
        snprintf(text, sizeof text, "%s(%d,%d);", name, a, b);
    else
        snprintf(text, sizeof text, "%s;", name);
    /* An entry that does not fit with its terminator is dropped whole, and the call still returns
       1. */
    if (strlen(g_log) + strlen(text) + 1 < sizeof g_log)
        strcat(g_log, text);
    return 1;
}

/* Returns the live buffer, not a copy: later calls append to it, and nothing here clears it. */
const char* ZkFakeCallLog(void)
{
    return g_log;
}

uint8_t PV_InitProperty(void)
{
    return Log("PV_InitProperty", 0, 0, 0);
}

uint8_t PV_UnInitProperty(void)
{
    return Log("PV_UnInitProperty", 0, 0, 0);
}

uint8_t PV_SetVideoSource(int channel, int source)
{
    return Log("PV_SetVideoSource", channel, source, 1);
}

uint8_t PV_SelectVideoSwitch(int channel, int videoSwitch)
{
    return Log("PV_SelectVideoSwitch", channel, videoSwitch, 1);
}

uint8_t PV_SetWDT(int channel, int mode)
{
    return Log("PV_SetWDT", channel, mode, 1);
}
