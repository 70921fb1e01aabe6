/*
 * Opens pseudo-terminals and prepares descriptors for use as serial lines. openMaster() looks for
 * a terminal whose number has no lock file and hands over its master end, which can then go
 * through makeRaw() and setDescriptorFlags(). No state is kept between calls; a failure puts the
 * failed step and the text of errno into *error, which stays untouched on success.
 */
#include "PseudoTerminal.h"

#include <PsuLine.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QVector>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// termios wants the constant B115200, not the number, so lineSpeed cannot follow PsuLine by
// itself; a change there stops the build here.
static_assert(PsuLine::baudRate == 115200 && PsuLine::dataBits == 8
                  && PsuLine::stopBits == QSerialPort::OneStop
                  && PsuLine::parity == QSerialPort::NoParity,
              "the terminal settings below spell the supply's line");
constexpr speed_t lineSpeed = B115200;

// Reads errno, so it has to run before another call can change it, such as the close() after a
// failed step.
QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(errno)));
}

// "/dev/pts/5" gives "LCK..pts_5"; a file of that name in either folder counts as a lock, whoever
// left it.
bool portLocked(const QString &path)
{
    // The name QSerialPort gives the lock file of /dev/pts/N, in the directories it uses.
    const QString lockName = QStringLiteral("LCK..")
        + path.mid(int(std::strlen("/dev/"))).replace(QLatin1Char('/'), QLatin1Char('_'));
    for (const QString &dir : {QStringLiteral("/var/lock"), QDir::tempPath()}) {
        if (QFileInfo::exists(dir + QLatin1Char('/') + lockName))
            return true;
    }
    return false;
}

} // namespace

int PseudoTerminal::openMaster(QString *slavePath, QString *error)
{
    QVector<int> skipped; // held until a free number is found, so that it is not handed out again
    int master = -1;
    char name[128];
    for (;;) {
        const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            *error = systemError("posix_openpt");
            break;
        }
        if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, name, sizeof name) != 0) {
            *error = systemError("preparing the pseudo-terminal");
            ::close(fd);
            break;
        }
        // With 16 numbers skipped the next one is taken even if locked, so lock files left behind
        // cannot keep the loop going.
        if (!portLocked(QString::fromLocal8Bit(name)) || skipped.size() >= 16) {
            master = fd;
            *slavePath = QString::fromLocal8Bit(name);
            break;
        }
        skipped << fd;
    }
    // Runs after a failure too, when master is still -1.
    for (int fd : qAsConst(skipped))
        ::close(fd);
    return master;
}

bool PseudoTerminal::makeRaw(int fd, QString *error)
{
    termios settings {};
    if (::tcgetattr(fd, &settings) != 0) {
        *error = systemError("tcgetattr");
        return false;
    }
    ::cfmakeraw(&settings);
    // Ignores the modem control lines and enables receiving.
    settings.c_cflag |= CLOCAL | CREAD;
    // A blocking read returns as soon as one byte is there, without a timeout.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    ::cfsetispeed(&settings, lineSpeed);
    ::cfsetospeed(&settings, lineSpeed);
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        *error = systemError("tcsetattr");
        return false;
    }
    return true;
}

bool PseudoTerminal::setDescriptorFlags(int fd, bool nonBlocking, QString *error)
{
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0) {
        *error = systemError("fcntl(F_SETFD)");
        return false;
    }
    // The mode belongs to the open file description, so duplicates of fd change with it. When not
    // asked for, it is left as found, not set to blocking.
    if (nonBlocking) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            *error = systemError("fcntl(F_SETFL)");
            return false;
        }
    }
    return true;
}
