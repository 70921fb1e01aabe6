#include "NameClaim.h"

#include <SerialLock.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Beside QSerialPort's lock files, which every process that opens ports can write.
QString claimPath(const QString &name)
{
    QString folder = QFileInfo(SerialLock::lockFilePath(name)).path();
    if (folder.isEmpty() || folder == QLatin1String("."))
        folder = QDir::tempPath();
    return folder + QStringLiteral("/mydmm-sim.") + name;
}

} // namespace

NameClaim::~NameClaim()
{
    release();
}

bool NameClaim::claimFree(const QString &prefix, QString *error)
{
    QString holder;
    for (int n = first; n <= last; ++n) {
        const QString name = prefix + QString::number(n);
        const int claimed = tryClaim(name, &holder);
        if (claimed > 0)
            return true;
        if (claimed < 0)
            break;
    }
    *error = QStringLiteral("no free port name from %1%2 to %1%3 (the last: %4)")
                 .arg(prefix)
                 .arg(first)
                 .arg(last)
                 .arg(holder);
    return false;
}

int NameClaim::tryClaim(const QString &name, QString *holder)
{
    release();
    const QString path = claimPath(name);
    const QByteArray encoded = QFile::encodeName(path);
    // A claim file unlinked by its last holder between open and flock is not a claim: open
    // again until the file locked is the one that the path names.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Read only, so that simulators of other users can lock the same file; never through a
        // link planted in the shared folder.
        const int fd
            = ::open(encoded.constData(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            *holder = QStringLiteral("cannot create %1: %2")
                          .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return 0;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            *holder = QStringLiteral("claimed by another simulator");
            return 0;
        }
        struct stat opened
        { };
        struct stat named
        { };
        if (::fstat(fd, &opened) != 0 || ::stat(encoded.constData(), &named) != 0
            || opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        // A program outside the simulators (a test with a fixed name, a real port of that
        // name) holds the port itself.
        const QString inUse = SerialLock::inUseText(name);
        if (!inUse.isEmpty()) {
            ::close(fd);
            *holder = inUse;
            return 0;
        }
        m_fd = fd;
        m_path = path;
        m_name = name;
        return 1;
    }
    *holder = QStringLiteral("cannot claim %1: it keeps being replaced").arg(path);
    return -1;
}

void NameClaim::release()
{
    if (m_fd < 0)
        return;
    // Unlinked while still locked: whoever opened it meanwhile sees another file at the path
    // and tries again.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_name.clear();
}
