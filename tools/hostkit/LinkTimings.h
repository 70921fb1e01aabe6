#ifndef MYDMM_LINKTIMINGS_H
#define MYDMM_LINKTIMINGS_H

#include <Protocol.h>
#include <Timings.h>

#include <iterator>

namespace HostKit {

// How long a host waits for what the driver does, from the driver's own timings, so that no
// host time-out is a guess of its own.
struct LinkTimings
{
    Timings driver;

    // The longest one record can hold the line: its pause and every sending's reply wait.
    int recordMs() const { return driver.pauseMs + driver.tries * driver.replyWaitMs; }
    // Records of one poll cycle, its two markers included.
    static constexpr int cycleRecords = int(std::size(Protocol::pollCommands)) + 2;
    // The shortest a poll cycle can take: the pause before each of its records, and no reply
    // time at all.
    int shortestCycleMs() const { return cycleRecords * driver.pauseMs; }
    // Until `commands` more host commands have gone out: each may wait for the record on the
    // line and for one poll record before it.
    int writeWithinMs(int commands) const { return (commands + 1) * (recordMs() + driver.pauseMs); }
    // Until the first reading of a run: one record given up in full (the driver tells the
    // link lost then), a whole cycle's pacing and one more reply wait. A supply that has given
    // no reading by then does not answer.
    int firstReadingWithinMs() const { return recordMs() + shortestCycleMs() + driver.replyWaitMs; }
    // After a record went unanswered in all its tries (the link lost), the next one goes out
    // after its pause and a live instrument answers it within its reply wait: silence beyond
    // that is the instrument's.
    int silentAfterLossMs() const { return driver.pauseMs + driver.replyWaitMs; }
    // Until a status word is read after a write: at most a whole cycle of records, each
    // answered within its wait.
    int statusWithinMs() const { return cycleRecords * (driver.pauseMs + driver.replyWaitMs); }
};

} // namespace HostKit

#endif // MYDMM_LINKTIMINGS_H
