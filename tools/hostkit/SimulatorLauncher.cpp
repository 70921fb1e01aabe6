#include "SimulatorLauncher.h"

#include "PluginHost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace HostKit {

QString SimulatorLauncher::listedName()
{
    return QStringLiteral("ttyACM0");
}

QString SimulatorLauncher::defaultSimulatorPath()
{
    return QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("psu-sim"));
}

QString SimulatorLauncher::portFromEnvironment()
{
    return qEnvironmentVariable("PSU_SIM_PORT");
}

QStringList SimulatorLauncher::command(const QString &simulatorPath,
                                       const QStringList &simulatorArgs,
                                       const QStringList &childCommand)
{
    QStringList command {simulatorPath, QStringLiteral("--listed"), listedName(),
                         QStringLiteral("--usb"), PluginHost::usbId()};
    command += simulatorArgs;
    command << QStringLiteral("--exec") << QStringLiteral("--");
    command += childCommand;
    return command;
}

QString SimulatorLauncher::exec(const QString &simulatorPath, const QStringList &simulatorArgs,
                                const QStringList &childCommand)
{
    if (!QFileInfo(simulatorPath).isExecutable())
        return QStringLiteral("simulator not found at %1").arg(simulatorPath);
    const QStringList parts = command(simulatorPath, simulatorArgs, childCommand);
    std::vector<QByteArray> storage;
    for (const QString &part : parts)
        storage.push_back(part.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &part : storage)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(argv[0], argv.data());
    return QStringLiteral("cannot start the simulator %1: %2")
        .arg(simulatorPath, QString::fromLocal8Bit(std::strerror(errno)));
}

} // namespace HostKit
