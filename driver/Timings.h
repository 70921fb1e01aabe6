#ifndef MYDMM_TIMINGS_H
#define MYDMM_TIMINGS_H

// How the worker paces the exchange and how long the owner waits for it to stop. The defaults
// are the driver's timings; only tests set others, through MyDmmTestAccess.
struct Timings
{
    int pauseMs = 100; // before every record, markers and sendings again included
    int replyWaitMs = 2000; // for the reply to a command that expects one
    int tries = 3; // sendings of a record before it is given up without a reply
    int stopWaitMs = 3000; // for the worker to end after the stop request
    int closeWaitMs = 5000; // further, before close() leaves a worker that has not ended
    // Host commands go out ahead of polling, but a stream of them must not hold the line: at
    // most this many in a row, and then one for each poll record sent, so that under any
    // stream every other record polls.
    int hostRun = 8;
};

#endif // MYDMM_TIMINGS_H
