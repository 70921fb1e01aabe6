#include "Analysis.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

bool isCommandWithoutReply(const TimelineEvent &event)
{
    return event.kind == TimelineEvent::Write && !event.query;
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

} // namespace

double percentile(QVector<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * values.size());
    const int index = std::clamp(int(rank) - 1, 0, values.size() - 1);
    return values.at(index);
}

double mean(const QVector<double> &values)
{
    if (values.isEmpty())
        return 0;
    double sum = 0;
    for (double value : values)
        sum += value;
    return sum / values.size();
}

CycleStats analyseCycles(const std::vector<TimelineEvent> &events, int first, int last)
{
    CycleStats stats;
    QVector<int> cycleEnds;
    for (int i = std::max(first, 0); i <= last && i < int(events.size()); ++i) {
        if (events.at(i).kind == TimelineEvent::Cycle)
            cycleEnds.append(i);
    }
    QVector<double> periods;
    QVector<double> floors;
    QVector<double> replies;
    int sendings = 0;
    for (int c = 1; c < cycleEnds.size(); ++c) {
        const int begin = cycleEnds.at(c - 1);
        const int end = cycleEnds.at(c);
        double waitsMs = 0;
        int cycleSendings = 0;
        for (int i = begin + 1; i < end; ++i) {
            const TimelineEvent &event = events.at(i);
            if (event.kind != TimelineEvent::Write)
                continue;
            ++cycleSendings;
            if (c == 1 && !event.text.isEmpty())
                stats.queries.append(event.text.trimmed());
            if (!event.query)
                continue;
            // The reply is the next line end before anything else is sent or published.
            int reply = -1;
            for (int j = i + 1; j <= end; ++j) {
                const TimelineEvent::Kind kind = events.at(j).kind;
                if (kind == TimelineEvent::ReplyLine) {
                    reply = j;
                    break;
                }
                if (kind == TimelineEvent::Write || kind == TimelineEvent::Cycle)
                    break;
            }
            if (reply < 0) {
                ++stats.unanswered;
                waitsMs += replyTimeoutMs;
            } else {
                const double roundTrip = ms(events.at(reply).ns - event.ns);
                replies.append(roundTrip);
                waitsMs += roundTrip;
            }
        }
        sendings += cycleSendings;
        periods.append(ms(events.at(end).ns - events.at(begin).ns));
        // The "BEGIN" and "END" markers are paced like every sending.
        floors.append((2 + cycleSendings) * pauseMs + waitsMs);
    }
    stats.cycles = periods.size();
    if (stats.cycles == 0)
        return stats;
    stats.periodMeanMs = mean(periods);
    stats.periodP50Ms = percentile(periods, 50);
    stats.periodP99Ms = percentile(periods, 99);
    stats.periodMaxMs = percentile(periods, 100);
    stats.floorMeanMs = mean(floors);
    stats.replyMeanMs = mean(replies);
    stats.replyP99Ms = percentile(replies, 99);
    stats.repliesPerCycle = double(replies.size()) / stats.cycles;
    stats.sendingsPerCycle = double(sendings) / stats.cycles;
    return stats;
}

QVector<LatencySample> analyseLatency(const std::vector<TimelineEvent> &events, int first)
{
    // Moments at which the worker is free to select its next record: a reply has arrived, a
    // command without reply has been handed over, or the pause before a marker has ended. The
    // end of the "END" pause shows as the published cycle; the "BEGIN" marker that follows is
    // not seen from outside, but it is selected at that moment, or right after the sending of a
    // command that was queued at that moment, and its pause ends one pause later.
    std::vector<qint64> free;
    bool callPending = false;
    bool beginAfterNextSending = false;
    for (const TimelineEvent &event : events) {
        switch (event.kind) {
        case TimelineEvent::ReplyLine:
            free.push_back(event.ns);
            break;
        case TimelineEvent::Write:
            if (event.query)
                break;
            free.push_back(event.ns);
            callPending = false;
            if (beginAfterNextSending) {
                free.push_back(event.ns + qint64(pauseMs * 1e6));
                beginAfterNextSending = false;
            }
            break;
        case TimelineEvent::Cycle:
            free.push_back(event.ns);
            if (callPending)
                beginAfterNextSending = true;
            else
                free.push_back(event.ns + qint64(pauseMs * 1e6));
            break;
        case TimelineEvent::Call:
            callPending = true;
            break;
        }
    }
    std::sort(free.begin(), free.end());

    QVector<LatencySample> samples;
    for (int i = std::max(first, 0); i < int(events.size()); ++i) {
        const TimelineEvent &call = events.at(i);
        if (call.kind != TimelineEvent::Call)
            continue;
        int write = -1;
        for (int j = i + 1; j < int(events.size()); ++j) {
            if (isCommandWithoutReply(events.at(j))) {
                write = j;
                break;
            }
        }
        if (write < 0)
            continue;
        const auto next = std::lower_bound(free.begin(), free.end(), call.ns);
        LatencySample sample;
        sample.sample = call.sample;
        sample.text = events.at(write).text.trimmed();
        sample.callNs = call.ns;
        sample.writeNs = events.at(write).ns;
        sample.freeNs = next == free.end() ? sample.writeNs : *next;
        sample.callWallUs = call.wallUs;
        sample.writeWallUs = events.at(write).wallUs;
        samples.append(sample);
    }
    return samples;
}
