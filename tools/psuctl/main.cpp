// psuctl: drives the power supply through the MyDmm plug-in from the command line.

#include "HostSession.h"
#include "Options.h"

#include <ExitCode.h>
#include <PluginHost.h>
#include <SignalPipe.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

using namespace HostKit;

namespace {

// Without a port, the simulator presents itself as the supply's USB port inside a test bed and
// runs this tool again under it against that port.
int runAgainstSimulator(const Options &options, const QStringList &arguments)
{
    if (!QFileInfo(options.simulatorPath).isExecutable()) {
        std::fprintf(stderr,
                     "psuctl: simulator not found at %s (name a port with --port or --usb, or "
                     "give --simulator)\n",
                     qPrintable(options.simulatorPath));
        return ExitFailure;
    }
    QStringList command {options.simulatorPath, QStringLiteral("--listed"),
                         QStringLiteral("ttyACM0"), QStringLiteral("--usb"), PluginHost::usbId()};
    command += options.simulatorArgs;
    command << QStringLiteral("--exec") << QStringLiteral("--")
            << QCoreApplication::applicationFilePath() << QStringLiteral("--usb");
    command += arguments.mid(1);

    std::vector<QByteArray> storage;
    for (const QString &part : qAsConst(command))
        storage.push_back(part.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &part : storage)
        argv.push_back(part.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "psuctl: cannot start the simulator %s: %s\n",
                 qPrintable(options.simulatorPath), std::strerror(errno));
    return ExitFailure;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("psuctl"));

    const QStringList arguments = QCoreApplication::arguments();
    const ParseResult parsed = parseOptions(arguments);
    if (parsed.status == ParseResult::ExitOk) {
        std::fputs(qPrintable(parsed.message), stdout);
        return ExitSuccess;
    }
    if (parsed.status == ParseResult::Error) {
        std::fprintf(stderr, "psuctl: %s\nTry 'psuctl --help'.\n", qPrintable(parsed.message));
        return ExitUsage;
    }
    const Options &options = parsed.options;
    if (options.portName.isEmpty() && !options.usbPort)
        return runAgainstSimulator(options, arguments);

    if (!options.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    SignalPipe signalPipe;
    QString error;
    if (!signalPipe.install(&error)) {
        std::fprintf(stderr, "psuctl: cannot install signal handlers: %s\n", qPrintable(error));
        return ExitFailure;
    }

    HostSession session(options);
    QObject::connect(&signalPipe, &SignalPipe::received, &session,
                     [&session, told = false]() mutable {
                         // One line, however many signals come before the end.
                         if (!told)
                             std::fprintf(stderr, "psuctl: interrupted, closing\n");
                         told = true;
                         session.finish(ExitInterrupted);
                     });

    const int started = session.start();
    if (started != ExitSuccess)
        return started;
    return app.exec();
}
