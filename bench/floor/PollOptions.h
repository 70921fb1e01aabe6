#ifndef MYDMM_POLLOPTIONS_H
#define MYDMM_POLLOPTIONS_H

#include <string>

// The command line of a reference poller.
struct PollOptions
{
    std::string port; // device path
    std::string out; // JSON file for the results
    double seconds = 90; // measured polling, after the warm-up
    int cycles = 0; // when above 0: measured cycles instead of seconds
    int warmupCycles = 3;

    // Reads argv; returns -1 to go on, otherwise the exit code (0 after --help, 2 on an error).
    // Without --port the port is PSU_SIM_PORT, under /dev when it is a bare name (a listed
    // port of the test bed).
    int parse(int argc, char **argv, const char *tool, const char *description);
};

#endif // MYDMM_POLLOPTIONS_H
