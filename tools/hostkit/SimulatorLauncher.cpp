#include "SimulatorLauncher.h"

#include "OutputWriter.h"

#include "ExitCode.h"
#include "PluginHost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace HostKit {

namespace {

// The simulator run() waits for, for the signal handlers.
volatile pid_t runningSimulator = -1;

// Runs as a signal handler, so it only calls kill() and keeps errno as it was. The test for a
// positive pid matters: kill() with -1 would signal every process it may reach, and with 0 its own
// process group.
void endSimulator(int)
{
    const int savedErrno = errno;
    if (runningSimulator > 0)
        ::kill(runningSimulator, SIGTERM);
    errno = savedErrno;
}

void writeAll(int fd, const char *data, size_t size)
{
    // write() may take only part of the data, so each round goes on from the first byte not yet
    // written.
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

// The announcement is for programs; a user is told only which name the simulator picked.
void passOn(OutputWriter &err, const QByteArray &line, const QByteArray &application)
{
    if (!SimulatorLauncher::isAnnouncement(line)) {
        err.write(line);
        return;
    }
    const QByteArray node = line.mid(int(std::strlen("LISTED "))).split(' ').value(0);
    err.write(application + ": simulated supply listed as " + node.mid(node.lastIndexOf('/') + 1)
              + '\n');
}

// argv for execv(), made before a fork so that the child allocates nothing.
class Argv
{
public:
    explicit Argv(const QStringList &parts)
    {
        for (const QString &part : parts)
            m_storage.push_back(part.toLocal8Bit());
        // The pointers lead into m_storage, so they are valid only while this object lives.
        // execv() finds the end of the list by the null pointer added last.
        for (QByteArray &part : m_storage)
            m_argv.push_back(part.data());
        m_argv.push_back(nullptr);
    }
    char *const *data() { return m_argv.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_argv;
};

// Gives a status the way a shell does: an exit with 3 returns 3, an end by SIGTERM (15) returns
// 128 + 15 = 143. A wait that fails for any reason but an interruption returns ExitFailure.
int waitFor(pid_t pid)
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

} // namespace

QString SimulatorLauncher::listedName()
{
    return QStringLiteral("auto");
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
    // With simulatorArgs {"-x"} and childCommand {"host", "list"} the line ends in `-x --exec --
    // host list`, which keeps the simulator's options apart from those of the child.
    QStringList command {simulatorPath, QStringLiteral("--listed"), listedName(),
                         QStringLiteral("--usb"), PluginHost::usbId()};
    command += simulatorArgs;
    command << QStringLiteral("--exec") << QStringLiteral("--");
    command += childCommand;
    return command;
}

// A file that exists but may not be executed counts as not found too.
QString SimulatorLauncher::missing(const QString &simulatorPath)
{
    if (QFileInfo(simulatorPath).isExecutable())
        return QString();
    return QStringLiteral("simulator not found at %1").arg(simulatorPath);
}

bool SimulatorLauncher::isAnnouncement(const QByteArray &line)
{
    return line.startsWith("LISTED /dev/");
}

QString SimulatorLauncher::exec(const QString &simulatorPath, const QStringList &simulatorArgs,
                                const QStringList &childCommand)
{
    QString error = missing(simulatorPath);
    if (!error.isEmpty())
        return error;
    Argv argv(command(simulatorPath, simulatorArgs, childCommand));
    // A successful execv() discards the stdio buffers, so text printed so far has to go out first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(argv.data()[0], argv.data());
    return QStringLiteral("cannot start the simulator %1: %2")
        .arg(simulatorPath, QString::fromLocal8Bit(std::strerror(errno)));
}

int SimulatorLauncher::run(const QString &simulatorPath, const QStringList &simulatorArgs,
                           const QStringList &childCommand, QString *error)
{
    *error = missing(simulatorPath);
    if (!error->isEmpty())
        return -1;
    Argv argv(command(simulatorPath, simulatorArgs, childCommand));
    const QByteArray application = QCoreApplication::applicationName().toLocal8Bit();
    const QByteArray failed
        = application + ": cannot start the simulator " + simulatorPath.toLocal8Bit() + ": ";
    std::fflush(stdout);
    std::fflush(stderr);

    int errorPipe[2] = {-1, -1};
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        *error = QStringLiteral("cannot start the simulator: pipe: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return -1;
    }
    // Handlers first, so that no signal between the fork and them is lost; the pid is set
    // before the parent can receive one meant for the child.
    struct sigaction action
    { };
    action.sa_handler = endSimulator;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    const int forwarded[] = {SIGINT, SIGTERM, SIGHUP};
    struct sigaction previous[3], previousPipe;
    sigset_t blocked, saved;
    ::sigemptyset(&blocked);
    for (int signalNumber : forwarded)
        ::sigaddset(&blocked, signalNumber);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    for (int i = 0; i < 3; ++i)
        ::sigaction(forwarded[i], &action, &previous[i]);
    struct sigaction ignore
    { };
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previousPipe);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The simulator, and with it its child, ends with this process even when this one is
        // killed outright.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(ExitFailure);
        // The simulator starts with the dispositions and mask it would have had from a shell.
        for (int signalNumber : forwarded)
            ::signal(signalNumber, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        ::dup2(errorPipe[1], STDERR_FILENO);
        ::execv(argv.data()[0], argv.data());
        const char *reason = std::strerror(errno);
        writeAll(STDERR_FILENO, failed.constData(), size_t(failed.size()));
        writeAll(STDERR_FILENO, reason, std::strlen(reason));
        writeAll(STDERR_FILENO, "\n", 1);
        ::_exit(ExitFailure);
    }
    const int forkErrno = errno;
    runningSimulator = pid;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(errorPipe[1]);

    int result = -1;
    if (pid < 0) {
        *error = QStringLiteral("cannot start the simulator: fork: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(forkErrno)));
    } else {
        // Read to the end even when standard error is gone, so that the simulator never
        // blocks on a full pipe; and passed on through a writer that never waits for the
        // reader, so that a reader that stops reading cannot keep this process from ending
        // with the simulator.
        OutputWriter err(STDERR_FILENO);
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
                passOn(err, pending.left(end + 1), application);
                pending.remove(0, end + 1);
            }
        }
        if (!pending.isEmpty())
            passOn(err, pending, application);
        result = waitFor(pid);
        // What is left gets a short while, less when the reader takes nothing.
        err.flush(1500, 250);
    }
    ::close(errorPipe[0]);
    runningSimulator = -1;
    for (int i = 0; i < 3; ++i)
        ::sigaction(forwarded[i], &previous[i], nullptr);
    ::sigaction(SIGPIPE, &previousPipe, nullptr);
    return result;
}

} // namespace HostKit
