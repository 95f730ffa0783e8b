// zkconfig: the program's settings from the command line (ZkConfig.h).

#include "tools/zkconfig/ZkConfig.h"

#include "platform/process/CryptoLifetime.h"

#include <QCoreApplication>

#include <cstdio>

// Hands the arguments after the program name to zk::config::Run, then copies the output and error
// bytes it leaves in Io to stdout and stderr, and returns Run's status as the exit status.
int main(int argc, char** argv)
{
    zk::KeepCryptoStateUntilProcessEnd();
    QCoreApplication app(argc, argv);
    std::vector<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    zk::config::Io io = zk::config::ProcessIo();
    const int status = zk::config::Run(args, io);
    std::fwrite(io.out.constData(), 1, size_t(io.out.size()), stdout);
    std::fwrite(io.err.constData(), 1, size_t(io.err.size()), stderr);
    return status;
}
