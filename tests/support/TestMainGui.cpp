// GoogleTest entry point for test programs with widgets: a QApplication (on
// the offscreen platform unless told otherwise) in place of the QCoreApplication of
// TestMain.cpp.
#include "platform/process/CryptoLifetime.h"
#include "tests/support/HangWatch.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <csignal>

int main(int argc, char** argv)
{
    zk::KeepCryptoStateUntilProcessEnd();
    std::signal(SIGPIPE, SIG_IGN);
    // Test discovery runs the program without ctest's environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    zk::test::InstallHangWatch();
    return RUN_ALL_TESTS();
}
