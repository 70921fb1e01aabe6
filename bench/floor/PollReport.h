#ifndef MYDMM_POLLREPORT_H
#define MYDMM_POLLREPORT_H

#include "PollOptions.h"

#include <string>
#include <vector>

// What a reference poller measures: cycle periods and their floor (the pauses plus the reply
// waits of the cycle), reply round trips, and the process's CPU time and context switches over
// the measured window, which starts at the end of the last warm-up cycle. Used from one thread.
class PollReport
{
public:
    PollReport(const PollOptions &options, const char *tool);

    // A record goes out after one pause.
    void paused();
    // The reply to a query arrived roundTripMs after the query was written; it is read as the
    // driver reads it (hexadecimal status word, decimal numbers).
    void replied(double roundTripMs, const std::string &reply, bool hex);
    // A try went unanswered for the whole reply time-out.
    void unanswered();
    // The cycle ends (its END marker); true when the polling is done.
    bool cycleEnded();

    // Writes the results; false with the reason in *error.
    bool write(std::string *error) const;
    // One line on standard error, for the log of a run.
    void summary() const;

private:
    struct Usage
    {
        long long ns = 0;
        double userS = 0;
        double systemS = 0;
        long voluntary = 0;
        long involuntary = 0;
        static Usage now();
    };

    PollOptions m_options;
    const char *m_tool;
    int m_cycles = 0; // all ended so far, warm-up included
    bool m_measuring = false;
    bool m_done = false;
    Usage m_start;
    Usage m_end;
    long long m_lastEndNs = 0;
    double m_cycleFloorMs = 0;
    std::vector<double> m_periodsMs;
    std::vector<double> m_floorsMs;
    std::vector<double> m_repliesMs;
    int m_unanswered = 0;
    int m_badReplies = 0;
    double m_checksum = 0;
};

#endif // MYDMM_POLLREPORT_H
