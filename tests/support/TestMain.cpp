// GoogleTest entry point for every test program. A Qt application object
// exists for the whole run, so code that needs an event loop or queued calls
// works; widgets tests get the offscreen platform from the environment.
#include "platform/process/CryptoLifetime.h"
#include "tests/support/HangWatch.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <csignal>

int main(int argc, char** argv)
{
    zk::KeepCryptoStateUntilProcessEnd();
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    zk::test::InstallHangWatch();
    return RUN_ALL_TESTS();
}
