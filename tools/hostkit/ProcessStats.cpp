/*
 * Takes a snapshot of what the process holds, from procfs and from the C library's allocator.
 * Parsing the status text is kept apart from reading the file, so the parser works on any text in
 * that form.
 */
#include "ProcessStats.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>

#include <malloc.h>

namespace HostKit {

ProcessStats ProcessStats::fromStatus(const QByteArray &status)
{
    ProcessStats stats;
    const struct
    {
        const char *key;
        long ProcessStats::*field;
    } keys[] = {{"VmRSS:", &ProcessStats::rssKb},
                {"RssAnon:", &ProcessStats::rssAnonKb},
                {"RssFile:", &ProcessStats::rssFileKb},
                {"VmHWM:", &ProcessStats::peakRssKb},
                {"Threads:", &ProcessStats::threads}};
    for (const QByteArray &line : status.split('\n')) {
        for (const auto &key : keys) {
            if (!line.startsWith(key.key))
                continue;
            // "VmRSS:\t   1234 kB", "Threads:\t3"
            bool ok = false;
            // simplified() turns the tab and the padding into single spaces: "1234 kB" is left and
            // its first word gives 1234. A line without a number leaves its field at -1.
            const long value
                = line.mid(int(qstrlen(key.key))).simplified().split(' ').value(0).toLong(&ok);
            if (ok)
                stats.*key.field = value;
        }
    }
    return stats;
}

ProcessStats ProcessStats::now()
{
    ProcessStats stats;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly))
        stats = fromStatus(status.readAll());
    // System adds what is no regular file, such as sockets and pipes.
    const QDir fds(QStringLiteral("/proc/self/fd"));
    if (fds.exists())
        stats.descriptors = long(fds.entryList(QDir::Files | QDir::System).size());
    stats.heapBytes = qint64(::mallinfo2().uordblks);
    return stats;
}

} // namespace HostKit
