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
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace HostKit;

namespace {

pid_t simulatorPid = -1;

// Signals for psuctl while the simulator runs it: the simulator ends its child, which closes
// the port and prints its summary, and psuctl passes on what it still prints.
void forwardToSimulator(int)
{
    const int savedErrno = errno;
    if (simulatorPid > 0)
        ::kill(simulatorPid, SIGTERM);
    errno = savedErrno;
}

void writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // standard error is gone: nothing to tell anyone
        data += n;
        size -= size_t(n);
    }
}

// Passes the simulator's standard error on, all but its announcement of the port, which is
// for programs that start it and says nothing to a user; --verbose shows it.
void passOn(const QByteArray &line)
{
    if (!line.startsWith("LISTED /dev/"))
        writeAll(STDERR_FILENO, line.constData(), size_t(line.size()));
}

int waitForSimulator(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return ExitFailure;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : ExitFailure;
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
    std::fflush(stderr);

    // With --verbose nothing is held back: the simulator takes this process over.
    int errorPipe[2] = {-1, -1};
    if (!options.verbose && ::pipe2(errorPipe, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "psuctl: cannot start the simulator: pipe: %s\n",
                     std::strerror(errno));
        return ExitFailure;
    }
    const pid_t pid = options.verbose ? 0 : ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "psuctl: cannot start the simulator: fork: %s\n",
                     std::strerror(errno));
        return ExitFailure;
    }
    if (pid == 0) {
        if (!options.verbose)
            ::dup2(errorPipe[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        const QByteArray message = QByteArrayLiteral("psuctl: cannot start the simulator ")
            + options.simulatorPath.toLocal8Bit() + QByteArrayLiteral(": ")
            + QByteArray(std::strerror(errno)) + '\n';
        writeAll(STDERR_FILENO, message.constData(), size_t(message.size()));
        if (options.verbose)
            return ExitFailure;
        ::_exit(ExitFailure);
    }

    ::close(errorPipe[1]);
    simulatorPid = pid;
    struct sigaction action
    { };
    action.sa_handler = forwardToSimulator;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signalNumber, &action, nullptr);
    // A closed standard error fails the write, and the rest is still read so that the
    // simulator never blocks on a full pipe.
    ::signal(SIGPIPE, SIG_IGN);

    QByteArray pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, int(n));
        int end;
        while ((end = pending.indexOf('\n')) >= 0) {
            passOn(pending.left(end + 1));
            pending.remove(0, end + 1);
        }
    }
    if (!pending.isEmpty())
        passOn(pending);
    ::close(errorPipe[0]);
    return waitForSimulator(pid);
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
    QCoreApplication app(argc, argv);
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

    if (!options.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    // A hang-up or a closed pipe ends the run as an interrupt does: with the port closed (no
    // stale lock file) and the summary printed. A write to a closed standard output fails with
    // EPIPE first and ends the run as lost output.
    SignalPipe signalPipe;
    QString error;
    if (!signalPipe.install(&error, {SIGINT, SIGTERM, SIGHUP, SIGPIPE})) {
        std::fprintf(stderr, "psuctl: cannot install signal handlers: %s\n", qPrintable(error));
        return ExitFailure;
    }

    HostSession session(options);
    QObject::connect(&signalPipe, &SignalPipe::received, &session,
                     [&session, told = false](int signalNumber) mutable {
                         // One line, however many signals come before the end.
                         if (!told)
                             std::fprintf(stderr, "psuctl: interrupted by %s, closing\n",
                                          signalName(signalNumber));
                         told = true;
                         session.finish(ExitInterrupted);
                     });

    const int started = session.start();
    if (started != ExitSuccess)
        return started;
    return app.exec();
}
