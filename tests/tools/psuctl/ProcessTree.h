#ifndef MYDMM_PROCESSTREE_H
#define MYDMM_PROCESSTREE_H

// The process that psu-sim runs under --exec, found in /proc, so that a test can signal the
// host tool itself; and whether a port's lock file is one that a test's own runs left.

#include <SerialLock.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

// The parent of a process, or 0 when it is gone.
inline qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toLongLong();
}

// Whether the process descends from this one (the test's own runs and what they started).
inline bool startedHere(qint64 pid)
{
    const qint64 self = QCoreApplication::applicationPid();
    for (int depth = 0; pid > 1 && depth < 64; ++depth, pid = parentOf(pid)) {
        if (pid == self)
            return true;
    }
    return false;
}

// A lock file on the port that the test's runs hold or left behind. Port names are picked
// from a shared range and let go when a run ends, so another run on the machine may hold the
// name's lock file by now: that one is alive and none of the test's.
inline bool lockOfOurs(const QString &portName)
{
    if (!QFile::exists(SerialLock::lockFilePath(portName)))
        return false;
    const std::optional<SerialLock::Holder> holder = SerialLock::holder(portName);
    return !holder || !holder->running || startedHere(holder->pid);
}

// The process id of the child of `parent` (psu-sim runs one), or 0.
inline qint64 childOf(qint64 parent)
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == parent)
            return pid;
    }
    return 0;
}

#endif // MYDMM_PROCESSTREE_H
