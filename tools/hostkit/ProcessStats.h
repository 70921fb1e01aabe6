#ifndef MYDMM_PROCESSSTATS_H
#define MYDMM_PROCESSSTATS_H

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

namespace HostKit {

// The resources this process holds at one moment, for soak runs and benchmarks. -1 where a
// figure cannot be read.
struct ProcessStats
{
    long rssKb = -1; // resident memory
    long rssAnonKb = -1; // of it, anonymous: heap, stacks, the allocator's arenas
    long rssFileKb = -1; // of it, mapped files: code and data of the program and its libraries
    long peakRssKb = -1; // the most resident memory so far
    long threads = -1;
    long descriptors = -1; // open file descriptors
    qint64 heapBytes = -1; // allocated by malloc and in use

    // Reads /proc/self/status once, the descriptor table and the allocator.
    static ProcessStats now();
    // The figures that the text of /proc/<pid>/status holds; the others stay -1.
    static ProcessStats fromStatus(const QByteArray &status);
};

} // namespace HostKit

#endif // MYDMM_PROCESSSTATS_H
