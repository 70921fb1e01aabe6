// psuctl: drives the power supply through the MyDmm plug-in from the command line.

#include "Console.h"
#include "HostSession.h"
#include "Options.h"

#include <ExitCode.h>
#include <QtDispatcher.h>
#include <SignalPipe.h>
#include <SimulatorLauncher.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

using namespace HostKit;

namespace {

// Without a port, the simulator presents itself as the supply's USB port inside a test bed and
// runs this tool again under it against that port. With --verbose the simulator takes this
// process over and its announcement of the port shows; else it runs as a child whose
// announcement is held back, and this process exits with its code.
int runAgainstSimulator(const Options &options, const QStringList &arguments)
{
    const QString missing = SimulatorLauncher::missing(options.simulatorPath);
    if (!missing.isEmpty()) {
        std::fprintf(stderr, "psuctl: %s (name a port with --port or --usb, or give --simulator)\n",
                     qPrintable(missing));
        return ExitFailure;
    }
    const QStringList child
        = QStringList {QCoreApplication::applicationFilePath(), QStringLiteral("--usb")}
        + arguments.mid(1);
    QString error;
    int code = ExitFailure;
    if (options.verbose)
        error = SimulatorLauncher::exec(options.simulatorPath, options.simulatorArgs, child);
    else
        code = SimulatorLauncher::run(options.simulatorPath, options.simulatorArgs, child, &error);
    if (!error.isEmpty()) {
        std::fprintf(stderr, "psuctl: %s\n", qPrintable(error));
        return ExitFailure;
    }
    return code;
}

const char *signalName(int signalNumber)
{
    switch (signalNumber) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    case SIGPIPE:
        return "SIGPIPE";
    default:
        return "a signal";
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const auto app = QtDispatcher::make<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("psuctl"));

    const QStringList arguments = QCoreApplication::arguments();
    const ParseResult parsed = parseOptions(arguments);
    if (parsed.status == ParseResult::ExitOk) {
        // Help that does not arrive is a failure like any other lost output.
        if (std::fputs(qPrintable(parsed.message), stdout) < 0 || std::fflush(stdout) != 0) {
            std::fprintf(stderr, "psuctl: cannot write standard output: %s\n",
                         std::strerror(errno));
            return ExitOutput;
        }
        return ExitSuccess;
    }
    if (parsed.status == ParseResult::Error) {
        std::fprintf(stderr, "psuctl: %s\nTry 'psuctl --help'.\n", qPrintable(parsed.message));
        return ExitUsage;
    }
    const Options &options = parsed.options;
    if (options.portName.isEmpty() && !options.usbPort)
        return runAgainstSimulator(options, arguments);

    // The driver's debug category is off by default; --verbose turns it on (QT_LOGGING_RULES
    // still has the last word).
    QLoggingCategory::setFilterRules(options.verbose ? QStringLiteral("mydmm.driver.debug=true")
                                                     : QStringLiteral("*.debug=false"));
    // From here on nothing writes standard output or standard error on this thread: the line
    // and the signal pipe are served here, whatever the readers do.
    Console::install();
    const Console::FinishAtEnd finishAtEnd;
    // A hang-up or a closed pipe ends the run as an interrupt does: with the port closed (no
    // stale lock file) and the summary printed. A write to a closed standard output fails with
    // EPIPE first and ends the run as lost output.
    SignalPipe signalPipe;
    QString error;
    if (!signalPipe.install(&error, {SIGINT, SIGTERM, SIGHUP, SIGPIPE})) {
        Console::error(QStringLiteral("cannot install signal handlers: %1").arg(error));
        return ExitFailure;
    }

    HostSession session(options);
    QObject::connect(&signalPipe, &SignalPipe::received, &session,
                     [&session, told = false](int signalNumber) mutable {
                         // One line, however many signals come before the end.
                         if (!told)
                             Console::error(QStringLiteral("interrupted by %1, closing")
                                                .arg(QLatin1String(signalName(signalNumber))));
                         told = true;
                         session.finish(ExitInterrupted);
                     });

    const int started = session.start();
    if (started != ExitSuccess || session.isOver())
        return started;
    return app->exec();
}
