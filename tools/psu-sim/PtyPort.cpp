/*
 * Opens a pseudo-terminal pair, keeps both ends and can publish the slave under a symbolic link.
 * open() must succeed before createLink(), because the link points to the slave path stored there.
 * close() undoes both and copes with a half-opened port, so it also serves as the error path, the
 * destructor and the first step of a reopen.
 */
#include "PtyPort.h"

#include <PseudoTerminal.h>

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PsuSim {

namespace {

QString systemError(const char *what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

} // namespace

PtyPort::~PtyPort()
{
    close();
}

bool PtyPort::open(QString *error)
{
    // Must run before openMaster() is given m_slavePath to fill: close() compares the old link's
    // target with the old path.
    close();
    m_master = PseudoTerminal::openMaster(&m_slavePath, error);
    if (m_master < 0)
        return false;
    const QByteArray name = QFile::encodeName(m_slavePath);
    m_slave = ::open(name.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        *error = systemError("opening the pseudo-terminal slave");
        close();
        return false;
    }
    if (!PseudoTerminal::makeRaw(m_slave, error)
        || !PseudoTerminal::setDescriptorFlags(m_master, true, error)) {
        close();
        return false;
    }
    return true;
}

bool PtyPort::createLink(const QString &path, QString *error)
{
    const QByteArray target = QFile::encodeName(m_slavePath);
    const QByteArray link = QFile::encodeName(path);
    struct stat info
    { };
    // lstat() examines the link itself, so a dangling link is found too; stat() would fail on it,
    // and symlink() would then stop with EEXIST.
    if (::lstat(link.constData(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            *error = QStringLiteral("%1 exists and is not a symbolic link").arg(path);
            return false;
        }
        if (::unlink(link.constData()) != 0) {
            *error = systemError("removing the old link");
            return false;
        }
    }
    if (::symlink(target.constData(), link.constData()) != 0) {
        *error = QStringLiteral("cannot create link %1: %2")
                     .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    m_link = path;
    return true;
}

void PtyPort::close()
{
    if (!m_link.isEmpty()) {
        // Only remove the link if it is still ours.
        const QByteArray link = QFile::encodeName(m_link);
        char target[256];
        const ssize_t n = ::readlink(link.constData(), target, sizeof target);
        if (n > 0 && QByteArray(target, int(n)) == QFile::encodeName(m_slavePath))
            ::unlink(link.constData());
        m_link.clear();
    }
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    // With -1 in place, a second close() cannot close a descriptor number that has been reused
    // since.
    m_slave = -1;
    m_master = -1;
}

} // namespace PsuSim
