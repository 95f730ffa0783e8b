/* A stand-in for the DS-40xx card library. ZK_FAKE_INIT_DSPS and
   ZK_FAKE_TOTAL_DSPS (read at each call) set what InitDSPs and GetTotalDSPs
   report; every call is appended to a log that ZkFakeCallLog returns. Built
   once whole and once without GetVideoPara (ZK_FAKE_WITHOUT_VIDEO_PARA). */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char g_log[65536];

static void Log(const char* text)
{
    size_t used = strlen(g_log);
    if (used + strlen(text) + 2 < sizeof g_log) {
        strcat(g_log, text);
        strcat(g_log, ";");
    }
}

static int EnvInt(const char* name, int fallback)
{
    const char* value = getenv(name);
    return value ? atoi(value) : fallback;
}

/* Handles are 0x100 + channel, so the log shows which channel a call got. */
static int ChannelOf(void* handle)
{
    return (int)((intptr_t)handle - 0x100);
}

const char* ZkFakeCallLog(void)
{
    return g_log;
}

int InitDSPs(void)
{
    Log("InitDSPs");
    return EnvInt("ZK_FAKE_INIT_DSPS", 1);
}

int DeInitDSPs(void)
{
    Log("DeInitDSPs");
    return 1;
}

int GetTotalDSPs(void)
{
    return EnvInt("ZK_FAKE_TOTAL_DSPS", 0);
}

void* ChannelOpen(int channel)
{
    char text[32];
    snprintf(text, sizeof text, "ChannelOpen(%d)", channel);
    Log(text);
    return (void*)(intptr_t)(0x100 + channel);
}

int ChannelClose(void* handle)
{
    char text[32];
    snprintf(text, sizeof text, "ChannelClose(%d)", ChannelOf(handle));
    Log(text);
    return 0;
}

/* Fills the buffer with the channel number and reports 16 bytes. */
int GetOriginalImage(void* handle, uint8_t* buffer, uint32_t* size)
{
    char text[48];
    snprintf(text, sizeof text, "GetOriginalImage(%d,%u)", ChannelOf(handle), *size);
    Log(text);
    if (*size < 16)
        return -1;
    memset(buffer, ChannelOf(handle), 16);
    *size = 16;
    return 0;
}

#ifndef ZK_FAKE_WITHOUT_VIDEO_PARA
int GetVideoPara(void* handle, int* standard, int* brightness, int* contrast, int* saturation,
    int* hue)
{
    char text[32];
    snprintf(text, sizeof text, "GetVideoPara(%d)", ChannelOf(handle));
    Log(text);
    *standard = 10 + ChannelOf(handle);
    *brightness = *contrast = *saturation = *hue = 0;
    return 1;
}
#endif
