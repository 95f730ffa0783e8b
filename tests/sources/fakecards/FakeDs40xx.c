/* A stand-in for the DS-40xx card library. ZK_FAKE_INIT_DSPS and
   ZK_FAKE_TOTAL_DSPS (read at each call) set what InitDSPs and GetTotalDSPs
   report; every call is appended to a log that ZkFakeCallLog returns. With
   ZK_FAKE_PICTURE set to a size ("640x480") GetOriginalImage serves planar
   4:2:2 pictures of that size in four blocks: red, green (top), blue, white
   (bottom). Built once whole and once without GetVideoPara
   (ZK_FAKE_WITHOUT_VIDEO_PARA). */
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

/* The four blocks as BT.601 studio-range Y, Cb, Cr. */
static const uint8_t kBlocks[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};

static int Picture(uint8_t* buffer, uint32_t* size)
{
    int w = 0, h = 0;
    const char* value = getenv("ZK_FAKE_PICTURE");
    if (!value || sscanf(value, "%dx%d", &w, &h) != 2 || w < 2 || h < 2)
        return -1;
    const uint32_t bytes = (uint32_t)w * (uint32_t)h * 2;
    if (*size < bytes)
        return -1;
    uint8_t* planes[3] = {buffer, buffer + w * h, buffer + w * h * 3 / 2};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t* block = kBlocks[(y >= h / 2) * 2 + (x >= w / 2)];
            planes[0][y * w + x] = block[0];
            if (x % 2 == 0) {
                planes[1][y * (w / 2) + x / 2] = block[1];
                planes[2][y * (w / 2) + x / 2] = block[2];
            }
        }
    }
    *size = bytes;
    return 0;
}

/* Fills the buffer with the channel number and reports 16 bytes, or serves
   the ZK_FAKE_PICTURE picture. */
int GetOriginalImage(void* handle, uint8_t* buffer, uint32_t* size)
{
    char text[48];
    snprintf(text, sizeof text, "GetOriginalImage(%d,%u)", ChannelOf(handle), *size);
    Log(text);
    if (getenv("ZK_FAKE_PICTURE"))
        return Picture(buffer, size);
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
