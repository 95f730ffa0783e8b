// ZorvKelm program entry. The application object and its run modes take over
// here; until they do, the program opens its settings store and reports where
// its data lives.
#include "app/RegistryHelpers.h"
#include "platform/paths/Paths.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    zk::UniqueHKEY key(OpenAppKey(kRegistryRoot));
    std::printf("ZorvKelm\n  data root: %s\n  settings:  %s (%s)\n",
                qPrintable(zk::DataRoot()), qPrintable(zk::RegStorePath()),
                !key ? "cannot be opened" : zk::RegStoreWritable() ? "writable" : "read-only");
    return key ? 0 : 1;
}
