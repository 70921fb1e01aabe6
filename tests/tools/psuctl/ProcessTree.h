#ifndef MYDMM_PROCESSTREE_H
#define MYDMM_PROCESSTREE_H

// The process that psu-sim runs under --exec, found in /proc, so that a test can signal the
// host tool itself.

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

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
