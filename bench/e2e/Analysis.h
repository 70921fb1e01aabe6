#ifndef BENCH_ANALYSIS_H
#define BENCH_ANALYSIS_H

#include "Timeline.h"

#include <QtCore/QByteArray>
#include <QtCore/QVector>

#include <vector>

// Pacing of the driver's worker: the pause before every record and the longest reply wait.
constexpr double pauseMs = 100.0;
constexpr double replyTimeoutMs = 2000.0;

// Nearest-rank percentile (p in 0..100) of values; 0 for none.
double percentile(QVector<double> values, double p);
double mean(const QVector<double> &values);

// The poll cycles published between two Cycle events of the timeline.
struct CycleStats
{
    int cycles = 0;
    double periodMeanMs = 0;
    double periodP50Ms = 0;
    double periodP99Ms = 0;
    double periodMaxMs = 0;
    // Per cycle: one pause per record (the two markers and every sending) plus every reply
    // round trip as measured, or the full reply wait for a sending that got none.
    double floorMeanMs = 0;
    double replyMeanMs = 0; // one reply round trip, from the write to the end of the reply line
    double replyP99Ms = 0;
    double repliesPerCycle = 0;
    double sendingsPerCycle = 0;
    int unanswered = 0;
    // The queries written in the first measured cycle, in order (empty when their texts were
    // not kept).
    QVector<QByteArray> queries;
};

// Cycles from the Cycle event at index first to the one at index last (both Cycle events).
CycleStats analyseCycles(const std::vector<TimelineEvent> &events, int first, int last);

// One command of the latency run: called at callNs, handed to the device at writeNs. The floor
// is what the pacing itself demands: the worker can take up the command only at its next free
// moment (freeNs: the reply it waits for arrives, or the pause before a marker or before a
// command without reply ends) and must then pause once before sending it.
struct LatencySample
{
    int sample = -1;
    QByteArray text;
    qint64 callNs = 0;
    qint64 writeNs = 0;
    qint64 freeNs = 0;
    qint64 callWallUs = 0;
    qint64 writeWallUs = 0;
    double latencyMs() const { return double(writeNs - callNs) / 1e6; }
    double floorMs() const { return double(freeNs - callNs) / 1e6 + pauseMs; }
};

// The Call events from index first on, each with the first command without reply written after
// it. Samples without such a write are left out.
QVector<LatencySample> analyseLatency(const std::vector<TimelineEvent> &events, int first);

#endif // BENCH_ANALYSIS_H
