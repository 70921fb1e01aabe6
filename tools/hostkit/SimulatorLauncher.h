#ifndef MYDMM_SIMULATORLAUNCHER_H
#define MYDMM_SIMULATORLAUNCHER_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace HostKit {

// Runs a host against the simulator without hardware: psu-sim presents itself as the supply's
// USB port inside a umockdev test bed and starts the host under it, so that the host lists and
// opens that port like a real one. The test bed only reaches processes it starts, hence the
// host is started again rather than the simulator beside it, in one of two ways: exec()
// replaces this process by the simulator, run() keeps this process as the simulator's parent
// and hides the simulator's announcement of its port from the terminal.
class SimulatorLauncher
{
public:
    // The name the simulated port is listed under: "auto", for the simulator to pick one that
    // no other process holds (QSerialPort's lock files are shared by every test bed), which
    // the host finds in PSU_SIM_PORT.
    static QString listedName();
    // psu-sim beside the running program.
    static QString defaultSimulatorPath();
    // The port the simulator made for this process (its PSU_SIM_PORT), empty when it was not
    // started by the simulator.
    static QString portFromEnvironment();

    // The simulator's command line: the listed USB port, then simulatorArgs, then childCommand
    // (program first) to run inside the test bed.
    static QStringList command(const QString &simulatorPath, const QStringList &simulatorArgs,
                               const QStringList &childCommand);
    // "simulator not found at PATH" when there is no program to run there, else empty.
    static QString missing(const QString &simulatorPath);
    // The line by which the simulator tells programs that start it where its port is; it says
    // nothing to a user.
    static bool isAnnouncement(const QByteArray &line);

    // Replaces this process by the simulator running childCommand. Returns only when that
    // cannot be done, with the reason.
    static QString exec(const QString &simulatorPath, const QStringList &simulatorArgs,
                        const QStringList &childCommand);
    // Runs the simulator with childCommand as a child process and waits for it to end. Its
    // standard error is passed on line by line, the announcement as "PROGRAM: simulated supply
    // listed as NAME"; standard input and output are its own. Meanwhile SIGINT, SIGTERM and SIGHUP
    // end the simulator, which ends its child first, so that the child closes its port and reports
    // as it would on a signal; SIGPIPE is ignored, since standard error may go while the rest is
    // still read. Returns the simulator's exit code (128 + the number of a signal that ended it),
    // or -1 with *error when it could not be started. When the simulator cannot be executed the
    // child says why on standard error ("PROGRAM: cannot start the simulator PATH: REASON",
    // PROGRAM being this application's name) and the code is ExitFailure.
    static int run(const QString &simulatorPath, const QStringList &simulatorArgs,
                   const QStringList &childCommand, QString *error);
};

} // namespace HostKit

#endif // MYDMM_SIMULATORLAUNCHER_H
