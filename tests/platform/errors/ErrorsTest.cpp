/*
 * Checks that error codes keep their exact Win32 and HRESULT numbers and that errno values map to
 * Win32 errors.
 */
#include "platform/errors/Errors.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace zk;

TEST(Errors, ResultCodesKeepTheirWindowsValues)
{
    // HRESULT_FROM_WIN32 adds facility 7 above the code, so 5 gives 0x80070005, and leaves success
    // at 0. TopBitError sets just bit 31, even for 0: 10061 is 0x274D and gives 0x8000274D.
    struct Case {
        HRESULT got;
        uint32_t expected;
    } cases[] = {
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 0x80070005u},
        {HRESULT_FROM_WIN32(ERROR_SUCCESS), 0u},
        {TopBitError(10061), 0x8000274Du}, // a refused socket connection, as texts show it
        {TopBitError(0), 0x80000000u}, // protocol failures
        {E_ACCESSDENIED, 0x80070005u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<uint32_t>(c.got), c.expected);
    EXPECT_TRUE(FAILED(E_FAIL));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
}

TEST(Errors, ErrnoMapsToWin32Numbers)
{
    struct Case {
        int err;
        LONG expected;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOSPC, ERROR_DISK_FULL},
        {EPIPE, ERROR_BROKEN_PIPE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Win32ErrorFromErrno(c.err), c.expected) << c.err;
}
