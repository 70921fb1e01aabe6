#ifndef MYDMM_EXITCODE_H
#define MYDMM_EXITCODE_H

namespace HostKit {

// Exit codes of the host tools (psuctl, bench_host). 0, 1, 2 and 127 mean what they mean for
// psu-sim: psuctl without a port runs itself under the simulator, which then exits with either
// its own code or psuctl's, and both must read the same.
enum ExitCode {
    ExitSuccess = 0,
    ExitFailure = 1, // the run could not be set up: no simulator, no signal handling
    ExitUsage = 2, // bad command line, also an option passed on to the simulator
    ExitPlugin = 3, // the plug-in does not load or is of the wrong kind
    ExitPort = 4, // the port is unknown or cannot be opened
    ExitVanished = 5, // the port vanished
    ExitOutput = 6, // an output file cannot be written
    ExitStalled = 7, // nothing was published or sent for too long
    ExitRange = 8, // a setting is outside the range of the supply that answered
    ExitSilent = 9, // the instrument never answered in time, or was silent when the run ended
    ExitCannotRun = 127, // the simulator could not run the command it was given
    ExitInterrupted = 130, // SIGINT or SIGTERM
};

} // namespace HostKit

#endif // MYDMM_EXITCODE_H
