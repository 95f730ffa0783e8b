/* A stand-in for the digital I/O vendor library. Every call appends one line
   "<CLOCK_MONOTONIC seconds> <call> <arguments>" to the file named by
   ZK_FAKE_SEAMAX_LOG. Its behaviour is set through the environment:
   ZK_FAKE_SEAMAX_OPEN (SM_Open's result), ZK_FAKE_SEAMAX_INPUTS (input bits),
   ZK_FAKE_SEAMAX_FAIL_READ (SM_ReadDigitalOutputs fails when set).
   Built without SM_GetDeviceConfig when ZK_FAKE_NO_CONFIG is defined. */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static unsigned char outputs;

static void log_call(const char* format, ...)
{
    const char* path = getenv("ZK_FAKE_SEAMAX_LOG");
    if (!path)
        return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[256];
    int used = snprintf(line, sizeof line, "%lld.%09ld ", (long long)now.tv_sec, now.tv_nsec);
    va_list args;
    va_start(args, format);
    used += vsnprintf(line + used, sizeof line - (size_t)used - 1, format, args);
    va_end(args);
    line[used++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, (size_t)used) < 0) { }
    close(fd);
}

static int env_int(const char* name)
{
    const char* value = getenv(name);
    return value ? atoi(value) : 0;
}

int SM_Open(void** handle, const char* device)
{
    log_call("SM_Open %s", device);
    int result = env_int("ZK_FAKE_SEAMAX_OPEN");
    if (result >= 0)
        *handle = &outputs;
    return result;
}

#ifndef ZK_FAKE_NO_CONFIG
int SM_GetDeviceConfig(void* handle, void* config)
{
    (void)handle;
    log_call("SM_GetDeviceConfig");
    memset(config, 0, 64);
    return 0;
}
#endif

int SM_ReadDigitalInputs(void* handle, int first, int count, unsigned char* bits)
{
    (void)handle;
    log_call("SM_ReadDigitalInputs %d %d", first, count);
    *bits = (unsigned char)env_int("ZK_FAKE_SEAMAX_INPUTS");
    return 0;
}

int SM_ReadDigitalOutputs(void* handle, int first, int count, unsigned char* bits)
{
    (void)handle;
    log_call("SM_ReadDigitalOutputs %d %d", first, count);
    if (env_int("ZK_FAKE_SEAMAX_FAIL_READ"))
        return -1;
    *bits = outputs;
    return 0;
}

int SM_WriteDigitalOutputs(void* handle, int first, int count, unsigned char* bits)
{
    (void)handle;
    log_call("SM_WriteDigitalOutputs %d %d %u", first, count, (unsigned)*bits);
    outputs = *bits;
    return 0;
}

int SM_Close(void* handle)
{
    (void)handle;
    log_call("SM_Close");
    return 0;
}
