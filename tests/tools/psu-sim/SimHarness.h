#pragma once

// Starts psu-sim as a process and talks to its pseudo-terminal with plain POSIX calls, so
// that the tests depend on nothing but the simulator itself.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace SimHarness {

inline QString simulatorPath()
{
    return QStringLiteral(PSU_SIM_BINARY);
}

// psu-sim in pty mode; the first line of its standard output names the slave.
class Simulator
{
public:
    ~Simulator()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    bool start(const QStringList &arguments)
    {
        process.start(simulatorPath(), arguments);
        if (!process.waitForStarted(10000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (!process.canReadLine() && clock.elapsed() < 10000) {
            if (!process.waitForReadyRead(200) && process.state() == QProcess::NotRunning)
                return false;
        }
        const QByteArray line = process.readLine().trimmed();
        if (!line.startsWith("PTY /dev/"))
            return false;
        slavePath = QString::fromLocal8Bit(line.mid(4));
        return true;
    }

    QProcess process;
    QString slavePath;
};

// The client side of the line.
class Line
{
public:
    ~Line() { close(); }

    bool open(const QString &path)
    {
        fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        return fd >= 0;
    }

    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool send(const QByteArray &bytes)
    {
        qint64 done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
            if (n < 0 && errno != EINTR && errno != EAGAIN)
                return false;
            if (n > 0)
                done += n;
        }
        return true;
    }

    // Waits up to timeoutMs for input; returns false on time-out, and also when the line has
    // gone (then hungUp is set).
    bool readSome(int timeoutMs)
    {
        pollfd entry {fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready <= 0)
            return false;
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, int(n));
            ++reads;
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR) || (entry.revents & POLLHUP))
            hungUp = true;
        return false;
    }

    // Reads until `count` bytes have arrived or timeoutMs has passed.
    QByteArray readBytes(int count, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (received.size() < count && !hungUp) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                break;
            readSome(int(left));
        }
        return take(count);
    }

    // One line with its terminator, or whatever arrived within timeoutMs.
    QByteArray readLine(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!received.contains('\n') && !hungUp) {
            const qint64 left = timeoutMs - clock.elapsed();
            if (left <= 0)
                break;
            readSome(int(left));
        }
        const int end = received.indexOf('\n');
        return take(end < 0 ? received.size() : end + 1);
    }

    QByteArray query(const QByteArray &command, int timeoutMs = 3000)
    {
        if (!send(command + '\n'))
            return QByteArray();
        return readLine(timeoutMs);
    }

    QByteArray take(int count)
    {
        const QByteArray head = received.left(count);
        received.remove(0, head.size());
        return head;
    }

    int fd = -1;
    QByteArray received;
    int reads = 0;
    bool hungUp = false;
};

} // namespace SimHarness
