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
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace SimHarness {

inline QString simulatorPath()
{
    return QStringLiteral(PSU_SIM_BINARY);
}

// psu-sim, by default in pty mode; the first line of its standard output names the port.
class Simulator
{
public:
    ~Simulator()
    {
        // SIGTERM first: a listed port's test bed only goes when psu-sim ends cleanly.
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }

    // Succeeds when the announcement starts with `prefix` ("LISTED " for a listed port).
    bool start(const QStringList &arguments, const QByteArray &prefix = "PTY /dev/")
    {
        process.start(simulatorPath(), arguments);
        if (!process.waitForStarted(10000))
            return false;
        announcement = nextLine(10000);
        if (!announcement.startsWith(prefix))
            return false;
        if (announcement.startsWith("PTY "))
            slavePath = QString::fromLocal8Bit(announcement.mid(4));
        return true;
    }

    // The next line of standard output, without its end; empty on time-out.
    QByteArray nextLine(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!process.canReadLine() && clock.elapsed() < timeoutMs) {
            if (!process.waitForReadyRead(200) && process.state() == QProcess::NotRunning)
                break;
        }
        return process.canReadLine() ? process.readLine().trimmed() : QByteArray();
    }

    // The slave path of the next "PTY" announcement (after the port came back); empty on
    // time-out.
    QString nextPty(int timeoutMs)
    {
        const QByteArray line = nextLine(timeoutMs);
        return line.startsWith("PTY /dev/") ? QString::fromLocal8Bit(line.mid(4)) : QString();
    }

    // Waits until `text` has appeared `count` times on standard error, which collects in
    // `errors`.
    bool awaitError(const QByteArray &text, int count, int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            errors += process.readAllStandardError();
            if (errors.count(text) >= count)
                return true;
            if (clock.elapsed() >= timeoutMs || process.state() == QProcess::NotRunning)
                return false;
            // Reads standard error too while it waits for standard output.
            process.waitForReadyRead(5);
        }
    }

    // Open descriptors of the simulator process, -1 if they cannot be read.
    int descriptorCount() const
    {
        const QByteArray path = "/proc/" + QByteArray::number(process.processId()) + "/fd";
        DIR *dir = ::opendir(path.constData());
        if (!dir)
            return -1;
        int count = 0;
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.')
                ++count;
        }
        ::closedir(dir);
        return count;
    }

    QProcess process;
    QByteArray announcement;
    QString slavePath;
    QByteArray errors;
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
