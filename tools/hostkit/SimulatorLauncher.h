#ifndef MYDMM_SIMULATORLAUNCHER_H
#define MYDMM_SIMULATORLAUNCHER_H

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace HostKit {

// Runs a host against the simulator without hardware: psu-sim presents itself as the supply's
// USB port inside a umockdev test bed and starts the host under it, so that the host lists and
// opens that port like a real one. The test bed only reaches processes it starts, hence the
// host is started again rather than the simulator beside it.
class SimulatorLauncher
{
public:
    // The name the simulated port is listed under.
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
    // Replaces this process by the simulator running childCommand. Returns only when that
    // cannot be done, with the reason.
    static QString exec(const QString &simulatorPath, const QStringList &simulatorArgs,
                        const QStringList &childCommand);
};

} // namespace HostKit

#endif // MYDMM_SIMULATORLAUNCHER_H
