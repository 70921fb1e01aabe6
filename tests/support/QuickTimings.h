#ifndef MYDMM_QUICKTIMINGS_H
#define MYDMM_QUICKTIMINGS_H

// Short timings for tests in which the order of events is the point, not the length of a
// pause or a wait. The pause and the reply wait still leave wide room for an answer of
// FakeInstrument (5 ms) on a loaded machine or under valgrind.

#include "Timings.h"

inline Timings quickTimings()
{
    Timings timings;
    timings.pauseMs = 20;
    timings.replyWaitMs = 500;
    timings.stopWaitMs = 300;
    timings.closeWaitMs = 400;
    return timings;
}

#endif // MYDMM_QUICKTIMINGS_H
