/*
 * Talks to a device object through the master end of a pseudo-terminal while both live in one
 * thread. openPty() or adopt() supplies the descriptor and makes it non-blocking. send() and
 * receive() then try the system call first and, when it moves nothing, let pollOnce() run the
 * event loop so that the other end can work. hangUp() and release() end the use, and m_owned
 * decides how the descriptor is let go.
 */
#include "TtyMaster.h"

#include <PseudoTerminal.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// One short round of the event loop, then up to 5 ms waiting for the master end.
bool pollOnce(int fd, short events)
{
    // The device object's notifiers run from here; without this round both ends would wait for
    // each other.
    QCoreApplication::processEvents();
    pollfd pfd {};
    pfd.fd = fd;
    pfd.events = events;
    return ::poll(&pfd, 1, 5) > 0 && (pfd.revents & events) != 0;
}

} // namespace

TtyMaster::~TtyMaster()
{
    hangUp();
}

bool TtyMaster::openPty()
{
    hangUp();
    QString error;
    QString slavePath;
    const int fd = PseudoTerminal::openMaster(&slavePath, &error);
    if (fd < 0) {
        m_error = error;
        return false;
    }
    m_fd = fd;
    m_owned = true;
    // Bytes pass unchanged in both directions.
    if (!PseudoTerminal::makeRaw(m_fd, &error)) {
        m_error = error;
        return false;
    }
    m_slavePath = slavePath;
    return adopt(m_fd);
}

bool TtyMaster::adopt(int fd)
{
    if (fd < 0)
        return fail(QStringLiteral("no master end"));
    // openPty() comes here with its own m_fd, which must stay open and owned. A different
    // descriptor replaces the current one and counts as borrowed.
    if (fd != m_fd) {
        hangUp();
        m_fd = fd;
        m_owned = false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(QStringLiteral("fcntl"));
    return true;
}

bool TtyMaster::send(const QByteArray &bytes, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    qsizetype done = 0;
    while (m_fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail(QStringLiteral("write"));
        // Looked at only after a write that took nothing, so a timeout of 0 still gets one
        // attempt.
        if (deadline.hasExpired())
            return fail(QStringLiteral("write timed out after %1 of %2 bytes")
                            .arg(QString::number(done), QString::number(bytes.size())));
        pollOnce(m_fd, POLLOUT);
    }
    return m_fd >= 0;
}

QByteArray TtyMaster::receive(int count, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray got;
    char buffer[4096];
    while (m_fd >= 0 && got.size() < count) {
        // One read takes up to 4096 bytes, so the result can be longer than count. The surplus is
        // returned, not kept for the next call.
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            got.append(buffer, int(n));
            continue;
        }
        // EIO: no slave end is open (not yet, or no more).
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
            fail(QStringLiteral("read"));
            break;
        }
        if (deadline.hasExpired())
            break;
        pollOnce(m_fd, POLLIN);
    }
    return got;
}

QByteArray TtyMaster::drain(int timeoutMs)
{
    // The count is out of reach, so it is the timeout that ends the wait.
    return receive(INT_MAX, timeoutMs);
}

void TtyMaster::hangUp()
{
    if (m_fd < 0)
        return;
    if (m_owned) {
        ::close(m_fd);
    } else {
        // The owner closes this number later: put /dev/null in its place, which drops the last
        // reference to the master end all the same.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, m_fd);
            ::close(null);
        }
    }
    m_fd = -1;
    m_owned = false;
}

void TtyMaster::release()
{
    if (m_owned)
        hangUp();
    m_fd = -1;
    m_slavePath.clear();
}

bool TtyMaster::fail(const QString &what)
{
    m_error = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
}
