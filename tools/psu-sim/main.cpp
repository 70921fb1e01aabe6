/*
 * Parses the command line, then runs the simulator in the Qt event loop unless parsing or start()
 * has already settled the exit code.
 */
#include "Options.h"
#include "Simulator.h"

#include <Version.h>

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("psu-sim"));
    QCoreApplication::setApplicationVersion(HostKit::version());

    PsuSim::Config config;
    QString output;
    const int parsed = PsuSim::parseArguments(QCoreApplication::arguments(), &config, &output);
    // A negative result means carry on; otherwise it is the exit code, and output holds the text
    // to print.
    if (parsed >= 0) {
        std::fprintf(parsed == PsuSim::ExitOk ? stdout : stderr, "%s\n", qPrintable(output));
        return parsed;
    }

    PsuSim::Simulator simulator(config);
    const int started = simulator.start();
    if (started >= 0)
        return started;
    return QCoreApplication::exec();
}
