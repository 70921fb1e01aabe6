// psuctl: drives the power supply through the MyDmm plug-in from the command line.

#include "HostSession.h"
#include "Options.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool installSignalHandlers()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &action, nullptr) == 0
        && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

// Without a port, the simulator presents itself as the supply's USB port inside a test bed and
// runs this tool again under it against that port.
int runAgainstSimulator(const Options &options, const QStringList &arguments)
{
    if (!QFileInfo(options.simulatorPath).isExecutable()) {
        std::fprintf(stderr,
                     "psuctl: simulator not found at %s (name a port with --port or --usb, or "
                     "give --simulator)\n",
                     qPrintable(options.simulatorPath));
        return ExitUsage;
    }
    QStringList command {options.simulatorPath, QStringLiteral("--listed"),
                         QStringLiteral("ttyACM0"), QStringLiteral("--usb"),
                         QStringLiteral("0483:5740")};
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
    std::perror("psuctl: cannot start the simulator");
    return ExitUsage;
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
    if (!installSignalHandlers()) {
        std::perror("psuctl: cannot install signal handlers");
        return ExitUsage;
    }

    HostSession session(options);
    QSocketNotifier interrupt(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&interrupt, &QSocketNotifier::activated, &session, [&session] {
        char byte;
        while (::read(signalPipe[0], &byte, 1) > 0) { }
        std::fprintf(stderr, "psuctl: interrupted, closing\n");
        session.finish(ExitInterrupted);
    });

    const int started = session.start();
    if (started != ExitSuccess)
        return started;
    return app.exec();
}
