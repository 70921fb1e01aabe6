/*
 * Finds the lock file of a serial port and tells which process holds it. The functions build on
 * one another: inUseText() asks holder(), which reads the file that lockFilePath() picks and then
 * probes the PID found there. No result is kept, so each answer holds only for the moment of the
 * call.
 */
#include "SerialLock.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace SerialLock {

namespace {

// The folders QSerialPort tries, in its order (Qt 5.15, qserialport_unix.cpp).
QStringList lockFolders()
{
    return {QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"),
            QStringLiteral("/var/spool/locks"), QStringLiteral("/var/spool/uucp"),
            QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
}

bool processRunning(qint64 pid)
{
    // kill() takes zero and negative PIDs as process groups, so they would not test one process.
    if (pid <= 0)
        return false;
    // EPERM: it exists, under another user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

} // namespace

QString lockFilePath(const QString &portName)
{
    QString fileName = portName;
    if (fileName.startsWith(QLatin1String("/dev/")))
        fileName.remove(0, 5);
    // "/dev/pts/3" has become "pts/3" and ends as "/LCK..pts_3"; the leading slash is added after
    // this replacement, which would otherwise change it too.
    fileName.replace(QLatin1Char('/'), QLatin1Char('_'));
    fileName.prepend(QLatin1String("/LCK.."));
    for (const QString &folder : lockFolders()) {
        const QFileInfo info(folder);
        if (!info.isReadable())
            continue;
        const QString path = folder + fileName;
        if (QFileInfo::exists(path) || info.isWritable())
            return path;
    }
    return QString();
}

std::optional<Holder> holder(const QString &portName)
{
    const QString path = lockFilePath(portName);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return std::nullopt;
    Holder found;
    QString host;
    // Reading the lock info does not try to take the lock, so asking leaves the holder
    // undisturbed.
    if (!QLockFile(path).getLockInfo(&found.pid, &host, &found.program) || found.pid <= 0)
        return std::nullopt;
    found.running = processRunning(found.pid);
    return found;
}

QString inUseText(const QString &portName)
{
    const std::optional<Holder> held = holder(portName);
    if (!held || !held->running || held->pid == QCoreApplication::applicationPid())
        return QString();
    if (held->program.isEmpty())
        return QStringLiteral("in use by PID %1").arg(held->pid);
    return QStringLiteral("in use by PID %1 (%2)").arg(held->pid).arg(held->program);
}

} // namespace SerialLock
